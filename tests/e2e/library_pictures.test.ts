import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page, Route } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip, type Rgb } from "./clip";
import { invoke, onWindows11, setUpWith, until } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { envScript, request, startProgram, type Running } from "./program";
import { pictureSize } from "./png";

// The teacher's own pictures across runs of the real program: the older version's pictures
// moved into the library at the first start, and a background that comes back from a backup on a
// run with another port, as after moving to another computer.
//
// The webcam shows the green-screen colour only and the scene keys it out, so the class's picture
// is the backdrop alone.

const GREEN_SCREEN: Rgb = [0, 177, 64];
const MAGENTA: Rgb = [200, 40, 160];
const GREEN_SCENE = { "qvcam.scene.v1": JSON.stringify({ remove: "green" }) };

let browser: Browser;
let first: Running | undefined;
let second: Running | undefined;
const contexts: BrowserContext[] = [];
const channels: FrameChannel[] = [];
const beats: ReturnType<typeof setInterval>[] = [];

beforeAll(async () => {
  first = await startProgram(onWindows11());
  await setUpWith(first, GREEN_SCENE);
  const clip = join(first.root, "green-screen.y4m");
  oneColourClip(clip, GREEN_SCREEN);
  browser = await launchBrowser(fakeWebcamArgs(clip));
}, 180_000);

afterAll(async () => {
  for (const b of beats) clearInterval(b);
  for (const c of contexts) await c.close().catch(() => {});
  await browser?.close();
  for (const c of channels) c.close();
  await second?.stop();
  await first?.stop();
});

const libraryOf = (p: Running) => join(p.root, "profile", "Documents", "Brindlemoss Cam");
const tool = (page: Page, title: string) => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: title, exact: true });

const watched = new Map<Running, FrameChannel>();

/**
 * The run's frame channel as a class app holds it, read while it watches. One per run: a channel
 * made again replaces the file the program already writes into.
 */
function watch(p: Running): FrameChannel {
  const had = watched.get(p);
  if (had) return had;
  const channel = new FrameChannel(p.shmPrefix);
  watched.set(p, channel);
  channels.push(channel);
  beats.push(setInterval(() => channel.beat(), 100));
  return channel;
}

/** Waits until the class's picture shows the colour at its middle and its corners. */
async function classSees(channel: FrameChannel, rgb: Rgb, p: Running): Promise<void> {
  const want = yuvOf(rgb);
  const close = (x: number, y: number, picture: Buffer) => {
    const got = nv12At(picture, x, y);
    return Math.abs(got.y - want.y) <= 8 && Math.abs(got.cb - want.cb) <= 10 && Math.abs(got.cr - want.cr) <= 10;
  };
  let seen = "";
  await until(
    `the class's picture to show ${rgb}`,
    () => {
      const newest = channel.latest();
      if (!newest) return false;
      seen = JSON.stringify(nv12At(newest.picture, 640, 360));
      return [[640, 360], [8, 8], [1272, 712]].every(([x, y]) => close(x, y, newest.picture));
    },
    90_000,
    () => `middle ${seen}, want ${JSON.stringify(want)}\n${p.logText().slice(-2000)}`,
  );
}

async function openMain(p: Running): Promise<{ page: Page; errors: string[] }> {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  contexts.push(context);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(p));
  await page.goto(`http://localhost:${p.port}/`);
  await page.getByRole("button", { name: "Background", exact: true }).waitFor({ timeout: 60_000 });
  return { page, errors };
}

/** The teacher's backgrounds named `name` in the open list: how many, and how many ticked. */
async function listed(page: Page, name: string): Promise<{ shown: number; ticked: number }> {
  const options = page.getByRole("group", { name: "Backgrounds" }).getByRole("button", { name: new RegExp(`^${name}( ✓)?$`) });
  const pressed = await options.evaluateAll((all) => all.map((b) => b.getAttribute("aria-pressed")));
  return { shown: pressed.length, ticked: pressed.filter((v) => v === "true").length };
}

const storedScene = async (p: Running) => JSON.parse((await invoke(p, "settings_load")).values["qvcam.scene.v1"] ?? "{}");

// An SVG with a viewBox alone: it moves in as the PNG of its drawing, at the import's side.
const STAR_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><path d="M5 0 6 4 10 4 7 6 8 10 5 7 2 10 3 6 0 4 4 4Z" fill="#fc0"/></svg>';

describe("the older version's pictures", () => {
  it("move into the library at the first start, head settings and all, even when the page reloads in the middle", async () => {
    const p = first!;
    const context = await browser.newContext();
    contexts.push(context);
    // The old version kept them in the pages' own database: props with their head settings, one
    // of them an SVG and one named with nothing but spaces, and a background.
    const seeding = await context.newPage();
    await seeding.goto(`http://localhost:${p.port}/old-version`);
    await seeding.evaluate(async (svg) => {
      const read = (blob: Blob) =>
        new Promise<string>((done) => {
          const reader = new FileReader();
          reader.onload = () => done(reader.result as string);
          reader.readAsDataURL(blob);
        });
      const dataAddress = async (w: number, h: number, type: string, colour: string) => {
        const c = new OffscreenCanvas(w, h);
        const g = c.getContext("2d")!;
        g.fillStyle = colour;
        g.fillRect(w / 4, 0, w / 2, h);
        return read(await c.convertToBlob({ type, quality: 0.9 }));
      };
      // The move goes in key order.
      const records = [
        { id: "a1", name: "Rocket", folder: "MyProps", dataUrl: await dataAddress(300, 200, "image/png", "#e11"), faceTrack: false, faceOffsetY: 0 },
        { id: "a2", name: "Star", folder: "MyProps", dataUrl: await read(new Blob([svg], { type: "image/svg+xml" })), faceTrack: true, faceOffsetY: -0.2 },
        { id: "a3", name: "Beach", folder: "MyBackgrounds", dataUrl: await dataAddress(2400, 1200, "image/jpeg", "#18e") },
        { id: "a4", name: "   ", folder: "MyProps", dataUrl: await dataAddress(200, 200, "image/png", "#1a1"), faceTrack: true, faceOffsetY: 0.3 },
        { id: "a5", name: "Kite", folder: "MyProps", dataUrl: await dataAddress(400, 300, "image/png", "#a1e"), faceTrack: true, faceOffsetY: 0.1 },
      ];
      await new Promise<void>((done, fail) => {
        const open = indexedDB.open("qvcam-props", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("custom-props", { keyPath: "id" });
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const t = open.result.transaction("custom-props", "readwrite");
          for (const r of records) t.objectStore("custom-props").put(r);
          t.oncomplete = () => {
            open.result.close();
            done();
          };
          t.onerror = () => fail(t.error);
        };
      });
    }, STAR_SVG);
    await seeding.close();

    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // The third picture's save never reaches the program: the page is reloaded while it waits.
    let saves = 0;
    let holding: () => void = () => {};
    const held = new Promise<void>((resolve) => (holding = resolve));
    const hold = (route: Route) => {
      if (++saves < 3) return route.continue();
      holding();
    };
    await page.route(/\/library_save$/, hold);
    await page.addInitScript(await envScript(p));
    await page.goto(`http://localhost:${p.port}/`);
    await held;
    const before = await invoke(p, "settings_load");
    expect(before.values["qvcam.library.migrated"]).toBeUndefined();
    // Both pictures moved so far have their head settings saved already.
    expect(JSON.parse(before.values["qvcam.library.v1"]).files).toEqual({
      "Props/My Props/Rocket.png": { faceTrack: false, faceOffsetY: 0 },
      "Props/My Props/Star.png": { faceTrack: true, faceOffsetY: -0.2 },
    });
    await page.unroute(/\/library_save$/, hold);
    await page.reload();

    const props = join(libraryOf(p), "Props", "My Props");
    const background = join(libraryOf(p), "Backgrounds", "Beach.jpg");
    const values = await until(
      "the move to be marked done",
      async () => {
        const stored: Record<string, string> = (await invoke(p, "settings_load")).values;
        return stored["qvcam.library.migrated"] ? stored : undefined;
      },
      60_000,
      () => p.logText().slice(-2000),
    );
    // Every picture once, none lost, none twice.
    expect(readdirSync(props).sort()).toEqual(["Kite.png", "Rocket.png", "Star.png", "picture.png"]);
    expect(readFileSync(join(props, "Rocket.png")).subarray(1, 4).toString()).toBe("PNG");
    expect(pictureSize(readFileSync(join(props, "Star.png")))).toEqual({ type: "png", width: 1024, height: 1024 });
    const jpeg = readFileSync(background);
    // A JPEG's size from its frame header: the old background is shrunk to 1920 wide.
    const frame = jpeg.indexOf(Buffer.from([0xff, 0xc0]));
    expect([jpeg.readUInt16BE(frame + 7), jpeg.readUInt16BE(frame + 5)]).toEqual([1920, 960]);
    const view = JSON.parse(values["qvcam.library.v1"]);
    expect(view.files).toEqual({
      "Props/My Props/Rocket.png": { faceTrack: false, faceOffsetY: 0 },
      "Props/My Props/Star.png": { faceTrack: true, faceOffsetY: -0.2 },
      "Props/My Props/picture.png": { faceTrack: true, faceOffsetY: 0.3 },
      "Props/My Props/Kite.png": { faceTrack: true, faceOffsetY: 0.1 },
    });
    expect(view.open).toContain("u:My Props");

    await tool(page, "Props").click();
    await page.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: /^My Props 4$/ }).waitFor();
    await tool(page, "Background").click();
    await page.getByTestId("behind-you").click();
    expect(await listed(page, "Beach")).toEqual({ shown: 1, ticked: 0 });
    expect(errors).toEqual([]);
    await context.close();
  });
});

describe("the older version's pictures when a save gets no answer", () => {
  // Records as the old version kept them, each a picture of its own colour.
  async function seedOldPictures(context: BrowserContext, p: Running, records: { id: string; name: string; colour: string; faceOffsetY: number }[]) {
    const seeding = await context.newPage();
    await seeding.goto(`http://localhost:${p.port}/old-version`);
    await seeding.evaluate(async (specs) => {
      const read = (blob: Blob) =>
        new Promise<string>((done) => {
          const reader = new FileReader();
          reader.onload = () => done(reader.result as string);
          reader.readAsDataURL(blob);
        });
      const records: Record<string, unknown>[] = [];
      for (const r of specs) {
        const c = new OffscreenCanvas(120, 80);
        const g = c.getContext("2d")!;
        g.fillStyle = r.colour;
        g.fillRect(10, 10, 100, 60);
        records.push({ id: r.id, name: r.name, folder: "MyProps", dataUrl: await read(await c.convertToBlob({ type: "image/png" })), faceTrack: true, faceOffsetY: r.faceOffsetY });
      }
      await new Promise<void>((done, fail) => {
        const open = indexedDB.open("qvcam-props", 1);
        open.onupgradeneeded = () => open.result.createObjectStore("custom-props", { keyPath: "id" });
        open.onerror = () => fail(open.error);
        open.onsuccess = () => {
          const t = open.result.transaction("custom-props", "readwrite");
          for (const r of records) t.objectStore("custom-props").put(r);
          t.oncomplete = () => (open.result.close(), done());
          t.onerror = () => fail(t.error);
        };
      });
    }, records);
    await seeding.close();
  }

  async function openWith(context: BrowserContext, p: Running): Promise<{ page: Page; errors: string[] }> {
    const page = await context.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(await envScript(p));
    return { page, errors };
  }

  it("moves every picture once: a save cut at the network waits for the next start, and one the program got before a quit is not saved again", async () => {
    const folders = mkdtempSync(join(tmpdir(), "qvcam-move-in-"));
    const runs: Running[] = [];
    const context = await browser.newContext();
    contexts.push(context);
    try {
      const p = await startProgram({ ...onWindows11(), root: folders });
      runs.push(p);
      await setUpWith(p, {});
      await seedOldPictures(context, p, [
        { id: "b1", name: "One", colour: "#e11", faceOffsetY: 0.1 },
        { id: "b2", name: "Two", colour: "#1e1", faceOffsetY: 0.2 },
        { id: "b3", name: "Three", colour: "#11e", faceOffsetY: 0.3 },
      ]);
      const props = join(libraryOf(p), "Props", "My Props");

      // The second save is cut at the network: no answer is no refusal, so the move is not done.
      const first = await openWith(context, p);
      let saves = 0;
      const cut = (route: Route) => (++saves === 2 ? route.abort("connectionreset") : route.continue());
      await first.page.route(/\/library_save$/, cut);
      await first.page.goto(`http://localhost:${p.port}/`);
      await until("the move to wait for the next start", () => p.logText().includes("old pictures: 1 could not be saved into the library yet") || undefined, 60_000, () => p.logText().slice(-2000));
      expect((await invoke(p, "settings_load")).values["qvcam.library.migrated"]).toBeUndefined();
      expect(readdirSync(props).sort()).toEqual(["One.png", "Three.png"]);
      await first.page.close();

      // At the next start the save of Two reaches the program, which then quits before the page
      // hears of it.
      const second = await openWith(context, p);
      let reached: () => void = () => {};
      const saved = new Promise<void>((resolve) => (reached = resolve));
      await second.page.route(/\/library_save$/, async (route) => {
        // Sent on from here, its answer kept from the page.
        const body = route.request().postDataBuffer() ?? Buffer.alloc(0);
        const { host: _, ...headers } = await route.request().allHeaders();
        const answer = await request(p.port, `ipc.localhost:${p.port}`, "POST", "/library_save", { ...headers, "content-length": String(body.length) }, body);
        expect(answer.status).toBe(200);
        reached();
      });
      await second.page.goto(`http://localhost:${p.port}/`);
      await saved;
      await p.stop();
      runs.splice(runs.indexOf(p), 1);
      await second.page.close();
      expect(readdirSync(props).sort()).toEqual(["One.png", "Three.png", "Two.png"]);

      const again = await startProgram({ ...onWindows11(), root: folders });
      runs.push(again);
      expect(again.port).toBe(p.port);
      const third = await openWith(context, again);
      await third.page.goto(`http://localhost:${again.port}/`);
      const values = await until(
        "the move to be marked done",
        async () => {
          const stored: Record<string, string> = (await invoke(again, "settings_load")).values;
          return stored["qvcam.library.migrated"] ? stored : undefined;
        },
        60_000,
        () => again.logText().slice(-2000),
      );
      expect(readdirSync(props).sort()).toEqual(["One.png", "Three.png", "Two.png"]);
      expect(JSON.parse(values["qvcam.library.v1"]).files).toEqual({
        "Props/My Props/One.png": { faceTrack: true, faceOffsetY: 0.1 },
        "Props/My Props/Two.png": { faceTrack: true, faceOffsetY: 0.2 },
        "Props/My Props/Three.png": { faceTrack: true, faceOffsetY: 0.3 },
      });
      expect([...first.errors, ...second.errors, ...third.errors]).toEqual([]);
    } finally {
      await context.close();
      for (const r of runs) await r.stop();
      rmSync(folders, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }, 240_000);
});

describe("a background restored from a backup on another port", () => {
  const name = "Magenta wall";
  let backup: Record<string, unknown> & { settings: Record<string, string> };

  it("is kept without the run's port and drawn for the class", async () => {
    const p = first!;
    const channel = watch(p);
    const { page, errors } = await openMain(p);
    await tool(page, "Background").click();
    await page.getByTestId("behind-you").click();
    const bytes = await page.evaluate(async (rgb) => {
      const c = new OffscreenCanvas(640, 360);
      const g = c.getContext("2d")!;
      g.fillStyle = `rgb(${rgb.join(",")})`;
      g.fillRect(0, 0, 640, 360);
      return [...new Uint8Array(await (await c.convertToBlob({ type: "image/jpeg", quality: 0.95 })).arrayBuffer())];
    }, MAGENTA);
    await page.getByLabel("Add your own picture").setInputFiles({ name: `${name}.jpg`, mimeType: "image/jpeg", buffer: Buffer.from(bytes) });
    const kept = `http://qvfile.localhost/Backgrounds/${encodeURIComponent(name)}.jpg`;
    let scene: { backdrop?: { src?: string } } = {};
    await until("the chosen background in the stored scene", async () => (scene = await storedScene(p)).backdrop?.src === kept, 30_000, () => JSON.stringify(scene));
    await classSees(channel, MAGENTA, p);
    expect(await listed(page, name)).toEqual({ shown: 1, ticked: 1 });
    backup = JSON.parse(readFileSync(await invoke(p, "settings_backup"), "utf8"));
    expect(JSON.parse(backup.settings["qvcam.scene.v1"]).backdrop).toEqual({ kind: "picture", src: kept });
    expect(errors).toEqual([]);
  });

  // Another computer: a run of its own for each case, on another port while the first still
  // holds its own, with the teacher's library folder copied over and the backup loaded.
  it.each([
    ["kept without a port", (text: string) => text],
    ["kept by an earlier version with its run's port", (text: string) => text.replaceAll("http://qvfile.localhost/", `http://qvfile.localhost:${first!.port}/`)],
  ])("shows the class the background %s, listed once and ticked", async (_case, asStored) => {
    const p = (second = await startProgram(onWindows11()));
    try {
      expect(p.port).not.toBe(first!.port);
      await setUpWith(p, {});
      mkdirSync(join(libraryOf(p), "Backgrounds"), { recursive: true });
      copyFileSync(join(libraryOf(first!), "Backgrounds", `${name}.jpg`), join(libraryOf(p), "Backgrounds", `${name}.jpg`));
      const settings = { ...backup.settings, "qvcam.scene.v1": asStored(backup.settings["qvcam.scene.v1"]) };
      expect(settings["qvcam.scene.v1"]).toContain(`/Backgrounds/${encodeURIComponent(name)}.jpg`);
      await invoke(p, "settings_restore", { backup: { ...backup, settings } });
      const channel = watch(p);
      const { page, errors } = await openMain(p);
      await classSees(channel, MAGENTA, p);
      await tool(page, "Background").click();
      await page.getByTestId("behind-you").click();
      expect(await listed(page, name)).toEqual({ shown: 1, ticked: 1 });
      expect(errors).toEqual([]);
      await page.context().close();
    } finally {
      await p.stop();
      second = undefined;
    }
  });
});

describe("her SVG drawings", () => {
  const BLUE: Rgb = [30, 90, 220];
  // Not the colour of any backdrop before: the class sees the sticker itself.
  const ORANGE: Rgb = [240, 140, 20];
  const colour = (rgb: Rgb) => `rgb(${rgb.join(",")})`;
  // As a drawing program saves a sticker: a size in millimetres, a viewBox, a prolog and a filter.
  const sticker = `<?xml version="1.0" encoding="UTF-8" standalone="no"?>
<!-- Created with a drawing program -->
<svg
   width="60mm"
   height="60mm"
   viewBox="0 0 60 60"
   version="1.1"
   xmlns="http://www.w3.org/2000/svg">
  <defs><filter id="glow"><feGaussianBlur stdDeviation="0.5"/></filter></defs>
  <g><rect width="60" height="60" fill="${colour(ORANGE)}"/><circle cx="30" cy="30" r="4" fill="${colour(ORANGE)}" filter="url(#glow)"/></g>
</svg>
`;
  // A viewBox alone, as many exporters write it.
  const wall = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 90"><rect width="160" height="90" fill="${colour(BLUE)}"/></svg>`;

  it("a sticker in millimetres added with \"Add my own props\" is stored as a PNG of its size and shown on the picture", async () => {
    const p = first!;
    const channel = watch(p);
    const { page, errors } = await openMain(p);
    await tool(page, "Props").click();
    await page.getByLabel("Choose your own props").setInputFiles({ name: "star sticker.svg", mimeType: "image/svg+xml", buffer: Buffer.from(sticker) });
    await page.getByTestId("props-saved").waitFor();
    expect(await page.getByTestId("props-error").count()).toBe(0);
    const stored = join(libraryOf(p), "Props", "Other", "star sticker.png");
    await until("star sticker.png", () => existsSync(stored));
    // 60 mm at 96 to the inch.
    expect(pictureSize(readFileSync(stored))).toEqual({ type: "png", width: 227, height: 227 });

    await page.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: /^Other \d+$/ }).click();
    await page.getByRole("button", { name: "star sticker", exact: true }).click();
    type Prop = { src: string; x: number; y: number };
    const prop = await until("the sticker on the picture", async () => {
      const props: Prop[] = await page.evaluate(() => (window as unknown as { __qvcam: { frame: { state: { scene: { props: Prop[] } } } } }).__qvcam.frame.state.scene.props);
      return props.find((q) => q.src.endsWith("/star%20sticker.png"));
    });
    const want = yuvOf(ORANGE);
    let seen = "";
    await until(
      "the class to see the sticker",
      () => {
        const newest = channel.latest();
        if (!newest) return false;
        const got = nv12At(newest.picture, Math.round(prop.x), Math.round(prop.y));
        seen = JSON.stringify(got);
        return Math.abs(got.y - want.y) <= 8 && Math.abs(got.cb - want.cb) <= 10 && Math.abs(got.cr - want.cr) <= 10;
      },
      60_000,
      () => `at the sticker ${seen}, want ${JSON.stringify(want)}`,
    );
    expect(errors).toEqual([]);
    await page.context().close();
  });

  it("a drawing with a viewBox alone added with \"Add picture\" is stored as a JPEG at the background side and drawn for the class", async () => {
    const p = first!;
    const channel = watch(p);
    const { page, errors } = await openMain(p);
    await tool(page, "Background").click();
    await page.getByTestId("behind-you").click();
    await page.getByLabel("Add your own picture").setInputFiles({ name: "blue wall.svg", mimeType: "image/svg+xml", buffer: Buffer.from(wall) });
    const stored = join(libraryOf(p), "Backgrounds", "blue wall.jpg");
    await until("blue wall.jpg", () => existsSync(stored));
    expect(pictureSize(readFileSync(stored))).toEqual({ type: "jpeg", width: 1920, height: 1080 });
    await classSees(channel, BLUE, p);
    expect(await listed(page, "blue wall")).toEqual({ shown: 1, ticked: 1 });
    expect(errors).toEqual([]);
    await page.context().close();
  });
});
