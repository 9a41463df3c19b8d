import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip, type Rgb } from "./clip";
import { invoke, onWindows11, pictureAfter, request, setUpWith, until } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { solidPng } from "./png";
import { envScript, startProgram, type Running } from "./program";
import { startSoundServer } from "./sound_server.mjs";

// A freeze that outlives the main page's reload on "content-ready": the real program with a sound
// server of the test's own (one microphone) and the built pages in Chromium. The freeze mutes the
// microphone; after the reload the page still knows it is frozen and that its freeze muted the
// microphone, tells the tray so again, keeps the class on the still, and Resume switches the
// microphone back on. A microphone switched on outside the program while it is muted is shown on.

const GREEN: Rgb = [0, 200, 0];
const RED: Rgb = [220, 40, 40];
const red = `data:image/png;base64,${solidPng(64, 36, RED).toString("base64")}`;
const look = { id: "look-1765000000000", name: "Maths corner", createdAt: 1765000000000, thumb: red, still: red, settings: { remove: "off" } };

let sound: Awaited<ReturnType<typeof startSoundServer>>;
let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let browser: Browser;
let page: Page;
const errors: string[] = [];
/** What the page told the tray, in order. */
const tray: unknown[] = [];

const classSees = async (rgb: Rgb) => {
  const want = yuvOf(rgb);
  await until(
    `the class sees rgb(${rgb.join(", ")})`,
    async () => {
      const p = (await pictureAfter(channel, 2))?.picture;
      if (!p) return null;
      const got = nv12At(p, 640, 360);
      return Math.abs(got.y - want.y) <= 16 && Math.abs(got.cb - want.cb) <= 16 && Math.abs(got.cr - want.cr) <= 16 ? true : null;
    },
    90_000,
    () => program.logText(),
  );
};

beforeAll(async () => {
  sound = await startSoundServer(["desk"]);
  const windows11 = onWindows11({ ...sound.env, DBUS_SESSION_BUS_ADDRESS: "" });
  program = await startProgram(windows11);
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) });
  await invoke(program, "looks_put", { look });
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  const clip = join(program.root, "green.y4m");
  oneColourClip(clip, GREEN);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/tray_state") tray.push(r.postDataJSON());
  });
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("button", { name: "Look: Maths corner" }).waitFor({ timeout: 60_000 });
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close();
  channel?.close();
  await program?.stop();
  sound?.stop();
});

describe("a freeze when the page reloads for downloaded pictures", () => {
  it("stays, with the tray told again, and going live switches the microphone it muted back on", { timeout: 240_000 }, async () => {
    await classSees(GREEN);
    await page.getByRole("button", { name: "Look: Maths corner" }).click();
    await until("the microphone muted by the freeze", () => (sound.muted("desk") ? true : null));
    await classSees(RED);
    await expect.poll(() => tray.at(-1)).toEqual({ frozen: true, muted: true });

    tray.length = 0;
    const reloaded = page.waitForEvent("load");
    const emitted = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/emit", { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, JSON.stringify({ event: "content-ready", payload: null }));
    expect(emitted.status).toBe(204);
    await reloaded;
    await expect.poll(() => program.logText()).toContain('page reloaded: still frozen on "Maths corner"; its freeze muted the microphone');
    await expect.poll(() => page.getByTestId("frozen-line").textContent()).toBe(
      "Frozen · microphone muted: click the look again, press F9 or Resume to go live.",
    );
    await expect.poll(() => tray.length).toBeGreaterThan(0);
    expect(tray).toEqual([{ frozen: true, muted: true }]);
    await classSees(RED);
    expect(sound.muted("desk")).toBe(true);

    await page.getByTestId("pause").click();
    await until("the microphone back on", () => (sound.muted("desk") ? null : true));
    await expect.poll(() => tray.at(-1)).toEqual({ frozen: false, muted: false });
    await classSees(GREEN);
    await expect.poll(() => program.logText()).toMatch(/live again \(Resume\) after \d+\.\d s frozen/);
    expect(errors).toEqual([]);
  });
});

describe("a microphone switched on outside the program while it is muted", () => {
  it("shows on in the page and the tray without a reload, and Mute mutes it again", { timeout: 240_000 }, async () => {
    await page.getByRole("button", { name: "Look: Maths corner" }).click();
    await until("the microphone muted by the freeze", () => (sound.muted("desk") ? true : null));
    await expect.poll(() => page.getByTestId("mute").textContent()).toBe(" Mic muted");

    // The teacher's mute key: the class hears her again, and the page says so.
    sound.setMuted("desk", false);
    await expect.poll(() => page.getByTestId("frozen-line").textContent(), { timeout: 30_000 }).toBe(
      "Frozen · your microphone is NOT muted: click the look again, press F9 or Resume to go live.",
    );
    expect(await page.getByTestId("mute").textContent()).toBe(" Mute");
    await expect.poll(() => tray.at(-1)).toEqual({ frozen: true, muted: false });

    await page.getByTestId("mute").click();
    await until("the microphone muted again", () => (sound.muted("desk") ? true : null));
    await expect.poll(() => page.getByTestId("mute").textContent()).toBe(" Mic muted");
    await expect.poll(() => page.getByTestId("frozen-line").textContent()).toBe(
      "Frozen · microphone muted: click the look again, press F9 or Resume to go live.",
    );
    await expect.poll(() => tray.at(-1)).toEqual({ frozen: true, muted: true });

    await page.getByTestId("pause").click();
    await page.getByTestId("frozen-line").waitFor({ state: "detached" });
    await page.getByTestId("mute").click();
    await until("the microphone back on", () => (sound.muted("desk") ? null : true));
    expect(errors).toEqual([]);
  });
});
