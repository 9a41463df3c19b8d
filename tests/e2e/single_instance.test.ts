import { spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { programPath, startProgram, xvfbRun, type Running } from "./program";
import { freePort, invoke, qtWindowEnv, withMainPage } from "./qt_window.mjs";

// Another account on the same machine listens first wherever the program's window shell might
// look for a running instance. The program must start all the same, never hand "show" to it,
// and a second start of the teacher's own must still reach the first.
const otherAccount = 65534;
// Only root may act as another account (the test runs do).
const asRoot = process.getuid?.() === 0;

/** libstdc++'s std::hash of a text (64-bit): how earlier versions named their socket. */
function stdHash(text: string): bigint {
  const mask = (1n << 64n) - 1n;
  const mul = (0xc6a4a793n << 32n) + 0x5bd1e995n;
  const shiftMix = (v: bigint) => v ^ (v >> 47n);
  const bytes = Buffer.from(text, "utf8");
  let hash = (0xc70f6907n ^ ((BigInt(bytes.length) * mul) & mask)) & mask;
  const aligned = bytes.length & ~7;
  for (let i = 0; i < aligned; i += 8) {
    const data = (shiftMix((bytes.readBigUInt64LE(i) * mul) & mask) * mul) & mask;
    hash = ((hash ^ data) * mul) & mask;
  }
  if (bytes.length & 7) {
    let data = 0n;
    for (let i = bytes.length - 1; i >= aligned; i--) data = (data << 8n) + BigInt(bytes[i]);
    hash = ((hash ^ data) * mul) & mask;
  }
  hash = (shiftMix(hash) * mul) & mask;
  return shiftMix(hash);
}

/** A process of the other account listening at each of `files`; it reports every connection. */
async function listenAs(files: string[]): Promise<{ child: ChildProcess; heard: () => string }> {
  const script = [
    "import selectors, socket, sys",
    "sel = selectors.DefaultSelector()",
    "for f in sys.argv[1:]:",
    "    s = socket.socket(socket.AF_UNIX)",
    "    s.bind(f)",
    "    s.listen()",
    "    sel.register(s, selectors.EVENT_READ)",
    "print('listening', flush=True)",
    "while True:",
    "    for key, _ in sel.select():",
    "        c, _ = key.fileobj.accept()",
    "        c.settimeout(5)",
    "        try:",
    "            data = c.recv(64)",
    "        except OSError:",
    "            data = b''",
    "        print('connection to', key.fileobj.getsockname(), 'heard', data, flush=True)",
    "        c.close()",
  ].join("\n");
  const child = spawn("python3", ["-c", script, ...files], {
    uid: otherAccount,
    gid: otherAccount,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  child.stdout!.on("data", (d) => (out += d));
  child.stderr!.on("data", (d) => (out += d));
  await new Promise<void>((ready, fail) => {
    child.stdout!.on("data", () => out.includes("listening") && ready());
    child.on("exit", (code) => fail(new Error(`the other account's listener ended with ${code}: ${out}`)));
  });
  return { child, heard: () => out.replace("listening\n", "") };
}

let folder: string;
let squatter: { child: ChildProcess; heard: () => string };
let program: Running;
let local: string;
let name: string;
let debugPort: number;

beforeAll(async () => {
  if (!asRoot) return;
  folder = mkdtempSync(join(tmpdir(), "qvcam-instance-"));
  chmodSync(folder, 0o755);
  // The runtime folder XDG_RUNTIME_DIR names is the other account's; so is the program's folder
  // in the temporary folder, made there before the program first ran.
  const runtime = join(folder, "runtime");
  const temp = join(folder, "temp");
  const theirs = join(temp, "BrindlemossCam-0");
  mkdirSync(runtime, { mode: 0o700 });
  chownSync(runtime, otherAccount, otherAccount);
  mkdirSync(temp);
  chmodSync(temp, 0o1777);
  mkdirSync(theirs);
  chmodSync(theirs, 0o777);
  chownSync(theirs, otherAccount, otherAccount);
  local = join(folder, "local");
  name = `BrindlemossCam-${createHash("sha256").update(local).digest("hex").slice(0, 16)}`;
  squatter = await listenAs([
    join(runtime, name),
    join(theirs, name),
    join(temp, `BrindlemossCam-0-${stdHash(local)}`), // where earlier versions listened
  ]);
  debugPort = await freePort();
  program = await startProgram({
    headless: false,
    command: xvfbRun(),
    env: { ...qtWindowEnv(debugPort), LOCALAPPDATA: local, XDG_RUNTIME_DIR: runtime, TMPDIR: temp },
  });
}, 180_000);

afterAll(async () => {
  await program?.stop();
  squatter?.child.kill("SIGKILL");
  if (folder) rmSync(folder, { recursive: true, force: true });
});

describe.skipIf(!asRoot)("one running program per account", () => {
  it("starts beside another account's listeners without ever calling them", () => {
    // Started: the "listening" line comes only after the single-instance check.
    expect(program.child.exitCode).toBeNull();
    expect(squatter.heard()).toBe("");
    expect(existsSync(join(local, "BrindlemossCam", "instance", name))).toBe(true);
  });

  it("hands a second start of the same account over to the first, which goes on", async () => {
    const [wrapper, ...wrapperArgs] = xvfbRun();
    const second = spawn(wrapper, [...wrapperArgs, programPath], { env: program.env, stdio: "ignore", detached: true });
    const code = await new Promise<number | null>((done) => {
      const timer = setTimeout(() => {
        process.kill(-second.pid!, "SIGKILL");
        done(-1);
      }, 120_000);
      second.on("exit", (c) => {
        clearTimeout(timer);
        done(c);
      });
    });
    expect(code).toBe(0);
    expect(program.child.exitCode).toBeNull();
    expect(squatter.heard()).toBe("");
  });

  it("takes its socket along when the teacher quits", async () => {
    const socket = join(local, "BrindlemossCam", "instance", name);
    expect(existsSync(socket)).toBe(true);
    const ended = new Promise<number | null>((done) => program.child.once("exit", done));
    await withMainPage(debugPort, (page) => invoke(page, "quit_app", {}).catch(() => undefined));
    expect(await ended).toBe(0);
    expect(existsSync(socket)).toBe(false);
  });
});
