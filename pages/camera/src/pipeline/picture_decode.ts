// The one road of every picture the stage draws: fetched, decoded off the picture loop into a
// bitmap no larger than the stage can use, and refused when it can never be drawn (not a picture,
// too large to decode, or one the browser will not let a canvas read, as an SVG with embedded
// web content). The compositor then draws bitmaps only: nothing is decoded or scaled per picture.

import { drawnSize, turnsSideways } from "./orientation";

/** Largest side and pixel count of a drawn picture: 2048x2048 holds a backdrop zoomed in twice. */
export const MAX_SIDE = 4096;
export const MAX_PIXELS = 2048 * 2048;
/** Pictures beyond this are never decoded: their full size alone would take more than 1 GB. */
export const MAX_DECODE_PIXELS = 16384 * 16384;
/** Decodes above this size take their turn one at a time (each may take a gigabyte a while). */
export const LARGE_PIXELS = 4096 * 4096;

/** An error's own text (a browser's DOMException included). */
export function messageOf(e: unknown): string {
  return e !== null && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
}

/** Why a picture cannot be drawn; its message is the reason, for the log. */
export class PictureFailure extends Error {}

export interface Limits {
  maxSide: number;
  maxPixels: number;
}

export const STAGE_LIMITS: Limits = { maxSide: MAX_SIDE, maxPixels: MAX_PIXELS };

/** The size a picture is drawn at: its own, scaled down to fit the limits (never up). */
export function boundedSize(w: number, h: number, limits: Limits = STAGE_LIMITS): [number, number] {
  const k = Math.min(1, limits.maxSide / Math.max(w, h), Math.sqrt(limits.maxPixels / (w * h)));
  if (k >= 1) return [w, h];
  return [Math.max(1, Math.floor(w * k)), Math.max(1, Math.floor(h * k))];
}

/** The width and height a picture file declares (PNG, JPEG, GIF, WebP, BMP), or null. */
export function declaredSize(b: Uint8Array): [number, number] | null {
  const u16be = (i: number) => (b[i] << 8) | b[i + 1];
  const u16le = (i: number) => b[i] | (b[i + 1] << 8);
  const u32be = (i: number) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  const i32le = (i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
  const ascii = (i: number, n: number) => String.fromCharCode(...b.subarray(i, i + n));
  if (b.length >= 24 && b[0] === 0x89 && ascii(1, 3) === "PNG" && ascii(12, 4) === "IHDR") return [u32be(16), u32be(20)];
  if (b.length >= 10 && ascii(0, 3) === "GIF") return [u16le(6), u16le(8)];
  if (b.length >= 26 && ascii(0, 2) === "BM") return [Math.abs(i32le(18)), Math.abs(i32le(22))];
  if (b.length >= 30 && ascii(0, 4) === "RIFF" && ascii(8, 4) === "WEBP") {
    const kind = ascii(12, 4);
    if (kind === "VP8X") return [1 + (b[24] | (b[25] << 8) | (b[26] << 16)), 1 + (b[27] | (b[28] << 8) | (b[29] << 16))];
    if (kind === "VP8L") {
      const bits = b[21] | (b[22] << 8) | (b[23] << 16) | (b[24] << 24);
      return [1 + (bits & 0x3fff), 1 + ((bits >>> 14) & 0x3fff)];
    }
    if (kind === "VP8 ") return [u16le(26) & 0x3fff, u16le(28) & 0x3fff];
    return null;
  }
  if (b.length >= 4 && b[0] === 0xff && b[1] === 0xd8) {
    // Markers up to the first frame header (SOF0-SOF15 but DHT, JPG and DAC).
    let i = 2;
    while (i + 9 < b.length) {
      if (b[i] !== 0xff) return null;
      const m = b[i + 1];
      if (m === 0xff) {
        i += 1;
        continue;
      }
      if (m === 0xd8 || (m >= 0xd0 && m <= 0xd7) || m === 0x01) {
        i += 2;
        continue;
      }
      if (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc) return [u16be(i + 7), u16be(i + 5)];
      i += 2 + u16be(i + 2);
    }
  }
  return null;
}

/** Whether the bytes are an SVG document (which only an image element can draw). */
export function isSvg(type: string, head: Uint8Array): boolean {
  if (/^image\/svg\+xml\b/i.test(type)) return true;
  const text = new TextDecoder().decode(head.subarray(0, 1024));
  return /^\uFEFF?\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>]*>\s*)*<svg[\s>]/i.test(text);
}

type MakeBitmap = (source: ImageBitmapSource, options?: ImageBitmapOptions) => Promise<ImageBitmap>;

/** Premultiplied, as every texture of the compositor is. */
const BITMAP: ImageBitmapOptions = { premultiplyAlpha: "premultiply" };

/**
 * A raster picture file as a bitmap within the limits, with its own size. Runs in the decode
 * worker (or, without one, where the browser decodes a file off the page's thread).
 */
export async function decodeRaster(
  file: Blob,
  limits: Limits,
  make: MakeBitmap = (s, o) => createImageBitmap(s, o),
): Promise<{ bitmap: ImageBitmap; natural: [number, number] }> {
  const head = new Uint8Array(await file.arrayBuffer());
  const declared = declaredSize(head);
  if (declared && declared[0] * declared[1] > MAX_DECODE_PIXELS) throw new PictureFailure(`it is too large to draw: ${declared[0]}x${declared[1]} pixels`);
  let bitmap: ImageBitmap;
  try {
    // Scaled while decoding when its size is known; orientation may still turn it, so checked after.
    const fits = declared ? boundedSize(declared[0], declared[1], limits) : null;
    const shrink = declared && fits && fits[0] < declared[0] && !turnsSideways(head) ? { resizeWidth: fits[0], resizeQuality: "high" as const } : {};
    bitmap = await make(file, { ...BITMAP, ...shrink });
  } catch {
    throw new PictureFailure("it is not a picture this computer can read");
  }
  const natural: [number, number] = declared ? drawnSize(declared, bitmap) : [bitmap.width, bitmap.height];
  return { bitmap: await withinLimits(bitmap, limits, make), natural };
}

/** The bitmap scaled down into the limits (the larger one closed). */
async function withinLimits(bitmap: ImageBitmap, limits: Limits, make: MakeBitmap): Promise<ImageBitmap> {
  const [w, h] = boundedSize(bitmap.width, bitmap.height, limits);
  if (w === bitmap.width && h === bitmap.height) return bitmap;
  try {
    return await make(bitmap, { ...BITMAP, resizeWidth: w, resizeHeight: h, resizeQuality: "high" });
  } finally {
    bitmap.close();
  }
}

export interface DecodedPicture {
  bitmap: ImageBitmap;
  /** The picture's own size (before it was scaled into the limits). */
  natural: [number, number];
}

export interface DecodeDeps {
  fetch(url: string, anonymous: boolean): Promise<Blob>;
  /** A raster file decoded off the page's thread. */
  raster(file: Blob, limits: Limits): Promise<DecodedPicture>;
  /** An SVG file drawn into a bitmap of at most the limits. */
  svg(file: Blob, limits: Limits): Promise<DecodedPicture>;
  /** Throws when a canvas may not read the bitmap: drawing it would fail. */
  probe(bitmap: ImageBitmap): void;
}

/**
 * A picture address as a drawable bitmap, or a `PictureFailure` saying why it can never be one.
 * Nothing here runs on the picture loop's time but the SVG drawing, itself bounded by the limits.
 */
export async function decodePicture(url: string, anonymous: boolean, limits: Limits, deps: DecodeDeps = browserDecodeDeps()): Promise<DecodedPicture> {
  let file: Blob;
  try {
    file = await deps.fetch(url, anonymous);
  } catch (e) {
    throw new PictureFailure(`it could not be loaded: ${messageOf(e)}`);
  }
  return decodeFile(file, limits, deps);
}

/** A picture file (an SVG or any raster picture) as a drawable bitmap, or a `PictureFailure`. */
export async function decodeFile(file: Blob, limits: Limits, deps: Pick<DecodeDeps, "raster" | "svg" | "probe"> = browserDecodeDeps()): Promise<DecodedPicture> {
  const head = new Uint8Array(await file.slice(0, 1024).arrayBuffer());
  const got = isSvg(file.type, head) ? await deps.svg(file, limits) : await deps.raster(file, limits);
  if (got.bitmap.width <= 0 || got.bitmap.height <= 0) throw new PictureFailure("it has no size");
  try {
    deps.probe(got.bitmap);
  } catch {
    got.bitmap.close();
    throw new PictureFailure("the browser will not let it be drawn (it carries content from outside the picture, as an SVG with embedded web content does)");
  }
  return got;
}

// --- the browser's parts ---

async function fetchBlob(url: string, anonymous: boolean): Promise<Blob> {
  const r = await fetch(url, anonymous ? { mode: "cors", credentials: "omit" } : {});
  if (!r.ok) throw new Error(`HTTP ${r.status}`);
  return r.blob();
}

async function drawSvg(file: Blob, limits: Limits): Promise<DecodedPicture> {
  // Typed as SVG whatever it was served as: an image element reads it by its type.
  const address = URL.createObjectURL(file.type === "image/svg+xml" ? file : new Blob([file], { type: "image/svg+xml" }));
  try {
    const img = new Image();
    img.decoding = "async";
    img.src = address;
    try {
      await img.decode();
    } catch {
      throw new PictureFailure("it is not a picture this computer can read");
    }
    const natural: [number, number] = [img.naturalWidth, img.naturalHeight];
    if (!natural[0] || !natural[1]) throw new PictureFailure("it has no size (an SVG needs a width and a height)");
    const [w, h] = boundedSize(natural[0], natural[1], limits);
    const bitmap = await createImageBitmap(img, { ...BITMAP, resizeWidth: w, resizeHeight: h, resizeQuality: "high" });
    return { bitmap, natural };
  } finally {
    URL.revokeObjectURL(address);
  }
}

function probeBitmap(bitmap: ImageBitmap): void {
  // A fresh canvas each time: a tainted one stays tainted.
  const c = new OffscreenCanvas(1, 1).getContext("2d", { willReadFrequently: true });
  if (!c) return;
  c.drawImage(bitmap, 0, 0, 1, 1);
  c.getImageData(0, 0, 1, 1);
}

type Reply = { id: number; bitmap?: ImageBitmap; natural?: [number, number]; failure?: string; error?: string };

type Waiting = { file: Blob; limits: Limits; resolve: (d: DecodedPicture) => void; reject: (e: Error) => void };

/**
 * The decode worker, started on first use. Where none can start, or once it stopped, decodes run
 * on this thread (the browser still decodes a file beside it); those waiting are done here too.
 */
export class RasterWorker {
  private worker: Worker | null | undefined;
  private next = 1;
  private readonly waiting = new Map<number, Waiting>();

  constructor(private readonly start: () => Worker) {}

  private get(): Worker | null {
    if (this.worker !== undefined) return this.worker;
    try {
      const w = this.start();
      w.onmessage = (e: MessageEvent<Reply>) => this.answer(e.data);
      w.onerror = () => this.stopped();
      this.worker = w;
    } catch {
      this.worker = null;
    }
    return this.worker;
  }

  private answer(r: Reply): void {
    const w = this.waiting.get(r.id);
    if (!w) return;
    this.waiting.delete(r.id);
    if (r.bitmap && r.natural) w.resolve({ bitmap: r.bitmap, natural: r.natural });
    else if (r.failure) w.reject(new PictureFailure(r.failure));
    else w.reject(new Error(r.error ?? "the picture decoder gave no answer"));
  }

  private stopped(): void {
    this.worker?.terminate();
    this.worker = null;
    for (const w of this.waiting.values()) decodeRaster(w.file, w.limits).then(w.resolve, w.reject);
    this.waiting.clear();
  }

  decode(file: Blob, limits: Limits): Promise<DecodedPicture> {
    const w = this.get();
    if (!w) return decodeRaster(file, limits);
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { file, limits, resolve, reject });
      w.postMessage({ id, file, limits });
    });
  }
}

let shared: RasterWorker | null = null;

export function browserDecodeDeps(startWorker?: () => Worker): DecodeDeps {
  if (!shared && startWorker) shared = new RasterWorker(startWorker);
  const worker = shared;
  return {
    fetch: fetchBlob,
    raster: (file, limits) => (worker ? worker.decode(file, limits) : decodeRaster(file, limits)),
    svg: drawSvg,
    probe: probeBitmap,
  };
}
