import { mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { startScene, type Scene } from "../../pages/camera/src/scene/record";
import { launchBrowser, openStandInPage } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";
import { writeClip } from "./clip";
import { halvesPng, solidPng } from "./png";

// The compositor and the live stage in the real browser: the built page with a stand-in for the
// program, pictures served as the library and content schemes serve them (with CORS headers).

type Rgb = [number, number, number];
const RED: Rgb = [220, 40, 40];
const BLUE: Rgb = [30, 60, 220];
const GREEN: Rgb = [30, 200, 90];
const PICTURES: Record<string, Buffer> = {
  "/red.png": solidPng(64, 64, RED),
  "/blue.png": solidPng(64, 64, BLUE),
  "/green.png": solidPng(64, 36, GREEN),
  "/huge.png": halvesPng(16000, RED, BLUE),
  // Served without its type: an SVG whose embedded web content no canvas may ever read back.
  "/rules.svg": Buffer.from(
    '<svg xmlns="http://www.w3.org/2000/svg" width="300" height="200"><rect width="300" height="200" fill="#fff"/>' +
      '<foreignObject width="300" height="200"><div xmlns="http://www.w3.org/1999/xhtml">Class rules</div></foreignObject></svg>',
  ),
};

let server: Server;
let browser: Browser;
let port: number;
let folder: string;
const commands: { command: string; args: unknown }[] = [];

beforeAll(async () => {
  folder = mkdtempSync(join(tmpdir(), "qvcam-scene-"));
  const clip = join(folder, "quarters.y4m");
  writeClip(clip);
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const host = req.headers.host ?? "";
    if (host.startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      if (req.method !== "OPTIONS") await body(req);
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
    // The library and content schemes: only our own page's origin may read them.
    if (host.startsWith("qvfile.localhost") || host.startsWith("qvcontent.localhost")) {
      const picture = PICTURES[url.pathname.replace(/^\/(Props|props)/, "")];
      if (!picture) return void res.writeHead(404).end();
      return void res
        .writeHead(200, { "content-type": "image/png", "access-control-allow-origin": `http://localhost:${port}` })
        .end(picture);
    }
    if (url.pathname.startsWith("/pictures/")) {
      const picture = PICTURES[url.pathname.slice("/pictures".length)];
      if (!picture) return void res.writeHead(404).end();
      return void res.writeHead(200, { "content-type": "image/png" }).end(picture);
    }
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice("/host/".length);
      const args = JSON.parse((await body(req)).toString() || "null");
      commands.push({ command, args });
      if (command === "library_save") return void res.writeHead(422).end("unknown command");
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(ANSWERS[command] ?? null));
    }
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  port = (server.address() as AddressInfo).port;
  browser = await launchBrowser(fakeWebcamArgs(clip));
});

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

async function openMainPage(): Promise<{ page: Page; errors: string[] }> {
  const opened = await openStandInPage(browser, port);
  await opened.page.waitForFunction(() => (window as unknown as { __qvcam?: { frame?: unknown } }).__qvcam?.frame);
  return opened;
}

interface Case {
  scene: Scene;
  /** The webcam picture's colour, or its left and right halves. */
  webcam: Rgb | [Rgb, Rgb] | null;
  /** A matte disc of this radius (in picture pixels) at the centre. */
  matteDisc?: number;
  breakStill?: { kind: "image"; src: string; caption: boolean } | null;
  points: [number, number][];
  /** Draw again every 50 ms until every listed picture is loaded. */
  waitFor?: string[];
  /** The wall clock the picture is drawn at (ms since the epoch). */
  wall?: number;
}

/** Draws one picture with a fresh compositor in the page and answers the colours at the points. */
async function compose(page: Page, c: Case): Promise<Rgb[]> {
  return page.evaluate(async (c) => {
    type Comp = {
      canvas: OffscreenCanvas;
      draw(f: unknown, s: unknown, m: unknown, face: unknown, stroke: unknown): void;
      drawBreak(still: unknown): boolean;
      image(src: string): unknown;
    };
    const w = window as unknown as { __qvcam: { Compositor: new (o: unknown) => Comp } };
    const comp = new w.__qvcam.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin });
    let webcam: OffscreenCanvas | null = null;
    if (c.webcam) {
      webcam = new OffscreenCanvas(1280, 720);
      const wc = webcam.getContext("2d")!;
      const halves = Array.isArray(c.webcam[0]) ? (c.webcam as [number, number, number][]) : [c.webcam, c.webcam];
      halves.forEach((rgb, i) => {
        wc.fillStyle = `rgb(${rgb.join(",")})`;
        wc.fillRect(i * 640, 0, 640, 720);
      });
    }
    let matte: { canvas: OffscreenCanvas } | null = null;
    if (c.matteDisc) {
      const m = new OffscreenCanvas(256, 144);
      const mc = m.getContext("2d")!;
      mc.fillStyle = "#000";
      mc.beginPath();
      mc.arc(128, 72, c.matteDisc / 5, 0, Math.PI * 2);
      mc.fill();
      matte = { canvas: m };
    }
    const draw = () => (c.breakStill !== undefined ? comp.drawBreak(c.breakStill) : comp.draw(webcam, c.scene, matte, null, null));
    for (let i = 0; i < 100; i++) {
      draw();
      if ((c.waitFor ?? []).every((src) => comp.image(src))) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    const realNow = Date.now;
    if (c.wall !== undefined) Date.now = () => c.wall!;
    try {
      draw();
    } finally {
      Date.now = realNow;
    }
    // The picture is composed on the graphics chip: read it through a 2D copy.
    const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
    copy.drawImage(comp.canvas, 0, 0);
    const ctx = copy;
    return c.points.map(([x, y]) => Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3)) as [number, number, number]);
  }, c);
}

const hex = (h: string): Rgb => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16)) as Rgb;
const over = (top: Rgb, alpha: number, under: Rgb): Rgb => top.map((v, i) => alpha * v + (1 - alpha) * under[i]) as Rgb;
const EMPTY = hex("#0f172a");
const WHITE: Rgb = [255, 255, 255];

function near(got: Rgb, want: Rgb, what: string, tolerance = 4) {
  const worst = Math.max(...got.map((v, i) => Math.abs(v - want[i])));
  expect(worst, `${what}: got ${got}, want ${want.map(Math.round)}`).toBeLessThanOrEqual(tolerance);
}

const scene = (change: Partial<Scene>): Scene => ({ ...startScene(), ...change });

describe("the compositor in Chromium", () => {
  let page: Page;
  let errors: string[];
  beforeAll(async () => ({ page, errors } = await openMainPage()));
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("clips the teacher to a circle, the empty colour outside", async () => {
    const got = await compose(page, {
      scene: scene({ remove: "off", crop: "circle" }),
      webcam: RED,
      points: [[640, 360], [640, 4], [5, 5], [1275, 715], [100, 360]],
    });
    const want = [RED, RED, EMPTY, EMPTY, EMPTY];
    got.forEach((g, i) => near(g, want[i], `point ${i}`));
  });

  it("shows the whiteboard behind a matte disc", async () => {
    const got = await compose(page, {
      scene: scene({ remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } }),
      webcam: BLUE,
      matteDisc: 200,
      points: [[640, 360], [100, 100], [1200, 700], [110, 698]],
    });
    near(got[0], BLUE, "teacher in the disc");
    near(got[1], hex("#f7f8f5"), "board");
    near(got[2], hex("#b8bec6"), "tray");
    near(got[3], hex("#e53935"), "red marker");
  });

  it("before the cut-out's first matte, the class sees her backdrop or the empty colour, never her room", async () => {
    // Off the whiteboard's lines.
    const points: [number, number][] = [[630, 350], [100, 110], [1190, 410]];
    const board = await compose(page, { scene: scene({ remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } }), webcam: BLUE, points });
    for (const [i, got] of board.entries()) near(got, hex("#f7f8f5"), `board at point ${i}`);
    const picture = await compose(page, {
      scene: scene({ remove: "auto", backdrop: { kind: "picture", src: "/pictures/green.png" }, banner: { ...startScene().banner, enabled: true, text: "Hello" } }),
      webcam: BLUE,
      points,
      waitFor: ["/pictures/green.png"],
    });
    for (const [i, got] of picture.entries()) near(got, GREEN, `her picture at point ${i}`);
  });

  it("before the cut-out's first matte, what she wears waits with her; a sticker on the picture does not", async () => {
    // Off the whiteboard's lines.
    const worn = { id: "hat", src: "/pictures/red.png", x: 630, y: 350, scale: 1, faceTrack: true };
    const shoulder = { id: "parrot", src: "/pictures/red.png", x: 1190, y: 410, scale: 1, shoulder: "right" };
    const sticker = { id: "star", src: "/pictures/red.png", x: 100, y: 110, scale: 1 };
    const points: [number, number][] = [[630, 350], [1190, 410], [100, 110]];
    const s = scene({ remove: "auto", backdrop: { kind: "scene", id: "whiteboard" }, props: [worn, shoulder, sticker] as Scene["props"] });
    const before = await compose(page, { scene: s, webcam: BLUE, points, waitFor: ["/pictures/red.png"] });
    near(before[0], hex("#f7f8f5"), "no hat over the empty board");
    near(before[1], hex("#f7f8f5"), "no parrot over the empty board");
    near(before[2], RED, "the sticker");
    const after = await compose(page, { scene: s, webcam: BLUE, matteDisc: 400, points, waitFor: ["/pictures/red.png"] });
    for (const [i, got] of after.entries()) near(got, RED, `with her matte, prop ${i}`);
  });

  it("keys out the green screen: the whiteboard shows where the key colour was", async () => {
    const got = await compose(page, {
      scene: scene({ remove: "green", backdrop: { kind: "scene", id: "whiteboard" } }),
      webcam: [[0, 177, 64], RED],
      points: [[300, 300], [1000, 300]],
    });
    near(got[0], hex("#f7f8f5"), "keyed half");
    near(got[1], RED, "kept half");
  });

  it("puts the banner at the bottom and a bottom-left clock above it", async () => {
    const s = scene({
      remove: "off",
      banner: { ...startScene().banner, enabled: true, text: "Hello" },
      clock: { ...startScene().clock, kind: "clock", spot: "bl" },
    });
    const got = await compose(page, { scene: s, webcam: WHITE, points: [[8, 600], [1270, 690], [640, 710], [40, 514], [40, 590], [40, 440]] });
    near(got[0], hex("#4f46e5"), "banner top left");
    near(got[1], hex("#4f46e5"), "banner bottom right");
    near(got[2], WHITE, "below the banner");
    near(got[3], over(EMPTY, 0.82, WHITE), "clock box");
    near(got[4], WHITE, "between clock and banner");
    near(got[5], WHITE, "above the clock");
  });

  it('writes "Starting camera…" while no webcam picture came', async () => {
    const points: [number, number][] = [];
    for (let x = 540; x < 740; x += 2) for (let y = 345; y < 375; y += 2) points.push([x, y]);
    const got = await compose(page, { scene: startScene(), webcam: null, points: [[5, 5], ...points] });
    near(got[0], EMPTY, "corner");
    const text = got.slice(1).filter((g) => Math.max(...g.map((v, i) => Math.abs(v - hex("#94a3b8")[i]))) <= 12);
    expect(text.length).toBeGreaterThan(20);
  });

  it("flashes a finished countdown red every half second", async () => {
    const s = scene({ remove: "off", clock: { ...startScene().clock, kind: "countdown", countdownSec: 0 } });
    const red = over(hex("#dc2626"), 0.82, WHITE);
    const dark = over(EMPTY, 0.82, WHITE);
    for (const [wall, want] of [
      [1_700_000_000_000, red],
      [1_700_000_000_499, red],
      [1_700_000_000_500, dark],
      [1_700_000_001_000, red],
    ] as [number, Rgb][]) {
      const [got] = await compose(page, { scene: s, webcam: WHITE, points: [[640, 36]], wall });
      near(got, want, `at ${wall}`);
    }
  });

  it("draws the cup card, and a still with its caption bar once loaded", async () => {
    const card = await compose(page, { scene: startScene(), webcam: null, breakStill: null, points: [[600, 270], [2, 2], [1277, 717]] });
    near(card[0], WHITE, "cup");
    near(card[1], hex("#0d9488"), "gradient start", 8);
    near(card[2], hex("#2563eb"), "gradient end", 8);
    const src = `http://qvfile.localhost:${port}/Props/green.png`;
    const still = await compose(page, {
      scene: startScene(),
      webcam: null,
      breakStill: { kind: "image", src, caption: true },
      waitFor: [src],
      points: [[640, 300], [20, 700]],
    });
    near(still[0], GREEN, "still");
    near(still[1], over([15, 23, 42], 0.62, GREEN), "caption bar");
  });

  it("moves a prop through the frames of a pack animation registered after the page started", async () => {
    const got = await page.evaluate(async (scene) => {
      type Comp = { canvas: OffscreenCanvas; draw(f: unknown, s: unknown, m: unknown, face: unknown, stroke: unknown): void; image(src: string): unknown };
      const w = window as unknown as {
        __qvcam: {
          Compositor: new (o: unknown) => Comp;
          animations: { register_animation(frames: string[], fps: number): void; clear_animations(): void };
        };
      };
      let t = 0;
      const comp = new w.__qvcam.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, now: () => t });
      const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      const at = (ms: number) => {
        // The library registers its packs' animations anew when it (re)loads, after clearing them.
        w.__qvcam.animations.register_animation(["/pictures/red.png", "/pictures/blue.png"], 2);
        t = ms;
        comp.draw(null, scene, null, null, null);
        copy.drawImage(comp.canvas, 0, 0);
        return Array.from(copy.getImageData(640, 360, 1, 1).data.slice(0, 3));
      };
      try {
        for (let i = 0; i < 100 && !(comp.image("/pictures/red.png") && comp.image("/pictures/blue.png")); i++) {
          at(0);
          await new Promise((r) => setTimeout(r, 50));
        }
        // The animation's clock starts once every frame is loaded; at 2 a second frame 2 shows from 500 ms.
        return [at(1000), at(1250), at(1600), at(2100)];
      } finally {
        w.__qvcam.animations.clear_animations();
      }
    }, scene({ remove: "off", props: [{ id: "a", src: "/pictures/red.png", x: 640, y: 360, scale: 1 }] }));
    near(got[0] as Rgb, RED, "first frame when the clock starts");
    near(got[1] as Rgb, RED, "first frame at 250 ms");
    near(got[2] as Rgb, BLUE, "second frame at 600 ms");
    near(got[3] as Rgb, RED, "first frame again at 1100 ms");
  });

  it("draws props from the library and content schemes and refuses other sites' pictures", async () => {
    const file = `http://qvfile.localhost:${port}/Props/red.png`;
    const content = `http://qvcontent.localhost:${port}/props/blue.png`;
    const foreign = `http://127.0.0.1:${port}/pictures/green.png`;
    const own = `/pictures/blue.png`;
    const props = [
      { id: "a", src: file, x: 300, y: 300, scale: 1 },
      { id: "b", src: content, x: 900, y: 300, scale: 1 },
      { id: "c", src: foreign, x: 640, y: 600, scale: 1 },
      { id: "d", src: own, x: 640, y: 150, scale: 1 },
    ];
    // Reading the pixels back would throw if the foreign picture had tainted the canvas.
    const got = await compose(page, {
      scene: scene({ remove: "off", props }),
      webcam: WHITE,
      waitFor: [file, content, own],
      points: [[300, 300], [900, 300], [640, 600], [640, 150]],
    });
    near(got[0], RED, "library prop");
    near(got[1], BLUE, "content prop");
    near(got[2], WHITE, "foreign picture not drawn");
    near(got[3], BLUE, "own picture");
  });
});

describe("a picture the stage cannot draw", () => {
  let page: Page;
  let errors: string[];
  beforeAll(async () => ({ page, errors } = await openMainPage()));
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("an SVG with embedded web content as prop, backdrop and break still: left out, told once, the rest drawn", async () => {
    const svg = `http://qvfile.localhost:${port}/Props/rules.svg`;
    const red = `http://qvfile.localhost:${port}/Props/red.png`;
    const got = await page.evaluate(
      async ({ svg, red, live }) => {
        type Comp = {
          canvas: OffscreenCanvas;
          draw(f: unknown, s: unknown, m: unknown, face: unknown, stroke: unknown): void;
          drawBreak(still: unknown): boolean;
          image(src: string): unknown;
        };
        const lines: string[] = [];
        const w = window as unknown as { __qvcam: { Compositor: new (o: unknown) => Comp } };
        const comp = new w.__qvcam.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, log: (t: string) => lines.push(t) });
        const scene = { ...live, remove: "green", backdrop: { kind: "picture", src: svg }, props: [{ id: "s", src: svg, x: 640, y: 360, scale: 2 }, { id: "r", src: red, x: 200, y: 200, scale: 1 }] };
        const webcam = new OffscreenCanvas(1280, 720);
        const wc = webcam.getContext("2d")!;
        wc.fillStyle = "rgb(0, 177, 64)";
        wc.fillRect(0, 0, 1280, 720);
        for (let i = 0; i < 200 && !(comp.image(red) && lines.length); i++) {
          comp.draw(webcam, scene, null, null, null);
          await new Promise((r) => setTimeout(r, 25));
        }
        for (let i = 0; i < 5; i++) comp.draw(webcam, scene, null, null, null);
        const read = () => {
          const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
          copy.drawImage(comp.canvas, 0, 0);
          return (x: number, y: number) => Array.from(copy.getImageData(x, y, 1, 1).data.slice(0, 3));
        };
        const live1 = read();
        const drewStill = comp.drawBreak({ kind: "image", src: svg, caption: true });
        const card = read();
        return { lines, middle: live1(640, 360), corner: live1(8, 8), prop: live1(200, 200), drewStill, cardCorner: card(4, 4) };
      },
      { svg, red, live: scene({}) },
    );
    expect(got.lines).toHaveLength(1);
    expect(got.lines[0]).toMatch(/^picture cannot be drawn: "rules.svg": the browser will not let it be drawn .*; it is left out$/);
    near(got.middle as Rgb, EMPTY, "no backdrop and no SVG prop: the empty colour");
    near(got.corner as Rgb, EMPTY, "the empty colour in the corner");
    near(got.prop as Rgb, RED, "the prop beside it");
    expect(got.drewStill).toBe(false);
    near(got.cardCorner as Rgb, hex("#0d9488"), "the pause card instead of the still", 6);
  });

  it("a 16000x16000 picture never holds the drawing while it is decoded, and is drawn scaled", async () => {
    const huge = `http://qvfile.localhost:${port}/Props/huge.png`;
    const got = await page.evaluate(
      async ({ huge, live }) => {
        type Comp = { canvas: OffscreenCanvas; draw(f: unknown, s: unknown, m: unknown, face: unknown, stroke: unknown): void; image(src: string): unknown };
        const lines: string[] = [];
        const w = window as unknown as { __qvcam: { Compositor: new (o: unknown) => Comp } };
        const comp = new w.__qvcam.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, log: (t: string) => lines.push(t) });
        const scene = { ...live, remove: "off", props: [{ id: "h", src: huge, x: 640, y: 360, scale: 3 }] };
        // The machine's own gaps first, drawing the same scene without the picture: a busy
        // machine's pauses are not the picture's.
        let last = performance.now();
        let before = 0;
        for (let i = 0; i < 20; i++) {
          comp.draw(null, { ...scene, props: [] }, null, null, null);
          await new Promise((r) => setTimeout(r, 30));
          const now = performance.now();
          before = Math.max(before, now - last);
          last = now;
        }
        last = performance.now();
        let largest = 0;
        let after = 0;
        // Drawn as the picture loop draws, until the picture is there and a few pictures more.
        while (after < 5 && lines.length === 0) {
          comp.draw(null, scene, null, null, null);
          if (comp.image(huge)) after += 1;
          await new Promise((r) => setTimeout(r, 30));
          const now = performance.now();
          largest = Math.max(largest, now - last);
          last = now;
        }
        const copy = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
        copy.drawImage(comp.canvas, 0, 0);
        const at = (x: number, y: number) => Array.from(copy.getImageData(x, y, 1, 1).data.slice(0, 3));
        const picture = comp.image(huge) as ImageBitmap;
        return { lines, largest, before, left: at(560, 360), right: at(720, 360), size: [picture.width, picture.height] };
      },
      { huge, live: scene({}) },
    );
    expect(got.lines).toEqual([]);
    // Decoded no larger than it is shown: the 432-pixel square of a prop at scale 3.
    expect(got.size).toEqual([432, 432]);
    near(got.left as Rgb, RED, "the left half of the picture, scaled into its box");
    near(got.right as Rgb, BLUE, "its right half");
    const bound = Math.max(2000, 2 * got.before);
    expect(got.largest, `largest gap between pictures: ${Math.round(got.largest)} ms (bound ${Math.round(bound)} ms)`).toBeLessThan(bound);
  });
});

describe("the live stage in Chromium", () => {
  let page: Page;
  let errors: string[];
  beforeAll(async () => ({ page, errors } = await openMainPage()));
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  type Frame = { state: { scene: Scene }; updateScene(f: (s: Scene) => Scene): void; pictureSize(prop: Scene["props"][number]): unknown };
  const props = () =>
    page.evaluate(() =>
      (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame.state.scene.props.map(
        (p) => [p.id, Math.round(p.x), Math.round(p.y)] as [string, number, number],
      ),
    );

  /** Puts one prop on the picture and waits until its picture is loaded. */
  async function placeProp(x: number, y: number) {
    await page.evaluate(
      ({ x, y }) => {
        const f = (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame;
        f.updateScene((s) => ({ ...s, props: [{ id: "p1", src: "/pictures/red.png", x, y, scale: 1 }] }));
      },
      { x, y },
    );
    await page.waitForFunction(() => {
      const f = (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame;
      return f.pictureSize(f.state.scene.props[0]);
    });
  }

  async function toScreen(x: number, y: number) {
    const box = (await page.locator("[data-testid=preview]").boundingBox())!;
    return { x: box.x + (x / 1280) * box.width, y: box.y + (y / 720) * box.height, box };
  }

  it("moves a dragged prop to its new place", async () => {
    await page.waitForSelector("[data-testid=stage]");
    await placeProp(400, 300);
    const from = await toScreen(400, 300);
    const to = await toScreen(800, 500);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    await page.mouse.up();
    const [[, x, y]] = await props();
    expect(Math.abs(x - 800)).toBeLessThanOrEqual(3);
    expect(Math.abs(y - 500)).toBeLessThanOrEqual(3);
  });

  it("removes a prop dragged out of the stage", async () => {
    await placeProp(400, 300);
    const from = await toScreen(400, 300);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(from.box.x + from.box.width + 40, from.y, { steps: 5 });
    await expect.poll(() => page.locator(".remove-note").textContent()).toBe("Let go to remove");
    await page.mouse.up();
    expect(await props()).toEqual([]);
  });

  it("puts a prop back when its pointer is cancelled", async () => {
    await placeProp(400, 300);
    const from = await toScreen(400, 300);
    const to = await toScreen(700, 400);
    await page.mouse.move(from.x, from.y);
    await page.mouse.down();
    await page.mouse.move(to.x, to.y, { steps: 5 });
    expect((await props())[0].slice(1)).not.toEqual([400, 300]);
    await page.evaluate(() =>
      document.querySelector("[data-testid=stage]")!.dispatchEvent(new PointerEvent("pointercancel", { bubbles: true, pointerId: 1 })),
    );
    await page.mouse.up();
    expect(await props()).toEqual([["p1", 400, 300]]);
  });

  it("takes the key colour from the webcam picture under a click in pick mode", async () => {
    await page.waitForFunction(() => (window as unknown as { __qvcam: { loop: { webcamSize: unknown } } }).__qvcam.loop.webcamSize);
    // The clip's top right quarter is red, its bottom left green.
    for (const [x, y, want] of [
      [960, 180, [255, 0, 0]],
      [320, 540, [0, 255, 0]],
    ] as [number, number, Rgb][]) {
      // one click picks, then the stage is back to moving things
      await page.evaluate(() => (window as unknown as { __qvcam: { frame: { setStageMode(m: string): void } } }).__qvcam.frame.setStageMode("pick"));
      const at = await toScreen(x, y);
      await page.mouse.click(at.x, at.y);
      const got = await page.evaluate(
        () => (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame.state.scene.chromaColor,
      );
      near([got.r, got.g, got.b], want, `picked at ${x},${y}`, 10);
      const mode = await page.evaluate(() => (window as unknown as { __qvcam: { frame: { state: { stageMode: string } } } }).__qvcam.frame.state.stageMode);
      expect(mode).toBe("move");
    }
  });

  it('shows "Snapshot not saved" while the library cannot save', async () => {
    await page.click("[data-testid=snapshot]");
    await expect.poll(() => page.locator("[data-testid=stage-message]").textContent()).toMatch(/^Snapshot not saved: /);
  });
});
