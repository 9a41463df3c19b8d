import { spawn, spawnSync } from "node:child_process";
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readlinkSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { programPath, startProgram, type Running } from "./program";
import { until as waitUntil, call, programEnv, stopGroup } from "./harness.mjs";
import { describedAnswer } from "./described";

// The window commands through the real dispatcher and the headless window host: windows are
// recorded rather than shown, yet every command answers as it would on a desktop.
let program: Running;
// A desktop opener that notes what it was handed instead of opening it.
let desktop: string;

const callMain = (command: string, args: object = {}) => call(program, command, args, "main");

const until = (what: string, probe: () => boolean) => waitUntil(what, probe, undefined, () => program.logText());

const count = (text: string, line: string) => text.split("\n").filter((l) => l.endsWith(line)).length;

beforeAll(async () => {
  desktop = mkdtempSync(join(tmpdir(), "qvcam-desktop-"));
  // It also notes the files it was handed open: a browser it started would keep them.
  writeFileSync(
    join(desktop, "xdg-open"),
    `#!/bin/sh\nfds=$(ls -l /proc/$$/fd)\nprintf '%s\\n' "$fds" > "${join(desktop, "fds")}"\nprintf '%s\\n' "$@" >> "${join(desktop, "opened")}"\n`,
  );
  chmodSync(join(desktop, "xdg-open"), 0o755);
  // No X display at all: nothing offers system-wide keys.
  program = await startProgram({ env: { QVCAM_TEST_TRAY_MENU: "1", PATH: `${desktop}:${process.env.PATH}`, DISPLAY: "" } });
}, 180_000);

afterAll(async () => {
  await program?.stop();
  rmSync(desktop, { recursive: true, force: true });
});

describe("window commands without a display", () => {
  it("answers the synchronous window commands on the event loop without waiting on itself", async () => {
    // Each runs on the event-loop thread and asks for window work on that same thread.
    for (const [command, args] of [
      ["tray_state", { frozen: true, muted: false }],
      ["tray_state", { frozen: false, muted: false }],
      ["show_main_window", {}],
      ["set_keep_on_top", { on: true }],
      ["set_keep_on_top", { on: false }],
    ] as const) {
      const answer = await callMain(command, args);
      expect({ command, status: answer.status, body: answer.body }).toEqual({ command, status: 200, body: "null" });
    }
    expect((await callMain("tray_state", { frozen: true })).body).toBe("command tray_state missing required key muted");
  });

  it("gives one studio window for two quick requests, and brings it back for a third", async () => {
    const [a, b] = await Promise.all([callMain("studio_open"), callMain("studio_open")]);
    expect([a.body, b.body]).toEqual(["null", "null"]);
    await until("the studio", () => program.logText().includes("Studio (early access): opened"));
    expect((await callMain("studio_open")).body).toBe("null");
    await new Promise((r) => setTimeout(r, 300));
    expect(count(program.logText(), "Studio (early access): opened")).toBe(1);
    expect(program.logText()).not.toContain("could not open");
  });

  it("opens and closes the mini bar, and fits its height", async () => {
    expect((await callMain("bar_toggle", { why: "the page" })).body).toBe("null");
    await until("the bar", () => program.logText().includes("mini bar opened (the page)"));
    expect((await callMain("bar_fit", { height: 300 })).body).toBe("null");
    expect((await callMain("bar_toggle", { why: "the page again" })).body).toBe("null");
    await until("the bar to close", () => program.logText().includes("mini bar closed (the page again)"));
  });

  it("hands the log folder to the desktop from the Log folder button", async () => {
    expect(await callMain("open_log_folder")).toMatchObject({ status: 200, body: "null" });
    const opened = join(desktop, "opened");
    await until("the opener", () => existsSync(opened));
    expect(readFileSync(opened, "utf8")).toBe(`${join(program.root, "local", "BrindlemossCam", "logs")}\n`);
  });

  // A browser lives on after the program: handed the program's connections, it would keep the
  // page's own request open and the listening port held after the program has gone.
  it("hands one of our pages to the browser, and none of the program's connections with it", async () => {
    rmSync(join(desktop, "opened"), { force: true });
    const page = "https://brindlemoss.example/cam/privacy.html";
    expect(await callMain("open_link", { url: page })).toMatchObject({ status: 200, body: "null" });
    await until("the opener", () => existsSync(join(desktop, "opened")));
    expect(readFileSync(join(desktop, "opened"), "utf8")).toBe(`${page}\n`);
    const handed = readFileSync(join(desktop, "fds"), "utf8")
      .split("\n")
      .map((l) => /\s(\d+) -> (.*)$/.exec(l))
      .filter((m): m is RegExpExecArray => !!m && Number(m[1]) > 2 && m[2].startsWith("socket:"));
    expect(handed.map((m) => m[0])).toEqual([]);
  });

  it("says there are no system-wide keys without an X display, and carries on", async () => {
    await until("the hot-key lines", () => program.logText().includes("F8: this desktop offers no keys"));
    expect(program.logText()).toContain("F9: this desktop offers no keys");
  });

  it("keeps the studio's one preference in the settings folder and refuses any other key", async () => {
    const file = join(program.root, "roaming", "Brindlemoss Cam Settings", "studio-prefs.json");
    expect(await callMain("studio_prefs_load")).toMatchObject({ status: 200, body: "{}" });
    expect((await callMain("studio_pref_set", { key: "qv-cam-mask-rule", value: "yes" })).body).toBe("null");
    expect((await callMain("studio_prefs_load")).body).toBe('{"qv-cam-mask-rule":"yes"}');
    const stored = readFileSync(file, "utf8");
    // Pretty-printed with two spaces, as the program's other state files.
    expect(stored).toBe('{\n  "qv-cam-mask-rule": "yes"\n}');
    for (const key of ["QV-Cam-Mask-Rule", "theme"]) {
      expect(await callMain("studio_pref_set", { key, value: "no" })).toMatchObject({ status: 422, body: `not a Studio setting: ${key}` });
    }
    expect((await callMain("studio_pref_set", { key: "qv-cam-mask-rule", value: 1 })).status).toBe(422);
    expect(readFileSync(file, "utf8")).toBe(stored);
  });

  // The new copy waits for this one to end; the harness ends it with this one's process group.
  it("answers a restart before the program ends, start after start", async () => {
    for (let i = 0; i < 8; i++) {
      const p = await startProgram();
      try {
        expect(await describedAnswer(p, "restart_app", {}, "main"), `start ${i + 1}`).toBeNull();
      } finally {
        await p.stop();
      }
    }
  }, 120_000);

  // An update puts a new program file in place while the program runs: the restart starts that
  // file, by the name it has now. With no file to start, it says so and the program stays.
  it("restarts into the program file put in place while it runs, and says so when there is none", async () => {
    const folder = mkdtempSync(join(tmpdir(), "qvcam-installed-"));
    const copy = join(folder, "brindlemoss_cam");
    copyFileSync(programPath, copy);
    chmodSync(copy, 0o755);
    // Started by hand: the harness ends a program's whole group once the program ends, and
    // with it the new copy this one starts.
    const root = mkdtempSync(join(tmpdir(), "qvcam-e2e-"));
    const env = programEnv(root, "e2e", true);
    const old = spawn(copy, [], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
    let out = "";
    old.stdout!.on("data", (d) => (out += d));
    old.stderr!.on("data", (d) => (out += d));
    try {
      const port = Number((await waitUntil("the program", () => /listening on http:\/\/localhost:(\d+)\//.exec(out)))[1]);
      const p = { port, key: readFileSync(env.QVCAM_HEADLESS_KEY_FILE, "utf8") };
      copyFileSync(programPath, `${copy}.new`);
      chmodSync(`${copy}.new`, 0o755);
      renameSync(`${copy}.new`, copy);
      const ended = new Promise((done) => old.once("exit", done));
      expect(await describedAnswer(p, "restart_app", {}, "main")).toBeNull();
      await ended;
      // The new copy waited for the old one, then came up on the same data folders.
      const started = await waitUntil(
        "the new copy",
        () => {
          const pids = spawnSync("pgrep", ["-f", "--", `--wait-for-pid ${old.pid}$`], { encoding: "utf8" }).stdout.split("\n").filter(Boolean);
          return pids.length === 1 && /listening on http:\/\/localhost:\d+\/\n[\s\S]*listening on/.test(out) ? Number(pids[0]) : undefined;
        },
        undefined,
        () => out.slice(-3000),
      );
      expect(readlinkSync(`/proc/${started}/exe`)).toBe(copy);
    } finally {
      await stopGroup(old);
      rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }

    const stays = await startProgram({ program: copy });
    try {
      rmSync(copy);
      const answer = await call(stays, "restart_app", {}, "main");
      expect(answer.status).toBe(422);
      expect(answer.body).toMatch(/^Brindlemoss Cam could not start again, so it keeps running: .+\.$/);
      expect(await call(stays, "tray_state", { frozen: false, muted: false }, "main")).toMatchObject({ status: 200, body: "null" });
    } finally {
      await stays.stop();
      rmSync(folder, { recursive: true, force: true });
    }
  }, 180_000);

  it("quits from the tray menu with code 0", async () => {
    const ended = new Promise<number | null>((done) => program.child.once("exit", (code) => done(code)));
    // The answer may come before the end or be cut by it: the end is what counts.
    const picked = callMain("tray_menu_pick", { item: "quit" }).catch(() => undefined);
    const code = await Promise.race([ended, new Promise((done) => setTimeout(() => done("still running"), 30_000))]);
    expect(code, `the program's last lines:\n${program.logText().slice(-4000)}`).toBe(0);
    await picked;
  });
});
