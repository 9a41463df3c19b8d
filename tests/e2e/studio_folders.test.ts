import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page, Route } from "playwright-core";
import { launchBrowser } from "./browser";
import { onWindows11, setUpCamera, until } from "./harness.mjs";
import { png } from "./png";
import { envScript, request, startProgram, type Running } from "./program";

// The studio's prop batch saves its pictures one by one into a Cam folder that the teacher deletes
// or renames in the main window's Props panel meanwhile: one program, its studio page and its main
// window, and the library folder on disk.
let program: Running;
let browser: Browser;
const contexts: BrowserContext[] = [];
let studio: Page;
let main: Page;
const errors: string[] = [];

const SLOW = { timeout: 120_000 };

async function pageOf(script: string, url: string): Promise<Page> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  contexts.push(context);
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(script);
  await page.goto(url);
  return page;
}

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpCamera(program);
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, "{}");
  expect(opened.status).toBe(200);
  // The studio window's page script is there once the window is.
  const script = await until("the studio window", () => envScript(program, "studio").catch(() => ""), SLOW.timeout);
  studio = await pageOf(script, `http://localhost:${program.port}/studio/studio.html`);
  await studio.locator("#tabs").waitFor();
  main = await pageOf(await envScript(program), `http://localhost:${program.port}/`);
  await main.getByRole("button", { name: "Background", exact: true }).waitFor(SLOW);
  await main.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).click();
}, 240_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await program?.stop();
});

const props = () => join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props");
const pngs = (dir: string) => (existsSync(join(props(), dir)) ? readdirSync(join(props(), dir)).filter((n) => n.endsWith(".png")).sort() : []);
const toast = () => studio.locator(".toast").textContent();
const folderRow = (name: string) => main.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: new RegExp(`^${name} \\d+$`) });

/** The studio's own index in the web view's database. */
function studioIndex(): Promise<{ name?: string; category?: string; camPath?: string }[]> {
  return studio.evaluate(async () => {
    const db = await new Promise<IDBDatabase>((done, fail) => {
      const r = indexedDB.open("qv-studio");
      r.onsuccess = () => done(r.result);
      r.onerror = () => fail(r.error);
    });
    const index = await new Promise<{ items: { name?: string; category?: string; camPath?: string }[] } | undefined>((done) => {
      const r = db.transaction("meta").objectStore("meta").get("index");
      r.onsuccess = () => done(r.result);
    });
    db.close();
    return index?.items ?? [];
  });
}

describe("a prop batch whose Cam folder the teacher changes in the main window while it saves", () => {
  const ball = png(120, 90, (x, y) => (Math.hypot(x - 60, y - 45) < 30 ? [210, 30, 40, 255] : [255, 255, 255, 255]));
  const animals = ["Cow", "Pig", "Hen", "Goat"];
  const files = animals.map((a) => ({ name: `${a.toLowerCase()}.png`, mimeType: "image/png", buffer: ball }));

  /**
   * Starts a batch of the four pictures into `folder`, made on disk and shown in the main window,
   * with the second save held until `change` (done in the main window) has reached the disk.
   */
  async function batchChangedAtSecondSave(folder: string, change: () => Promise<void>) {
    mkdirSync(join(props(), folder));
    await main.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(folder).waitFor(SLOW);
    await studio.locator("#tab-prop").getByLabel("Folder / category").fill(folder);
    let saves = 0;
    let reached: () => void = () => {};
    let release: () => void = () => {};
    const second = new Promise<void>((r) => (reached = r));
    const released = new Promise<void>((r) => (release = r));
    await studio.route(/\/library_save$/, async (route: Route) => {
      if (++saves === 2) {
        reached();
        await released;
      }
      await route.continue();
    });
    studio.once("dialog", (d) => void d.accept());
    await studio.locator("#pmFile").setInputFiles(files);
    await second;
    expect(pngs(folder)).toEqual(["Cow.png"]);
    await change();
    release();
  }

  it("deleted: the folder stays deleted, and the studio says how many it saved, which one has no copy and why it stopped", async () => {
    await batchChangedAtSecondSave("Farm", async () => {
      await main.getByRole("button", { name: "Rename Farm" }).click();
      await main.getByRole("button", { name: "Remove this folder" }).click();
      await main.getByRole("button", { name: "Yes" }).click();
      await until("the folder's delete", () => !existsSync(join(props(), "Farm")), 60_000);
    });
    await expect
      .poll(toast, SLOW)
      .toBe("Saved 2 of 4 props to “Farm”. The folder was removed while they were being saved, so “Pig” was not copied into your Cam library and the rest were not saved.");
    expect(existsSync(join(props(), "Farm"))).toBe(false);
    // The two counted are the studio's own: the refused one without a Cam copy.
    const farm = (await studioIndex()).filter((i) => i.category === "Farm");
    expect(farm.map((i) => [i.name, i.camPath ?? ""]).sort()).toEqual([
      ["Cow", "Props/Farm/Cow.png"],
      ["Pig", ""],
    ]);
    await main.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => folderRow("Farm").count(), SLOW).toBe(0);
    expect(existsSync(join(props(), "Farm"))).toBe(false);
    await studio.unroute(/\/library_save$/);
    expect(errors).toEqual([]);
  }, 300_000);

  it("renamed: every picture ends in the renamed folder, and the studio's toast and index name it", async () => {
    await batchChangedAtSecondSave("Barn", async () => {
      await main.getByRole("button", { name: "Rename Barn" }).click();
      await main.getByLabel("New name for Barn").fill("Barn animals");
      await main.getByLabel("New name for Barn").press("Enter");
      await until("the renamed folder", () => existsSync(join(props(), "Barn animals")) && !existsSync(join(props(), "Barn")), 60_000);
    });
    await expect.poll(toast, SLOW).toBe("Saved 4 of 4 props to “Barn animals”.");
    expect(pngs("Barn animals")).toEqual(animals.map((a) => `${a}.png`).sort());
    expect(existsSync(join(props(), "Barn"))).toBe(false);
    const barn = (await studioIndex()).filter((i) => i.category === "Barn");
    expect(barn.map((i) => i.camPath).sort()).toEqual(animals.map((a) => `Props/Barn animals/${a}.png`).sort());
    await studio.unroute(/\/library_save$/);
    expect(errors).toEqual([]);
  }, 300_000);
});

// Her face filters are known by the folder the Studio saved them in and the record beside each
// picture there: the folder keeps its name, said in the Props panel's own error line, and her
// face filters stay where the Studio and the camera page find them.
describe("the face filter folder renamed in the Props panel", () => {
  it("is refused with words, and nothing moves", async () => {
    const filters = join(props(), "My face filters");
    mkdirSync(join(filters, "_parts"), { recursive: true });
    writeFileSync(join(filters, "fox.png"), png(64, 64, () => [200, 120, 40, 255]));
    writeFileSync(join(filters, "_parts", "fox.mask.json"), "{}");
    await main.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow("My face filters").waitFor(SLOW);
    await main.getByRole("button", { name: "Rename My face filters" }).click();
    await main.getByLabel("New name for My face filters").fill("Masks");
    await main.getByLabel("New name for My face filters").press("Enter");
    await main.getByText("\"My face filters\" keeps its name, and its face filters stay in it: that is where the Studio and the Cam find them.").waitFor(SLOW);
    expect(pngs("My face filters")).toEqual(["fox.png"]);
    expect(existsSync(join(filters, "_parts", "fox.mask.json"))).toBe(true);
    expect(existsSync(join(props(), "Masks"))).toBe(false);
    expect(errors).toEqual([]);
  }, 120_000);
});
