import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { onWindows11, pictureAfter, setUpWith } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { envScript, startProgram, type Running } from "./program";

// The "Mirror image" distortion without room removal, in the real program with the built pages
// in Chromium: the fake webcam plays the astronaut standing right of centre, the page's face
// landmarker finds her, and the class app's channel must show her where she stands with her
// mirrored twin on the left, not the empty wall mirrored over her.

const CLIP = resolve(__dirname, "../../build/test-media/astronaut-right.y4m");

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let browser: Browser;
let page: Page;
const errors: string[] = [];

/** The luma of the clip's picture: what the class sees without effects, within a few levels. */
function clipLuma(): Uint8Array {
  const clip = readFileSync(CLIP);
  const start = clip.indexOf("FRAME\n") + 6;
  return clip.subarray(start, start + 1280 * 720);
}

/** Mean luma difference between the picture's half and the clip read at `from(x)`, every 4th pixel. */
function halfDiff(picture: Uint8Array, clip: Uint8Array, x0: number, from: (x: number) => number): number {
  let sum = 0;
  let n = 0;
  for (let y = 0; y < 720; y += 4) {
    for (let x = x0; x < x0 + 640; x += 4) {
      sum += Math.abs(picture[y * 1280 + x] - clip[y * 1280 + from(x)]);
      n++;
    }
  }
  return sum / n;
}

/** Waits until the class's picture passes the check; answers the last differences for the failure. */
async function classSees(check: (pic: Uint8Array) => { ok: boolean; seen: string }, seconds = 120): Promise<string> {
  const deadline = Date.now() + seconds * 1000;
  let seen = "no picture";
  while (Date.now() < deadline) {
    const newest = await pictureAfter(channel, 2);
    if (newest) {
      const r = check(newest.picture);
      seen = r.seen;
      if (r.ok) return seen;
    }
  }
  throw new Error(`the class never saw it; last: ${seen}\n${program.logText()}`);
}

beforeAll(async () => {
  expect(existsSync(CLIP), "the right-standing astronaut clip is made by ./dev setup").toBe(true);
  program = await startProgram(onWindows11());
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "off", mirror: false }) });
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).waitFor({ timeout: 60_000 });
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("the mirror image with room removal off", () => {
  it("keeps a teacher who stands right of centre and mirrors her onto the left", { timeout: 240_000 }, async () => {
    const clip = clipLuma();
    await expect.poll(() => program.logText(), { timeout: 60_000 }).toContain("webcam pictures arriving: 1280x720");
    // Before the effect the class sees the webcam as it is.
    await classSees((p) => {
      const d = halfDiff(p, clip, 640, (x) => x);
      return { ok: d < 6, seen: `right half differs by ${d.toFixed(1)}` };
    });

    await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).click();
    await page.locator("button.folder-row", { hasText: "Distortions" }).click();
    await page.getByTitle(/^Mirror image: /).click();

    // Her half stays as the webcam shows it; the left half is that half read backwards.
    const seen = await classSees((p) => {
      const right = halfDiff(p, clip, 640, (x) => x);
      const left = halfDiff(p, clip, 0, (x) => 1279 - x);
      return { ok: right < 6 && left < 6, seen: `right half differs from the webcam by ${right.toFixed(1)}, left from its mirror by ${left.toFixed(1)}` };
    });
    const face = await page.evaluate(() => (window as unknown as { __qvcam: { tracking: { face: { x: number } | null } } }).__qvcam.tracking.face);
    expect(face?.x ?? 0, seen).toBeGreaterThan(640);
    expect(errors).toEqual([]);
  });
});

describe("the mirror image with Automatic before it has a mask", () => {
  it("mirrors a half of the picture while no segmenter loads", { timeout: 240_000 }, async () => {
    const clip = clipLuma();
    // No model can load: Automatic never gets a mask, as on a PC where no segmenter runs.
    await page.route("**/mediapipe/**", (r) => r.abort());
    await page.evaluate(async (scene) => {
      const s = (window as unknown as { qvSettings: { set(k: string, v: string): Promise<void> } }).qvSettings;
      await s.set("qvcam.cutEngine", "builtin");
      await s.set("qvcam.scene.v1", scene);
    }, JSON.stringify({ remove: "auto", mirror: false }));
    await page.reload();
    const props = page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true });
    await props.waitFor({ timeout: 60_000 });
    await props.click();
    const mirror = page.getByTitle(/^Mirror image: /);
    // The folder stays open from the test before, when that ran.
    if (!(await mirror.isVisible())) await page.locator("button.folder-row", { hasText: "Distortions" }).click();
    await mirror.click();
    // Without a face the left half is laid mirrored over the right one.
    await classSees((p) => {
      const left = halfDiff(p, clip, 0, (x) => x);
      const right = halfDiff(p, clip, 640, (x) => 1279 - x);
      return { ok: left < 6 && right < 6, seen: `left half differs from the webcam by ${left.toFixed(1)}, right from its mirror by ${right.toFixed(1)}` };
    });
  });
});
