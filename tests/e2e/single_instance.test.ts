import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { createHash } from "node:crypto";
import { chmodSync, chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { programPath, startProgram, xvfbRun, type Running } from "./program";
import { launch, programEnv, stopGroup, until } from "./harness.mjs";
import { freePort, invoke, MAIN_TITLE, mainTarget, qtWindowEnv, windowTargets, withMainPage } from "./qt_window.mjs";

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

// The same teacher's starts from places whose environments differ (a desktop session, a terminal
// without a session, a scheduled task): each start finds a running one of the same data folder.

type Env = Record<string, string>;

/** The environment of a start of the run in `root`, with `changes` (undefined: unset). */
function startEnv(root: string, debugPort: number, changes: Record<string, string | undefined>): Env {
  const env: Record<string, string | undefined> = { ...programEnv(root, "instance", false), ...qtWindowEnv(debugPort), ...changes };
  return Object.fromEntries(Object.entries(env).filter(([, v]) => v !== undefined)) as Env;
}

/** Starts the program under a virtual X server; resolves once it listens (it is the instance). */
function startFirst(env: Env, args: string[] = []) {
  return launch([...xvfbRun(), programPath, ...args], env);
}

/** A start that should hand over: its exit code and output once it ended. */
async function startSecond(env: Env): Promise<{ code: number | null; output: string }> {
  const [wrapper, ...wrapperArgs] = xvfbRun();
  const second = spawn(wrapper, [...wrapperArgs, programPath], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let output = "";
  second.stdout!.on("data", (d) => (output += d));
  second.stderr!.on("data", (d) => (output += d));
  const code = await new Promise<number | null>((done) => second.on("exit", done));
  return { code, output };
}

/** The program's own process under the xvfb-run wrapper `wrapper`. */
function programPid(wrapper: ChildProcess): number {
  return Number(execFileSync("pgrep", ["-P", String(wrapper.pid), "-f", "brindlemoss_cam"], { encoding: "utf8" }).trim().split("\n")[0]);
}

/** Whether the process `pid` still runs (a process that ended but is not reaped yet does not). */
function runs(pid: number): boolean {
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

/** Whether the X server shows the main window of the program `pid` (its title names the version). */
function mainWindowShown(pid: number): boolean {
  const vars = readFileSync(`/proc/${pid}/environ`, "utf8")
    .split("\0")
    .filter((v) => v.startsWith("DISPLAY=") || v.startsWith("XAUTHORITY="))
    .map((v) => [v.slice(0, v.indexOf("=")), v.slice(v.indexOf("=") + 1)]);
  const env = { ...(process.env as Env), ...Object.fromEntries(vars) };
  const run = (args: string[]) => execFileSync("xwininfo", args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  const line = run(["-root", "-tree"])
    .split("\n")
    .find((l) => /^\s*0x[0-9a-f]+ "[^"]*version[^"]*"/.test(l));
  return !!line && /Map State: IsViewable/.test(run(["-id", line.trim().split(/\s+/)[0]]));
}

/** Quits the program through its main page and waits for the wrapper to end; its code. */
async function quit(debugPort: number, wrapper: ChildProcess): Promise<number | null> {
  const ended = new Promise<number | null>((done) => (wrapper.exitCode !== null ? done(wrapper.exitCode) : wrapper.once("exit", done)));
  await withMainPage(debugPort, (page) => invoke(page, "quit_app", {}).catch(() => undefined));
  return ended;
}

describe("a second start finds the running program whatever either start's environment", () => {
  let root: string;
  let runtime: string;
  let linkedRoot: string;
  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), "qvcam-instance-env-"));
    // The account's own runtime folder, as a desktop session sets it; made private as a session's is.
    runtime = mkdtempSync(join(tmpdir(), "qvcam-runtime-"));
    chmodSync(runtime, 0o700);
    linkedRoot = `${root}-link`;
    symlinkSync(root, linkedRoot);
  });
  afterAll(() => {
    for (const folder of [root, runtime, linkedRoot]) if (folder) rmSync(folder, { recursive: true, force: true });
  });

  const cases: { name: string; first: (temp: string) => Record<string, string | undefined>; second: (temp: string) => Record<string, string | undefined> }[] = [
    {
      name: "the first with a runtime folder, the second with none",
      first: (temp) => ({ XDG_RUNTIME_DIR: runtime, TMPDIR: temp }),
      second: () => ({ XDG_RUNTIME_DIR: undefined, TMPDIR: undefined }),
    },
    {
      name: "the first with none, the second with a runtime folder",
      first: () => ({ XDG_RUNTIME_DIR: undefined, TMPDIR: undefined }),
      second: (temp) => ({ XDG_RUNTIME_DIR: runtime, TMPDIR: temp }),
    },
    {
      name: "the second naming the data folder with a trailing slash and through a link",
      first: () => ({}),
      second: () => ({ LOCALAPPDATA: `${linkedRoot}/local/` }),
    },
  ];

  it.each(cases)("$name: the first shows its window, the second ends with 0", async ({ first, second }) => {
    const debugPort = await freePort();
    const temp = mkdtempSync(join(tmpdir(), "qvcam-temp-"));
    // Hidden at sign-in: only the hand-over brings the window up.
    const running = await startFirst(startEnv(root, debugPort, first(temp)), ["--background"]);
    try {
      expect(await mainTarget(debugPort)).toBeDefined();
      const pid = programPid(running.child);
      expect(mainWindowShown(pid)).toBe(false);
      const handed = await startSecond(startEnv(root, await freePort(), second(temp)));
      expect(handed.code, handed.output).toBe(0);
      expect(handed.output).not.toMatch(/listening on http/);
      await until("the running one to show its window", () => mainWindowShown(pid) || undefined);
      expect(running.child.exitCode).toBeNull();
      expect(await quit(debugPort, running.child)).toBe(0);
    } finally {
      await stopGroup(running.child);
      rmSync(temp, { recursive: true, force: true });
    }
  });

  it("keeps exactly one of three starts at the same moment running; the others hand over and end with 0", async () => {
    const debugPort = await freePort();
    const env = startEnv(root, debugPort, {});
    // One X server, three starts within the same moment.
    const script = 'for i in 1 2 3; do ("$0"; echo "start ended with $?") & done; wait';
    const [wrapper, ...wrapperArgs] = xvfbRun();
    const starts = spawn(wrapper, [...wrapperArgs, "sh", "-c", script, programPath], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let out = "";
    starts.stdout!.on("data", (d) => (out += d));
    starts.stderr!.on("data", (d) => (out += d));
    const count = (re: RegExp) => (out.match(re) ?? []).length;
    try {
      await until("two starts to end and one to listen", () => (count(/start ended with/g) >= 2 && count(/listening on http/g) >= 1) || undefined, 120_000, () => out);
      expect(out.match(/start ended with \d+/g)).toEqual(["start ended with 0", "start ended with 0"]);
      // The one left is the instance, and it runs on until the teacher quits.
      const ended = new Promise((done) => starts.once("exit", done));
      await withMainPage(debugPort, (page) => invoke(page, "quit_app", {}).catch(() => undefined));
      await ended;
      expect(out.match(/start ended with \d+/g)).toEqual(["start ended with 0", "start ended with 0", "start ended with 0"]);
      expect(count(/listening on http/g)).toBe(1);
    } finally {
      await stopGroup(starts);
    }
  });

  it("makes a start during the first's exit the instance once the first has gone, never handing it \"show\"", async () => {
    const debugPort = await freePort();
    const first = await startFirst(startEnv(root, debugPort, {}));
    let second: Awaited<ReturnType<typeof startFirst>> | undefined;
    try {
      const pid = programPid(first.child);
      // What the page keeps in the browser is written as the program ends, which holds the end up.
      await withMainPage(debugPort, async (page) => {
        await page.evaluate(() => localStorage.setItem("qvcam.test.instance", "x".repeat(1 << 16)));
        await invoke(page, "quit_app", {}).catch(() => undefined);
      });
      // The loop has ended once the windows go; the process may still be writing.
      await until("the first's windows to go", async () => {
        try {
          return !(await windowTargets(debugPort)).some((t) => t.title === MAIN_TITLE) || undefined;
        } catch {
          return true; // the first has ended
        }
      });
      const secondPort = await freePort();
      second = await startFirst(startEnv(root, secondPort, {}));
      // It became the instance only once the first had ended.
      expect(runs(pid)).toBe(false);
      expect(await mainTarget(secondPort)).toBeDefined();
      expect(second.child.exitCode).toBeNull();
      expect(await quit(secondPort, second.child)).toBe(0);
    } finally {
      await stopGroup(first.child);
      if (second) await stopGroup(second.child);
    }
  });
});
