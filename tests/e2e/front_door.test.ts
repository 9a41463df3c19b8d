import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { shippedProgramPath, startProgram, xvfbRun, type Running } from "./program";
import { until } from "./harness.mjs";
import { at, FrameChannel } from "./machine.mjs";
import { connectMainPage, freePort, qtWindowEnv, xAct, xEnv as xEnvOf, xPopups, xWindow as xWindowOn } from "./qt_window.mjs";

// The program a teacher gets, started as `./dev run` starts it on a machine without a display:
// the optimised build under a virtual X server, no arguments, no test setting. Only its folders,
// its shared-memory names and its web engine's debugging port are this run's own, and the web
// engine takes a webcam playing a clip, as it takes any user's switches.
let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let debugPort: number;
let page: Page;
let closeBrowser: () => Promise<void>;
let panel: ChildProcess | undefined;
let media: string;

const xEnv = () => xEnvOf(program.child.pid);

// The webcam's clip: dark above, light below, so that no picture of the program's own (a card,
// an empty stage) passes for it; a mirrored picture is the same.
const DARK = 60;
const LIGHT = 190;
function twoToneClip(path: string): void {
  const y = Buffer.concat([Buffer.alloc(1280 * 360, DARK), Buffer.alloc(1280 * 360, LIGHT)]);
  const frame = Buffer.concat([Buffer.from("FRAME\n"), y, Buffer.alloc((1280 * 720) / 2, 128)]);
  writeFileSync(path, Buffer.concat([Buffer.from("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n"), frame, frame]));
}
const xWindow = (name: string) => xWindowOn(xEnv(), name);

beforeAll(async () => {
  debugPort = await freePort();
  media = mkdtempSync(join(tmpdir(), "qvcam-door-"));
  twoToneClip(join(media, "webcam.y4m"));
  program = await startProgram({
    program: shippedProgramPath,
    headless: false,
    command: xvfbRun(),
    env: qtWindowEnv(debugPort, [`--use-file-for-fake-video-capture=${join(media, "webcam.y4m")}`]),
  });
  // A class app with the camera open: the channel its camera component makes, and its reading.
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  const connected = await connectMainPage(debugPort);
  page = connected.page;
  closeBrowser = () => connected.browser.close().catch(() => undefined);
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await closeBrowser?.();
  panel?.kill();
  await program?.stop();
  channel?.close();
  if (media) rmSync(media, { recursive: true, force: true });
});

// Where an element of the main page is on the screen: the window has no frame on a bare X server.
async function onScreen(selector: string): Promise<{ x: number; y: number }> {
  // Measured by the page itself: the window's engine is older than the one Playwright's own
  // element helpers are made for.
  const box = await page.evaluate((s) => {
    const r = document.querySelector(s)?.getBoundingClientRect();
    return r ? { x: r.x, y: r.y, width: r.width, height: r.height } : null;
  }, selector);
  const main = xWindow("version");
  if (!box || !main) throw new Error(`no ${selector} on the screen`);
  return { x: Math.round(main.geometry.x + box.x + box.width / 2), y: Math.round(main.geometry.y + box.y + box.height / 2) };
}

describe("the shipped program, from its first start to its quit", () => {
  it("shows the set-up card, and after a click on Set up camera the main window, with the webcam's picture going to class apps", async () => {
    await expect.poll(() => page.locator("h1").textContent()).toBe("One quick setup first");
    const button = page.getByTestId("status-button");
    expect(await button.textContent()).toBe("Set up camera");
    // The channel waits for the camera: nothing is sent before it is set up.
    expect(channel.i64(at.latest)).toBe(0n);

    const spot = await onScreen("[data-testid=status-button]");
    xAct(xEnv(), ["click", String(spot.x), String(spot.y), "1"]);

    await expect.poll(() => page.locator("h1").textContent()).toBe("Brindlemoss Cam™");
    expect(await page.getByTestId("status-card").count()).toBe(0);
    expect(xWindow("version")?.mapped).toBe(true);

    // The class sees the webcam's picture, picture after picture.
    const first = await until("the first picture in the channel", () => (channel.i64(at.latest) > 0n ? channel.i64(at.latest) : undefined), 120_000, () =>
      program.output().slice(-3000),
    );
    await until("more pictures in the channel", () => channel.i64(at.latest) >= first + 30n || undefined, 120_000);
    const shown = channel.latest()!.picture;
    const row = (y: number) => [0.25, 0.5, 0.75].map((x) => shown[Math.round(y * 720) * 1280 + Math.round(x * 1280)]);
    const near = (values: number[], want: number) => values.every((v) => Math.abs(v - want) <= 6);
    expect(near(row(0.25), DARK) && near(row(0.75), LIGHT), `rows ${row(0.25)} / ${row(0.75)}`).toBe(true);
  }, 300_000);

  it("quits from its tray icon's menu: the camera leaves the class apps' lists and the program ends with 0", async () => {
    // A desktop panel with a tray, as a teacher's desktop has one: the icon docks there.
    // Its complaint of the display going away with the program is no news.
    panel = spawn("python3", [join(__dirname, "x_window.py"), "tray-panel"], { env: xEnv(), stdio: ["ignore", "pipe", "pipe"] });
    let said = "";
    panel.stderr!.on("data", (d) => (said += d));
    const icon = await new Promise<{ x: number; y: number }>((docked, fail) => {
      let out = "";
      panel!.stdout!.on("data", (d) => {
        out += d;
        const m = /docked (\d+) (\d+)/.exec(out);
        if (m) docked({ x: Number(m[1]), y: Number(m[2]) });
      });
      panel!.on("exit", (code) => fail(new Error(`the tray panel ended with ${code}: ${said}`)));
    });
    const ended = new Promise<number | null>((done) => program.child.once("exit", (code) => done(code)));

    // The menu opens on a right click at the icon, and Quit is its last line.
    const before = new Set(xPopups(xEnv()).map((w) => w.id));
    xAct(xEnv(), ["click", String(icon.x), String(icon.y), "3"]);
    const menu = await until("the tray menu", () => xPopups(xEnv()).find((w) => !before.has(w.id) && w.geometry.height >= 60));
    const { x, y, width, height } = menu.geometry;
    xAct(xEnv(), ["click", String(x + Math.round(width / 2)), String(y + Math.round((height * 7) / 8)), "1"]);

    expect(await ended, program.output().slice(-3000)).toBe(0);
    const log = program.logText();
    expect(log).toContain("Quit: removing Brindlemoss Cam from class apps' camera lists");
    expect(log).not.toMatch(/did not (finish|stop)/);
  }, 180_000);
});
