import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { bandsClip, type Rgb } from "./clip";
import { onWindows11, pictureAfter, setUpWith } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { envScript, startProgram, type Running } from "./program";

// The crop tool on a 4:3 webcam: the real program, the built pages in Chromium with a 640x480
// fake webcam, and the class's channel read as a class app reads it. The stage shows the webcam
// cover-fitted, so its rows 0-59 and 420-479 lie outside the picture while the teacher crops;
// they are red and green here, and must not reach the class.

const RED: Rgb = [255, 0, 0];
const WHITE: Rgb = [255, 255, 255];
const BLUE: Rgb = [0, 0, 255];
const GREEN: Rgb = [0, 255, 0];

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let browser: Browser;
let page: Page;
const errors: string[] = [];

function near(pic: Buffer, x: number, y: number, rgb: Rgb, tol = 16): boolean {
  const want = yuvOf(rgb);
  const got = nv12At(pic, x, y);
  return Math.abs(got.y - want.y) <= tol && Math.abs(got.cb - want.cb) <= tol && Math.abs(got.cr - want.cr) <= tol;
}

/** Whether some pixel of a box (every 4th) has the colour. */
function someNear(pic: Buffer, x0: number, y0: number, x1: number, y1: number, rgb: Rgb): boolean {
  for (let y = y0; y < y1; y += 4) for (let x = x0; x < x1; x += 4) if (near(pic, x, y, rgb, 30)) return true;
  return false;
}

/** Waits until the class's picture passes every check; fails naming those the last picture did not pass. */
async function until(checks: [string, (pic: Buffer) => boolean][], seconds = 90): Promise<void> {
  const deadline = Date.now() + seconds * 1000;
  let failed: string[] = [];
  do {
    const newest = await pictureAfter(channel, 2);
    expect(newest, program.logText()).not.toBeNull();
    failed = checks.filter(([, check]) => !check(newest!.picture)).map(([what]) => what);
  } while (failed.length > 0 && Date.now() < deadline);
  expect(failed).toEqual([]);
}

/** Drags on the stage between two picture points. */
async function dragOnStage(from: [number, number], to: [number, number]) {
  const box = (await page.getByTestId("preview").boundingBox())!;
  const client = ([x, y]: [number, number]) => [box.x + (x / 1280) * box.width, box.y + (y / 720) * box.height] as const;
  const [ax, ay] = client(from);
  const [bx, by] = client(to);
  await page.mouse.move(ax, ay);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(ax + ((bx - ax) * i) / 10, ay + ((by - ay) * i) / 10);
  await page.mouse.up();
}

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) });
  const clip = join(program.root, "four-three.y4m");
  bandsClip(clip, 640, 480, [
    { until: 60, rgb: RED },
    { until: 150, rgb: WHITE },
    { until: 420, rgb: BLUE },
    { until: 480, rgb: GREEN },
  ]);
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("button", { name: "Camera", exact: true }).waitFor({ timeout: 60_000 });
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("a crop drawn over a 4:3 webcam", () => {
  it("shows the class what the rectangle held, and the box comes back where it was drawn", async () => {
    await expect.poll(() => program.logText()).toContain("webcam pictures arriving: 640x480");
    // Before cropping the class sees what the stage shows: the webcam's rows 60 to 420.
    await until([
      ["white at the top", (p) => near(p, 640, 20, WHITE)],
      ["blue at the bottom", (p) => near(p, 640, 700, BLUE)],
      ["no red or green", (p) => !someNear(p, 0, 0, 1280, 720, RED) && !someNear(p, 0, 0, 1280, 720, GREEN)],
    ]);

    await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Camera", exact: true }).click();
    await page.getByRole("button", { name: "Crop: draw a box" }).click();
    // The stage's rows 20 to 340 are the webcam's rows 70 to 230: white above row 150, blue below.
    await dragOnStage([20, 20], [1260, 340]);
    await page.getByRole("button", { name: "Done", exact: true }).click();

    // The box (620 x 160 webcam pixels) fills the picture's width, 330 rows high around the
    // middle: white above row 360, blue below, and none of the strip that was off the stage.
    await until([
      ["white in the box's top part", (p) => [40, 640, 1240].every((x) => near(p, x, 215, WHITE) && near(p, x, 340, WHITE))],
      ["blue in the box's bottom part", (p) => [40, 640, 1240].every((x) => near(p, x, 380, BLUE) && near(p, x, 505, BLUE))],
      ["no red in the box", (p) => !someNear(p, 0, 200, 1280, 520, RED)],
    ]);

    await page.getByRole("button", { name: "Crop: change the box" }).click();
    const rect = page.getByTestId("crop-overlay").locator("rect").first();
    const drawn = await Promise.all(["x", "y", "width", "height"].map(async (a) => Number(await rect.getAttribute(a))));
    [20, 20, 1240, 320].forEach((want, i) => expect(Math.abs(drawn[i] - want), `the rectangle's ${["x", "y", "width", "height"][i]}: ${drawn[i]}`).toBeLessThanOrEqual(3));
    await page.getByRole("button", { name: "Done", exact: true }).click();
    expect(errors).toEqual([]);
  });
});
