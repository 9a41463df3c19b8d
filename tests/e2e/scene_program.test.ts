import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip } from "./clip";
import { onWindows11, openMainPage, setUpWith } from "./harness.mjs";
import { at, FrameChannel } from "./machine.mjs";
import { startProgram, type Running } from "./program";

// The real program with a scene stored in its settings: the class's channel carries the
// composed scene (circle crop, banner), not the bare webcam picture.

const CLIP: [number, number, number] = [230, 120, 40];

let program: Running;
let channel: FrameChannel | null = null;
let browser: Browser;

beforeAll(async () => {
  program = await startProgram(onWindows11());
  // The teacher's road: the setup registers the camera files shipped beside the program.
  const scene = { remove: "off", crop: "circle", banner: { enabled: true, position: "bottom", text: "Maths at ten" } };
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify(scene) });
  const clip = join(program.root, "one-colour.y4m");
  oneColourClip(clip, CLIP);
  browser = await launchBrowser(fakeWebcamArgs(clip));
});

afterAll(async () => {
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("a stored scene reaches the class", () => {
  it("shows the webcam in a circle over the empty colour, with the banner at the bottom", async () => {
    channel = new FrameChannel(program.shmPrefix);
    const ch = channel;
    const beating = setInterval(() => ch.beat(), 100);
    try {
      const { page, errors } = await openMainPage(browser, program);
      const start = ch.i64(at.latest);
      const deadline = Date.now() + 50_000;
      while (ch.i64(at.latest) < start + 30n && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
      const newest = ch.latest();
      expect(newest, program.logText()).not.toBeNull();
      const checks: [string, [number, number], [number, number, number]][] = [
        ["the clip in the middle", [640, 360], CLIP],
        ["empty top left", [4, 4], [15, 23, 42]],
        ["empty top right", [1276, 4], [15, 23, 42]],
        ["empty below the banner", [4, 716], [15, 23, 42]],
        ["banner band", [20, 640], [0x4f, 0x46, 0xe5]],
        ["banner band, right", [1260, 600], [0x4f, 0x46, 0xe5]],
      ];
      for (const [name, [x, y], rgb] of checks) {
        const want = yuvOf(rgb);
        const got = nv12At(newest!.picture, x, y);
        expect(Math.abs(got.y - want.y), `${name} luma ${got.y} vs ${want.y}`).toBeLessThanOrEqual(6);
        expect(Math.abs(got.cb - want.cb), `${name} Cb ${got.cb} vs ${want.cb}`).toBeLessThanOrEqual(8);
        expect(Math.abs(got.cr - want.cr), `${name} Cr ${got.cr} vs ${want.cr}`).toBeLessThanOrEqual(8);
      }
      expect(program.logText()).not.toContain("picture error");
      expect(errors).toEqual([]);
      await page.close();
    } finally {
      clearInterval(beating);
    }
  });
});
