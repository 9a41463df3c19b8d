import { describe, expect, it, vi } from "vitest";
import { boundedSize, boxLimits, decodePicture, decodeRaster, drawingLimits, drawSvg, embeddedReason, MAX_SVG_BYTES, MissingPicture, PictureFailure, PictureNotThere, RasterWorker, smallerThanItCanBe, STAGE_LIMITS, type DecodeDeps, type DecodedPicture } from "./picture_decode";
import { SvgDrawFailure, vectorSize, type SvgFault } from "../../../shared/svg_draw";
import type { EmbeddedFault } from "../../../shared/picture";
import type { PictureFault } from "../../../shared/canvas_picture";
import { LayerGuard } from "./layers";
import { FIRST_BOX, nextBox, NOT_DRAWN_MAX_MS, NOT_DRAWN_MS, Pictures } from "./pictures";

// The one road of the stage's pictures: every picture decoded once into a bitmap within the
// stage's limits, and one that cannot become one (not a picture, too large, tainted) failed once.

type FakeBitmap = ImageBitmap & { closed: boolean };
const bitmap = (width: number, height: number): FakeBitmap => {
  const b = { width, height, closed: false, close: () => void (b.closed = true) };
  return b as unknown as FakeBitmap;
};

/** A file starting with these bytes. */
const file = (bytes: number[], type = "") => new Blob([new Uint8Array(bytes)], { type });
const be32 = (n: number) => [(n >>> 24) & 255, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const ascii = (t: string) => [...t].map((c) => c.charCodeAt(0));
const pngHead = (w: number, h: number) => [0x89, ...ascii("PNG"), 13, 10, 26, 10, 0, 0, 0, 13, ...ascii("IHDR"), ...be32(w), ...be32(h), 8, 6, 0, 0, 0];

describe("the size a picture is drawn at", () => {
  it.each<[string, [number, number], [number, number]]>([
    ["a picture within the limits keeps its size", [1280, 720], [1280, 720]],
    ["a 16000x16000 picture", [16000, 16000], [2048, 2048]],
    ["a long strip is held by the longest side", [40000, 400], [4096, 40]],
    ["a wide photo by the pixel count", [6000, 4000], [2508, 1672]],
  ])("%s", (_name, [w, h], want) => {
    const got = boundedSize(w, h);
    expect(got).toEqual(want);
    expect(got[0] * got[1]).toBeLessThanOrEqual(STAGE_LIMITS.maxPixels + 1);
  });
});

describe("the size an SVG is drawn at, as large as the limits allow", () => {
  it.each<[string, [number, number], [number, number]]>([
    ["a viewBox alone: the browser's small default box, scaled up", [267, 150], [2732, 1535]],
    ["a small icon, scaled up", [24, 24], [2048, 2048]],
    ["a drawing larger than the stage, scaled down", [8000, 2000], [4096, 1024]],
    ["a long strip, held by the longest side", [40000, 400], [4096, 40]],
  ])("%s", (_name, [w, h], want) => {
    const got = vectorSize(w, h, STAGE_LIMITS);
    expect(got).toEqual(want);
    expect(got[0] * got[1]).toBeLessThanOrEqual(STAGE_LIMITS.maxPixels);
  });
});

describe("the size an SVG is drawn at for the box the stage shows it in", () => {
  it.each<[string, [number, number], [number, number], [number, number]]>([
    ["a sticker of 60 mm shown as a prop of scale 1", [227, 227], [144, 144], [144, 144]],
    ["a viewBox alone shown before the stage told its box", [267, 150], FIRST_BOX, [512, 287]],
    ["a backdrop covering the picture", [320, 180], [1280, 720], [1280, 720]],
    ["a backdrop zoomed three times: held by the stage's limits", [320, 180], [3840, 2160], [2730, 1536]],
    ["a box of fractional pixels, rounded up", [200, 100], [143.2, 71.6], [144, 72]],
  ])("%s", (_name, [w, h], box, want) => {
    expect(vectorSize(w, h, drawingLimits(box, STAGE_LIMITS))).toEqual(want);
  });

  it("an SVG is drawn within the box's limits and told a drawing; a PNG within the stage's", async () => {
    const asked: [string, number][] = [];
    const d: DecodeDeps = {
      fetch: async (url) => (url.endsWith(".svg") ? file(ascii("<svg/>"), "image/svg+xml") : file(pngHead(4000, 4000), "image/png")),
      raster: async (_f, limits) => (asked.push(["raster", limits.maxSide]), { bitmap: bitmap(10, 10), natural: [10, 10] }),
      svg: async (_f, limits) => (asked.push(["svg", limits.maxSide]), { bitmap: bitmap(10, 10), natural: [10, 10] }),
      svgOffThread: async () => true,
      probe: () => {},
    };
    const box = drawingLimits([300, 200], STAGE_LIMITS);
    expect((await decodePicture("http://localhost:1/star.svg", false, STAGE_LIMITS, d, box)).vector).toBe(true);
    expect((await decodePicture("http://localhost:1/wall.png", false, STAGE_LIMITS, d, box)).vector).toBeUndefined();
    expect(asked).toEqual([["svg", 300], ["raster", STAGE_LIMITS.maxSide]]);
  });

  it("where only the page's thread can draw it, an SVG is drawn once within the stage's limits, whatever the box", async () => {
    const asked: number[] = [];
    const d: DecodeDeps = {
      fetch: async () => file(ascii("<svg/>"), "image/svg+xml"),
      raster: async () => ({ bitmap: bitmap(10, 10), natural: [10, 10] }),
      svg: async (_f, limits) => (asked.push(limits.maxSide), { bitmap: bitmap(2730, 1536), natural: [1600, 900] }),
      svgOffThread: async () => false,
      probe: () => {},
    };
    const got = await decodePicture("http://localhost:1/art.svg", false, STAGE_LIMITS, d, drawingLimits([300, 200], STAGE_LIMITS));
    expect(asked).toEqual([STAGE_LIMITS.maxSide]);
    // Drawn as large as it can be: no larger box draws it again.
    expect(smallerThanItCanBe(got, STAGE_LIMITS)).toBe(false);
  });
});

describe("a raster picture decoded into the limits", () => {
  it("a 16000x16000 PNG is scaled while it is decoded, and told with its own size", async () => {
    const make = vi.fn(async (_s: ImageBitmapSource, o?: ImageBitmapOptions) => bitmap(o?.resizeWidth ?? 16000, o?.resizeWidth ?? 16000));
    const got = await decodeRaster(file(pngHead(16000, 16000)), STAGE_LIMITS, make);
    expect(make).toHaveBeenCalledTimes(1);
    expect(make.mock.calls[0][1]).toMatchObject({ resizeWidth: 2048, premultiplyAlpha: "premultiply" });
    expect([got.bitmap.width, got.bitmap.height]).toEqual([2048, 2048]);
    expect(got.natural).toEqual([16000, 16000]);
  });

  it("a picture of unknown size that decodes too large is scaled after, the large bitmap closed", async () => {
    const large = bitmap(8000, 1000);
    const make = vi.fn(async (s: ImageBitmapSource, o?: ImageBitmapOptions) => (s === large ? bitmap(o!.resizeWidth!, o!.resizeHeight!) : large));
    const got = await decodeRaster(file(ascii("unknown picture")), STAGE_LIMITS, make);
    expect([got.bitmap.width, got.bitmap.height]).toEqual([4096, 512]);
    expect(large.closed).toBe(true);
    expect(got.natural).toEqual([8000, 1000]);
  });

  // A JPEG with an EXIF block (this byte order, this orientation) and a frame header of this size.
  const photo = (w: number, h: number, orientation: number, le: boolean) => {
    const u16 = (n: number) => (le ? [n & 255, n >>> 8] : [n >>> 8, n & 255]);
    const u32 = (n: number) => (le ? [...u16(n & 0xffff), ...u16(n >>> 16)] : [...u16(n >>> 16), ...u16(n & 0xffff)]);
    const tiff = [...ascii(le ? "II" : "MM"), ...u16(42), ...u32(8), ...u16(2), ...u16(0x010f), ...u16(2), ...u32(4), 0, 0, 0, 0, ...u16(0x0112), ...u16(3), ...u32(1), ...u16(orientation), 0, 0, ...u32(0)];
    const app1 = [...ascii("Exif"), 0, 0, ...tiff];
    return [0xff, 0xd8, 0xff, 0xe1, ...be16(app1.length + 2), ...app1, 0xff, 0xc0, 0, 17, 8, ...be16(h), ...be16(w), 3, ...Array(9).fill(0)];
  };
  const be16 = (n: number) => [n >>> 8, n & 255];
  // The browser turns the picture while it decodes it, the hint applying to the turned picture.
  const turning = (w: number, h: number, turned: boolean) =>
    vi.fn(async (_s: ImageBitmapSource, o?: ImageBitmapOptions) => {
      const [tw, th] = turned ? [h, w] : [w, h];
      return o?.resizeWidth ? bitmap(o.resizeWidth, Math.round((th * o.resizeWidth) / tw)) : bitmap(tw, th);
    });
  it.each<[string, number[], [number, number], boolean, [number, number]]>([
    ["a 200x100 photo turned by its orientation 6 is 100x200", photo(200, 100, 6, false), [200, 100], true, [100, 200]],
    ["the same, its EXIF block little-endian, orientation 8", photo(200, 100, 8, true), [200, 100], true, [100, 200]],
    ["orientation 3 (upside down) keeps its size", photo(200, 100, 3, false), [200, 100], false, [200, 100]],
    ["a square photo turned stays square", photo(300, 300, 6, true), [300, 300], true, [300, 300]],
  ])("%s", async (_name, bytes, [w, h], turned, want) => {
    const got = await decodeRaster(file(bytes), STAGE_LIMITS, turning(w, h, turned));
    expect(got.natural).toEqual(want);
  });

  it("a large turned photo decodes without the shrink hint (made for its width before the turn), then fits the limits", async () => {
    const make = turning(4000, 3000, true);
    const got = await decodeRaster(file(photo(4000, 3000, 6, false)), STAGE_LIMITS, make);
    expect(make.mock.calls[0][1]?.resizeWidth).toBeUndefined();
    expect(got.natural).toEqual([3000, 4000]);
    expect([got.bitmap.width, got.bitmap.height]).toEqual(boundedSize(3000, 4000));
    const upright = turning(4000, 3000, false);
    await decodeRaster(file(photo(4000, 3000, 1, false)), STAGE_LIMITS, upright);
    expect(upright.mock.calls[0][1]?.resizeWidth).toBe(boundedSize(4000, 3000)[0]);
  });

  it.each<[string, Blob, PictureFault, string]>([
    ["a picture too large to decode at all", file(pngHead(20000, 20000)), "too big", "it is too large to draw: 20000x20000 pixels"],
    ["a file that is no picture", file(ascii("<html>not a picture</html>")), "unreadable", "it is not a picture this computer can read"],
  ])("%s is a failed picture", async (_name, f, fault, reason) => {
    const make = vi.fn(async () => {
      throw new DOMException("The source image could not be decoded.", "InvalidStateError");
    });
    await expect(decodeRaster(f, STAGE_LIMITS, make)).rejects.toMatchObject({ fault, message: reason });
  });
});

describe("a picture decoded for the box it is shown in", () => {
  // The browser scales while it decodes, keeping the proportions.
  const scaling = (w: number, h: number) =>
    vi.fn(async (_s: ImageBitmapSource, o?: ImageBitmapOptions) => (o?.resizeWidth ? bitmap(o.resizeWidth, Math.round((h * o.resizeWidth) / w)) : bitmap(w, h)));
  it.each<[string, [number, number], [number, number] | null, [number, number], boolean]>([
    ["a 16000x16000 prop of scale 3: its 432-pixel box", [16000, 16000], [432, 432], [432, 432], true],
    ["a wide prop: its square holds the long side", [4000, 1000], [300, 300], [300, 75], true],
    ["a small prop is never enlarged", [200, 100], [432, 432], [200, 100], false],
    ["a 16:9 backdrop covering the picture", [16000, 9000], [1280, 1280], [1280, 720], true],
    ["a backdrop zoomed twice", [16000, 9000], [2560, 2560], [2560, 1440], true],
    ["a mask's picture (no box): whole", [1024, 1024], null, [1024, 1024], false],
    ["a huge picture with no box: within the stage's limits", [16000, 16000], null, [2048, 2048], false],
  ])("%s", async (_name, [w, h], box, want, sharper) => {
    const make = scaling(w, h);
    const got = await decodeRaster(file(pngHead(w, h)), boxLimits(box, STAGE_LIMITS, FIRST_BOX).pixels, make);
    // Scaled in the one decode, off the picture loop: nothing larger is made on the way.
    expect(make).toHaveBeenCalledTimes(1);
    expect([got.bitmap.width, got.bitmap.height]).toEqual(want);
    expect(got.natural).toEqual([w, h]);
    expect(smallerThanItCanBe(got, STAGE_LIMITS)).toBe(sharper);
  });

  it("a drawing is drawn for its box, or for the first box with none; drawn sharper only up to the size the limits allow", () => {
    expect(boxLimits([300, 200], STAGE_LIMITS, FIRST_BOX).drawing).toEqual({ maxSide: 300, maxPixels: 60_000 });
    expect(boxLimits(null, STAGE_LIMITS, FIRST_BOX)).toEqual({ pixels: STAGE_LIMITS, drawing: drawingLimits(FIRST_BOX, STAGE_LIMITS) });
    const drawing = (w: number, h: number, natural: [number, number]) => smallerThanItCanBe({ bitmap: bitmap(w, h), natural, vector: true }, STAGE_LIMITS);
    expect(drawing(512, 288, [1600, 900])).toBe(true);
    // The limits hold a 1600x900 drawing at 2730x1536, however large a box asks; a tiny one grows past its own size.
    expect(drawing(2730, 1536, [1600, 900])).toBe(false);
    expect(drawing(2048, 2048, [10, 10])).toBe(false);
    expect(drawing(100, 100, [10, 10])).toBe(true);
  });
});

describe("the decode worker", () => {
  it("answers with the bitmap it made; once it stops, those waiting and later ones are decoded here", async () => {
    const posted: { id: number }[] = [];
    const worker = { postMessage: (m: { id: number }) => posted.push(m), terminate: vi.fn() } as unknown as Worker & {
      onmessage: (e: { data: unknown }) => void;
      onerror: () => void;
    };
    const here = vi.fn(async (_s: ImageBitmapSource, o?: ImageBitmapOptions) => bitmap(o?.resizeWidth ?? 10, 10));
    vi.stubGlobal("createImageBitmap", here);
    try {
      const decoder = new RasterWorker(() => worker);
      const first = decoder.decode(file(pngHead(10, 10)), STAGE_LIMITS);
      const made = bitmap(10, 10);
      worker.onmessage({ data: { id: posted[0].id, bitmap: made, natural: [10, 10] } });
      expect((await first).bitmap).toBe(made);
      const waiting = decoder.decode(file(pngHead(10, 10)), STAGE_LIMITS);
      worker.onerror();
      expect((await waiting).bitmap.width).toBe(10);
      await decoder.decode(file(pngHead(10, 10)), STAGE_LIMITS);
      expect(here).toHaveBeenCalledTimes(2);
      expect(posted).toHaveLength(2);
      expect(worker.terminate).toHaveBeenCalled();
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("a picture address as a drawable bitmap", () => {
  const deps = (over: Partial<DecodeDeps> = {}) => {
    const routes: string[] = [];
    const d: DecodeDeps = {
      fetch: async () => file(pngHead(10, 10), "image/png"),
      raster: async () => (routes.push("raster"), { bitmap: bitmap(10, 10), natural: [10, 10] }),
      svg: async () => (routes.push("svg"), { bitmap: bitmap(20, 10), natural: [200, 100] }),
      svgOffThread: async () => true,
      probe: () => {},
      ...over,
    };
    return { d, routes };
  };

  it.each<[string, Blob, string]>([
    ["an SVG by its type", file(ascii("<svg/>"), "image/svg+xml"), "svg"],
    ["an SVG by its text, served without a type", file(ascii('<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg">'), ""), "svg"],
    ["a PNG", file(pngHead(10, 10), "image/png"), "raster"],
  ])("%s takes its road", async (_name, f, route) => {
    const { d, routes } = deps({ fetch: async () => f });
    await decodePicture("http://localhost:1/x", false, STAGE_LIMITS, d);
    expect(routes).toEqual([route]);
  });

  it("an SVG larger than one may be is refused unread; one of the largest size is drawn", async () => {
    const sized = (n: number) => new Blob([`<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><!--${" ".repeat(n - 100)}-->`.padEnd(n, " ")], { type: "image/svg+xml" });
    const big = deps({ fetch: async () => sized(MAX_SVG_BYTES + 1) });
    await expect(decodePicture("http://localhost:1/x", false, STAGE_LIMITS, big.d)).rejects.toMatchObject({ fault: "too big", message: "it is too large to draw: an SVG of 4.0 MB, more than the 4 MB one may take" });
    expect(big.routes).toEqual([]);
    const largest = deps({ fetch: async () => sized(MAX_SVG_BYTES) });
    await decodePicture("http://localhost:1/x", false, STAGE_LIMITS, largest.d);
    expect(largest.routes).toEqual(["svg"]);
  });

  it("a picture a canvas may not read (an SVG with embedded web content) fails, its bitmap closed", async () => {
    const b = bitmap(200, 100);
    const { d } = deps({
      svg: async () => ({ bitmap: b, natural: [200, 100] }),
      fetch: async () => file(ascii("<svg/>"), "image/svg+xml"),
      probe: () => {
        throw new DOMException("The canvas has been tainted by cross-origin data.", "SecurityError");
      },
    });
    await expect(decodePicture("http://localhost:1/x.svg", false, STAGE_LIMITS, d)).rejects.toMatchObject({ fault: "tainted", message: expect.stringMatching(/will not let it be drawn/) });
    expect(b.closed).toBe(true);
  });

  it("an SVG holding pictures of more pixels than a large decode is refused before it is drawn", async () => {
    const wrapping = (w: number, h: number) =>
      file(ascii(`<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><image href="data:image/png;base64,${btoa(String.fromCharCode(...pngHead(w, h)))}"/></svg>`), "image/svg+xml");
    const { d, routes } = deps({ fetch: async () => wrapping(16000, 16000) });
    await expect(decodePicture("http://localhost:1/x.svg", false, STAGE_LIMITS, d)).rejects.toMatchObject({ fault: "too big", message: "it is too large to draw: it holds a picture of 16000x16000 pixels" });
    expect(routes).toEqual([]);
    await decodePicture("http://localhost:1/x.svg", false, STAGE_LIMITS, { ...d, fetch: async () => wrapping(4096, 4096) });
    expect(routes).toEqual(["svg"]);
  });

  it.each<[EmbeddedFault, string]>([
    [{ kind: "pixels", pictures: [{ width: 3000, height: 3000 }, { width: 3000, height: 3000 }], pixels: 18_000_000 }, "it is too large to draw: it holds 2 pictures of 18000000 pixels in all"],
    [{ kind: "unknown size" }, "it is too large to draw: it holds a picture whose size cannot be read before drawing it"],
    [{ kind: "svg" }, "it is too large to draw: it holds another SVG picture, whose size cannot be known before drawing it"],
  ])("the log's reason for an SVG refused for what it holds %#", (fault, reason) => expect(embeddedReason(fault)).toBe(reason));

  it("a read with no answer in 30 s fails, and is stopped", async () => {
    vi.useFakeTimers();
    try {
      let stopped: AbortSignal | undefined;
      const { d } = deps({ fetch: (_url, _anonymous, signal) => ((stopped = signal), new Promise<Blob>(() => {})) });
      const got = decodePicture("http://qvfile.localhost:1/cloud/photo.png", true, STAGE_LIMITS, d).catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(29_999);
      expect(stopped?.aborted).toBe(false);
      await vi.advanceTimersByTimeAsync(1);
      expect(await got).toMatchObject({ fault: "unreadable", message: "it could not be loaded: no answer in 30 s" });
      expect(stopped?.aborted).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[string, Error, boolean, string]>([
    ["an answer without its bytes", new Error("HTTP 503"), false, "it could not be loaded: HTTP 503"],
    ["an address that has nothing", new PictureNotThere(404), true, "it is not there: HTTP 404"],
    ["an address whose picture is gone", new PictureNotThere(410), true, "it is not there: HTTP 410"],
  ])("a picture that cannot be fetched fails with the reason: %s", async (_what, error, missing, message) => {
    const { d } = deps({
      fetch: async () => {
        throw error;
      },
    });
    const got = await decodePicture("http://localhost:1/x", false, STAGE_LIMITS, d).catch((e: unknown) => e);
    expect(got).toMatchObject({ fault: "unreadable", message });
    expect(got instanceof MissingPicture).toBe(missing);
  });
});

describe("the stage's pictures", () => {
  const origin = "http://localhost:4100";
  function setup(decode: (url: string) => Promise<DecodedPicture>, previewOf?: (a: string) => string | null) {
    const lines: string[] = [];
    let t = 0;
    const asked: string[] = [];
    const pictures = new Pictures({
      env: { contentBase: "" },
      origin,
      now: () => t,
      make: () => ({}) as OffscreenCanvas,
      previewOf,
      decode: (url) => (asked.push(url), decode(url)),
      log: (l) => lines.push(l),
    });
    // Time passes as the live picture is drawn, five times a second.
    pictures.drawing("live");
    const later = (ms: number) => {
      for (let gone = 0; gone < ms; gone += 200) {
        t += 200;
        pictures.drawing("live");
      }
    };
    return { pictures, lines, asked, later };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("a picture that cannot be drawn is left out, told once, decoded once; the others are drawn", async () => {
    const good = bitmap(100, 50);
    const { pictures, lines, asked } = setup(async (url) => {
      if (url.endsWith("drawing.svg")) throw new PictureFailure("tainted", "the browser will not let it be drawn");
      return { bitmap: good, natural: [100, 50] };
    });
    const svg = "http://qvfile.localhost/Props/My%20Props/drawing.svg";
    for (let i = 0; i < 3; i++) {
      expect(pictures.image(svg)).toBeNull();
      expect(pictures.image("/pictures/sun.png") === good || i === 0).toBe(true);
      await settle();
    }
    expect(asked.filter((u) => u.endsWith("drawing.svg"))).toHaveLength(1);
    expect(lines).toEqual(['picture cannot be drawn: "drawing.svg": the browser will not let it be drawn; it is left out']);
  });

  it("a drawing the computer's drawing page stopped on is not drawn yet, never left out: asked again after a wait that grows, and at once when she asks for it anew", async () => {
    const drawn = bitmap(300, 300);
    let page: "stops" | "draws" = "stops";
    const { pictures, lines, asked, later } = setup(async () => {
      if (page === "stops") throw new PictureFailure("lost", "this computer's drawing page stopped each time it drew it");
      return { bitmap: drawn, natural: [300, 300] };
    });
    const slow = "http://qvfile.localhost/Props/My%20Props/slow.svg";
    const tries = () => asked.filter((u) => u.endsWith("slow.svg")).length;
    const ask = async () => {
      pictures.image(slow);
      await settle();
    };
    await ask();
    expect([pictures.state(slow), tries()]).toEqual(["loading", 1]);
    // Not before its wait, then once; the next wait is twice as long.
    later(NOT_DRAWN_MS - 1000);
    await ask();
    expect(tries()).toBe(1);
    later(1000);
    await ask();
    await ask();
    expect(tries()).toBe(2);
    later(NOT_DRAWN_MS);
    await ask();
    expect(tries()).toBe(2);
    later(NOT_DRAWN_MS);
    await ask();
    expect(tries()).toBe(3);
    // The look put on again, a prop added, her library changed: asked again at once.
    for (const anew of [() => pictures.preload([slow]), () => pictures.askAnew((a) => a === slow), () => pictures.libraryChanged()]) {
      const before = tries();
      anew();
      await ask();
      expect(tries()).toBe(before + 1);
    }
    expect(pictures.state(slow)).toBe("loading");
    page = "draws";
    later(NOT_DRAWN_MAX_MS);
    await ask();
    expect(pictures.image(slow)).toBe(drawn);
    expect(lines).toEqual([`picture not drawn yet: "slow.svg": this computer's drawing page stopped while drawing it; it is drawn again later`]);
  });

  it("a props picture that cannot be drawn has its preview stand in and is tried again, told once", async () => {
    const preview = bitmap(96, 96);
    let full: "fails" | "works" = "fails";
    const big = bitmap(512, 512);
    const { pictures, lines, asked, later } = setup(
      async (url) => {
        if (url.includes("/previews/")) return { bitmap: preview, natural: [96, 96] };
        if (full === "fails") throw new PictureFailure("unreadable", "it is not a picture this computer can read");
        return { bitmap: big, natural: [512, 512] };
      },
      (a) => a.replace("/props/", "/previews/props/"),
    );
    const hat = "/props/official/hats/top%20hat.webp";
    expect(pictures.image(hat)).toBeNull();
    await settle();
    pictures.image(hat);
    await settle();
    expect(pictures.image(hat)).toBe(preview);
    later(5000);
    pictures.image(hat);
    await settle();
    expect(pictures.image(hat)).toBe(preview);
    expect(asked.filter((u) => u.endsWith("top%20hat.webp") && !u.includes("previews"))).toHaveLength(2);
    full = "works";
    later(5000);
    pictures.image(hat);
    await settle();
    expect(pictures.image(hat)).toBe(big);
    expect(lines).toEqual(['picture cannot be drawn: "top hat.webp": it is not a picture this computer can read; its preview stands in']);
  });

  /** Decodes that answer when told: `answer(i, bitmap)` or `refuse(i, reason)` for the i-th ask. */
  function held() {
    const waiting: { resolve: (d: DecodedPicture) => void; reject: (e: Error) => void }[] = [];
    return {
      decode: () => new Promise<DecodedPicture>((resolve, reject) => waiting.push({ resolve, reject })),
      answer: (i: number, b: ImageBitmap) => waiting[i].resolve({ bitmap: b, natural: [b.width, b.height] }),
      refuse: (i: number, reason: string) => waiting[i].reject(new PictureFailure("unreadable", reason)),
    };
  }

  it("a stood-in picture is tried again only once the last try answered", async () => {
    const preview = bitmap(96, 96);
    const full = held();
    const { pictures, asked, later } = setup(
      (url) => (url.includes("/previews/") ? Promise.resolve({ bitmap: preview, natural: [96, 96] }) : full.decode()),
      (a) => a.replace("/props/", "/previews/props/"),
    );
    const hat = "/props/official/hats/top%20hat.webp";
    const tries = () => asked.filter((u) => u.endsWith("top%20hat.webp") && !u.includes("previews")).length;
    pictures.image(hat);
    full.refuse(0, "it could not be loaded: HTTP 503");
    await settle();
    later(5000);
    pictures.image(hat); // tried again: this read hangs
    for (let i = 0; i < 5; i++) {
      later(5000);
      await settle();
      expect(pictures.image(hat)).toBe(preview);
    }
    expect(tries()).toBe(2);
    full.refuse(1, "it could not be loaded: no answer in 30 s");
    await settle();
    later(5000);
    pictures.image(hat);
    expect(tries()).toBe(3);
  });

  it("a picture released while it loads drops that load's answer and is loaded again", async () => {
    const loads = held();
    const { pictures, asked } = setup(() => loads.decode());
    const filter = "http://qvfile.localhost/Props/My%20face%20filters/Tiger.png";
    const [old, fresh] = [bitmap(64, 64), bitmap(64, 64)];
    expect(pictures.image(filter)).toBeNull();
    pictures.release((a) => a === filter);
    loads.answer(0, old);
    await settle();
    expect(old.closed).toBe(true);
    expect(pictures.image(filter)).toBeNull();
    expect(asked).toHaveLength(2);
    loads.answer(1, fresh);
    await settle();
    expect(pictures.image(filter)).toBe(fresh);
  });

  it("a decoded picture the graphics chip refuses is failed by the compositor: closed, left out, told once", async () => {
    const b = bitmap(100, 100);
    const { pictures, lines } = setup(async () => ({ bitmap: b, natural: [100, 100] }));
    const look = "data:image/jpeg;base64,AAAA";
    pictures.image(look);
    await settle();
    expect(pictures.image(look)).toBe(b);
    pictures.fail(look, "the graphics chip refused it: SecurityError");
    pictures.fail(look, "the graphics chip refused it: SecurityError");
    expect(b.closed).toBe(true);
    expect(pictures.image(look)).toBeNull();
    expect(lines).toEqual(['picture cannot be drawn: "a picture kept in the page": the graphics chip refused it: SecurityError; it is left out']);
  });

  describe("a drawing shown larger than it was drawn", () => {
    /**
     * Decodes that answer when told, each with the box it was asked for (null: none); `vector` for
     * drawings, `sharper` for a picture of pixels decoded smaller than it can be.
     */
    function boxed() {
      type Answer = (b: ImageBitmap, vector?: boolean, sharper?: boolean, natural?: [number, number]) => void;
      const asks: { url: string; box: [number, number] | null; answer: Answer; refuse: () => void }[] = [];
      const decode = (url: string, _anonymous: boolean, box: [number, number] | null) =>
        new Promise<DecodedPicture>((resolve, reject) =>
          asks.push({
            url,
            box,
            answer: (b, vector = true, sharper = vector, natural = [b.width, b.height]) => resolve({ bitmap: b, natural, vector, sharper }),
            refuse: () => reject(new PictureFailure("unreadable", "gone")),
          }),
        );
      const time = { at: 0 };
      const pictures = new Pictures({ env: { contentBase: "" }, origin, now: () => time.at, make: () => ({}) as OffscreenCanvas, decode });
      pictures.drawing("live");
      return { pictures, asks, time };
    }
    const star = "http://qvfile.localhost/Props/My%20Props/star.svg";

    it("is drawn again for the larger box, the smaller drawing shown until then and closed between frames", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star);
      asks[0].answer(bitmap(512, 512));
      await settle();
      // Within the box it was drawn for, or larger by the rounding of its proportions: not drawn again.
      pictures.shown(star, 144, 144);
      pictures.shown(star, 512, 512);
      pictures.shown(star, 523, 513.5);
      expect(asks.map((a) => a.box)).toEqual([null]);
      const first = pictures.image(star)!;
      pictures.shown(star, 900.4, 900.4);
      pictures.shown(star, 950, 950); // asked while the larger one is drawn: waits for it
      expect(asks.map((a) => a.box)).toEqual([null, [901, 901]]);
      expect(pictures.image(star)).toBe(first);
      const larger = bitmap(901, 901);
      asks[1].answer(larger);
      await settle();
      expect(pictures.image(star)).toBe(larger);
      expect((first as FakeBitmap).closed).toBe(false);
      const forgotten: ImageBitmap[] = [];
      pictures.sweep((b) => forgotten.push(b));
      expect(forgotten).toEqual([first]);
      expect((first as FakeBitmap).closed).toBe(true);
      // Made larger again (a corner dragged): drawn a quarter larger, not for every pixel.
      pictures.shown(star, 1000, 960);
      expect(asks[2].box).toEqual([1127, 1127]);
    });

    it("one drawn at the largest size the limits allow is never drawn again, however large it is shown", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star);
      asks[0].answer(bitmap(512, 512));
      await settle();
      pictures.shown(star, 8000, 8000);
      asks[1].answer(bitmap(2048, 2048), true, false);
      await settle();
      for (const side of [8000, 9000, 20000]) pictures.shown(star, side, side);
      expect(asks).toHaveLength(2);
      expect(pictures.state(star, [9000, 9000])).toBe("there");
    });

    it("a drawing that fails when drawn larger keeps the smaller one, and is asked for again after a minute of drawing, not on every frame", async () => {
      const { pictures, asks, time } = boxed();
      pictures.image(star);
      asks[0].answer(bitmap(512, 512));
      await settle();
      pictures.shown(star, 900, 900);
      // Its drawing page was lost, or its file came too late.
      asks[1].refuse();
      await settle();
      expect((pictures.image(star) as ImageBitmap).width).toBe(512);
      for (let t = 0; t < 59; t++) {
        time.at += 1000;
        pictures.drawing("live");
        pictures.shown(star, 900, 900);
      }
      expect(asks).toHaveLength(2);
      time.at += 1000;
      pictures.drawing("live");
      pictures.shown(star, 900, 900);
      expect(asks.map((a) => a.box)).toEqual([null, [900, 900], [900, 900]]);
      asks[2].answer(bitmap(900, 900));
      await settle();
      expect((pictures.image(star) as ImageBitmap).width).toBe(900);
    });

    it("is first drawn for the box its asker expects, loaded ahead with the scene's box, else a middling one", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star, "live", [216, 216]);
      const moon = "http://qvfile.localhost/Props/My%20Props/moon.svg";
      const sun = "http://qvfile.localhost/Props/My%20Props/sun.svg";
      pictures.refer({ live: [moon, sun], stills: [], boxes: new Map([[moon, [288, 288]]]) });
      expect(asks.map((a) => a.box)).toEqual([[216, 216], [288, 288], null]);
    });

    it("a picture of pixels decoded whole is never decoded again for its box", async () => {
      const { pictures, asks } = boxed();
      const photo = "http://qvfile.localhost/Backgrounds/beach.jpg";
      pictures.image(photo, "live", [1280, 1280]);
      asks[0].answer(bitmap(300, 200), false);
      await settle();
      pictures.shown(photo, 1280, 853);
      expect(asks).toHaveLength(1);
    });

    it("a large picture of pixels decoded for its box is decoded again when shown larger, until it is whole", async () => {
      const { pictures, asks } = boxed();
      const huge = "http://qvfile.localhost/Props/My%20Props/huge.png";
      pictures.image(huge, "live", [432, 432]);
      asks[0].answer(bitmap(432, 432), false, true);
      await settle();
      pictures.shown(huge, 432, 432);
      expect(asks).toHaveLength(1);
      // Made larger on the stage: decoded for the larger box, the smaller one shown meanwhile.
      pictures.shown(huge, 700, 700);
      expect(asks[1].box).toEqual([700, 700]);
      expect((pictures.image(huge) as ImageBitmap).width).toBe(432);
      asks[1].answer(bitmap(700, 700), false, true);
      await settle();
      expect((pictures.image(huge) as ImageBitmap).width).toBe(700);
      pictures.shown(huge, 3000, 3000);
      asks[2].answer(bitmap(2048, 2048), false, false);
      await settle();
      // Whole now (the stage's limits hold it): larger boxes ask nothing more.
      pictures.shown(huge, 4000, 4000);
      expect(asks).toHaveLength(3);
    });

    it("decoded again after it went unused, it is drawn for the box it was last shown in", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star);
      asks[0].answer(bitmap(512, 512));
      await settle();
      pictures.shown(star, 1280, 720);
      asks[1].answer(bitmap(1280, 720));
      await settle();
      pictures.release((a) => a === star);
      pictures.sweep(() => {});
      expect(pictures.image(star)).toBeNull();
      expect(asks[2].box).toEqual([1280, 720]);
    });

    it("asked for with a larger box than it was decoded for, it grows: not ready for that box until the larger one is in", async () => {
      const { pictures, asks } = boxed();
      const huge = "http://qvfile.localhost/Props/My%20Props/huge.png";
      // On the stage small, then a look shows the same file larger.
      pictures.image(huge, "live", [36, 36]);
      asks[0].answer(bitmap(36, 9), false, true, [1000, 260]);
      await settle();
      expect(pictures.state(huge, [36, 36])).toBe("there");
      const small = pictures.image(huge, "live", [432, 432]);
      expect(small).not.toBeNull();
      expect(asks.map((a) => a.box)).toEqual([[36, 36], [432, 432]]);
      expect(pictures.state(huge)).toBe("there");
      expect(pictures.state(huge, [432, 432])).toBe("loading");
      // The smaller one stays drawn meanwhile; asking again starts nothing more.
      expect(pictures.image(huge, "live", [432, 432])).toBe(small);
      expect(asks).toHaveLength(2);
      asks[1].answer(bitmap(432, 112), false, true, [1000, 260]);
      await settle();
      expect(pictures.state(huge, [432, 432])).toBe("there");
      expect((pictures.image(huge) as ImageBitmap).width).toBe(432);
      // Its proportions are its own, not its rounded bitmap's.
      expect(pictures.natural(huge)).toEqual([1000, 260]);
    });

    it.each<[string, [number, number], [number, number] | undefined, [number, number]]>([
      ["remembered smaller, asked for larger: the larger", [100, 100], [400, 400], [400, 400]],
      ["remembered larger, asked for smaller: the larger", [100, 100], [50, 50], [100, 100]],
      ["asked for with no box: the one remembered", [100, 100], undefined, [100, 100]],
    ])("decoded again after a sweep, %s", async (_what, first, again, want) => {
      const { pictures, asks } = boxed();
      pictures.image(star, "live", first);
      asks[0].answer(bitmap(first[0], first[1]));
      await settle();
      pictures.release((a) => a === star);
      pictures.sweep(() => {});
      pictures.image(star, "live", again);
      expect(asks[1].box).toEqual(want);
    });

    it("a drawing declaring a huge size grows to what is shown, not twice it", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star, "live", [512, 512]);
      asks[0].answer(bitmap(512, 512), true, true, [5000, 5000]);
      await settle();
      pictures.shown(star, 700, 700);
      expect(asks[1].box).toEqual([700, 700]);
    });

    it("grown until whole, it is decoded for the largest box shown after a sweep, and no larger box asks again", async () => {
      const { pictures, asks } = boxed();
      const photo = "http://qvfile.localhost/Props/My%20Props/photo.jpg";
      pictures.image(photo, "live", [36, 36]);
      asks[0].answer(bitmap(36, 24), false, true, [900, 600]);
      await settle();
      pictures.shown(photo, 900, 600);
      asks[1].answer(bitmap(900, 600), false, false, [900, 600]);
      await settle();
      pictures.shown(photo, 1800, 1200);
      expect(asks).toHaveLength(2);
      pictures.release((a) => a === photo);
      pictures.sweep(() => {});
      pictures.image(photo, "live", [36, 36]);
      expect(asks[2].box).toEqual([900, 600]);
    });

    it.each<[string, [number, number], [number, number], [number, number] | null, [number, number]]>([
      ["a picture of few pixels: what is shown", [100, 100], [300, 200.5], [1000, 1000], [300, 201]],
      ["a picture of few pixels a little larger: a quarter larger", [400, 400], [410, 410], [1000, 1000], [500, 500]],
      ["a drawing (own size small): what is shown", [100, 100], [300, 300], null, [300, 300]],
      ["a huge picture: twice what is shown", [432, 432], [700, 700], [16000, 16000], [1400, 1400]],
      ["a huge picture a little larger: twice what is shown", [1400, 1400], [1500, 1500], [16000, 16000], [3000, 3000]],
    ])("the box grown to, %s", (_what, box, want, natural, got) => {
      expect(nextBox(box, want, natural)).toEqual(got);
    });

    it("one let go while it is drawn larger keeps nothing of that drawing", async () => {
      const { pictures, asks } = boxed();
      pictures.image(star);
      asks[0].answer(bitmap(512, 512));
      await settle();
      pictures.shown(star, 1280, 720);
      pictures.release((a) => a === star);
      pictures.sweep(() => {});
      const late = bitmap(1280, 720);
      asks[1].answer(late);
      await settle();
      expect(late.closed).toBe(true);
      expect(pictures.image(star)).toBeNull();
    });
  });

  it("an address from elsewhere is never fetched, told once", () => {
    const { pictures, lines, asked } = setup(async () => ({ bitmap: bitmap(1, 1), natural: [1, 1] }));
    pictures.image("https://example.com/cat.png");
    pictures.image("https://example.com/cat.png");
    expect(asked).toEqual([]);
    expect(lines).toEqual(['picture cannot be drawn: "cat.png": its address is not one of this program\'s; it is left out']);
  });
});

describe("the layers of one picture", () => {
  it("a layer that fails costs that layer only, told once for each reason; the state is put back", () => {
    const lines: string[] = [];
    let resets = 0;
    const guard = new LayerGuard(
      (l) => lines.push(l),
      () => (resets += 1),
    );
    const drawn: string[] = [];
    for (let picture = 0; picture < 3; picture++) {
      for (const name of ["backdrop", "prop", "banner"]) {
        guard.run(name, () => {
          if (name === "prop") throw new DOMException("The ImageBitmap contains cross-origin data, and may not be loaded.", "SecurityError");
          drawn.push(name);
        });
      }
    }
    expect(drawn).toEqual(["backdrop", "banner", "backdrop", "banner", "backdrop", "banner"]);
    expect(resets).toBe(3);
    expect(lines).toEqual(["picture layer not drawn (prop): The ImageBitmap contains cross-origin data, and may not be loaded."]);
  });
});

describe("an SVG the drawer gave no bitmap for, as the stage tells it", () => {
  // Only what is wrong with her file is told as her file's fault.
  it.each<[SvgFault, string]>([
    ["unreadable", "it is not a picture this computer can read"],
    ["tainted", "the browser will not let it be drawn (it carries content from outside the picture, as an SVG with embedded web content does)"],
    ["lost", "this computer's drawing page stopped each time it drew it"],
  ])("%s", async (fault, message) => {
    const drawer = { draw: async () => Promise.reject(new SvgDrawFailure(fault)) };
    await expect(drawSvg(file(ascii("<svg/>"), "image/svg+xml"), STAGE_LIMITS, drawer)).rejects.toMatchObject({ message });
  });
});
