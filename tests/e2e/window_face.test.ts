import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { webglRenderer } from "./chromium.mjs";
import { onWindows11, until } from "./harness.mjs";
import { at, FrameChannel } from "./machine.mjs";
import { startProgram, xvfbRun, type Running } from "./program";
import { connectMainPage, freePort, invoke, qtWindowEnv } from "./qt_window.mjs";

// Face tracking in the program's own Qt window, as a teacher's computer runs it: no automation
// mode, so the face landmarker starts on the graphics card, is checked on a known face and, on
// this virtual server's software renderer, moves to the processor. The fake webcam plays the
// astronaut clip; a worn prop put on from the props search must sit on her head in the picture
// the program publishes to class apps.

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
// Where MediaPipe finds her face in the clip's picture (the page tests' fixture); the picture
// is not mirrored by default, so the class sees her there too.
const FIXTURE = resolve(__dirname, "../../pages/shared/face/fixtures/astronaut.json");

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval> | undefined;
let browser: Browser;
let page: Page;
const consoleLines: string[] = [];
const errors: string[] = [];

/** Her face in picture pixels: the eyes' middle, the forehead top, the chin and the face width. */
function knownFace(): { x: number; eyes: number; top: number; chin: number; w: number } {
  const marks = (JSON.parse(readFileSync(FIXTURE, "utf8")) as { plain: { face: number[][] } }).plain.face;
  const at = (i: number) => ({ x: marks[i][0] * 1280, y: marks[i][1] * 720 });
  const eyes = [33, 133, 362, 263].map(at);
  return {
    x: eyes.reduce((s, e) => s + e.x, 0) / 4,
    eyes: eyes.reduce((s, e) => s + e.y, 0) / 4,
    top: at(10).y,
    chin: at(152).y,
    w: Math.abs(at(234).x - at(454).x),
  };
}

/** The luma of the clip's picture: the channel's picture is the same within a few levels. */
function clipLuma(): Uint8Array {
  const clip = readFileSync(CLIP);
  const start = clip.indexOf("FRAME\n") + 6;
  return clip.subarray(start, start + 1280 * 720);
}

/** The box of the pixels whose luma differs from `bare` by more than 24, and how many lie below `floor`. */
function changed(picture: Uint8Array, bare: Uint8Array, floor: number): { box: { left: number; right: number; top: number; bottom: number } | null; below: number } {
  let left = Infinity;
  let right = -1;
  let top = Infinity;
  let bottom = -1;
  let below = 0;
  for (let y = 0; y < 720; y++) {
    for (let x = 0; x < 1280; x++) {
      if (Math.abs(picture[y * 1280 + x] - bare[y * 1280 + x]) <= 24) continue;
      if (y >= floor) below++;
      left = Math.min(left, x);
      right = Math.max(right, x);
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
    }
  }
  return { box: right < 0 ? null : { left, right, top, bottom }, below };
}

/** What the page and the program said, for a wait that fails. */
const said = () => `${consoleLines.join("\n")}\n${program.logText()}`;

/** The channel's picture once `after` more have come; fails when they never do. */
async function picture(after: number): Promise<Uint8Array> {
  const start = channel.i64(at.latest);
  await until(`${after} more pictures in the channel`, () => channel.i64(at.latest) >= start + BigInt(after), 120_000, said);
  return channel.latest()!.picture;
}

/**
 * Clicks the middle of the first element matching `selector` (and showing `text`) with the
 * pointer, once it is there, scrolled into view, still between two looks and the topmost thing
 * at its middle: on a busy machine a panel may still be sliding in or its list still filling.
 * Playwright's own locators need a newer engine than the window's.
 */
async function clickOn(selector: string, text?: string): Promise<void> {
  let last = "";
  const at = await until(`${selector} ${text ?? ""} in place`, async () => {
    const r = await page.evaluate(
      ([selector, text]) => {
        const e = Array.from(document.querySelectorAll(selector)).find((e) => text === undefined || e.textContent?.trim() === text);
        if (!e) return null;
        e.scrollIntoView({ block: "nearest", inline: "nearest" });
        const r = e.getBoundingClientRect();
        const x = r.x + r.width / 2;
        const y = r.y + r.height / 2;
        const hit = document.elementFromPoint(x, y);
        return r.width > 0 && hit && e.contains(hit) ? { x, y } : null;
      },
      [selector, text] as const,
    );
    const now = JSON.stringify(r);
    const steady = r !== null && now === last;
    last = now;
    return steady ? r : null;
  });
  await page.mouse.click(at.x, at.y);
}

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  const debugPort = await freePort();
  const windows11 = onWindows11();
  program = await startProgram({
    headless: false,
    command: xvfbRun(),
    env: { ...windows11.env, ...qtWindowEnv(debugPort, [`--use-file-for-fake-video-capture=${CLIP}`]) },
    prepare: (root) => {
      windows11.prepare(root);
      const folder = join(root, "local", "BrindlemossCam");
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, ".window-state.json"), JSON.stringify({ main: { x: 0, y: 0, width: 1280, height: 900 } }));
      // The room as the webcam shows it: nothing removed (nor blurred), nothing worn.
      const settings = join(root, "roaming", "Brindlemoss Cam Settings");
      mkdirSync(settings, { recursive: true });
      writeFileSync(join(settings, "settings.json"), JSON.stringify({ "qvcam.scene.v1": JSON.stringify({ remove: "off", props: [] }) }));
    },
  });
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  ({ browser, page } = await connectMainPage(debugPort));
  // "Set up camera" as its button calls it; the page sends its pictures once it starts again.
  expect(JSON.parse((await invoke(page, "set_up", {})).body)).toEqual({ state: "on", message: null });
  await page.reload();
  page.on("console", (m) => consoleLines.push(m.text()));
  page.on("pageerror", (e) => errors.push(e.message));
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close().catch(() => undefined);
  await program?.stop();
  channel?.close();
});

describe("face tracking in the program's window", () => {
  const face = knownFace();
  // Her nose, mouth and chin: below the eye line by a tenth of her face's height.
  const floor = Math.round(face.eyes + 0.1 * (face.chin - face.top));
  const clip = clipLuma();

  it("puts a top hat from the props search on her head in the class's picture, her face below it clear", { timeout: 300_000 }, async () => {
    // A teacher's window: no automation mode, so nothing picks the processor for the trackers.
    expect(await page.evaluate(() => [(window as unknown as { __QVCAM_ENV: { test?: boolean } }).__QVCAM_ENV.test === true, "__qvcam" in window])).toEqual([false, false]);
    // The class sees the clip as it is: nothing drawn on it yet (the webcam's first pictures
    // may come smaller, scaled up).
    await until("the clip's own picture in the channel", async () => changed(await picture(2), clip, floor).box === null, 120_000, said);
    await clickOn('nav.tool-rail button[aria-label="Props"]');
    await clickOn('input[aria-label="Search props"]');
    await until("the search box holding the words", async () => {
      const value = await page.evaluate(() => {
        const box = document.querySelector<HTMLInputElement>('input[aria-label="Search props"]');
        return box && document.activeElement === box ? box.value : null;
      });
      if (value === "top hat") return true;
      if (value === null) await clickOn('input[aria-label="Search props"]');
      else {
        await page.keyboard.press("Control+A");
        await page.keyboard.type("top hat");
      }
      return false;
    });
    await clickOn("button.tile", "Top hat");

    // Until the face landmarker finds her the hat shows nowhere or at its stored place, over her
    // face; then it goes to her head and stays there.
    let seen = changed(clip, clip, floor);
    let previous = "";
    await until(
      "the hat on her head in the channel",
      async () => {
        seen = changed(await picture(2), clip, floor);
        const steady = JSON.stringify(seen) === previous;
        previous = JSON.stringify(seen);
        return steady && seen.box && seen.below === 0 && seen.box.bottom - seen.box.top > 0.5 * face.w;
      },
      120_000,
      () => `${JSON.stringify(seen)}\n${said()}`,
    );
    const hat = seen.box!;
    // Crown above her forehead, brim down to her eyes, centred on her face and as wide as it.
    expect(hat.top).toBeLessThan(face.top - 0.25 * face.w);
    expect(hat.bottom).toBeGreaterThan(face.top);
    expect(hat.bottom).toBeLessThan(floor);
    expect(seen.below).toBe(0);
    expect(Math.abs((hat.left + hat.right) / 2 - face.x)).toBeLessThan(0.1 * face.w);
    expect(hat.right - hat.left).toBeGreaterThan(0.8 * face.w);
    expect(hat.right - hat.left).toBeLessThan(1.6 * face.w);

    // This virtual server's graphics are software: the card's landmarker finds no face in the
    // check picture and the processor's takes over.
    if (/llvmpipe|SwiftShader/i.test(await webglRenderer(page))) {
      expect(consoleLines).toContain("face model: graphics-card start failed, using the processor");
    }
    expect(errors).toEqual([]);
  });

  it("keeps the hat on her head in every picture that follows", { timeout: 180_000 }, async () => {
    const boxes: string[] = [];
    let last = 0n;
    await until(
      "ten more pictures",
      () => {
        const now = channel.latest();
        if (now && now.seq !== last) {
          last = now.seq;
          const { box, below } = changed(now.picture, clip, floor);
          boxes.push(box && below === 0 && box.bottom > face.top && box.top < face.top ? "on her head" : JSON.stringify({ box, below }));
        }
        return boxes.length >= 10;
      },
      120_000,
      said,
    );
    expect(boxes.filter((b) => b !== "on her head")).toEqual([]);
  });
});
