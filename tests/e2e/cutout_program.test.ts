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

type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any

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

/** The camera page out of the automation mode, as the teacher runs it, with more of the environment set. */
async function teacherPage(more = "") {
  // Out of the automation mode, so MediaPipe is asked for the graphics chip.
  return openMainPage(browser, program, `window.__QVCAM_ENV.test = false;${more}`);
}

/** The newest picture in the channel, after `count` more pictures came. */
async function newestAfter(ch: FrameChannel, count: bigint, deadline: number) {
  const start = ch.i64(at.latest);
  while (ch.i64(at.latest) < start + count && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  return ch.latest();
}

/** The whiteboard where the wall was and the person where she is. */
function expectPersonOnWhiteboard(picture: Uint8Array) {
  const board = yuvOf(WHITEBOARD);
  for (const [x, y] of WALL) {
    const got = nv12At(picture, x, y);
    expect(Math.abs(got.y - board.y), `wall at ${x},${y}: luma ${got.y} vs ${board.y}`).toBeLessThanOrEqual(8);
  }
  for (const [x, y] of PERSON) {
    const got = nv12At(picture, x, y);
    const far = Math.max(Math.abs(got.y - board.y), Math.abs(got.cb - board.cb), Math.abs(got.cr - board.cr));
    expect(far, `person at ${x},${y}: ${JSON.stringify(got)}`).toBeGreaterThan(30);
  }
}

describe("the automatic cut-out reaches the class", () => {
  it("puts the person from the webcam on the whiteboard", async () => {
    channel = new FrameChannel(program.shmPrefix);
    const ch = channel;
    const beating = setInterval(() => ch.beat(), 100);
    try {
      // From the start until her first cut-out shows her, every picture the class gets shows the
      // whiteboard where the wall is (or the starting card before the webcam's first picture): her
      // room never.
      const startingCard = yuvOf([0x0f, 0x17, 0x2a]);
      const board = yuvOf(WHITEBOARD);
      const shownRoom: string[] = [];
      let seen = ch.i64(at.latest);
      let looked = 0;
      let cut = false;
      const lookAtEach = setInterval(() => {
        if (cut || ch.i64(at.latest) === seen) return;
        seen = ch.i64(at.latest);
        const picture = ch.latest()?.picture;
        if (!picture) return;
        looked += 1;
        type Yuv = { y: number; cb: number; cr: number };
        const apart = (got: Yuv, from: Yuv) => Math.max(Math.abs(got.y - from.y), Math.abs(got.cb - from.cb), Math.abs(got.cr - from.cr)) > 30;
        // She shows: the cut-out has its matte, and where it cuts is the other cases' business.
        if (PERSON.every(([x, y]) => apart(nv12At(picture, x, y), board) && apart(nv12At(picture, x, y), startingCard))) cut = true;
        if (cut) return;
        for (const [x, y] of WALL) {
          const got = nv12At(picture, x, y);
          if (Math.abs(got.y - board.y) > 8 && Math.abs(got.y - startingCard.y) > 8) shownRoom.push(`picture ${seen} at ${x},${y}: ${JSON.stringify(got)}`);
        }
      }, 5);
      const { page, errors } = await teacherPage();
      // The program's engine is measured and Auto takes it: the page posts each small picture to it.
      const ready = /cut-out engine: native \(Auto\)/;
      const deadline = Date.now() + 150_000;
      try {
        while (!ready.test(program.logText()) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 200));
      } finally {
        clearInterval(lookAtEach);
      }
      expect(looked).toBeGreaterThan(0);
      expect(shownRoom).toEqual([]);
      expect(program.logText(), program.logText()).toMatch(ready);
      expect(program.logText()).toMatch(/cut-out engines on this PC \(native, per picture\): .*CPU Balanced \d+(\.\d+)? ms/);
      // Let the matte settle over a few pictures.
      const newest = await newestAfter(ch, 20n, deadline + 30_000);
      expect(newest, program.logText()).not.toBeNull();
      expectPersonOnWhiteboard(newest!.picture);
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

  it("with the lookahead on, holds a picture back for its own mask and still shows her on the whiteboard", async () => {
    const ch = channel ?? (channel = new FrameChannel(program.shmPrefix));
    const beating = setInterval(() => ch.beat(), 100);
    try {
      // The automation mode shows the loop to the test; the cut-out is the engine's either way.
      const { page, errors } = await teacherPage("\nwindow.__QVCAM_ENV.test = true;\nwindow.__QVCAM_ENV.lookahead = true;");
      // The engine was measured for the first page; this one takes the native road and, while the
      // engine's times are still being learnt, holds each picture until its own mask is back.
      await page.waitForFunction(() => (window as Any).__qvcam?.loop?.run?.held, null, { timeout: 150_000, polling: 20 });
      const newest = await newestAfter(ch, 20n, Date.now() + 60_000);
      expect(newest, program.logText()).not.toBeNull();
      expectPersonOnWhiteboard(newest!.picture);
      expect(program.logText()).not.toContain("picture error");
      expect(errors).toEqual([]);
      await page.close();
    } finally {
      clearInterval(beating);
    }
  }, 240_000);
});
