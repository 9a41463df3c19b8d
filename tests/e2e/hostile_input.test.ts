import { readFileSync } from "node:fs";
import { connect } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { request, startProgram, type Answer, type Running } from "./program";
import { call, invoke } from "./harness.mjs";

// Hostile input sent to the running program over its own wire: JSON nested deeper than the
// program reads is refused on every road before anything copies it, oversized settings and log
// lines are refused with their texts, a large body without the key or past its command's bound is
// refused before it is read, and the program lives on with its settings kept.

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
    expect(huge.status).toBe(413);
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
        413,
        `the arguments of ${command} are too large: ${limit + 1} bytes, more than ${limit}`,
      ]);
    }
    await stillAlive();
  });

  it("an argument object of 100,000 members costs about a plain read and holds no other window's call", async () => {
    const values = Object.fromEntries(Array.from({ length: 100_000 }, (_, i) => [`qvcam.k${i}`, "v"]));
    const members = JSON.stringify({ values });
    // The same number of bytes in one member: what reading the text plainly costs, side by side.
    const plain = { values: { "qvcam.pad": "x".repeat(members.length - '{"values":{"qvcam.pad":""}}'.length) } };
    const timed = async (args: unknown) => {
      const from = Date.now();
      const saved = await call(program, "settings_save", args, "main");
      expect(saved.status, saved.body).toBe(200);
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
    const membersTook = await timed({ values });
    done = true;
    expect(await other).toBeGreaterThan(0);
    // Read member by member into an order-keeping object, this took the square of the count:
    // seconds against a plain read's tens of milliseconds.
    expect(membersTook, `plain read ${plainTook} ms`).toBeLessThan(10 * plainTook + 1000);
    await invoke(program, "settings_save", { values });
    expect(Object.keys((await invoke(program, "settings_load")).values)).toHaveLength(100_000);
    await invoke(program, "settings_save", { values: { "qvcam.keep": "kept" } });
  });

  it("a long log text is written whole, and only a body past the bound is refused", async () => {
    const huge = await call(program, "log_event", { text: "y".repeat(50 * 1024 * 1024) });
    expect(huge.status).toBe(413);
    expect(huge.body).toBe(`the arguments of log_event are too large: ${50 * 1024 * 1024 + 11} bytes, more than 1048576`);
    // A page's error report with its stack, far longer than a screen line.
    const report = `report${"z".repeat(256 * 1024)}`;
    expect((await call(program, "log_event", { text: report })).status).toBe(200);
    const log = program.logText();
    expect(log).toContain(`[page] ${report}\n`);
    expect(log).not.toContain("yyyy");
    await stillAlive();
  });
});

/** The program's resident memory, as the system counts it. */
function resident(): number {
  const line = readFileSync(`/proc/${program.child.pid}/status`, "utf8").split("\n").find((l) => l.startsWith("VmRSS:"));
  return Number(/\d+/.exec(line ?? "")?.[0] ?? 0) * 1024;
}

interface Pushed {
  answer: string;
  /** Body bytes handed to the connection before it ended. */
  sent: number;
  cutOff: boolean;
}

/** Sends `head`, then up to `total` body bytes for as long as the program takes them, reading its answer meanwhile. */
function push(head: string, total: number): Promise<Pushed> {
  return new Promise((done) => {
    const socket = connect(program.port, "127.0.0.1");
    const chunk = Buffer.alloc(1 << 20, 0x78);
    const out: Pushed = { answer: "", sent: 0, cutOff: false };
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      socket.destroy();
      done(out);
    };
    const whole = () => {
      const at = out.answer.indexOf("\r\n\r\n");
      if (at < 0) return false;
      const length = Number(/\r\ncontent-length: *(\d+)/i.exec(out.answer.slice(0, at))?.[1] ?? 0);
      return out.answer.length >= at + 4 + length;
    };
    socket.on("data", (d: Buffer) => {
      out.answer += d.toString("latin1");
      // The answer is in and everything was sent: a program that keeps reading never ends this.
      if (whole() && out.sent >= total) end();
    });
    socket.on("error", () => {
      out.cutOff = true;
      end();
    });
    socket.on("close", () => {
      out.cutOff = true;
      end();
    });
    const pump = () => {
      while (!ended && out.sent < total) {
        const n = Math.min(chunk.length, total - out.sent);
        out.sent += n;
        if (!socket.write(chunk.subarray(0, n))) return void socket.once("drain", pump);
      }
      if (whole()) end();
    };
    socket.on("connect", () => {
      socket.write(head);
      pump();
    });
  });
}

describe("a large body", () => {
  const TOTAL = 600 * 1024 * 1024;
  const head = (host: string, path: string, headers: Record<string, string>) =>
    `POST ${path} HTTP/1.1\r\nHost: ${host}.localhost:${program.port}\r\n` +
    Object.entries({ ...headers, "Content-Type": "application/octet-stream", "Content-Length": String(TOTAL) })
      .map(([k, v]) => `${k}: ${v}\r\n`)
      .join("") +
    "\r\n";

  it("without the key, or past what its command or scheme takes, is refused before it is read", async () => {
    const key = { "Qvcam-Invoke-Key": program.key };
    const sizes = `${TOTAL} bytes, more than`;
    const cases: [string, string, string, Record<string, string>, number, string][] = [
      ["a command without the key", "ipc", "/log_event", {}, 403, "invoke key missing or wrong"],
      ["a command with a wrong key", "ipc", "/library_save", { "Qvcam-Invoke-Key": "0".repeat(64) }, 403, "invoke key missing or wrong"],
      ["the frame scheme without the key", "qvframe", "/frame", {}, 403, "invoke key missing or wrong"],
      ["settings past theirs", "ipc", "/settings_save", key, 413, `the arguments of settings_save are too large: ${sizes} 8388672`],
      ["a picture past its own", "ipc", "/library_save", key, 413, `the arguments of library_save are too large: ${sizes} 67108864`],
      ["a frame past its own", "qvframe", "/frame", key, 413, `the body is too large: ${sizes} 1382400`],
    ];
    const before = resident();
    for (const [what, host, path, headers, status, text] of cases) {
      const pushed = await push(head(host, path, headers), TOTAL);
      expect(pushed.answer.slice(0, 12), what).toBe(`HTTP/1.1 ${status}`);
      expect(pushed.answer.endsWith(`\r\n\r\n${text}`), `${what}: ${pushed.answer}`).toBe(true);
      // The program ended the connection while only what the sockets between hold had gone out.
      expect(pushed.cutOff, what).toBe(true);
      expect(pushed.sent, what).toBeLessThan(TOTAL / 8);
    }
    expect(resident() - before, "the program swelled").toBeLessThan(100 * 1024 * 1024);
    await stillAlive();
  });
});
