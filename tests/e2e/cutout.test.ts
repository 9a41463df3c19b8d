import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { startScene } from "../../pages/camera/src/scene/record";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";

// The automatic cut-out in the real browser with the models made by tools/make_models.py: the
// fake webcam plays one person (the astronaut clip of `./dev setup`) in front of a plain wall.
// MediaPipe runs with the CPU delegate here (headless WebGL is software and slow).

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
const NO_ENGINE = "no cut-out engine in this build: the built-in cut-out runs";

// Where the clip has person (face, suit) and plain wall, in picture pixels, off the whiteboard's
// grid lines.
const PERSON: [number, number][] = [
  [595, 170],
  [450, 500],
  [562, 610],
];
const WALL: [number, number][] = [
  [100, 210],
  [1180, 210],
  [140, 610],
  [1140, 610],
];
const WHITEBOARD = "#f7f8f5";

let server: Server;
let browser: Browser;
let port: number;
let settings: Record<string, string> = {};
const logs: string[] = [];

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice("/host/".length);
      const args = JSON.parse((await body(req)).toString() || "null");
      if (command === "log_event") logs.push(String(args?.text));
      if (command.startsWith("cutout_")) return void res.writeHead(422).end(NO_ENGINE);
      const answer = command === "settings_load" ? { values: settings, moved: true } : (ANSWERS[command] ?? null);
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(answer));
    }
    if (url.pathname === "/test/astronaut.png") {
      return void res.writeHead(200, { "content-type": "image/png" }).end(readFileSync(CLIP.replace(/\.y4m$/, ".png")));
    }
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  port = (server.address() as AddressInfo).port;
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

async function openPage(values: Record<string, string>): Promise<{ page: Page; errors: string[] }> {
  settings = values;
  logs.length = 0;
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript((port: number) => {
    const w = window as unknown as Record<string, unknown>;
    w.__QVCAM_ENV = { page: "app", test: true };
    // Counts the workers the page starts.
    const Real = window.Worker;
    w.__workers = 0;
    window.Worker = class extends Real {
      constructor(url: string | URL, options?: WorkerOptions) {
        super(url, options);
        (w.__workers as number)++;
      }
    } as typeof Worker;
    w.__qvcamHost = {
      invoke: async (command: string, args?: unknown) => {
        const r = await fetch(`/host/${command}`, { method: "POST", body: JSON.stringify(args ?? null) });
        if (!r.ok) throw new Error(await r.text());
        return r.json();
      },
      listen: () => () => {},
      emit: async () => {},
      schemeUrl: (scheme: string, path: string) => `http://${scheme}.localhost:${port}${path}`,
    };
  }, port);
  await page.goto(`http://localhost:${port}/camera/index.html`);
  await page.waitForFunction(() => (window as unknown as { __qvcam?: { cutout?: unknown } }).__qvcam?.cutout);
  return { page, errors };
}

async function waitForLog(pattern: RegExp, ms = 60_000): Promise<string> {
  const until = Date.now() + ms;
  for (;;) {
    const line = logs.find((l) => pattern.test(l));
    if (line) return line;
    if (Date.now() > until) throw new Error(`no log line ${pattern} in:\n${logs.join("\n")}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** The matte's alpha at picture points, after `pictures` runs of one level on the clip's picture. */
function matteAt(page: Page, level: string, points: [number, number][]): Promise<{ alpha: number[]; presence: number }> {
  return page.evaluate(
    async ({ level, points }) => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const cutout = (window as Any).__qvcam.cutout;
      const loader = cutout.deps.loader;
      loader.load(level);
      for (let i = 0; i < 600 && !loader.get(level); i++) await new Promise((r) => setTimeout(r, 100));
      const segmenter = loader.get(level);
      if (!segmenter) throw new Error(`${level} did not load`);
      const img = new Image();
      img.src = "/test/astronaut.png";
      await img.decode();
      const picture = new OffscreenCanvas(1280, 720);
      picture.getContext("2d")!.drawImage(img, 0, 0);
      const frame = Object.assign(picture, { displayWidth: 1280, displayHeight: 720 });
      const matte = cutout.deps.matte;
      const scene = { zoom: 1, panX: 0, panY: 0, cropBox: null, autoSmooth: 40, autoEdge: -1, autoHair: 0, backdrop: { kind: "scene", id: "whiteboard" } };
      matte.reset();
      for (let i = 0; i < 6; i++) matte.update(frame, scene, segmenter, level, performance.now() + i, false);
      const m = matte.canvas as OffscreenCanvas;
      const c = new OffscreenCanvas(m.width, m.height).getContext("2d", { willReadFrequently: true })!;
      c.drawImage(m, 0, 0);
      const alpha = points.map(([x, y]) => c.getImageData(Math.floor((x * m.width) / 1280), Math.floor((y * m.height) / 720), 1, 1).data[3]);
      return { alpha, presence: matte.presence };
    },
    { level, points },
  );
}

describe("automatic cut-out in Chromium", () => {
  let page: Page;
  let errors: string[];
  const whiteboard = JSON.stringify({ ...startScene(), remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } });
  beforeAll(async () => ({ page, errors } = await openPage({ "qvcam.fingerFix": "1", "qvcam.scene.v1": whiteboard })));
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it.each(["lightest", "fast", "balanced"])("the %s level masks the person and not the wall", async (level) => {
    const { alpha, presence } = await matteAt(page, level, [...PERSON, ...WALL]);
    const person = alpha.slice(0, PERSON.length);
    const wall = alpha.slice(PERSON.length);
    expect(Math.min(...person), `person ${person}`).toBeGreaterThan(200);
    expect(Math.max(...wall), `wall ${wall}`).toBeLessThan(40);
    expect(presence).toBeGreaterThan(0.2);
    expect(presence).toBeLessThan(0.8);
  });

  it("logs that no engine could be measured and runs the built-in road", async () => {
    await waitForLog(new RegExp(`^cut-out engines could not be measured: ${NO_ENGINE}$`));
    await waitForLog(new RegExp(`^cut-out engine: built-in \\(no native engine works on this PC: ${NO_ENGINE}\\)$`));
    await waitForLog(/^automatic cut-out: balanced runs on the CPU, detail 448x252, every picture$/);
  });

  it("shows the whiteboard where the mask says room and keeps the person", async () => {
    await waitForLog(/^automatic cut-out: balanced runs on the CPU/);
    await page.waitForTimeout(1500);
    const got = await page.evaluate(
      async ({ points }) => {
        type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
        const canvas = (window as Any).__qvcam.compositor.canvas as OffscreenCanvas;
        const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
        copy.drawImage(canvas, 0, 0);
        const img = new Image();
        img.src = "/test/astronaut.png";
        await img.decode();
        const clip = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
        clip.drawImage(img, 0, 0);
        const at = (c: OffscreenCanvasRenderingContext2D, [x, y]: number[]) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3));
        return points.map((p) => ({ picture: at(copy, p), clip: at(clip, p) }));
      },
      { points: [...WALL, ...PERSON] },
    );
    const board = [1, 3, 5].map((i) => parseInt(WHITEBOARD.slice(i, i + 2), 16));
    const far = (a: number[], b: number[]) => Math.max(...a.map((v, i) => Math.abs(v - b[i])));
    got.slice(0, WALL.length).forEach((g, i) => expect(far(g.picture, board), `wall point ${i}: ${g.picture}`).toBeLessThanOrEqual(6));
    got.slice(WALL.length).forEach((g, i) => {
      expect(far(g.picture, board), `person point ${i}: ${g.picture}`).toBeGreaterThan(60);
      expect(far(g.picture, g.clip), `person point ${i}: ${g.picture} against ${g.clip}`).toBeLessThanOrEqual(40);
    });
  });

  it("starts the hand worker, warms it with three pictures and gets answers", async () => {
    const got = await page.evaluate(async () => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const pageWorkers = (window as Any).__qvcam.handWorkers;
      const workers = new pageWorkers.constructor(pageWorkers.deps);
      workers.warmUp();
      const hw = workers.warm;
      const seen: Any[] = [];
      hw.on((d: Any) => seen.push(d));
      const until = performance.now() + 50_000;
      while (seen.filter((d) => typeof d.id === "number").length < 3 && !hw.failed && performance.now() < until) {
        await new Promise((r) => setTimeout(r, 100));
      }
      // Unknown messages are not answered; a picture is.
      hw.worker.postMessage({ hello: true });
      const img = new Image();
      img.src = "/test/astronaut.png";
      await img.decode();
      const bitmap = await createImageBitmap(img, { resizeWidth: 320, resizeHeight: 180 });
      hw.worker.postMessage({ bitmap, id: 7 }, [bitmap]);
      while (!seen.some((d) => d.id === 7) && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
      hw.end();
      return { seen, ready: hw.ready, failed: hw.failed };
    });
    expect(got.failed).toBeNull();
    expect(got.ready).toBe(true);
    const ids = got.seen.filter((d) => typeof d.id === "number").map((d) => d.id);
    expect(ids).toEqual([-1, -2, -3, 7]);
    const answer = got.seen.find((d) => d.id === 7);
    expect(Array.isArray(answer.landmarks)).toBe(true);
    expect(answer.ms).toBeGreaterThan(0);
  });
});

describe("automatic cut-out settings in Chromium", () => {
  it("starts no hand worker with finger fix off, not even to warm one, and warms one when it is switched on", { timeout: 180_000 }, async () => {
    const { page, errors } = await openPage({ "qvcam.fingerFix": "0" });
    await waitForLog(/^automatic cut-out: balanced runs on the CPU/);
    // The warm-up would start 8 s after the page started.
    await page.waitForTimeout(9000);
    const workers = () => page.evaluate(() => (window as unknown as { __workers: number }).__workers);
    expect(await workers()).toBe(0);
    await page.getByRole("button", { name: "Settings" }).click();
    await page.getByRole("switch", { name: "Finger fix (experimental)" }).click();
    // A worker is warmed at once, and the hand tracker of the cut-out takes that one.
    await page.waitForFunction(() => (window as unknown as { __qvcam: { handWorkers: { warmedOnce: boolean } } }).__qvcam.handWorkers.warmedOnce, undefined, {
      timeout: 60_000,
    });
    await page.waitForTimeout(2000);
    expect(await workers()).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });

  it('logs the missing "best" model once and runs a level that loaded', async () => {
    const { page, errors } = await openPage({ "qvcam.quality": "best", "qvcam.fingerFix": "0" });
    await waitForLog(/^automatic cut-out: best model failed to load: /);
    await waitForLog(/^automatic cut-out: balanced runs on the CPU/);
    await page.waitForTimeout(3000);
    expect(logs.filter((l) => l.startsWith("automatic cut-out: best model failed to load")).length).toBe(1);
    expect(errors).toEqual([]);
    await page.close();
  });
});
