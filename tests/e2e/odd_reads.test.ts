import { spawnSync } from "node:child_process";
import { chownSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { programPath, startProgram, type Running } from "./program";
import { invoke } from "./harness.mjs";

// Names the program reads may hold something other than its own file: a pipe, which would hold
// the read (and the start with it) for ever, or a link to another account's file, whose bytes
// would be taken, shown and copied as the program's own. One start of an install of its own, with
// a pipe at the installer's note and links in the settings folder. Giving a file to another
// account needs root: elsewhere the links lead to files of this account, which are read.

let program: Running;
let install: string;
const root = process.getuid?.() === 0;
const secretPrefs = JSON.stringify({ "qv-cam-mask-rule": "from elsewhere" });
const secretLook = JSON.stringify({ id: "away", createdAt: 1 });
const settings = () => join(program.root, "roaming", "Brindlemoss Cam Settings");

beforeAll(async () => {
  // The program alone in a folder of its own: the installer's note is in its folder "engine".
  install = mkdtempSync(join(tmpdir(), "qvcam-odd-reads-"));
  mkdirSync(join(install, "engine"));
  const copy = join(install, "brindlemoss_cam");
  copyFileSync(programPath, copy);
  expect(spawnSync("mkfifo", [join(install, "engine", "vc-runtime.log")]).status).toBe(0);
  program = await startProgram({
    program: copy,
    prepare: (dir) => {
      const folder = join(dir, "roaming", "Brindlemoss Cam Settings");
      mkdirSync(join(folder, "Looks"), { recursive: true });
      writeFileSync(join(dir, "elsewhere-prefs.json"), secretPrefs);
      writeFileSync(join(dir, "elsewhere-look.json"), secretLook);
      if (root) for (const n of ["elsewhere-prefs.json", "elsewhere-look.json"]) chownSync(join(dir, n), 65534, 65534);
      symlinkSync(join(dir, "elsewhere-prefs.json"), join(folder, "studio-prefs.json"));
      symlinkSync(join(dir, "elsewhere-look.json"), join(folder, "Looks", "away.json"));
      writeFileSync(join(folder, "Looks", "mine.json"), JSON.stringify({ id: "mine", createdAt: 2 }));
    },
  });
});

afterAll(async () => {
  await program?.stop();
  rmSync(install, { recursive: true, force: true });
});

describe("a pipe at the installer's runtime note", () => {
  it("the program starts, notes the run-time without the installer's step and answers", async () => {
    expect(await invoke(program, "settings_load")).toEqual({ moved: false, values: {} });
    const runtimeLine = () => program.logText().split("\n").find((l) => l.includes("[app] Microsoft Visual C++ runtime (x64): "));
    await expect.poll(runtimeLine, { timeout: 60_000 }).toBeDefined();
    expect(runtimeLine()).not.toContain("installer's runtime step");
    expect(lstatSync(join(install, "engine", "vc-runtime.log")).isFIFO()).toBe(true);
  });
});

describe.runIf(root)("links in the settings folder to another account's files", () => {
  it("studio preferences behind a link are not read, and a set replaces the link", async () => {
    expect(await invoke(program, "studio_prefs_load")).toEqual({});
    expect(await invoke(program, "studio_pref_set", { key: "qv-cam-mask-rule", value: "mine" })).toBeNull();
    const prefs = join(settings(), "studio-prefs.json");
    expect(lstatSync(prefs).isSymbolicLink()).toBe(false);
    expect(JSON.parse(readFileSync(prefs, "utf8"))).toEqual({ "qv-cam-mask-rule": "mine" });
    // No backup holds what the link reached; the file it reached is as it was.
    expect(existsSync(`${prefs}.bak`)).toBe(false);
    expect(readFileSync(join(program.root, "elsewhere-prefs.json"), "utf8")).toBe(secretPrefs);
    expect(await invoke(program, "studio_prefs_load")).toEqual({ "qv-cam-mask-rule": "mine" });
  });

  it("a look file that is a link is not listed", async () => {
    expect(await invoke(program, "looks_list")).toEqual([{ id: "mine", createdAt: 2 }]);
    // Saving a look of that id replaces the link with a file of the folder's own.
    expect(await invoke(program, "looks_put", { look: { id: "away", createdAt: 3 } })).toBeNull();
    expect(lstatSync(join(settings(), "Looks", "away.json")).isSymbolicLink()).toBe(false);
    expect(existsSync(join(settings(), "Looks", "away.json.bak"))).toBe(false);
    expect(readFileSync(join(program.root, "elsewhere-look.json"), "utf8")).toBe(secretLook);
    expect(await invoke(program, "looks_list")).toEqual([
      { id: "mine", createdAt: 2 },
      { id: "away", createdAt: 3 },
    ]);
  });
});
