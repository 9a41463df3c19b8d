import { execFileSync } from "node:child_process";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import type { Prop } from "../../pages/camera/src/scene/record";
import { launchBrowser } from "./browser";
import { onWindows11, setUpCamera, until } from "./harness.mjs";
import { envScript, startProgram, type Running } from "./program";

// Catalogue props and distortions in the real program's camera page: a tile's picture is measured
// where the program serves it (or from its preview), and the new prop takes the start size and
// centring of its visible part; the distortion tiles show their pictures and hints.

const DIST = resolve(__dirname, "../../pages/dist");

let p: Running;
let browser: Browser;
let context: BrowserContext;
let page: Page;
const errors: string[] = [];
const propsTool = () => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true });

beforeAll(async () => {
  p = await startProgram(onWindows11());
  await setUpCamera(p);
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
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
