import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { answers, type DescribedCommand } from "../../pages/shared/answers";
import { describedAnswer, fitsItsDescription } from "./described";
import { onWindows11, until } from "./harness.mjs";
import { FRAME_BYTES } from "./machine.mjs";
import { solidPng } from "./png";
import { request, startProgram, type Running } from "./program";
import { listed, makeKey, pack, picture, programVersion, sha256, shelfAnswers, startService, type Service } from "./service";

// The descriptions the pages check every answer against, held against the real program: each
// described command the program can answer here without a webcam or a service of another file's
// own is called as a page calls it, and its answer must fit its description.

const key = makeKey();
const zoo = pack(key.privateKey, "Zoo", { "a.png": picture(300, 1), "b.png": picture(400, 2) }, { id: "own", version: "9", bundle: { id: "zoo", version: "1.2" } });
const sea = pack(key.privateKey, "Sea", { "fish.png": picture(200, 3) }, { id: "sea", version: "2", format: 1, author: "Brindlemoss" });

// Described, but answered only with a device, a web view's shared buffers or an offered version
// that this machine or this file has not, or only as the program's last word, where this file's
// start ends with quit_app.
const notHere: Partial<Record<DescribedCommand, string>> = {
  webcam_steady: "a webcam: the program sees none here",
  webcam_refocus: "a webcam: the program sees none here",
  webcam_keep30: "a webcam: the program sees none here",
  webcam_settings_open: "a webcam: the program sees none here",
  request_frame_buffer: "a web view with shared buffers: none here",
  frame_ready: "a frame buffer, which only a web view with shared buffers is handed",
  cutout_buffer: "a web view with shared buffers: none here",
  update_download: "a newer version offered, which only updater.test.ts's own service signs",
  update_install: "a downloaded newer version, which only updater.test.ts's own service signs",
  spike_report: "it ends the program, where quit_app ends this file's start",
};

// Described, and answered (update_check: with an offer) only with a service or a server the file
// named starts for its own cases: that file holds the answers to their descriptions through
// `describedAnswer`, or `expectFits` on a record it reads. cutout_run needs a shared cut-out
// buffer, which no web view here offers; its record, built by the same code, comes as the header
// of the qvcutout scheme's answer, the cut-out's road on such a machine.
const checkedIn: Partial<Record<DescribedCommand, string>> = {
  mic_set: "mic.test.ts",
  mic_unmute_others: "mic.test.ts",
  content_get: "content_service.test.ts",
  content_repair: "content_service.test.ts",
  update_check: "updater.test.ts",
  cutout_run: "cutout_engine.test.ts",
  restart_app: "window_commands.test.ts",
};

let program: Running;
let service: Service;
// A desktop opener that notes what it was handed: no browser or file manager starts.
let desktop: string;
const checked = new Set<string>();

async function answerOf(command: DescribedCommand, args: object = {}): Promise<unknown> {
  const answer = await describedAnswer(program, command, args, "main");
  checked.add(command);
  return answer;
}

const opened = () => (existsSync(join(desktop, "opened")) ? readFileSync(join(desktop, "opened"), "utf8").split("\n").filter(Boolean) : []);

async function rawAnswerOf(command: DescribedCommand, headers: Record<string, string>, bytes: Buffer): Promise<unknown> {
  const a = await request(program.port, `ipc.localhost:${program.port}`, "POST", `/${command}`, {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/octet-stream",
    ...headers,
  }, bytes);
  const answer = fitsItsDescription(command, a);
  checked.add(command);
  return answer;
}

beforeAll(async () => {
  service = await startService({
    ...shelfAnswers([listed("zoo", "1.2", zoo)], { url: "/b/zoo-1.2.qvpack?token=1", sha256: sha256(zoo) }, { "zoo-1.2.qvpack": zoo }),
    // the running version offered again: nothing newer
    [`v1/update/linux/x86_64/${programVersion}`]: JSON.stringify({ version: programVersion, url: "https://127.0.0.1/setup", signature: "" }),
  });
  // A Windows 11 computer, so that the camera's set-up runs as on a teacher's.
  desktop = mkdtempSync(join(tmpdir(), "qvcam-answers-desktop-"));
  writeFileSync(join(desktop, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${join(desktop, "opened")}"\n`);
  chmodSync(join(desktop, "xdg-open"), 0o755);
  const windows11 = onWindows11({
    QVCAM_TEST_SERVICE: service.base + "/",
    QVCAM_TEST_CONTENT_KEY: key.text,
    QVCAM_TEST_CA_FILE: service.ca,
    PATH: `${desktop}:${process.env.PATH}`,
  });
  program = await startProgram({
    env: windows11.env,
    prepare: (root) => {
      windows11.prepare(root);
      const library = join(root, "profile", "Documents", "Brindlemoss Cam");
      mkdirSync(join(library, "Props", "Hats"), { recursive: true });
      mkdirSync(join(library, "Backgrounds"), { recursive: true });
      writeFileSync(join(library, "Props", "Hats", "cap.png"), solidPng(2, 2, [200, 0, 0]));
      writeFileSync(join(library, "Backgrounds", "sky.png"), solidPng(2, 2, [0, 0, 200]));
      const settings = join(root, "roaming", "Brindlemoss Cam Settings");
      mkdirSync(join(settings, "Looks"), { recursive: true });
      writeFileSync(join(settings, "settings.json"), JSON.stringify({ "qvcam.steady": "true" }));
      writeFileSync(join(settings, "Looks", "look-1.json"), JSON.stringify({ id: "look-1", name: "Quiz", createdAt: 5, settings: { faceTrack: true } }));
      writeFileSync(join(settings, "studio-prefs.json"), JSON.stringify({ "qv-cam-mask-rule": "agreed" }));
    },
  });
});

afterAll(async () => {
  await program?.stop();
  service?.stop();
  if (desktop) rmSync(desktop, { recursive: true, force: true });
});

describe("the program's answers fit the pages' descriptions", () => {
  it("of the camera's start before and after its set-up", async () => {
    expect(await answerOf("turn_on")).toMatchObject({ state: "needs_setup" });
    expect(await answerOf("set_up")).toEqual({ state: "on", message: null });
    expect(await answerOf("turn_on")).toEqual({ state: "on", message: null });
    expect(await answerOf("webcam_ready")).toBeNull();
  });

  it("of the state, settings and engine commands", async () => {
    for (const command of [
      "get_status",
      "camera_demand",
      "get_start_with_windows",
      "power_throttle",
      "settings_load",
      "studio_prefs_load",
      "cutout_bench",
      "content_folders",
      "mic_state",
    ] as const)
      await answerOf(command);
    expect(await answerOf("update_check")).toBeNull();
    expect(await answerOf("looks_list")).toEqual([expect.objectContaining({ id: "look-1" })]);
    expect(await answerOf("settings_move_in", { values: { "qvcam.mirror": "1" }, looks: [] })).toMatchObject({ moved: true });
    await answerOf("set_start_with_windows", { on: false });
    expect(await answerOf("settings_save", { values: { "qvcam.mirror": "0" } })).toBeNull();
    expect(await answerOf("pages_handed_over")).toBeNull();
    expect(await answerOf("looks_put", { look: { id: "look-2", name: "Story", createdAt: 6, settings: {} } })).toBeNull();
    expect(await answerOf("looks_delete", { id: "look-2" })).toBeNull();
    const backup = (await answerOf("settings_backup")) as string;
    const kept = await answerOf("settings_restore", { backup: JSON.parse(readFileSync(backup, "utf8")) });
    expect(existsSync(kept as string)).toBe(true);
    expect(await answerOf("studio_pref_set", { key: "qv-cam-mask-rule", value: "agreed" })).toBeNull();
    // a picture for the camera as the spike page sends it
    expect(await rawAnswerOf("push_frame_ipc", {}, Buffer.alloc(FRAME_BYTES, 128))).toBeNull();
  });

  it("of the page's own reports and window state, answered with nothing", async () => {
    expect(await answerOf("log_event", { text: "answers test: a page's line" })).toBeNull();
    expect(await answerOf("report_page_stats", { stats: "{}" })).toBeNull();
    expect(await answerOf("tray_state", { frozen: true, muted: false })).toBeNull();
    expect(await answerOf("set_keep_on_top", { on: false })).toBeNull();
    expect(await answerOf("open_log_folder")).toBeNull();
    expect(await answerOf("open_link", { url: "https://brindlemoss.example/cam/privacy.html" })).toBeNull();
  });

  it("of the library, the packs and the bundle shelf", async () => {
    expect(await answerOf("library_list")).toMatchObject({ props: [{ dir: "Hats", files: [{ name: "cap.png" }] }], backgrounds: [{ name: "sky.png" }], packs: [] });
    expect(await answerOf("library_mkdir", { folder: "Props/New" })).toBe("Props/New");
    // only the studio's face filters are saved again in place
    const filters = "Props/My face filters";
    expect(await answerOf("library_rename", { from: "Props/New", name: "My face filters" })).toBe(filters);
    // A rename was made: the mark has risen past the first.
    expect(await answerOf("library_mark")).toBeGreaterThan(1);
    expect(await rawAnswerOf("library_save", { "x-folder": filters, "x-name": "dot.png" }, solidPng(2, 2, [0, 200, 0]))).toBe(`${filters}/dot.png`);
    expect(await rawAnswerOf("library_overwrite", { "x-path": `${filters}/dot.png` }, solidPng(3, 3, [0, 200, 0]))).toBe(`${filters}/dot.png`);
    const record = Buffer.from("{}");
    expect(await rawAnswerOf("library_save_filter", { "x-folder": filters, "x-name": "dot.png", "x-parts": `.mask.json:${record.length}` }, Buffer.concat([solidPng(2, 2, [0, 0, 200]), record]))).toBe(
      `${filters}/dot (2).png`,
    );
    expect(await answerOf("library_move", { from: `${filters}/dot.png`, folder: "Props/Hats" })).toBe("Props/Hats/dot.png");
    expect(await answerOf("library_delete", { path: "Props/Hats/dot.png" })).toBeNull();
    expect(await answerOf("library_open", { path: "Backgrounds" })).toBeNull();
    const recording = (await answerOf("library_new_file", { folder: "Recordings", name: "Recording 1.webm" })) as string;
    expect(await rawAnswerOf("library_append", { "x-path": recording }, Buffer.from("a recording's first piece"))).toBeNull();
    // Only an MP4 is rewritten; a finished WebM answers as plainly.
    expect(await answerOf("library_finish_recording", { path: recording })).toBeNull();
    // Without a window to show the chooser on, the teacher's cancel: no bytes.
    expect(await answerOf("pick_look_picture")).toHaveLength(0);

    expect(await rawAnswerOf("pack_import", {}, sea)).toMatchObject({ dir: "Sea", replaced: false });
    expect(await answerOf("bundle_shelf")).toMatchObject({ bundles: [{ id: "zoo" }], installed: { sea: "2" } });
    expect(await answerOf("bundle_add", { id: "zoo" })).toMatchObject({ dir: "Zoo", count: 2 });
    const listing = (await answerOf("library_list")) as { packs: { dir: string }[] };
    expect(listing.packs.map((p) => p.dir)).toEqual(["Sea", "Zoo"]);
  });

  it("of the window and desktop commands, whose work is done after the answer", async () => {
    for (const [command, args] of [
      ["bar_toggle", { why: "the answers test" }],
      ["bar_fit", { height: 300 }],
      ["bar_toggle", { why: "the answers test again" }],
      ["show_main_window", {}],
      ["studio_open", {}],
      ["generator_open", {}],
    ] as const)
      expect(await answerOf(command, args)).toBeNull();
    const log = () => program.logText();
    await until("the studio and the generator", () => log().includes("Studio (early access): opened") && log().includes("Viz generator: opened"), undefined, log);
    // the settings backup, the log folder, the privacy page and the library's folder
    await until("the four handed to the desktop", () => opened().length === 4, undefined, () => opened().join("\n"));
  });

  // Last: it ends the program.
  it("of the quit, answered before the program ends", async () => {
    const ended = new Promise<number | null>((done) => program.child.once("exit", (code) => done(code)));
    expect(await answerOf("quit_app")).toBeNull();
    expect(await ended).toBe(0);
  });

  it("of every described command but those this start cannot answer or another file checks", () => {
    const left = Object.keys(answers).filter((c) => !checked.has(c) && !(c in notHere) && !(c in checkedIn));
    expect(left).toEqual([]);
    for (const [command, file] of Object.entries(checkedIn)) {
      const holds = new RegExp(`(?:describedAnswer\\(\\w+, |expectFits\\()"${command}"`);
      expect(holds.test(readFileSync(join(__dirname, file), "utf8")), `${file} holds ${command}'s answer to its description`).toBe(true);
    }
  });
});
