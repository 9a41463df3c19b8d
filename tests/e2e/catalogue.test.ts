import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { FrameChannel } from "./machine.mjs";
import { solidPng } from "./png";
import { oneColourClip } from "./clip";
import { invoke as invokeIn, pictureAfter, setUpCamera } from "./harness.mjs";
import { envScript, startProgram, type Running } from "./program";

// The picture catalogue in the real program: the props panel's search, a click and a tile dragged
// onto the stage, and picture files dropped on it, read back from the class's channel.

type Rgb = [number, number, number];
const GREY: Rgb = [110, 110, 110];
const ALLIGATOR: Rgb = [0, 210, 106];
const RED: Rgb = [230, 30, 30];
const BLUE: Rgb = [30, 60, 230];

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let browser: Browser;
let page: Page;
const errors: string[] = [];

const invoke = (command: string, args: unknown = {}) => invokeIn(program, command, args);

async function picture(after = 4): Promise<Buffer> {
  const newest = await pictureAfter(channel, after);
  expect(newest, program.logText()).not.toBeNull();
  return newest!.picture;
}

const near = (pic: Buffer, x: number, y: number, rgb: Rgb, tol: number) => {
  const want = yuvOf(rgb);
  const got = nv12At(pic, x, y);
  return Math.abs(got.y - want.y) <= tol && Math.abs(got.cb - want.cb) <= tol && Math.abs(got.cr - want.cr) <= tol;
};

/** How many pixels (every 4th) of a box around a point have the colour. */
function countNear(pic: Buffer, cx: number, cy: number, half: number, rgb: Rgb, tol = 30): number {
  let n = 0;
  for (let y = Math.max(0, cy - half); y < Math.min(720, cy + half); y += 4)
    for (let x = Math.max(0, cx - half); x < Math.min(1280, cx + half); x += 4) if (near(pic, x, y, rgb, tol)) n++;
  return n;
}

async function until(check: (pic: Buffer) => boolean, what: string, seconds = 60): Promise<Buffer> {
  const deadline = Date.now() + seconds * 1000;
  let pic = await picture(2);
  while (!check(pic) && Date.now() < deadline) pic = await picture(2);
  expect(check(pic), what).toBe(true);
  return pic;
}

const search = () => page.getByPlaceholder("Search all props…");
const results = () => page.getByTestId("props-search");

beforeAll(async () => {
  program = await startProgram();
  await setUpCamera(program);
  const clip = join(program.root, "grey.y4m");
  oneColourClip(clip, GREY);
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).click({ timeout: 60_000 });
}, 120_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("the picture catalogue on the live picture", () => {
  it("\"gator\" lists the alligator, and a click puts it on the picture at its usual place", async () => {
    await search().fill("gator");
    const tile = results().getByRole("button", { name: "Alligator", exact: true });
    await expect.poll(() => tile.count()).toBeGreaterThan(0);
    expect(await results().getByRole("heading").first().textContent()).toMatch(/^\d+ props?$/);
    await tile.first().click();
    await until((pic) => countNear(pic, 346, 374, 50, ALLIGATOR) > 20, "the alligator's green around (346, 374)");
    await search().fill(" -_ ");
    await expect.poll(() => results().textContent()).toContain("No props called");
  });

  it("a tile dragged onto the stage lands where it was let go", async () => {
    await search().fill("alligator");
    const tile = results().getByRole("button", { name: "Alligator", exact: true }).first();
    const preview = page.getByTestId("preview");
    const box = (await preview.boundingBox())!;
    const target = { x: (1000 / 1280) * box.width, y: (200 / 720) * box.height };
    expect(countNear(await picture(), 1000, 200, 50, ALLIGATOR)).toBe(0);
    await tile.dragTo(preview, { targetPosition: target });
    await until((pic) => countNear(pic, 1000, 200, 50, ALLIGATOR) > 20, "the alligator's green around (1000, 200)");
  });

  it("two PNGs and a GIF dropped at the middle: the PNGs land at 47 % and 53 % across, the GIF is named", async () => {
    const files = [
      { name: "red.png", type: "image/png", bytes: [...solidPng(100, 100, RED)] },
      { name: "moving.gif", type: "image/gif", bytes: [...Buffer.from("GIF89a\x01\x00\x01\x00\x00\x00\x00;", "binary")] },
      { name: "blue.png", type: "image/png", bytes: [...solidPng(100, 100, BLUE)] },
    ];
    await page.evaluate((list) => {
      const stage = document.querySelector('[data-testid="stage"]')!;
      const r = stage.getBoundingClientRect();
      const data = new DataTransfer();
      for (const f of list) data.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
      const at = { clientX: r.left + r.width / 2, clientY: r.top + r.height / 2, bubbles: true, cancelable: true, dataTransfer: data };
      stage.dispatchEvent(new DragEvent("dragenter", at));
      stage.dispatchEvent(new DragEvent("dragover", at));
      stage.dispatchEvent(new DragEvent("drop", at));
    }, files);
    await expect
      .poll(() => page.getByTestId("stage-message").textContent())
      .toBe("2 pictures added. 1 left out. “moving.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    // Each square (216 pixels wide at its start size) is centred on its point: red on 0.47 x 1280 = 602,
    // blue on 0.53 x 1280 = 678, both on 0.515 x 720 = 371; the blue one, later, covers the red one's right side.
    const row = (pic: Buffer, x0: number, x1: number, rgb: Rgb) => {
      let n = 0;
      for (let x = x0; x <= x1; x += 2) if (near(pic, x, 371, rgb, 30)) n++;
      return n;
    };
    const extent = (pic: Buffer, rgb: Rgb) => {
      const xs = Array.from({ length: 640 }, (_, i) => i * 2).filter((x) => near(pic, x, 371, rgb, 30));
      return xs.length ? [xs[0], xs.at(-1)] : null;
    };
    const landed = (pic: Buffer) => row(pic, 500, 560, RED) > 25 && row(pic, 720, 780, BLUE) > 25 && row(pic, 466, 486, RED) === 0 && row(pic, 800, 820, BLUE) === 0;
    const deadline = Date.now() + 20_000;
    let pic = await picture(2);
    while (!landed(pic) && Date.now() < deadline) pic = await picture(2);
    expect(landed(pic), `red at ${JSON.stringify(extent(pic, RED))}, blue at ${JSON.stringify(extent(pic, BLUE))} along y 371`).toBe(true);
    const listing = (await invoke("library_list")) as { props?: { dir: string; files: { name: string }[] }[] };
    const other = listing.props?.find((f) => f.dir === "Other");
    expect(other?.files.map((f) => f.name).sort(), JSON.stringify(listing)).toEqual(["blue.png", "red.png"]);
    expect(errors).toEqual([]);
  });

  // Dropped files are stored as the library stores props: a large picture shrunk to 1,024 pixels
  // as a PNG, a JPEG named .jfif (and without a type) taken, a file that only claims to be a PNG
  // and a strip too long to decode refused with the library's own words, never put on the
  // picture; the message counts what was added too.
  it("a wide PNG, a .jfif photo, a text file named .png and a 20000x4 strip: the pictures stored shrunk as PNGs, the others refused each with its reason", async () => {
    const files = [
      { name: "wide.png", type: "image/png", bytes: [...solidPng(2000, 500, RED)] },
      { name: "notes.png", type: "image/png", bytes: [...Buffer.from("these are my notes, not a picture")] },
      { name: "strip.png", type: "image/png", bytes: [...solidPng(20000, 4, RED)] },
    ];
    await page.evaluate(async (list) => {
      const canvas = new OffscreenCanvas(300, 200);
      const ctx = canvas.getContext("2d")!;
      ctx.fillStyle = "#1e3ce6";
      ctx.fillRect(0, 0, 300, 200);
      const jpeg = await canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
      const stage = document.querySelector('[data-testid="stage"]')!;
      const r = stage.getBoundingClientRect();
      const data = new DataTransfer();
      for (const f of list) data.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
      data.items.add(new File([jpeg], "photo.jfif", { type: "" }));
      const at = { clientX: r.left + r.width / 4, clientY: r.top + r.height / 4, bubbles: true, cancelable: true, dataTransfer: data };
      stage.dispatchEvent(new DragEvent("dragover", at));
      stage.dispatchEvent(new DragEvent("drop", at));
    }, files);
    await expect
      .poll(() => page.getByTestId("stage-message").textContent())
      .toBe(
        "2 pictures added. 2 left out. “notes.png” is not a picture we can use. Please use a PNG, JPG or WebP picture. " +
          "“strip.png”: This picture is too long on one side (20000 × 4 pixels). Please use a picture of at most 16384 pixels on each side.",
      );
    const listing = (await invoke("library_list")) as { root: string; props?: { dir: string; files: { name: string }[] }[] };
    const other = listing.props?.find((f) => f.dir === "Other");
    expect(other?.files.map((f) => f.name).sort(), JSON.stringify(listing)).toEqual(["blue.png", "photo.png", "red.png", "wide.png"]);
    const sizes = await page.evaluate(async (names) => {
      const env = (window as unknown as { __QVCAM_ENV: { port: number } }).__QVCAM_ENV;
      const out: [string, number, number, string][] = [];
      for (const name of names) {
        const blob = await (await fetch(`http://qvfile.localhost:${env.port}/Props/Other/${name}`)).blob();
        const head = new Uint8Array(await blob.slice(0, 8).arrayBuffer());
        const bitmap = await createImageBitmap(blob);
        out.push([name, bitmap.width, bitmap.height, head[1] === 0x50 && head[2] === 0x4e && head[3] === 0x47 ? "png" : "other"]);
      }
      return out;
    }, ["wide.png", "photo.png"]);
    expect(sizes).toEqual([
      ["wide.png", 1024, 256, "png"],
      ["photo.png", 300, 200, "png"],
    ]);
    // Both on the live picture around the drop point (22 % and 28 % across, 26.5 % down): the wide
    // one 512 pixels wide from x 25, the photo drawn later over its middle.
    await until(
      (pic) => countNear(pic, 100, 191, 40, RED) > 20 && countNear(pic, 358, 191, 40, BLUE) > 20,
      "the wide picture's red around (100, 191) and the photo's blue around (358, 191)",
    );
    expect(errors).toEqual([]);
  });
});
