import { lstatSync, mkdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startProgram, type Running } from "./program";
import { call, invoke } from "./harness.mjs";

// The settings roads of the running program: the one-time move, a backup loaded back, and
// settings files as a teacher's editor or a broken disk may leave them. Whatever the file
// holds, the program answers and lives on.

let program: Running;
const folder = () => join(program.root, "roaming", "Brindlemoss Cam Settings");

beforeAll(async () => {
  program = await startProgram();
});

afterAll(async () => {
  await program?.stop();
});

describe("settings over the wire", () => {
  it("moves in once, backs up, and loads the backup back", async () => {
    expect(await invoke(program, "settings_load")).toEqual({ moved: false, values: {} });
    const moved = await call(program, "settings_move_in", {
      values: { "qvcam.theme": "dark" },
      looks: [{ id: "a", createdAt: 1 }, { id: "a" }, { id: "no.id" }, 5],
    });
    expect(moved.status).toBe(200);
    expect(moved.body).toBe('{"moved":true,"values":{"qvcam.theme":"dark"}}');
    expect(await invoke(program, "settings_load")).toEqual({ moved: true, values: { "qvcam.theme": "dark" } });
    expect(program.logText()).toContain("[app] settings moved to the settings folder: 1 settings, 1 looks\n");

    const file: string = await invoke(program, "settings_backup");
    expect(file).toMatch(/[/\\]Backups[/\\]My settings and looks \d{4}-\d\d-\d\d \d\d\.\d\d\.\d\d\.json$/);
    const backup = JSON.parse(readFileSync(file, "utf8"));
    expect(backup).toEqual({
      looks: [{ createdAt: 1, id: "a" }],
      madeBy: "Brindlemoss Cam 0.2.155",
      qvcamBackup: 1,
      settings: { "qvcam.theme": "dark" },
    });

    await invoke(program, "settings_save", { values: { "qvcam.theme": "light" } });
    const refused = await call(program, "settings_restore", { backup: { ...backup, qvcamBackup: 2 } });
    expect([refused.status, refused.body]).toEqual([422, "This is not a Brindlemoss Cam settings file."]);
    const kept: string = await invoke(program, "settings_restore", { backup });
    expect(kept).toMatch(/Before loading \(kept automatically\) .*\.json$/);
    expect(JSON.parse(readFileSync(kept, "utf8")).settings).toEqual({ "qvcam.theme": "light" });
    expect((await invoke(program, "settings_load")).values).toEqual({ "qvcam.theme": "dark" });
    expect(program.logText()).toContain(
      `[app] settings loaded from a backup file: 1 settings, 1 looks (the earlier state is in ${kept})\n`,
    );
  });
});

describe("a hand-edited settings.json", () => {
  it("nested far deeper than any page writes reads as broken: the .bak copy answers", async () => {
    await invoke(program, "settings_save", { values: { "qvcam.keep": "old" } });
    await invoke(program, "settings_save", { values: { "qvcam.keep": "kept" } });
    const deep = 200_000;
    writeFileSync(join(folder(), "settings.json"), `{"qvcam.deep":${"[".repeat(deep)}${"]".repeat(deep)}}`);
    const loaded = await invoke(program, "settings_load");
    expect(loaded.values).toEqual({ "qvcam.keep": "old" });
    expect(program.child.exitCode).toBeNull();
  });
});

describe("settings kept behind a link to a file of her own", () => {
  it("are read, and a save keeps her values, the link and the file it leads to", async () => {
    // A dotfile manager or sync tool keeps settings.json as a link to its own copy.
    const dotfiles = join(program.root, "dotfiles");
    mkdirSync(dotfiles, { recursive: true });
    const kept = join(dotfiles, "settings.json");
    writeFileSync(kept, JSON.stringify({ "qvcam.theme": "dark", "qvcam.recordVoice": "false" }));
    const name = join(folder(), "settings.json");
    rmSync(name, { force: true });
    symlinkSync(kept, name);

    const loaded = await invoke(program, "settings_load");
    expect(loaded.values).toEqual({ "qvcam.theme": "dark", "qvcam.recordVoice": "false" });
    // The page's next save sends the whole map back, changed by one value.
    await invoke(program, "settings_save", { values: { ...loaded.values, "qvcam.theme": "light" } });
    expect(lstatSync(name).isSymbolicLink()).toBe(true);
    expect(JSON.parse(readFileSync(kept, "utf8"))).toEqual({ "qvcam.theme": "light", "qvcam.recordVoice": "false" });
    expect((await invoke(program, "settings_load")).values).toEqual({ "qvcam.theme": "light", "qvcam.recordVoice": "false" });
    // Her earlier version is the backup beside the name.
    expect(JSON.parse(readFileSync(`${name}.bak`, "utf8"))).toEqual({ "qvcam.theme": "dark", "qvcam.recordVoice": "false" });
    expect(program.child.exitCode).toBeNull();
  });
});
