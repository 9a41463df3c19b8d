import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { startScene, type Scene } from "../../pages/camera/src/scene/record";
import { launchBrowser, openStandInPage } from "./browser";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";

// The "blur" backdrop in the real browser: the room without the teacher is blurred at half size,
// and what the class sees matches the same room blurred at full size; the teacher's outline does
// not show in the blurred room, and the teacher herself stays sharp.
//
// The webcam picture: a room of blue and grey squares crossed by fine stripes, and the teacher, a
// red disc of radius 180 at the centre with fine stripes of her own; the matte is that disc.

let server: Server;
let browser: Browser;
let port: number;
let page: Page;
let errors: string[];

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if ((req.headers.host ?? "").startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      if (req.method !== "OPTIONS") await body(req);
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
    if (url.pathname.startsWith("/host/")) {
      await body(req);
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(ANSWERS[url.pathname.slice("/host/".length)] ?? null));
    }
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  port = (server.address() as AddressInfo).port;
  browser = await launchBrowser();
  ({ page, errors } = await openStandInPage(browser, port));
  await page.waitForFunction(() => (window as unknown as { __qvcam?: { Compositor?: unknown } }).__qvcam?.Compositor);
});

afterAll(async () => {
  expect(errors).toEqual([]);
  await page?.close();
  await browser?.close();
  server?.close();
});

const TEACHER_RADIUS = 180;

interface Draw {
  scene: Scene;
  /** 1: the room without the teacher blurred at full size, 2: at half size. */
  divisor: 1 | 2;
  /** The compositor's `legacyMatte`: no room-only layer, the blurred webcam picture alone. */
  legacy?: boolean;
}

interface Compared {
  /** Largest and mean channel difference between the two pictures over the pixels compared. */
  worst: number;
  mean: number;
}

/** Draws each picture with a fresh compositor in the page and keeps its pixels there under its name, beside the webcam picture's ("webcam"). */
async function drawAll(draws: Record<string, Draw>): Promise<void> {
  await page.evaluate(
    ({ draws, radius }) => {
      type Comp = {
        canvas: OffscreenCanvas;
        roomBlurDivisor: 1 | 2;
        legacyMatte: boolean;
        draw(f: unknown, s: unknown, m: unknown, face: unknown, stroke: unknown): void;
      };
      const w = window as unknown as { __qvcam: { Compositor: new (o: unknown) => Comp }; __blur?: Record<string, Uint8ClampedArray> };
      const webcam = new OffscreenCanvas(1280, 720);
      const wc = webcam.getContext("2d")!;
      for (let y = 0; y < 720; y += 80) {
        for (let x = 0; x < 1280; x += 80) {
          wc.fillStyle = (x + y) % 160 === 0 ? "rgb(60, 120, 200)" : "rgb(150, 170, 190)";
          wc.fillRect(x, y, 80, 80);
        }
      }
      wc.fillStyle = "rgb(20, 40, 70)";
      for (let x = 0; x < 1280; x += 8) wc.fillRect(x, 0, 3, 720);
      wc.save();
      wc.beginPath();
      wc.arc(640, 360, radius, 0, Math.PI * 2);
      wc.clip();
      wc.fillStyle = "rgb(235, 30, 40)";
      wc.fillRect(0, 0, 1280, 720);
      wc.fillStyle = "rgb(120, 10, 20)";
      for (let y = 0; y < 720; y += 4) wc.fillRect(0, y, 1280, 2);
      wc.restore();
      const matte = new OffscreenCanvas(256, 144);
      const mc = matte.getContext("2d")!;
      mc.fillStyle = "#000";
      mc.beginPath();
      mc.arc(128, 72, radius / 5, 0, Math.PI * 2);
      mc.fill();
      const store: Record<string, Uint8ClampedArray> = { webcam: wc.getImageData(0, 0, 1280, 720).data };
      for (const [name, d] of Object.entries(draws)) {
        const comp = new w.__qvcam.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin });
        comp.roomBlurDivisor = d.divisor;
        comp.legacyMatte = !!d.legacy;
        comp.draw(webcam, d.scene, { canvas: matte }, null, null);
        // Composed on the graphics chip: read through a 2D copy.
        const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
        copy.drawImage(comp.canvas, 0, 0);
        store[name] = copy.getImageData(0, 0, 1280, 720).data;
      }
      w.__blur = store;
    },
    { draws, radius: TEACHER_RADIUS },
  );
}

/**
 * Stores a picture made from a stored one by the browser's own 2D canvas: mirrored left to right,
 * and/or through a CSS filter.
 */
async function derive(name: string, from: string, how: { mirror?: boolean; filter?: string }): Promise<void> {
  await page.evaluate(
    ({ name, from, how }) => {
      const s = (window as unknown as { __blur: Record<string, Uint8ClampedArray> }).__blur;
      const source = new OffscreenCanvas(1280, 720);
      source.getContext("2d")!.putImageData(new ImageData(new Uint8ClampedArray(s[from]), 1280, 720), 0, 0);
      const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      if (how.mirror) c.setTransform(-1, 0, 0, 1, 1280, 0);
      if (how.filter) c.filter = how.filter;
      c.drawImage(source, 0, 0);
      s[name] = c.getImageData(0, 0, 1280, 720).data;
    },
    { name, from, how },
  );
}

/** Two stored pictures compared, over the pixels whose distance from the centre lies in [from, to). */
async function compare(a: string, b: string, from = 0, to = Infinity): Promise<Compared> {
  return page.evaluate(
    ({ a, b, from, to }) => {
      const s = (window as unknown as { __blur: Record<string, Uint8ClampedArray> }).__blur;
      const pa = s[a];
      const pb = s[b];
      let worst = 0;
      let sum = 0;
      let n = 0;
      for (let y = 0; y < 720; y++) {
        for (let x = 0; x < 1280; x++) {
          const r = Math.hypot(x + 0.5 - 640, y + 0.5 - 360);
          if (r < from || r >= to) continue;
          const i = (y * 1280 + x) * 4;
          for (let c = 0; c < 3; c++) {
            const d = Math.abs(pa[i + c] - pb[i + c]);
            if (d > worst) worst = d;
            sum += d;
            n += 1;
          }
        }
      }
      return { worst, mean: sum / n };
    },
    { a, b, from, to: to === Infinity ? 1e9 : to },
  );
}

/** Mean redness (red above the mean of green and blue) of a stored picture over a ring around the centre. */
async function redness(name: string, from: number, to: number): Promise<number> {
  return page.evaluate(
    ({ name, from, to }) => {
      const p = (window as unknown as { __blur: Record<string, Uint8ClampedArray> }).__blur[name];
      let sum = 0;
      let n = 0;
      for (let y = 0; y < 720; y++) {
        for (let x = 0; x < 1280; x++) {
          const r = Math.hypot(x + 0.5 - 640, y + 0.5 - 360);
          if (r < from || r >= to) continue;
          const i = (y * 1280 + x) * 4;
          sum += p[i] - (p[i + 1] + p[i + 2]) / 2;
          n += 1;
        }
      }
      return sum / n;
    },
    { name, from, to },
  );
}

/** Largest difference between neighbouring pixels along the rows of a band across the room's stripes (the room's sharpness). */
async function roomDetail(name: string): Promise<number> {
  return page.evaluate((name) => {
    const p = (window as unknown as { __blur: Record<string, Uint8ClampedArray> }).__blur[name];
    let worst = 0;
    for (let y = 40; y < 680; y += 40) {
      for (let x = 40; x < 300; x++) {
        const i = (y * 1280 + x) * 4;
        for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(p[i + c] - p[i + 4 + c]));
      }
    }
    return worst;
  }, name);
}

const blurScene = (change: Partial<Scene> = {}): Scene => ({ ...startScene(), remove: "auto", backdrop: { kind: "blur" }, ...change });

describe('the "blur" backdrop in Chromium', () => {
  it.each<[string, Partial<Scene>]>([
    ["the start scene", {}],
    ["strongest blur, mirrored, with a colour filter", { blurStrength: 100, mirror: true, color: { brightness: 130, contrast: 110, saturation: 60 } }],
    ["weakest blur, zoomed and panned", { blurStrength: 10, zoom: 1.5, panX: 0.6, panY: -0.4 }],
    ["a crop box over the room filler", { cropBox: { x: 0.2, y: 0.1, w: 0.6, h: 0.8 } }],
  ])("the room blurred at half size looks as at full size: %s", async (_name, change) => {
    const scene = blurScene(change);
    await drawAll({ half: { scene, divisor: 2 }, full: { scene, divisor: 1 } });
    const got = await compare("half", "full");
    expect(got.worst, "largest difference").toBeLessThanOrEqual(12);
    expect(got.mean, "mean difference").toBeLessThanOrEqual(2);
  });

  it("keeps the teacher's blurred outline out of the room, and the teacher sharp", async () => {
    const scene = blurScene();
    await drawAll({ half: { scene, divisor: 2 }, legacy: { scene, divisor: 2, legacy: true } });
    // Just outside the teacher the blurred room is nearly as red as the room itself there; the
    // blurred webcam picture alone (the road without a room-only layer) shows her red outline.
    const ring = [TEACHER_RADIUS + 6, TEACHER_RADIUS + 20] as const;
    const ours = await redness("half", ...ring);
    const alone = await redness("legacy", ...ring);
    const room = await redness("webcam", ...ring);
    expect(Math.abs(ours - room), `redness ${ours}, the room's own ${room}`).toBeLessThanOrEqual(12);
    expect(alone - room, `redness of the blurred webcam picture alone ${alone}, the room's own ${room}`).toBeGreaterThan(60);
    // The teacher is the webcam picture itself, stripes and all; the room's stripes are gone.
    const teacher = await compare("half", "webcam", 0, TEACHER_RADIUS - 30);
    expect(teacher.worst, "teacher against the webcam picture").toBeLessThanOrEqual(2);
    expect(await roomDetail("webcam")).toBeGreaterThan(100);
    expect(await roomDetail("half")).toBeLessThanOrEqual(6);
  });

  it("mirrors the blurred room with the scene and lays it through the colour filter", async () => {
    const color = { brightness: 130, contrast: 110, saturation: 60 };
    await drawAll({
      plain: { scene: blurScene(), divisor: 2 },
      mirrored: { scene: blurScene({ mirror: true }), divisor: 2 },
      filtered: { scene: blurScene({ color }), divisor: 2 },
    });
    // The teacher and the matte are centred: the mirrored picture is the plain one mirrored.
    await derive("plainMirrored", "plain", { mirror: true });
    const mirrored = await compare("mirrored", "plainMirrored");
    expect(mirrored.worst, "mirrored picture").toBeLessThanOrEqual(2);
    // Away from the teacher the room is the plain room through the browser's own filter.
    await derive("plainFiltered", "plain", { filter: `brightness(${color.brightness}%) contrast(${color.contrast}%) saturate(${color.saturation}%)` });
    const filtered = await compare("filtered", "plainFiltered", TEACHER_RADIUS + 80);
    expect(filtered.worst, "filtered room").toBeLessThanOrEqual(4);
  });
});
