import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { fakeWebcamArgs } from "./chromium.mjs";
import { openStudio, paste, startSite, toastText, type Site } from "./studio_site";

// The studio's stretch face filters as a website: lining a picture up by hand, the fit settings,
// the preview expressions, saving and opening projects, ready-made filters, a saved avatar as the
// face picture, the test dummy picture, and the teacher's face photo from a file or the camera.

const ASTRONAUT = resolve(__dirname, "../../build/test-media/astronaut.png");
const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
// Anything the page does with a picture or the face tracker may wait long for the processor.
const SLOW = { timeout: 60_000 };

let site: Site;
let browser: Browser;

beforeAll(async () => {
  site = await startSite();
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

/** A green mask, 300 x 360, with two eye holes and a mouth hole. */
const holeMask = png(300, 360, (x, y) => {
  if ([[100, 140, 22], [200, 140, 22], [150, 250, 30]].some(([cx, cy, r]) => Math.hypot(x - cx, y - cy) < r)) return [0, 0, 0, 0];
  return Math.hypot((x - 150) / 145, (y - 180) / 175) < 1 ? [40, 200, 60, 255] : [0, 0, 0, 0];
});

/** An orange disc without holes: nothing to line up by itself. */
const disc = png(300, 300, (x, y) => (Math.hypot(x - 150, y - 150) < 140 ? [240, 140, 40, 255] : [0, 0, 0, 0]));

/** A green face drawn on the 1024 x 1280 test dummy, mouth closed. */
const onDummy = png(1024, 1280, (x, y) => (Math.hypot((x - 512) / 420, (y - 600) / 560) < 1 ? [40, 200, 60, 255] : [0, 0, 0, 0]));

async function stretchTab(page: Page): Promise<void> {
  await page.locator('#tabs [data-tab="stretch"]').click();
  await page.locator("#smCanvas").waitFor();
}

async function upload(page: Page, name: string, buffer: Buffer): Promise<void> {
  await page.locator("#smFile").setInputFiles({ name, mimeType: "image/png", buffer });
}

/** Whether the stage pixel is the mask's green. */
const green = (page: Page, x: number, y: number) =>
  page.evaluate(([x, y]) => {
    const d = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(x, y, 1, 1).data;
    return d[1] > 150 && d[0] < 120 && d[2] < 120;
  }, [x, y]);

/** Presses a point of a dialog's picture (in its canvas pixels): the nearest dot jumps there. */
async function press(page: Page, canvas: string, x: number, y: number): Promise<void> {
  const box = (await page.locator(canvas).boundingBox())!;
  await page.mouse.click(box.x + x, box.y + y);
}

/** The studio library's index and files in the browser's database. */
function stored(page: Page) {
  return page.evaluate(async () => {
    const db = await new Promise<IDBDatabase>((done) => {
      const r = indexedDB.open("qv-studio", 1);
      r.onsuccess = () => done(r.result);
    });
    const get = (store: string, key: string) =>
      new Promise<unknown>((done) => {
        const r = db.transaction(store).objectStore(store).get(key);
        r.onsuccess = () => done(r.result);
      });
    const index = (await get("meta", "index")) as { items: { name: string; path: string; mode: string; prefab: boolean }[] } | undefined;
    const files: Record<string, string> = {};
    for (const item of index?.items ?? []) {
      const blob = (await get("files", item.path)) as Blob | undefined;
      if (blob) files[item.path] = await blob.text();
    }
    const photo = !!(await get("files", "masks/_my-face.jpg")) && !!(await get("files", "masks/_my-face.json"));
    db.close();
    return { items: index?.items ?? [], files, photo };
  });
}

describe("lining a face filter up", () => {
  it("asks for the dots when a picture has no holes, refuses dots in a line, and fits by the dots", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "disc.png", disc);
    const dialog = page.getByRole("dialog", { name: "Line up your face filter" });
    await expect.poll(() => dialog.locator("p").textContent(), SLOW).toContain("Drag the two blue dots onto your picture’s eyes");
    // The picture shows at 1.2 times its size: default dots at (122, 137), (238, 137) and (180, 245).
    await press(page, "#fitCanvas", 180, 200);
    await press(page, "#fitCanvas", 180, 150);
    await press(page, "#fitCanvas", 180, 120);
    await press(page, "#fitCanvas", 120, 120);
    await press(page, "#fitCanvas", 240, 120);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => toastText(page)).toBe("The two eyes and the mouth need to be in different places.");
    expect(await dialog.count()).toBe(1);
    await press(page, "#fitCanvas", 180, 240);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => toastText(page)).toBe("Face filter lined up. Try the buttons under the head, or open the camera.");
    expect(await dialog.count()).toBe(0);
    // The disc's eyes (100 and 200 picture pixels across) now sit on the stage's eyes, 140 pixels apart.
    const orange = (x: number, y: number) =>
      page.evaluate(([x, y]) => {
        const d = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(x, y, 1, 1).data;
        return d[0] > 200 && d[1] > 100 && d[1] < 170 && d[2] < 80;
      }, [x, y]);
    await expect.poll(() => orange(360, 352), SLOW).toBe(true);
    // No holes to find: the dialog comes back for the dots.
    await page.getByRole("button", { name: "Fit automatically" }).click();
    await expect.poll(() => toastText(page)).toBe("No eye or mouth holes found. Drag the dots onto the eyes and mouth instead.");
    await expect.poll(() => dialog.locator("p").textContent()).toBe("Drag a dot to move it. Blue dots are the eyes, the red dot is the mouth.");
    await dialog.getByRole("button", { name: "Find eyes & mouth for me" }).click();
    await expect.poll(() => toastText(page)).toBe("No eye or mouth holes found in this picture. Drag the dots onto its eyes and mouth.");
    await dialog.getByRole("button", { name: "Cancel" }).click();
    expect(errors).toEqual([]);
    await page.close();
  });

  it("shrinks the outline around holes that stay put, frees the whole filter, and locks the fit", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    const cheek: [number, number] = [360 + Math.round(1.38 * 140), 352 + Math.round(0.55 * 140)];
    await expect.poll(() => green(page, ...cheek), SLOW).toBe(true);
    await page.getByRole("slider", { name: "Shrink ⟷ expand" }).fill("0.5");
    await expect.poll(() => green(page, ...cheek), SLOW).toBe(false);
    // The holes stay on the stage's eyes and mouth.
    expect(await green(page, 290, 352)).toBe(false);
    expect(await green(page, 430, 352)).toBe(false);
    expect(await green(page, 360, 352 + 154)).toBe(false);
    expect(await green(page, 360, 352 - 60)).toBe(true);

    await page.getByRole("button", { name: "🔒 Lock in this fit" }).click();
    await expect.poll(() => toastText(page)).toBe("Locked in. Save the face filter, or unlock to change it.");
    const locked = page.getByText("🔒 Locked in. This face filter is fitted to your face.");
    expect(await locked.count()).toBe(1);
    const pinned = page.getByRole("checkbox", { name: "Keep the eye and mouth holes on my eyes and mouth" });
    expect(await pinned.isChecked()).toBe(true);
    // A free-mode slider frees the filter and unlocks it: the whole face filter moves off the eyes.
    await page.getByRole("slider", { name: "Left ⟷ Right" }).fill("0.3");
    expect(await pinned.isChecked()).toBe(false);
    expect(await locked.count()).toBe(0);
    await expect.poll(() => green(page, 290, 352), SLOW).toBe(true);
    expect(await page.getByText("Free mode: the tools below move, rotate and stretch the WHOLE face filter").count()).toBe(1);
    await page.getByRole("button", { name: "Reset size" }).click();
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).inputValue()).toBe("1");
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("the preview", () => {
  it("lines up a picture drawn on the test dummy and opens a dark mouth when the mouth opens", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "dummy.png", onDummy);
    await expect.poll(() => toastText(page), SLOW).toBe("This picture was made on the test dummy, so it lined itself up. Fine-tune it below.");
    await expect.poll(() => green(page, 340, 520), SLOW).toBe(true);
    // Watch every frame of the opening: the mouth (0, 1.2 units) turns the opening's colour.
    const sawMouth = await page.evaluate(async () => {
      const g = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!;
      Array.from(document.querySelectorAll("button")).find((b) => b.textContent === "Open mouth")!.click();
      const start = performance.now();
      let seen = false;
      while (!seen && performance.now() - start < 3000) {
        await new Promise((r) => requestAnimationFrame(r));
        const d = g.getImageData(340, 520, 1, 1).data;
        seen = Math.abs(d[0] - 0x6b) < 12 && Math.abs(d[1] - 0x1f) < 12 && Math.abs(d[2] - 0x3a) < 12;
      }
      return seen;
    });
    expect(sawMouth).toBe(true);
    // The envelope ends and the face closes its mouth again.
    await expect.poll(() => green(page, 340, 520), SLOW).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("downloads the test dummy picture at 1024 x 1280", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download the test dummy picture" }).click()]);
    expect(download.suggestedFilename()).toBe("Brindlemoss-test-dummy.png");
    const bytes = readFileSync((await download.path())!);
    expect(bytes.subarray(1, 4).toString("ascii")).toBe("PNG");
    expect([bytes.readUInt32BE(16), bytes.readUInt32BE(20)]).toEqual([1024, 1280]);
    expect(await toastText(page)).toBe("Test dummy picture downloaded.");
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("saved and ready-made face filters", () => {
  it("saves a fitted filter, opens it again with its fit and replaces it", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toContain("Found your face filter’s eye and mouth holes");
    const shrink = page.getByRole("slider", { name: "Shrink ⟷ expand" });
    await shrink.fill("0.7");
    await page.getByRole("textbox", { name: "Name" }).fill("Frog");
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Saved face filter “Frog” \(saved in this browser only/);
    await shrink.fill("1.3");
    await page.getByRole("button", { name: "Open a saved face filter…" }).click();
    const drawer = page.getByRole("dialog", { name: "My saved tester face filters" });
    await drawer.getByRole("button", { name: "Open to edit" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
    expect(await shrink.inputValue()).toBe("0.7");
    expect(await page.getByRole("checkbox", { name: "Replace the saved copy" }).isChecked()).toBe(true);
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Saved face filter “Frog” \(replaced the earlier saved copy\)/);
    const lib = await stored(page);
    expect(lib.items.map((i) => [i.name, i.path, i.mode, i.prefab])).toEqual([["Frog", "masks/stretch/Frog.mask.json", "stretch", false]]);
    const piece = JSON.parse(lib.files["masks/stretch/Frog.mask.json"]).pieces[0];
    expect(piece).toMatchObject({ warp: true, adj: { s: 0.7, free: false }, soft: 35, mouthFill: null });
    expect(piece.marks.eL[0]).toBeLessThan(piece.marks.eR[0]);

    // Deleting the opened project takes it out of the library and clears the screen.
    const asked: string[] = [];
    page.on("dialog", (d) => {
      asked.push(d.message());
      void d.accept();
    });
    await page.getByRole("button", { name: "Delete this project" }).click();
    await expect.poll(() => toastText(page)).toBe("Deleted");
    expect(asked).toEqual(["Delete the saved face filter “Frog” from your library and clear this screen?"]);
    expect((await stored(page)).items).toEqual([]);
    await expect.poll(() => page.getByText("Nothing yet. Upload a face picture, or click one of your pictures on the left.").count()).toBe(1);
    await page.getByRole("button", { name: "Delete this project" }).click();
    await expect.poll(() => toastText(page)).toBe("There is nothing to delete yet.");
    // Unsaved work is only cleared, after asking.
    await page.getByRole("button", { name: "Nose", exact: true }).click();
    await page.getByRole("button", { name: "Delete this project" }).click();
    await expect.poll(() => toastText(page)).toBe("Cleared");
    expect(asked.at(-1)).toBe("This face filter has not been saved. Clear it and start over?");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("saves as its preview the filter on the dummy as the stage draws it", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toContain("Found your face filter’s eye and mouth holes");
    // The preview has no soft edges; neither has the stage then.
    await page.getByRole("slider", { name: "Soft edges" }).fill("0");
    await expect.poll(() => green(page, 360, 352 - 60), SLOW).toBe(true);
    await page.getByRole("textbox", { name: "Name" }).fill("Frog");
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Saved face filter “Frog”/);
    // Each pixel of the 256-pixel preview (frame at (128, 0.43 × 256), unit 0.22 × 256) against the
    // stage's pixel at the same face point (frame at (360, 352), unit 140): green in both or neither.
    const got = await page.evaluate(async () => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      const get = (store: string, key: string) =>
        new Promise<unknown>((done) => {
          const r = db.transaction(store).objectStore(store).get(key);
          r.onsuccess = () => done(r.result);
        });
      const index = (await get("meta", "index")) as { items: { preview: string }[] };
      const blob = (await get("files", index.items[0].preview)) as Blob;
      db.close();
      const bitmap = await createImageBitmap(blob);
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext("2d")!;
      g.drawImage(bitmap, 0, 0);
      const pre = g.getImageData(0, 0, c.width, c.height).data;
      const stage = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(0, 0, 720, 720).data;
      const isGreen = (d: Uint8ClampedArray, i: number) => d[i + 1] > 150 && d[i] < 120 && d[i + 2] < 120;
      let agree = 0,
        all = 0,
        greenHere = 0;
      for (let y = 0; y < 256; y++)
        for (let x = 0; x < 256; x++) {
          const u = (x + 0.5 - 128) / (0.22 * 256),
            v = (y + 0.5 - 0.43 * 256) / (0.22 * 256);
          const sx = Math.floor(360 + u * 140),
            sy = Math.floor(352 + v * 140);
          if (sx < 0 || sy < 0 || sx >= 720 || sy >= 720) continue;
          const a = isGreen(pre, (y * 256 + x) * 4),
            b = isGreen(stage, (sy * 720 + sx) * 4);
          all++;
          if (a === b) agree++;
          if (b) greenHere++;
        }
      return { size: [c.width, c.height], agree: agree / all, green: greenHere / all };
    });
    expect(got.size).toEqual([256, 256]);
    // The frog covers a good part of the square, and the preview shows it where the stage does.
    expect(got.green).toBeGreaterThan(0.2);
    expect(got.agree).toBeGreaterThan(0.97);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("adds ready-made face filter files, refuses others, and opens one as a copy", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    expect(await page.getByText("No ready-made face filters yet.").count()).toBe(1);
    const picture = `data:image/png;base64,${holeMask.toString("base64")}`;
    const file = { type: "mask", mode: "stretch", pieces: [{ kind: "image", role: "face", image: picture, warp: true, marks: { eL: [100, 140], eR: [200, 140], M: [150, 250] } }] };
    const input = page.locator("#smReadyMade");
    await input.setInputFiles({ name: "bad.json", mimeType: "application/json", buffer: Buffer.from('{"hello": 1}') });
    await expect.poll(() => toastText(page)).toBe("Could not add “bad.json”: this is not a face filter file");
    const remote = { ...file, pieces: [{ ...file.pieces[0], image: "https://example.com/x.png" }] };
    await input.setInputFiles([
      { name: "Owl.mask.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(file)) },
      { name: "far.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(remote)) },
    ]);
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Added 1 face filter file\(s\) \(saved in this browser only/);
    const lib = await stored(page);
    expect(lib.items.map((i) => [i.name, i.path, i.prefab])).toEqual([["Owl", "masks/prefab/Owl.mask.json", true]]);
    await page.getByRole("button", { name: "Owl" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Ready-made face filter loaded. Fine-tune it to your face, then save your own copy.");
    expect(await page.getByRole("checkbox", { name: "Replace the saved copy" }).count()).toBe(0);
    await expect.poll(() => green(page, 360, 352 - 60), SLOW).toBe(true);
    await page.getByRole("button", { name: "Save into the ready-made face filters folder (for the packs teachers download)" }).click();
    await expect.poll(async () => (await stored(page)).items.length, SLOW).toBe(2);
    expect((await stored(page)).items.every((i) => i.prefab)).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("an avatar as the face picture", () => {
  it("draws a saved avatar on the test dummy frame, asks before replacing the picture, and names a broken avatar", async () => {
    const { page, errors } = await openStudio(browser, site);
    const asked: string[] = [];
    let agree = false;
    page.on("dialog", (d) => {
      asked.push(d.message());
      void (agree ? d.accept() : d.dismiss());
    });
    // A cat avatar with the full face kit, saved by the character mode of tab 2.
    await page.locator('#tabs [data-tab="mask"]').click();
    const maker = page.locator("#tab-mask");
    await maker.getByRole("group", { name: "1 · Pick a blank face" }).getByRole("button", { name: "Cat", exact: true }).click();
    await maker.getByRole("button", { name: "Full face kit" }).click();
    await maker.getByRole("textbox", { name: "Name" }).fill("Kitty");
    await maker.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Saved face filter “Kitty”/);

    await stretchTab(page);
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toContain("Found your face filter’s eye and mouth holes");
    await expect.poll(() => green(page, 360, 292), SLOW).toBe(true);
    // Saying no keeps the picture on the head.
    await page.getByRole("button", { name: "Avatar: Kitty" }).click();
    await expect.poll(() => asked, SLOW).toEqual(["Replace the picture on the head now with this avatar?"]);
    expect(await green(page, 360, 292)).toBe(true);

    agree = true;
    await page.getByRole("button", { name: "Use an avatar I made…" }).click();
    const drawer = page.getByRole("dialog", { name: "My saved avatars" });
    await drawer.getByRole("button", { name: "Use as my stretch picture" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("This picture was made on the test dummy, so it lined itself up. Fine-tune it below.");
    expect(asked).toHaveLength(2);
    expect(await drawer.count()).toBe(0);
    // The avatar's blue irises sit on the stage's eyes, 70 pixels either side of (360, 352).
    const blue = (x: number, y: number) =>
      page.evaluate(([x, y]) => {
        const d = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(x - 10, y - 10, 21, 21).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4) if (d[i + 2] > 150 && d[i] < 120) n++;
        return n;
      }, [x, y]);
    await expect.poll(() => blue(290, 352), SLOW).toBeGreaterThan(40);
    expect(await blue(430, 352)).toBeGreaterThan(40);
    expect(await blue(360, 292)).toBe(0);
    expect(await green(page, 360, 292)).toBe(false);

    // A saved avatar whose file was spoilt is refused with the reason; the head keeps its picture.
    await page.evaluate(async (file) => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      await new Promise<void>((done) => {
        const t = db.transaction("files", "readwrite");
        t.objectStore("files").put(new Blob(["{ not json"], { type: "application/json" }), file);
        t.oncomplete = () => done();
      });
      db.close();
    }, "masks/character/Kitty.mask.json");
    await page.getByRole("button", { name: "Avatar: Kitty" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Could not use that avatar: this is not a face filter file");
    expect(await blue(290, 352)).toBeGreaterThan(40);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("the teacher's face photo", () => {
  it("keeps a photo whose dot was moved as a three-point photo, redoes the points, tests, matches skin and deletes", async () => {
    const { page, errors } = await openStudio(browser, site);
    page.on("dialog", (d) => void d.accept());
    await stretchTab(page);
    await page.getByRole("button", { name: "Test: use my own face photo as the face filter" }).click();
    await expect.poll(() => toastText(page)).toBe("Take or upload your face photo first (step 1).");
    await page.locator("#smPhoto").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: readFileSync(ASTRONAUT) });
    const dialog = page.getByRole("dialog", { name: "Your face photo" });
    await expect.poll(() => dialog.locator("p").textContent(), SLOW).toContain("We found your face!");
    // Moving the mouth dot by more than 4 pixels leaves the measured face behind.
    const dots = (await page.evaluate(() => {
      const c = document.getElementById("photoCanvas") as HTMLCanvasElement;
      return [c.width, c.height];
    })) as [number, number];
    await press(page, "#photoCanvas", dots[0] / 2, dots[1] * 0.9);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Your face photo is saved (from your three points). Every face filter will be fitted to it.");
    const status = page.locator("#smPhotoStatus");
    expect(await status.textContent()).toBe("Photo saved from your three points.");
    expect((await stored(page)).photo).toBe(true);
    expect(await page.getByRole("button", { name: "Take a new photo" }).count()).toBe(1);
    // Its thumbnail is made with it: a JPEG of 120 pixels on the longer side.
    const thumb = page.getByRole("img", { name: "Your face photo" });
    const thumbOf = () =>
      thumb.evaluate(async (img: HTMLImageElement) => {
        await img.decode();
        return { type: img.src.slice(0, img.src.indexOf(";")), longer: Math.max(img.naturalWidth, img.naturalHeight) };
      });
    expect(await thumbOf()).toEqual({ type: "data:image/jpeg", longer: 120 });

    await page.getByRole("button", { name: "Redo the 3 points" }).click();
    await expect.poll(() => dialog.locator("p").textContent()).toBe("Click YOUR LEFT eye (the one on the left of the picture, like a mirror).");
    const box = (await page.locator("#photoCanvas").boundingBox())!;
    await press(page, "#photoCanvas", box.width * 0.42, box.height * 0.4);
    expect(await dialog.locator("p").textContent()).toBe("Now click your RIGHT eye.");
    expect(await dialog.getByRole("button", { name: "Done" }).isDisabled()).toBe(true);
    await press(page, "#photoCanvas", box.width * 0.58, box.height * 0.4);
    expect(await dialog.locator("p").textContent()).toBe("Now click the CENTER of your mouth.");
    await press(page, "#photoCanvas", box.width * 0.5, box.height * 0.62);
    expect(await dialog.locator("p").textContent()).toBe("Drag any dot to fine-tune, then press Done.");
    // The first save said the same: only this save's words show that it has ended.
    await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => toastText(page), SLOW).toContain("(from your three points)");

    // Read again at start.
    await page.reload();
    await stretchTab(page);
    await expect.poll(() => status.textContent(), SLOW).toBe("Photo saved from your three points.");
    expect(await thumbOf()).toEqual({ type: "data:image/jpeg", longer: 120 });
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => page.locator("#smSkinHint").textContent(), SLOW).toBe("The face filter's skin is adjusted to look like yours.");
    await page.getByRole("button", { name: "Test: use my own face photo as the face filter" }).click();
    await expect.poll(() => toastText(page)).toBe("Your own photo is on your head. Sit like the photo: it should look just like you. If it does not, the stretch itself is off.");
    expect(await page.getByRole("slider", { name: "Soft edges" }).inputValue()).toBe("0");

    await page.getByRole("button", { name: "Delete photo" }).click();
    await expect.poll(() => toastText(page)).toBe("Photo deleted");
    expect(await status.textContent()).toBe("No photo yet. Face filters use an average face until you add one.");
    expect(await thumb.count()).toBe(0);
    expect(await page.locator("#smSkinHint").textContent()).toBe("Take your face photo first (step 1) so the face filter can match your skin.");
    expect((await stored(page)).photo).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("never keeps a new photo beside the old one's marks, and says when the photo could not be deleted", async () => {
    const { page, errors } = await openStudio(browser, site);
    page.on("dialog", (d) => void d.accept());
    await stretchTab(page);
    const status = page.locator("#smPhotoStatus");
    const dialog = page.getByRole("dialog", { name: "Your face photo" });
    const measured = "Photo saved. Your whole face shape is measured, so face filters fit closely.";
    const takeMeasured = async () => {
      await page.locator("#smPhoto").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: readFileSync(ASTRONAUT) });
      await expect.poll(() => dialog.locator("p").textContent(), SLOW).toContain("We found your face!");
      await dialog.getByRole("button", { name: "Done" }).click();
      await expect.poll(() => toastText(page), SLOW).toBe("Your face photo is saved. Every face filter will be fitted to it.");
      expect(await status.textContent()).toBe(measured);
    };
    /** The browser's database refuses to write (put) or delete the stored photo files from now on. */
    const refuse = (how: "put" | "delete") =>
      page.evaluate((how) => {
        const proto = IDBObjectStore.prototype as unknown as Record<string, (...a: unknown[]) => IDBRequest>;
        const real = proto[how];
        proto[how] = function (this: IDBObjectStore, ...a: unknown[]) {
          const key = how === "put" ? a[1] : a[0];
          if (key === "masks/_my-face.json" || (how === "delete" && key === "masks/_my-face.jpg")) throw new DOMException("The disk is full.", "QuotaExceededError");
          return real.apply(this, a);
        };
      }, how);
    await takeMeasured();

    // A new photo by three points whose description cannot be written: no photo is kept at all.
    await refuse("put");
    await page.getByRole("button", { name: "Redo the 3 points" }).click();
    const box = (await page.locator("#photoCanvas").boundingBox())!;
    await press(page, "#photoCanvas", box.width * 0.42, box.height * 0.4);
    await press(page, "#photoCanvas", box.width * 0.58, box.height * 0.4);
    await press(page, "#photoCanvas", box.width * 0.5, box.height * 0.62);
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Could not save the photo: /);
    await page.reload();
    await stretchTab(page);
    await expect.poll(() => status.textContent(), SLOW).toBe("No photo yet. Face filters use an average face until you add one.");

    // A photo the library will not let go of is still there, and the teacher is told.
    await takeMeasured();
    await refuse("delete");
    await page.getByRole("button", { name: "Delete photo" }).click();
    await expect.poll(() => toastText(page)).toBe("Could not delete the photo: it is still in the library");
    expect(await status.textContent()).toBe(measured);
    expect((await stored(page)).photo).toBe(true);
    await page.reload();
    await stretchTab(page);
    await expect.poll(() => status.textContent(), SLOW).toBe(measured);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("takes the photo with the camera, measures the whole face and tries a face filter on it", async () => {
    expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
    const camera = await launchBrowser(fakeWebcamArgs(CLIP));
    try {
      const { page, errors } = await openStudio(camera, site);
      await stretchTab(page);
      await page.getByRole("button", { name: "Take a photo" }).click();
      const take = page.getByRole("dialog", { name: "Take your face photo" });
      await expect.poll(() => take.getByRole("button", { name: "Take photo" }).isEnabled(), SLOW).toBe(true);
      await take.getByRole("button", { name: "Take photo" }).click();
      const dialog = page.getByRole("dialog", { name: "Your face photo" });
      await expect.poll(() => dialog.locator("p").textContent(), SLOW).toContain("We found your face!");
      await dialog.getByRole("button", { name: "Done" }).click();
      await expect.poll(() => toastText(page), SLOW).toBe("Your face photo is saved. Every face filter will be fitted to it.");
      expect(await page.locator("#smPhotoStatus").textContent()).toBe("Photo saved. Your whole face shape is measured, so face filters fit closely.");
      // The stage shows the photo instead of the dummy.
      await expect.poll(async () => (await page.locator("#smCanvas").getAttribute("data-photo")) ?? "").not.toBe("");

      // Tried on: the mask follows the face on the camera picture, its holes on the eyes.
      await upload(page, "frog.png", holeMask);
      await expect.poll(() => toastText(page), SLOW).toContain("Found your face filter’s eye and mouth holes");
      // The skin match would tint the green towards the astronaut's skin.
      await page.getByRole("checkbox", { name: "Match my skin color" }).uncheck();
      // Drawn parts go along on the live face, each moved by the stretch field.
      await page.locator("#tab-mask").getByRole("button", { name: "Nose" }).click();
      await page.getByRole("button", { name: "Try on my face (camera)" }).click();
      await expect.poll(() => page.getByRole("button", { name: "Stop camera" }).count(), SLOW).toBe(1);
      const stage = page.locator("#smCanvas");
      await expect.poll(async () => (await stage.getAttribute("data-frame")) ?? "", SLOW).not.toBe("");
      // A frame without a face has no face frame: read the frame and the pixel of one drawing together.
      const at = (ux: number, uy: number) =>
        stage.evaluate((c: HTMLCanvasElement, [ux, uy]) => {
          if (!c.dataset.frame) return null;
          const [cx, cy, unit] = c.dataset.frame.split(",").map(Number);
          const d = c.getContext("2d")!.getImageData(Math.round(cx + ux * unit), Math.round(cy + uy * unit), 1, 1).data;
          return d[1] > 150 && d[0] < 120 && d[2] < 120;
        }, [ux, uy]);
      await expect.poll(() => at(0, -0.5), SLOW).toBe(true);
      await expect.poll(() => at(-0.5, 0), SLOW).toBe(false);
      await expect.poll(() => at(0.5, 0), SLOW).toBe(false);
      await page.getByRole("button", { name: "Stop camera" }).click();
      await expect.poll(() => stage.evaluate((c: HTMLCanvasElement) => [c.width, c.height]), SLOW).toEqual([720, 720]);
      expect(errors).toEqual([]);
    } finally {
      await camera.close();
    }
  });
});

describe("a stretch face filter of several pieces", () => {
  it("keeps every piece of a project found in the library folder when it is opened and replaced", async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // Headless Chromium shows no picker: the page's own private folder stands in for the choice.
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      w.__QVCAM_ENV = { test: true };
      w.showDirectoryPicker = async () => {
        if (!w.__allowPick) throw new DOMException("The user aborted a request.", "AbortError");
        return navigator.storage.getDirectory();
      };
    });
    await page.goto(site.url);
    await page.locator("#tabs").waitFor();
    const picture = (b: Buffer) => `data:image/png;base64,${b.toString("base64")}`;
    const hat = png(120, 80, () => [200, 40, 40, 255]);
    const project = {
      app: "Brindlemoss Studio",
      type: "mask",
      version: 5,
      mode: "stretch",
      name: "Owl",
      skin: "#e9b98f",
      snap: false,
      pieces: [
        {
          kind: "image", role: "face", name: "Owl face", image: picture(holeMask), params: {}, seed: 1, warp: true, mouthFill: null,
          marks: { eL: [100, 140], eR: [200, 140], M: [150, 250] }, adj: { s: 0.8, sx: 1.1, sy: 1, fk: 1, fsx: 1, fsy: 1, dx: 0, dy: 0, rot: 0, free: false, locked: true },
          soft: 20, match: false, w: 3.4, h: 3.8, anchor: "face", dx: 0, dy: -0.3, rot: 0, flip: false, z: 0, behaviors: [],
        },
        {
          kind: "eye", role: "eye", name: "Left eye", params: { style: "googly", iris: "#3b82c4", sclera: "#ffffff", pupil: 0.6 }, seed: 7,
          w: 0.44, h: 0.44, anchor: "left-eye", dx: 0, dy: 0, rot: 0, flip: false, z: 1,
          behaviors: [{ trigger: "blink", effect: "squash", amount: 1, color: null, alt: null }],
        },
        {
          kind: "image", role: "head", name: "Party hat", image: picture(hat), params: {}, seed: 3, w: 1.2, h: 0.8, anchor: "head-top", dx: 0.1, dy: 0, rot: 10, flip: true, z: 2,
          behaviors: [{ trigger: "smile", effect: "swap", amount: 1, color: null, alt: { name: "Smiling hat", image: picture(png(120, 80, () => [40, 40, 200, 255])) } }],
        },
      ],
    };
    // The project sits in the folder before the studio ever sees it.
    await page.evaluate(async (text) => {
      const root = await navigator.storage.getDirectory();
      const masks = await root.getDirectoryHandle("masks", { create: true });
      const dir = await masks.getDirectoryHandle("stretch", { create: true });
      const w = await (await dir.getFileHandle("Owl.mask.json", { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }, JSON.stringify(project));
    await page.evaluate(() => ((window as unknown as Record<string, unknown>).__allowPick = true));
    await page.locator("#btnChoose").click();
    await expect.poll(() => toastText(page)).toBe("Library folder ready — found 1 existing item(s)");

    await stretchTab(page);
    await page.getByRole("button", { name: "Open a saved face filter…" }).click();
    await page.getByRole("dialog", { name: "My saved tester face filters" }).getByRole("button", { name: "Open to edit" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
    const list = page.getByRole("list", { name: "Pieces" });
    expect(await list.getByRole("listitem").allTextContents()).toEqual(["🖼 Party hat · Top of head · 1", "👁 Left eye · Left eye · 1", "🖼 Owl face · Whole face · 0"]);
    // The face picture is stretched over the face, the hat sits above it.
    await expect.poll(() => green(page, 360, 292), SLOW).toBe(true);

    expect(await page.getByRole("checkbox", { name: "Replace the saved copy" }).isChecked()).toBe(true);
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Saved face filter “Owl” (replaced the earlier saved copy) → /masks/stretch/Owl.mask.json");
    const saved = await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const dir = await (await root.getDirectoryHandle("masks")).getDirectoryHandle("stretch");
      const names: string[] = [];
      for await (const k of (dir as unknown as { keys(): AsyncIterable<string> }).keys()) names.push(k);
      return { names: names.sort(), text: await (await (await dir.getFileHandle("Owl.mask.json")).getFile()).text() };
    });
    expect(saved.names).toEqual(["Owl.mask.json", "Owl.png"]);
    const back = JSON.parse(saved.text);
    expect(back.pieces).toHaveLength(3);
    const [face, eye, hatPiece] = back.pieces;
    expect(face).toMatchObject({ kind: "image", role: "face", name: "Owl face", warp: true, marks: project.pieces[0].marks, adj: project.pieces[0].adj, soft: 20, match: false });
    expect(face.image).toMatch(/^data:image\/png;base64,/);
    expect(eye).toMatchObject({ kind: "eye", warp: false, params: project.pieces[1].params, seed: 7, anchor: "left-eye", behaviors: project.pieces[1].behaviors });
    expect(hatPiece).toMatchObject({ kind: "image", role: "head", name: "Party hat", warp: false, anchor: "head-top", dx: 0.1, rot: 10, flip: true, w: 1.2, h: 0.8 });
    expect(hatPiece.behaviors).toHaveLength(1);
    expect(hatPiece.behaviors[0]).toMatchObject({ trigger: "smile", effect: "swap", alt: { name: "Smiling hat" } });
    expect(hatPiece.behaviors[0].alt.image).toMatch(/^data:image\/png;base64,/);
    expect([face.z, eye.z, hatPiece.z]).toEqual([0, 1, 2]);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("a stretch project reached from the avatar side", () => {
  it("opens in stretch mode, as its file says, from the avatars' drawer and from the library", async () => {
    const page = await browser.newPage({ viewport: { width: 1400, height: 1000 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      w.__QVCAM_ENV = { test: true };
      w.showDirectoryPicker = () => navigator.storage.getDirectory();
    });
    await page.goto(site.url);
    await page.locator("#tabs").waitFor();
    const project = {
      type: "mask",
      mode: "stretch",
      name: "Owl",
      pieces: [
        {
          kind: "image", role: "face", name: "Owl face", image: `data:image/png;base64,${holeMask.toString("base64")}`, warp: true,
          marks: { eL: [100, 140], eR: [200, 140], M: [150, 250] }, w: 3.4, h: 3.8, anchor: "face", dy: -0.3,
        },
      ],
    };
    // Put among the avatars by hand: the folder (and so the index) says avatar, the file says stretch.
    await page.evaluate(async (text) => {
      const root = await navigator.storage.getDirectory();
      const dir = await (await root.getDirectoryHandle("masks", { create: true })).getDirectoryHandle("character", { create: true });
      const w = await (await dir.getFileHandle("Owl.mask.json", { create: true })).createWritable();
      await w.write(text);
      await w.close();
    }, JSON.stringify(project));
    await page.locator("#btnChoose").click();
    await expect.poll(() => toastText(page)).toBe("Library folder ready — found 1 existing item(s)");

    const opened = async () => {
      await expect.poll(() => toastText(page), SLOW).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
      expect(await page.locator("#tab-mask").getAttribute("class")).toContain("mode-stretch");
      expect(await page.getByRole("list", { name: "Pieces" }).getByRole("listitem").allTextContents()).toEqual(["🖼 Owl face · Whole face · 0"]);
      // Stretched over the face: the owl covers the forehead.
      await expect.poll(() => green(page, 360, 292), SLOW).toBe(true);
    };
    await page.locator('#tabs [data-tab="mask"]').click();
    await page.getByRole("button", { name: "Open my saved avatars…" }).click();
    await page.getByRole("dialog", { name: "My saved avatars" }).getByRole("button", { name: "Open to edit" }).click();
    await opened();
    page.once("dialog", (d) => void d.accept());
    await page.locator("#tab-mask").getByRole("button", { name: "Clear everything" }).click();
    await expect.poll(() => page.getByRole("list", { name: "Pieces" }).getByRole("listitem").count()).toBe(0);
    await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
    await page.locator('#tabs [data-tab="lib"]').click();
    await page.locator("#tab-lib").getByRole("article", { name: "Owl" }).getByRole("button", { name: "Edit" }).click();
    await opened();
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("editing the pieces of a stretch face filter", () => {
  it("adds drawn parts and pictures beside the face picture, takes stage drops by the drop rules, and publishes", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    const list = page.getByRole("list", { name: "Pieces" });
    expect(await page.locator("#tab-mask").getByText("Nothing yet. Upload a face picture, or click one of your pictures on the left.").count()).toBe(1);
    await upload(page, "frog.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toContain("Found your face filter’s eye and mouth holes");
    await page.locator("#tab-mask").getByRole("button", { name: "Full face kit" }).click();
    expect(await list.getByRole("listitem").count()).toBe(7);
    // The fit settings belong to the face picture; a drawn part shows its own editor.
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).count()).toBe(0);
    expect(await page.getByRole("combobox", { name: "Style" }).count()).toBe(1);

    // Files dropped on the stage: refused ones named by the drop rules, a picture added as a piece.
    const drop = (files: { name: string; type: string; bytes: number[] }[]) =>
      page.locator("#smCanvas").evaluate((c, files) => {
        const dt = new DataTransfer();
        for (const f of files) dt.items.add(new File([new Uint8Array(f.bytes)], f.name, { type: f.type }));
        const r = c.getBoundingClientRect();
        c.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true, clientX: r.x + r.width / 2, clientY: r.y + r.height / 2 }));
      }, files);
    await drop([{ name: "notes.txt", type: "text/plain", bytes: [104, 105] }]);
    await expect.poll(() => toastText(page)).toBe("“notes.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    await drop([{ name: "party-hat.png", type: "image/png", bytes: [...png(60, 40, () => [200, 40, 40, 255])] }]);
    await expect.poll(() => toastText(page), SLOW).toBe("Picture added.");
    expect(await list.getByRole("listitem").first().textContent()).toBe("🖼 party-hat · Top of head · 0");
    // Only the first face picture is stretched: the frog stays the one with the fit settings.
    await list.getByRole("button", { name: /frog/ }).click();
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).count()).toBe(1);

    await page.getByRole("textbox", { name: "Name" }).fill("Frog party");
    await page.getByRole("button", { name: "Save & publish" }).click();
    await expect.poll(() => toastText(page), SLOW).toMatch(/^Saved face filter “Frog party” and queued to publish \(saved in this browser only/);
    const lib = await stored(page);
    const file = JSON.parse(lib.files["masks/stretch/Frog-party.mask.json"]);
    expect(file.pieces.map((p: { kind: string; warp: boolean }) => `${p.kind}${p.warp ? " stretched" : ""}`)).toEqual([
      "image stretched",
      "brow",
      "brow",
      "eye",
      "eye",
      "nose",
      "mouth",
      "image",
    ]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("guesses a dropped or pasted picture's role by its name, makes an uploaded one a face picture, and stretches the first face picture", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    const list = page.getByRole("list", { name: "Pieces" });
    const fitted = page.getByRole("slider", { name: "Shrink ⟷ expand" });
    const roleOf = async (piece: RegExp) => {
      await list.getByRole("button", { name: piece }).click();
      return page.getByRole("combobox", { name: "This piece is a…" }).inputValue();
    };
    // Pasted: a hat by its name sits on top of the head; a name that says nothing is a prop, not stretched.
    await paste(page, "party hat.png", "image/png", png(60, 40, () => [200, 40, 40, 255]));
    await expect.poll(() => toastText(page), SLOW).toBe("Picture added.");
    await paste(page, "sunny day.png", "image/png", png(60, 40, () => [40, 40, 200, 255]));
    await expect.poll(() => list.getByRole("listitem").count(), SLOW).toBe(2);
    expect(await toastText(page)).toBe("Picture added.");
    expect(await list.getByRole("listitem").allTextContents()).toEqual(["🖼 sunny day · Whole face · 0", "🖼 party hat · Top of head · 0"]);
    expect(await roleOf(/sunny day/)).toBe("prop");
    expect(await fitted.count()).toBe(0);
    // A GIF pasted is refused as a dropped one is; the face picture pasted after it is stretched.
    await paste(page, "anim.gif", "image/gif", png(8, 8, () => [0, 0, 255, 255]));
    await expect.poll(() => toastText(page)).toBe("“anim.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    await paste(page, "frog mask.png", "image/png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    expect(await list.getByRole("listitem").allTextContents()).toEqual(["🖼 sunny day · Whole face · 0", "🖼 party hat · Top of head · 0", "🖼 frog mask · Whole face · 0"]);
    expect(await fitted.count()).toBe(1);
    await expect.poll(() => green(page, 360 + Math.round(1.38 * 140), 352 + Math.round(0.55 * 140)), SLOW).toBe(true);
    // "Upload a face picture…" gives a face picture whatever its name says; only the first face picture is stretched.
    await upload(page, "what a cat.png", disc);
    await expect.poll(() => list.getByRole("listitem").count(), SLOW).toBe(4);
    expect(await toastText(page)).toBe("Picture added.");
    expect(await roleOf(/what a cat/)).toBe("face");
    expect(await fitted.count()).toBe(0);
    await list.getByRole("button", { name: /frog mask/ }).click();
    expect(await fitted.count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("stretches an uploaded face picture whatever its name says", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    await upload(page, "brown bear.png", holeMask);
    await expect.poll(() => toastText(page), SLOW).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    expect(await page.getByRole("list", { name: "Pieces" }).getByRole("listitem").allTextContents()).toEqual(["🖼 brown bear · Whole face · 0"]);
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("offers a face picture without marks its mouth opening and a fit to eyes and mouth", async () => {
    const { page, errors } = await openStudio(browser, site);
    await stretchTab(page);
    const file = {
      type: "mask",
      mode: "stretch",
      name: "Loose frog",
      pieces: [{ kind: "image", role: "face", name: "Frog", image: `data:image/png;base64,${holeMask.toString("base64")}`, warp: true, w: 3.4, h: 3.8, anchor: "face", dy: -0.3 }],
    };
    await page.locator("#smReadyMade").setInputFiles({ name: "loose.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(file)) });
    await page.getByRole("button", { name: "Loose frog" }).click();
    await expect.poll(() => toastText(page), SLOW).toBe("Ready-made face filter loaded. Fine-tune it to your face, then save your own copy.");
    // Stretched on its own rectangle: the frog covers the forehead.
    await expect.poll(() => green(page, 360, 292), SLOW).toBe(true);
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).count()).toBe(0);
    expect(await page.getByRole("checkbox", { name: "Show a dark mouth opening when the teacher opens theirs" }).count()).toBe(1);
    await page.getByRole("button", { name: "Fit automatically to eyes and mouth" }).click();
    await expect.poll(() => toastText(page)).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    expect(await page.getByRole("slider", { name: "Shrink ⟷ expand" }).count()).toBe(1);
    // Now its eye holes sit on the stage's eyes.
    await expect.poll(() => green(page, 290, 352), SLOW).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });
});
