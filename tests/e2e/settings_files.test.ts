import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { startProgram, type Running } from "./program";
import { call, invoke } from "./harness.mjs";

// Settings files as a teacher's editor or a broken disk may leave them, read by the running
// program: whatever the file holds, the program answers and lives on.

let program: Running;
const folder = () => join(program.root, "roaming", "Brindlemoss Cam Settings");

beforeAll(async () => {
  program = await startProgram();
});

afterAll(async () => {
  await program?.stop();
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
