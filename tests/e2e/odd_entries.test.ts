import { spawnSync } from "node:child_process";
import { lstatSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { startProgram, type Running } from "./program";
import { invoke } from "./harness.mjs";

// Names the program writes at every start may hold a pipe (left by another program, or made on
// purpose): opening one to write would wait for a reader for ever, and the start with it.

let program: Running | undefined;

afterAll(async () => {
  await program?.stop();
});

const mkfifo = (file: string) => expect(spawnSync("mkfifo", [file]).status).toBe(0);

// The day's log file as the program names it, by the local date.
function todaysLog(logs: string): string {
  const now = new Date();
  const two = (n: number) => String(n).padStart(2, "0");
  return join(logs, `camera-${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}.log`);
}

describe("a pipe where the program writes at its start", () => {
  it("at the day's log file and at the pages' port work file: the program starts and answers", async () => {
    let log = "";
    let portFile = "";
    program = await startProgram({
      prepare: (root) => {
        const data = join(root, "local", "BrindlemossCam");
        mkdirSync(join(data, "logs"), { recursive: true });
        log = todaysLog(join(data, "logs"));
        portFile = join(data, ".page-port.json");
        mkfifo(log);
        mkfifo(`${portFile}.tmp`);
      },
    });
    // A command answers: nothing is held on a pipe.
    expect(await invoke(program, "settings_load")).toEqual({ moved: false, values: {} });
    // The port is remembered through its work file, whose pipe was cleared; the log's pipe is
    // left alone, its lines dropped.
    expect(JSON.parse(readFileSync(portFile, "utf8"))).toEqual({ port: program.port });
    expect(lstatSync(`${portFile}.tmp`, { throwIfNoEntry: false })).toBeUndefined();
    expect(lstatSync(log).isFIFO()).toBe(true);
  });
});
