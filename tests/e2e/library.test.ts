import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startProgram, xvfbRun, type Running } from "./program";
import { freePort, qtWindowEnv, withMainPage } from "./qt_window.mjs";

// The picture library end to end on the headless program: commands over the wire, files through
// the qvfile scheme, deletions into the desktop's trash.
let program: Running;
let libraryRoot: string;

interface Reply {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: Buffer;
}

function send(host: string, method: string, path: string, headers: Record<string, string>, body?: Buffer | string) {
  return new Promise<Reply>((done, fail) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: program.port,
        method,
        path,
        // The key goes with every request, as the program's windows send it.
        headers: { Host: `${host}localhost:${program.port}`, "Qvcam-Invoke-Key": program.key, ...headers },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (d: Buffer) => chunks.push(d));
        res.on("end", () => done({ status: res.statusCode ?? 0, headers: res.headers, body: Buffer.concat(chunks) }));
      },
    );
    req.on("error", fail);
    req.end(body);
  });
}

async function call(command: string, args: object): Promise<{ status: number; text: string }> {
  const r = await send("ipc.", "POST", `/${command}`, { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, JSON.stringify(args));
  return { status: r.status, text: r.body.toString("utf8") };
}

async function callRaw(command: string, headers: Record<string, string>, bytes: Buffer) {
  const r = await send("ipc.", "POST", `/${command}`, {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/octet-stream",
    ...headers,
  }, bytes);
  return { status: r.status, text: r.body.toString("utf8") };
}

const own = () => `http://localhost:${program.port}`;
const picture = Buffer.from(Array.from({ length: 4096 }, (_, i) => (i * 31) & 0xff));

// A save's work file left in her folders by a crash of an earlier run (that run's process id is
// gone), and one of a copy still running (process 1 always runs).
const endedRun = spawnSync("true").pid!;
const leftByACrash = [`Snapshots/.saving-${endedRun}-0`, `.saving-${endedRun}-3`];
const stillBeingWritten = "Snapshots/.saving-1-0";
// A recording's finish cut off with the run before, beside its recording; another program's
// download of that ending, alone.
const cutFinish = "Recordings/Lesson 1.mp4.part";
const notOurs = ["Recordings/Lesson 1.mp4", "Recordings/clip.mp4.part"];

beforeAll(async () => {
  // The desktop's trash under the test's own data home.
  const env: Record<string, string> = {};
  const prepare = (root: string) => {
    env.XDG_DATA_HOME = join(root, "data");
    for (const rel of [...leftByACrash, stillBeingWritten, cutFinish, ...notOurs]) {
      const file = join(root, "profile", "Documents", "Brindlemoss Cam", rel);
      mkdirSync(dirname(file), { recursive: true });
      writeFileSync(file, "half a picture");
    }
  };
  program = await startProgram({ env, prepare });
  libraryRoot = join(program.root, "profile", "Documents", "Brindlemoss Cam");
}, 120_000);

afterAll(async () => {
  await program?.stop();
});

describe("the picture library", () => {
  it("settles its folder at start and lists a saved picture", async () => {
    const saved = await callRaw("library_save", { "x-folder": "Props/Animals", "x-name": encodeURIComponent("my cat.png") }, picture);
    expect(saved).toEqual({ status: 200, text: JSON.stringify("Props/Animals/my cat.png") });
    const again = await callRaw("library_save", { "x-folder": "Props/Animals", "x-name": "my%20cat.png" }, picture);
    expect(again.text).toBe(JSON.stringify("Props/Animals/my cat (2).png"));
    expect(readFileSync(join(libraryRoot, "Props/Animals/my cat.png")).equals(picture)).toBe(true);

    const list = await call("library_list", {});
    expect(list.status).toBe(200);
    const listing = JSON.parse(list.text);
    expect(listing.root).toBe(libraryRoot);
    expect(listing.props.map((f: { dir: string }) => f.dir)).toEqual(["Animals"]);
    expect(listing.props[0].files.map((f: { name: string }) => f.name).sort()).toEqual(["my cat (2).png", "my cat.png"]);
    expect(listing.backgrounds).toEqual([]);
    expect(program.logText()).toContain(`[app] library folder: ${libraryRoot}\n`);
    for (const folder of ["Props", "Backgrounds", "Snapshots", "Recordings", "Packs"])
      expect(existsSync(join(libraryRoot, folder))).toBe(true);
  });

  it("removes the work files a crash left at the next start, and only those", async () => {
    await expect.poll(() => program.logText()).toContain("[app] library: 2 unfinished save(s) and 1 unfinished recording finish(es) left by an earlier run removed\n");
    for (const rel of [...leftByACrash, cutFinish]) expect(existsSync(join(libraryRoot, rel)), rel).toBe(false);
    for (const rel of [stillBeingWritten, ...notOurs]) expect(existsSync(join(libraryRoot, rel)), rel).toBe(true);
  });

  it("serves a picture by its library path, always whole, and nothing outside", async () => {
    const whole = await send("qvfile.", "GET", "/Props/Animals/my%20cat.png", { Origin: own() });
    expect(whole.status).toBe(200);
    expect(whole.headers["content-type"]).toBe("image/png");
    expect(whole.headers["access-control-allow-origin"]).toBe(own());
    expect(whole.headers["cache-control"]).toBe("no-cache");
    expect(whole.headers["accept-ranges"]).toBe("none");
    expect(whole.body.equals(picture)).toBe(true);

    // A Range header changes nothing: the file goes out whole.
    const asked = await send("qvfile.", "GET", "/Props/Animals/my%20cat.png", { Origin: own(), Range: "bytes=100-299" });
    expect(asked.status).toBe(200);
    expect(asked.headers["content-range"]).toBeUndefined();
    expect(asked.body.equals(picture)).toBe(true);

    for (const path of [
      "/Props/%2E%2E/%2E%2E/%2E%2E/invoke-key",
      "/Props%2F..%2F..%2F..%2Finvoke-key",
      "/Props%5C..%5C..%5C..%5Cinvoke-key",
      "/Props/Animals/my%20cat.png%00.txt",
      "/C:/Windows/win.ini",
      "/Props/CON.png",
      "/Props/Animals./my%20cat.png",
      "/Props",
    ]) {
      const r = await send("qvfile.", "GET", path, { Origin: own() });
      expect([path, r.status, r.body.length]).toEqual([path, 404, 0]);
      // Empty, of no type, and offering no ranges.
      expect([path, r.headers["content-type"], r.headers["accept-ranges"]]).toEqual([path, undefined, "none"]);
    }
    const foreign = await send("qvfile.", "GET", "/Props/Animals/my%20cat.png", { Origin: "https://example.com" });
    expect(foreign.status).toBe(403);
    expect(foreign.headers["access-control-allow-origin"]).toBeUndefined();
  });

  it("checks a raw-body command's headers before it refuses a JSON body", async () => {
    const json = (command: string, headers: Record<string, string>) =>
      send("ipc.", "POST", `/${command}`, { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json", ...headers }, "{}").then(
        (r) => ({ status: r.status, text: r.body.toString("utf8") }),
      );
    const cases: [string, Record<string, string>, string][] = [
      ["library_save", {}, "missing x-folder"],
      ["library_save", { "x-folder": "Props" }, "missing x-name"],
      ["library_save", { "x-folder": "Props", "x-name": "cat.png" }, "expected raw bytes"],
      ["library_overwrite", {}, "missing x-path"],
      ["library_overwrite", { "x-path": "Props/cat.png" }, "expected raw bytes"],
      ["library_append", {}, "missing x-path"],
      ["library_append", { "x-path": "Snapshots/x.mp4" }, "expected raw bytes"],
    ];
    for (const [command, headers, text] of cases) expect([command, await json(command, headers)]).toEqual([command, { status: 422, text }]);
  });

  it("reads the library's headers as the page sent them", async () => {
    // Header lines written out byte for byte: a library client would refuse some of them.
    const sendRaw = (lines: string[], bytes: Buffer) =>
      new Promise<{ status: number; text: string }>((done, fail) => {
        const socket = connect(program.port, "127.0.0.1");
        const chunks: Buffer[] = [];
        socket.on("data", (d: Buffer) => chunks.push(d));
        socket.on("error", fail);
        socket.on("end", () => {
          const answer = Buffer.concat(chunks).toString("utf8");
          const at = answer.indexOf("\r\n\r\n");
          done({ status: Number(answer.slice(9, 12)), text: answer.slice(at + 4) });
        });
        const head = [
          "POST /library_save HTTP/1.1",
          `Host: ipc.localhost:${program.port}`,
          `Qvcam-Invoke-Key: ${program.key}`,
          "Content-Type: application/octet-stream",
          `Content-Length: ${bytes.length}`,
          "Connection: close",
          ...lines,
        ];
        socket.write(Buffer.concat([Buffer.from(head.join("\r\n") + "\r\n\r\n", "latin1"), bytes]));
      });
    const cases: [string, string[], number, string][] = [
      ["a byte outside ASCII in the folder", ["x-folder: Props/\xe9", "x-name: cat.png"], 422, "missing x-folder"],
      ["a control byte in the folder", ["x-folder: Props/\x01", "x-name: cat.png"], 422, "missing x-folder"],
      ["an empty name", ["x-folder: Props/Animals", "x-name:"], 422, "only pictures can be saved here"],
      ["an empty folder: the library's root", ["x-folder:", "x-name: at%20the%20root.png"], 200, '"at the root.png"'],
      ["a name decoded once", ["x-folder: Props/Animals", "x-name: a%2541.png"], 200, '"Props/Animals/a%41.png"'],
    ];
    for (const [what, lines, status, text] of cases) expect([what, await sendRaw(lines, picture)]).toEqual([what, { status, text }]);
    expect(readFileSync(join(libraryRoot, "at the root.png")).equals(picture)).toBe(true);
    expect(existsSync(join(libraryRoot, "Props/\u00e9"))).toBe(false);
  });

  it("takes a picture up to the largest the library keeps, and refuses a larger one before reading it", async () => {
    const MAX = 64 * 1024 * 1024;
    // At the bound the body is read and the command answers for itself (a text is no picture).
    const at = await callRaw("library_save", { "x-folder": "Props", "x-name": "big.txt" }, Buffer.alloc(MAX));
    expect(at).toEqual({ status: 422, text: "only pictures can be saved here" });
    const past = await callRaw("library_save", { "x-folder": "Props", "x-name": "big.png" }, Buffer.alloc(MAX + 1));
    expect(past).toEqual({ status: 413, text: `the arguments of library_save are too large: ${MAX + 1} bytes, more than ${MAX}` });
    expect(existsSync(join(libraryRoot, "Props/big.png"))).toBe(false);
  });

  it("makes, renames, moves and deletes with the library's paths and texts", async () => {
    expect(await call("library_mkdir", { folder: "Props/Farm" })).toEqual({ status: 200, text: '"Props/Farm"' });
    expect(await call("library_mkdir", { folder: "Props/Farm" })).toEqual({ status: 200, text: '"Props/Farm (2)"' });
    expect(await call("library_mkdir", { folder: "Props" })).toEqual({ status: 422, text: "expected a folder inside Props" });
    expect(await call("library_mkdir", { folder: "../x" })).toEqual({ status: 422, text: "not allowed: .." });
    expect(await call("library_rename", { from: "Props/Farm (2)", name: "Zoo" })).toEqual({ status: 200, text: '"Props/Zoo"' });
    expect(await call("library_rename", { from: "PROPS", name: "x" })).toEqual({ status: 422, text: "this folder can't be renamed" });
    expect(await call("library_rename", { from: "Props.", name: "x" })).toEqual({ status: 422, text: "this folder can't be renamed" });
    expect(await call("library_move", { from: "Props/Animals/my cat.png", folder: "Props/Farm" })).toEqual({
      status: 200,
      text: '"Props/Farm/my cat.png"',
    });
    expect(await call("library_move", { from: "Props/Farm/my cat.png", folder: "Props" })).toEqual({
      status: 422,
      text: "pictures can only move into a prop folder",
    });
    expect(await call("library_delete", { path: "Snapshots" })).toEqual({ status: 422, text: "this folder can't be removed" });
    expect(await call("library_delete", { path: "Props/Farm/my cat.png" })).toEqual({ status: 200, text: "null" });
    expect(existsSync(join(libraryRoot, "Props/Farm/my cat.png"))).toBe(false);
  });

  it("puts a deleted picture in the trash with its information file", () => {
    const trash = join(program.root, "data", "Trash");
    expect(readFileSync(join(trash, "files", "my cat.png")).equals(picture)).toBe(true);
    const info = readFileSync(join(trash, "info", "my cat.png.trashinfo"), "utf8");
    expect(info).toMatch(/^\[Trash Info\]\nPath=.*\/Brindlemoss%20Cam\/Props\/Farm\/my%20cat\.png\nDeletionDate=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n$/);
  });

  it("passes pipes in the teacher's folders by: every listing answers, every time, and the file scheme says a pipe is there but cannot be read", async () => {
    const pipe = (file: string) => {
      mkdirSync(dirname(file), { recursive: true });
      execFileSync("mkfifo", [file]);
    };
    pipe(join(libraryRoot, "Props/Animals/pipe.png"));
    pipe(join(libraryRoot, "Backgrounds/pipe.jpg"));
    pipe(join(program.root, "roaming", "Brindlemoss Cam Settings", "Looks", "stuck.json"));
    for (const round of [1, 2]) {
      const list = await call("library_list", {});
      expect([round, list.status]).toEqual([round, 200]);
      const listing = JSON.parse(list.text);
      const names = [...listing.props.flatMap((f: { files: { name: string }[] }) => f.files), ...listing.backgrounds].map(
        (f: { name: string }) => f.name,
      );
      expect([round, names.filter((n: string) => n.startsWith("pipe"))]).toEqual([round, []]);
      expect([round, await call("looks_list", {})]).toEqual([round, { status: 200, text: "[]" }]);
    }
    const r = await send("qvfile.", "GET", "/Props/Animals/pipe.png", { Origin: own() });
    expect([r.status, r.body.toString("utf8")]).toEqual([403, "it is not a plain file"]);
  });

  it("lists no name with a backslash: every entry listed is the one its commands reach, and nothing else is touched", async () => {
    // Each file holds its own name, so a thumbnail of another file shows.
    const put = (rel: string) => {
      mkdirSync(dirname(join(libraryRoot, rel)), { recursive: true });
      writeFileSync(join(libraryRoot, rel), rel);
    };
    const odd = ["Props/Odd/x\\y.png", "Props/Week 1\\2/a.png", "Backgrounds/sea\\sky.png", "Packs/zoo\\x/a.png"];
    const reached = ["Props/Odd/x/y.png", "Props/Week 1/2/a.png", "Backgrounds/sea/sky.png", "Packs/zoo/x/a.png"];
    for (const rel of [...odd, ...reached, "Props/Odd/plain.png", "Backgrounds/plain.png"]) put(rel);
    const manifest = JSON.stringify({ name: "Zoo", type: "props", items: [{ file: "a.png" }] });
    writeFileSync(join(libraryRoot, "Packs/zoo\\x/manifest.json"), manifest);
    writeFileSync(join(libraryRoot, "Packs/zoo/x/manifest.json"), manifest);

    // a name that is no UTF-8 would come back from a page as another text
    const bad = Buffer.concat([Buffer.from(join(libraryRoot, "Props/Odd/bad")), Buffer.from([0xff]), Buffer.from(".png")]);
    writeFileSync(bad, "bad");

    const listing = JSON.parse((await call("library_list", {})).text);
    const listed = [
      ...listing.props.flatMap((f: { dir: string; files: { name: string }[] }) => f.files.map((x) => `Props/${f.dir}/${x.name}`)),
      ...listing.backgrounds.map((x: { name: string }) => `Backgrounds/${x.name}`),
      ...listing.packs.map((pk: { dir: string }) => `Packs/${pk.dir}/a.png`),
    ];
    expect(listed.filter((rel: string) => rel.includes("\\") || rel.includes("\ufffd"))).toEqual([]);
    expect(listing.props.map((f: { dir: string }) => f.dir)).not.toContain("Week 1\\2");
    expect(listing.packs.map((pk: { dir: string }) => pk.dir)).not.toContain("zoo\\x");
    expect(listed).toEqual(expect.arrayContaining(["Props/Odd/plain.png", "Backgrounds/plain.png"]));
    // every listed picture is served as the very file listed
    for (const rel of listed) {
      const r = await send("qvfile.", "GET", `/${rel.split("/").map(encodeURIComponent).join("/")}`, { Origin: own() });
      expect([rel, r.status, r.body.toString()]).toEqual([rel, 200, readFileSync(join(libraryRoot, rel), "utf8")]);
    }
    // deleting the listed ones removes them and nothing else
    for (const rel of ["Props/Odd/plain.png", "Backgrounds/plain.png"]) expect(await call("library_delete", { path: rel })).toEqual({ status: 200, text: "null" });
    for (const rel of [...odd, ...reached]) expect([rel, existsSync(join(libraryRoot, rel))]).toEqual([rel, true]);
    expect(existsSync(bad)).toBe(true);
  });

  it("answers the look picture chooser with nothing where there is no window to show it on", async () => {
    const r = await send("ipc.", "POST", "/pick_look_picture", { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, "{}");
    expect(r.status).toBe(200);
    expect(r.body.length).toBe(0);
  });
});

// The Qt window shell under a virtual X server: the chooser is a real dialog on the main window.
describe("the look picture chooser in the window shell", () => {
  let shell: Running;
  let debugPort: number;

  const xEnv = (): Record<string, string> => {
    const pid = execFileSync("pgrep", ["-P", String(shell.child.pid), "-f", "brindlemoss_cam"], { encoding: "utf8" })
      .trim()
      .split("\n")[0];
    const vars = readFileSync(`/proc/${pid}/environ`, "utf8")
      .split("\0")
      .filter((v) => v.startsWith("DISPLAY=") || v.startsWith("XAUTHORITY="))
      .map((v) => [v.slice(0, v.indexOf("=")), v.slice(v.indexOf("=") + 1)]);
    return { ...(process.env as Record<string, string>), ...Object.fromEntries(vars) };
  };
  const xWindowId = (name: string): string | undefined => {
    const line = execFileSync("xwininfo", ["-root", "-tree"], { env: xEnv(), encoding: "utf8" })
      .split("\n")
      .find((l) => l.includes(`"${name}"`));
    return line?.trim().split(/\s+/)[0];
  };
  const until = async <T>(what: string, probe: () => T | undefined | Promise<T | undefined>, ms = 60_000): Promise<T> => {
    const end = Date.now() + ms;
    for (;;) {
      const value = await probe();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((r) => setTimeout(r, 250));
    }
  };

  beforeAll(async () => {
    debugPort = await freePort();
    // A display of its own and the window tests' environment (no session bus to wait for).
    shell = await startProgram({ headless: false, command: xvfbRun(), env: qtWindowEnv(debugPort) });
  }, 120_000);

  afterAll(async () => {
    await shell?.stop();
  });

  it("shows its title over the page that asked, and closing it answers an empty body", async () => {
    await withMainPage(debugPort, async (page) => {
      const answer = page.evaluate(async () => {
        const env = (window as unknown as { __QVCAM_ENV: { port: number; invokeKey: string } }).__QVCAM_ENV;
        const r = await fetch(`http://ipc.localhost:${env.port}/pick_look_picture`, {
          method: "POST",
          headers: { "Qvcam-Invoke-Key": env.invokeKey, "Content-Type": "application/json" },
          body: "{}",
        });
        return { status: r.status, size: (await r.arrayBuffer()).byteLength };
      });
      const dialog = await until("the dialog", () => xWindowId("Choose the picture for this look"));
      execFileSync("python3", [join(__dirname, "x_window.py"), "close", dialog], { env: xEnv() });
      expect(await answer).toEqual({ status: 200, size: 0 });
    });
  }, 120_000);
});
