import { describe, expect, it, vi } from "vitest";
import {
  beyondLimits,
  HIDDEN_PICTURE,
  PICTURE_LIMITS,
  pictureBytesAt,
  PictureNotThere,
  pictureHead,
  svgEmbeddedFault,
  TAINTED_PICTURE,
  tooBigPicture,
  UNREADABLE_PICTURE,
  DRAWING_LOST,
  PictureFailure,
  usablePicture,
  type EmbeddedFault,
  type PictureDecoder,
} from "./picture";
import { drawnBitmap, SvgDrawer, SvgDrawFailure, svgDrawSize, type DrawFrame } from "./svg_draw";

const bytes = (...parts: (number[] | string)[]) => new Uint8Array(parts.flatMap((p) => (typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p)));
const be32 = (n: number) => [n >>> 24, (n >>> 16) & 255, (n >>> 8) & 255, n & 255];
const le16 = (n: number) => [n & 255, n >>> 8];
const le24 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255];
const le32 = (n: number) => [n & 255, (n >>> 8) & 255, (n >>> 16) & 255, n >>> 24];
const vp8l = (w: number, h: number) => {
  const bits = (w - 1) | ((h - 1) << 14);
  return bytes("RIFF", le32(0), "WEBPVP8L", le32(0), [0x2f], le32(bits), new Array(5).fill(0));
};

/** A GIF with a global colour table of 4 entries, a comment, and frames at [left, top, width, height]. */
const gif = (screen: [number, number], ...frames: [number, number, number, number][]) =>
  bytes(
    "GIF89a",
    le16(screen[0]),
    le16(screen[1]),
    [0x81, 0, 0],
    new Array(12).fill(0),
    [0x21, 0xfe, 3, 0x61, 0x62, 0x63, 0],
    ...frames.flatMap(([x, y, w, h]) => [[0x2c], le16(x), le16(y), le16(w), le16(h), [0, 2, 1, 0, 0]]),
    [0x3b],
  );
const png = (w: number, h: number) => bytes([0x89], "PNG\r\n\x1a\n", be32(13), "IHDR", be32(w), be32(h), [8, 6, 0, 0, 0]);
const jpeg = (w: number, h: number) =>
  bytes([0xff, 0xd8], [0xff, 0xe1, 0, 8], "Exif", [0, 0], [0xff, 0xdb, 0, 4, 0, 0], [0xff, 0xc2, 0, 11, 8], [h >> 8, h & 255, w >> 8, w & 255], [3, 1, 0x22, 0]);
const box = (type: string, ...body: (number[] | string | Uint8Array)[]) => {
  const inner = body.flatMap((p) => (p instanceof Uint8Array ? [...p] : typeof p === "string" ? [...p].map((c) => c.charCodeAt(0)) : p));
  return bytes(be32(8 + inner.length), type, inner);
};
/** An AVIF's boxes as an encoder writes them, with an `ispe` per item extent given. */
const avif = (...extents: [number, number][]) =>
  bytes(
    [...box("ftyp", "avif", be32(0), "avifmif1miaf")],
    [
      ...box(
        "meta",
        be32(0),
        box("hdlr", be32(0), be32(0), "pict", new Array(13).fill(0)),
        box("pitm", be32(0), [0, 1]),
        box("iprp", box("ipco", ...extents.map(([w, h]) => box("ispe", be32(0), be32(w), be32(h))), box("pixi", be32(0), [3, 8, 8, 8])), box("ipma", be32(0), be32(0))),
      ),
    ],
    [...box("mdat", [0, 1, 2, 3])],
  );
const FOREIGN = `<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="200" height="100"><foreignObject width="200" height="100"><div xmlns="http://www.w3.org/1999/xhtml">hi</div></foreignObject></svg>`;

describe("a picture's type and size from its first bytes", () => {
  it.each([
    ["PNG", png(16000, 16000), "image/png", { width: 16000, height: 16000 }],
    ["PNG, wider than high", png(16000, 9000), "image/png", { width: 16000, height: 9000 }],
    ["PNG whose first chunk is not its header", bytes([0x89], "PNG\r\n\x1a\n", be32(13), "tEXt", be32(1), be32(1)), "image/png", null],
    ["GIF", bytes("GIF89a", le16(320), le16(200), [0, 0]), "image/gif", { width: 320, height: 200 }],
    ["GIF, its first frame within its screen", gif([320, 200], [0, 0, 320, 200]), "image/gif", { width: 320, height: 200 }],
    ["GIF whose first frame is larger than the screen its header names", gif([1, 1], [0, 0, 8000, 8000]), "image/gif", { width: 8000, height: 8000 }],
    ["GIF whose first frame lies beyond its screen", gif([1, 1], [4000, 4000, 4000, 4000]), "image/gif", { width: 8000, height: 8000 }],
    ["GIF: a later frame does not grow it", gif([320, 200], [0, 0, 320, 200], [0, 0, 9000, 9000]), "image/gif", { width: 320, height: 200 }],
    ["GIF cut off before its first frame", gif([320, 200], [0, 0, 8000, 8000]).subarray(0, 30), "image/gif", null],
    ["BMP, drawn top down", bytes("BM", new Array(16).fill(0), le32(640), le32(-480), [0, 0]), "image/bmp", { width: 640, height: 480 }],
    ["BMP, drawn bottom up", bytes("BM", new Array(16).fill(0), le32(640), le32(480), [0, 0]), "image/bmp", { width: 640, height: 480 }],
    ["WebP lossy", bytes("RIFF", le32(100), "WEBPVP8 ", le32(50), [0, 0, 0, 0x9d, 0x01, 0x2a], le16(1024), le16(768)), "image/webp", { width: 1024, height: 768 }],
    ["WebP lossless", bytes("RIFF", le32(100), "WEBPVP8L", le32(50), [0x2f, 0xff, 0xc1, 0xbf, 0x0b], new Array(8).fill(0)), "image/webp", { width: 0x1ff + 1, height: ((0x0b & 0xf) << 10 | (0xbf << 2) | (0xc1 >> 6)) + 1 }],
    ["WebP lossless, by its bit fields", vp8l(2048, 1024), "image/webp", { width: 2048, height: 1024 }],
    ["WebP extended", bytes("RIFF", le32(100), "WEBPVP8X", le32(10), [0, 0, 0, 0], [0x7f, 0x3e, 0], [0x7f, 0x3e, 0]), "image/webp", { width: 16000, height: 16000 }],
    ["WebP extended, wider than high", bytes("RIFF", le32(0), "WEBPVP8X", le32(10), [0, 0, 0, 0], le24(1279), le24(719)), "image/webp", { width: 1280, height: 720 }],
    ["JPEG past its other segments", jpeg(4032, 3024), "image/jpeg", { width: 4032, height: 3024 }],
    [
      "JPEG, its baseline frame header after an application block",
      bytes([0xff, 0xd8, 0xff, 0xe0, 0, 6, 1, 2, 3, 4, 0xff, 0xc0, 0, 17, 8, 0x02, 0xd0, 0x05, 0x00, 3], new Array(8).fill(0)),
      "image/jpeg",
      { width: 1280, height: 720 },
    ],
    ["AVIF without its item boxes in the bytes read", bytes(be32(28), "ftypavif", be32(0)), "image/avif", null],
    ["AVIF, its one picture's extent", avif([320, 200]), "image/avif", { width: 320, height: 200 }],
    ["AVIF grid: the grid's extent, not a tile's", avif([512, 512], [16000, 12000], [256, 256]), "image/avif", { width: 16000, height: 12000 }],
    ["AVIF cut off inside its item boxes", avif([320, 200]).subarray(0, 90), "image/avif", null],
    ["SVG", bytes(FOREIGN), "image/svg+xml", null],
  ])("%s", (_what, head, type, size) => expect(pictureHead(head)).toEqual({ type, size }));

  it("knows nothing of other files", () => {
    expect(pictureHead(bytes("hello, this is text"))).toBeNull();
    expect(pictureHead(new Uint8Array())).toBeNull();
  });
});

describe("the rules every picture road shares", () => {
  const stageDecode = { maxSide: Infinity, maxPixels: 16384 * 16384 };
  it.each([
    ["a photo", 6000, 4000, PICTURE_LIMITS, false],
    ["more than 50 megapixels", 8000, 6300, PICTURE_LIMITS, true],
    ["a side longer than a canvas may be", 17000, 100, PICTURE_LIMITS, true],
    ["the largest square a road decodes", 16384, 16384, stageDecode, false],
    ["beyond it by a row", 16384, 16385, stageDecode, true],
  ])("%s: beyond the limits %#", (_what, w, h, limits, beyond) => expect(beyondLimits(w, h, limits)).toBe(beyond));
});

describe("a picture's bytes at its address", () => {
  it("reads a data address itself, never asking the network (the pages' policy forbids it)", async () => {
    const fetch = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    vi.stubGlobal("fetch", fetch);
    try {
      const got = await pictureBytesAt("data:image/png;base64,iVBORw0KGgo=");
      expect([got.type, [...new Uint8Array(await got.arrayBuffer())]]).toEqual(["image/png", [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]]);
      await expect(pictureBytesAt("data:image/png;base64,%%%")).rejects.toThrow(/does not decode/);
      await expect(pictureBytesAt("http://localhost:1/a.png")).rejects.toThrow("Failed to fetch");
      expect(fetch).toHaveBeenCalledTimes(1);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  // A 403 carries the file scheme's reason (the file is there but cannot be read).
  it.each<[number, boolean, string]>([
    [404, true, "HTTP 404"],
    [410, true, "HTTP 410"],
    [403, false, "access to it is denied"],
    [500, false, "HTTP 500"],
  ])("an answer of status %i says whether nothing is there", async (status, notThere, message) => {
    vi.stubGlobal("fetch", async () => new Response("access to it is denied", { status }));
    try {
      const got = await pictureBytesAt("http://localhost:1/a.png").catch((e: unknown) => e);
      expect(got).toMatchObject({ message });
      expect(got instanceof PictureNotThere).toBe(notThere);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

/**
 * A decoder that opens every picture at `size` (a picture holding something) into canvases that
 * copy what is drawn on them; `tainted` canvases refuse to be read, `blank` ones draw the picture
 * as nothing (as a browser may, silently). Its SVGs go through the pages' drawer to a stand-in
 * drawing page that draws them as the page does, with these pictures and canvases. `drawn` lists
 * the picture's draws at a size: not the glances, nor a drawn bitmap copied as it is.
 */
function decoder(size: { width: number; height: number } | null, tainted = false, blank = false) {
  const opened: Blob[] = [];
  const closed = vi.fn();
  const drawn: number[][] = [];
  const canvas = (width: number, height: number) => {
    const made = { width, height, alpha: 0, getContext: () => g, transferToImageBitmap: () => ({ width, height, alpha: made.alpha, close() {} }) as unknown as ImageBitmap };
    const glance = width === 16 && height === 16;
    const g = {
      clearRect: () => {},
      drawImage: (s: { alpha?: number }, ...at: number[]) => {
        if (!glance && at.length === 4) drawn.push(at);
        if (glance || !blank) made.alpha = Math.max(made.alpha, s.alpha ?? 0);
      },
      getImageData: (_x: number, _y: number, w: number, h: number) => {
        if (tainted) throw new DOMException("The canvas has been tainted by cross-origin data.", "SecurityError");
        const data = new Uint8ClampedArray(4 * w * h);
        for (let i = 3; i < data.length; i += 4) data[i] = made.alpha;
        return { data };
      },
    };
    return made;
  };
  const open = async (b: Blob) => {
    opened.push(b);
    return size && { source: { alpha: 255 } as unknown as CanvasImageSource, ...size, close: closed };
  };
  const page: DrawFrame = {
    async post({ id, file, rule }) {
      const picture = await open(file);
      try {
        if (!picture) throw new SvgDrawFailure("unreadable");
        const { size: [w, h], natural } = svgDrawSize([picture.width, picture.height], rule);
        page.onAnswer({ id, bitmap: drawnBitmap(picture.source, w, h, canvas), natural });
      } catch (e) {
        page.onAnswer({ id, fault: e instanceof SvgDrawFailure ? e.fault : "unreadable" });
      } finally {
        picture?.close();
      }
    },
    onAnswer: () => {},
    onGone: () => {},
    close: () => {},
  };
  const drawer = new SvgDrawer(async () => page);
  const d: PictureDecoder = {
    open,
    canvas: (width, height) => canvas(width, height) as unknown as HTMLCanvasElement,
    drawSvg: (file, rule) => drawer.draw(file, rule),
  };
  return { d, opened, closed, drawn };
}

const refusal = (p: Promise<unknown>) =>
  p.then(
    () => null,
    (e: unknown) => (e instanceof PictureFailure ? { fault: e.fault, message: e.message } : e),
  );

describe("a picture drawn into a canvas of our own", () => {
  it("is scaled down to the longest side asked for, never up, and keeps its natural size", async () => {
    const { d, drawn, closed } = decoder({ width: 3200, height: 1600 });
    const p = await usablePicture(new Blob([png(3200, 1600)], { type: "image/png" }), { longest: 1600 }, d);
    expect([p.width, p.height, p.natural]).toEqual([1600, 800, { width: 3200, height: 1600 }]);
    expect(drawn).toEqual([[0, 0, 1600, 800]]);
    expect(closed).toHaveBeenCalled();
    const small = await usablePicture(new Blob([png(100, 50)]), { longest: 1600 }, decoder({ width: 100, height: 50 }).d);
    expect([small.width, small.height]).toEqual([100, 50]);
  });

  it.each([
    ["too many pixels", 8000, 6300, "This picture is too big (8000 × 6300 pixels). Please use a picture under 50 megapixels."],
    ["a side too long, few pixels", 17000, 600, "This picture is too long on one side (17000 × 600 pixels). Please use a picture of at most 16384 pixels on each side."],
    ["a side too long and too many pixels", 600, 90000, "This picture is too long on one side (600 × 90000 pixels). Please use a picture of at most 16384 pixels on each side."],
  ])("a picture refused for its size says why: %s", async (_what, w, h, message) => {
    const { d, opened } = decoder({ width: w, height: h });
    expect(tooBigPicture(w, h)).toBe(message);
    expect(await refusal(usablePicture(new Blob([png(w, h)], { type: "image/png" }), {}, d))).toEqual({ fault: "too big", message });
    expect(opened).toEqual([]);
  });

  it("refuses a picture too big to decode before it is decoded", async () => {
    const { d, opened } = decoder({ width: 16000, height: 16000 });
    expect(await refusal(usablePicture(new Blob([png(16000, 16000)], { type: "image/png" }), {}, d))).toEqual({
      fault: "too big",
      message: "This picture is too big (16000 × 16000 pixels). Please use a picture under 50 megapixels.",
    });
    expect(opened).toEqual([]);
  });

  it("refuses a picture whose size only decoding tells, when that is too big", async () => {
    const { d, closed, drawn } = decoder({ width: 9000, height: 9000 });
    expect(await refusal(usablePicture(new Blob([bytes(be32(28), "ftypavif", be32(0))], { type: "image/avif" }), {}, d))).toMatchObject({ fault: "too big" });
    expect(drawn).toEqual([]);
    expect(closed).toHaveBeenCalled();
  });

  it("refuses an SVG that taints the canvas it is drawn on, even named as a PNG", async () => {
    const { d, opened } = decoder({ width: 200, height: 100 }, true);
    expect(await refusal(usablePicture(new File([FOREIGN], "cat.png", { type: "image/png" }), {}, d))).toEqual({ fault: "tainted", message: TAINTED_PICTURE });
    expect(opened[0].type).toBe("image/svg+xml");
  });

  it("draws an SVG at the size asked for, whatever size it names or when it names none", async () => {
    const svg = new Blob(['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 1 1"/>']);
    const unsized = await usablePicture(svg, { longest: 300 }, decoder({ width: 0, height: 0 }).d);
    expect([unsized.width, unsized.height]).toEqual([300, 300]);
    const huge = await usablePicture(svg, {}, decoder({ width: 20000, height: 10000 }).d);
    expect([huge.width, huge.height]).toEqual([4096, 2048]);
  });

  it.each<[string, { width: number; height: number }, number | undefined, [number, number]]>([
    ["a viewBox alone (the browser's default box), scaled up to the side asked for", { width: 267, height: 150 }, 1600, [1600, 898]],
    ["a small named size, scaled up to the default side", { width: 24, height: 24 }, undefined, [4096, 4096]],
    ["a large named size, scaled down", { width: 20000, height: 5000 }, 1000, [1000, 250]],
  ])("draws an SVG of %s", async (_what, size, longest, want) => {
    const svg = new Blob(['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 9"/>']);
    const got = await usablePicture(svg, { longest }, decoder(size).d);
    expect([got.width, got.height]).toEqual(want);
  });

  it("refuses a picture the browser draws as nothing, though it holds something", async () => {
    const svg = new Blob(['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"><rect width="200" height="100"/></svg>']);
    expect(await refusal(usablePicture(svg, {}, decoder({ width: 300, height: 150 }, false, true).d))).toEqual({ fault: "unreadable", message: UNREADABLE_PICTURE });
    const fine = await usablePicture(svg, { longest: 600 }, decoder({ width: 300, height: 150 }).d);
    expect([fine.width, fine.height]).toEqual([600, 300]);
  });

  it("a drawing the computer's drawing page stopped on is refused in words that do not blame her file", async () => {
    const svg = new Blob(['<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 100"/>']);
    const d: PictureDecoder = { ...decoder({ width: 200, height: 100 }).d, drawSvg: () => Promise.reject(new SvgDrawFailure("lost")) };
    for (const vector of ["own size", undefined] as const) {
      expect(await refusal(usablePicture(svg, { vector }, d))).toEqual({ fault: "lost", message: DRAWING_LOST });
    }
  });

  it.each([
    ["a file the browser cannot read", new Blob(["not a picture"]), decoder(null).d, {}],
    ["an SVG where SVG is kept as it came", new Blob([FOREIGN], { type: "image/svg+xml" }), decoder({ width: 200, height: 100 }).d, { vector: false }],
    ["a picture of no size", new Blob([png(0, 0)]), decoder({ width: 0, height: 0 }).d, {}],
  ])("refuses %s as unreadable", async (_what, blob, d, options) => {
    expect(await refusal(usablePicture(blob, options, d))).toEqual({ fault: "unreadable", message: UNREADABLE_PICTURE });
  });
});

describe("an SVG imported at the size it names", () => {
  const svg = (attrs: string) => `<svg xmlns="http://www.w3.org/2000/svg" ${attrs}><rect width="10" height="10"/></svg>`;

  it("draws an imported SVG at that size and tells it as its own", async () => {
    const { d, drawn } = decoder({ width: 300, height: 150 });
    const got = await usablePicture(new Blob([svg('viewBox="0 0 400 200"')], { type: "image/svg+xml" }), { longest: 1024, vector: "own size" }, d);
    expect([got.width, got.height, got.natural]).toEqual([1024, 512, { width: 1024, height: 512 }]);
    expect(drawn).toEqual([[0, 0, 1024, 512]]);
  });
});

describe("the pictures an SVG holds, measured before it is drawn", () => {
  const LARGE = 4096 * 4096;
  const base64 = (b: Uint8Array) => btoa(Array.from(b, (c) => String.fromCharCode(c)).join(""));
  /** A data address of these bytes, as an editor writes it: base64 broken into lines. */
  const embedded = (b: Uint8Array, type = "image/png") => `data:${type};base64,${base64(b).replace(/.{76}/g, "$&\n")}`;
  const svg = (inner: string) => `<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="400" height="300">${inner}</svg>`;
  /** A PNG's header followed by this many bytes of data: what is read of it lies up front. */
  const padded = (head: Uint8Array, size: number) => {
    const b = new Uint8Array(size);
    b.set(head);
    return b;
  };
  const ICON = bytes([0, 0, 1, 0, 1, 0], [0, 0, 0, 0, 1, 0, 32, 0], le32(40), le32(22));

  it.each<[string, string, EmbeddedFault | null]>([
    ["one large photo", svg(`<image href="${embedded(png(16000, 16000))}" width="400" height="300"/>`), { kind: "pixels", pictures: [{ width: 16000, height: 16000 }], pixels: 256_000_000 }],
    [
      "its header read from the first of a megabyte of base64",
      svg(`<image xlink:href='${embedded(padded(png(5000, 5000), 1_000_000))}'/>`),
      { kind: "pixels", pictures: [{ width: 5000, height: 5000 }], pixels: 25_000_000 },
    ],
    [
      "several that add up: an image, a filter's image, a style's url() and a written-out address",
      svg(
        `<style>rect { fill: url("${embedded(jpeg(3000, 2500))}") }</style><image href="${embedded(png(2000, 2000))}"/>` +
          `<filter><feImage xlink:href="${embedded(vp8l(2048, 1024), "image/webp")}"/></filter><image href="&#100;ata:image/gif;base64,${base64(bytes("GIF89a", le16(2000), le16(2000), [0, 0]))}"/>`,
      ),
      {
        kind: "pixels",
        pictures: [
          { width: 3000, height: 2500 },
          { width: 2000, height: 2000 },
          { width: 2048, height: 1024 },
          { width: 2000, height: 2000 },
        ],
        pixels: 7_500_000 + 4_000_000 + 2_097_152 + 4_000_000,
      },
    ],
    ["a picture whose header does not tell its size", svg(`<image href="${embedded(bytes([0x89], "PNG\r\n\x1a\n", be32(13), "tEXt", be32(1), be32(1)))}"/>`), { kind: "unknown size" }],
    ["an icon (its size is in its directory, not read here)", svg(`<image href="${embedded(ICON, "image/x-icon")}"/>`), { kind: "unknown size" }],
    ["a picture that names another type", svg(`<image href="${embedded(png(16000, 16000), "application/octet-stream")}"/>`), { kind: "pixels", pictures: [{ width: 16000, height: 16000 }], pixels: 256_000_000 }],
    ["another SVG, written out", svg(`<image href="data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E"/>`), { kind: "svg" }],
    ["another SVG, in base64", svg(`<image href="${embedded(bytes('<svg xmlns="http://www.w3.org/2000/svg"/>'), "image/svg+xml")}"/>`), { kind: "svg" }],
    ["small pictures", svg(`<image href="${embedded(png(64, 64))}"/><image href="${embedded(jpeg(2000, 1500))}"/>`), null],
    ["a font and the word data: in its text", svg(`<style>@font-face { src: url(${embedded(bytes("wOF2", new Array(40).fill(0)), "font/woff2")}) }</style><text>metadata: data: none</text>`), null],
    ["nothing embedded", FOREIGN, null],
    // As a hostile file hides one: each is decoded and drawn by the browser all the same.
    ["a picture behind a megabyte of line breaks, typed as no picture", svg(`<image href="data:application/octet-stream;base64,${"\n".repeat(1_000_000)}${base64(png(8000, 8000))}"/>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["a picture with no type at all", svg(`<image href="data:;base64,${base64(png(8000, 8000))}"/>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["quotes written as entities in a style", svg(`<rect style="fill: url(&quot;${embedded(png(8000, 8000))}&quot;)"/>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["a CSS escape in its scheme", svg(`<style>rect { fill: url(d\\61 ta:image/png;base64,${base64(png(8000, 8000))}) }</style>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["the document's own entity (counted where it is declared and where it is used)", `<!DOCTYPE svg [<!ENTITY pic "data:image/png;base64,${base64(png(8000, 8000))}">]>${svg(`<image href="&pic;"/>`)}`, { kind: "pixels", pictures: [{ width: 8000, height: 8000 }, { width: 8000, height: 8000 }], pixels: 128_000_000 }],
    ["a line break inside its scheme", svg(`<image href="da&#10;ta:image/png;base64,${base64(png(8000, 8000))}"/>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["base64 that does not decode", svg(`<image href="data:image/png;base64,@@@@"/>`), { kind: "unknown size" }],
    ["entities that grow without end", `<!DOCTYPE svg [<!ENTITY a "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"><!ENTITY c "&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;"><!ENTITY d "&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;"><!ENTITY e "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;">]>${svg("<text>&e;&e;&e;&e;&e;&e;&e;&e;</text>")}`, { kind: "unknown size" }],
    ["an editor's entities for its namespaces, and a small picture", `<!DOCTYPE svg [<!ENTITY ns_svg "http://www.w3.org/2000/svg"><!ENTITY ns_xlink "http://www.w3.org/1999/xlink">]><svg xmlns="&ns_svg;" xmlns:xlink="&ns_xlink;"><image xlink:href="${embedded(png(640, 480))}"/></svg>`, null],
    ["an address whose quote hides the next", svg(`<text>'data:,</text><image href="${embedded(png(8000, 8000))}"/><text>'</text>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["a style sheet of its own", svg(`<style>@import url("data:text/css,rect{fill:url(x)}");</style>`), { kind: "unknown size" }],
    ["spaces inside its base64, unquoted", svg(`<style>rect { fill: url(data:image/png;base64,${base64(png(8000, 8000)).replace(/(.{8})/g, "$1 ")}) }</style>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["padding written as escapes before its bytes", svg(`<image href="data:image/png;base64,${"%20".repeat(800_000)}${base64(png(8000, 8000))}"/>`), { kind: "unknown size" }],
    ["parameters longer than any honest one", svg(`<image href="data:image/png;${"a=b;".repeat(100)}base64,${base64(png(8000, 8000))}"/>`), { kind: "unknown size" }],
    ["a CSS line break escaped inside its scheme", svg(`<style>rect { fill: url("da\\\nta:image/png;base64,${base64(png(8000, 8000))}") }</style>`), { kind: "pixels", pictures: [{ width: 8000, height: 8000 }], pixels: 64_000_000 }],
    ["an entity declared twice: the first holds", `<!DOCTYPE svg [<!ENTITY pic "data:image/png;base64,${base64(png(8000, 8000))}"><!ENTITY pic "x">]>${svg(`<image href="&pic;"/>`)}`, { kind: "pixels", pictures: [{ width: 8000, height: 8000 }, { width: 8000, height: 8000 }], pixels: 128_000_000 }],
    ["a parameter entity", `<!DOCTYPE svg [<!ENTITY % p "x">]>${svg("<text>hi</text>")}`, { kind: "unknown size" }],
    ["the word data: written many times with no address", svg(`<text>${"data: ".repeat(100_000)}</text>`), null],
  ])("%s", async (_what, markup, fault) => expect(await svgEmbeddedFault(new Blob([markup], { type: "image/svg+xml" }), LARGE)).toEqual(fault));

  it("a picture that fills the limit exactly is drawn", async () => {
    const markup = svg(`<image href="${embedded(png(2048, 4096))}"/><image href="${embedded(png(2048, 4096))}"/>`);
    expect(await svgEmbeddedFault(new Blob([markup]), LARGE)).toBeNull();
    expect(await svgEmbeddedFault(new Blob([markup]), LARGE - 1)).toMatchObject({ kind: "pixels", pixels: LARGE });
  });

  it("the studio refuses one as too big, in the teacher's words, before it is opened", async () => {
    const refused = async (markup: string) => {
      const { d, opened } = decoder({ width: 400, height: 300 });
      const got = await refusal(usablePicture(new Blob([markup], { type: "image/svg+xml" }), {}, d));
      expect(opened).toEqual([]);
      return got;
    };
    expect(await refused(svg(`<image href="${embedded(png(16000, 16000))}"/>`))).toEqual({ fault: "too big", message: tooBigPicture(16000, 16000) });
    expect(await refused(svg(Array.from({ length: 8 }, () => `<image href="${embedded(png(3000, 3000))}"/>`).join("")))).toEqual({
      fault: "too big",
      message: "This picture is too big (it holds pictures of 72 megapixels in all). Please use a picture under 50 megapixels.",
    });
    expect(await refused(svg(`<image href="data:image/svg+xml,%3Csvg/%3E"/>`))).toEqual({ fault: "too big", message: HIDDEN_PICTURE });
    const fine = await usablePicture(new Blob([svg(`<image href="${embedded(png(6000, 4000))}"/>`)]), { longest: 400 }, decoder({ width: 400, height: 300 }).d);
    expect([fine.width, fine.height]).toEqual([400, 300]);
  });
});
