// The one road of every picture the stage draws: fetched, decoded off the picture loop into a
// bitmap no larger than it is shown (within what the stage can use), and refused when it can never be drawn (not a picture,
// too large to decode, or one the browser will not let a canvas read, as an SVG with embedded
// web content). The compositor then draws bitmaps only: nothing is decoded or scaled per picture.
// A file's size, SVG sniff, read-back probe and failure are the ones every picture road shares.

import {
  beyondLimits,
  HEAD_BYTES,
  isSvg,
  pictureBytesAt,
  pictureHead,
  pictureHeadOf,
  PictureFailure,
  PictureNotThere,
  svgEmbeddedFault,
  type EmbeddedFault,
} from "../../../shared/picture";
import { readBackFault, type PictureFault, type PictureLimits } from "../../../shared/canvas_picture";
import { svgDrawer, SvgDrawFailure, vectorSize, type SvgDrawer } from "../../../shared/svg_draw";

import { ANSWER_MS, within } from "../latest";
import { drawnSize, turnsSideways } from "./orientation";

/** Largest side and pixel count of a drawn picture: 2048x2048 holds a backdrop zoomed in twice. */
export const MAX_SIDE = 4096;
export const MAX_PIXELS = 2048 * 2048;
/** Pictures beyond this are never decoded: their full size alone would take more than 1 GB. */
export const MAX_DECODE_PIXELS = 16384 * 16384;
/**
 * The largest SVG file drawn. The browser reads an SVG's text on the thread that draws the
 * pictures, a few megabytes a second on a busy computer: a larger one would hold the pictures.
 */
export const MAX_SVG_BYTES = 4_000_000;
/** Decodes above this size take their turn one at a time (each may take a gigabyte a while). */
export const LARGE_PIXELS = 4096 * 4096;

/** An error's own text (a browser's DOMException included). */
export function messageOf(e: unknown): string {
  return e !== null && typeof e === "object" && "message" in e ? String((e as { message: unknown }).message) : String(e);
}

export { PictureFailure, PictureNotThere };

/** A picture its address does not have (yet): nothing is wrong with it, it is not there. */
export class MissingPicture extends PictureFailure {
  constructor(message: string) {
    super("unreadable", message);
    this.name = "MissingPicture";
  }
}
export type Limits = PictureLimits;

export const STAGE_LIMITS: Limits = { maxSide: MAX_SIDE, maxPixels: MAX_PIXELS };
/** Beyond this a picture is refused unread, whatever its sides. */
const DECODE_LIMITS: Limits = { maxSide: Infinity, maxPixels: MAX_DECODE_PIXELS };

/** The size a picture is drawn at: its own, scaled down to fit the limits (never up). */
export function boundedSize(w: number, h: number, limits: Limits = STAGE_LIMITS): [number, number] {
  const k = Math.min(1, limits.maxSide / Math.max(w, h), Math.sqrt(limits.maxPixels / (w * h)));
  if (k >= 1) return [w, h];
  return [Math.max(1, Math.floor(w * k)), Math.max(1, Math.floor(h * k))];
}

/** The width and height a picture file's header declares (PNG, JPEG, GIF, WebP, BMP, AVIF), or null. */
export async function declaredSize(file: Blob): Promise<[number, number] | null> {
  const size = (await pictureHeadOf(file))?.size;
  return size ? [size.width, size.height] : null;
}

const UNREADABLE = "it is not a picture this computer can read";
const TAINTED_REASON = "the browser will not let it be drawn (it carries content from outside the picture, as an SVG with embedded web content does)";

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
  const head = new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer());
  const size = pictureHead(head)?.size;
  const declared: [number, number] | null = size ? [size.width, size.height] : null;
  if (declared && beyondLimits(declared[0], declared[1], DECODE_LIMITS)) throw new PictureFailure("too big", `it is too large to draw: ${declared[0]}x${declared[1]} pixels`);
  let bitmap: ImageBitmap;
  try {
    // Scaled while decoding when its size is known; orientation may still turn it, so checked after.
    const fits = declared ? boundedSize(declared[0], declared[1], limits) : null;
    const shrink = declared && fits && fits[0] < declared[0] && !turnsSideways(head) ? { resizeWidth: fits[0], resizeQuality: "high" as const } : {};
    bitmap = await make(file, { ...BITMAP, ...shrink });
  } catch {
    throw new PictureFailure("unreadable", UNREADABLE);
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
  /** A drawing (an SVG): drawn again, it can be as sharp at any size. */
  vector?: boolean;
  /** Decoded smaller than it can be for the box it is shown in: a larger box gets a sharper one. */
  sharper?: boolean;
}

/**
 * The limits an SVG is drawn within to be shown in a box of w x h picture pixels (at its own
 * proportions, as the stage shows it), rounded up and within the stage's limits. Drawing an SVG
 * takes the page's thread for as long as its pixels take to paint: a filtered or busy drawing
 * painted at the stage's largest size holds the class picture for seconds.
 */
export function drawingLimits(box: [number, number], limits: Limits): Limits {
  const [w, h] = box.map((side) => Math.max(1, Math.ceil(side - 1e-6)));
  return { maxSide: Math.min(limits.maxSide, Math.max(w, h)), maxPixels: Math.min(limits.maxPixels, w * h) };
}

/**
 * The limits a picture is decoded within to be shown in a box of picture pixels: a picture of
 * pixels and a drawing alike no larger than the box (see `drawingLimits`). Uploading a texture
 * takes the picture loop's thread for as long as its pixels take: a 16000x16000 prop shown in a
 * 432-pixel box is 432x432 pixels, not the stage's largest texture. Without a box (a mask, whose
 * mesh may draw its picture past any box; an effect's picture) a picture of pixels is decoded
 * whole within the limits, a drawing for `unboxed`.
 */
export function boxLimits(box: [number, number] | null, limits: Limits, unboxed: [number, number]): { pixels: Limits; drawing: Limits } {
  const drawing = drawingLimits(box ?? unboxed, limits);
  return { pixels: box ? drawing : limits, drawing };
}

/** Whether a picture decoded for a box is smaller than it can be drawn within the limits. */
export function smallerThanItCanBe(got: DecodedPicture, limits: Limits): boolean {
  // A drawing can be drawn as large as the limits allow, and no larger: one drawn at that size
  // is never drawn again, however large it is shown.
  const [w, h] = got.vector ? vectorSize(got.natural[0], got.natural[1], limits) : boundedSize(got.natural[0], got.natural[1], limits);
  return got.bitmap.width < w || got.bitmap.height < h;
}

export interface DecodeDeps {
  /** The file's bytes; `signal` stops the read. */
  fetch(url: string, anonymous: boolean, signal: AbortSignal): Promise<Blob>;
  /** A raster file decoded off the page's thread. */
  raster(file: Blob, limits: Limits): Promise<DecodedPicture>;
  /** An SVG file drawn into a bitmap as large as the limits allow. */
  svg(file: Blob, limits: Limits): Promise<DecodedPicture>;
  /**
   * Whether SVGs are drawn off the page's thread. Where they are not, each is drawn once as
   * large as the stage's limits allow, never again for a larger box.
   */
  svgOffThread(): Promise<boolean>;
  /** Throws when a canvas may not read the bitmap: drawing it would fail. */
  probe(bitmap: ImageBitmap): void;
}

/**
 * A picture address as a drawable bitmap, or a `PictureFailure` saying why it can never be one.
 * Nothing here runs on the picture loop's time but the SVG drawing, itself bounded by the limits.
 * A read with no answer in `ANSWER_MS` has failed.
 */
export async function decodePicture(url: string, anonymous: boolean, limits: Limits, deps: DecodeDeps = browserDecodeDeps(), drawing: Limits = limits): Promise<DecodedPicture> {
  let file: Blob;
  try {
    file = await within(ANSWER_MS, (signal) => deps.fetch(url, anonymous, signal));
  } catch (e) {
    if (e instanceof PictureNotThere) throw new MissingPicture(`it is not there: ${messageOf(e)}`);
    throw new PictureFailure("unreadable", `it could not be loaded: ${messageOf(e)}`);
  }
  return decodeFile(file, limits, deps, drawing);
}

/** Why an SVG is not drawn for the pictures it holds, as the log says it. */
export function embeddedReason(fault: EmbeddedFault): string {
  if (fault.kind === "svg") return "it is too large to draw: it holds another SVG picture, whose size cannot be known before drawing it";
  if (fault.kind === "unknown size") return "it is too large to draw: it holds a picture whose size cannot be read before drawing it";
  const [one] = fault.pictures;
  return fault.pictures.length === 1 ? `it is too large to draw: it holds a picture of ${one.width}x${one.height} pixels` : `it is too large to draw: it holds ${fault.pictures.length} pictures of ${fault.pixels} pixels in all`;
}

/**
 * A picture file (an SVG or any raster picture) as a drawable bitmap, or a `PictureFailure`. An
 * SVG is drawn by the pages' drawer (svg_draw.ts): in the drawing page within `drawing` (the size
 * it is shown at, see `drawingLimits`), or, where only the page's thread can draw it, once within
 * `limits`. Pictures it holds are decoded with it in full: those are measured first, and more
 * than a large decode's pixels in all is refused.
 */
export async function decodeFile(file: Blob, limits: Limits, deps: Pick<DecodeDeps, "raster" | "svg" | "probe" | "svgOffThread"> = browserDecodeDeps(), drawing: Limits = limits): Promise<DecodedPicture> {
  const head = new Uint8Array(await file.slice(0, 1024).arrayBuffer());
  let got: DecodedPicture;
  if (isSvg(file.type, head)) {
    if (file.size > MAX_SVG_BYTES) throw new PictureFailure("too big", `it is too large to draw: an SVG of ${(file.size / 1_000_000).toFixed(1)} MB, more than the ${MAX_SVG_BYTES / 1_000_000} MB one may take`);
    const fault = await svgEmbeddedFault(file, LARGE_PIXELS);
    if (fault) throw new PictureFailure("too big", embeddedReason(fault));
    got = { ...(await deps.svg(file, (await deps.svgOffThread()) ? drawing : limits)), vector: true };
  } else got = await deps.raster(file, limits);
  if (got.bitmap.width <= 0 || got.bitmap.height <= 0) throw new PictureFailure("unreadable", "it has no size");
  try {
    deps.probe(got.bitmap);
  } catch {
    got.bitmap.close();
    throw new PictureFailure("tainted", TAINTED_REASON);
  }
  return got;
}

// --- the browser's parts ---

const fetchBlob = (url: string, anonymous: boolean, signal: AbortSignal): Promise<Blob> =>
  pictureBytesAt(url, anonymous ? { mode: "cors", credentials: "omit", signal } : { signal });

/** An SVG drawn through the pages' one drawer; its failures as the stage tells them. */
export async function drawSvg(file: Blob, limits: Limits, drawer: Pick<SvgDrawer, "draw"> = svgDrawer()): Promise<DecodedPicture> {
  try {
    return await drawer.draw(file, { limits });
  } catch (e) {
    const fault = e instanceof SvgDrawFailure ? e.fault : "unreadable";
    if (fault === "tainted") throw new PictureFailure("tainted", TAINTED_REASON);
    if (fault === "nothing") throw new PictureFailure("unreadable", "the browser drew it as nothing, though the picture holds something");
    if (fault === "no size") throw new PictureFailure("unreadable", "it has no size (an SVG needs a width and a height)");
    if (fault === "lost") throw new PictureFailure("lost", "this computer's drawing page stopped each time it drew it");
    throw new PictureFailure("unreadable", UNREADABLE);
  }
}

function probeBitmap(bitmap: ImageBitmap): void {
  // A fresh canvas each time: a tainted one stays tainted.
  const c = new OffscreenCanvas(1, 1).getContext("2d", { willReadFrequently: true });
  if (!c) return;
  c.drawImage(bitmap, 0, 0, 1, 1);
  const fault = readBackFault(c);
  if (fault) throw new PictureFailure(fault, "a canvas may not read it");
}

type Reply = { id: number; bitmap?: ImageBitmap; natural?: [number, number]; failure?: string; fault?: PictureFault; error?: string };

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
    else if (r.failure) w.reject(new PictureFailure(r.fault ?? "unreadable", r.failure));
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
    svg: (file, limits) => drawSvg(file, limits),
    svgOffThread: () => svgDrawer().offThread(),
    probe: probeBitmap,
  };
}
