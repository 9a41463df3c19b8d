import { existsSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Locator, Page, Route } from "playwright-core";
import { launchBrowser } from "./browser";
import { onWindows11, setUpCamera } from "./harness.mjs";
import { png } from "./png";
import { envScript, request, startProgram, type Running } from "./program";

// The studio and the main window of one program, started as a teacher starts it, with nothing
// downloaded: the program's own built-in props in the studio's strips, and props and backgrounds
// with long or empty names made in the studio and offered by the main window.
let program: Running;
let browser: Browser;
const contexts: BrowserContext[] = [];

const SLOW = { timeout: 60_000 };
const LIST = resolve(__dirname, "../../tools/catalogue/library.json");
const DIST = resolve(__dirname, "../../pages/dist");

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpCamera(program);
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
}, 180_000);

afterAll(async () => {
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  await program?.stop();
});

async function pageOf(script: string, url: string): Promise<{ page: Page; errors: string[] }> {
  // A context of its own: the makers' choices in local storage stay with the case that made them.
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  contexts.push(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(script);
  await page.goto(url);
  return { page, errors };
}

async function studio(): Promise<{ page: Page; errors: string[] }> {
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, "{}");
  expect(opened.status).toBe(200);
  let script = "";
  await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), SLOW).not.toBe("");
  const shown = await pageOf(script, `http://localhost:${program.port}/studio/studio.html`);
  await shown.page.locator("#tabs").waitFor();
  return shown;
}

async function mainWindow(): Promise<{ page: Page; errors: string[] }> {
  const shown = await pageOf(await envScript(program), `http://localhost:${program.port}/`);
  await shown.page.getByRole("button", { name: "Background", exact: true }).waitFor(SLOW);
  return shown;
}

const toast = (page: Page) => page.locator(".toast").textContent();
const tool = (page: Page, title: string) => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: title, exact: true });
const camLibrary = () => join(program.root, "profile", "Documents", "Brindlemoss Cam");

/** Whether a picture element shows the picture at its own address, decoded. */
const showsOwnPicture = (page: Page, selector: string, src: string) =>
  page.locator(selector).evaluate((img: HTMLImageElement, src) => img.complete && img.naturalWidth > 0 && img.currentSrc.endsWith(src), src);

describe("the program's built-in props in the studio", () => {
  it("are the catalogue's list, served by the program beside the pictures it names", async () => {
    const shipped = JSON.parse(readFileSync(LIST, "utf8")) as { d: string; file: string; n: string; f: string }[];
    const served = await request(program.port, `localhost:${program.port}`, "GET", "/props/official/library.json");
    expect(served.status).toBe(200);
    expect(JSON.parse(served.body)).toEqual(shipped);
    // Every picture it names is served, full size and as a preview tile.
    const missing = shipped.flatMap((e) =>
      [`props/official/${e.d}/${e.file}`, `previews/props/official/${e.d}/${e.file}`].filter((p) => !existsSync(join(DIST, p))),
    );
    expect(missing).toEqual([]);
  });

  it("are offered by the background maker's strip and added from the program", async () => {
    const { page, errors } = await studio();
    await page.locator('#tabs [data-tab="bg"]').click();
    const tab = page.locator("#tab-bg");
    const groups = tab.locator('optgroup[label="Brindlemoss Cam library"] option');
    await expect.poll(() => groups.allTextContents(), SLOW).toContain("Fun Face Filters");
    expect(await groups.allTextContents()).toContain("Alphabet");
    await tab.getByRole("searchbox").fill("a capital");
    const capital = tab.locator(".strip").getByRole("button", { name: "A capital", exact: true });
    await capital.scrollIntoViewIfNeeded();
    await expect.poll(() => showsOwnPicture(page, '#tab-bg .strip button[title="A capital"] img', "/props/official/Alphabet/A%20capital.webp"), SLOW).toBe(true);
    await capital.click();
    await expect.poll(() => tab.locator(".layers li").allTextContents(), SLOW).toEqual(["🖼 A capital"]);
    expect(errors).toEqual([]);
  });

  it("are offered by the drawn-face avatar maker's strip", async () => {
    const { page, errors } = await studio();
    await page.locator('#tabs [data-tab="mask"]').click();
    await page.getByLabel("I have read this. I will use these tools for classroom teaching only.").check();
    await page.getByRole("button", { name: "Agree" }).click();
    await page.getByRole("button", { name: "Older avatar maker" }).click();
    const maker = page.locator("#tab-mask");
    await expect.poll(() => maker.getByRole("combobox", { name: "Prop folder" }).locator("option").allTextContents(), SLOW).toContain("Hats and Glasses");
    await maker.getByRole("searchbox", { name: "Search props" }).fill("alien face");
    await maker.getByRole("button", { name: "Alien face", exact: true }).click();
    await expect.poll(() => page.getByRole("list", { name: "Pieces" }).locator("li").allTextContents(), SLOW).toEqual([expect.stringMatching(/^🖼 Alien face · /)]);
    expect(errors).toEqual([]);
  });
});

describe("names the Cam library has to cut or clean", () => {
  const longName = "Our class hamster Biscuit fast asleep in the paper straw house on the sunny window sill";
  // Cut on whole characters to leave room for ".png", and without the space the cut ends at.
  const cut = longName.slice(0, 76).trimEnd();

  it("a prop named after a long file name and a background with a long name reach the main window", async () => {
    const { page, errors } = await studio();
    const ball = png(120, 90, (x, y) => (Math.hypot(x - 60, y - 45) < 30 ? [210, 30, 40, 255] : [255, 255, 255, 255]));
    await page.locator("#pmFile").setInputFiles({ name: `${longName.replace(/ /g, "_")}.png`, mimeType: "image/png", buffer: ball });
    await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
    await expect.poll(() => page.locator("#tab-prop").getByLabel("Name").inputValue()).toBe(longName);
    await page.locator("#pmAuto").click();
    await page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toBe(`Saved “${longName}” → saved in your Cam library (Props/My props/${cut}.png). Ready for your next picture.`);
    // A name of dots and spaces is the maker's default.
    await page.locator("#pmFile").setInputFiles({ name: "ball.png", mimeType: "image/png", buffer: ball });
    await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
    await page.locator("#tab-prop").getByLabel("Name").fill(" . .. ");
    await page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toMatch(/→ saved in your Cam library \(Props\/My props\/Prop\.png\)\. Ready for your next picture\.$/);

    await page.locator('#tabs [data-tab="bg"]').click();
    await page.locator("#tab-bg").getByLabel("Name", { exact: true }).fill(`Sky ${longName}`);
    await page.getByRole("button", { name: "Save to my backgrounds" }).click();
    const sky = `Sky ${longName}`.slice(0, 76).trimEnd();
    await expect.poll(() => toast(page), SLOW).toBe(`Saved “Sky ${longName}” → saved in your Cam library (Backgrounds/${sky}.jpg)`);
    for (const file of [`Props/My props/${cut}.png`, "Props/My props/Prop.png", `Backgrounds/${sky}.jpg`]) expect(existsSync(join(camLibrary(), file))).toBe(true);
    expect(errors).toEqual([]);

    const main = await mainWindow();
    await tool(main.page, "Props").click();
    await main.page.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: /^My props \d+$/ }).click();
    for (const name of [cut, "Prop"]) await main.page.getByRole("button", { name: `Delete ${name}`, exact: true }).waitFor(SLOW);
    await tool(main.page, "Background").click();
    await main.page.getByTestId("behind-you").click();
    await main.page.getByRole("button", { name: `Delete ${sky}`, exact: true }).waitFor(SLOW);
    expect(main.errors).toEqual([]);
  });
});

/** The studio's own library in the web view's database: its index and the paths of its files. */
type StoredItem = { name?: string; path?: string; projectPath?: string };

function studioStore(page: Page): Promise<{ items: StoredItem[]; files: string[] }> {
  return page.evaluate(async () => {
    const db = await new Promise<IDBDatabase>((done, fail) => {
      const r = indexedDB.open("qv-studio");
      r.onsuccess = () => done(r.result);
      r.onerror = () => fail(r.error);
    });
    const ask = <T,>(store: string, read: (s: IDBObjectStore) => IDBRequest) =>
      new Promise<T>((done) => {
        const r = read(db.transaction(store).objectStore(store));
        r.onsuccess = () => done(r.result as T);
      });
    const index = await ask<{ items: StoredItem[] } | undefined>("meta", (s) => s.get("index"));
    const files = await ask<IDBValidKey[]>("files", (s) => s.getAllKeys());
    db.close();
    return { items: index?.items ?? [], files: files.map(String) };
  });
}

describe("deleting an item while its save runs", () => {
  // The maker, how its work is made, its save button, and the Cam folder and file of its copy.
  const cases: [string, (page: Page) => Promise<void>, (page: Page) => Locator, string, string][] = [
    [
      "a prop",
      async (page) => {
        const ball = png(120, 90, (x, y) => (Math.hypot(x - 60, y - 45) < 30 ? [210, 30, 40, 255] : [255, 255, 255, 255]));
        await page.locator("#pmFile").setInputFiles({ name: "ball.png", mimeType: "image/png", buffer: ball });
        await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
        await page.locator("#tab-prop").getByLabel("Clear the picture after saving").uncheck();
        await page.locator("#tab-prop").getByLabel("Name").fill("Ball");
      },
      (page) => page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }),
      "Props/My props",
      "Ball.png",
    ],
    [
      "a background",
      async (page) => {
        await page.locator('#tabs [data-tab="bg"]').click();
        await page.locator("#tab-bg").getByLabel("Name", { exact: true }).fill("Sky");
      },
      (page) => page.getByRole("button", { name: "Save to my backgrounds" }),
      "Backgrounds",
      "Sky.jpg",
    ],
  ];

  it.each(cases)("%s deleted last stays deleted, with no file left behind", async (_, make, saveButton, folder, copy) => {
    const { page, errors } = await studio();
    await make(page);
    const save = saveButton(page);
    await save.click();
    await expect.poll(() => toast(page), SLOW).toMatch(/^Saved “/);
    expect((await studioStore(page)).items).toHaveLength(1);

    // The next save waits at its Cam copy while the teacher deletes the project.
    let reached: (route: Route) => void = () => {};
    const held = new Promise<Route>((resolve) => (reached = resolve));
    await page.route(/\/library_save$/, (route) => reached(route), { times: 1 });
    await save.click();
    const route = await held;
    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Delete this project" }).click();
    await route.continue();
    await expect.poll(() => toast(page), SLOW).toBe("Deleted");
    // The save has ended too.
    await expect.poll(() => save.isEnabled(), SLOW).toBe(true);
    expect(await studioStore(page)).toEqual({ items: [], files: [] });
    // The one copy the Cam library keeps of a deleted item, under its own name.
    const [stem, ending] = [copy.slice(0, copy.lastIndexOf(".")), copy.slice(copy.lastIndexOf("."))];
    expect(readdirSync(join(camLibrary(), folder)).filter((f) => f === copy || (f.startsWith(`${stem} (`) && f.endsWith(ending)))).toEqual([copy]);
    expect(errors).toEqual([]);
  });
});

describe("two new saves of one name at once", () => {
  it("the pack's first design and the maker's own save of it get a file, a project and an entry each", async () => {
    const { page, errors } = await studio();
    await page.locator('#tabs [data-tab="bg"]').click();
    const tab = page.locator("#tab-bg");
    await tab.getByRole("button", { name: "Spring Blossoms", exact: true }).click();
    await expect.poll(() => tab.getByLabel("Name", { exact: true }).inputValue()).toBe("Spring Blossoms");
    // Both asked in one go, so that both pictures are ready for saving at about the same moment.
    await page.evaluate(() => {
      window.confirm = () => true;
      const button = (name: string) => Array.from(document.querySelectorAll("button")).find((b) => b.textContent?.trim() === name) as HTMLButtonElement;
      button("Add whole pack to my backgrounds").click();
      button("Save to my backgrounds").click();
    });
    await expect.poll(async () => (await studioStore(page)).items.length, SLOW).toBe(9);
    await expect.poll(() => page.getByRole("button", { name: "Save to my backgrounds" }).isEnabled(), SLOW).toBe(true);
    const { items, files } = await studioStore(page);
    const blossoms = items.filter((i) => i.name === "Spring Blossoms");
    expect(blossoms).toHaveLength(2);
    const own = blossoms.flatMap((i) => [i.path!, i.projectPath!]);
    expect(new Set(own).size).toBe(4);
    for (const path of own) expect(files).toContain(path);
    const copies = readdirSync(join(camLibrary(), "Backgrounds")).filter((f) => f.startsWith("Spring Blossoms"));
    expect(copies.sort()).toEqual(["Spring Blossoms (2).jpg", "Spring Blossoms.jpg"]);
    expect(errors).toEqual([]);
  });
});

describe("a prop save that clears the maker", () => {
  it("leaves the picture picked while it ran, even when that picture is read after the save ends", async () => {
    const { page, errors } = await studio();
    const ball = png(120, 90, (x, y) => (Math.hypot(x - 60, y - 45) < 30 ? [210, 30, 40, 255] : [255, 255, 255, 255]));
    await page.locator("#pmFile").setInputFiles({ name: "ball.png", mimeType: "image/png", buffer: ball });
    await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
    expect(await page.locator("#tab-prop").getByLabel("Clear the picture after saving").isChecked()).toBe(true);
    await page.locator("#tab-prop").getByLabel("Name").fill("Round ball");

    // The save waits at its Cam copy; the next picture waits in its decoding, as a big one does.
    let reached: (route: Route) => void = () => {};
    const held = new Promise<Route>((resolve) => (reached = resolve));
    await page.route(/\/library_save$/, (route) => reached(route), { times: 1 });
    await page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }).click();
    const route = await held;
    await page.evaluate(() => {
      const w = window as unknown as { __decoding: Promise<void>; __decoded: () => void; __asked: boolean };
      w.__asked = false;
      w.__decoding = new Promise<void>((resolve) => (w.__decoded = resolve));
      const decode = HTMLImageElement.prototype.decode;
      HTMLImageElement.prototype.decode = async function (this: HTMLImageElement) {
        w.__asked = true;
        await w.__decoding;
        return decode.call(this);
      };
    });
    await page.locator("#pmFile").setInputFiles({ name: "pear.png", mimeType: "image/png", buffer: ball });
    await expect.poll(() => page.evaluate(() => (window as unknown as { __asked: boolean }).__asked), SLOW).toBe(true);
    await route.continue();
    await expect.poll(() => toast(page), SLOW).toMatch(/^Saved “Round ball”/);
    await page.evaluate(() => (window as unknown as { __decoded: () => void }).__decoded());

    await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
    expect(await page.locator("#tab-prop").getByLabel("Name").inputValue()).toBe("Pear");
    expect(existsSync(join(camLibrary(), "Props", "My props", "Round ball.png"))).toBe(true);
    expect(errors).toEqual([]);
  });
});

describe("saving a prop again over its Cam copy", () => {
  it("leaves her own picture put under the copy's name in her folder, and saves the copy beside it", async () => {
    const { page, errors } = await studio();
    const apple = png(100, 100, (x, y) => (Math.hypot(x - 50, y - 50) < 35 ? [200, 30, 30, 255] : [255, 255, 255, 255]));
    await page.locator("#pmFile").setInputFiles({ name: "apple.png", mimeType: "image/png", buffer: apple });
    await expect.poll(() => toast(page), SLOW).toBe("Picture loaded. Try “Auto remove background”.");
    const tab = page.locator("#tab-prop");
    await tab.getByLabel("Clear the picture after saving").uncheck();
    await tab.getByLabel("Name").fill("Apple");
    await tab.getByLabel("Folder / category").fill("Fruit");
    const save = tab.getByRole("button", { name: "Save to my library" });
    await save.click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “Apple” → saved in your Cam library (Props/Fruit/Apple.png)");

    // Deleted in the main window; then her own photo added there, saved under the same name.
    const fruit = join(camLibrary(), "Props", "Fruit");
    rmSync(join(fruit, "Apple.png"));
    const hers = png(80, 60, () => [20, 120, 200, 255]);
    writeFileSync(join(fruit, "Apple.png"), hers);
    await expect.poll(() => save.isEnabled(), SLOW).toBe(true);
    await save.click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “Apple” → saved in your Cam library (Props/Fruit/Apple (2).png)");
    expect(readFileSync(join(fruit, "Apple.png")).equals(hers)).toBe(true);

    // The copy beside it is the studio's own: the next save replaces it there.
    await expect.poll(() => save.isEnabled(), SLOW).toBe(true);
    // Saved as "Apple (3).png" beside it, its own old copy removed, and named back.
    const renamed = page.waitForResponse((r) => r.url().endsWith("/library_rename"), SLOW);
    await save.click();
    expect((await renamed).ok()).toBe(true);
    await expect.poll(() => save.isEnabled(), SLOW).toBe(true);
    expect(readdirSync(fruit).sort()).toEqual(["Apple (2).png", "Apple.png"]);
    expect(readFileSync(join(fruit, "Apple.png")).equals(hers)).toBe(true);
    expect(errors).toEqual([]);
  });
});

describe("drawing markup that would taint the prop maker's canvas", () => {
  it("is refused when picked, with the reason, and nothing reaches the library", async () => {
    const { page, errors } = await studio();
    const props = join(camLibrary(), "Props");
    const before = existsSync(props) ? readdirSync(props, { recursive: true }).map(String).sort() : [];
    // An SVG drawing web content, under a name that says PNG: the prop maker takes only PNG, JPG or WebP.
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200"><rect width="300" height="200" fill="#2b6cb0"/><foreignObject width="300" height="200"><div xmlns="http://www.w3.org/1999/xhtml" style="font:40px sans-serif;color:white">Hello</div></foreignObject></svg>`;
    await page.locator("#pmFile").setInputFiles({ name: "hello.png", mimeType: "image/png", buffer: Buffer.from(svg) });
    await expect.poll(() => toast(page), SLOW).toBe("This file is not a picture that can be read. Please use a PNG, JPG or WebP picture.");
    await page.locator("#tab-prop").getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Choose or drop a picture first.");
    expect(await page.locator("#tab-prop").getByLabel("Name").inputValue()).toBe("");
    const after = existsSync(props) ? readdirSync(props, { recursive: true }).map(String).sort() : [];
    expect(after).toEqual(before);
    expect(errors).toEqual([]);
  });
});
