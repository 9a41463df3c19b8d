import { spawnSync } from "node:child_process";
import { sign } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page, Route } from "playwright-core";
import { launchBrowser } from "./browser";
import { onWindows11, setUpCamera, until, call } from "./harness.mjs";
import { envScript, request, startProgram, type Running } from "./program";
import { listed, makeKey, pack, picture, programVersion, sha256, startService, startSwitchboard, type Service, type Switchboard } from "./service";
import { pictureSize, solidPng } from "./png";

// The library, packs, content and updates screens of the main window: the headless program, the
// built pages in Chromium, and the library folder on disk.

const axeText = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let browser: Browser;
beforeAll(async () => {
  browser = await launchBrowser(["--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream"]);
});
afterAll(async () => {
  await browser?.close();
});

async function start(env: Record<string, string> = {}): Promise<Running> {
  const p = await startProgram(onWindows11(env));
  await setUpCamera(p);
  return p;
}

// The program without a service, for the cases that need nothing else of it: the library's and
// the Windows 10 one, which reads no file the library's cases write.
let plain: Promise<Running> | undefined;
const plainProgram = () => (plain ??= start());
afterAll(async () => {
  await (await plain?.catch(() => undefined))?.stop();
});


// Every page keeps its picture loop running until its context closes; left open, they starve the
// cases after them.
const contexts: BrowserContext[] = [];
async function closePages() {
  for (const c of contexts.splice(0)) await c.close().catch(() => {});
}

async function openMain(p: Running, extra = ""): Promise<{ page: Page; errors: string[] }> {
  // The fake service's certificate comes from a test authority the browser does not know.
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ignoreHTTPSErrors: true });
  contexts.push(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(`${await envScript(p)}\n${extra}`);
  await page.goto(`http://localhost:${p.port}/`);
  await page.getByRole("button", { name: "Background", exact: true }).waitFor({ timeout: 60_000 });
  return { page, errors };
}

const libraryOf = (p: Running) => join(p.root, "profile", "Documents", "Brindlemoss Cam");
const tool = (page: Page, title: string) => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: title, exact: true });
const folderRow = (page: Page, name: string) => page.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: new RegExp(`^${name}( PACK)? \\d+$`) });

/** A one-colour JPEG of the size, encoded by the page's browser. */
async function jpeg(page: Page, width: number, height: number): Promise<Buffer> {
  const bytes = await page.evaluate(
    async ([w, h]) => {
      const c = new OffscreenCanvas(w, h);
      const g = c.getContext("2d")!;
      g.fillStyle = "#3a7";
      g.fillRect(0, 0, w, h);
      const blob = await c.convertToBlob({ type: "image/jpeg", quality: 0.8 });
      return [...new Uint8Array(await blob.arrayBuffer())];
    },
    [width, height],
  );
  return Buffer.from(bytes);
}


/** Serious or critical accessibility faults axe finds on the page as it is. */
async function axeFaults(page: Page): Promise<string[]> {
  await page.evaluate(axeText);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(o: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: unknown }[] }[] }> } }).axe;
    const r = await axe.run({ resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${JSON.stringify(v.nodes.map((n) => n.target))}`);
  });
}

describe("the library follows the folder on disk", () => {
  let p: Running;
  let page: Page;
  let errors: string[];
  beforeAll(async () => {
    p = await plainProgram();
    ({ page, errors } = await openMain(p));
  }, 180_000);
  afterAll(async () => {
    await closePages();
  });

  it("adds, shows, renames, moves and deletes pictures and refuses a non-picture", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();

    // "Add my own props": a 3000 x 2000 photo lands in the landing folder as a 1024 x 683 PNG
    await page.getByLabel("Choose your own props").setInputFiles({ name: "photo.jpg", mimeType: "image/jpeg", buffer: await jpeg(page, 3000, 2000) });
    await page.getByTestId("props-saved").waitFor();
    const photo = join(props, "Other", "photo.png");
    await until("photo.png", () => existsSync(photo));
    expect(pictureSize(readFileSync(photo))).toEqual({ type: "png", width: 1024, height: 683 });

    // a file that only claims to be a picture is refused and nothing is stored
    await page.getByLabel("Choose your own props").setInputFiles({ name: "notes.png", mimeType: "image/png", buffer: Buffer.from("shopping list") });
    await expect.poll(() => page.getByTestId("props-error").textContent()).toBe("“notes.png” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    expect(readdirSync(join(props, "Other"))).toEqual(["photo.png"]);

    // a folder made on disk shows once the window gets the focus
    mkdirSync(join(props, "Dinos"));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Dinos").waitFor();

    await page.getByRole("button", { name: "Rename Dinos" }).click();
    await page.getByLabel("New name for Dinos").fill("Dinosaurs");
    await page.getByLabel("New name for Dinos").press("Enter");
    await until("the renamed folder", () => existsSync(join(props, "Dinosaurs")) && !existsSync(join(props, "Dinos")));
    await folderRow(page, "Dinosaurs").waitFor();

    await folderRow(page, "Other").click();
    await page.getByRole("button", { name: "Move photo" }).click();
    await page.getByLabel('Move "photo" to').selectOption({ label: "Dinosaurs" });
    const moved = join(props, "Dinosaurs", "photo.png");
    await until("the moved picture", () => existsSync(moved) && !existsSync(photo));

    await folderRow(page, "Dinosaurs").click();
    await page.getByRole("button", { name: "Delete photo" }).waitFor();
    // Folder rows of every kind open at once (own with a picture, own and empty, built-in) and the distortions.
    const folders = page.getByRole("group", { name: "Prop folders" });
    await page.evaluate(() => (window as unknown as { __qvcamOpenAllFolders: () => void }).__qvcamOpenAllFolders());
    await expect.poll(() => folders.locator('.folder-row[aria-expanded="false"]').count()).toBe(0);
    expect(await folders.locator('.folder-row[aria-expanded="true"]').count()).toBeGreaterThan(2);
    expect(await axeFaults(page)).toEqual([]);
    await page.evaluate(() => (window as unknown as { __qvcamCloseAllFolders: () => void }).__qvcamCloseAllFolders());
    await folderRow(page, "Dinosaurs").click();
    await page.getByRole("button", { name: "Delete photo" }).click();
    await until("the deleted picture", () => !existsSync(moved));
    await expect.poll(() => page.getByRole("button", { name: "Delete photo" }).count(), { timeout: 60_000 }).toBe(0);
  });

  // "Move to another folder" clicked, then another window arranges the folders. The folder she
  // picks is the one shown at the pick: a removal and rename shown before it are not followed
  // again. The picture's own folder is followed from the click, though this page never heard of
  // its rename.
  it("a move goes to the folder picked as shown then, and finds the picture where its folder went", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();
    for (const dir of ["Coop", "Yard", "Pen"]) mkdirSync(join(props, dir), { recursive: true });
    writeFileSync(join(props, "Coop", "hen.jpg"), await jpeg(page, 40, 30));
    const refreshed = async (shown: string, gone?: string) => {
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await folderRow(page, shown).waitFor();
      if (gone) await expect.poll(() => folderRow(page, gone).count(), { timeout: 60_000 }).toBe(0);
    };
    await refreshed("Pen");
    await folderRow(page, "Coop").click();
    const moveHen = async () => {
      const marked = page.waitForResponse(/\/library_mark$/);
      await page.getByRole("button", { name: "Move hen" }).click();
      await marked;
    };

    await moveHen();
    expect(await call(p, "library_delete", { path: "Props/Yard" })).toMatchObject({ status: 200 });
    expect(await call(p, "library_rename", { from: "Props/Pen", name: "Yard" })).toMatchObject({ status: 200 });
    await refreshed("Yard", "Pen");
    await page.getByLabel('Move "hen" to').selectOption({ label: "Yard" });
    await until("hen in the folder picked", () => existsSync(join(props, "Yard", "hen.jpg")));
    expect(existsSync(join(props, "Coop", "hen.jpg"))).toBe(false);
    expect(await page.getByTestId("props-error").count()).toBe(0);

    await folderRow(page, "Yard").click();
    await moveHen();
    expect(await call(p, "library_rename", { from: "Props/Yard", name: "Nest" })).toMatchObject({ status: 200 });
    await page.getByLabel('Move "hen" to').selectOption({ label: "Coop" });
    await until("hen back in Coop", () => existsSync(join(props, "Coop", "hen.jpg")));
    expect(existsSync(join(props, "Nest", "hen.jpg"))).toBe(false);
    expect(existsSync(join(props, "Yard"))).toBe(false);
  });

  it("a built-in folder renamed to a name Windows would change takes the first picture dropped there", async () => {
    await tool(page, "Props").click();
    await page.getByRole("button", { name: "Rename Alphabet" }).click();
    await page.getByLabel("New name for Alphabet").fill("Pets etc.");
    await page.getByLabel("New name for Alphabet").press("Enter");
    await folderRow(page, "Pets etc\\.").waitFor();
    await page.getByLabel("Save new props into").selectOption({ label: "Pets etc." });
    await page.getByLabel("Choose your own props").setInputFiles({ name: "cat.jpg", mimeType: "image/jpeg", buffer: await jpeg(page, 40, 30) });
    await page.getByTestId("props-saved").waitFor();
    expect(await page.getByTestId("props-error").count()).toBe(0);
    const cat = join(libraryOf(p), "Props", "Pets etc", "cat.png");
    await until("the picture in the renamed folder", () => existsSync(cat));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Pets etc\\.").click();
    await page.getByRole("button", { name: "Delete cat" }).waitFor();
  });

  it("a folder renamed or deleted while eight large pictures are added into it: every picture ends in the renamed folder, and nothing comes back", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();
    const big = await jpeg(page, 2400, 1600);
    const eight = Array.from({ length: 8 }, (_, i) => ({ name: `big ${i + 1}.jpg`, mimeType: "image/jpeg", buffer: big }));
    const add = page.getByRole("button", { name: "Add my own props" });
    const pngs = (dir: string) => (existsSync(join(props, dir)) ? readdirSync(join(props, dir)).filter((n) => n.endsWith(".png")).sort() : []);
    const all = eight.map((f) => f.name.replace(".jpg", ".png")).sort();
    mkdirSync(join(props, "Farm"));
    mkdirSync(join(props, "Barn"));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Barn").waitFor();
    // The add's first save stays unanswered until the rename or delete was asked and seen waiting:
    // the add runs then on any machine.
    const sentCommands: string[] = [];
    page.on("request", (r) => void sentCommands.push(new URL(r.url()).pathname.slice(1)));
    const holdFirstSave = async () => {
      let reached: () => void = () => {};
      let release: () => void = () => {};
      const saving = new Promise<void>((r) => (reached = r));
      const released = new Promise<void>((r) => (release = r));
      let first = true;
      const hold = async (route: Route) => {
        if (!first) return route.continue();
        first = false;
        reached();
        await released;
        await route.continue();
      };
      await page.route(/\/library_save$/, hold);
      return {
        saving,
        // the route stays: a later one is asked first and answers every save itself
        release: async () => release(),
      };
    };

    // renamed while the add runs: the rename waits for the add
    let held = await holdFirstSave();
    await page.getByLabel("Save new props into").selectOption({ label: "Farm" });
    await page.getByLabel("Choose your own props").setInputFiles(eight);
    await held.saving;
    await page.getByRole("button", { name: "Rename Farm" }).click();
    await page.getByLabel("New name for Farm").fill("Farm animals");
    await page.getByLabel("New name for Farm").press("Enter");
    await page.getByLabel("New name for Farm").waitFor({ state: "detached" });
    expect(await add.isDisabled()).toBe(true); // asked while the add still ran
    expect(sentCommands).not.toContain("library_rename"); // and waiting for it
    await held.release();
    await until("the renamed folder with every picture", () => pngs("Farm animals").length === 8 && !existsSync(join(props, "Farm")), 240_000);
    expect(pngs("Farm animals")).toEqual(all);
    await expect.poll(() => page.getByTestId("props-saved").textContent(), { timeout: 60_000 }).toBe('8 pictures added. Saved in "Farm animals". You can move them to any folder later.');
    await folderRow(page, "Farm animals").waitFor();
    expect(await folderRow(page, "Farm").count()).toBe(0);

    // deleted while the add runs: the delete waits for the add, and the folder stays gone
    held = await holdFirstSave();
    await page.getByLabel("Save new props into").selectOption({ label: "Barn" });
    await page.getByLabel("Choose your own props").setInputFiles(eight);
    await held.saving;
    await page.getByRole("button", { name: "Rename Barn" }).click();
    await page.getByRole("button", { name: "Remove this folder" }).click();
    await page.getByRole("button", { name: "Yes" }).click();
    await page.getByRole("button", { name: "Yes" }).waitFor({ state: "detached" });
    expect(await add.isDisabled()).toBe(true);
    expect(sentCommands).not.toContain("library_delete");
    await held.release();
    await until("the add's end and the folder's delete", async () => !(await add.isDisabled()) && !existsSync(join(props, "Barn")), 240_000);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await expect.poll(() => folderRow(page, "Barn").count(), { timeout: 60_000 }).toBe(0);
    expect(existsSync(join(props, "Barn"))).toBe(false);
    expect(await page.getByTestId("props-error").count()).toBe(0);
    expect(errors).toEqual([]);
  }, 600_000);

  it("a folder's + clicked while its rename, then its delete, is under way: pictures picked after it landed go into the renamed folder, then nowhere", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();
    const png = solidPng(40, 40, [0, 0, 0]);
    const cow = { name: "cow.png", mimeType: "image/png", buffer: png };
    mkdirSync(join(props, "Meadow"));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Meadow").click();
    const addTile = page.getByRole("button", { name: "Add my own pictures" });
    await addTile.waitFor();

    // The folder's work stays on its way to the program until the + was clicked and its file
    // chooser is open: the rename or delete is under way at the click on any machine.
    const holdCommand = async (command: string) => {
      let reached: () => void = () => {};
      let release: () => void = () => {};
      const sent = new Promise<void>((r) => (reached = r));
      const released = new Promise<void>((r) => (release = r));
      const pattern = new RegExp(`/${command}$`);
      let passed: Promise<void> = Promise.resolve();
      const hold = (route: Route) => {
        reached();
        passed = released.then(() => route.continue());
        return passed;
      };
      await page.route(pattern, hold);
      return {
        sent,
        release: async () => {
          release();
          await passed;
          await page.unroute(pattern, hold);
        },
      };
    };
    // The + tile's click: its file chooser open, and when asked, the library's mark of the click
    // read before anything else changes the library.
    const clickPlus = async (marked = false) => {
      const chooser = page.waitForEvent("filechooser");
      const mark = marked ? page.waitForResponse(/\/library_mark$/) : null;
      await addTile.click();
      await mark;
      return chooser;
    };

    // renamed: the pictures are in the renamed folder and the old name is not made again
    let held = await holdCommand("library_rename");
    await page.getByRole("button", { name: "Rename Meadow" }).click();
    await page.getByLabel("New name for Meadow").fill("Pasture");
    await page.getByLabel("New name for Meadow").press("Enter");
    await held.sent;
    let chooser = await clickPlus();
    await held.release();
    await folderRow(page, "Pasture").waitFor();
    expect(existsSync(join(props, "Meadow"))).toBe(false);
    await chooser.setFiles(cow);
    await expect.poll(() => page.getByTestId("props-saved").textContent(), { timeout: 60_000 }).toBe('Picture added. Saved in "Pasture". You can move them to any folder later.');
    expect(readdirSync(join(props, "Pasture"))).toEqual(["cow.png"]);
    expect(existsSync(join(props, "Meadow"))).toBe(false);

    // renamed by another window while the chooser is open: the program follows it
    chooser = await clickPlus(true);
    expect(await call(p, "library_rename", { from: "Props/Pasture", name: "Field" })).toMatchObject({ status: 200 });
    await chooser.setFiles({ ...cow, name: "calf.png" });
    await until("calf.png in the renamed folder", () => existsSync(join(props, "Field", "calf.png")));
    expect(existsSync(join(props, "Pasture"))).toBe(false);
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Field").click();
    await addTile.waitFor();

    // deleted: nothing is saved, the folder does not come back, and the page says so
    held = await holdCommand("library_delete");
    await page.getByRole("button", { name: "Rename Field" }).click();
    await page.getByRole("button", { name: "Remove this folder" }).click();
    await page.getByRole("button", { name: "Yes" }).click();
    await held.sent;
    chooser = await clickPlus();
    await held.release();
    await expect.poll(() => folderRow(page, "Field").count(), { timeout: 60_000 }).toBe(0);
    await chooser.setFiles({ ...cow, name: "lamb.png" });
    await expect.poll(() => page.getByTestId("props-error").textContent(), { timeout: 60_000 }).toBe("That folder was removed, so the pictures were not saved there.");
    expect(existsSync(join(props, "Field"))).toBe(false);
    expect(readdirSync(props).filter((n) => !n.startsWith("."))).not.toContain("Field");
    expect(errors).toEqual([]);
  }, 300_000);

  it("a folder's + clicked while renames and deletes of it and of the name it takes are under way: the pictures go where it went, once", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();
    const png = solidPng(40, 40, [0, 0, 0]);
    // The page's renames and deletes stay on their way to the program, each until let go. The page
    // sends each once the one before it was answered (so it knows the order they were done in):
    // the second is asked, not sent, while the first is held.
    const holdEach = async (command: string) => {
      const waiting: Route[] = [];
      const pattern = new RegExp(`/${command}$`);
      const hold = (route: Route) => void waiting.push(route);
      await page.route(pattern, hold);
      return {
        sent: (n: number) => until(`${n} ${command} on their way`, () => waiting.length >= n),
        next: () => waiting.shift()!.continue(),
        stop: () => page.unroute(pattern, hold),
      };
    };
    const rename = async (from: string, to: string) => {
      await page.getByRole("button", { name: `Rename ${from}` }).click();
      await page.getByLabel(`New name for ${from}`).fill(to);
      await page.getByLabel(`New name for ${from}`).press("Enter");
    };
    const remove = async (name: string) => {
      await page.getByRole("button", { name: `Rename ${name}` }).click();
      await page.getByRole("button", { name: "Remove this folder" }).click();
      await page.getByRole("button", { name: "Yes" }).click();
    };
    const plus = async (name: string) => {
      await folderRow(page, name).click();
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "Add my own pictures" }).click();
      return chooser;
    };
    const added = (name: string) => expect.poll(() => page.getByTestId("props-saved").textContent(), { timeout: 60_000 }).toBe(`Picture added. Saved in "${name}". You can move them to any folder later.`);
    for (const dir of ["Farm2", "Barn2", "Farm3", "Barn3"]) mkdirSync(join(props, dir));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Barn3").waitFor();

    // Barn2 renamed Shed2, then Farm2 renamed Barn2: Farm2's picture is in Barn2, not in Shed2
    const renames = await holdEach("library_rename");
    await rename("Barn2", "Shed2");
    await renames.sent(1);
    await rename("Farm2", "Barn2");
    let chooser = await plus("Farm2");
    await renames.next();
    await until("Barn2 renamed Shed2", () => existsSync(join(props, "Shed2")));
    await renames.sent(1);
    await renames.next();
    await until("Farm2 renamed Barn2", () => !existsSync(join(props, "Farm2")) && existsSync(join(props, "Barn2")));
    await renames.stop();
    await (await chooser).setFiles({ name: "cow.png", mimeType: "image/png", buffer: png });
    await added("Barn2");
    expect(readdirSync(join(props, "Barn2"))).toEqual(["cow.png"]);
    expect(readdirSync(join(props, "Shed2"))).toEqual([]);

    // Barn3 deleted, then Farm3 renamed Barn3: Farm3's picture is in Barn3, which is hers
    const deletes = await holdEach("library_delete");
    const renames3 = await holdEach("library_rename");
    await remove("Barn3");
    await deletes.sent(1);
    await rename("Farm3", "Barn3");
    chooser = await plus("Farm3");
    await deletes.next();
    await until("Barn3 deleted", () => !existsSync(join(props, "Barn3")));
    await deletes.stop();
    await renames3.sent(1);
    await renames3.next();
    await until("Farm3 renamed Barn3", () => !existsSync(join(props, "Farm3")) && existsSync(join(props, "Barn3")));
    await renames3.stop();
    await (await chooser).setFiles({ name: "hen.png", mimeType: "image/png", buffer: png });
    await added("Barn3");
    expect(readdirSync(join(props, "Barn3"))).toEqual(["hen.png"]);
    expect(await page.getByTestId("props-error").count()).toBe(0);
    expect(errors).toEqual([]);
  }, 300_000);

  // Another window removes the folder between the add's first and second save: the picture saved
  // first went with the folder, so nothing is counted as added, nothing is said to be saved there,
  // and the file after the refused one is told as not tried.
  it("a folder removed mid-add by another window: no picture is counted as hers, and the files not tried are told", async () => {
    const props = join(libraryOf(p), "Props");
    await tool(page, "Props").click();
    const png = solidPng(40, 40, [0, 0, 0]);
    const three = ["apple", "pear", "plum"].map((n) => ({ name: `${n}.png`, mimeType: "image/png", buffer: png }));
    mkdirSync(join(props, "Orchard"));
    await page.evaluate(() => window.dispatchEvent(new Event("focus")));
    await folderRow(page, "Orchard").waitFor();
    await page.getByLabel("Save new props into").selectOption({ label: "Orchard" });
    // The saves go one after another: the second is on its way only once the first was answered.
    let saves = 0;
    let removed: unknown = null;
    const removeBeforeSecond = async (route: Route) => {
      saves += 1;
      if (saves === 2) {
        expect(existsSync(join(props, "Orchard", "apple.png"))).toBe(true);
        removed = await call(p, "library_delete", { path: "Props/Orchard" });
      }
      await route.continue();
    };
    await page.route(/\/library_save$/, removeBeforeSecond);
    try {
      const chooser = page.waitForEvent("filechooser");
      await page.getByRole("button", { name: "Add my own props" }).click();
      await (await chooser).setFiles(three);
      await expect
        .poll(() => page.getByTestId("props-error").textContent(), { timeout: 60_000 })
        .toBe("That folder was removed, so the pictures were not saved there. 1 file was not tried.");
    } finally {
      await page.unroute(/\/library_save$/, removeBeforeSecond);
    }
    expect(removed).toMatchObject({ status: 200 });
    expect(saves).toBe(2);
    expect(await page.getByTestId("props-saved").count()).toBe(0);
    expect(existsSync(join(props, "Orchard"))).toBe(false);
    await expect.poll(() => folderRow(page, "Orchard").count(), { timeout: 60_000 }).toBe(0);
    expect(await page.getByRole("button", { name: "Add my own props" }).isDisabled()).toBe(false);
    expect(errors).toEqual([]);
  });

  it("stores a 4000 x 3000 background as a 1920 x 1440 JPEG", async () => {
    await tool(page, "Background").click();
    await page.getByTestId("behind-you").click();
    await page.getByLabel("Add your own picture").setInputFiles({ name: "beach.jpeg", mimeType: "image/jpeg", buffer: await jpeg(page, 4000, 3000) });
    const beach = join(libraryOf(p), "Backgrounds", "beach.jpg");
    await until("beach.jpg", () => existsSync(beach));
    expect(pictureSize(readFileSync(beach))).toEqual({ type: "jpeg", width: 1920, height: 1440 });
    await page.getByRole("button", { name: "Delete beach" }).waitFor();
    // the pictures behind you open, the own one among them
    expect(await axeFaults(page)).toEqual([]);
    expect(errors).toEqual([]);
  });
});

describe("bundles and packs", () => {
  // One program for both cases: each case's own service answers behind the switchboard, and the
  // packs folder is emptied before each.
  const key = makeKey();
  let p: Running;
  let switchboard: Switchboard;
  let service: Service | undefined;
  beforeAll(async () => {
    switchboard = await startSwitchboard();
    p = await start({ QVCAM_TEST_SERVICE: switchboard.base + "/", QVCAM_TEST_CONTENT_KEY: key.text, QVCAM_TEST_CA_FILE: switchboard.ca });
  }, 180_000);
  beforeEach(() => {
    const packs = join(libraryOf(p), "Packs");
    for (const name of existsSync(packs) ? readdirSync(packs) : []) rmSync(join(packs, name), { recursive: true, force: true });
  });
  afterEach(async () => {
    await closePages();
    switchboard.connect(undefined);
    service?.stop();
    service = undefined;
  });
  afterAll(async () => {
    await p?.stop();
    switchboard?.stop();
  });

  it("groups x with x-backgrounds, adds both with progress, and imports a pack file", async () => {
    const props = pack(key.privateKey, "X props", { "a.png": picture(300_000, 1), "b.png": picture(300_000, 2) }, { id: "x", version: "1", bundle: { id: "x", version: "1" } });
    const backgrounds = pack(key.privateKey, "X backgrounds", { "sky.jpg": picture(300_000, 3) }, { type: "backgrounds", id: "x-backgrounds", version: "1", bundle: { id: "x-backgrounds", version: "1" } });
    const own = pack(key.privateKey, "Sea", { "fish.png": picture(2000, 4), "crab.png": picture(2000, 5), "eel.png": picture(2000, 6) }, { id: "sea", version: "1" });
    // a real preview picture, so the page's image rule is put to the test: the service's bundle
    // previews lie under its "/b/", the only place of its origin the pages show pictures from
    const png = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==", "base64");
    service = await startService(
      {
        "v1/bundles/_": JSON.stringify({ bundles: [{ ...listed("x", "1", props), preview: "/b/previews/x.png" }, listed("x-backgrounds", "1", backgrounds)] }),
        "v1/bundles/link@1": JSON.stringify({ url: "/b/x-1.qvpack?t=1", sha256: sha256(props) }),
        "v1/bundles/link@2": JSON.stringify({ url: "/b/x-backgrounds-1.qvpack?t=2", sha256: sha256(backgrounds) }),
        "b/x-1.qvpack": props,
        "b/x-backgrounds-1.qvpack": backgrounds,
        "b/previews/x.png": png,
      },
      300,
    );
    switchboard.connect(service);
    const { page, errors } = await openMain(p);
    await tool(page, "Props").click();
    await page.getByRole("button", { name: "Bundles for your class" }).click();
    const card = page.getByTestId("bundle-x");
    await card.waitFor();
    expect(await page.getByTestId("bundle-x-backgrounds").count()).toBe(0);
    expect(await card.textContent()).toContain("2 props + 2 backgrounds · <1 MB");
    await expect.poll(() => card.locator("img").evaluate((img) => (img as HTMLImageElement).naturalWidth)).toBe(1);
    expect(await axeFaults(page)).toEqual([]);

    await card.getByRole("button", { name: "Add to my Cam" }).click();
    await expect.poll(() => card.getByRole("button").textContent(), { timeout: 60_000 }).toMatch(/^Adding… \d+%$/);
    await expect
      .poll(() => card.getByTestId("bundle-message").textContent(), { timeout: 60_000 })
      .toBe("Added: 3 pictures. Props are in Props, backgrounds in Background → Behind you.");
    await expect.poll(() => card.textContent()).toContain("On this computer");
    expect(existsSync(join(libraryOf(p), "Packs", "X props", "a.png"))).toBe(true);
    expect(existsSync(join(libraryOf(p), "Packs", "X backgrounds", "sky.jpg"))).toBe(true);
    await folderRow(page, "X props").waitFor();

    await page.getByLabel("Choose a pack file").first().setInputFiles({ name: "sea.qvpack", mimeType: "application/octet-stream", buffer: own });
    await expect.poll(() => page.getByTestId("pack-message").first().textContent(), { timeout: 60_000 }).toBe('Added "Sea": 3 props. Find them under Props.');
    await folderRow(page, "Sea").waitFor();
    expect(errors).toEqual([]);
  }, 180_000);

  it("when the backgrounds of a group are refused, says why and still shows the props bundle it added", async () => {
    const props = pack(key.privateKey, "X props", { "a.png": picture(2000, 1) }, { id: "x", version: "1", bundle: { id: "x", version: "1" } });
    // signed by a key the program does not trust
    const forged = pack(makeKey().privateKey, "X backgrounds", { "sky.jpg": picture(2000, 3) }, { type: "backgrounds", id: "x-backgrounds", version: "1", bundle: { id: "x-backgrounds", version: "1" } });
    service = await startService({
      "v1/bundles/_": JSON.stringify({ bundles: [listed("x", "1", props), listed("x-backgrounds", "1", forged)] }),
      "v1/bundles/link@1": JSON.stringify({ url: "/b/x-1.qvpack?t=1", sha256: sha256(props) }),
      "v1/bundles/link@2": JSON.stringify({ url: "/b/x-backgrounds-1.qvpack?t=2", sha256: sha256(forged) }),
      "b/x-1.qvpack": props,
      "b/x-backgrounds-1.qvpack": forged,
    });
    switchboard.connect(service);
    const { page, errors } = await openMain(p);
    await tool(page, "Props").click();
    await page.getByRole("button", { name: "Bundles for your class" }).click();
    const card = page.getByTestId("bundle-x");
    await card.getByRole("button", { name: "Add to my Cam" }).click();
    const message = card.getByTestId("bundle-message");
    await expect
      .poll(() => message.textContent(), { timeout: 60_000 })
      .toBe("This bundle is not from Brindlemoss, or it was changed. Download it again from the Bundles page.");
    expect(await message.getAttribute("class")).toBe("error");
    expect(existsSync(join(libraryOf(p), "Packs", "X props", "a.png"))).toBe(true);
    expect(existsSync(join(libraryOf(p), "Packs", "X backgrounds"))).toBe(false);
    // The props bundle is here: its folder shows, and the card offers only what is missing.
    await folderRow(page, "X props").waitFor();
    await expect.poll(() => card.getByRole("button").textContent()).toContain("Update");
    expect(errors).toEqual([]);
  }, 180_000);
});

describe("content and repairs", () => {
  let p: Running;
  let service: Service | undefined;
  afterEach(async () => {
    await closePages();
    await p?.stop();
    service?.stop();
    service = undefined;
  });

  it("counts a folder's missing pictures, shows the bar while they come, then drops the note", async () => {
    const version = programVersion;
    const key = makeKey();
    // small files: downloads are paced, and the request's bar stays up a moment
    const files = Array.from({ length: 30 }, (_, i) => ({ path: `backgrounds/starter-pack/extra-${i}.jpg`, bytes: picture(600, i) }));
    const list = JSON.stringify({ version: "r1", files: files.map((f) => ({ path: f.path, sha256: sha256(f.bytes), size: f.bytes.length, edition: "free" })) });
    const answers: Record<string, string | Buffer> = {
      "lists/r1.json": list,
      [`v1/content/${version}`]: JSON.stringify({ release: "r1", manifest: "/lists/r1.json", signature: sign(null, Buffer.from(list), key.privateKey).toString("base64") }),
    };
    for (const f of files) answers[`c/${sha256(f.bytes)}`] = f.bytes;
    service = await startService(answers);
    p = await start({ QVCAM_TEST_SERVICE: service.base, QVCAM_TEST_CA_FILE: service.ca, QVCAM_TEST_CONTENT_KEY: key.text });
    const content = join(p.root, "programdata", "Brindlemoss Cam", "Content");
    await until("the first install", () => existsSync(join(content, ".release")), 90_000).catch((e) => {
      throw new Error(`${e}\n${p.logText()}`);
    });
    for (const f of files) rmSync(join(content, f.path));

    const { page } = await openMain(p);
    await tool(page, "Background").click();
    await page.getByTestId("behind-you").click();
    const note = page.getByTestId("folder-get");
    await expect.poll(() => note.textContent(), { timeout: 60_000 }).toContain("0 of 30 pictures are on this computer. They arrive by themselves, or get them now.");
    // the bar may be up only briefly: the page notes when it appears
    await page.evaluate(() => {
      const w = window as unknown as { __sawBar: boolean };
      w.__sawBar = false;
      new MutationObserver(() => {
        if (document.querySelector('[data-testid="folder-bar"]')) w.__sawBar = true;
      }).observe(document.body, { childList: true, subtree: true });
    });
    await note.getByRole("button", { name: "Get these pictures" }).click();
    await expect.poll(() => note.count(), { timeout: 60_000 }).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __sawBar: boolean }).__sawBar)).toBe(true);
    expect(existsSync(join(content, files[0].path))).toBe(true);
  }, 180_000);

  it("Repair pictures downloads a damaged and a missing picture again, showing its steps meanwhile", async () => {
    const version = programVersion;
    const key = makeKey();
    const files = Array.from({ length: 3 }, (_, i) => ({ path: `props/official/animals/repair-${i}.png`, bytes: picture(2000, i) }));
    const list = JSON.stringify({ version: "r1", files: files.map((f) => ({ path: f.path, sha256: sha256(f.bytes), size: f.bytes.length, edition: "free" })) });
    const answers: Record<string, string | Buffer> = {
      "lists/r1.json": list,
      [`v1/content/${version}`]: JSON.stringify({ release: "r1", manifest: "/lists/r1.json", signature: sign(null, Buffer.from(list), key.privateKey).toString("base64") }),
    };
    for (const f of files) answers[`c/${sha256(f.bytes)}`] = f.bytes;
    // each picture takes a moment, so the steps stay up long enough to be seen
    service = await startService(answers, 1500, "/c/");
    p = await start({ QVCAM_TEST_SERVICE: service.base, QVCAM_TEST_CA_FILE: service.ca, QVCAM_TEST_CONTENT_KEY: key.text });
    const content = join(p.root, "programdata", "Brindlemoss Cam", "Content");
    await until("the first install", () => existsSync(join(content, ".release")), 90_000).catch((e) => {
      throw new Error(`${e}\n${p.logText()}`);
    });
    // one picture damaged in place (same size), one gone
    const damaged = Buffer.from(files[0].bytes);
    damaged[100] ^= 0xff;
    writeFileSync(join(content, files[0].path), damaged);
    rmSync(join(content, files[1].path));

    const { page, errors } = await openMain(p);
    await tool(page, "Settings").click();
    const repair = page.getByTestId("repair-pictures");
    await repair.waitFor({ timeout: 60_000 });
    // the steps may be brief: the page notes each one it shows
    await page.evaluate(() => {
      const w = window as unknown as { __steps: string[] };
      w.__steps = [];
      new MutationObserver(() => {
        const text = document.querySelector('[data-testid="repair-step"]')?.textContent;
        if (text && w.__steps.at(-1) !== text) w.__steps.push(text);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    });
    await repair.getByRole("button", { name: "Repair pictures" }).click();
    await expect.poll(() => repair.getByRole("button").textContent()).toBe("Repairing pictures...");
    expect(await repair.getByRole("button").isDisabled()).toBe(true);
    await expect.poll(() => repair.getByTestId("repair-answer").count(), { timeout: 60_000 }).toBe(1);
    expect(await repair.getByTestId("repair-answer").textContent()).toBe("Repaired: 2 picture files were downloaded again.");
    const steps = await page.evaluate(() => (window as unknown as { __steps: string[] }).__steps);
    expect(steps[0]).toBe("Checking every picture (this can take a minute)...");
    expect(steps.some((s) => /^Downloading [12] of 2\.\.\.$/.test(s)), steps.join(" | ")).toBe(true);
    for (const f of files) expect(readFileSync(join(content, f.path)).equals(f.bytes), f.path).toBe(true);

    // a second run finds nothing to do
    await repair.getByRole("button", { name: "Repair pictures" }).click();
    await expect.poll(() => repair.getByTestId("repair-answer").textContent(), { timeout: 60_000 }).toBe("All pictures are in place. Nothing needed fixing.");
    expect(errors).toEqual([]);
  }, 180_000);
});

describe("repairs on Windows 10", () => {
  afterAll(closePages);
  it("on Windows 10 offers the installer note, never the Repair the camera button", async () => {
    const { page } = await openMain(await plainProgram(), "window.__QVCAM_ENV.windows10 = true;");
    await tool(page, "Settings").click();
    await page.getByTestId("repair-camera-win10").waitFor({ timeout: 60_000 });
    expect(await page.getByTestId("repair-camera").count()).toBe(0);
  });
});

describe("updates", () => {
  // The update service of the updater tests: a stand-in installer signed by the minisign command.
  const work = mkdtempSync(join(tmpdir(), "qvcam-e2e-update-screen-"));
  const runningVersion = programVersion;
  const minisign = (args: string[]) => {
    const r = spawnSync("minisign", args, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`minisign ${args.join(" ")}: ${r.stderr}`);
  };
  const ranFile = join(work, "installer-ran.txt");
  let p: Running;
  let service: Service;
  afterAll(async () => {
    await closePages();
    await p?.stop();
    service?.stop();
    rmSync(work, { recursive: true, force: true });
  });

  it("shows the update a check finds ready, hides it with Later and installs with Restart now", async () => {
    minisign(["-G", "-W", "-p", join(work, "update.pub"), "-s", join(work, "update.key")]);
    const installer = `#!/bin/sh\necho "$0 $*" > '${ranFile}'\n`;
    writeFileSync(join(work, "setup"), installer, { mode: 0o755 });
    minisign(["-S", "-s", join(work, "update.key"), "-m", join(work, "setup"), "-x", join(work, "setup.minisig"), "-t", "timestamp:1765650000\tfile:setup\tversion:1.5.0"]);
    const record = { version: "1.5.0", notes: "Faster start", url: "{{service}}/setup", signature: readFileSync(join(work, "setup.minisig")).toString("base64") };
    service = await startService({ setup: installer, [`v1/update/linux/x86_64/${runningVersion}`]: JSON.stringify(record) });
    mkdirSync(join(work, "tmp"));
    p = await start({ QVCAM_TEST_SERVICE: service.base, QVCAM_TEST_CA_FILE: service.ca, QVCAM_TEST_UPDATE_KEY: readFileSync(join(work, "update.pub")).toString("base64"), TMPDIR: join(work, "tmp") });
    // the quiet download has run before the page's check
    expect((await call(p, "update_check")).status).toBe(200);
    const download = await call(p, "update_download");
    expect(download.status, download.body).toBe(200);

    // A page without downloaded pictures reloads on "content-ready", which this run's content
    // service may send at any moment: this page starts as one that has its pictures.
    const { page } = await openMain(p, `window.__QVCAM_ENV.contentBase = "http://qvcontent.localhost:${p.port}";`);
    await page.evaluate(() => (window as unknown as { __qvcamCheckUpdate: () => Promise<void> }).__qvcamCheckUpdate());
    const banner = page.getByTestId("update-banner");
    await expect.poll(() => banner.textContent()).toContain("Update 1.5.0 is ready.");
    expect(await banner.getAttribute("title")).toBe("What is new: Faster start");
    await banner.getByRole("button", { name: "Later" }).click();
    await expect.poll(() => banner.count()).toBe(0);
    await tool(page, "Settings").click();
    expect(await page.getByTestId("update-line").textContent()).toBe("Version 1.5.0 is downloaded and ready.");
    const ended = new Promise((done) => p.child.once("exit", done));
    await page.getByTestId("update-row").getByRole("button", { name: "Restart now" }).click();
    await ended;
    await until("the installer to run", () => existsSync(ranFile));
    expect(p.logText()).toContain("[update] installing 1.5.0");
  }, 120_000);
});
