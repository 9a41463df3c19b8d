import { createHash } from "node:crypto";
import { execFileSync } from "node:child_process";
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page, Route } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { envScript, request, startProgram, type Running } from "./program";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { serveBuiltPage } from "./built_pages.mjs";
import { fakeWebcamArgs } from "./chromium.mjs";
import { call } from "./harness.mjs";

// The studio's face makers inside the program: the classroom-only rule, the four-step face
// filter maker and the parts avatar maker saving face filters into the Cam library, the event
// every window hears, and the face finder on a real face.
let program: Running;
let browser: Browser;

const ASTRONAUT = resolve(__dirname, "../../build/test-media/astronaut.png");
const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
const LANDMARKS = resolve(__dirname, "../../pages/shared/face/fixtures/astronaut.json");

beforeAll(async () => {
  program = await startProgram();
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

// Saving encodes up to four 1024-pixel pictures and writes five files through the program.
const SLOW = { timeout: 60_000 };

const filters = () => join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "My face filters");

async function studioScript(): Promise<string> {
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/json",
  }, "{}");
  expect(opened.status).toBe(200);
  let script = "";
  await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), { timeout: 60_000 }).not.toBe("");
  return script;
}

async function open(script: string): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(script);
  await page.goto(`http://localhost:${program.port}/studio/studio.html`);
  await page.locator("#tabs").waitFor();
  return { page, errors };
}

const toast = (page: Page) => page.locator(".toast").textContent();

/** Alpha of a PNG at the given points, decoded by the browser. */
async function alphaAt(page: Page, bytes: Buffer, points: [number, number][]): Promise<number[]> {
  return page.evaluate(
    async ({ b64, points }) => {
      // Built from the bytes, not fetched: the page's policy allows no data: requests.
      const bitmap = await createImageBitmap(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" }));
      const g = new OffscreenCanvas(bitmap.width, bitmap.height).getContext("2d")!;
      g.drawImage(bitmap, 0, 0);
      return points.map(([x, y]) => g.getImageData(x, y, 1, 1).data[3]);
    },
    { b64: bytes.toString("base64"), points },
  );
}

/** A drawn face: an orange round head with two dark eyes, on plain white. */
const drawing = png(300, 300, (x, y) => {
  if (Math.hypot(x - 115, y - 130) < 14 || Math.hypot(x - 185, y - 130) < 14) return [30, 30, 30, 255];
  if (Math.hypot(x - 150, y - 150) < 110) return [240, 140, 40, 255];
  return [255, 255, 255, 255];
});

/** The four-step face filter maker's tab, once the classroom-only rule is agreed (asked when not yet). */
async function filterTab(page: Page) {
  await page.locator('#tabs [data-tab="stretch"]').click();
  const rule = page.getByLabel("I have read this. I will use these tools for classroom teaching only.");
  const tab = page.locator("#tab-facesimple");
  await expect.poll(async () => (await rule.count()) + Number(await tab.isVisible()), SLOW).toBeGreaterThan(0);
  if (await rule.count()) {
    await rule.check();
    await page.getByRole("button", { name: "Agree" }).click();
  }
  return tab;
}

/** The 15 face points of a saved filter, as the makers write them. */
const POINTS = { leftEye: [384, 452], rightEye: [640, 452], between: [512, 452], nose: [512, 580], mouth: [512, 690], chin: [512, 830], forehead: [512, 250], leftCheek: [232, 560], rightCheek: [792, 560], leftTemple: [332, 318], rightTemple: [692, 318], leftJaw: [330, 760], rightJaw: [694, 760], mouthLeft: [452, 690], mouthRight: [572, 690] };

/** The parts avatar maker's tab, once the classroom-only rule is agreed (asked when not yet). */
async function avatarTab(page: Page) {
  await page.locator('#tabs [data-tab="mask"]').click();
  const rule = page.getByLabel("I have read this. I will use these tools for classroom teaching only.");
  const tab = page.locator("#tab-avatarparts");
  await expect.poll(async () => (await rule.count()) + (await tab.getByRole("button", { name: "Round dog" }).count()), SLOW).toBeGreaterThan(0);
  if (await rule.count()) {
    await rule.check();
    await page.getByRole("button", { name: "Agree" }).click();
  }
  return tab;
}

/** Files of one filter that exist on disk. */
function fileSet(stem: string): string[] {
  const parts = join(filters(), "_parts");
  return [
    join(filters(), `${stem}.png`),
    join(parts, `${stem} closed.png`),
    join(parts, `${stem} smiling.png`),
    join(parts, `${stem} mouth open.png`),
    join(parts, `${stem}.mask.json`),
  ].filter((f) => existsSync(f));
}

/** A round face of one colour on a see-through square. */
const roundFace = (c: [number, number, number, number]) => png(64, 64, (x, y) => (Math.hypot(x - 32, y - 32) < 28 ? c : [0, 0, 0, 0]));
const ORANGE: [number, number, number, number] = [240, 140, 40, 255];
const BLUE: [number, number, number, number] = [40, 140, 240, 255];
const GREEN: [number, number, number, number] = [40, 240, 140, 255];

/**
 * A filter as the makers write it: its picture, its state pictures by ending (" closed.png") and
 * its file with `flags`. Answers the paths of the picture, the state pictures and the file.
 */
function putFilter(stem: string, states: Record<string, Buffer>, flags: { closed: boolean; smiling: boolean; size?: number }): string[] {
  const parts = join(filters(), "_parts");
  mkdirSync(parts, { recursive: true });
  const paths = [join(filters(), `${stem}.png`)];
  writeFileSync(paths[0], roundFace(ORANGE));
  for (const [ending, bytes] of Object.entries(states)) {
    paths.push(join(parts, stem + ending));
    writeFileSync(paths.at(-1)!, bytes);
  }
  paths.push(join(parts, `${stem}.mask.json`));
  writeFileSync(paths.at(-1)!, JSON.stringify({ app: "Brindlemoss Cam", type: "qv-cam-mask", version: 1, name: stem, points: POINTS, size: flags.size ?? 1.3, faceOnly: false, mouthOpen: false, saved: 1, rule: 3, ...flags }));
  return paths;
}

describe("the studio's face makers in the program", () => {
  it("asks the classroom-only rule, then makes, saves again, saves anew and deletes a face filter", async () => {
    const script = await studioScript();
    const { page, errors } = await open(script);
    // A page of the main window hears every save and delete.
    const main = await open(await envScript(program, "main"));
    await main.page.evaluate(async () => {
      const w = window as unknown as { __qvcamIpc: { listen(e: string, h: (p: unknown) => void): void; eventsReady(): Promise<void> }; __heard: unknown[] };
      w.__heard = [];
      w.__qvcamIpc.listen("studio-mask-changed", (p) => w.__heard.push(p));
      await w.__qvcamIpc.eventsReady();
    });
    const heard = () => main.page.evaluate(() => (window as unknown as { __heard: unknown[] }).__heard);

    // Tab 2 asks first; cancelled, nothing opens.
    await page.locator('#tabs [data-tab="mask"]').click();
    await expect.poll(() => page.locator("#fit h2").textContent(), SLOW).toBe("For classroom teaching only");
    expect(await page.getByRole("button", { name: "Agree" }).isDisabled()).toBe(true);
    await page.getByRole("button", { name: "Cancel" }).click();
    expect(await page.locator("#fit").count()).toBe(0);
    expect(await page.locator("#tab-prop").isVisible()).toBe(true);

    // Tab 3 asks too; agreeing stores the agreement in the program's studio preferences.
    await page.locator('#tabs [data-tab="stretch"]').click();
    await page.getByLabel("I have read this. I will use these tools for classroom teaching only.").check();
    await page.getByRole("button", { name: "Agree" }).click();
    await expect.poll(() => page.locator("#tab-facesimple").isVisible(), SLOW).toBe(true);
    const prefs = await page.evaluate(() => (window as unknown as { __qvcamIpc: { invoke(c: string): Promise<Record<string, string>> } }).__qvcamIpc.invoke("studio_prefs_load"));
    expect(JSON.parse(prefs["qv-cam-mask-rule"])).toMatchObject({ v: 3 });
    await page.locator('#tabs [data-tab="mask"]').click();
    await expect.poll(() => page.locator("#tab-avatarparts").isVisible(), SLOW).toBe(true);
    expect(await page.locator("#fit").count()).toBe(0);
    await page.locator('#tabs [data-tab="stretch"]').click();

    // Step 1 to 4.
    await page.locator("#fsFile").setInputFiles({ name: "dragon.png", mimeType: "image/png", buffer: drawing });
    await expect.poll(() => toast(page), SLOW).toBe("Picture ready. Click Next.");
    expect(await page.locator(".stepline").textContent()).toBe("Step 2 of 4: Remove the background");
    const tab = page.locator("#tab-facesimple");
    // The picture is shown whole, with the zoom bar; the wheel zooms around the pointer and the bar's
    // buttons step by 1.25, in every step that shows the picture.
    const zoom = async () => Number((await tab.locator(".zoombar span").textContent())!.match(/\d+/)![0]);
    const fitted = await zoom();
    expect(fitted).toBeGreaterThan(10);
    expect(fitted).toBeLessThanOrEqual(200);
    const shown = (await page.locator("#fsCanvas").boundingBox())!;
    await page.mouse.move(shown.x + shown.width / 2, shown.y + shown.height / 2);
    await page.mouse.wheel(0, -100);
    await expect.poll(async () => Math.abs((await zoom()) - fitted * 1.1)).toBeLessThanOrEqual(1);
    await tab.locator(".zoombar").getByRole("button", { name: "Fit" }).click();
    await expect.poll(zoom).toBe(fitted);
    await page.getByRole("button", { name: "Remove the background" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Background removed. Erase anything left over, or click Next.");
    await page.getByRole("button", { name: "Next" }).click();
    await page.getByRole("button", { name: "Zoom in" }).click();
    await expect.poll(async () => Math.abs((await zoom()) - fitted * 1.25)).toBeLessThanOrEqual(1);
    await tab.locator(".zoombar").getByRole("button", { name: "Fit" }).click();
    await page.getByRole("button", { name: "Fit to face" }).click();
    await expect.poll(() => toast(page), SLOW).toMatch(/^Fitted to the (face in your picture|head)\./);
    await page.getByRole("button", { name: "Next" }).click();
    expect(await zoom()).toBe(fitted);
    // The parts are picture shelves, each starting with None.
    const shelf = (name: string) => tab.getByRole("group", { name, exact: true });
    await expect.poll(() => shelf("Eyes").getByRole("button", { name: "Shared Cartoon eyes" }).count(), SLOW).toBe(1);
    expect(await shelf("Eyes").getByRole("button").first().textContent()).toBe("None");
    expect(await shelf("Eyes").getByRole("button").nth(1).getAttribute("aria-label")).toBe("Shared Cartoon eyes");
    expect(await shelf("Eyes").locator("img").first().getAttribute("src")).toMatch(/eye-[^/]+-open\.webp$/);
    await shelf("Eyes").getByRole("button", { name: "Shared Cartoon eyes" }).click();
    expect(await shelf("Eyes").getByRole("button", { name: "Shared Cartoon eyes" }).getAttribute("aria-pressed")).toBe("true");
    await shelf("Mouth").getByRole("button", { name: "Shared Cartoon mouth" }).click();
    await tab.getByRole("textbox", { name: "Name" }).fill("Dragon");
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “Dragon” in Props › My face filters. To wear it: Props › My face filters in the big window.");
    expect(await tab.locator(".status").textContent()).toBe("Saved in Props › My face filters as “Dragon”.");

    expect(fileSet("Dragon")).toHaveLength(5);
    const mask = JSON.parse(readFileSync(join(filters(), "_parts", "Dragon.mask.json"), "utf8"));
    expect(mask).toMatchObject({ app: "Brindlemoss Cam", type: "qv-cam-mask", version: 1, name: "Dragon", faceOnly: false, closed: true, smiling: true, mouthOpen: true, rule: 3 });
    expect(Object.keys(mask.points)).toHaveLength(15);
    expect(mask.points.leftEye).toEqual([384, 452]);
    expect(mask.size).toBeGreaterThanOrEqual(0.8);
    // Eyes shut and mouth open are other pictures than the one worn.
    const worn = readFileSync(join(filters(), "Dragon.png"));
    expect(readFileSync(join(filters(), "_parts", "Dragon closed.png")).equals(worn)).toBe(false);
    expect(readFileSync(join(filters(), "_parts", "Dragon mouth open.png")).equals(worn)).toBe(false);
    await expect.poll(heard, SLOW).toEqual([{ rel: "Props/My face filters/Dragon.png" }]);

    // Saved again under the same name: the same five files, written again.
    const before = statSync(join(filters(), "_parts", "Dragon.mask.json")).mtimeMs;
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => JSON.parse(readFileSync(join(filters(), "_parts", "Dragon.mask.json"), "utf8")).saved, SLOW).toBeGreaterThan(mask.saved);
    expect(statSync(join(filters(), "_parts", "Dragon.mask.json")).mtimeMs).toBeGreaterThanOrEqual(before);
    expect(readdirSync(filters()).filter((f) => f.endsWith(".png"))).toEqual(["Dragon.png"]);

    // A new name makes a second filter.
    await tab.getByRole("textbox", { name: "Name" }).fill("Dragon two");
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => fileSet("Dragon two").length, SLOW).toBe(5);
    expect(fileSet("Dragon")).toHaveLength(5);
    // A taken name: the picture gets a free number, and the words name the file as saved.
    await tab.getByRole("textbox", { name: "Name" }).fill("Dragon");
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “Dragon (2)” in Props › My face filters. To wear it: Props › My face filters in the big window.");
    expect(await tab.locator(".status").textContent()).toBe("Saved in Props › My face filters as “Dragon (2)”.");
    expect(fileSet("Dragon (2)")).toHaveLength(5);
    // Saving again left backups of the first; deleting takes them too.
    expect(existsSync(join(filters(), "Dragon.png.bak"))).toBe(true);
    expect(existsSync(join(filters(), "_parts", "Dragon.mask.json.bak"))).toBe(true);

    // Deleted from the saved filters box: all five files go.
    await tab.getByRole("button", { name: "Back", exact: true }).click();
    await tab.getByRole("button", { name: "Back", exact: true }).click();
    await tab.getByRole("button", { name: "Back", exact: true }).click();
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    const box = page.getByRole("dialog", { name: "My face filters" });
    await expect.poll(async () => (await box.locator(".open-filter span").allTextContents()).sort(), SLOW).toEqual(["Dragon", "Dragon (2)", "Dragon two"]);
    const row = box.locator("li").filter({ hasText: /^Dragon(Delete|Click again to delete)$/ });
    await row.getByRole("button", { name: "Delete" }).click();
    await row.getByRole("button", { name: "Click again to delete" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("“Dragon” deleted. It is in the Recycle Bin if you want it back.");
    expect(fileSet("Dragon")).toEqual([]);
    expect(readdirSync(filters()).filter((f) => f.startsWith("Dragon."))).toEqual([]);
    expect(readdirSync(join(filters(), "_parts")).filter((f) => /^Dragon( closed| smiling| mouth open)?\./.test(f))).toEqual([]);
    expect(fileSet("Dragon two")).toHaveLength(5);
    await expect.poll(async () => (await heard()).at(-1), SLOW).toEqual({ rel: "Props/My face filters/Dragon.png" });

    // Opening a saved one takes its points from its file and lands on step 3.
    await box.getByRole("button", { name: "Dragon two" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Check it sits on the head, then save.");
    expect(await page.locator(".stepline").textContent()).toBe("Step 3 of 4: Put it on the face");

    // Cleared only on a second click; the saved filters stay.
    await tab.getByRole("button", { name: "Clear and start a new one" }).click();
    await tab.getByRole("button", { name: "Click again to clear" }).click();
    await expect.poll(() => toast(page)).toBe("Cleared. Pick a new picture.");
    expect(await page.locator(".stepline").textContent()).toBe("Step 1 of 4: Pick a picture");
    expect(await tab.getByRole("button", { name: "Clear and start a new one" }).count()).toBe(0);
    expect(fileSet("Dragon two")).toHaveLength(5);

    // A saved filter whose file answers late, after another picture was picked: that picture stays,
    // and saving it makes its own filter instead of writing over the one asked for.
    const twoMask = readFileSync(join(filters(), "_parts", "Dragon two.mask.json"), "utf8");
    let answer: () => void = () => {};
    const answered = new Promise<void>((resolve) => (answer = resolve));
    await page.route(/\.mask\.json/, async (route) => {
      await answered;
      await route.continue();
    });
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    await box.getByRole("button", { name: "Dragon two" }).click();
    await box.getByRole("button", { name: "Close" }).click();
    await page.locator("#fsFile").setInputFiles({ name: "kitten.png", mimeType: "image/png", buffer: drawing });
    await expect.poll(() => toast(page), SLOW).toBe("Picture ready. Click Next.");
    const lastPicture = page.waitForEvent("requestfinished", (r) => r.url().includes("mouth%20open.png"));
    answer();
    await lastPicture;
    await page.unroute(/\.mask\.json/);
    await tab.getByRole("button", { name: "4", exact: true }).click();
    expect(await tab.getByRole("textbox", { name: "Name" }).inputValue()).toBe("kitten");
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Saved “kitten” in Props › My face filters. To wear it: Props › My face filters in the big window.");
    expect(existsSync(join(filters(), "kitten.png"))).toBe(true);
    expect(readFileSync(join(filters(), "_parts", "Dragon two.mask.json"), "utf8")).toBe(twoMask);
    expect(errors).toEqual([]);
    await page.close();
    await main.page.close();
  }, 240_000);

  it("a new filter deleted twice from the box while its first save still writes stays deleted, and the maker is cleared", async () => {
    const { page, errors } = await open(await studioScript());
    await page.evaluate(() => {
      const w = window as unknown as { __toasts: string[] };
      w.__toasts = [];
      new MutationObserver(() => {
        const t = document.querySelector(".toast")?.textContent;
        if (t && w.__toasts.at(-1) !== t) w.__toasts.push(t);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    const toasts = () => page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts);
    await page.locator('#tabs [data-tab="stretch"]').click();
    const rule = page.getByLabel("I have read this. I will use these tools for classroom teaching only.");
    const tab = page.locator("#tab-facesimple");
    await expect.poll(async () => (await rule.count()) + (await tab.count()), SLOW).toBeGreaterThan(0);
    if (await rule.count()) {
      await rule.check();
      await page.getByRole("button", { name: "Agree" }).click();
    }
    await page.locator("#fsFile").setInputFiles({ name: "comet.png", mimeType: "image/png", buffer: drawing });
    await expect.poll(() => toast(page), SLOW).toBe("Picture ready. Click Next.");
    await tab.getByRole("button", { name: "4", exact: true }).click();
    await tab.getByRole("textbox", { name: "Name" }).fill("Comet");

    // The save's last step, telling the windows, waits: its files are in the library by then.
    let reached: (r: Route) => void = () => {};
    const held = new Promise<Route>((r) => (reached = r));
    await page.route(/\/emit$/, async (route) => {
      if (route.request().postData()?.includes("studio-mask-changed")) reached(route);
      else await route.continue();
    });
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    const told = await held;
    await tab.getByRole("button", { name: "1", exact: true }).click();
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    const box = page.getByRole("dialog", { name: "My face filters" });
    await expect.poll(async () => await box.locator(".open-filter span").allTextContents(), SLOW).toContain("Comet");
    const row = box.locator("li").filter({ hasText: /^Comet(Delete|Click again to delete)$/ });
    for (let i = 0; i < 2; i++) {
      await row.getByRole("button", { name: "Delete" }).click();
      await row.getByRole("button", { name: "Click again to delete" }).click();
      await expect.poll(() => row.getByRole("button", { name: "Delete" }).count(), SLOW).toBe(1);
    }
    // Both deletes wait for the save: its picture is still there.
    expect(existsSync(join(filters(), "Comet.png"))).toBe(true);
    await told.continue();
    await page.unroute(/\/emit$/);

    await expect.poll(() => toast(page), SLOW).toBe("“Comet” deleted. It is in the Recycle Bin if you want it back.");
    expect(fileSet("Comet")).toEqual([]);
    expect(readdirSync(join(filters(), "_parts")).filter((f) => f.startsWith("Comet"))).toEqual([]);
    expect((await toasts()).filter((t) => t.startsWith("Could not"))).toEqual([]);
    await expect.poll(async () => await box.locator(".open-filter span").allTextContents(), SLOW).not.toContain("Comet");
    // The maker no longer holds the deleted filter: it waits for a new picture.
    expect(await page.locator(".stepline").textContent()).toBe("Step 1 of 4: Pick a picture");
    expect(await tab.getByRole("button", { name: "4", exact: true }).isDisabled()).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  }, 180_000);

  it("saves a dog avatar with points taken from where its parts sit", async () => {
    const { page, errors } = await open(await studioScript());
    await page.locator('#tabs [data-tab="mask"]').click();
    const tab = page.locator("#tab-avatarparts");
    await tab.getByRole("button", { name: "Round dog" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").allTextContents(), SLOW).toEqual(["Ear: Floppy", "Head: Round dog", "Eye: Round", "Mouth: Smile", "Nose: Button"]);
    await tab.getByRole("button", { name: "Save my avatar" }).click();
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe("Saved in Props › My face filters as “My dog”. To wear it: Props › My face filters in the big window.");
    expect(fileSet("My dog")).toHaveLength(5);
    const mask = JSON.parse(readFileSync(join(filters(), "_parts", "My dog.mask.json"), "utf8"));
    const kit = JSON.parse(readFileSync(resolve(__dirname, "../../pages/generated/avatar-kit/dog/kit.json"), "utf8"));
    const [ex, ey] = kit.heads.round.place.eyes;
    expect(mask.points.leftEye).toEqual([ex, ey]);
    expect(mask.points.rightEye).toEqual([1024 - ex, ey]);
    expect(mask.points.mouth).toEqual(kit.heads.round.place.mouth.slice(0, 2));
    expect(mask).toMatchObject({ size: 1.2, closed: true, smiling: true, mouthOpen: true });
    expect(mask.points.leftJaw[0]).toBeLessThan(mask.points.rightJaw[0]);

    // Saved again under the same name: still one avatar.
    await tab.getByRole("button", { name: "Save my avatar" }).click();
    await expect.poll(() => JSON.parse(readFileSync(join(filters(), "_parts", "My dog.mask.json"), "utf8")).saved, SLOW).toBeGreaterThan(mask.saved);
    // (write_atomic keeps the previous picture beside it as "My dog.png.bak")
    expect(readdirSync(filters()).filter((f) => f.startsWith("My dog") && f.endsWith(".png"))).toEqual(["My dog.png"]);

    // A name the saver has to clean, saved twice: still one avatar, under the cleaned name.
    await tab.getByRole("textbox", { name: "Name" }).fill('Rex: the "dog"?  ..');
    const rexSaved = () => {
      const file = join(filters(), "_parts", "Rex the dog.mask.json");
      return existsSync(file) ? JSON.parse(readFileSync(file, "utf8")).saved : 0;
    };
    await tab.getByRole("button", { name: "Save my avatar" }).click();
    await expect.poll(rexSaved, SLOW).toBeGreaterThan(0);
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe("Saved in Props › My face filters as “Rex the dog”. To wear it: Props › My face filters in the big window.");
    const first = rexSaved();
    await tab.getByRole("button", { name: "Save my avatar" }).click();
    await expect.poll(rexSaved, SLOW).toBeGreaterThan(first);
    expect(readdirSync(filters()).filter((f) => f.startsWith("Rex") && f.endsWith(".png"))).toEqual(["Rex the dog.png"]);
    expect(fileSet("Rex the dog")).toHaveLength(5);

    // Start over empties the avatar on the second click only.
    await tab.getByRole("button", { name: "Start over" }).click();
    expect(await tab.locator(".avatar-list li").count()).toBe(5);
    await tab.getByRole("button", { name: "Click again to clear everything" }).click();
    await expect.poll(() => tab.getByText("Nothing yet. Start with a head.").count()).toBe(1);
    expect(await tab.getByRole("textbox", { name: "Name" }).inputValue()).toBe("");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("saves a new avatar after Start over or Remove the whole avatar under a free name, never over the one before", async () => {
    const { page, errors } = await open(await studioScript());
    const tab = await avatarTab(page);
    const files = () => readdirSync(filters()).filter((f) => /^Pup( \(\d\))?\.png$/.test(f)).sort();
    const digest = (stem: string) => fileSet(stem).map((f) => createHash("sha256").update(readFileSync(f)).digest("hex"));
    const status = (name: string) => `Saved in Props › My face filters as “${name}”. To wear it: Props › My face filters in the big window.`;
    const build = async () => {
      await tab.getByRole("button", { name: "Round dog" }).click();
      await expect.poll(() => tab.locator(".avatar-list li").count(), SLOW).toBe(5);
    };
    const save = async (saved: string) => {
      await tab.getByRole("textbox", { name: "Name" }).fill("Pup");
      await tab.getByRole("button", { name: "Save my avatar" }).click();
      await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(status(saved));
      await expect.poll(() => tab.getByRole("button", { name: "Save my avatar" }).isEnabled()).toBe(true);
      expect(fileSet(saved)).toHaveLength(5);
    };

    await build();
    await save("Pup");
    const first = digest("Pup");
    // Another fur colour tells the two avatars' pictures apart.
    await tab.getByRole("button", { name: "Start over" }).click();
    await tab.getByRole("button", { name: "Click again to clear everything" }).click();
    await build();
    await tab.getByRole("group", { name: "Fur color" }).getByRole("button").last().click();
    await save("Pup (2)");
    expect(files()).toEqual(["Pup (2).png", "Pup.png"]);
    expect(digest("Pup")).toEqual(first);
    // The same avatar saved again stays where it is.
    await save("Pup (2)");
    expect(files()).toEqual(["Pup (2).png", "Pup.png"]);

    // Removing the head removes the whole avatar, and the next one is new too.
    const canvas = page.locator("#apCanvas");
    const box = (await canvas.boundingBox())!;
    await canvas.click({ position: { x: (box.width * 512) / 1024, y: (box.height * 330) / 1024 } });
    await tab.getByRole("button", { name: "Remove the whole avatar" }).click();
    await expect.poll(() => tab.getByText("Nothing yet. Start with a head.").count()).toBe(1);
    await build();
    await save("Pup (3)");
    expect(files()).toEqual(["Pup (2).png", "Pup (3).png", "Pup.png"]);
    expect(digest("Pup")).toEqual(first);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("keeps an avatar saved while another kit is picked, and saves the next one under the same name beside it", async () => {
    const { page, errors } = await open(await studioScript());
    const tab = await avatarTab(page);
    const pictures = (stem: string) => fileSet(stem).filter((f) => f.endsWith(".png")).map((f) => createHash("sha256").update(readFileSync(f)).digest("hex"));
    const status = (name: string) => `Saved in Props › My face filters as “${name}”. To wear it: Props › My face filters in the big window.`;
    const saveButton = tab.getByRole("button", { name: "Save my avatar" });

    await tab.getByRole("button", { name: "Round dog" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").count(), SLOW).toBe(5);
    await tab.getByRole("textbox", { name: "Name" }).fill("Spot");
    await saveButton.click();
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(status("Spot"));
    await expect.poll(() => saveButton.isEnabled()).toBe(true);
    const dog = pictures("Spot");
    expect(dog).toHaveLength(4);

    // Saved again and, in the same moment, another kit picked: the save is running when the kit's
    // description arrives and empties the avatar (or, on a very quick machine, already done).
    await tab.evaluate((t) => {
      const button = (text: string) => Array.from(t.querySelectorAll("button")).find((b) => b.textContent?.trim() === text)!;
      button("Save my avatar").click();
      button("Cat").click();
    });
    await expect.poll(() => tab.getByText("Nothing yet. Start with a head.").count(), SLOW).toBe(1);
    await expect.poll(() => tab.getByRole("button", { name: /^(Save my avatar|Saving…)$/ }).textContent(), SLOW).toBe("Save my avatar");

    await tab.getByRole("button", { name: "Round cat" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").allTextContents(), SLOW).toContain("Head: Round cat");
    expect(await tab.getByRole("textbox", { name: "Name" }).inputValue()).toBe("Spot");
    await saveButton.click();
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(status("Spot (2)"));
    expect(readdirSync(filters()).filter((f) => /^Spot( \(\d\))?\.png$/.test(f)).sort()).toEqual(["Spot (2).png", "Spot.png"]);
    expect(pictures("Spot")).toEqual(dog);
    expect(pictures("Spot (2)")).toHaveLength(4);
    expect(pictures("Spot (2)")[0]).not.toBe(dog[0]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("saves no avatar while one of its kit pictures is not found, says which, and saves it whole once it comes", async () => {
    const { page, errors } = await open(await studioScript());
    const shut = "**/avatar-kit/dog/eye-round-closed.webp";
    await page.route(shut, (r) => r.fulfill({ status: 404, body: "" }));
    const tab = await avatarTab(page);
    await tab.getByRole("button", { name: "Round dog" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").count(), SLOW).toBe(5);
    await tab.getByRole("textbox", { name: "Name" }).fill("Blinky");
    const saveButton = tab.getByRole("button", { name: "Save my avatar" });
    await saveButton.click();
    const words = "Could not save the avatar: the picture “Eye: Round, shut” did not load, so nothing was saved. Try again in a moment.";
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(words);
    expect(await toast(page)).toBe(words);
    expect(fileSet("Blinky")).toEqual([]);

    // The picture is asked for again by the next save: the avatar then blinks with its shut eyes.
    await page.unroute(shut);
    await expect.poll(() => saveButton.isEnabled()).toBe(true);
    await saveButton.click();
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe("Saved in Props › My face filters as “Blinky”. To wear it: Props › My face filters in the big window.");
    expect(fileSet("Blinky")).toHaveLength(5);
    const [open_, shut_] = ["Blinky.png", join("_parts", "Blinky closed.png")].map((f) => createHash("sha256").update(readFileSync(join(filters(), f))).digest("hex"));
    expect(shut_).not.toBe(open_);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("lets go of a kit picture whose request never answers once a save gives up on it, and the next save asks for it again", async () => {
    const { page, errors } = await open(await studioScript());
    const shut = "**/avatar-kit/dog/eye-round-closed.webp";
    // The content server takes the request and never answers it.
    const held: Route[] = [];
    await page.route(shut, (r) => void held.push(r));
    const tab = await avatarTab(page);
    await tab.getByRole("button", { name: "Round dog" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").count(), SLOW).toBe(5);
    await tab.getByRole("textbox", { name: "Name" }).fill("Sleepy");
    const saveButton = tab.getByRole("button", { name: "Save my avatar" });
    const stopped = page.waitForEvent("requestfailed", { predicate: (r) => r.url().endsWith("/dog/eye-round-closed.webp"), ...SLOW });
    await saveButton.click();
    await expect.poll(() => held.length, SLOW).toBe(1);
    const words = "Could not save the avatar: the picture “Eye: Round, shut” did not load, so nothing was saved. Try again in a moment.";
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(words);
    // The request given up on is stopped, not left open for every later save to wait on.
    await stopped;
    expect(fileSet("Sleepy")).toEqual([]);

    // The server answers again: the next save asks for the picture anew and saves the avatar whole.
    await page.unroute(shut);
    await expect.poll(() => saveButton.isEnabled()).toBe(true);
    await saveButton.click();
    await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe("Saved in Props › My face filters as “Sleepy”. To wear it: Props › My face filters in the big window.");
    expect(fileSet("Sleepy")).toHaveLength(5);
    expect(held).toHaveLength(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("follows the face filter folder renamed in the big window after the click, and says it is not worn from there", async () => {
    const { page, errors } = await open(await studioScript());
    const tab = await avatarTab(page);
    await tab.getByRole("button", { name: "Round dog" }).click();
    await expect.poll(() => tab.locator(".avatar-list li").count(), SLOW).toBe(5);
    await tab.getByRole("textbox", { name: "Name" }).fill("Wanderer");
    // The shut eyes are held on their way: the save has begun, and waits for them, when the folder is renamed.
    const held: Route[] = [];
    await page.route("**/avatar-kit/dog/eye-round-closed.webp", (r) => void held.push(r));
    const marked = page.waitForResponse((r) => r.url().endsWith("/library_mark"), SLOW);
    await tab.getByRole("button", { name: "Save my avatar" }).click();
    await marked;
    await expect.poll(() => held.length, SLOW).toBe(1);
    const old = join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "Old filters");
    try {
      expect(await call(program, "library_rename", { from: "Props/My face filters", name: "Old filters" })).toMatchObject({ status: 200, body: '"Props/Old filters"' });
      await held[0].continue();
      const words = "Saved in Props › Old filters as “Wanderer”. Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.";
      await expect.poll(() => tab.locator(".status").textContent(), SLOW).toBe(words);
      expect(await toast(page)).toBe("Saved “Wanderer” in Props › Old filters. Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.");
      expect(readdirSync(join(old, "_parts")).filter((f) => f.startsWith("Wanderer")).sort()).toEqual(["Wanderer closed.png", "Wanderer mouth open.png", "Wanderer smiling.png", "Wanderer.mask.json"]);
      expect(existsSync(join(old, "Wanderer.png"))).toBe(true);
      expect(existsSync(filters())).toBe(false);
    } finally {
      await page.unrouteAll({ behavior: "ignoreErrors" });
      if (existsSync(old)) await call(program, "library_rename", { from: "Props/Old filters", name: "My face filters" });
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it("refuses to open a saved filter whose file the library cannot read, and keeps its blinks when it opens again", async () => {
    // A filter saved with its eyes-shut picture, as the makers write it.
    const maskPath = putFilter("Winker", { " closed.png": roundFace(BLUE) }, { closed: true, smiling: false, size: 1.4 }).at(-1)!;
    const stored = readFileSync(maskPath, "utf8");

    const { page, errors } = await open(await studioScript());
    const tab = await filterTab(page);
    // The filter's file is there but cannot be read (as one held open by another program): a
    // pipe stands at its name, which the program's file scheme never opens as a file.
    rmSync(maskPath);
    execFileSync("mkfifo", [maskPath]);
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    const box = page.getByRole("dialog", { name: "My face filters" });
    await box.getByRole("button", { name: "Winker" }).click();
    await expect.poll(() => toast(page), SLOW).toBe(
      // No retry mends a pipe: she is not told to try again.
      "Could not open that face filter: its face filter file could not be read (it is not a plain file), so it was not opened.",
    );
    expect(await page.locator(".stepline").textContent()).toBe("Step 1 of 4: Pick a picture");
    expect(lstatSync(maskPath).isFIFO()).toBe(true);

    // Readable again, it opens with its blinks, and saving it keeps them.
    rmSync(maskPath);
    writeFileSync(maskPath, stored);
    await box.getByRole("button", { name: "Winker" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Check it sits on the head, then save.");
    await tab.getByRole("button", { name: "4", exact: true }).click();
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => JSON.parse(readFileSync(maskPath, "utf8")).saved, SLOW).toBeGreaterThan(1);
    expect(JSON.parse(readFileSync(maskPath, "utf8"))).toMatchObject({ name: "Winker", closed: true, smiling: false, mouthOpen: false, size: 1.4, points: POINTS });
    expect(await tab.locator(".status").textContent()).toBe("Saved in Props › My face filters as “Winker”.");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("opens a filter whose file is cut short from the copy its last save kept, never as one without a file, and one whose smile is gone without it", async () => {
    const [, , smilingPath, maskPath] = putFilter("Locked", { " closed.png": roundFace(BLUE), " smiling.png": roundFace(GREEN) }, { closed: true, smiling: true, size: 1.45 });
    const record = readFileSync(maskPath, "utf8");
    // Cut short, as a full disk or another program's crash leaves it.
    const cut = record.slice(0, 90);
    writeFileSync(maskPath, cut);

    const { page, errors } = await open(await studioScript());
    const tab = await filterTab(page);
    const openLocked = async () => {
      await page.getByRole("button", { name: "Open one of my face filters…" }).click();
      await page.getByRole("dialog", { name: "My face filters" }).getByRole("button", { name: "Locked" }).click();
    };
    await openLocked();
    await expect.poll(() => toast(page), SLOW).toBe("Could not open that face filter: its face filter file “Locked.mask.json” in Props › My face filters › _parts is damaged, so it was not opened.");
    expect(readFileSync(maskPath, "utf8")).toBe(cut);

    // The copy its last save kept beside it opens it with its blinks, and saving keeps them.
    writeFileSync(`${maskPath}.bak`, record);
    await page.getByRole("dialog", { name: "My face filters" }).getByRole("button", { name: "Locked" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Its face filter file was damaged: it opened as it was saved the time before. Check it sits on the head, then save.");
    await tab.getByRole("button", { name: "4", exact: true }).click();
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => JSON.parse(readFileSync(maskPath, "utf8")).saved, SLOW).toBeGreaterThan(1);
    expect(JSON.parse(readFileSync(maskPath, "utf8"))).toMatchObject({ name: "Locked", closed: true, smiling: true, mouthOpen: false, size: 1.45, points: POINTS });

    // Its smiling picture gone: it opens without it, said by name, and is saved so.
    rmSync(smilingPath);
    await tab.getByRole("button", { name: "1", exact: true }).click();
    await openLocked();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Its smiling picture “Locked smiling.png” is missing, so it opened without it. Check it sits on the head, then save.");
    const before = JSON.parse(readFileSync(maskPath, "utf8")).saved;
    await tab.getByRole("button", { name: "4", exact: true }).click();
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => JSON.parse(readFileSync(maskPath, "utf8")).saved, SLOW).toBeGreaterThan(before);
    expect(JSON.parse(readFileSync(maskPath, "utf8"))).toMatchObject({ closed: true, smiling: false, size: 1.45 });
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a save whose window is closed once its first file is written leaves the filter whole and new", async () => {
    const files = putFilter("Closer", { " closed.png": roundFace(BLUE), " smiling.png": roundFace(GREEN) }, { closed: true, smiling: true });
    const old = files.slice(0, 3).map((f) => readFileSync(f));

    const { page, errors } = await open(await studioScript());
    const tab = await filterTab(page);
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    await page.getByRole("dialog", { name: "My face filters" }).getByRole("button", { name: "Closer" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Check it sits on the head, then save.");
    await tab.getByRole("button", { name: "4", exact: true }).click();
    // The window goes as soon as the first of the save's writes is answered.
    const closed = new Promise<void>((done) =>
      page.on("requestfinished", (r) => {
        if (/^http:\/\/ipc\.localhost:\d+\/library_(save|overwrite|save_filter)$/.test(r.url())) void page.close().then(done, done);
      }),
    );
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await closed;
    // Every picture she saw and its file are new: none is left from before beside the others.
    const now = files.map((f) => readFileSync(f));
    now.slice(0, 3).forEach((bytes, i) => expect(bytes.equals(old[i]), files[i]).toBe(false));
    expect(JSON.parse(now[3].toString("utf8"))).toMatchObject({ closed: true, smiling: true });
    expect(JSON.parse(now[3].toString("utf8")).saved).toBeGreaterThan(1);
    expect(readdirSync(join(filters(), "_parts")).filter((f) => f.startsWith(".saving-"))).toEqual([]);
    expect(errors).toEqual([]);
  });

  it("takes the background she removes from an opened filter off its blink and smile pictures too", async () => {
    const parts = join(filters(), "_parts");
    mkdirSync(parts, { recursive: true });
    // A drawn face on white, its eyes shut and its smile drawn on white as well.
    const on = (mark: (x: number, y: number) => boolean) =>
      png(300, 300, (x, y) => (mark(x, y) ? [30, 30, 30, 255] : Math.hypot(x - 150, y - 150) < 110 ? [240, 140, 40, 255] : [255, 255, 255, 255]));
    const eyes = (x: number, y: number) => Math.hypot(x - 115, y - 130) < 14 || Math.hypot(x - 185, y - 130) < 14;
    writeFileSync(join(filters(), "Blinker.png"), on(eyes));
    writeFileSync(join(parts, "Blinker closed.png"), on((x, y) => Math.abs(y - 130) < 3 && (Math.abs(x - 115) < 14 || Math.abs(x - 185) < 14)));
    writeFileSync(join(parts, "Blinker smiling.png"), on((x, y) => eyes(x, y) || (Math.abs(Math.hypot(x - 150, y - 170) - 50) < 4 && y > 185)));
    const maskPath = join(parts, "Blinker.mask.json");
    writeFileSync(maskPath, JSON.stringify({ app: "Brindlemoss Cam", type: "qv-cam-mask", version: 1, name: "Blinker", points: POINTS, size: 1.3, faceOnly: false, closed: true, smiling: true, mouthOpen: false, saved: 1, rule: 3 }));

    const { page, errors } = await open(await studioScript());
    const tab = await filterTab(page);
    await page.getByRole("button", { name: "Open one of my face filters…" }).click();
    await page.getByRole("dialog", { name: "My face filters" }).getByRole("button", { name: "Blinker" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Opened. Check it sits on the head, then save.");
    await tab.getByRole("button", { name: "2", exact: true }).click();
    await page.getByRole("button", { name: "Remove the background" }).click();
    await expect.poll(() => toast(page), SLOW).toBe("Background removed. Erase anything left over, or click Next.");
    await tab.getByRole("button", { name: "4", exact: true }).click();
    await page.getByRole("button", { name: "Save to My face filters" }).click();
    await expect.poll(() => JSON.parse(readFileSync(maskPath, "utf8")).saved, SLOW).toBeGreaterThan(1);
    expect(JSON.parse(readFileSync(maskPath, "utf8"))).toMatchObject({ closed: true, smiling: true, mouthOpen: false });
    // The white corners are gone from every picture the filter shows; the face stays.
    for (const file of [join(filters(), "Blinker.png"), join(parts, "Blinker closed.png"), join(parts, "Blinker smiling.png")]) {
      expect(await alphaAt(page, readFileSync(file), [[8, 8], [1015, 1015], [512, 512]]), file).toEqual([0, 0, 255]);
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it("finds the astronaut's eyes, left and right the right way round", async () => {
    expect(existsSync(ASTRONAUT), "the astronaut picture is made by ./dev setup").toBe(true);
    const { page } = await open(await studioScript());
    const points = await page.evaluate(async (b64) => {
      const blob = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" });
      const url = URL.createObjectURL(blob);
      const w = window as unknown as { __qvStudio: { face: { detect(a: string): Promise<Record<string, [number, number]> | null> } } };
      return w.__qvStudio.face.detect(url);
    }, readFileSync(ASTRONAUT).toString("base64"));
    expect(points).not.toBeNull();
    // The picture (1280 x 720) lies across the middle of the 1024 square: 0.8 times, 224 down.
    const face: number[][] = JSON.parse(readFileSync(LANDMARKS, "utf8")).plain.face;
    const at = (a: number, b: number) => [((face[a][0] + face[b][0]) / 2) * 1024, ((face[a][1] + face[b][1]) / 2) * 576 + 224];
    const [e1, e2] = [at(33, 133), at(362, 263)];
    const [left, right] = e1[0] < e2[0] ? [e1, e2] : [e2, e1];
    expect(points!.leftEye[0]).toBeLessThan(points!.rightEye[0]);
    for (const [got, want] of [
      [points!.leftEye, left],
      [points!.rightEye, right],
    ]) {
      expect(Math.hypot(got[0] - want[0], got[1] - want[1])).toBeLessThan(12);
    }
    await page.close();
  });
});

describe("the studio's face filter maker as a website", () => {
  let website: Server;
  beforeAll(async () => {
    website = createServer(serveBuiltPage);
    await new Promise<void>((done) => website.listen(0, "127.0.0.1", done));
  });
  afterAll(() => website?.close());

  /** A green mask, 300 x 360, with two eye holes and a mouth hole. */
  const holes: [number, number, number][] = [
    [100, 140, 22],
    [200, 140, 22],
    [150, 250, 30],
  ];
  const maskPicture = png(300, 360, (x, y) => {
    if (holes.some(([cx, cy, r]) => Math.hypot(x - cx, y - cy) < r)) return [0, 0, 0, 0];
    return Math.hypot((x - 150) / 145, (y - 180) / 175) < 1 ? [40, 200, 60, 255] : [0, 0, 0, 0];
  });

  it("lines a mask picture with eye holes up on the face by itself", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`http://localhost:${(website.address() as AddressInfo).port}/studio/studio.html`);
    await page.locator('#tabs [data-tab="stretch"]').click();
    await page.locator("#smFile").setInputFiles({ name: "frog.png", mimeType: "image/png", buffer: maskPicture });
    await expect.poll(() => page.locator(".toast").textContent(), SLOW).toBe("Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth.");
    // The stage's face frame rests at (360, 352) with 140 pixels between the eyes: the holes sit
    // on the dummy's eyes and mouth, the green all round them.
    const green = async (x: number, y: number) =>
      page.evaluate(([x, y]) => {
        const d = (document.getElementById("smCanvas") as HTMLCanvasElement).getContext("2d")!.getImageData(x, y, 1, 1).data;
        return d[1] > 150 && d[0] < 120 && d[2] < 120;
      }, [x, y]);
    await expect.poll(() => green(360, 352 - 100), SLOW).toBe(true); // forehead
    expect(await green(290, 352)).toBe(false); // left eye
    expect(await green(430, 352)).toBe(false); // right eye
    expect(await green(360, 352 + 1.1 * 140)).toBe(false); // mouth
    expect(await green(360 - 110, 352 + 70)).toBe(true); // cheek
    expect(errors).toEqual([]);
    await page.close();
  });

  it("runs a face tracker from another origin only when its loader script matches the pinned hash", async () => {
    // The tracker's folder on a second loopback server: 127.0.0.1 is another origin than localhost.
    const served: string[] = [];
    const other = createServer((req, res) => {
      served.push(req.url ?? "");
      res.setHeader("access-control-allow-origin", "*");
      serveBuiltPage(req, res);
    });
    await new Promise<void>((done) => other.listen(0, "127.0.0.1", done));
    const base = `http://127.0.0.1:${(other.address() as AddressInfo).port}/mediapipe`;
    const loader = readFileSync(resolve(__dirname, "../../build/models/mediapipe/wasm/vision_wasm_internal.js"));
    const pin = (bytes: Buffer) => `sha384-${createHash("sha384").update(bytes).digest("base64")}`;
    const detect = async (integrity: string) => {
      const page = await browser.newPage();
      await page.addInitScript(
        ([base, integrity]) => Object.assign(window, { __QVCAM_ENV: { test: true }, __QVSTUDIO_TRACKER: { base, integrity } }),
        [base, integrity],
      );
      await page.goto(`http://localhost:${(website.address() as AddressInfo).port}/studio/studio.html`);
      await page.locator("#tabs").waitFor();
      const points = await page.evaluate(async (b64) => {
        const url = URL.createObjectURL(new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" }));
        const w = window as unknown as { __qvStudio: { face: { detect(a: string): Promise<unknown> } } };
        return w.__qvStudio.face.detect(url);
      }, readFileSync(ASTRONAUT).toString("base64"));
      await page.close();
      return points;
    };
    try {
      // Another script's hash: the script is fetched to be checked, never run, and nothing else is asked for.
      expect(await detect(pin(Buffer.concat([loader, Buffer.from(" ")])))).toBeNull();
      expect(served).toEqual(["/mediapipe/wasm/vision_wasm_internal.js"]);
      served.length = 0;
      expect(await detect(pin(loader))).toMatchObject({ leftEye: expect.any(Array), rightEye: expect.any(Array) });
      expect(served).toEqual(expect.arrayContaining(["/mediapipe/wasm/vision_wasm_internal.js", "/mediapipe/wasm/vision_wasm_internal.wasm", "/mediapipe/face_landmarker.task"]));
    } finally {
      await new Promise<void>((done) => other.close(() => done()));
    }
  }, 120_000);

  it("stores the face photo with its landmarks in the studio library", async () => {
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(() => ((window as unknown as Record<string, unknown>).__QVCAM_ENV = { test: true }));
    await page.goto(`http://localhost:${(website.address() as AddressInfo).port}/studio/studio.html`);
    await page.locator('#tabs [data-tab="stretch"]').click();
    await page.locator("#smPhoto").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: readFileSync(ASTRONAUT) });
    const dialog = page.getByRole("dialog", { name: "Your face photo" });
    await expect.poll(() => dialog.locator("p").textContent(), SLOW).toContain("We found your face!");
    await dialog.getByRole("button", { name: "Done" }).click();
    await expect.poll(() => page.locator(".toast").textContent(), SLOW).toBe("Your face photo is saved. Every face filter will be fitted to it.");
    const stored = await page.evaluate(async () => {
      const db = await new Promise<IDBDatabase>((done) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
      });
      const get = (path: string) =>
        new Promise<Blob>((done) => {
          const r = db.transaction("files").objectStore("files").get(path);
          r.onsuccess = () => done(r.result as Blob);
        });
      const jpeg = await get("masks/_my-face.jpg");
      const head = [...new Uint8Array(await jpeg.slice(0, 2).arrayBuffer())];
      return { head, json: JSON.parse(await (await get("masks/_my-face.json")).text()) };
    });
    expect(stored.head).toEqual([0xff, 0xd8]);
    expect(stored.json).toMatchObject({ v: 1, w: 900, h: 506 });
    expect(stored.json.lm.length).toBeGreaterThanOrEqual(468);
    expect(stored.json.lmz).toHaveLength(stored.json.lm.length);
    // Mirrored like the camera picture: the teacher's left eye is on the left.
    expect(stored.json.marks.eL[0]).toBeLessThan(stored.json.marks.eR[0]);
    expect(stored.json.marks.M[1]).toBeGreaterThan(stored.json.marks.eL[1]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("tries the avatar on a face from the camera: the live frame follows it", async () => {
    expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
    const camera = await launchBrowser(fakeWebcamArgs(CLIP));
    try {
      const page = await camera.newPage({ viewport: { width: 1280, height: 900 } });
      const errors: string[] = [];
      page.on("pageerror", (e) => errors.push(e.message));
      await page.addInitScript(() => {
        const w = window as unknown as Record<string, unknown>;
        w.__QVCAM_ENV = { test: true };
        // Every stream the page opens, and the tracker's 33 ms timers still running.
        const streams: MediaStream[] = [];
        const timers = new Set<number>();
        w.__streams = streams;
        w.__timers = timers;
        w.__timersMade = 0;
        const md = navigator.mediaDevices;
        const gum = md.getUserMedia.bind(md);
        md.getUserMedia = async (c) => {
          const s = await gum(c);
          streams.push(s);
          return s;
        };
        const set = window.setInterval.bind(window);
        const clear = window.clearInterval.bind(window);
        window.setInterval = ((fn: TimerHandler, ms?: number, ...rest: unknown[]) => {
          const id = set(fn, ms, ...rest);
          if (ms === 33) {
            timers.add(id);
            w.__timersMade = (w.__timersMade as number) + 1;
          }
          return id;
        }) as typeof window.setInterval;
        window.clearInterval = ((id?: number) => {
          if (id !== undefined) timers.delete(id);
          clear(id);
        }) as typeof window.clearInterval;
      });
      await page.goto(`http://localhost:${(website.address() as AddressInfo).port}/studio/studio.html`);
      const running = () =>
        page.evaluate(() => {
          const w = window as unknown as { __streams: MediaStream[]; __timers: Set<number>; __timersMade: number };
          return {
            made: w.__timersMade,
            timers: w.__timers.size,
            tracks: w.__streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === "live").length,
          };
        });
      await page.locator('#tabs [data-tab="mask"]').click();
      await page.getByRole("button", { name: "Full face kit" }).click();
      const stage = page.locator("#mmCanvas");
      expect(await stage.getAttribute("data-frame")).toBe("360.0,352.0,140.0");
      await page.getByRole("button", { name: "Try on my face (camera)" }).click();
      await expect.poll(() => page.getByRole("button", { name: "Stop camera" }).count(), { timeout: 60_000 }).toBe(1);
      expect(await stage.evaluate((c: HTMLCanvasElement) => [c.width, c.height])).toEqual([1280, 720]);
      // The face is found and the frame moves onto it: eyes a few dozen pixels apart, not the resting 140.
      await expect.poll(() => stage.getAttribute("data-frame"), { timeout: 60_000 }).not.toBe("360.0,352.0,140.0");
      const [cx, cy, unit] = (await stage.getAttribute("data-frame"))!.split(",").map(Number);
      expect(cx).toBeGreaterThan(0);
      expect(cx).toBeLessThan(1280);
      expect(cy).toBeGreaterThan(0);
      expect(unit).toBeGreaterThan(10);
      expect(unit).toBeLessThan(400);
      await page.getByRole("button", { name: "Stop camera" }).click();
      await expect.poll(() => stage.getAttribute("data-frame"), SLOW).toBe("360.0,352.0,140.0");
      expect(await running()).toEqual({ made: 1, timers: 0, tracks: 0 });

      // Another tab while the camera is still starting: once the start ends nothing keeps running.
      await page.getByRole("button", { name: "Try on my face (camera)" }).click();
      await expect.poll(() => page.getByRole("button", { name: "Starting camera…" }).count()).toBe(1);
      await page.locator('#tabs [data-tab="bg"]').click();
      await expect.poll(async () => (await running()).made, { timeout: 60_000 }).toBe(2);
      expect(await running()).toEqual({ made: 2, timers: 0, tracks: 0 });
      await page.locator('#tabs [data-tab="mask"]').click();
      expect(await page.getByRole("button", { name: "Try on my face (camera)" }).count()).toBe(1);
      expect(errors).toEqual([]);
    } finally {
      await camera.close();
    }
  }, 120_000);
});
