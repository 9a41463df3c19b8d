import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { request, startProgram, type Answer, type Running } from "./program";
import { call, invoke } from "./harness.mjs";

// Hostile input sent to the running program over its own wire: JSON nested deeper than the
// program reads is refused on every road before anything copies it, oversized settings and log
// lines are refused with their texts, and the program lives on with its settings kept.

const LIMIT = 64;
const FAR = [3_700, 100_000];

let program: Running;

/** `levels` arrays inside each other around `inner`, as JSON text. */
const nested = (levels: number, inner = "1") => "[".repeat(levels) + inner + "]".repeat(levels);

/** A command with its argument object written out as text (JSON.stringify cannot go this deep). */
function raw(command: string, body: string): Promise<Answer> {
  return request(program.port, `ipc.localhost:${program.port}`, "POST", `/${command}`, {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/json",
  }, body);
}

function emit(body: string): Promise<Answer> {
  return request(program.port, `ipc.localhost:${program.port}`, "POST", "/emit", {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/json",
  }, body);
}

const settingsFile = () => join(program.root, "roaming", "Brindlemoss Cam Settings", "settings.json");

beforeAll(async () => {
  program = await startProgram();
  await invoke(program, "settings_save", { values: { "qvcam.keep": "kept" } });
});

afterAll(async () => {
  await program?.stop();
});

/** The program still answers, and the settings saved before are still there. */
async function stillAlive() {
  expect(program.child.exitCode).toBeNull();
  const loaded = await invoke(program, "settings_load");
  expect(loaded.values["qvcam.keep"]).toBe("kept");
}

describe("JSON nested deeper than the program reads", () => {
  // Each road with its argument text around `deep` (nested levels), and the levels its own
  // wrapping adds.
  const roads: { command: string; body: (deep: string) => string; around: number }[] = [
    { command: "settings_save", body: (d) => `{"values":{"qvcam.keep":"kept","qvcam.deep":${d}}}`, around: 2 },
    { command: "settings_move_in", body: (d) => `{"values":{},"looks":[${d}]}`, around: 2 },
    { command: "settings_restore", body: (d) => `{"backup":${d}}`, around: 1 },
    { command: "looks_put", body: (d) => `{"look":{"id":"deep","settings":${d}}}`, around: 2 },
    { command: "cutout_run", body: (d) => `{"picture":${d},"model":"balanced","device":"cpu"}`, around: 1 },
  ];

  it.each(roads)("$command: read at the limit, refused past it", async ({ command, body, around }) => {
    const at = await raw(command, body(nested(LIMIT - around)));
    expect(at.body).not.toContain("nested deeper");
    expect(at.status === 200 || at.status === 422, `${at.status} ${at.body}`).toBe(true);
    for (const levels of [LIMIT - around + 1, ...FAR]) {
      const past = await raw(command, body(nested(levels)));
      expect(past.status).toBe(422);
      expect(past.body).toBe(`invalid args for command \`${command}\`: nested deeper than 64 levels`);
    }
    await stillAlive();
  });

  it("the settings at the limit are kept as sent", async () => {
    const inner = nested(LIMIT - 2);
    expect((await raw("settings_save", `{"values":{"qvcam.keep":"kept","qvcam.deep":${inner}}}`)).status).toBe(200);
    expect(JSON.parse(readFileSync(settingsFile(), "utf8"))["qvcam.deep"]).toEqual(JSON.parse(inner));
  });

  it("emit: delivered at the limit, refused past it", async () => {
    expect((await emit(`{"event":"deep","payload":${nested(LIMIT - 1)}}`)).status).toBe(204);
    for (const levels of [LIMIT, ...FAR]) {
      const past = await emit(`{"event":"deep","payload":${nested(levels)}}`);
      expect(past.status).toBe(400);
      expect(past.body).toBe("event nested deeper than 64 levels");
    }
    await stillAlive();
  });

  it("the cut-out scheme: its argument header refused past the limit", async () => {
    const post = (header: string) =>
      request(program.port, `qvcutout.localhost:${program.port}`, "POST", "/run", { "Qvcam-Cutout": header, "Qvcam-Invoke-Key": program.key }, "");
    const at = await post(encodeURIComponent(`{"picture":${nested(LIMIT - 1)},"model":"balanced","device":"cpu"}`));
    expect(at.status).toBe(422);
    const past = await post(`{"picture":${nested(3_700)}}`);
    expect(past.status).toBe(400);
    expect(past.body).toBe("the header Qvcam-Cutout is JSON nested deeper than 64 levels");
    await stillAlive();
  });
});

describe("sizes the program keeps", () => {
  it("settings larger than the file holds are refused and the stored map stays", async () => {
    // Far past: refused as the body arrives; past: refused by the settings' own check.
    const huge = await call(program, "settings_save", { values: { "qvcam.big": "x".repeat(50 * 1024 * 1024) } });
    expect(huge.status).toBe(422);
    expect(huge.body).toBe(`the arguments of settings_save are too large: ${50 * 1024 * 1024 + 27} bytes, more than 8388672`);
    const past = await call(program, "settings_save", { values: { "qvcam.big": "x".repeat(4 * 1024 * 1024) } });
    expect(past.status).toBe(422);
    expect(past.body).toBe(`the settings are too large to keep: ${4 * 1024 * 1024 + 16} bytes, more than 4194304`);
    const fits = "x".repeat(4 * 1024 * 1024 - 100);
    expect((await call(program, "settings_save", { values: { "qvcam.keep": "kept", "qvcam.fits": fits } })).status).toBe(200);
    expect((await invoke(program, "settings_load")).values["qvcam.fits"]).toBe(fits);
    await invoke(program, "settings_save", { values: { "qvcam.keep": "kept" } });
    await stillAlive();
  });

  it("settings, looks and backups larger than they may be are refused as they arrive", async () => {
    const MiB = 1024 * 1024;
    for (const [command, limit] of [
      ["looks_put", 32 * MiB + 64],
      ["settings_move_in", 8 * MiB + 128 * MiB + 64],
      ["settings_restore", 8 * MiB + 128 * MiB + 64],
    ] as const) {
      const past = await raw(command, " ".repeat(limit + 1));
      expect([past.status, past.body], command).toEqual([
        422,
        `the arguments of ${command} are too large: ${limit + 1} bytes, more than ${limit}`,
      ]);
    }
    await stillAlive();
  });

  it("an argument object of 100,000 members costs about a plain read and holds no other window's call", async () => {
    const values = Object.fromEntries(Array.from({ length: 100_000 }, (_, i) => [`qvcam.k${i}`, "v"]));
    const members = JSON.stringify({ pad: values });
    // The same number of bytes in one member: what reading the text plainly costs, side by side.
    const plain = { pad: "x".repeat(members.length - '{"pad":""}'.length) };
    const timed = async (args: unknown) => {
      const from = Date.now();
      expect((await call(program, "settings_load", args, "main")).status).toBe(200);
      return Date.now() - from;
    };
    const plainTook = Math.min(await timed(plain), await timed(plain));
    // Another window calls all along; each of its calls is answered.
    let done = false;
    const other = (async () => {
      let answered = 0;
      do {
        expect((await call(program, "log_event", { text: "still here" }, "bar")).status).toBe(200);
        answered++;
      } while (!done);
      return answered;
    })();
    const membersTook = await timed({ pad: values });
    done = true;
    expect(await other).toBeGreaterThan(0);
    // Read member by member into an order-keeping object, this took the square of the count:
    // seconds against a plain read's tens of milliseconds.
    expect(membersTook, `plain read ${plainTook} ms`).toBeLessThan(10 * plainTook + 1000);
    await invoke(program, "settings_save", { values });
    expect(Object.keys((await invoke(program, "settings_load")).values)).toHaveLength(100_000);
    await invoke(program, "settings_save", { values: { "qvcam.keep": "kept" } });
  });

  it("a log text longer than a line holds is refused and not written", async () => {
    const huge = await call(program, "log_event", { text: "y".repeat(50 * 1024 * 1024) });
    expect(huge.status).toBe(422);
    expect(huge.body).toBe(`the arguments of log_event are too large: ${50 * 1024 * 1024 + 11} bytes, more than 98368`);
    const past = await call(program, "log_event", { text: `long${"y".repeat(16 * 1024)}` });
    expect(past.status).toBe(422);
    expect(past.body).toBe(`the log text is too long: ${16 * 1024 + 4} bytes, more than 16384`);
    expect((await call(program, "log_event", { text: "z".repeat(16 * 1024) })).status).toBe(200);
    const log = program.logText();
    expect(log).toContain(`[page] ${"z".repeat(16 * 1024)}\n`);
    expect(log).not.toContain("longyyyy");
    await stillAlive();
  });
});
