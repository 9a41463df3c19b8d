import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startProgram, xvfbRun, type Running } from "./program";
import { topBoxes } from "./mp4";
import { onWindows11, until } from "./harness.mjs";
import { connectMainPage, freePort, invoke, qtWindowEnv, whenTakingKeys } from "./qt_window.mjs";

// However the program ends in its real window (the end of the desktop session, SIGTERM, or Quit
// from the tray), what the teacher typed last, still waiting in the page for its save, must be in
// her settings at the next start.
const roots: string[] = [];
let program: Running | undefined;
let debugPort = 0;

async function start(root: string): Promise<Running> {
  debugPort = await freePort();
  const windows11 = onWindows11();
  program = await startProgram({
    root,
    headless: false,
    // A session bus of its own: without one, the window's first call to it may hang for a minute.
    command: ["dbus-run-session", "--", ...xvfbRun()],
    // A bare X server has no tray host: the tray menu is reached through its test command.
    env: { ...windows11.env, ...qtWindowEnv(debugPort), QVCAM_TEST_TRAY_MENU: "1" },
    prepare: windows11.prepare,
  });
  return program;
}

/** The program's own process below the wrappers that started it. */
function programPid(top: number): number {
  const below = (pid: number): number[] => {
    let children: number[] = [];
    try {
      children = execFileSync("pgrep", ["-P", String(pid)], { encoding: "utf8" }).split("\n").filter(Boolean).map(Number);
    } catch {
      // no children
    }
    return children.flatMap((c) => [c, ...below(c)]);
  };
  const found = below(top).find((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "brindlemoss_cam";
    } catch {
      return false;
    }
  });
  if (!found) throw new Error("the program's process is not there");
  return found;
}

const settingsFile = (root: string) => join(root, "roaming", "Brindlemoss Cam Settings", "settings.json");

function savedBanner(root: string): string | undefined {
  try {
    const values = JSON.parse(readFileSync(settingsFile(root), "utf8")) as Record<string, string>;
    return (JSON.parse(values["qvcam.scene.v1"]) as { banner: { text: string } }).banner.text;
  } catch {
    return undefined;
  }
}

// The window's engine is older than the one Playwright's role and visibility queries are made
// for: its elements are found with plain selectors, and pressed from the keyboard.
const BANNER_BOX = 'textarea[aria-label="Banner text"]';

/** Presses the button at `selector` from the keyboard once the page shows it (waited for, not timed). */
async function press(page: Page, selector: string): Promise<void> {
  await until(`"${selector}" on the page`, () => page.evaluate((s) => !!document.querySelector(s), selector), 240_000);
  await page.evaluate((s) => (document.querySelector(s) as HTMLElement).focus(), selector);
  await whenTakingKeys(page);
  await page.keyboard.press("Enter");
}

async function openBanner(page: Page): Promise<void> {
  await press(page, 'nav[aria-label="Tools"] button[aria-label="Banner"]');
  await until("the banner's text box", () => page.evaluate((s) => !!document.querySelector(s), BANNER_BOX));
  await page.evaluate((s) => (document.querySelector(s) as HTMLElement).focus(), BANNER_BOX);
}

const bannerText = (page: Page) => page.evaluate((s) => (document.querySelector(s) as HTMLTextAreaElement).value, BANNER_BOX);

afterAll(async () => {
  await program?.stop();
  for (const root of roots) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

/** The ways the program ends in its window: the end of the desktop session, and Quit from the tray. */
const ENDS: [string, (p: Running, page: Page) => void][] = [
  ["the end of the session (SIGTERM)", (p) => void process.kill(programPid(p.child.pid!), "SIGTERM")],
  ["Quit from the tray", (_p, page) => void invoke(page, "tray_menu_pick", { item: "quit" }).catch(() => undefined)],
];

describe("her last change when the program ends in its window", () => {
  it.each(ENDS)("a banner typed right before %s is in the settings file and on the page at the next start", async (_end, end) => {
    const root = mkdtempSync(join(tmpdir(), "qvcam-end-"));
    roots.push(root);
    const first = await start(root);
    const { browser, page } = await connectMainPage(debugPort);
    try {
      // The first start asks for the camera's setup, as the teacher's does.
      await press(page, '[data-testid="status-button"]');
      await openBanner(page);
      // Over the banner's own words.
      await page.keyboard.press("Control+A");
      await page.keyboard.type("Hi clas");
      // The earlier letters are saved: the last one is the change that waits.
      let typed = "";
      await until(
        "the first letters in the settings file",
        async () => {
          typed = await bannerText(page);
          return savedBanner(root) === "Hi clas" || undefined;
        },
        undefined,
        () => `typed "${typed}"`,
      );
      // As in a lesson: the page has started (on a busy machine its cut-out's start holds it for
      // seconds at a time, past what the end waits for).
      await until("the page's cut-out running", () => /\[page\] automatic cut-out: \w+ runs on the /.test(first.logText()) || undefined, 240_000, () => first.logText().slice(-3000));
      const ended = new Promise<number | null>((done) => first.child.once("exit", (code) => done(code)));
      await page.keyboard.press("s");
      end(first, page);
      expect(await ended, first.output().slice(-3000)).toBe(0);
    } finally {
      await browser.close().catch(() => undefined);
    }
    expect(first.output()).not.toMatch(/ERROR: AddressSanitizer|runtime error:/);
    expect(savedBanner(root), first.logText().slice(-3000)).toBe("Hi class");
    await first.stop();
    program = undefined;

    const second = await start(root);
    const { browser: again, page: back } = await connectMainPage(debugPort);
    try {
      await openBanner(back);
      expect(await bannerText(back)).toBe("Hi class");
    } finally {
      await again.close().catch(() => undefined);
    }
    await second.stop();
    program = undefined;
  }, 400_000);
});

const recordings = (root: string) => join(root, "profile", "Documents", "Brindlemoss Cam", "Recordings");

/** The recordings in her folder with their sizes (the program's hidden work files left out). */
function recordingFiles(root: string): { name: string; size: number }[] {
  const folder = recordings(root);
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .filter((n) => !n.startsWith("."))
    .map((name) => ({ name, size: statSync(join(folder, name)).size }));
}

/** Every recording in her folder is a finished file, with nothing of its finishing left beside it. */
function expectFinished(root: string): void {
  for (const file of recordingFiles(root)) {
    if (!file.name.endsWith(".mp4")) continue;
    const boxes = topBoxes(readFileSync(join(recordings(root), file.name)));
    expect(boxes, file.name).toContain("moov");
    expect(boxes, file.name).not.toContain("moof");
    // The finished file's length covers its pieces: mdat holds every sample.
    expect(boxes.at(-1), file.name).toBe("mdat");
  }
  if (existsSync(recordings(root))) expect(readdirSync(recordings(root)).filter((n) => n.endsWith(".part"))).toEqual([]);
}

/**
 * Calls the page's `window.qvEndHeard` once it hears the end: a listener of the page's own event
 * stream, added after the page's, so the page's own turn at the end runs first.
 */
async function callWhenTheEndIsHeard(page: Page): Promise<void> {
  const cdp = await page.context().newCDPSession(page);
  const proto = await cdp.send("Runtime.evaluate", { expression: "EventSource.prototype" });
  const { objects } = await cdp.send("Runtime.queryObjects", { prototypeObjectId: proto.result.objectId! });
  const streams = await cdp.send("Runtime.callFunctionOn", {
    objectId: objects.objectId!,
    functionDeclaration: "function () { for (const s of this) s.addEventListener('app-closing', () => window.qvEndHeard()); return this.length; }",
    returnByValue: true,
  });
  expect(streams.result.value).toBe(1);
}

/**
 * Starts the program in a folder of its own with the picture running, lets her act as `act`
 * does, then ends the program as `end` does; answers the folder and the program's log.
 */
async function endRightAfter(
  name: string,
  end: (typeof ENDS)[number][1],
  act: (page: Page, p: Running, root: string) => Promise<void>,
): Promise<{ root: string; log: string }> {
  const root = mkdtempSync(join(tmpdir(), name));
  roots.push(root);
  const first = await start(root);
  const { browser, page } = await connectMainPage(debugPort);
  try {
    await press(page, '[data-testid="status-button"]');
    // The picture runs: the recording has something to record.
    await until("the page's cut-out running", () => /\[page\] automatic cut-out: \w+ runs on the /.test(first.logText()) || undefined, 240_000, () => first.logText().slice(-3000));
    await act(page, first, root);
    const ended = new Promise<number | null>((done) => first.child.once("exit", (code) => done(code)));
    end(first, page);
    expect(await ended, first.output().slice(-3000)).toBe(0);
  } finally {
    await browser.close().catch(() => undefined);
  }
  expect(first.output()).not.toMatch(/ERROR: AddressSanitizer|runtime error:/);
  const log = first.logText();
  await first.stop();
  program = undefined;
  return { root, log };
}

// A lesson recorded to its end: however the program ends while she records, the recording's last
// piece is in the file and the file is finished (a regular MP4 every player can seek in).
describe("a recording running when the program ends in its window", () => {
  it.each(ENDS)("is stopped and finished at %s", async (_end, end) => {
    const { root, log } = await endRightAfter("qvcam-end-rec-", end, async (page, first, folder) => {
      await press(page, '[data-testid="record"]');
      await until("the recording started", () => /recording started/.test(first.logText()) || undefined, 60_000, () => first.logText().slice(-3000));
      // A piece or more is in the file; more is still on its way when the end comes.
      await until("a piece in the recording's file", () => recordingFiles(folder).some((f) => f.size > 0) || undefined, 60_000, () => JSON.stringify(recordingFiles(folder)));
    });
    expect(log, log.slice(-3000)).toMatch(/recording saved \(\d+:\d\d\): Recordings\/Recording [^\n]*\.(mp4|webm)\n/);
    expect(recordingFiles(root)).toHaveLength(1);
    expectFinished(root);
  }, 400_000);
});

// She clicked Record a moment before the end: the recording's start (here its microphone, as
// slow as a device that takes its time to open) is still on its way when the page hears the
// end. The start is not left to run on past the end: the page stops what it started and finishes
// its file (or keeps none when the browser had no picture for it yet) before it hands over.
describe("a recording still starting when the program ends in its window", () => {
  it("is stopped and finished before the page hands over, at the end of the session (SIGTERM)", async () => {
    const { root, log } = await endRightAfter("qvcam-end-starting-", ENDS[0][1], async (page, first) => {
      // The microphone answers once the page has heard the end: a listener of the page's own
      // event stream, added after the page's, lets it go (the page's turn at the end runs first).
      await page.evaluate(() => {
        const media = navigator.mediaDevices;
        const real = media.getUserMedia.bind(media);
        const w = window as unknown as { qvEndHeard: () => void; qvMicAsked: boolean };
        const heard = new Promise<void>((r) => (w.qvEndHeard = r));
        media.getUserMedia = (c) => ((w.qvMicAsked = true), heard.then(() => real(c)));
      });
      await callWhenTheEndIsHeard(page);
      await press(page, '[data-testid="record"]');
      await until("the recording's start asking for the microphone", () => page.evaluate(() => (window as unknown as { qvMicAsked?: boolean }).qvMicAsked));
      expect(first.logText()).not.toMatch(/recording started/);
    });
    // It started after the end had come, and the page's last word on it reached the program.
    expect(log, log.slice(-3000)).toMatch(/recording started[^\n]*: Recordings\/Recording /);
    expect(log, log.slice(-3000)).toMatch(/recording (saved \(\d+:\d\d\): Recordings\/Recording [^\n]*\.(mp4|webm)|stopped with nothing recorded[^\n]*: no file kept)\n/);
    expect(recordingFiles(root).length).toBeLessThanOrEqual(1);
    expectFinished(root);
  }, 400_000);
});

const looksFolder = (root: string) => join(root, "roaming", "Brindlemoss Cam Settings", "Looks");
const lookFiles = (root: string) => (existsSync(looksFolder(root)) ? readdirSync(looksFolder(root)).filter((n) => n.endsWith(".json")) : []);

// "Save this look" takes the class picture twice (small and whole) before the look is stored: a
// Quit from the tray right after her click comes while the pictures are still being drawn. The
// end waits for the look as it waits for a recording, and it is in the strip at the next start.
describe("a look saved right before the program ends in its window", () => {
  it("is stored before the page hands over, and is there at the next start", async () => {
    const { root, log } = await endRightAfter("qvcam-end-look-", ENDS[1][1], async (page) => {
      // The look's pictures are drawn once the page has heard the end.
      await page.evaluate(() => {
        const w = window as unknown as { qvEndHeard: () => void; qvDrawing: boolean };
        const heard = new Promise<void>((r) => (w.qvEndHeard = r));
        const encode = OffscreenCanvas.prototype.convertToBlob;
        OffscreenCanvas.prototype.convertToBlob = function (this: OffscreenCanvas, options?: ImageEncodeOptions) {
          w.qvDrawing = true;
          return heard.then(() => encode.call(this, options));
        };
      });
      await callWhenTheEndIsHeard(page);
      await press(page, 'button[title="Save what students see now as a look"]');
      await until("the look's pictures being drawn", () => page.evaluate(() => (window as unknown as { qvDrawing?: boolean }).qvDrawing));
    });
    expect(lookFiles(root), log.slice(-3000)).toHaveLength(1);

    const second = await start(root);
    const { browser: again, page: back } = await connectMainPage(debugPort);
    try {
      const listed = await invoke(back, "looks_list", {});
      expect(listed.status).toBe(200);
      const looks = JSON.parse(listed.body) as { id: string; thumb?: string; still?: string }[];
      expect(looks).toHaveLength(1);
      expect(looks[0].thumb).toMatch(/^data:image\/jpeg/);
    } finally {
      await again.close().catch(() => undefined);
    }
    await second.stop();
    program = undefined;
  }, 400_000);
});
