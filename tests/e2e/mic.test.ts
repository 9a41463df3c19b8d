import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { get } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { micGuards, startProgram, type Running } from "./program";
import { startSoundServer } from "./sound_server.mjs";
import { call, until as waitUntil } from "./harness.mjs";
import { describedAnswer } from "./described";

// The microphone switch against a sound server of the test's own with two microphones: the
// program mutes them for every client, and they come back on however the program ends.
let sound: Awaited<ReturnType<typeof startSoundServer>>;
let data: string;
const started: Running[] = [];

const notePath = () => join(data, "roaming", "Brindlemoss Cam Settings", "mic-muted.json");
const entryPath = () => join(data, "roaming", "autostart", "Brindlemoss Cam microphone.desktop");
const logText = () => {
  const logs = join(data, "local", "BrindlemossCam", "logs");
  return existsSync(logs) ? readdirSync(logs).map((f) => readFileSync(join(logs, f), "utf8")).join("") : "";
};
const micLines = () =>
  logText()
    .split("\n")
    .filter((l) => l.includes("[mic] "))
    .map((l) => l.slice(l.indexOf("[mic] ") + 6));
const programEnv = () => ({
  ...sound.env,
  LOCALAPPDATA: join(data, "local"),
  APPDATA: join(data, "roaming"),
  DBUS_SESSION_BUS_ADDRESS: "", // no desktop notifications: the log line stands for them
});

async function start(env: Record<string, string> = {}) {
  const p = await startProgram({ env: { ...programEnv(), ...env } });
  started.push(p);
  return p;
}

async function callMain(p: Running, command: string, args: object = {}) {
  const a = await call(p, command, args, "main");
  return { status: a.status, body: a.body };
}

/** The microphones' record as the main page reads it, held to the pages' description. */
const micState = (p: Running) => describedAnswer(p, "mic_state", {}, "main");

const until = (what: string, probe: () => boolean, ms?: number) => waitUntil(what, probe, ms, logText);

/** The names of the events window "main" hears from now on. */
function listen(p: Running): Promise<{ names: string[]; close: () => void }> {
  return new Promise((opened, failed) => {
    const names: string[] = [];
    const req = get(
      { host: "127.0.0.1", port: p.port, path: `/events?window=main&key=${p.key}`, headers: { Host: `ipc.localhost:${p.port}` } },
      (res) => {
        res.setEncoding("utf8");
        res.on("data", (chunk: string) => {
          for (const m of chunk.matchAll(/^event: (.*)$/gm)) names.push(m[1]);
        });
        opened({ names, close: () => req.destroy() });
      },
    );
    req.on("error", (e) => (req.destroyed ? undefined : failed(e)));
  });
}

async function killHard(p: Running) {
  const ended = new Promise((done) => p.child.once("exit", done));
  process.kill(-p.child.pid!, "SIGKILL");
  await ended;
}

/** The guard of a program and the launcher that may still be starting it. */
const guardPids = micGuards;

/** The guard of a program once it runs alone, its launcher gone (the launcher also counts among guardPids). */
async function soleGuard(pid: number): Promise<number> {
  const guardOnly = () =>
    spawnSync("pgrep", ["-f", "--", `--mic-guard ${pid}$`], { encoding: "utf8" }).stdout.split("\n").filter(Boolean).map(Number);
  await until("the guard, its launcher gone", () => guardOnly().length === 1 && guardPids(pid).length === 1);
  return guardOnly()[0];
}

const bothOn = () => !sound.muted("desk") && !sound.muted("headset");
const bothMuted = () => sound.muted("desk") && sound.muted("headset");
const note = () => JSON.parse(readFileSync(notePath(), "utf8"));
/** The state of the program's mute holding both microphones. */
const bothNoted = {
  muted: true,
  mics: [
    { id: "desk", name: "mic desk" },
    { id: "headset", name: "mic headset" },
  ],
  available: 2,
  others: [],
};

beforeAll(async () => {
  sound = await startSoundServer(["desk", "headset"]);
});

afterAll(() => sound?.stop());

beforeEach(() => {
  data = mkdtempSync(join(tmpdir(), "qvcam-mic-"));
  // Each test starts with both microphones plugged in and on.
  for (const id of ["desk", "headset"]) {
    try {
      sound.setMuted(id, false);
    } catch {
      sound.plug(id);
    }
  }
});

afterEach(async () => {
  for (const p of started.splice(0)) {
    const guards = guardPids(p.child.pid!);
    await p.stop();
    // A guard left from a test may still write its files there, for as long as a loaded
    // machine lets it run: it ends before the folder goes.
    for (const pid of [...guards, ...guardPids(p.child.pid!)]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        continue; // already gone
      }
      for (let i = 0; i < 100 && spawnSync("kill", ["-0", String(pid)]).status === 0; i++) await new Promise((r) => setTimeout(r, 50));
    }
  }
  rmSync(data, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

describe("the Mute switch", () => {
  it("mutes every microphone with the note and the sign-in entry, and switches them back on", async () => {
    const p = await start();
    const events = await listen(p);
    expect(await describedAnswer(p, "mic_set", { mute: true, why: "Mute button" }, "main")).toEqual(bothNoted);
    expect(bothMuted()).toBe(true);
    expect(note()).toMatchObject({ pid: p.child.pid, mics: [{ id: "desk" }, { id: "headset" }], keep: false });
    expect(readFileSync(entryPath(), "utf8")).toMatch(/^Exec=".*brindlemoss_cam" "--mic-restore"$/m);
    await until("mic-changed", () => events.names.includes("mic-changed"));

    const on = await describedAnswer(p, "mic_set", { mute: false, why: "Mute button" }, "main");
    expect(on).toEqual({ muted: false, mics: [], available: 2, others: [] });
    expect(bothOn()).toBe(true);
    expect(existsSync(notePath())).toBe(false);
    expect(existsSync(entryPath())).toBe(false);
    await until("a second mic-changed", () => events.names.filter((n) => n === "mic-changed").length === 2);
    events.close();
    // The guard of that mute sees its note gone and ends without a word.
    await until("the guard to end", () => guardPids(p.child.pid!).length === 0);
    expect(micLines().filter((l) => l.startsWith("notification:"))).toEqual([]);
  });

  it("refuses a mute given as text before anything is muted; a microphone muted elsewhere waits for Switch it on", async () => {
    const p = await start();
    const refused = await callMain(p, "mic_set", { mute: "yes", why: "Mute button" });
    expect(refused.status).not.toBe(200);
    expect(bothOn()).toBe(true);
    expect(existsSync(notePath())).toBe(false);

    sound.setMuted("headset", true);
    expect(await micState(p)).toMatchObject({ others: [{ id: "headset", name: "mic headset" }] });
    // muted by the program only where it was on; the other stays in "others"
    expect(await describedAnswer(p, "mic_set", { mute: true, why: "Mute button" }, "main")).toMatchObject({
      mics: [{ id: "desk" }],
      others: [{ id: "headset" }],
    });
    await callMain(p, "mic_set", { mute: false, why: "Mute button" });
    expect(sound.muted("headset")).toBe(true);
    expect(await micState(p)).toMatchObject({ others: [{ id: "headset", name: "mic headset" }] });
    expect(await describedAnswer(p, "mic_unmute_others", {}, "main")).toEqual({ muted: false, mics: [], available: 2, others: [] });
    expect(sound.muted("headset")).toBe(false);
  });

  it("shows a microphone switched on outside the program as on, and Mute mutes it again under the same guard", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    const guard = await soleGuard(p.child.pid!);

    sound.setMuted("desk", false);
    // The headset the mute still holds is the program's, not one muted elsewhere: the bar and the
    // tray count any of those as muted.
    expect(await micState(p)).toEqual({ muted: false, mics: [], available: 2, others: [] });
    expect(await describedAnswer(p, "mic_set", { mute: true, why: "Mute button" }, "main")).toEqual(bothNoted);
    expect(bothMuted()).toBe(true);
    expect(note()).toMatchObject({ pid: p.child.pid, mics: [{ id: "desk" }, { id: "headset" }], keep: false });
    expect(guardPids(p.child.pid!)).toEqual([guard]);

    // Killed now, the guard switches on both, the one muted again included.
    await killHard(p);
    await until("both microphones on", bothOn);
    await until("the note gone", () => !existsSync(notePath()));
  });

  it("answers no microphones without a sound server, and the listing's error for a mute", async () => {
    const p = await start({ PULSE_SERVER: `unix:${join(data, "no-server")}` });
    expect(await micState(p)).toEqual({ muted: false, mics: [], available: 0, others: [] });
    const muted = await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    expect(muted.body).toBe("Connection refused (0x00000006)");
  });
});

/** Where each descriptor of a process leads ("socket:[123]", a path, "anon_inode:[pidfd]"), by number. */
function descriptors(pid: number): Map<number, string> {
  const fds = new Map<number, string>();
  for (const fd of readdirSync(`/proc/${pid}/fd`)) {
    try {
      fds.set(Number(fd), readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      continue; // closed while listed
    }
  }
  return fds;
}

describe("the guard process", () => {
  it("holds only its own descriptors: nothing of the program's stays open after the program", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    const guard = await soleGuard(p.child.pid!);
    const program = new Set([...descriptors(p.child.pid!).values()].filter((t) => t !== "/dev/null"));
    expect(program.size).toBeGreaterThan(0);
    const held = descriptors(guard);
    expect([held.get(0), held.get(1), held.get(2)]).toEqual(["/dev/null", "/dev/null", "/dev/null"]);
    const shared = [...held].filter(([, target]) => program.has(target)).map(([fd, target]) => `${fd} -> ${target}`);
    expect(shared).toEqual([]);
    await callMain(p, "mic_set", { mute: false, why: "Mute button" });
    await until("the guard to end", () => guardPids(p.child.pid!).length === 0);
  });
});

describe("the program ends while muted", () => {
  it("kill -9: the guard switches both back on, removes note and entry and says so, 20 times of 20", async () => {
    for (let trial = 1; trial <= 20; trial++) {
      const p = await start();
      expect((await callMain(p, "mic_set", { mute: true, why: `trial ${trial}` })).status).toBe(200);
      expect(bothMuted()).toBe(true);
      const before = micLines().length;
      await killHard(p);
      await until(`trial ${trial}: both microphones on`, bothOn);
      await until(`trial ${trial}: the guard's lines`, () =>
        micLines().slice(before).some((l) => l.startsWith("notification: Brindlemoss Cam closed.")),
      );
      const lines = micLines().slice(before);
      expect(lines[0]).toBe(
        'microphone on again (guard: Brindlemoss Cam closed while the microphone was muted): "mic desk", "mic headset" (Windows reads it back as on)',
      );
      expect(lines[1]).toBe("notification: Brindlemoss Cam closed. Your microphone is on again.");
      expect(existsSync(notePath())).toBe(false);
      expect(existsSync(entryPath())).toBe(false);
      await p.stop();
      started.splice(started.indexOf(p), 1);
    }
  }, 600_000);

  it("Quit: the note goes before the end and the guard ends without a balloon", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    const ended = new Promise((done) => p.child.once("exit", done));
    await callMain(p, "quit_app");
    await ended;
    expect(bothOn()).toBe(true);
    expect(existsSync(notePath())).toBe(false);
    expect(existsSync(entryPath())).toBe(false);
    await until("the guard to end", () => guardPids(p.child.pid!).length === 0);
    expect(micLines().filter((l) => l.startsWith("notification:"))).toEqual([]);
    expect(micLines()).toContain('microphone on again (Quit): "mic desk", "mic headset" (Windows reads it back as on)');
  });

  it("SIGTERM from the ending session: back on, the note kept for a later check, no balloon", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    const ended = new Promise((done) => p.child.once("exit", done));
    process.kill(p.child.pid!, "SIGTERM");
    await ended;
    expect(bothOn()).toBe(true);
    expect(note()).toMatchObject({ pid: p.child.pid, keep: true });
    expect(existsSync(entryPath())).toBe(true);
    await until("the guard to end", () => guardPids(p.child.pid!).length === 0);
    expect(micLines().filter((l) => l.startsWith("notification:"))).toEqual([]);
  });

  it("an unplugged microphone stays in the note with pid 0 and the next start switches it on", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    sound.unplug("headset");
    await killHard(p);
    await until("the desk back on", () => !sound.muted("desk"));
    await until("the guard's balloon", () => micLines().some((l) => l.startsWith("notification:")));
    expect(note()).toMatchObject({ pid: 0, mics: [{ id: "headset", name: "mic headset" }] });
    expect(micLines()).toContain(
      "notification: Your microphone may still be muted. Open Brindlemoss Cam and click Switch it on.",
    );
    sound.plug("headset");
    expect(sound.muted("headset")).toBe(true); // the server kept its mute
    await start();
    await until("the headset back on", () => !sound.muted("headset"));
    // The start-up restore removes both, one after the other.
    await until("the note gone", () => !existsSync(notePath()));
    await until("the sign-in entry gone", () => !existsSync(entryPath()));
  });

  it("guard killed too: the sign-in entry's Exec line switches them back on", async () => {
    const p = await start();
    await callMain(p, "mic_set", { mute: true, why: "Mute button" });
    process.kill(await soleGuard(p.child.pid!), "SIGKILL");
    await killHard(p);
    expect(bothMuted()).toBe(true);
    const exec = /^Exec=(.*)$/m.exec(readFileSync(entryPath(), "utf8"))![1];
    execFileSync("sh", ["-c", exec], { env: { ...process.env, ...programEnv() }, stdio: "ignore" });
    expect(bothOn(), micLines().join("\n")).toBe(true);
    expect(existsSync(notePath())).toBe(false);
    expect(existsSync(entryPath())).toBe(false);
    expect(micLines()).toContain("notification: Brindlemoss Cam closed. Your microphone is on again.");
  });
});
