import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { join } from "node:path";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page, Route } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { serveBuiltPage } from "./built_pages.mjs";
import { paste } from "./studio_site";
import { envScript, request, startProgram, type Running } from "./program";
import { call } from "./harness.mjs";

// The studio page: inside the program (its environment carries the invoke key) and as a plain
// website served without the program.
let program: Running;
let browser: Browser;
let website: Server;
let websitePort: number;

beforeAll(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  website = createServer(serveBuiltPage);
  await new Promise<void>((done) => website.listen(0, "127.0.0.1", done));
  websitePort = (website.address() as AddressInfo).port;
}, 180_000);

afterAll(async () => {
  await browser?.close();
  website?.close();
  await program?.stop();
});

/** A new page of the test browser with the errors it raises. */
async function watched(): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  return { page, errors };
}

async function open(url: string, script?: string): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await watched();
  if (script) await page.addInitScript(script);
  await page.goto(url);
  await page.locator("#tabs").waitFor();
  return { page, errors };
}

// Headless Chromium shows no folder picker: the page's own private folder stands in for the choice.
const PICK_OWN_FOLDER = "window.showDirectoryPicker = () => navigator.storage.getDirectory();";

/** A red ball on plain white, as a teacher might photograph a toy. */
const redBall = png(120, 90, (x, y) => (Math.hypot(x - 60, y - 45) < 30 ? [210, 30, 40, 255] : [255, 255, 255, 255]));

/** RGBA of a PNG at the given points, decoded by the browser. */
async function alphaAt(page: Page, bytes: Buffer, points: [number, number][]): Promise<number[]> {
  return page.evaluate(
    async ({ b64, points }) => {
      // Built from the bytes, not fetched: the page's policy allows no data: requests.
      const blob = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" });
      const bitmap = await createImageBitmap(blob);
      const c = new OffscreenCanvas(bitmap.width, bitmap.height);
      const g = c.getContext("2d")!;
      g.drawImage(bitmap, 0, 0);
      return points.map(([x, y]) => g.getImageData(x, y, 1, 1).data[3]);
    },
    { b64: bytes.toString("base64"), points },
  );
}

/** The studio as a website whose folder offer before the first save is cancelled: the work stays in the browser. */
async function websiteSaving(): Promise<{ page: Page; errors: string[] }> {
  const { page, errors } = await watched();
  page.on("dialog", (d) => void d.accept());
  await page.addInitScript(() => {
    (window as unknown as Record<string, unknown>).showDirectoryPicker = async () => {
      throw new DOMException("The user aborted a request.", "AbortError");
    };
  });
  await page.goto(`http://localhost:${websitePort}/studio/studio.html`);
  await page.locator("#tabs").waitFor();
  return { page, errors };
}

async function openStudioWindow(): Promise<string> {
  // The studio window as `studio_open` makes it; its environment exists once the window does.
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", {
    "Qvcam-Invoke-Key": program.key,
    "Content-Type": "application/json",
  }, "{}");
  expect(opened.status).toBe(200);
  let script = "";
  await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), { timeout: 60_000 }).not.toBe("");
  return script;
}

/** Alpha of the emoji stage at the middle of the head: 0 while nothing is drawn there. */
function stageAlpha(page: Page): Promise<number> {
  return page.evaluate(() => document.querySelector<HTMLCanvasElement>('[data-testid="emoji-stage"]')!.getContext("2d")!.getImageData(750, 825, 1, 1).data[3]);
}

describe("the studio page", () => {
  it("in the program saves to the Cam library and shows only the program's library notice", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    await expect.poll(() => page.locator("#libStatus").textContent()).toBe("Saved to your Brindlemoss Cam library");
    expect(await page.locator("#btnChoose").count()).toBe(0);
    expect(await page.locator("#pmPub, #mmPub, #bgPub").count()).toBe(0);
    expect(await page.locator('#tabs [data-tab="mask"]').textContent()).toBe("2 · Avatar Maker" + "for teaching only");
    await page.locator('#tabs [data-tab="lib"]').click();
    await expect.poll(() => page.locator("#libView").textContent()).toContain("Everything you make here is also copied");
    expect(await page.locator("#libView h2").allTextContents()).toEqual(["Props (0)", "Backgrounds (0)"]);
    await page.locator("#btnZip").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Your library is empty.");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("turns a red ball on white into a see-through prop in the Cam library", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Picture loaded. Try “Auto remove background”.");
    expect(await page.locator("#tab-prop").getByLabel("Name").inputValue()).toBe("Red ball");
    await page.locator("#pmAuto").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Background removed. Use “Bring back” or the eraser to fine-tune.");
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball” → saved in your Cam library (");

    const props = join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "My props");
    await expect.poll(() => existsSync(join(props, "Red ball.png"))).toBe(true);
    const saved = readFileSync(join(props, "Red ball.png"));
    // 400 pixels square, a 4 % margin: the ball fills the middle, the corners are see-through.
    expect(await alphaAt(page, saved, [[2, 2], [397, 397], [200, 200]])).toEqual([0, 0, 255]);

    // Opened again and saved with "Replace" ticked: still one copy, in the studio and in the Cam.
    await page.locator("#pmOpenLib").click();
    await page.locator("#drawer").getByRole("button", { name: "Open to edit" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Opened “Red ball”. Saving will replace it");
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball” → saved in your Cam library (");
    expect(readdirSync(props)).toEqual(["Red ball.png"]);

    await page.locator('#tabs [data-tab="lib"]').click();
    await expect.poll(() => page.locator("#libView h2").first().textContent()).toBe("Props (1)");
    expect(await page.locator("#libView .card .name").allTextContents()).toEqual(["Red ball"]);

    const [download] = await Promise.all([page.waitForEvent("download"), page.locator("#btnZip").click()]);
    expect(download.suggestedFilename()).toBe("Brindlemoss-library.zip");
    const zip = join(program.root, "library.zip");
    await download.saveAs(zip);
    expect(execFileSync("unzip", ["-t", zip]).toString()).toContain("No errors detected");
    expect(execFileSync("unzip", ["-Z1", zip]).toString().trim().split("\n")).toEqual(["props/My-props/Red-ball.png", "brindlemoss-library.json"]);

    // Saved with an empty name: a copy named "Prop", which the next save replaces.
    await page.locator('#tabs [data-tab="prop"]').click();
    await page.locator("#pmOpenLib").click();
    await page.locator("#drawer").getByRole("button", { name: "Open to edit" }).click();
    await page.locator("#tab-prop").getByLabel("Clear the picture after saving").uncheck();
    await page.locator("#tab-prop").getByLabel("Name").fill("");
    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
      await page.getByRole("button", { name: "Save to my library" }).click();
      await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Prop” → saved in your Cam library (");
    }
    expect(readdirSync(props).sort()).toEqual(["Prop.png", "Red ball.png"]);
    await page.locator('#tabs [data-tab="lib"]').click();
    await expect.poll(() => page.locator("#libView h2").first().textContent()).toBe("Props (2)");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("shows a copy into the Cam library that the program refused, and keeps the studio's own item", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    const cam = join(program.root, "profile", "Documents", "Brindlemoss Cam");
    const refused = "Could not copy it into your Cam library: Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.";
    // A file where the category's folder would go: the program cannot make the folder.
    mkdirSync(join(cam, "Props"), { recursive: true });
    writeFileSync(join(cam, "Props", "Blocked"), "not a folder");
    const prop = page.locator("#tab-prop");
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await prop.getByLabel("Folder / category").fill("Blocked");
    await prop.getByLabel("Clear the picture after saving").uncheck();
    await prop.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe(refused);
    expect(await page.locator(".toast").getAttribute("class")).toContain("err");
    // Saved again over itself: still the refusal, never the "Saved" words naming an old copy.
    await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
    await prop.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe(refused);
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#tab-lib").getByRole("article", { name: "Red ball" }).count()).toBe(1);

    // A background whose folder cannot be made says so too.
    const backgrounds = join(cam, "Backgrounds");
    const away = `${backgrounds}.away`;
    const had = existsSync(backgrounds);
    if (had) renameSync(backgrounds, away);
    writeFileSync(backgrounds, "not a folder");
    try {
      await page.locator('#tabs [data-tab="bg"]').click();
      await page.locator("#tab-bg").getByLabel("Name", { exact: true }).fill("Refused sky");
      await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
      await page.getByRole("button", { name: "Save to my backgrounds" }).click();
      await expect.poll(() => page.locator(".toast").textContent()).toBe(refused);
    } finally {
      rmSync(backgrounds);
      if (had) renameSync(away, backgrounds);
    }
    expect(errors).toEqual([]);
    await page.close();
  });

  it("keeps one Cam copy per prop under its own name, through a cleaned name and a copy the program refused", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    const folder = join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "Flaky");
    const prop = page.locator("#tab-prop");
    const save = async (want: string) => {
      await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
      await prop.getByRole("button", { name: "Save to my library" }).click();
      await expect.poll(() => page.locator(".toast").textContent()).toBe(want);
    };
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await prop.getByLabel("Folder / category").fill("Flaky");
    await prop.getByLabel("Clear the picture after saving").uncheck();
    // Two spaces in the name: the program names the copy with one, and each save again keeps that name.
    await prop.getByLabel("Name").fill("Ball  big");
    const saved = "Saved “Ball  big” → saved in your Cam library (Props/Flaky/Ball big.png)";
    for (let i = 0; i < 3; i++) {
      await save(saved);
      expect(readdirSync(folder)).toEqual(["Ball big.png"]);
    }
    const first = readFileSync(join(folder, "Ball big.png"));

    // The folder cannot be written for one save: the old copy stays, and the next good save replaces it.
    const away = `${folder}.away`;
    renameSync(folder, away);
    writeFileSync(folder, "not a folder");
    try {
      await prop.getByRole("button", { name: "Turn right 90°" }).click();
      await save("Could not copy it into your Cam library: Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.");
    } finally {
      rmSync(folder);
      renameSync(away, folder);
    }
    await save(saved);
    expect(readdirSync(folder)).toEqual(["Ball big.png"]);
    expect(readFileSync(join(folder, "Ball big.png")).equals(first)).toBe(false);

    // A batch whose copies the program refuses says how many were saved, and that the copies failed.
    writeFileSync(join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "Batch blocked"), "not a folder");
    await prop.getByLabel("Folder / category").fill("Batch blocked");
    page.once("dialog", (d) => void d.accept());
    await page.locator("#pmFile").setInputFiles(["one", "two"].map((n) => ({ name: `${n}.png`, mimeType: "image/png", buffer: redBall })));
    await expect
      .poll(() => page.locator(".toast").textContent(), { timeout: 60_000 })
      .toBe("Saved 2 of 2 props to “Batch blocked”. Could not copy it into your Cam library: Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.");
    expect(await page.locator(".toast").getAttribute("class")).toContain("err");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("saves a designed background as a picture with its project, and opens it again with its layers", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    await page.locator('#tabs [data-tab="bg"]').click();
    await page.getByRole("combobox", { name: "Designer pack" }).selectOption({ label: "8 Holiday Greetings Pack" });
    await page.getByRole("button", { name: "Lunar New Year" }).click();
    await page.getByRole("button", { name: "+ Add text" }).click();
    await page.getByRole("button", { name: "Save to my backgrounds" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Lunar New Year” → saved in your Cam library (");

    const folder = join(program.root, "profile", "Documents", "Brindlemoss Cam", "Backgrounds");
    await expect.poll(() => existsSync(join(folder, "Lunar New Year.jpg"))).toBe(true);
    const jpeg = readFileSync(join(folder, "Lunar New Year.jpg"));
    expect([jpeg[0], jpeg[1]]).toEqual([0xff, 0xd8]);

    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Start a new background" }).click();
    await expect.poll(() => page.locator("#tab-bg").getByText("No props or text yet. Add some from the left.").count()).toBe(1);
    await page.getByRole("button", { name: "Open my saved backgrounds…" }).click();
    await page.locator("#drawer").getByRole("button", { name: "Open to edit" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Background opened. Saving will replace it (uncheck the box to save a copy instead).");
    const opened = ["Aa “Your text”", "Aa “新年快乐”", "Aa “Happy Lunar New Year!”"];
    expect(await page.locator(".layers li").allTextContents()).toEqual(opened);

    // "Edit" in the library opens it again each time, even the same background twice.
    for (let i = 0; i < 2; i++) {
      await page.getByRole("button", { name: "+ Add text" }).click();
      expect(await page.locator(".layers li").count()).toBe(4);
      await page.locator('#tabs [data-tab="lib"]').click();
      await page.locator("#tab-lib").getByRole("article", { name: "Lunar New Year" }).getByRole("button", { name: "Edit" }).click();
      await expect.poll(() => page.locator(".layers li").allTextContents()).toEqual(opened);
    }

    // Saved with an empty name: a copy named "My background", which the next save replaces.
    await page.locator("#tab-bg").getByLabel("Name", { exact: true }).fill("");
    for (let i = 0; i < 2; i++) {
      await page.evaluate(() => document.querySelector(".toast")?.replaceChildren());
      await page.getByRole("button", { name: "Save to my backgrounds" }).click();
      await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “My background” → saved in your Cam library (");
    }
    expect(readdirSync(folder).filter((f) => f.endsWith(".jpg")).sort()).toEqual(["Lunar New Year.jpg", "My background.jpg"]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("opens a background project whose text is a number, its prop still in the corner where it was saved", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    await page.locator('#tabs [data-tab="bg"]').click();
    await page.locator("#tab-bg").getByLabel("Name", { exact: true }).fill("Corner");
    await page.getByRole("button", { name: "+ Add text" }).click();
    await page.getByRole("button", { name: "Save to my backgrounds" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Corner”");

    // The project as another program might have written it.
    const dot = `data:image/png;base64,${png(8, 8, () => [200, 0, 0, 255]).toString("base64")}`;
    await page.evaluate(async (dot) => {
      const db = await new Promise<IDBDatabase>((done, fail) => {
        const r = indexedDB.open("qv-studio", 1);
        r.onsuccess = () => done(r.result);
        r.onerror = () => fail(r.error);
      });
      const get = <T,>(store: string, key: string) =>
        new Promise<T>((done) => {
          const r = db.transaction(store).objectStore(store).get(key);
          r.onsuccess = () => done(r.result as T);
        });
      const index = await get<{ items: { name: string; projectPath: string }[] }>("meta", "index");
      const path = index.items.find((i) => i.name === "Corner")!.projectPath;
      const project = JSON.parse(await (await get<Blob>("files", path)).text());
      project.layers[0].text = 5;
      project.layers.push({ type: "prop", name: "Dot", dataURL: dot, baseW: 280, x: 0, y: 0, rot: 0, scale: 1, flip: false, alpha: 1 });
      await new Promise((done) => {
        const t = db.transaction("files", "readwrite");
        t.objectStore("files").put(new Blob([JSON.stringify(project)]), path);
        t.oncomplete = done;
      });
    }, dot);

    page.once("dialog", (d) => void d.accept());
    await page.getByRole("button", { name: "Start a new background" }).click();
    await page.getByRole("button", { name: "Open my saved backgrounds…" }).click();
    await page.locator("#drawer").getByRole("button", { name: "Open to edit" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Background opened. Saving will replace it (uncheck the box to save a copy instead).");
    expect(await page.locator(".layers li").allTextContents()).toEqual(["🖼 Dot", "Aa “Your text”"]);
    // The prop sits with its centre on the stage's top left corner, not in the middle.
    const at = (x: number, y: number) =>
      page.locator("#tab-bg canvas").evaluate((c: HTMLCanvasElement, [x, y]) => Array.from(c.getContext("2d")!.getImageData(x, y, 1, 1).data), [x, y]);
    await expect.poll(() => at(20, 20)).toEqual([200, 0, 0, 255]);
    expect(await at(640, 400)).not.toEqual([200, 0, 0, 255]);
    expect(await page.locator("#tab-prop").count()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("makes an emoji from the shipped faces and saves it as a 1500 square prop", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    await page.locator('#tabs [data-tab="emoji"]').click();
    await page.getByText("3 · Make it you").waitFor();
    await page.getByTestId("emoji-feeling-shy").click();
    // A digest of some rows of the picture, or -1 while the middle of the head is not drawn.
    const rows = (from: number, to: number) =>
      page.evaluate(
        ([from, to]) => {
          const g = document.querySelector<HTMLCanvasElement>('[data-testid="emoji-stage"]')!.getContext("2d")!;
          if (g.getImageData(750, 825, 1, 1).data[3] !== 255) return -1;
          let h = 2166136261;
          for (const v of g.getImageData(0, from, 1500, to - from).data) h = Math.imul(h ^ v, 16777619);
          return h >>> 0;
        },
        [from, to],
      );
    // The finished face is drawn once its picture arrives.
    await expect.poll(() => rows(825, 826), { timeout: 60_000 }).not.toBe(-1);
    const bare = { above: await rows(900, 1064), chin: await rows(1300, 1301) };

    // A full beard on a shy face starts below its lower nose: nothing above row 1064 changes.
    await page.getByRole("combobox", { name: "Beard", exact: true }).selectOption("full");
    await page.getByRole("combobox", { name: "Beard color" }).selectOption("black");
    await expect.poll(() => rows(1300, 1301), { timeout: 60_000 }).not.toBe(bare.chin);
    expect(await rows(900, 1064)).toBe(bare.above);

    // A double click saves once.
    await page.getByTestId("emoji-save").dblclick();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Saved “Emoji shy”. Find it in Props, Emoji faces.");
    const folder = join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "Emoji masks");
    const saved = join(folder, "Emoji shy.png");
    await expect.poll(() => existsSync(saved)).toBe(true);
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator('#libView .card[aria-label="Emoji shy"]').count()).toBe(1);
    expect(readdirSync(folder)).toEqual(["Emoji shy.png"]);
    await page.locator('#tabs [data-tab="emoji"]').click();
    const bytes = readFileSync(saved);
    expect([bytes.readUInt32BE(16), bytes.readUInt32BE(20)]).toEqual([1500, 1500]);
    expect(await alphaAt(page, bytes, [[5, 5], [750, 825]])).toEqual([0, 255]);

    // Reset acts on the second click only.
    const beard = page.getByRole("combobox", { name: "Beard", exact: true });
    await page.getByTestId("emoji-reset").click();
    await expect.poll(() => page.getByTestId("emoji-reset").textContent()).toBe("Click again to clear everything");
    expect(await beard.inputValue()).toBe("full");
    await page.getByTestId("emoji-reset").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Cleared. You are back at the start.");
    expect(await beard.inputValue()).toBe("none");
    expect(await page.getByTestId("emoji-reset").textContent()).toBe("↺ Reset: start again");
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("as a website says it is starting while its library loads, then saves in the browser and says so", async () => {
    const { page, errors } = await watched();
    // The browser store answers only when the test lets it.
    await page.addInitScript(() => {
      const w = window as unknown as { __letGo: () => void };
      const gate = new Promise<void>((go) => (w.__letGo = go));
      const open = IDBFactory.prototype.open;
      IDBFactory.prototype.open = function (this: IDBFactory, ...args: [string, number?]) {
        const req = open.apply(this, args);
        let handler: ((e: Event) => void) | null = null;
        req.addEventListener("success", (e) => void gate.then(() => handler?.call(req, e)));
        Object.defineProperty(req, "onsuccess", { set: (h) => (handler = h), get: () => handler });
        return req;
      };
    });
    await page.goto(`http://localhost:${websitePort}/studio/studio.html`);
    await page.locator("#libStatus").waitFor();
    expect(await page.locator("#libStatus").textContent()).toBe("Starting…");
    expect(await page.locator("#tabs").count()).toBe(0);
    await page.evaluate(() => (window as unknown as { __letGo: () => void }).__letGo());
    await expect.poll(() => page.locator("#libStatus").textContent()).toBe("Saving in this browser only");
    expect(await page.locator("#btnChoose").textContent()).toBe("Choose library folder");
    for (const id of ["#pmPub", "#mmPub", "#bgPub"]) expect(await page.locator(id).textContent()).toBe("Save & publish");
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#libView h2").allTextContents()).toEqual(["Props (0)", "Avatars and face filters (0)", "Backgrounds (0)"]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("in the program says so when its storage will not open, keeps the picture to download, and leaves the storage as it was", async () => {
    const { page, errors } = await watched();
    await page.addInitScript(await openStudioWindow());
    // A newer database of that name on the window's origin: ours (version 1) cannot open it.
    await page.goto(`http://localhost:${program.port}/timer/timer.html`);
    await page.evaluate(() => new Promise<void>((done) => {
      const req = indexedDB.open("qv-studio", 2);
      req.onupgradeneeded = () => req.result.createObjectStore("kept");
      req.onsuccess = () => (req.result.close(), done());
    }));
    await page.goto(`http://localhost:${program.port}/studio/studio.html`);
    await page.locator("#tabs").waitFor();
    expect(await page.locator("#libStatus").textContent()).toBe("Cannot save: storage could not be opened");
    expect(await page.getByRole("alert").textContent()).toBe(
      "The studio's storage could not be opened, so nothing you make can be saved in the studio right now. You can still make things and keep them with the Download buttons. Then close the studio and open it again; if this keeps happening, check that your computer's drive has free space.",
    );
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await page.locator("#tab-prop").getByLabel("Name").fill("Unsaved ball");
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Could not save: This browser cannot store files.");
    expect(existsSync(join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props", "My props", "Unsaved ball.png"))).toBe(false);
    // The picture is still on the stage, and the download keeps it.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download PNG only" }).click()]);
    expect(download.suggestedFilename()).toBe("Unsaved-ball.png");
    const saved = join(program.root, "kept-ball.png");
    await download.saveAs(saved);
    expect(await alphaAt(page, readFileSync(saved), [[2, 2], [200, 200]])).toEqual([0, 255]);
    const kept = await page.evaluate(() => new Promise<[number, string[]]>((done) => {
      const req = indexedDB.open("qv-studio");
      req.onsuccess = () => (done([req.result.version, Array.from(req.result.objectStoreNames)]), req.result.close());
    }));
    expect(kept).toEqual([2, ["kept"]]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website keeps an item whose delete cannot be written, and says why, wherever it is deleted from", async () => {
    const { page, errors } = await websiteSaving();
    const toast = () => page.locator(".toast").textContent();
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#tab-prop").getByLabel("Clear the picture after saving").uncheck();
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(toast).toContain("Saved “Red ball”");
    // From now on the browser refuses to write the library's index.
    await page.evaluate(() => {
      const w = window as unknown as { __full: boolean };
      w.__full = true;
      const put = IDBObjectStore.prototype.put;
      IDBObjectStore.prototype.put = function (this: IDBObjectStore, ...args: Parameters<IDBObjectStore["put"]>) {
        if (this.name === "meta" && w.__full) throw new DOMException("The disk is full.", "QuotaExceededError");
        return put.apply(this, args);
      };
    });
    const refused = "Could not delete: The disk is full.";
    const clearToast = () => page.evaluate(() => document.querySelector(".toast")?.replaceChildren());

    await page.getByRole("button", { name: "Delete this project" }).click();
    await expect.poll(toast).toBe(refused);
    expect(await page.locator("#tab-prop").getByLabel("Name").inputValue()).toBe("Red ball");

    await clearToast();
    await page.locator("#pmOpenLib").click();
    const drawer = page.locator("#drawer");
    await drawer.getByRole("article", { name: "Red ball" }).getByRole("button", { name: "Delete" }).click();
    await expect.poll(toast).toBe(refused);
    expect(await drawer.getByRole("article", { name: "Red ball" }).count()).toBe(1);
    await drawer.getByRole("button", { name: "Close" }).click();

    await clearToast();
    await page.locator('#tabs [data-tab="lib"]').click();
    const card = page.locator("#tab-lib").getByRole("article", { name: "Red ball" });
    await card.getByRole("button", { name: "Delete" }).click();
    await expect.poll(toast).toBe(refused);
    expect(await card.count()).toBe(1);
    expect(await page.locator("#libView h2").first().textContent()).toBe("Props (1)");

    // Once the index can be written again the same delete goes through.
    await page.evaluate(() => ((window as unknown as { __full: boolean }).__full = false));
    await card.getByRole("button", { name: "Delete" }).click();
    await expect.poll(toast).toBe("Deleted");
    await expect.poll(() => page.locator("#libView h2").first().textContent()).toBe("Props (0)");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website whose browser storage is blocked says so, and saves into a chosen folder instead", async () => {
    const { page, errors } = await open(
      `http://localhost:${websitePort}/studio/studio.html`,
      `Object.defineProperty(window, "indexedDB", { get() { throw new DOMException("The user denied permission to access the database.", "SecurityError"); } });
      ${PICK_OWN_FOLDER}`,
    );
    expect(await page.locator("#libStatus").textContent()).toBe("Cannot save: storage could not be opened");
    expect(await page.getByRole("alert").textContent()).toBe(
      "This browser's storage for the studio could not be opened, so nothing can be saved inside the browser. Click “Choose library folder” to save your work to a folder on your computer instead, or keep what you make with the Download buttons.",
    );
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#libView").textContent()).not.toContain("Your library is stored inside this browser.");
    await page.locator('#tabs [data-tab="prop"]').click();
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    // The first save offers the folder; the chosen folder keeps the prop.
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball” → /props/My-props/Red-ball.png");
    expect(await page.locator("#libStatus").textContent()).toBe("Saving to folder: ");
    expect(await page.getByRole("alert").count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website moves its browser items into a chosen folder once", async () => {
    const { page, errors } = await watched();
    // Headless Chromium shows no picker: the page's own private folder stands in for the choice,
    // and the first offer (before the first save) is cancelled.
    await page.addInitScript(() => {
      const w = window as unknown as Record<string, unknown>;
      w.showDirectoryPicker = async () => {
        if (!w.__allowPick) throw new DOMException("The user aborted a request.", "AbortError");
        return navigator.storage.getDirectory();
      };
    });
    await page.goto(`http://localhost:${websitePort}/studio/studio.html`);
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball” (saved in this browser only");
    // Saving cleared the screen: starting a new picture has nothing left to ask about.
    const asked: string[] = [];
    page.on("dialog", (d) => void (asked.push(d.message()), d.dismiss()));
    await page.locator("#pmNew").click();
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await page.locator("#pmNew").click();
    expect(asked).toEqual(["Clear this picture and start a new one? Anything not saved will be lost."]);

    await page.evaluate(() => ((window as unknown as Record<string, unknown>).__allowPick = true));
    await page.locator("#btnChoose").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Moved 1 item(s) that were saved in the browser into your folder");
    expect(await page.locator("#libStatus").textContent()).toBe("Saving to folder: ");
    const files = await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const props = await (await root.getDirectoryHandle("props")).getDirectoryHandle("My-props");
      const index = JSON.parse(await (await (await root.getFileHandle("brindlemoss-library.json")).getFile()).text());
      return { ball: (await (await props.getFileHandle("Red-ball.png")).getFile()).size, items: index.items.length };
    });
    expect(files.ball).toBeGreaterThan(0);
    expect(files.items).toBe(1);

    // Chosen again: nothing left to move.
    await page.locator("#btnChoose").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Library folder ready");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website opens a chosen folder whose index was written by hand, and lists what it can", async () => {
    const { page, errors } = await open(`http://localhost:${websitePort}/studio/studio.html`, PICK_OWN_FOLDER);
    await page.evaluate(
      async ({ b64 }) => {
        const root = await navigator.storage.getDirectory();
        const write = async (dir: FileSystemDirectoryHandle, name: string, data: BlobPart) => {
          const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
          await w.write(new Blob([data]));
          await w.close();
        };
        const hats = await (await root.getDirectoryHandle("props", { create: true })).getDirectoryHandle("Hats", { create: true });
        await write(hats, "cap.png", Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
        const index = {
          version: 1,
          items: [
            { id: "a", kind: "prop", name: { text: "Cap" }, category: ["Hats"], path: "props/Hats/cap.png", publish: 5 },
            { id: "b", kind: "background", name: "Sky", path: ["backgrounds", "sky.jpg"] },
            "not an item",
          ],
        };
        await write(root, "brindlemoss-library.json", JSON.stringify(index));
      },
      { b64: redBall.toString("base64") },
    );
    await page.locator("#btnChoose").click();
    await expect.poll(() => page.locator("#libStatus").textContent()).toBe("Saving to folder: ");
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#libView h2").allTextContents()).toEqual(["Props (1)", "Avatars and face filters (0)", "Backgrounds (0)"]);
    expect(await page.locator("#libView .card .name").allTextContents()).toEqual([""]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website refuses a chosen folder whose index cannot be written, and keeps saving in the browser", async () => {
    const { page, errors } = await open(`http://localhost:${websitePort}/studio/studio.html`, PICK_OWN_FOLDER);
    // A folder of that name where the index file should be.
    await page.evaluate(async () => void (await navigator.storage.getDirectory()).getDirectoryHandle("brindlemoss-library.json", { create: true }));
    await page.locator("#btnChoose").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("This folder is read-only. Choose another folder.");
    expect(await page.locator("#libStatus").textContent()).toBe("Saving in this browser only");
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball” (saved in this browser only");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website saves no emoji while its finished face has not arrived", async () => {
    // The finished faces are on their way and stay so: their requests are held, never answered.
    const held: Route[] = [];
    const { page, errors } = await websiteSaving();
    await page.route("**/emoji-art/feeling__*", (r) => void held.push(r));
    await page.locator('#tabs [data-tab="emoji"]').click();
    await page.getByText("3 · Make it you").waitFor();
    await expect.poll(() => held.length).toBeGreaterThan(0);
    await page.getByTestId("emoji-save").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Could not save the emoji: its face picture has not arrived. Try again in a moment.");
    expect(await stageAlpha(page)).toBe(0);
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#libView h2").first().textContent()).toBe("Props (0)");
    expect(errors).toEqual([]);
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.close();
  });

  for (const [how, fail] of [
    ["cannot be reached", (r: Route) => r.abort()],
    ["is not found", (r: Route) => r.fulfill({ status: 404, body: "" })],
  ] as const) {
    it(`as a website draws the cartoon face and saves it when the finished face ${how}`, async () => {
      const { page, errors } = await websiteSaving();
      // The faces are asked for only once the maker shows.
      await page.route("**/emoji-art/feeling__*", fail);
      await page.locator('#tabs [data-tab="emoji"]').click();
      await page.getByText("3 · Make it you").waitFor();
      // The cartoon head fills the middle of the picture once the failure is known.
      await expect.poll(() => stageAlpha(page), { timeout: 30_000 }).toBe(255);
      const download = page.waitForEvent("download");
      await page.getByRole("button", { name: "Download PNG only" }).click();
      expect((await download).suggestedFilename()).toBe("Emoji-happy.png");
      await page.getByTestId("emoji-save").click();
      await expect.poll(() => page.locator(".toast").textContent()).toBe("Saved “Emoji happy”. Find it in Props, Emoji faces.");
      await page.locator('#tabs [data-tab="lib"]').click();
      expect(await page.locator("#libView h2").first().textContent()).toBe("Props (1)");
      expect(errors).toEqual([]);
      await page.close();
    });
  }

  it("as a website asks only for the emoji pictures its art list names", async () => {
    const { page, errors } = await watched();
    // The shipped list without its mouth masks.
    let listed: string[] = [];
    await page.route("**/emoji-art/manifest.json", async (r) => {
      const shipped = (await (await r.fetch()).json()) as { files: string[] };
      listed = shipped.files.filter((f) => !f.startsWith("mouth/"));
      await r.fulfill({ contentType: "application/json", body: JSON.stringify({ files: listed }) });
    });
    const asked: string[] = [];
    page.on("request", (r) => {
      const m = /\/emoji-art\/(.+)\.webp$/.exec(new URL(r.url()).pathname);
      if (m) asked.push(decodeURIComponent(m[1]));
    });
    await page.goto(`http://localhost:${websitePort}/studio/studio.html`);
    await page.locator('#tabs [data-tab="emoji"]').click();
    await page.getByText("3 · Make it you").waitFor();
    await page.getByRole("combobox", { name: "Beard", exact: true }).selectOption("full");
    await page.getByRole("combobox", { name: "Beard", exact: true }).selectOption("goatee");
    await expect.poll(() => asked.some((n) => n.startsWith("beard__goatee__"))).toBe(true);
    await page.waitForTimeout(300);
    expect(asked.filter((n) => !listed.includes(n))).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website opens a hand-made avatar project with sizes no maker gives, and draws it", async () => {
    const { page, errors } = await open(`http://localhost:${websitePort}/studio/studio.html`, PICK_OWN_FOLDER);
    await page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      const masks = await (await root.getDirectoryHandle("masks", { create: true })).getDirectoryHandle("character", { create: true });
      const project = {
        app: "Brindlemoss Studio",
        type: "mask",
        version: 5,
        mode: "character",
        name: "Odd",
        pieces: [
          { kind: "eye", name: "Left eye", anchor: "left-eye", w: -0.5, h: -0.4, params: { style: "round", pupil: -3 } },
          { kind: "mouth", name: "Mouth", anchor: "mouth", w: 0, h: 0, params: { style: "smile" } },
          { kind: "ear", name: "Left ear", anchor: "left-ear", w: -1, h: 1e400, params: { style: "bear" } },
          { kind: "nose", name: "Nose", anchor: "nose", w: 1e6, h: 0.3, params: {} },
        ],
      };
      const w = await (await masks.getFileHandle("odd.mask.json", { create: true })).createWritable();
      await w.write(JSON.stringify(project));
      await w.close();
    });
    await page.locator("#btnChoose").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Library folder ready — found 1 existing item(s)");
    await page.locator('#tabs [data-tab="lib"]').click();
    await page.locator('#libView .card[aria-label="Odd"]').getByRole("button", { name: "Edit" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).");
    await page.waitForTimeout(300); // a few frames of the stage
    expect(await page.locator("#tab-mask .maker-fault").count()).toBe(0);
    expect(await page.locator('#tab-mask ul[aria-label="Pieces"] li').count()).toBe(4);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("prop maker: the brush ring, the big picture's keys, and the preview's corner handle, drag and pinch", async () => {
    const { page, errors } = await open(`http://localhost:${websitePort}/studio/studio.html`);
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Background removed. Use “Bring back” or the eraser to fine-tune.");
    const zoom = async () => Number((await page.locator("#tab-prop .zoombar span").textContent())!.match(/\d+/)![0]) / 100;
    const fitted = await zoom();

    // The ring shows the brush's diameter at the picture's scale, centred on the pointer, only for brushes.
    const stage = (await page.locator("#tab-prop .stage canvas").boundingBox())!;
    const middle = { x: stage.x + stage.width / 2, y: stage.y + stage.height / 2 };
    const ring = page.locator("#ring");
    await page.locator("#pmBrush").fill("60");
    await page.mouse.move(middle.x, middle.y);
    expect(await ring.isVisible()).toBe(false);
    await page.getByRole("button", { name: "Eraser" }).click();
    await page.mouse.move(middle.x, middle.y);
    await page.mouse.move(middle.x + 10, middle.y + 5);
    const box = (await ring.boundingBox())!;
    expect(box.width).toBeCloseTo(60 * fitted, 0);
    expect(box.x + box.width / 2).toBeCloseTo(middle.x + 10, 0);
    expect(box.y + box.height / 2).toBeCloseTo(middle.y + 5, 0);
    await page.mouse.move(stage.x - 40, middle.y);
    expect(await ring.isVisible()).toBe(false);
    await page.getByRole("button", { name: "Eraser" }).click();
    await page.mouse.move(middle.x, middle.y);
    expect(await ring.isVisible()).toBe(false);

    // Keys zoom around the middle; "0" fits again; "Reset" is 100 %.
    await page.keyboard.press("=");
    await expect.poll(zoom).toBeCloseTo(fitted * 1.25, 1);
    await page.keyboard.press("0");
    await expect.poll(zoom).toBe(fitted);
    await page.locator("#tab-prop .zoombar").getByRole("button", { name: "Reset" }).click();
    await expect.poll(zoom).toBe(1);

    // The preview square (260 pixels): the ball's box fills 92 % of it, centred.
    const square = (await page.locator("#pmPreview").boundingBox())!;
    const at = (x: number, y: number) => ({ x: square.x + (x * square.width) / 260, y: square.y + (y * square.height) / 260 });
    const sizeText = () => page.locator("#tab-prop label.range", { hasText: "Size in the frame" }).locator("output").textContent();
    expect(await sizeText()).toBe("92%");
    const corner = 130 + (0.92 * 260) / 2;
    // The bottom-right handle, taken 8 pixels off its corner, pulled to a third of its distance from the centre.
    const from = at(corner - 8, corner - 8);
    const to = at(130 + (corner - 130) / 3, 130 + (corner - 130) / 3);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 4 });
    await page.mouse.up();
    const shrunk = Number((await sizeText())!.replace("%", ""));
    expect(shrunk).toBeGreaterThanOrEqual(29);
    expect(shrunk).toBeLessThanOrEqual(33);

    // Elsewhere a drag moves it: 65 pixels left is a quarter of the square.
    await page.mouse.move(at(130, 130).x, at(130, 130).y);
    await page.mouse.down();
    await page.mouse.move(at(65, 130).x, at(65, 130).y, { steps: 4 });
    await page.mouse.up();

    // Two fingers moved twice as far apart double the size.
    const cdp = await page.context().newCDPSession(page);
    const touch = async (type: "touchStart" | "touchMove" | "touchEnd", points: [number, number][]) =>
      cdp.send("Input.dispatchTouchEvent", { type, touchPoints: points.map(([x, y], id) => ({ ...at(x, y), id })) });
    await touch("touchStart", [[110, 200], [150, 200]]);
    await touch("touchMove", [[100, 200], [160, 200]]);
    await touch("touchMove", [[90, 200], [170, 200]]);
    await touch("touchEnd", []);
    await expect.poll(async () => Number((await sizeText())!.replace("%", ""))).toBeCloseTo(shrunk * 2, -0.5);

    // What is saved is what the square shows: the ball left of the middle, the right side clear.
    const [download] = await Promise.all([page.waitForEvent("download"), page.getByRole("button", { name: "Download PNG only" }).click()]);
    const bytes = readFileSync((await download.path())!);
    const k = (shrunk * 2) / 100;
    // Moved to a quarter of the square from the left, then held so that its centre stays half its size in.
    const held = Math.max(100, Math.ceil((400 * k) / 2));
    expect(await alphaAt(page, bytes, [[held, 200], [395, 200], [200, 395]])).toEqual([255, 0, 0]);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("background maker: says what failed when a prop, a pack or a pack download cannot be made", async () => {
    const { page, errors } = await websiteSaving();
    const rejections: string[] = [];
    await page.exposeFunction("__rejected", (why: string) => rejections.push(why));
    await page.evaluate(() => window.addEventListener("unhandledrejection", (e) => (window as unknown as { __rejected(w: string): void }).__rejected(String(e.reason))));
    await page.locator("#pmFile").setInputFiles({ name: "red_ball.png", mimeType: "image/png", buffer: redBall });
    await page.locator("#pmAuto").click();
    await page.getByRole("button", { name: "Save to my library" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toContain("Saved “Red ball”");

    // The prop's file gone from the browser's store: "Add to background" says so and adds nothing.
    await page.evaluate(
      () =>
        new Promise<void>((done) => {
          const r = indexedDB.open("qv-studio", 1);
          r.onsuccess = () => {
            const t = r.result.transaction("files", "readwrite");
            t.objectStore("files").clear();
            t.oncomplete = () => done();
          };
        }),
    );
    await page.locator('#tabs [data-tab="bg"]').click();
    await page.getByRole("button", { name: "Manage / delete props…" }).click();
    await page.locator("#drawer").getByRole("button", { name: "Add to background" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Could not add that prop: Missing file props/My-props/Red-ball.png");
    await page.locator("#drawer").getByRole("button", { name: "Close" }).click();
    expect(await page.locator("#tab-bg .layers li").count()).toBe(0);

    // A store that refuses every write: the pack stops at the first background and says which.
    await page.evaluate(() => {
      IDBObjectStore.prototype.put = () => {
        throw new DOMException("The disk is full.", "QuotaExceededError");
      };
    });
    await page.getByRole("button", { name: "Add whole pack to my backgrounds" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Could not save “Spring Blossoms” (1 of 8): The disk is full.");

    // A picture that cannot be encoded: the download says so instead of "Building the pack…".
    await page.evaluate(() => {
      HTMLCanvasElement.prototype.toBlob = function (done: BlobCallback) {
        done(null);
      };
    });
    await page.getByRole("button", { name: "Download pack (.zip)" }).click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Could not build the pack: Could not encode the picture");
    expect(rejections).toEqual([]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("background maker: a fit change changes only the fit, after a pasted picture, an uploaded one or a design", async () => {
    const { page, errors } = await websiteSaving();
    await page.locator('#tabs [data-tab="bg"]').click();
    const canvas = page.locator("#tab-bg .bg-stage canvas");
    const pixel = (x: number, y: number) => canvas.evaluate((c: HTMLCanvasElement, [x, y]) => [...c.getContext("2d")!.getImageData(x, y, 1, 1).data.slice(0, 3)], [x, y]);
    const colour = async (x: number, y: number) => {
      const [r, g, b] = await pixel(x, y);
      return r > 180 && g < 80 && b < 80 ? "red" : g > 180 && r < 80 && b < 80 ? "green" : b > 180 && r < 80 && g < 80 ? "blue" : r + g + b < 30 ? "black" : "other";
    };
    const toast = () => page.locator(".toast").textContent();

    // A pasted GIF meets the drop rules; a pasted PNG becomes the base.
    await paste(page, "anim.gif", "image/gif", png(8, 8, () => [0, 0, 255, 255]));
    await expect.poll(toast).toBe("“anim.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    await paste(page, "red.png", "image/png", png(160, 90, () => [220, 20, 20, 255]));
    await expect.poll(() => colour(640, 360)).toBe("red");
    expect(await toast()).toBe("Picture set as the background.");
    await page.locator("#tab-bg").getByLabel("Upload picture…").setInputFiles({ name: "green.png", mimeType: "image/png", buffer: png(100, 100, () => [20, 220, 20, 255]) });
    await expect.poll(() => colour(640, 360)).toBe("green");

    // From here on every toast is kept: a fit change says nothing and takes no picture.
    await page.evaluate(() => {
      const w = window as unknown as { __toasts: string[] };
      w.__toasts = [];
      const t = document.querySelector(".toast")!;
      new MutationObserver(() => w.__toasts.push(t.textContent ?? "")).observe(t, { childList: true, characterData: true, subtree: true });
    });
    const fit = page.locator("#tab-bg").getByLabel("Picture fit");
    await fit.selectOption({ label: "Show whole picture" });
    // The whole square picture: black beside it, green in the middle.
    await expect.poll(async () => [await colour(60, 360), await colour(640, 360)]).toEqual(["black", "green"]);
    await page.getByRole("button", { name: "Spring Blossoms" }).click();
    await expect.poll(() => colour(640, 360)).not.toBe("green");
    const design = await pixel(640, 700);
    await fit.selectOption({ label: "Fill the frame" });
    expect(await pixel(640, 700)).toEqual(design);
    // An uploaded picture, last: it comes with the fit of the moment and is the only one said.
    await page.locator("#tab-bg").getByLabel("Upload picture…").setInputFiles({ name: "blue.png", mimeType: "image/png", buffer: png(100, 100, () => [20, 20, 220, 255]) });
    await expect.poll(() => colour(60, 360)).toBe("blue");
    expect(await page.evaluate(() => (window as unknown as { __toasts: string[] }).__toasts)).toEqual(["Picture set as the background."]);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("cleans a batch of pictures, keeps the drawer's place while deleting, and drags a prop onto a background", async () => {
    const { page, errors } = await websiteSaving();
    await page.locator("#tab-prop").getByLabel("Folder / category").fill("Shapes");
    // 23 balls and one plain white picture, which has nothing left once cleaned.
    const files = Array.from({ length: 24 }, (_, i) => ({
      name: i === 23 ? "blank.png" : `ball_${String(i + 1).padStart(2, "0")}.png`,
      mimeType: "image/png",
      buffer: i === 23 ? png(40, 30, () => [255, 255, 255, 255]) : redBall,
    }));
    await page.locator("#pmFile").setInputFiles(files);
    await expect
      .poll(() => page.locator(".toast").textContent(), { timeout: 60_000 })
      .toBe("Saved 23 of 24 props to “Shapes”. 1 may need a closer look (open them one at a time).");

    await page.locator("#pmOpenLib").click();
    const drawer = page.locator("#drawer");
    await expect.poll(() => drawer.locator("h2").textContent()).toBe("My saved props (23)");
    // Scrolled down to the last card and deleted from there: the list stays where it was.
    const last = drawer.getByRole("article", { name: "Ball 23" });
    await last.scrollIntoViewIfNeeded();
    const scrolled = await drawer.evaluate((el) => el.scrollTop);
    expect(scrolled).toBeGreaterThan(100);
    await last.getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => drawer.locator("h2").textContent()).toBe("My saved props (22)");
    expect(await drawer.evaluate((el) => el.scrollTop)).toBe(scrolled);
    await drawer.getByRole("button", { name: "Close" }).click();

    // A strip thumbnail dropped on the stage lands where it was let go.
    await page.locator('#tabs [data-tab="bg"]').click();
    const canvas = page.locator("#tab-bg .bg-stage canvas");
    const shown = (await canvas.boundingBox())!;
    await page.locator("#tab-bg .strip").getByRole("button", { name: "Ball 05" }).dragTo(canvas, {
      targetPosition: { x: shown.width * 0.25, y: shown.height * 0.75 },
    });
    await expect.poll(() => page.locator("#tab-bg .layers li").allTextContents()).toEqual(["🖼 Ball 05"]);
    const [r, g] = await canvas.evaluate((c: HTMLCanvasElement) => [...c.getContext("2d")!.getImageData(320, 540, 1, 1).data]);
    expect(r).toBeGreaterThan(150);
    expect(g).toBeLessThan(90);
    expect(errors).toEqual([]);
    await page.close();
  }, 180_000);
});

describe("an emoji save whose Cam folder changes in the big window after the click", () => {
  const props = () => join(program.root, "profile", "Documents", "Brindlemoss Cam", "Props");
  // The chosen hat is held on its way: the save has begun, and waits for it, when the folder changes.
  it.each([
    {
      change: "deleted",
      arrange: () => call(program, "library_delete", { path: "Props/Emoji masks" }),
      words: "Could not copy it into your Cam library: its folder was removed while it was being saved",
      file: null,
    },
    {
      change: "renamed",
      arrange: () => call(program, "library_rename", { from: "Props/Emoji masks", name: "Class feelings" }),
      words: "Saved “Hatted”. Find it in Props, Class feelings.",
      file: join("Class feelings", "Hatted.png"),
    },
  ])("$change: the folder is not made again, and the toast says where the emoji went", async ({ arrange, words, file }) => {
    mkdirSync(join(props(), "Emoji masks"), { recursive: true });
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    const held: Route[] = [];
    await page.route("**/emoji-art/hat__cowboy__brown.webp", (r) => void held.push(r));
    await page.locator('#tabs [data-tab="emoji"]').click();
    await page.getByText("3 · Make it you").waitFor();
    await page.getByRole("combobox", { name: "Hat" }).selectOption("hat__cowboy__brown");
    await expect.poll(() => held.length).toBeGreaterThan(0);
    // The face itself has come: only the hat is waited for.
    await expect.poll(() => stageAlpha(page), { timeout: 60_000 }).toBe(255);
    await page.getByRole("textbox", { name: "Name" }).fill("Hatted");
    const marked = page.waitForResponse((r) => r.url().endsWith("/library_mark"));
    await page.getByTestId("emoji-save").click();
    await marked;
    expect((await arrange()).status).toBe(200);
    for (const r of held) await r.continue();
    await expect.poll(() => page.locator(".toast").textContent(), { timeout: 60_000 }).toBe(words);
    expect(existsSync(join(props(), "Emoji masks"))).toBe(false);
    if (file) expect(existsSync(join(props(), file))).toBe(true);
    expect(errors).toEqual([]);
    await page.unrouteAll({ behavior: "ignoreErrors" });
    await page.close();
  });

  it("saves nothing while the chosen hat cannot be loaded and says so, and asks for it again at the next save", async () => {
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, await openStudioWindow());
    const hat = "**/emoji-art/hat__top__black.webp";
    await page.route(hat, (r) => r.fulfill({ status: 404, body: "" }));
    await page.locator('#tabs [data-tab="emoji"]').click();
    await page.getByText("3 · Make it you").waitFor();
    await page.getByRole("combobox", { name: "Hat" }).selectOption("hat__top__black");
    await expect.poll(() => stageAlpha(page), { timeout: 60_000 }).toBe(255);
    await page.getByRole("textbox", { name: "Name" }).fill("Top hat");
    await page.getByTestId("emoji-save").click();
    await expect.poll(() => page.locator(".toast").textContent(), { timeout: 60_000 }).toBe(
      "Could not save the emoji: the hat could not be loaded, so nothing was saved. Try again in a moment, or choose another.",
    );
    expect(existsSync(join(props(), "Emoji masks", "Top hat.png"))).toBe(false);
    // The hat answers again: the same window saves it, the hat on it.
    await page.unroute(hat);
    await page.getByTestId("emoji-save").click();
    await expect.poll(() => page.locator(".toast").textContent(), { timeout: 60_000 }).toMatch(/^Saved “Top hat”/);
    expect(existsSync(join(props(), "Emoji masks", "Top hat.png"))).toBe(true);
    expect(errors).toEqual([]);
    await page.close();
  });
});
