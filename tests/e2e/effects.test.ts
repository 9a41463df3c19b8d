import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, openStandInPage } from "./browser";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";

// Rewards in the real browser with the real colour emoji font: a reward is drawn again from its
// seed on every picture, so the class sees the same picture for the same moment.

let server: Server;
let browser: Browser;
let port: number;

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if ((req.headers.host ?? "").startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      if (req.method !== "OPTIONS") await body(req);
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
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
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

type Automation = { __qvcam?: { rewardPicture?: (kind: string, seed: number, elapsed: number) => Promise<string> } };

describe("rewards in Chromium", () => {
  it("two pictures of one reward at one elapsed time are identical, and the emoji are drawn", async () => {
    const { page, errors } = await openStandInPage(browser, port);
    await page.waitForFunction(() => (window as unknown as Automation).__qvcam?.rewardPicture);
    const result = await page.evaluate(async () => {
      const draw = (window as unknown as Automation).__qvcam!.rewardPicture!;
      const out: Record<string, { same: boolean; moved: boolean; coloured: number }> = {};
      for (const kind of ["stars", "stickers", "confetti", "trophy", "great"]) {
        const a = await draw(kind, 4242, 1200);
        const b = await draw(kind, 4242, 1200);
        const later = await draw(kind, 4242, 1500);
        // Coloured (not grey) opaque pixels: the colour emoji font drew, not a box or nothing.
        const img = new Image();
        img.src = a;
        await img.decode();
        const c = new OffscreenCanvas(1280, 720).getContext("2d")!;
        c.drawImage(img, 0, 0);
        const d = c.getImageData(0, 0, 1280, 720).data;
        let coloured = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i + 3] > 200 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++;
        }
        out[kind] = { same: a === b, moved: a !== later, coloured };
      }
      return out;
    });
    for (const [kind, r] of Object.entries(result)) {
      expect(r.same, kind).toBe(true);
      expect(r.moved, kind).toBe(true);
      expect(r.coloured, kind).toBeGreaterThan(2000);
    }
    expect(errors).toEqual([]);
    await page.close();
  });
});

type Rgb = [number, number, number];
const near = (got: number[], want: Rgb, tolerance = 6) => want.every((v, i) => Math.abs(got[i] - v) <= tolerance);

describe("effects that change the composed picture", () => {
  let page: Page;
  let errors: string[];
  beforeAll(async () => {
    ({ page, errors } = await openStandInPage(browser, port));
    await page.waitForFunction(() => {
      const q = (window as unknown as { __qvcam?: Record<string, unknown> }).__qvcam;
      return !!(q?.effectHooks && q?.frame && q?.Compositor);
    });
    // Shared page helpers: a compositor with the page's own effect wiring and a picture reader.
    await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const w = window as Any;
      const q = w.__qvcam;
      w.__fx = {
        make(at: number, only?: string) {
          const fx = q.effectHooks(() => null);
          const hooks = only === "picture" ? { pictureEffects: fx.pictureEffects } : { keepEffects: fx.keepEffects, pictureEffects: fx.pictureEffects, effects: fx.effects };
          const comp = new q.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, hooks, now: () => at });
          return { comp, fx };
        },
        webcam(paint: (c: OffscreenCanvasRenderingContext2D) => void) {
          const s = new OffscreenCanvas(1280, 720);
          paint(s.getContext("2d")!);
          return s;
        },
        scene(over: Record<string, unknown>) {
          const s = q.frame.state.scene;
          return { ...s, remove: "off", mirror: false, props: [], paths: [], effects: [], banner: { ...s.banner, enabled: false }, clock: { ...s.clock, kind: "off" }, ...over };
        },
        read(canvas: CanvasImageSource) {
          const c = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
          c.drawImage(canvas, 0, 0);
          return (x: number, y: number) => Array.from(c.getImageData(x, y, 1, 1).data.slice(0, 3));
        },
      };
    });
  });
  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("black and white is the browser's own saturation blend of a grey, under the banner", async () => {
    const got = await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      const colours = ["rgb(220, 40, 40)", "rgb(30, 170, 60)", "rgb(40, 60, 220)", "rgb(224, 172, 138)"];
      const paint = (c: OffscreenCanvasRenderingContext2D) =>
        colours.forEach((col, i) => {
          c.fillStyle = col;
          c.fillRect((i % 2) * 640, Math.floor(i / 2) * 360, 640, 360);
        });
      const { comp } = h.make(1000);
      const scene = h.scene({ effects: ["bw"] });
      scene.banner = { ...scene.banner, enabled: true, position: "bottom", text: "Maths at ten" };
      comp.draw(h.webcam(paint), scene, null, null, null);
      const px = h.read(comp.canvas);
      // What a 2D canvas makes of the same picture with the fill the effect is defined by.
      const ref = new OffscreenCanvas(1280, 720).getContext("2d", { willReadFrequently: true })!;
      paint(ref);
      ref.globalCompositeOperation = "saturation";
      ref.fillStyle = "hsl(0, 0%, 50%)";
      ref.fillRect(0, 0, 1280, 720);
      const at: [number, number][] = [[320, 180], [960, 180], [320, 400], [960, 400]];
      return { ours: at.map(([x, y]) => px(x, y)), want: at.map(([x, y]) => Array.from(ref.getImageData(x, y, 1, 1).data.slice(0, 3))), banner: px(20, 640) };
    });
    got.want.forEach((want, i) => {
      expect(new Set(want).size, "the reference is grey").toBe(1);
      expect(near(got.ours[i], want as Rgb, 3), `${got.ours[i]} vs ${want}`).toBe(true);
    });
    // The banner is drawn after the effects: it keeps its colour.
    expect(Math.max(...got.banner) - Math.min(...got.banner)).toBeGreaterThan(60);
  });

  it("black and white greys underwater's water too, and effects after it keep their colour", async () => {
    const got = await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      const cam = h.webcam((c: OffscreenCanvasRenderingContext2D) => {
        c.fillStyle = "rgb(200, 120, 60)";
        c.fillRect(0, 0, 1280, 720);
      });
      const out: Record<string, number[][]> = {};
      const { comp } = h.make(1000);
      for (const effects of [["underwater"], ["underwater", "bw"], ["underwater", "bw", "matrix"]]) {
        comp.draw(cam, h.scene({ effects }), null, null, null);
        const px = h.read(comp.canvas);
        out[effects.join("+")] = [px(40, 40), px(640, 360), px(1240, 680)];
      }
      return out;
    });
    const spread = (p: number[]) => Math.max(...p) - Math.min(...p);
    expect(got.underwater.every((p) => spread(p) > 30)).toBe(true);
    expect(got["underwater+bw"].map(spread).every((v) => v <= 2), JSON.stringify(got["underwater+bw"])).toBe(true);
    // Matrix comes after black and white: its green tint is not greyed.
    expect(got["underwater+bw+matrix"].some((p) => p[1] > p[0] + 4)).toBe(true);
  });

  it("underwater shifts each 8-pixel row sideways by its wave", async () => {
    const T = 123_456.7;
    const got = await page.evaluate((T) => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      // A ramp that tells every column apart: red counts within 256 columns, green the block.
      const ramp = h.webcam((c: OffscreenCanvasRenderingContext2D) => {
        const d = c.createImageData(1280, 720);
        for (let y = 0; y < 720; y++) for (let x = 0; x < 1280; x++) d.data.set([x % 256, Math.floor(x / 256) * 50, 0, 255], (y * 1280 + x) * 4);
        c.putImageData(d, 0, 0);
      });
      const { comp } = h.make(T, "picture");
      comp.draw(ramp, h.scene({ effects: ["underwater"] }), null, null, null);
      const px = h.read(comp.canvas);
      const rows = [3, 4, 12, 200, 207, 364, 716];
      return rows.map((y) => {
        const [r, g] = px(640, y);
        const top = Math.floor(y / 8) * 8;
        return { y, seen: 640 - (Math.round(g / 50) * 256 + r), want: 9 * Math.sin(0.022 * top + 0.0028 * T) + 5 * Math.sin(0.007 * top - 0.0011 * T) };
      });
    }, T);
    for (const r of got) expect(Math.abs(r.seen - r.want), `row ${r.y}: ${r.seen} vs ${r.want}`).toBeLessThanOrEqual(1);
    // Rows of one band move together, other bands differently.
    expect(got[0].seen).toBe(got[1].seen);
    expect(got[3].seen).toBe(got[4].seen);
    expect(new Set(got.map((r) => Math.round(r.want))).size).toBeGreaterThan(2);
  });

  it("mirror without a cut-out lays the face's half over the other one", async () => {
    const got = await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      const cam = h.webcam((c: OffscreenCanvasRenderingContext2D) => {
        c.fillStyle = "rgb(220, 40, 40)";
        c.fillRect(0, 0, 640, 720);
        c.fillStyle = "rgb(30, 170, 60)";
        c.fillRect(100, 0, 40, 720);
        c.fillStyle = "rgb(40, 60, 220)";
        c.fillRect(640, 0, 640, 720);
      });
      const face = (x: number) => ({ x, y: 300, w: 200, h: 240, headTopY: 180, roll: 0 });
      const out: Record<string, number[][]> = {};
      const { comp } = h.make(1000);
      for (const [name, f, effects] of [
        ["off", null, []],
        ["no face", null, ["mirror"]],
        ["face on the right", face(900), ["mirror"]],
      ] as const) {
        comp.draw(cam, h.scene({ effects }), null, f, null);
        const px = h.read(comp.canvas);
        out[name] = [px(120, 360), px(1160, 360), px(1000, 360)];
      }
      return out;
    });
    const [RED, GREEN, BLUE]: Rgb[] = [[220, 40, 40], [30, 170, 60], [40, 60, 220]];
    expect(got.off.map((p, i) => near(p, [GREEN, BLUE, BLUE][i]))).toEqual([true, true, true]);
    // The left half read backwards: the stripe at 100-140 shows at 1140-1180.
    expect(got["no face"].map((p, i) => near(p, [GREEN, GREEN, RED][i]))).toEqual([true, true, true]);
    expect(got["face on the right"].map((p) => near(p, BLUE))).toEqual([true, true, true]);
  });

  it("mirror with a cut-out or green screen adds a mirrored twin; on a mirrored scene the twin is the unmirrored teacher", async () => {
    const got = await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      // The teacher (red) stands left of the middle before the key colour.
      const cam = h.webcam((c: OffscreenCanvasRenderingContext2D) => {
        c.fillStyle = "rgb(0, 177, 64)";
        c.fillRect(0, 0, 1280, 720);
        c.fillStyle = "rgb(220, 40, 40)";
        c.fillRect(200, 200, 200, 400);
      });
      const matte = { canvas: h.webcam((c: OffscreenCanvasRenderingContext2D) => void c.fillRect(200, 200, 200, 400)) };
      const out: Record<string, number[][]> = {};
      const { comp } = h.make(1000);
      for (const remove of ["green", "auto"]) {
        for (const [name, mirror, effects] of [
          ["plain", false, []],
          ["twin", false, ["mirror"]],
          ["mirrored scene", true, []],
          ["mirrored scene, twin", true, ["mirror"]],
        ] as const) {
          const scene = h.scene({ remove, mirror, effects, backdrop: { kind: "scene", id: "whiteboard" } });
          comp.draw(cam, scene, remove === "auto" ? matte : null, null, null);
          const px = h.read(comp.canvas);
          out[`${remove} ${name}`] = [px(300, 400), px(980, 400)];
        }
      }
      return out;
    });
    const RED: Rgb = [220, 40, 40];
    const BOARD: Rgb = [0xf7, 0xf8, 0xf5];
    for (const remove of ["green", "auto"]) {
      const at = (name: string) => got[`${remove} ${name}`].map((p) => (near(p, RED, 20) ? "teacher" : near(p, BOARD, 20) ? "board" : `other ${p}`));
      expect(at("plain"), remove).toEqual(["teacher", "board"]);
      expect(at("twin"), remove).toEqual(["teacher", "teacher"]);
      expect(at("mirrored scene"), remove).toEqual(["board", "teacher"]);
      expect(at("mirrored scene, twin"), remove).toEqual(["teacher", "teacher"]);
    }
  });

  it("an effect switched off forgets its state even when no other effect is drawn", async () => {
    const got = await page.evaluate(() => {
      type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any
      const h = (window as Any).__fx;
      const { comp, fx } = h.make(1000);
      const cam = h.webcam(() => {});
      comp.draw(cam, h.scene({ effects: ["rain"] }), null, null, null);
      const armed = fx.layer.rainLightning.nextAt;
      comp.draw(cam, h.scene({ effects: [] }), null, null, null);
      return { armed, after: fx.layer.rainLightning.nextAt };
    });
    expect(got.armed).not.toBeNull();
    expect(got.after).toBeNull();
  });
});
