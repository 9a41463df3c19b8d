import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Locator, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { envScript, request, startProgram, type Running } from "./program";
import { serveBuiltPage } from "./built_pages.mjs";

// The studio's drawn-face avatar maker: its projects saved and opened again, pieces from the
// library strip sized with the stage handles and given picture swaps, the hand-over of a drawn
// avatar to the four-step maker, a Prop Maker picture used for a face filter, and each mode's
// unsaved work kept while the website switches between tabs 2 and 3.
let program: Running;
let browser: Browser;
let website: Server;

beforeAll(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  website = createServer(serveBuiltPage);
  await new Promise<void>((done) => website.listen(0, "127.0.0.1", done));
}, 180_000);

afterAll(async () => {
  website?.close();
  await browser?.close();
  await program?.stop();
});

// Saving encodes 1024-pixel pictures and writes files through the program.
const SLOW = { timeout: 60_000 };

const filters = () => join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "My face filters");
const toast = (page: Page) => page.locator(".toast").textContent();
const pieceList = (page: Page) => page.getByRole("list", { name: "Pieces" }).locator("li").allTextContents();

async function studioScript(): Promise<string> {
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/json",
  }, "{}");
  expect(opened.status).toBe(200);
  let script = "";
  await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), SLOW).not.toBe("");
  return script;
}

async function newPage(url: string, script: string | null): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("dialog", (d) => void d.accept());
  if (script) await page.addInitScript(script);
  // Headless Chromium shows no folder picker: the website's offer is cancelled.
  else await page.addInitScript(() => ((window as unknown as Record<string, unknown>).showDirectoryPicker = async () => Promise.reject(new DOMException("The user aborted a request.", "AbortError"))));
  await page.goto(url);
  await page.locator("#tabs").waitFor();
  return { page, errors };
}

const programPage = async () => newPage(`http://localhost:${program.port}/studio/studio.html`, await studioScript());
const websitePage = () => newPage(`http://localhost:${(website.address() as AddressInfo).port}/studio/studio.html`, null);

/** Opens a face tab in the program, agreeing to the classroom-only rule when it is asked. */
async function faceTab(page: Page, tab: "mask" | "stretch"): Promise<void> {
  await page.locator(`#tabs [data-tab="${tab}"]`).click();
  const shown = async () => (tab === "mask" ? (await page.locator("#tab-avatarparts").isVisible()) || (await page.locator("#tab-mask").isVisible()) : page.locator("#tab-facesimple").isVisible());
  await expect.poll(async () => (await page.locator("#fit").count()) > 0 || (await shown()), SLOW).toBe(true);
  if ((await page.locator("#fit").count()) > 0) {
    await page.getByLabel("I have read this. I will use these tools for classroom teaching only.").check();
    await page.getByRole("button", { name: "Agree" }).click();
  }
}

/** The drawn-face maker of tab 2 in the program ("Older avatar maker"). */
async function olderMaker(page: Page): Promise<void> {
  await faceTab(page, "mask");
  await page.getByRole("button", { name: "Older avatar maker" }).click();
  await expect.poll(() => page.locator("#mmCanvas").isVisible(), SLOW).toBe(true);
}

/** A prop saved through the Prop Maker: a shape on white, its background removed. */
async function saveProp(page: Page, file: string, picture: Buffer, where: RegExp): Promise<void> {
  await page.locator("#pmFile").setInputFiles({ name: file, mimeType: "image/png", buffer: picture });
  await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
  await page.locator("#pmAuto").click();
  await page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }).click();
  await expect.poll(() => toast(page), SLOW).toMatch(where);
}

/** A style picked from one of the maker's galleries, which shows it chosen. */
async function pickStyle(maker: Locator, gallery: string, style: string): Promise<void> {
  const button = maker.getByRole("group", { name: gallery }).getByRole("button", { name: style, exact: true });
  await button.click();
  await expect.poll(() => button.getAttribute("aria-pressed"), SLOW).toBe("true");
}

/** Files let go over an element the way the browser reports a drop; bytes as base64. */
function dropFiles(target: Locator, files: { name: string; type: string; bytes: Buffer }[]): Promise<void> {
  return target.evaluate((el, files) => {
    const t = new DataTransfer();
    for (const f of files) t.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: f.type }));
    el.dispatchEvent(new DragEvent("drop", { dataTransfer: t, bubbles: true, cancelable: true }));
  }, files.map((f) => ({ name: f.name, type: f.type, b64: f.bytes.toString("base64") })));
}

const disc = png(240, 240, (x, y) => (Math.hypot(x - 120, y - 120) < 90 ? [220, 40, 40, 255] : [255, 255, 255, 255]));
const hat = png(200, 200, (x, y) => (y > 30 && y < 180 && Math.abs(x - 100) < (y - 30) * 0.55 ? [40, 90, 220, 255] : [255, 255, 255, 255]));

describe("the drawn-face avatar maker in the program", () => {
  it("hands a drawn avatar to step 4 of the face filter maker, which saves it blinking and smiling", async () => {
    const { page, errors } = await programPage();
    await olderMaker(page);
    const maker = page.locator("#tab-mask");
    await pickStyle(maker, "1 · Pick a blank face", "Cat");
    await maker.getByRole("button", { name: "Full face kit" }).click();
    await maker.getByRole("button", { name: "Use as my face filter in the Cam" }).click();
    await expect.poll(() => toast(page), SLOW).toBe(
      "Your avatar is ready as a face filter: it blinks and smiles when you do. Click Save, then wear it from Props › My face filters in the big window.",
    );
    const four = page.locator("#tab-facesimple");
    await expect.poll(() => four.isVisible(), SLOW).toBe(true);
    expect(await page.locator(".stepline").textContent()).toBe("Step 4 of 4: Save");
    expect(await four.locator(".status").textContent()).toBe("Your avatar is ready. Give it a name and save it.");
    expect(await four.getByRole("textbox", { name: "Name" }).inputValue()).toBe("My character");
    await four.getByRole("textbox", { name: "Name" }).fill("Cat avatar");
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “Cat avatar” in Props › My face filters. To wear it: Props › My face filters in the big window.");

    const parts = join(filters(), "_parts");
    const mask = JSON.parse(readFileSync(join(parts, "Cat avatar.mask.json"), "utf8"));
    // The dummy frame (centre 512, 470, 300 pixels a unit) squared at 0.8 from 102.4 pixels in.
    expect(mask).toMatchObject({ size: 1.2, closed: true, smiling: true, mouthOpen: false, rule: 3 });
    expect(mask.points.leftEye).toEqual([392, 376]);
    expect(mask.points.rightEye).toEqual([632, 376]);
    expect(mask.points.chin).toEqual([512, 0.8 * (470 + 1.75 * 300)]);
    // Eyes shut and smiling are pictures of their own.
    const worn = readFileSync(join(filters(), "Cat avatar.png"));
    expect(readFileSync(join(parts, "Cat avatar closed.png")).equals(worn)).toBe(false);
    expect(readFileSync(join(parts, "Cat avatar smiling.png")).equals(worn)).toBe(false);
    expect(existsSync(join(parts, "Cat avatar mouth open.png"))).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("uses a picture from the Prop Maker for a face filter, its see-through background and its name kept", async () => {
    const { page, errors } = await programPage();
    await saveProp(page, "Mr. Fox.png", disc, /^Saved “Mr. Fox” → saved in your Cam library \(/);
    await faceTab(page, "stretch");
    await page.getByRole("button", { name: "Use a picture from my Prop Maker…" }).click();
    const drawer = page.getByRole("dialog", { name: "My props" });
    await drawer.getByRole("button", { name: "Use for my face filter" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Picture ready. Click Next.");
    expect(await page.locator("#drawer").count()).toBe(0);
    expect(await page.locator(".stepline").textContent()).toBe("Step 2 of 4: Remove the background");
    await page.getByRole("button", { name: "Remove the background" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("This picture already has no background. Click Next.");

    // Step 4 shows the picture that is saved, 256 pixels square: the disc in the middle, see-through corners.
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Next" }).click();
    expect(await page.locator(".saved-preview figcaption").textContent()).toBe("This is what is saved");
    // The prop's name is a name, not a file name with an ending to take off.
    expect(await page.locator("#tab-facesimple").getByRole("textbox", { name: "Name" }).inputValue()).toBe("Mr. Fox");
    const pixel = (x: number, y: number) =>
      page.locator("#fsPreview").evaluate((c: HTMLCanvasElement, [x, y]) => Array.from(c.getContext("2d")!.getImageData(x, y, 1, 1).data), [x, y]);
    expect(await page.locator("#fsPreview").evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([256, 256]);
    expect((await pixel(128, 128))[3]).toBe(255);
    expect((await pixel(2, 2))[3]).toBe(0);

    // A prop whose file is gone says so.
    await page.evaluate(async () => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      await new Promise((done) => {
        const t = db.transaction("files", "readwrite");
        t.objectStore("files").clear();
        t.oncomplete = done;
      });
    });
    await page.getByRole("group", { name: "Steps" }).getByRole("button", { name: "1", exact: true }).click();
    await page.getByRole("button", { name: "Use a picture from my Prop Maker…" }).click();
    await drawer.getByRole("button", { name: "Use for my face filter" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("We could not read that picture. Try another one.");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("shows the drop panel on every stage that takes pictures, and sorts a drop by the drop rules", async () => {
    const { page, errors } = await programPage();
    /** Drags a file over the stage (or lets it go there) the way the browser reports it. */
    const drag = (stage: Locator, type: "dragenter" | "dragleave" | "drop", name = "cat.png") =>
      stage.evaluate(
        (el, [type, name]) => {
          const t = new DataTransfer();
          t.items.add(new File(["x"], name, { type: name.endsWith(".png") ? "image/png" : "text/plain" }));
          el.dispatchEvent(new DragEvent(type, { dataTransfer: t, bubbles: true, cancelable: true }));
        },
        [type, name] as const,
      );
    const check = async (stage: Locator) => {
      await drag(stage, "dragenter");
      await expect.poll(() => stage.locator(".droppanel").textContent()).toBe("Drop your picture herePNG, JPG or WebP");
      expect(await stage.getAttribute("class")).toContain("dragover");
      await drag(stage, "dragleave");
      await expect.poll(() => stage.locator(".droppanel").count()).toBe(0);
      expect(await stage.getAttribute("class")).not.toContain("dragover");
    };
    await check(page.locator("#tab-prop .stage"));
    await page.locator('#tabs [data-tab="bg"]').click();
    await check(page.locator("#tab-bg .stage"));
    await faceTab(page, "stretch");
    const fourStep = page.locator("#tab-facesimple .stage");
    await check(fourStep);
    await drag(fourStep, "dragenter");
    await drag(fourStep, "drop", "notes.txt");
    await expect.poll(() => toast(page)).toBe("“notes.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    expect(await fourStep.locator(".droppanel").count()).toBe(0);
    await olderMaker(page);
    await check(page.locator(".stage:has(#mmCanvas)"));
    expect(errors).toEqual([]);
    await page.close();

    const site = await websitePage();
    await site.page.locator('#tabs [data-tab="stretch"]').click();
    await check(site.page.locator(".stage:has(#smCanvas)"));
    expect(site.errors).toEqual([]);
    await site.page.close();
  }, 120_000);

  it("the four-step maker takes a picture dropped with a file it refuses, and the refusal is what stays said", async () => {
    const { page, errors } = await programPage();
    await faceTab(page, "stretch");
    await dropFiles(page.locator("#tab-facesimple .stage"), [
      { name: "hat.png", type: "image/png", bytes: hat },
      { name: "notes.txt", type: "text/plain", bytes: Buffer.from("hi") },
    ]);
    await expect.poll(() => page.locator(".stepline").textContent(), SLOW).toBe("Step 2 of 4: Remove the background");
    expect(await toast(page)).toBe("1 picture added. 1 left out. “notes.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    expect(await page.locator(".toast").getAttribute("class")).toContain("err");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("saves a project, opens it again to replace it, and opens nothing it cannot fully load", async () => {
    const { page, errors } = await programPage();
    await olderMaker(page);
    const maker = page.locator("#tab-mask");
    await pickStyle(maker, "1 · Pick a blank face", "Dog");
    await pickStyle(maker, "2 · Add hair (optional)", "Afro");
    await maker.getByRole("button", { name: "Full face kit" }).click();
    // The kit's nose is selected: a pig snout that changes colour when the teacher smiles.
    await maker.getByLabel("Style").selectOption({ label: "Pig snout" });
    await maker.getByLabel("Changes color when I smile").first().check();
    await maker.getByRole("textbox", { name: "Name" }).fill("Piggy");
    const built = await pieceList(page);
    expect(built).toContain("👃 Nose · Nose · 1");
    expect(built).toContain("💇 Afro hair · Whole face · 0");
    expect(built).toHaveLength(8);

    await maker.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved face filter “Piggy”");
    const path = await page.evaluate(async () => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      const index = await new Promise<{ items: { kind: string; path: string }[] }>((done) => {
        const r = db.transaction("meta").objectStore("meta").get("index");
        r.onsuccess = () => done(r.result);
      });
      return index.items.filter((i) => i.kind === "mask").map((i) => i.path);
    });
    expect(path).toEqual(["masks/character/Piggy.mask.json"]);

    await maker.getByRole("button", { name: "Clear everything" }).click();
    await expect.poll(() => maker.getByText("Nothing yet. Pick a blank face, then add hair and face parts from the left.").count()).toBe(1);
    const openSaved = async () => {
      await maker.getByRole("button", { name: "Open my saved avatars…" }).click();
      await page.getByRole("dialog", { name: "My saved avatars" }).getByRole("button", { name: "Open to edit" }).click();
    };
    await openSaved();
    await expect.poll(() => toast(page), SLOW).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
    expect((await pieceList(page)).sort()).toEqual([...built].sort());
    expect(await maker.getByRole("textbox", { name: "Name" }).inputValue()).toBe("Piggy");
    expect(await maker.getByLabel("Replace the saved copy").isChecked()).toBe(true);
    await maker.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved face filter “Piggy” (replaced the earlier saved copy)");


    // A file that cannot be opened here leaves the screen as it is.
    const rewrite = (change: string) =>
      page.evaluate(async ([file, change]) => {
        const db = await new Promise<IDBDatabase>((done) => {
          const r = indexedDB.open("qv-studio", 1);
          r.onsuccess = () => done(r.result);
        });
        const read = await new Promise<Blob>((done) => {
          const r = db.transaction("files").objectStore("files").get(file);
          r.onsuccess = () => done(r.result as Blob);
        });
        const project = JSON.parse(await read.text());
        if (change === "stretch") project.mode = "stretch";
        else project.pieces.push({ kind: "image", name: "Sticker", image: "data:image/svg+xml;base64,PHN2Zz4=" });
        await new Promise<void>((done) => {
          const t = db.transaction("files", "readwrite");
          t.objectStore("files").put(new Blob([JSON.stringify(project)], { type: "application/json" }), file);
          t.oncomplete = () => done();
        });
      }, ["masks/character/Piggy.mask.json", change] as const);
    await maker.getByRole("button", { name: "Clear everything" }).click();
    await maker.getByRole("button", { name: "Full face kit" }).click();
    const onScreen = await pieceList(page);
    for (const [change, words] of [
      ["stretch", "This face filter was made with an older test tool and cannot be opened here. Make a new one in the Face Filter Maker."],
      ["svg", "Could not open that face filter: “Piggy.mask.json”: a picture in it is not a PNG, JPEG or WebP picture"],
    ] as const) {
      await rewrite(change);
      await openSaved();
      await expect.poll(() => toast(page), SLOW).toBe(words);
      expect(await pieceList(page)).toEqual(onScreen);
      await page.getByRole("dialog", { name: "My saved avatars" }).getByRole("button", { name: "Close" }).click();
    }
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);
});

describe("the avatar maker as a website", () => {
  it("keeps each mode's unsaved work while the teacher switches between tabs 2 and 3", async () => {
    const { page, errors } = await websitePage();
    await page.locator('#tabs [data-tab="mask"]').click();
    await page.getByRole("button", { name: "Full face kit" }).click();
    expect(await pieceList(page)).toHaveLength(6);
    await page.locator('#tabs [data-tab="stretch"]').click();
    const mask = png(300, 360, (x, y) => {
      if ([[100, 140, 22], [200, 140, 22], [150, 250, 30]].some(([cx, cy, r]) => Math.hypot(x - cx, y - cy) < r)) return [0, 0, 0, 0];
      return Math.hypot((x - 150) / 145, (y - 180) / 175) < 1 ? [40, 200, 60, 255] : [0, 0, 0, 0];
    });
    await page.locator("#smFile").setInputFiles({ name: "frog.png", mimeType: "image/png", buffer: mask });
    await expect.poll(() => toast(page), SLOW).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    const foreheadGreen = () =>
      page.evaluate(() => {
        const d = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(360, 252, 1, 1).data;
        return d[1] > 150 && d[0] < 120 && d[2] < 120;
      });
    await expect.poll(foreheadGreen, SLOW).toBe(true);

    await page.locator('#tabs [data-tab="mask"]').click();
    expect(await page.locator("#mmCanvas").isVisible()).toBe(true);
    expect(await pieceList(page)).toHaveLength(6);
    await page.locator('#tabs [data-tab="stretch"]').click();
    await expect.poll(foreheadGreen, SLOW).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("shows the blank faces and hair as pictures in their own colours, each pick replacing the last", async () => {
    const { page, errors } = await websitePage();
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    const faces = maker.getByRole("group", { name: "1 · Pick a blank face" });
    const hair = maker.getByRole("group", { name: "2 · Add hair (optional)" });
    expect(await faces.getByRole("button").count()).toBe(13);
    expect(await hair.getByRole("button").count()).toBe(16);
    /** A pixel of a gallery picture (84 × 96), with the picture's size. */
    const pixel = (group: Locator, style: string, x: number, y: number) =>
      group
        .getByRole("button", { name: style, exact: true })
        .locator("img")
        .evaluate(async (img: HTMLImageElement, [x, y]) => {
          await img.decode();
          const c = document.createElement("canvas");
          c.width = img.naturalWidth;
          c.height = img.naturalHeight;
          const g = c.getContext("2d")!;
          g.drawImage(img, 0, 0);
          return [c.width, c.height, ...g.getImageData(x, y, 1, 1).data.slice(0, 3)];
        }, [x, y] as const);
    // The face's middle, and 1.3 units above it where every cap of hair is and no face is.
    for (const [group, style, y, rgb] of [
      [faces, "Cat", 49, [0xf0, 0xa0, 0x4b]],
      [faces, "Robot", 49, [0x9f, 0xb1, 0xc1]],
      [hair, "Afro", 49, [0xe9, 0xb9, 0x8f]],
      [hair, "Afro", 27, [0x1a, 0x1a, 0x1a]],
      [hair, "Pigtails", 27, [0xf2, 0xc1, 0x4e]],
      [hair, "Mohawk", 27, [0xff, 0xd2, 0x3f]],
    ] as const) {
      const got = await pixel(group, style, 42, y);
      expect(got.slice(0, 2), style).toEqual([84, 96]);
      got.slice(2).forEach((v, i) => expect(Math.abs(v - rgb[i]), `${style} at y ${y}`).toBeLessThanOrEqual(3));
    }

    await pickStyle(maker, "1 · Pick a blank face", "Cat");
    await pickStyle(maker, "1 · Pick a blank face", "Panda");
    await pickStyle(maker, "2 · Add hair (optional)", "Afro");
    await pickStyle(maker, "2 · Add hair (optional)", "Two braids");
    expect(await pieceList(page)).toEqual(["💇 Two braids hair · Whole face · 0", "🐱 Panda face · Whole face · 0"]);
    expect(await faces.getByRole("button", { name: "Cat", exact: true }).getAttribute("aria-pressed")).toBe("false");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("draws each ear style with an outline of its own", async () => {
    const { page, errors } = await websitePage();
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    await maker.getByRole("button", { name: "Pair of ears" }).click();
    // The left ear is selected; its pixels in the ear colour on the left half of the stage.
    const leftEar = () =>
      page.evaluate(() => {
        const d = (document.getElementById("mmCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(0, 0, 360, 720).data;
        const out: number[] = [];
        for (let i = 0; i < d.length; i += 4) if (Math.abs(d[i] - 0xb9) <= 6 && Math.abs(d[i + 1] - 0x77) <= 6 && Math.abs(d[i + 2] - 0x2f) <= 6) out.push(i / 4);
        return out;
      });
    // The share of the pixels either of two masks covers that only one of them does.
    const apart = (a: number[], b: number[]) => {
      const B = new Set(b);
      const both = a.filter((i) => B.has(i)).length;
      return 1 - both / (a.length + b.length - both);
    };
    let last: number[] = [];
    await expect.poll(async () => (last = await leftEar()).length, SLOW).toBeGreaterThan(500);
    const masks = new Map<string, number[]>([["Cat", last]]);
    for (const style of ["Bunny", "Bear", "Elf", "Floppy dog"]) {
      await maker.getByLabel("Style").selectOption({ label: style });
      // The edges of one outline may shift by a pixel between frames (the canvas can move from
      // the GPU to the processor as it is read): wait for a new outline, not for any change.
      const before = last;
      await expect.poll(async () => apart((last = await leftEar()), before), SLOW).toBeGreaterThan(0.1);
      expect(last.length, style).toBeGreaterThan(500);
      masks.set(style, last);
    }
    // Any two styles differ in at least a tenth of the pixels either covers.
    const names = [...masks.keys()];
    for (const a of names) for (const b of names) if (a < b) expect(apart(masks.get(a)!, masks.get(b)!), `${a} and ${b}`).toBeGreaterThan(0.1);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("opens a saved avatar from the library tab's Edit", async () => {
    const { page, errors } = await websitePage();
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    await maker.getByRole("button", { name: "Full face kit" }).click();
    const built = await pieceList(page);
    await maker.getByRole("textbox", { name: "Name" }).fill("Kit face");
    await maker.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toMatch(/^Saved face filter “Kit face”/);
    await maker.getByRole("button", { name: "Clear everything" }).click();
    expect(await pieceList(page)).toEqual([]);
    await page.locator('#tabs [data-tab="lib"]').click();
    await page.locator("#tab-lib").getByRole("article", { name: "Kit face" }).getByRole("button", { name: "Edit" }).click();
    await expect.poll(() => page.locator("#mmCanvas").isVisible(), SLOW).toBe(true);
    await expect.poll(() => toast(page), SLOW).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
    expect((await pieceList(page)).sort()).toEqual([...built].sort());
    expect(await maker.getByRole("textbox", { name: "Name" }).inputValue()).toBe("Kit face");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("takes every picture dropped outside the stage, refuses a paste, and knows its own thumbnails wherever they are let go", async () => {
    const { page, errors } = await websitePage();
    await saveProp(page, "party_hat.png", hat, /^Saved “Party hat” \(saved in this browser only/);
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    // Two pictures dropped on the panel, outside the stage: a picture piece each.
    const pictures = [
      { name: "left.png", b64: hat.toString("base64") },
      { name: "right.png", b64: disc.toString("base64") },
    ];
    const transfer = (files: { name: string; b64: string }[]) => {
      const t = new DataTransfer();
      for (const f of files) t.items.add(new File([Uint8Array.from(atob(f.b64), (c) => c.charCodeAt(0))], f.name, { type: "image/png" }));
      return t;
    };
    await maker.locator(".panel").first().evaluate((panel, [files, make]) => {
      const t = new Function(`return (${make})`)()(files);
      panel.dispatchEvent(new DragEvent("drop", { dataTransfer: t, bubbles: true, cancelable: true }));
    }, [pictures, transfer.toString()] as const);
    await expect.poll(async () => (await pieceList(page)).length, SLOW).toBe(2);
    expect((await pieceList(page)).map((p) => p.split(" · ")[0]).sort()).toEqual(["🖼 left", "🖼 right"]);

    // A pasted picture is not taken here.
    await page.evaluate(([files, make]) => {
      const t = new Function(`return (${make})`)()(files);
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: t, bubbles: true, cancelable: true }));
    }, [pictures.slice(0, 1), transfer.toString()] as const);
    await expect.poll(() => toast(page), SLOW).toBe("Switch to the Prop Maker, Face Filter Maker or Background Maker to paste a picture.");
    expect(await pieceList(page)).toHaveLength(2);

    // A strip thumbnail let go over the panel is not taken for an empty drop; on the stage it is a piece.
    const thumb = maker.getByRole("button", { name: "Party hat", exact: true });
    await thumb.dragTo(maker.getByRole("heading").first());
    await thumb.dragTo(page.locator("#mmCanvas"));
    await expect.poll(async () => (await pieceList(page)).length, SLOW).toBe(3);
    expect(await toast(page)).toBe("Switch to the Prop Maker, Face Filter Maker or Background Maker to paste a picture.");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("says which dropped files were left out once each maker has taken the rest, and holds a chosen picture to the drop rules", async () => {
    const { page, errors } = await websitePage();
    const picture = { name: "hat.png", type: "image/png", bytes: hat };
    const leftOut = (name: string) => `1 picture added. 1 left out. “${name}” is not a picture we can use. Please use a PNG, JPG or WebP picture.`;

    // Background maker, dropped outside its stage: the picture becomes the base.
    await page.locator('#tabs [data-tab="bg"]').click();
    await dropFiles(page.locator("#tab-bg .panel").first(), [picture, { name: "notes.txt", type: "text/plain", bytes: Buffer.from("hi") }]);
    const middle = () => page.locator("#tab-bg .bg-stage canvas").evaluate((c: HTMLCanvasElement) => [...c.getContext("2d")!.getImageData(c.width / 2, c.height / 2, 1, 1).data]);
    await expect.poll(async () => (await middle()).slice(0, 3), SLOW).toEqual([40, 90, 220]);
    expect(await toast(page)).toBe(leftOut("notes.txt"));

    // Drawn-face maker: one picture piece, then the refusal.
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    await dropFiles(maker.locator(".panel").first(), [picture, { name: "anim.gif", type: "image/gif", bytes: Buffer.from("GIF89a") }]);
    await expect.poll(async () => (await pieceList(page)).length, SLOW).toBe(1);
    expect(await toast(page)).toBe(leftOut("anim.gif"));

    // "Add my own picture…" refuses what a drop would refuse, in the same words.
    const choose = maker.getByLabel("Add my own picture…");
    await choose.setInputFiles({ name: "anim.gif", mimeType: "image/gif", buffer: Buffer.from("GIF89a") });
    await expect.poll(() => toast(page), SLOW).toBe("“anim.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    await choose.setInputFiles({ name: "empty.png", mimeType: "image/png", buffer: Buffer.alloc(0) });
    await expect.poll(() => toast(page), SLOW).toBe("1 file was left out (not a PNG, JPG or WebP picture, or too big).");
    expect(await pieceList(page)).toHaveLength(1);
    await choose.setInputFiles({ name: "party.png", mimeType: "image/png", buffer: disc });
    await expect.poll(async () => (await pieceList(page)).length, SLOW).toBe(2);
    expect(await toast(page)).toBe("Picture added.");

    // Stretch mode: the picture is added beside nothing else, then the refusal.
    await page.locator('#tabs [data-tab="stretch"]').click();
    await dropFiles(page.locator("#tab-mask .panel").first(), [picture, { name: "notes.txt", type: "text/plain", bytes: Buffer.from("hi") }]);
    await expect.poll(async () => (await pieceList(page)).length, SLOW).toBe(1);
    expect(await toast(page)).toBe(leftOut("notes.txt"));
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("puts a library prop on the head, sizes it with its handles, also turned, and gives it a picture swap", async () => {
    const { page, errors } = await websitePage();
    await saveProp(page, "party_hat.png", hat, /^Saved “Party hat” \(saved in this browser only/);
    await saveProp(page, "red_disc.png", disc, /^Saved “Red disc” \(saved in this browser only/);
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    await maker.getByRole("searchbox", { name: "Search props" }).fill("zebra");
    expect(await maker.getByText("No props match.").count()).toBe(1);
    await maker.getByRole("searchbox", { name: "Search props" }).fill("");
    await maker.getByRole("button", { name: "Party hat", exact: true }).click();
    // A hat goes on top of the head.
    await expect.poll(() => pieceList(page), SLOW).toEqual(["🖼 Party hat · Top of head · 0"]);

    // The size handle at the box's bottom-right corner, dragged twice as far from the centre.
    const stage = page.locator("#mmCanvas");
    const box = (await stage.boundingBox())!;
    const at = (x: number, y: number) => [box.x + (x * box.width) / 720, box.y + (y * box.height) / 720] as const;
    const [cx, cy] = [360, 352 - 1.35 * 140];
    await page.mouse.move(...at(cx + 84, cy + 84));
    await page.mouse.down();
    await page.mouse.move(...at(cx + 126, cy + 126), { steps: 4 });
    await page.mouse.move(...at(cx + 168, cy + 168), { steps: 4 });
    await page.mouse.up();
    await expect.poll(async () => Number(await maker.getByRole("slider", { name: "Wider / narrower" }).inputValue()), SLOW).toBeCloseTo(2.4, 1);
    expect(Number(await maker.getByRole("slider", { name: "Taller / shorter" }).inputValue())).toBeCloseTo(2.4, 1);

    // A picture swap: picked from the strip while the slot waits for it.
    const smiling = maker.getByRole("list", { name: "Change picture when…" }).locator("li").filter({ hasText: "Smiling" });
    await smiling.getByRole("button", { name: "Pick" }).click();
    expect(await maker.getByText("now click a prop on the left").count()).toBeGreaterThan(0);
    await maker.getByRole("button", { name: "Red disc", exact: true }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Picture swap added. Press the matching button under the head to test it.");
    expect(await maker.getByRole("list", { name: "Reactions" }).locator("li").allTextContents()).toEqual(["Smiles → changes picture (Red disc) ✕"]);
    expect(await pieceList(page)).toEqual(["🖼 Party hat · Top of head · 1"]);
    // Shown while the smile is on: the hat's blue gives way to the disc's red.
    // (beside the attach point drawn on the anchor itself)
    const colourAt = () => stage.evaluate((c: HTMLCanvasElement) => [...c.getContext("2d")!.getImageData(390, 352 - 1.35 * 140 + 30, 1, 1).data]);
    expect((await colourAt())[2]).toBeGreaterThan(150);
    await maker.getByRole("button", { name: "Smile", exact: true }).click();
    await expect.poll(async () => (await colourAt())[0], SLOW).toBeGreaterThan(150);

    // Turned a quarter, the width square sits below the centre and sizes along the turned width.
    await maker.getByRole("slider", { name: "Tilt" }).fill("90");
    await page.mouse.move(...at(cx, cy + 168));
    await page.mouse.down();
    await page.mouse.move(...at(cx, cy + 189), { steps: 4 });
    await page.mouse.move(...at(cx, cy + 210), { steps: 4 });
    await page.mouse.up();
    await expect.poll(async () => Number(await maker.getByRole("slider", { name: "Wider / narrower" }).inputValue()), SLOW).toBeCloseTo(3, 1);
    expect(Number(await maker.getByRole("slider", { name: "Taller / shorter" }).inputValue())).toBeCloseTo(2.4, 1);
    expect(Number(await maker.getByRole("slider", { name: "Tilt" }).inputValue())).toBe(90);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);
});
