import { existsSync, readdirSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { DEFAULT_MASK } from "../../pages/camera/src/face/mask";
import type { Scene } from "../../pages/camera/src/scene/record";
import { launchBrowser, openStandInPage } from "./browser";
import { fakeWebcamArgs, webglRenderer } from "./chromium.mjs";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";
import { solidPng } from "./png";

// Face tracking, worn props and masks in the real browser: the fake webcam plays the astronaut
// clip (a smiling face), MediaPipe's face landmarker runs on the processor, and masks are drawn
// by the compositor from pictures served as the content and library schemes serve them.

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
const VISION = resolve(__dirname, "../../pages/node_modules/@mediapipe/tasks-vision/vision_bundle.mjs");
type Rgb = [number, number, number];
const RED: Rgb = [220, 40, 40];
const BLUE: Rgb = [30, 60, 220];
const OPEN = solidPng(1024, 1024, RED);
const CLOSED = solidPng(1024, 1024, BLUE);
const FILTER = {
  type: "qv-cam-mask",
  size: 1.3,
  saved: "2026-12-01 10:00",
  closed: true,
  // The page's default face layout.
  points: DEFAULT_MASK.points,
};

let server: Server;
let browser: Browser;
let port: number;
const library: string[] = [];

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    const host = req.headers.host ?? "";
    if (host.startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      if (req.method !== "OPTIONS") await body(req);
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
    // The library scheme's stand-in: one face filter with its closed-eyes picture.
    if (host.startsWith("qvfile.localhost")) {
      library.push(`${url.pathname}${url.search}`);
      const cors = { "access-control-allow-origin": `http://localhost:${port}` };
      const dir = "/Props/My%20face%20filters/";
      if (url.pathname === `${dir}Tiger.png`) return void res.writeHead(200, { ...cors, "content-type": "image/png" }).end(OPEN);
      if (url.pathname === `${dir}_parts/Tiger%20closed.png`) return void res.writeHead(200, { ...cors, "content-type": "image/png" }).end(CLOSED);
      if (url.pathname === `${dir}_parts/Tiger.mask.json`) return void res.writeHead(200, { ...cors, "content-type": "application/json" }).end(JSON.stringify(FILTER));
      if (url.pathname === `${dir}Broken.png`) return void res.writeHead(200, { ...cors, "content-type": "image/png" }).end(OPEN);
      if (url.pathname === `${dir}_parts/Broken.mask.json`) return void res.writeHead(200, { ...cors, "content-type": "application/json" }).end("{ not json");
      return void res.writeHead(404, cors).end();
    }
    // Built-in mask pictures (the compositor asks for .webp; the browser reads the PNG bytes).
    if (url.pathname === "/props/official/masks%20fun%20faces/mask%20test.webp") return void res.writeHead(200, { "content-type": "image/png" }).end(OPEN);
    if (url.pathname === "/props/blink/mask%20test.webp") return void res.writeHead(200, { "content-type": "image/png" }).end(CLOSED);
    if (url.pathname === "/test/vision.mjs") return void res.writeHead(200, { "content-type": "text/javascript" }).end(readFileSync(VISION));
    if (url.pathname === "/pictures/red.png") return void res.writeHead(200, { "content-type": "image/png" }).end(solidPng(64, 64, RED));
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice("/host/".length);
      await body(req);
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(ANSWERS[command] ?? null));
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

const near = (got: number[], want: Rgb, tolerance = 40) => want.every((v, i) => Math.abs(got[i] - v) <= tolerance);

describe("a face-worn prop on the astronaut", () => {
  let page: Page;
  let errors: string[];
  let consoleLines: string[];
  beforeAll(async () => {
    ({ page, errors, consoleLines } = await openStandInPage(browser, port, { shippedTrackers: true }));
    await page.waitForFunction(() => (window as unknown as { __qvcam?: { frame?: unknown; tracking?: unknown } }).__qvcam?.tracking);
  });
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("sits on her face and reads her smile", { timeout: 120_000 }, async () => {
    await page.evaluate(() => {
      type Frame = { updateScene(f: (s: Scene) => Scene): void };
      const f = (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame;
      f.updateScene((s) => ({
        ...s,
        remove: "off",
        props: [{ id: "worn", src: "/pictures/red.png", x: 120, y: 120, scale: 0.5, fit: 0.5, faceTrack: true, faceOffsetY: 0 }],
      }));
    });
    // The face model starts on the graphics card, is checked on a known face and, on software
    // graphics, moves to the processor; her smile rises over a few readings.
    await page.waitForFunction(
      () => ((window as unknown as { __qvcam: { tracking: { face: { smile: number } | null } } }).__qvcam.tracking.face?.smile ?? 0) > 0,
      undefined,
      { timeout: 60_000, polling: 100 },
    );
    const got = await page.evaluate(async () => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const q = (window as Any).__qvcam;
      // Two more pictures with the face in place.
      const at = q.compositor.counters.pictures;
      while (q.compositor.counters.pictures < at + 2) await new Promise((r) => setTimeout(r, 20));
      const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      c.drawImage(q.compositor.canvas, 0, 0);
      const face = q.tracking.face;
      const px = (x: number, y: number) => Array.from(c.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3));
      return { face: { x: face.x, y: face.y, w: face.w, smile: face.smile, mouthOpen: face.mouthOpen }, onFace: px(face.x, face.y), stored: px(120, 120) };
    });
    // Her face is near the middle of the picture (mirrored or not).
    expect(Math.abs(got.face.x - 640)).toBeLessThan(120);
    expect(got.face.w).toBeGreaterThan(80);
    expect(got.face.smile).toBeGreaterThan(0);
    expect(got.face.mouthOpen).toBe(0);
    expect(near(got.onFace, RED)).toBe(true);
    expect(near(got.stored, RED)).toBe(false);
    // Software graphics start the graphics-card landmarker, which finds no face there.
    if (/llvmpipe|SwiftShader/i.test(await webglRenderer(page))) {
      expect(consoleLines).toContain("face model: graphics-card start failed, using the processor");
    }
  });

  it("keeps her face on every reading as the video-mode landmarker follows it", { timeout: 60_000 }, async () => {
    const seen = await page.evaluate(async () => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const q = (window as Any).__qvcam;
      const got: boolean[] = [];
      let at = q.compositor.counters.pictures;
      // Readings, not a time: a busy machine draws fewer pictures a second.
      const end = performance.now() + 45_000;
      while (got.length < 12 && performance.now() < end) {
        await new Promise((r) => setTimeout(r, 10));
        if (q.compositor.counters.pictures === at) continue;
        at = q.compositor.counters.pictures;
        got.push(q.tracking.face !== null);
      }
      return got;
    });
    expect(seen.length).toBeGreaterThan(8);
    expect(seen.filter((s) => !s)).toEqual([]);
  });
});

describe("wings on a picture without room removal", () => {
  it("ask for a background, and the note goes when the room is removed", { timeout: 60_000 }, async () => {
    const { page, errors } = await openStandInPage(browser, port);
    try {
      await page.waitForFunction(() => (window as unknown as { __qvcam?: { frame?: unknown } }).__qvcam?.frame);
      const set = (remove: string) =>
        page.evaluate((remove) => {
          type Frame = { updateScene(f: (s: Scene) => Scene): void };
          const f = (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame;
          f.updateScene((s) => ({ ...s, remove: remove as Scene["remove"], props: [{ id: "w", src: "/pictures/red.png", x: 640, y: 360, scale: 2.6, shoulder: "back" }] }));
        }, remove);
      await set("off");
      await page.getByTestId("wings-note").waitFor();
      expect(await page.getByTestId("wings-note").textContent()).toBe("Turn on a background to wear wings behind you.");
      await set("auto");
      await page.getByTestId("wings-note").waitFor({ state: "detached" });
      expect(errors).toEqual([]);
    } finally {
      await page.close();
    }
  });
});

describe("the face check picture the pages ship", () => {
  it("holds a face the processor finds", { timeout: 60_000 }, async () => {
    const asset = readdirSync(resolve(__dirname, "../../pages/dist/assets")).find((f) => /^face_check-.*\.jpg$/.test(f));
    expect(asset, "the built pages carry the check picture").toBeTruthy();
    const page = await browser.newPage();
    try {
      await page.goto(`http://localhost:${port}/camera/index.html`);
      // Written as text: the test runner would rewrite a dynamic import in a function.
      const found: { n: number; x: number; w: number; h: number } = await page.evaluate(`(async (src) => {
        const v = await import("/test/vision.mjs");
        const files = await v.FilesetResolver.forVisionTasks("/mediapipe/wasm");
        const face = await v.FaceLandmarker.createFromOptions(files, {
          baseOptions: { modelAssetPath: "/mediapipe/face_landmarker.task", delegate: "CPU" },
          runningMode: "IMAGE",
          numFaces: 1,
        });
        const picture = await createImageBitmap(await (await fetch(src)).blob());
        const marks = face.detect(picture).faceLandmarks[0] ?? [];
        return { n: marks.length, x: marks[1]?.x ?? 0, w: picture.width, h: picture.height };
      })("/assets/${asset}")`);
      // A webcam's shape, her nose near the middle.
      expect({ w: found.w, h: found.h }).toEqual({ w: 640, h: 360 });
      expect(found.n).toBeGreaterThanOrEqual(468);
      expect(Math.abs(found.x - 0.5)).toBeLessThan(0.1);
    } finally {
      await page.close();
    }
  });
});

describe("masks in the compositor", () => {
  let page: Page;
  let errors: string[];
  beforeAll(async () => {
    ({ page, errors } = await openStandInPage(browser, port));
    await page.waitForFunction(() => (window as unknown as { __qvcam?: { Masks?: unknown } }).__qvcam?.Masks);
  });
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  /**
   * Draws a mask over a face (its eyes 102.4 pixels apart at y 300, the left one shut when asked);
   * answers the colours left and right of the nose, and the width of the mask across the eye row.
   */
  function maskOnFace(src: string, leftShut = true) {
    return page.evaluate(async ([src, leftShut]) => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const q = (window as Any).__qvcam;
      let comp: Any = null;
      const masks = new q.Masks({
        image: (s: string) => comp.image(s),
        fetchJson: async (url: string) => (await fetch(url)).json(),
      });
      comp = new q.Compositor({
        env: { contentBase: "", greenTest: "none" },
        origin: location.origin,
        hooks: { maskLayer: (p: unknown, pic: unknown, f: unknown, now: number) => masks.layer(p, pic, f, now) },
      });
      const names = ["leftEye", "rightEye", "between", "nose", "mouth", "chin", "forehead", "leftCheek", "rightCheek", "leftTemple", "rightTemple", "leftJaw", "rightJaw", "mouthLeft", "mouthRight"];
      const base: Record<string, [number, number]> = {
        leftEye: [384, 452], rightEye: [640, 452], between: [512, 452], nose: [512, 580], mouth: [512, 690], chin: [512, 830], forehead: [512, 250],
        leftCheek: [232, 560], rightCheek: [792, 560], leftTemple: [332, 318], rightTemple: [692, 318], leftJaw: [314, 745], rightJaw: [710, 745],
        mouthLeft: [440, 690], mouthRight: [584, 690],
      };
      const pts: Record<string, [number, number]> = {};
      for (const n of names) pts[n] = [640 + (base[n][0] - 512) * 0.4, 300 + (base[n][1] - 452) * 0.4];
      const face = { x: 640, y: 300, w: 224, h: 232, headTopY: 220, roll: 0, pts, ear: [0.1, 0.3], shut: [leftShut, false], smile: 0, mouthOpen: 0 };
      const webcam = new OffscreenCanvas(1280, 720);
      const wc = webcam.getContext("2d")!;
      wc.fillStyle = "rgb(128,128,128)";
      wc.fillRect(0, 0, 1280, 720);
      const scene = { ...q.frame.state.scene, remove: "off", props: [{ id: "mask", src, x: 0, y: 0, scale: 1.3, fit: 1.3, faceTrack: true, faceOffsetY: 0.1 }] };
      const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      const px = (x: number, y: number) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3));
      const grey = (v: number[]) => v.every((x) => Math.abs(x - 128) <= 24);
      // The run of mask pixels through the middle of the eye row.
      const across = () => {
        const row = c.getImageData(0, 300, 1280, 1).data;
        // The bare picture is an even grey: any other colour is the mask's.
        const masked = (x: number) => Array.from(row.slice(x * 4, x * 4 + 3)).some((v) => Math.abs(v - 128) > 3);
        let l = 640;
        let r = 640;
        while (l > 0 && masked(l - 1)) l--;
        while (r < 1279 && masked(r + 1)) r++;
        return r - l + 1;
      };
      let left: number[] = [];
      let right: number[] = [];
      let width = 0;
      for (let i = 0; i < 100; i++) {
        comp.draw(webcam, scene, null, face, null);
        c.drawImage(comp.canvas, 0, 0);
        left = px(640 - 60, 300);
        right = px(640 + 60, 300);
        const before = width;
        width = across();
        if (leftShut ? left[2] > 150 && right[0] > 150 : !grey(px(640, 300)) && width === before) break;
        await new Promise((r) => setTimeout(r, 100));
      }
      return { left, right, outside: px(60, 60), width };
    }, [src, leftShut] as const);
  }

  it("takes the closed picture on the shut side of a built-in mask", async () => {
    const got = await maskOnFace("/props/official/masks%20fun%20faces/mask%20test.png");
    expect(near(got.left, BLUE)).toBe(true);
    expect(near(got.right, RED)).toBe(true);
    expect(near(got.outside, [128, 128, 128])).toBe(true);
  });

  it("sizes the built-in masks from their table: each head is as wide across the eyes as the professor's at 1.1", { timeout: 120_000 }, async () => {
    const widths: Record<string, number> = {};
    for (const name of ["mask crazy professor", "mask baby", "mask grandma", "mask princess", "mask vampire", "mask burglar girl", "mask king", "mask boy alien"]) {
      widths[name] = (await maskOnFace(`/props/official/masks%20fun%20faces/${encodeURIComponent(name)}.png`, false)).width;
    }
    // The professor's head is 754 of its 1024 units across the eyes, its eyes 256 apart.
    const professor = (754 / 256) * 102.4 * 1.1;
    for (const [name, width] of Object.entries(widths)) expect(Math.abs(width / professor - 1), `${name}: ${width}`).toBeLessThan(0.05);
  });

  it("draws a face filter from the library with its stamped closed picture", { timeout: 120_000 }, async () => {
    const src = `http://qvfile.localhost:${port}/Props/My%20face%20filters/Tiger.png`;
    const got = await maskOnFace(src);
    expect(near(got.left, BLUE)).toBe(true);
    expect(near(got.right, RED)).toBe(true);
    expect(library).toContain("/Props/My%20face%20filters/_parts/Tiger%20closed.png?v=2026-12-01%2010%3A00");
  });

  it("look better smooths a noisy face inside its oval and leaves the rest alone", async () => {
    const got = await page.evaluate(async () => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const q = (window as Any).__qvcam;
      const look = new q.LookBetter();
      const comp = new q.Compositor({
        env: { contentBase: "", greenTest: "none" },
        origin: location.origin,
        hooks: { lookBetter: (gpu: unknown, f: unknown, amount: number) => look.apply(gpu, f, amount) },
      });
      // Fine grey noise: the bilateral blur evens it out where it is laid.
      const webcam = new OffscreenCanvas(1280, 720);
      const wc = webcam.getContext("2d")!;
      const data = wc.createImageData(1280, 720);
      let seed = 7;
      for (let i = 0; i < data.data.length; i += 4) {
        seed = (seed * 1103515245 + 12345) & 0x7fffffff;
        const v = 118 + (seed % 20);
        data.data.set([v, v, v, 255], i);
      }
      wc.putImageData(data, 0, 0);
      const face = { x: 640, y: 300, w: 200, h: 240, headTopY: 180, roll: 0 };
      const scene = { ...q.frame.state.scene, remove: "off", props: [], effects: [], mirror: false };
      comp.lookBetter = 0.8;
      for (let i = 0; i < 6; i++) comp.draw(webcam, scene, null, face, null);
      const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      c.drawImage(comp.canvas, 0, 0);
      // Spread of the grey values in a 40x40 patch.
      const spread = (x: number, y: number) => {
        const d = c.getImageData(x, y, 40, 40).data;
        const v: number[] = [];
        for (let i = 0; i < d.length; i += 4) v.push(d[i]);
        const m = v.reduce((a, b) => a + b, 0) / v.length;
        return Math.sqrt(v.reduce((a, b) => a + (b - m) ** 2, 0) / v.length);
      };
      return { centre: spread(620, 280), outside: spread(60, 60), note: comp.keyNote };
    });
    expect(got.note).toBeNull();
    expect(got.outside).toBeGreaterThan(4);
    expect(got.centre).toBeLessThan(got.outside / 2);
  });
});
