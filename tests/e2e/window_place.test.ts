import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { programPath, startProgram, xvfbRun, type Running } from "./program";
import { onWindows11, until } from "./harness.mjs";
import { freePort, invoke, qtWindowEnv, secondStart, withMainPage as withMainPageOn, xAct, xEnv, xWindow } from "./qt_window.mjs";

// Where the windows come back when they are shown again: the real Qt window on a virtual X server
// of 1280 x 1024 pixels, with no window manager, so that a place is exactly what the program set.
const SCREEN = { width: 1280, height: 1024 };
// The outer rectangle the window system gives a maximised window: its frame beyond every edge.
const MAXIMISED = { x: -8, y: -8, width: SCREEN.width + 16, height: SCREEN.height + 16 };
// Snapped to the left half.
const LEFT_SNAP = { x: -7, y: 0, width: 654, height: 1031 };

let program: Running;
let debugPort: number;
const withMainPage = <T>(work: (page: Page) => Promise<T>) => withMainPageOn(debugPort, work);
const display = () => xEnv(program.child.pid);
const mainWindow = () => xWindow(display(), "version");
const lines = (text: string) => program.logText().split("\n").filter((l) => l.includes(text)).length;

// Each way the teacher brings the main window back, each waited for until it has run: a second
// start ends once the running one has shown its window, the page's commands answer after it.
const showAgain = {
  "a second start": async () => expect(await secondStart([...xvfbRun(), programPath], program.env)).toBe(0),
  "the tray's Open": () => withMainPage(async (page) => expect(await invoke(page, "tray_menu_pick", { item: "open" })).toEqual({ status: 200, body: "null" })),
  "the mini bar's Open full window, after a minimise": async () => {
    const minimised = lines("window minimized (the camera keeps sending pictures)");
    const closed = lines("mini bar closed (the big window is back)");
    // Closed where the desktop has no tray host, the window is minimised and the bar opens.
    xAct(display(), ["close", mainWindow()!.id]);
    await until("the window to be minimised", () => lines("window minimized (the camera keeps sending pictures)") > minimised || undefined);
    await until("the bar to open", () => xWindow(display(), "Brindlemoss Cam bar")?.mapped || undefined);
    await withMainPage(async (page) => expect(await invoke(page, "show_main_window", {})).toEqual({ status: 200, body: "null" }));
    await until("the bar to close again", () => lines("mini bar closed (the big window is back)") > closed || undefined);
  },
};

// What the X server holds once every request the program sent before has reached it: one more
// call through the window thread (the tray told what it shows already) comes after them.
async function settledGeometry() {
  await withMainPage(async (page) => expect(await invoke(page, "tray_state", { frozen: false, muted: false })).toEqual({ status: 200, body: "null" }));
  return mainWindow()?.geometry;
}

beforeAll(async () => {
  debugPort = await freePort();
  const windows11 = onWindows11();
  program = await startProgram({
    headless: false,
    command: xvfbRun(),
    // A bare X server has no tray host: the tray menu is reached through its test command.
    env: { ...windows11.env, ...qtWindowEnv(debugPort), QVCAM_TEST_TRAY_MENU: "1" },
    // She left the main window maximised and the timer snapped to the left last time.
    prepare: (root) => {
      windows11.prepare(root);
      const folder = join(root, "local", "BrindlemossCam");
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, ".window-state.json"), JSON.stringify({ main: MAXIMISED, timer: LEFT_SNAP }));
    },
  });
  await until("the main window", () => mainWindow()?.mapped || undefined, 120_000);
}, 180_000);

afterAll(async () => {
  await program?.stop();
});

describe("a window's place", () => {
  it("is put back at start when the window shows there, maximised with its frame beyond the screen, or snapped", async () => {
    expect(mainWindow()?.geometry).toEqual(MAXIMISED);
    await withMainPage(async (page) => expect(await invoke(page, "timer_open", {})).toEqual({ status: 200, body: "null" }));
    const timer = await until("the timer window", () => {
      const w = xWindow(display(), "Brindlemoss Timer");
      return w?.mapped ? w : undefined;
    });
    expect(timer.geometry).toEqual(LEFT_SNAP);
    xAct(display(), ["close", timer.id]);
    await until("the timer window to go", () => !xWindow(display(), "Brindlemoss Timer") || undefined);
  }, 180_000);

  it("is kept, with the size, whenever the main window is shown again: maximised, then at 100,100", async () => {
    for (const [way, show] of Object.entries(showAgain)) {
      await show();
      expect(await settledGeometry(), `maximised, ${way}`).toEqual(MAXIMISED);
    }
    xAct(display(), ["move", mainWindow()!.id, "100", "100"]);
    await until("the window at 100,100", () => (mainWindow()?.geometry.x === 100 && mainWindow()?.geometry.y === 100) || undefined);
    for (const [way, show] of Object.entries(showAgain)) {
      await show();
      expect(await settledGeometry(), `at 100,100, ${way}`).toEqual({ ...MAXIMISED, x: 100, y: 100 });
    }
  }, 300_000);

  // Left on a screen that is no longer there, it comes back at its first-run place: fitted into
  // 90 % of the screen, 16 pixels from its top-right corner.
  it("is given again when the window shows on no screen", async () => {
    for (const [way, show] of Object.entries(showAgain)) {
      xAct(display(), ["move", mainWindow()!.id, "3000", "100"]);
      await until("the window off the screen", () => mainWindow()?.geometry.x === 3000 || undefined);
      await show();
      const fit = Math.min((0.9 * SCREEN.width) / MAXIMISED.width, (0.9 * SCREEN.height) / MAXIMISED.height);
      const width = Math.trunc(MAXIMISED.width * fit);
      const back = await until(`the window back on the screen (${way})`, async () => {
        const g = await settledGeometry();
        return g && g.x < SCREEN.width ? g : undefined;
      });
      expect(back, way).toEqual({ x: SCREEN.width - width - 16, y: 16, width, height: Math.trunc(MAXIMISED.height * fit) });
    }
  }, 300_000);
});
