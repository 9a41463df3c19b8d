import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { openStudio, startSite, toastText, type Site } from "./studio_site";

// The studio's background maker as a website: a saved background opened again shows its own fit
// and gradient in the controls, a prop that arrives late is the one selected, and a picture that
// cannot be made for a download says so.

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

async function backgroundTab(page: Page): Promise<void> {
  await page.locator('#tabs [data-tab="bg"]').click();
  await page.locator("#tab-bg .bg-stage canvas").waitFor();
}

/** The stage's colour at a point, as a name. */
function colourAt(page: Page, x: number, y: number): Promise<string> {
  return page.locator("#tab-bg .bg-stage canvas").evaluate(
    (c: HTMLCanvasElement, [x, y]) => {
      const [r, g, b] = c.getContext("2d")!.getImageData(x, y, 1, 1).data;
      const near = (want: number[]) => Math.abs(r - want[0]) < 24 && Math.abs(g - want[1]) < 24 && Math.abs(b - want[2]) < 24;
      return near([20, 220, 20]) ? "green" : near([0, 0, 0]) ? "black" : near([0xff, 0x00, 0x66]) ? "pink" : near([0x00, 0x33, 0xcc]) ? "navy" : `${r},${g},${b}`;
    },
    [x, y],
  );
}

/** Saves under a name, starts a new background and opens the one saved (the newest in the drawer). */
async function saveAndReopen(page: Page, name: string, between: () => Promise<void>): Promise<void> {
  const tab = page.locator("#tab-bg");
  await tab.getByLabel("Name", { exact: true }).fill(name);
  await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
  await tab.getByRole("button", { name: "Save to my backgrounds" }).click();
  await expect.poll(() => toastText(page)).toMatch(new RegExp(`^Saved “${name}”`));
  page.once("dialog", (d) => void d.accept());
  await tab.getByRole("button", { name: "Start a new background" }).click();
  await between();
  await tab.getByRole("button", { name: "Open my saved backgrounds…" }).click();
  await page.locator("#drawer").getByRole("article", { name }).getByRole("button", { name: "Open to edit" }).click();
  await expect.poll(() => toastText(page)).toBe("Background opened. Saving will replace it (uncheck the box to save a copy instead).");
}

describe("opening a saved background", () => {
  it("shows the picture's fit and the gradient with its colours, and changes them from there", async () => {
    const { page, errors } = await openStudio(browser, site);
    await backgroundTab(page);
    const tab = page.locator("#tab-bg");
    const fit = tab.getByLabel("Picture fit");
    const gradient = tab.getByRole("checkbox", { name: "Gradient" });

    // A square picture shown whole: black beside it.
    await tab.getByLabel("Upload picture…").setInputFiles({ name: "green.png", mimeType: "image/png", buffer: png(100, 100, () => [20, 220, 20, 255]) });
    await expect.poll(() => colourAt(page, 640, 360)).toBe("green");
    await fit.selectOption({ label: "Show whole picture" });
    await expect.poll(() => colourAt(page, 60, 360)).toBe("black");
    await saveAndReopen(page, "Whole", async () => void (await fit.selectOption({ label: "Fill the frame" })));
    await expect.poll(() => colourAt(page, 60, 360)).toBe("black");
    expect(await fit.inputValue()).toBe("contain");
    await fit.selectOption({ label: "Fill the frame" });
    await expect.poll(() => colourAt(page, 60, 360)).toBe("green");

    // A gradient from pink at the top to navy at the bottom.
    page.once("dialog", (d) => void d.accept());
    await tab.getByRole("button", { name: "Start a new background" }).click();
    await tab.getByLabel("Solid color").fill("#ff0066");
    await gradient.check();
    await tab.getByLabel("Second color").fill("#0033cc");
    await expect.poll(async () => [await colourAt(page, 640, 1), await colourAt(page, 640, 718)]).toEqual(["pink", "navy"]);
    await saveAndReopen(page, "Dusk", () => gradient.setChecked(false));
    expect(await gradient.isChecked()).toBe(true);
    expect(await tab.getByLabel("Second color").inputValue()).toBe("#0033cc");
    expect(await tab.getByLabel("Solid color").inputValue()).toBe("#ff0066");
    await expect.poll(async () => [await colourAt(page, 640, 1), await colourAt(page, 640, 718)]).toEqual(["pink", "navy"]);
    // Unticked and ticked again, the gradient keeps both colours.
    await gradient.uncheck();
    await gradient.check();
    await expect.poll(async () => [await colourAt(page, 640, 1), await colourAt(page, 640, 718)]).toEqual(["pink", "navy"]);
    // A new background is a solid colour again, and the box says so.
    page.once("dialog", (d) => void d.accept());
    await tab.getByRole("button", { name: "Start a new background" }).click();
    expect(await gradient.isChecked()).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  });
});

describe("props and downloads", () => {
  it("selects a prop whose picture arrives after a text was added, and says why a JPG download failed", async () => {
    const { page, errors } = await openStudio(browser, site);
    // One prop of the teacher's own in the browser's library, there when the studio starts.
    await page.evaluate(async (b64) => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      const t = db.transaction(["files", "meta"], "readwrite");
      t.objectStore("files").put(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" }), "props/Shapes/Star.png");
      t.objectStore("meta").put({ version: 1, items: [{ id: "star", kind: "prop", name: "Star", category: "Shapes", path: "props/Shapes/Star.png", createdAt: 1 }] }, "index");
      await new Promise((done) => (t.oncomplete = done));
      db.close();
    }, png(40, 40, () => [240, 200, 0, 255]).toString("base64"));
    await page.reload();
    await backgroundTab(page);
    const tab = page.locator("#tab-bg");
    const layers = tab.locator(".layers li");

    // The prop's picture is held back until a text layer has been added.
    await page.evaluate(() => {
      const w = window as unknown as { __release: () => void };
      const hold = new Promise<void>((done) => (w.__release = done));
      const decode = HTMLImageElement.prototype.decode;
      HTMLImageElement.prototype.decode = function () {
        return hold.then(() => decode.call(this));
      };
    });
    await tab.locator(".strip").getByRole("button", { name: "Star" }).click();
    await tab.getByRole("button", { name: "+ Add text" }).click();
    await expect.poll(() => layers.allTextContents()).toEqual(["Aa “Your text”"]);
    await page.evaluate(() => (window as unknown as { __release: () => void }).__release());
    await expect.poll(() => layers.allTextContents()).toEqual(["🖼 Star", "Aa “Your text”"]);
    await expect.poll(() => tab.locator('.layers button[aria-pressed="true"]').textContent()).toBe("🖼 Star");
    expect(await tab.getByRole("button", { name: "Flip" }).count()).toBe(1);

    await tab.getByLabel("Name", { exact: true }).fill("Starry");
    const [download] = await Promise.all([page.waitForEvent("download"), tab.getByRole("button", { name: "Download JPG only" }).click()]);
    expect(download.suggestedFilename()).toBe("Starry.jpg");
    await page.evaluate(() => {
      HTMLCanvasElement.prototype.toBlob = function (done: BlobCallback) {
        setTimeout(() => done(null));
      };
    });
    await tab.getByRole("button", { name: "Download JPG only" }).click();
    await expect.poll(() => toastText(page)).toBe("Could not download the picture: Could not encode the picture");
    expect(errors).toEqual([]);
    await page.close();
  });
});
