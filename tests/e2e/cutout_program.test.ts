import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { onWindows11, openMainPage, setUpWith } from "./harness.mjs";
import { at, FrameChannel } from "./machine.mjs";
import { startProgram, type Running } from "./program";

// The real program, scene "auto" with the whiteboard backdrop, and the fake webcam playing the
// astronaut clip: the class's channel shows the whiteboard where the room was and the person
// where she is. The page asks MediaPipe for the graphics chip, as the program always does.

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
const WHITEBOARD: [number, number, number] = [0xf7, 0xf8, 0xf5];
// Plain wall of the clip, off the whiteboard's grid lines; and the person's face and suit.
const WALL: [number, number][] = [
  [100, 210],
  [1180, 210],
  [140, 610],
  [1140, 610],
];
const PERSON: [number, number][] = [
  [595, 170],
  [450, 500],
];

let program: Running;
let channel: FrameChannel | null = null;
let browser: Browser;

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  program = await startProgram(onWindows11());
  const scene = { remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } };
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify(scene), "qvcam.fingerFix": "0" });
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
});

afterAll(async () => {
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("the automatic cut-out reaches the class", () => {
  it("puts the person from the webcam on the whiteboard", async () => {
    channel = new FrameChannel(program.shmPrefix);
    const ch = channel;
    const beating = setInterval(() => ch.beat(), 100);
    try {
      // As the teacher runs it: out of the automation mode, so MediaPipe is asked for the graphics chip.
      const { page, errors } = await openMainPage(browser, program, "window.__QVCAM_ENV.test = false;");
      // The program's engine is measured and Auto takes it: the page posts each small picture to it.
      const ready = /cut-out engine: native \(Auto\)/;
      const deadline = Date.now() + 150_000;
      while (!ready.test(program.logText()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
      expect(program.logText(), program.logText()).toMatch(ready);
      expect(program.logText()).toMatch(/cut-out engines on this PC \(native, per picture\): .*CPU Balanced \d+(\.\d+)? ms/);
      // Let the matte settle over a few pictures.
      const start = ch.i64(at.latest);
      while (ch.i64(at.latest) < start + 20n && Date.now() < deadline + 30_000) await new Promise((r) => setTimeout(r, 100));
      const newest = ch.latest();
      expect(newest, program.logText()).not.toBeNull();
      const board = yuvOf(WHITEBOARD);
      for (const [x, y] of WALL) {
        const got = nv12At(newest!.picture, x, y);
        expect(Math.abs(got.y - board.y), `wall at ${x},${y}: luma ${got.y} vs ${board.y}`).toBeLessThanOrEqual(8);
      }
      for (const [x, y] of PERSON) {
        const got = nv12At(newest!.picture, x, y);
        const far = Math.max(Math.abs(got.y - board.y), Math.abs(got.cb - board.cb), Math.abs(got.cr - board.cr));
        expect(far, `person at ${x},${y}: ${JSON.stringify(got)}`).toBeGreaterThan(30);
      }
      expect(program.logText()).not.toContain("picture error");
      // The masks came from the engine all along: its road never ended.
      expect(program.logText()).not.toContain("the native engine stopped");
      expect(errors).toEqual([]);
      await page.close();
    } finally {
      clearInterval(beating);
    }
    // The page loads the WASM runtime and asks the software graphics chip: slow on a busy machine.
  }, 240_000);
});
