import { execFileSync } from "node:child_process";
import { existsSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { Prop } from "../../pages/camera/src/scene/record";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { onWindows11, setUpCamera, until } from "./harness.mjs";
import { envScript, startProgram, type Running } from "./program";

// Catalogue props and distortions in the real program's camera page: a tile's picture is measured
// where the program serves it (or from its preview), and the new prop takes the start size and
// centring of its visible part; masks and hats go on the face of the webcam's astronaut (the fake
// webcam plays her clip) by every road a teacher takes; the distortion tiles show their pictures
// and hints.

const DIST = resolve(__dirname, "../../pages/dist");
const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");

let p: Running;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const errors: string[] = [];
const propsTool = () => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true });

beforeAll(async () => {
  p = await startProgram(onWindows11());
  await setUpCamera(p);
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
  context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  page = await context.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(p));
  await page.goto(`http://localhost:${p.port}/`);
  await propsTool().waitFor({ timeout: 60_000 });
}, 120_000);

afterAll(async () => {
  expect(errors).toEqual([]);
  await context?.close();
  await browser?.close();
  await p?.stop();
});

/** Natural size and the box of pixels with alpha above 16, read from the file by Pillow. */
function opaque(file: string): { natural: [number, number]; box: { x: number; y: number; w: number; h: number } } {
  const script =
    "import sys, json\nfrom PIL import Image\nim = Image.open(sys.argv[1]).convert('RGBA')\n" +
    "b = im.getchannel('A').point(lambda v: 255 if v > 16 else 0).getbbox()\n" +
    "print(json.dumps([im.width, im.height, b[0], b[1], b[2] - b[0], b[3] - b[1]]))";
  const [nw, nh, x, y, w, h] = JSON.parse(execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" })) as number[];
  return { natural: [nw, nh], box: { x, y, w, h } };
}

/** Where a free prop starts: 40 % of the width or 30 % of the height for its visible part, centred on the point. */
function expected(file: string, at: { x: number; y: number }) {
  const { natural, box } = opaque(file);
  const k = 144 / Math.max(...natural);
  const scale = Math.min(8, Math.max(0.25, Math.min((0.3 * 720) / box.h, (0.4 * 1280) / box.w) / k));
  return {
    scale,
    x: at.x - (box.x + box.w / 2 - natural[0] / 2) * k * scale,
    y: at.y - (box.y + box.h / 2 - natural[1] / 2) * k * scale,
  };
}

const props = () => page.evaluate(() => (window as unknown as { __qvcam: { frame: { state: { scene: { props: Prop[] } } } } }).__qvcam.frame.state.scene.props);

async function newProp(before: number): Promise<Prop> {
  const list = await until("the new prop", async () => {
    const now = await props();
    return now.length > before ? now : null;
  });
  return list[list.length - 1];
}

describe("a catalogue prop put on the picture", () => {
  it("clicking its tile measures the served WebP: the letter gets its start size, its visible part centred where it lands", { timeout: 90_000 }, async () => {
    await propsTool().click();
    await page.getByLabel("Search props").fill("a capital");
    const before = (await props()).length;
    await page.getByRole("button", { name: "A capital", exact: true }).click();
    const prop = await newProp(before);
    const want = expected(`${DIST}/props/official/Alphabet/A capital.webp`, { x: 1280 * 0.27, y: 720 * 0.52 });
    expect(prop.src).toBe("/props/official/Alphabet/A%20capital.png");
    expect(prop.scale).not.toBe(1);
    expect(prop.scale).toBeCloseTo(want.scale, 2);
    expect(prop.x).toBeCloseTo(want.x, 0);
    expect(prop.y).toBeCloseTo(want.y, 0);
  });

  it("when the full picture cannot be had, its preview measures it once", { timeout: 90_000 }, async () => {
    const full = /^http:\/\/localhost:\d+\/props\/official\/Alphabet\/B%20capital\.webp$/;
    await page.route(full, (route) => route.abort());
    try {
      const before = (await props()).length;
      // A drop at a point, as the stage hands a dragged tile to the page frame.
      await page.evaluate(() => {
        type Frame = { props: { dropProp(id: string, at: { x: number; y: number }): Promise<unknown> } };
        void (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame.props.dropProp("official:Alphabet/B capital.png", { x: 900, y: 400 });
      });
      const prop = await newProp(before);
      // The preview is the picture at 96 pixels: its box is as exact as a 96th of the side.
      const want = expected(`${DIST}/previews/props/official/Alphabet/B capital.webp`, { x: 900, y: 400 });
      const full512 = expected(`${DIST}/props/official/Alphabet/B capital.webp`, { x: 900, y: 400 });
      expect(prop.scale).toBeCloseTo(want.scale, 2);
      expect(prop.x).toBeCloseTo(want.x, 0);
      expect(prop.y).toBeCloseTo(want.y, 0);
      expect(Math.abs(prop.scale / full512.scale - 1)).toBeLessThan(0.06);
    } finally {
      await page.unroute(full);
    }
  });
});

describe("masks and hats worn on the astronaut's face", () => {
  type Q = {
    frame: { state: { scene: { props: Prop[] } }; updateScene(f: (s: unknown) => unknown): void };
    tracking: { face: { x: number; y: number; w: number } | null };
    compositor: { canvas: HTMLCanvasElement | OffscreenCanvas; counters: { pictures: number } };
  };
  const folders = () => page.getByRole("group", { name: "Prop folders" });
  const classSet = () => page.locator("h3:has-text('My class set') + .tiles");
  const recent = () => page.locator("h3:has-text('Recently used') + .tiles");
  const stage = () => page.getByTestId("stage");

  /** The face box while a prop is worn: the face and the head above it. */
  const headBox = () =>
    page.evaluate(() => {
      const face = (window as unknown as { __qvcam: Q }).__qvcam.tracking.face!;
      return { x: Math.max(0, Math.round(face.x - 0.6 * face.w)), y: Math.max(0, Math.round(face.y - 1.3 * face.w)), w: Math.round(1.2 * face.w), h: Math.round(1.9 * face.w) };
    });
  /** The pixels of a box of the picture, two pictures after now. */
  const pixels = (box: { x: number; y: number; w: number; h: number }) =>
    page.evaluate(async (box) => {
      const q = (window as unknown as { __qvcam: Q }).__qvcam;
      const at = q.compositor.counters.pictures;
      while (q.compositor.counters.pictures < at + 2) await new Promise((r) => setTimeout(r, 20));
      const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      c.drawImage(q.compositor.canvas, 0, 0);
      return Array.from(c.getImageData(box.x, box.y, box.w, box.h).data);
    }, box);
  const difference = (a: number[], b: number[]) => a.reduce((sum, v, i) => sum + Math.abs(v - b[i]), 0) / a.length;

  /**
   * Puts a prop on by `on`, checks it is worn on the face (where the rules put face props, and
   * drawn over her head), then `off` (the same click again) takes it off.
   */
  async function wornAndOff(src: string, on: () => Promise<unknown>, off: () => Promise<unknown> = on): Promise<Prop> {
    const before = (await props()).length;
    await on();
    const prop = await newProp(before);
    expect(prop).toMatchObject({ src, faceTrack: true, x: 640, y: 252 });
    // the face tracker starts with the first worn prop
    await page.waitForFunction(() => (window as unknown as { __qvcam: Q }).__qvcam.tracking.face !== null, undefined, { timeout: 60_000, polling: 100 });
    const box = await headBox();
    const worn = await pixels(box);
    await off();
    await until("the prop taken off", async () => ((await props()).length === before ? true : null));
    expect(difference(worn, await pixels(box))).toBeGreaterThan(12);
    return prop;
  }

  it("a mask from its folder, a hat, the class set, the recently used list and a drop on the stage", { timeout: 240_000 }, async () => {
    await page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.frame.updateScene((s) => ({ ...(s as object), remove: "off", props: [], effects: [] })));
    await propsTool().click();
    await page.getByLabel("Search props").fill("");
    const mask = "/props/official/masks%20fun%20faces/mask%20baby.png";
    const hat = "/props/official/hats%20masks%20glasses/top%20hat.png";

    await folders().locator("button.folder-row", { hasText: "Fun Face Filters" }).click();
    const baby = folders().getByRole("button", { name: "Baby face", exact: true });
    // a fun-face mask sits a little low, at its own fit
    expect(await wornAndOff(mask, () => baby.click())).toMatchObject({ faceOffsetY: 0.1, fit: 1.83 });

    await folders().locator("button.folder-row", { hasText: "Hats and Glasses" }).click();
    const topHat = folders().getByRole("button", { name: "Top hat", exact: true });
    // a hat sits above the eyes
    expect(await wornAndOff(hat, () => topHat.click())).toMatchObject({ faceOffsetY: -0.55 });

    await folders().locator("button.folder-row", { hasText: "Fun Face Filters" }).click();
    await folders().getByRole("button", { name: "Add to my class set: Baby face" }).click();
    await wornAndOff(mask, () => classSet().getByRole("button", { name: "Baby face", exact: true }).click());

    await wornAndOff(hat, () => recent().getByRole("button", { name: "Top hat", exact: true }).click());

    const dragged = classSet().getByRole("button", { name: "Baby face", exact: true });
    await wornAndOff(mask, () => dragged.dragTo(stage(), { targetPosition: { x: 100, y: 80 } }));
  });
});

describe("the stage's Reports link", () => {
  it("carries the generator's tip and opens the generator window", { timeout: 60_000 }, async () => {
    const reports = page.getByRole("button", { name: "Reports", exact: true });
    expect(await reports.getAttribute("title")).toBe("Report & Sentence Generator (Viz): opens here, with 5 styles, 8 categories, 4 levels and translations");
    await reports.click();
    await until("the generator window", () => (p.logText().includes("Viz generator: opened") ? true : null));
  });
});

describe("distortions", () => {
  it("every tile shows its picture, and its tooltip reads the effect's hint", { timeout: 60_000 }, async () => {
    await page.getByLabel("Search props").fill("");
    await page.locator("button.folder-row", { hasText: "Distortions" }).click();
    const fireworks = page.getByTitle(/^Fireworks: /);
    await fireworks.waitFor();
    expect(await fireworks.getAttribute("title")).toBe(
      "Fireworks: Glowing rockets shoot up and burst into colorful hearts, stars and showers, with confetti and sparkle falling. Your picture stays bright. Celebrate!. Click to switch on.",
    );
    const tiles = await until("twelve loaded tile pictures", async () => {
      const loaded = await page.evaluate(() =>
        Array.from(document.querySelectorAll<HTMLImageElement>('img[src*="/effects/"]')).map((img) => [img.getAttribute("src"), img.complete && img.naturalWidth > 0] as const),
      );
      return loaded.length === 12 && loaded.every(([, ok]) => ok) ? loaded.map(([src]) => src) : null;
    });
    expect(tiles.map((s) => s!.split("/").pop())).toEqual([
      "black-and-white.webp",
      "matrix-code.webp",
      "snow.webp",
      "rain.webp",
      "fog.webp",
      "mirror-image.webp",
      "autumn-leaves.webp",
      "confetti.webp",
      "underwater.webp",
      "bubbles.webp",
      "desert-storm.webp",
      "fireworks.webp",
    ]);
  });
});
