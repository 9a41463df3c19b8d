// Pictures from outside (her files, library files, data addresses in saved projects) drawn once
// into a canvas of our own, at a bounded size, or refused with the reason. A canvas made here can
// always be read back and encoded: a picture that would taint it (an SVG drawing web content
// with <foreignObject>) is refused, and so is one whose decoded pixels would not fit in memory
// (a few hundred KB of PNG can decode to gigabytes), before it is decoded.

import { not_there, unread_reason } from "./file_answer";
import { drawPicture, type PictureFault, type PictureLimits } from "./canvas_picture";
import { svgDrawer, SvgDrawFailure, svgOwnSize, type DrawnSvg, type SvgSizeRule } from "./svg_draw";

/** The most pixels a picture may decode to: 50 megapixels, 200 MB of RGBA. */
export const PICTURE_MAX_PIXELS = 50_000_000;
/** The longest side a picture may have (the browser's canvas limit). */
export const PICTURE_MAX_SIDE = 16_384;

/** Beyond these a picture from outside is refused before it is decoded. */
export const PICTURE_LIMITS: PictureLimits = { maxSide: PICTURE_MAX_SIDE, maxPixels: PICTURE_MAX_PIXELS };

/** Whether a picture of this size is beyond the limits: too big to decode. */
export const beyondLimits = (width: number, height: number, limits: PictureLimits) =>
  width > limits.maxSide || height > limits.maxSide || width * height > limits.maxPixels;

export const UNREADABLE_PICTURE = "This file is not a picture that can be read. Please use a PNG, JPG or WebP picture.";
export const TAINTED_PICTURE = "This picture holds web page content that cannot be drawn here. Please use a PNG, JPG or WebP picture.";
/** The sentence for a picture refused for its size: a side too long, or too many pixels. */
export const tooBigPicture = (width: number, height: number) =>
  width > PICTURE_MAX_SIDE || height > PICTURE_MAX_SIDE
    ? `This picture is too long on one side (${width} × ${height} pixels). Please use a picture of at most ${PICTURE_MAX_SIDE} pixels on each side.`
    : `This picture is too big (${width} × ${height} pixels). Please use a picture under ${PICTURE_MAX_PIXELS / 1_000_000} megapixels.`;

/** The teacher's sentence for an SVG refused for the pictures it holds (see `svgEmbeddedFault`). */
export function embeddedFaultMessage(fault: EmbeddedFault): string {
  if (fault.kind !== "pixels") return HIDDEN_PICTURE;
  const alone = fault.pictures.find((p) => p.width * p.height > PICTURE_MAX_PIXELS);
  if (alone || fault.pictures.length === 1) return tooBigPicture((alone ?? fault.pictures[0]).width, (alone ?? fault.pictures[0]).height);
  return `This picture is too big (it holds pictures of ${Math.ceil(fault.pixels / 1_000_000)} megapixels in all). Please use a picture under ${PICTURE_MAX_PIXELS / 1_000_000} megapixels.`;
}
export const HIDDEN_PICTURE = "This picture holds another picture whose size cannot be read. Please use a PNG, JPG or WebP picture.";
/** The teacher's sentence for a drawing the computer's drawing page stopped on: nothing says her file is at fault. */
export const DRAWING_LOST = "This computer could not draw this picture just now. Please try again in a moment.";

/**
 * What keeps a picture from being used: one of the picture's own faults, or "lost" when the
 * computer's drawing page stopped each time it drew it. That one is not drawn yet; asked again,
 * it may be.
 */
export type PictureFailureFault = PictureFault | "lost";

/**
 * A picture that cannot be used: `fault` says what is wrong with it, the message says it to whom
 * it is told (the teacher's sentence, or the reason written to the log).
 */
export class PictureFailure extends Error {
  constructor(
    readonly fault: PictureFailureFault,
    message: string,
  ) {
    super(message);
    this.name = "PictureFailure";
  }
}

/** A picture drawn into a canvas of our own; `natural` is the size of the file's picture. */
export interface UsablePicture {
  canvas: HTMLCanvasElement;
  width: number;
  height: number;
  natural: { width: number; height: number };
}

export interface PictureOptions {
  /** At most this long on its longer side: scaled down, never up. */
  longest?: number;
  /**
   * How SVG markup is drawn: true (the default) as large as `longest` allows; "own size" at the
   * size it names (see `importedVectorSize`); false refuses it as unreadable.
   */
  vector?: boolean | "own size";
}

/** An opened picture: its size known, not yet decoded. */
export interface OpenedPicture {
  source: CanvasImageSource;
  width: number;
  height: number;
  /** Decodes the pixels ahead of drawing, off the page thread where the browser can. */
  decode?(): Promise<void>;
  close(): void;
}

/** How pictures are opened and drawn; the browser's by default, a stand-in in unit tests. */
export interface PictureDecoder {
  /** The picture with its natural size, or null when the browser cannot read it. */
  open(bytes: Blob): Promise<OpenedPicture | null>;
  canvas(width: number, height: number): HTMLCanvasElement;
  /** An SVG drawn by the rule, by the pages' one drawer (see svg_draw.ts). */
  drawSvg(file: Blob, rule: SvgSizeRule): Promise<DrawnSvg>;
}

export const browserDecoder: PictureDecoder = {
  open(bytes) {
    const url = URL.createObjectURL(bytes);
    const img = new Image();
    const close = () => URL.revokeObjectURL(url);
    // The load event comes once the size is known; the pixels are decoded when first drawn, so a
    // picture refused for its size is never decoded.
    return new Promise((resolve) => {
      img.onload = () => resolve({ source: img, width: img.naturalWidth, height: img.naturalHeight, decode: async () => img.decode?.(), close });
      img.onerror = () => {
        close();
        resolve(null);
      };
      img.src = url;
    });
  },
  drawSvg: (file, rule) => svgDrawer().draw(file, rule),
  canvas(width, height) {
    const c = document.createElement("canvas");
    c.width = width;
    c.height = height;
    return c;
  },
};

export interface PictureHead {
  type: string;
  /** Known from the file's header; null when only decoding tells. */
  size: { width: number; height: number } | null;
}

const SVG_MARKUP = /^\uFEFF?\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>]*>\s*)*<svg[\s>]/i;

/** Whether the file's first bytes are SVG markup (whatever type or name it came with). */
export const isSvgMarkup = (b: Uint8Array) => SVG_MARKUP.test(new TextDecoder().decode(b.subarray(0, 1024)));

/** Whether a file is an SVG document, by its type or by its first bytes. */
export const isSvg = (type: string, head: Uint8Array) => /^image\/svg\+xml\b/i.test(type) || isSvgMarkup(head);

/** The picture's type and, for PNG, JPEG, GIF, WebP, BMP and AVIF, its size, from its first bytes; null when it is none of those or SVG. */
export function pictureHead(b: Uint8Array): PictureHead | null {
  const at = (i: number, ...bytes: number[]) => bytes.every((v, k) => b[i + k] === v);
  const text = (i: number, s: string) => at(i, ...[...s].map((c) => c.charCodeAt(0)));
  const u16be = (i: number) => (b[i] << 8) | b[i + 1];
  const u16le = (i: number) => b[i] | (b[i + 1] << 8);
  const u24le = (i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16);
  const u32be = (i: number) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  const i32le = (i: number) => b[i] | (b[i + 1] << 8) | (b[i + 2] << 16) | (b[i + 3] << 24);
  const sized = (type: string, width: number, height: number): PictureHead => ({ type, size: { width, height } });
  if (b.length >= 24 && at(0, 0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)) return text(12, "IHDR") ? sized("image/png", u32be(16), u32be(20)) : { type: "image/png", size: null };
  if (b.length >= 10 && (text(0, "GIF87a") || text(0, "GIF89a"))) {
    const size = gifSize(b, u16le);
    return size ? sized("image/gif", size[0], size[1]) : { type: "image/gif", size: null };
  }
  if (b.length >= 26 && text(0, "BM")) return sized("image/bmp", Math.abs(i32le(18)), Math.abs(i32le(22)));
  if (b.length >= 30 && text(0, "RIFF") && text(8, "WEBP")) {
    if (text(12, "VP8 ")) return sized("image/webp", u16le(26) & 0x3fff, u16le(28) & 0x3fff);
    if (text(12, "VP8L")) return sized("image/webp", 1 + (((b[22] & 0x3f) << 8) | b[21]), 1 + (((b[24] & 0x0f) << 10) | (b[23] << 2) | ((b[22] & 0xc0) >> 6)));
    if (text(12, "VP8X")) return sized("image/webp", 1 + u24le(24), 1 + u24le(27));
    return { type: "image/webp", size: null };
  }
  if (b.length >= 4 && at(0, 0xff, 0xd8, 0xff)) {
    // Segments up to the frame header; a header beyond the bytes read leaves the size to decoding.
    for (let i = 2; i + 9 < b.length; ) {
      if (b[i] !== 0xff) break;
      const marker = b[i + 1];
      if (marker === 0xff) {
        i += 1;
        continue;
      }
      if (marker >= 0xc0 && marker <= 0xcf && marker !== 0xc4 && marker !== 0xc8 && marker !== 0xcc) return sized("image/jpeg", u16be(i + 7), u16be(i + 5));
      if (marker === 0xd8 || (marker >= 0xd0 && marker <= 0xd7) || marker === 0x01) {
        i += 2;
        continue;
      }
      i += 2 + u16be(i + 2);
    }
    return { type: "image/jpeg", size: null };
  }
  if (b.length >= 12 && text(4, "ftyp") && (text(8, "avif") || text(8, "avis"))) return { type: "image/avif", size: avifSize(b) };
  if (isSvgMarkup(b)) return { type: "image/svg+xml", size: null };
  return null;
}

/**
 * An AVIF's size: the largest of its items' spatial extents (meta > iprp > ipco > ispe). The
 * picture shown is its largest item (a grid's extent spans its tiles; thumbnails and alpha are no
 * larger), so this bounds what decoding makes. Null when the boxes lie beyond the bytes read.
 */
function avifSize(b: Uint8Array): { width: number; height: number } | null {
  const u32 = (i: number) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  const type = (i: number) => String.fromCharCode(b[i], b[i + 1], b[i + 2], b[i + 3]);
  /** The boxes from `from` to `to`: [type, start of body, end]. */
  function* boxes(from: number, to: number): Generator<[string, number, number]> {
    for (let i = from; i + 8 <= to; ) {
      let size = u32(i);
      let body = i + 8;
      if (size === 1) {
        if (i + 16 > to || u32(i + 8) !== 0) return; // beyond 4 GB: not in a header's bytes
        size = u32(i + 12);
        body = i + 16;
      } else if (size === 0) size = to - i;
      if (size < body - i || i + size > to) return;
      yield [type(i + 4), body, i + size];
      i += size;
    }
  }
  const end = b.length;
  let best: { width: number; height: number } | null = null;
  for (const [t, body, stop] of boxes(0, end)) {
    if (t !== "meta") continue;
    // A full box: version and flags before its children.
    for (const [pt, pBody, pStop] of boxes(body + 4, stop)) {
      if (pt !== "iprp") continue;
      for (const [ct, cBody, cStop] of boxes(pBody, pStop)) {
        if (ct !== "ipco") continue;
        for (const [it, iBody, iStop] of boxes(cBody, cStop)) {
          if (it !== "ispe" || iBody + 12 > iStop) continue;
          const width = u32(iBody + 4);
          const height = u32(iBody + 8);
          if (width && height && (!best || width * height > best.width * best.height)) best = { width, height };
        }
      }
    }
  }
  return best;
}

/**
 * A GIF's size as the browser draws it: its screen, grown to hold its first frame (a frame may lie
 * beyond the screen its header names). Null when the first frame lies beyond the bytes read; the
 * screen alone for a file that holds no frame at all.
 */
function gifSize(b: Uint8Array, u16le: (i: number) => number): [number, number] | null {
  const screen: [number, number] = [u16le(6), u16le(8)];
  let i = 13;
  if (b.length > 10 && b[10] & 0x80) i += 3 * (1 << ((b[10] & 7) + 1));
  while (i < b.length) {
    if (b[i] === 0x21) {
      // An extension: its label, then sub-blocks up to an empty one.
      i += 2;
      while (i < b.length && b[i] !== 0) i += b[i] + 1;
      i += 1;
    } else if (b[i] === 0x2c) {
      if (i + 9 > b.length) return null;
      return [Math.max(screen[0], u16le(i + 1) + u16le(i + 5)), Math.max(screen[1], u16le(i + 3) + u16le(i + 7))];
    } else {
      // The end of the file, or bytes that are no frame: the browser draws none.
      return screen;
    }
  }
  // The bytes read end before any frame: a bare header is its screen (nothing is drawn of it);
  // a file cut short there may still hold a larger frame.
  return b.length <= 13 ? screen : null;
}

/** How much of a file its head is read from: a JPEG's frame header may follow large metadata. */
export const HEAD_BYTES = 512 * 1024;

/** `pictureHead` of a file. */
export async function pictureHeadOf(file: Blob): Promise<PictureHead | null> {
  return pictureHead(new Uint8Array(await file.slice(0, HEAD_BYTES).arrayBuffer()));
}

/** The longest side an SVG is drawn at when no size is asked for. */
const VECTOR_SIDE = 4096;

const tooBig = (w: number, h: number) => beyondLimits(w, h, PICTURE_LIMITS);

/**
 * The picture drawn into a canvas of our own, at most `longest` pixels on its longer side; throws
 * `PictureFailure` when it cannot be read, is too big to decode, or would taint the canvas.
 */
export async function usablePicture(bytes: Blob, options: PictureOptions = {}, decoder: PictureDecoder = browserDecoder): Promise<UsablePicture> {
  const head = await pictureHeadOf(bytes);
  const vector = head?.type === "image/svg+xml";
  if (vector && options.vector === false) throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
  if (head?.size && tooBig(head.size.width, head.size.height)) throw new PictureFailure("too big", tooBigPicture(head.size.width, head.size.height));
  const embedded = vector ? await svgEmbeddedFault(bytes, PICTURE_LIMITS.maxPixels) : null;
  if (embedded) throw new PictureFailure("too big", embeddedFaultMessage(embedded));
  // Drawn as what it holds, whatever its name says (an SVG named .png is still an SVG).
  const typed = head && bytes.type !== head.type ? new Blob([bytes], { type: head.type }) : bytes;
  if (vector) return usableDrawing(typed, options, decoder);
  const opened = await decoder.open(typed);
  if (!opened) throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
  try {
    const { width, height } = opened;
    if (!width || !height) throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
    if (tooBig(width, height)) throw new PictureFailure("too big", tooBigPicture(width, height));
    const k = Math.min(1, (options.longest ?? Infinity) / Math.max(width, height));
    const [w, h] = [Math.max(1, Math.round(width * k)), Math.max(1, Math.round(height * k))];
    try {
      await opened.decode?.();
    } catch {
      throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
    }
    const canvas = decoder.canvas(w, h);
    // A tainted canvas is tainted for good: it is dropped, never handed on.
    const fault = drawPicture(opened.source, canvas, (pw, ph) => decoder.canvas(pw, ph));
    if (fault) throw new PictureFailure(fault === "tainted" ? "tainted" : "unreadable", fault === "tainted" ? TAINTED_PICTURE : UNREADABLE_PICTURE);
    return { canvas, width: w, height: h, natural: { width, height } };
  } finally {
    opened.close();
  }
}

/**
 * An SVG drawn as `usablePicture` draws it, through the drawer every SVG of the pages goes
 * through (off the page's thread where the browser lets it): at the size asked for, whatever size
 * it names, or ("own size") at that size; one the browser gives no size is drawn square.
 */
async function usableDrawing(file: Blob, options: PictureOptions, decoder: PictureDecoder): Promise<UsablePicture> {
  const longest = options.longest ?? VECTOR_SIDE;
  const rule: SvgSizeRule =
    options.vector === "own size"
      ? { own: svgOwnSize(await svgText(file)), longest, unsized: longest }
      : { limits: { maxSide: longest, maxPixels: PICTURE_MAX_PIXELS }, unsized: longest };
  let drawn: DrawnSvg;
  try {
    drawn = await decoder.drawSvg(file, rule);
  } catch (e) {
    throw drawingFailure(e);
  }
  const { bitmap } = drawn;
  try {
    const canvas = decoder.canvas(bitmap.width, bitmap.height);
    const g = canvas.getContext("2d");
    if (!g) throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
    g.drawImage(bitmap, 0, 0);
    return { canvas, width: bitmap.width, height: bitmap.height, natural: { width: drawn.natural[0], height: drawn.natural[1] } };
  } finally {
    bitmap.close();
  }
}

/** A drawing's failure in the teacher's words: the computer's drawing page stopping is not her file's fault. */
function drawingFailure(e: unknown): PictureFailure {
  const fault = e instanceof SvgDrawFailure ? e.fault : "unreadable";
  if (fault === "tainted") return new PictureFailure("tainted", TAINTED_PICTURE);
  if (fault === "lost") return new PictureFailure("lost", DRAWING_LOST);
  return new PictureFailure("unreadable", UNREADABLE_PICTURE);
}

/**
 * The bytes of a data address ("data:image/png;base64,...") with its media type, read here: the
 * pages' policy allows no request to a data address. Null when it is no data address or its
 * bytes do not decode.
 */
export function data_address_blob(address: string): Blob | null {
  const got = dataAddressBytes(address);
  return got && new Blob([got.bytes as BlobPart], { type: got.type });
}

/** The bytes and media type of a data address; null when it is none or its bytes do not decode. */
function dataAddressBytes(address: string): { type: string; bytes: Uint8Array } | null {
  const comma = address.indexOf(",");
  if (!/^data:/i.test(address) || comma < 0) return null;
  const params = address.slice(5, comma).split(";").map((p) => p.trim());
  const base64 = params.length > 1 && params[params.length - 1].toLowerCase() === "base64";
  if (base64) params.pop();
  const type = params[0] ? params.join(";") : "text/plain;charset=US-ASCII";
  const body = address.slice(comma + 1);
  let bytes: Uint8Array;
  try {
    if (base64) {
      // Percent escapes come first; the base64 text then drops its white space.
      const text = body.replace(/%([0-9a-f]{2})/gi, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
      const binary = atob(text.replace(/[\t\n\f\r ]/g, ""));
      bytes = new Uint8Array(binary.length);
      for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    } else {
      bytes = percentDecoded(body);
    }
  } catch {
    return null;
  }
  return { type, bytes };
}

/** The bytes of a percent-encoded text: "%XX" names a byte, any other character is its UTF-8. */
function percentDecoded(text: string): Uint8Array {
  const utf8 = new TextEncoder();
  const parts: Uint8Array[] = [];
  let from = 0;
  for (const m of text.matchAll(/%([0-9a-f]{2})/gi)) {
    parts.push(utf8.encode(text.slice(from, m.index)), Uint8Array.of(parseInt(m[1], 16)));
    from = m.index + 3;
  }
  parts.push(utf8.encode(text.slice(from)));
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// --- what an SVG draws from ---
//
// An SVG drawn as a picture can load nothing from outside itself, only data addresses. The
// browser decodes each embedded picture at its full size, at once, on the thread that draws the
// SVG: a small SVG wrapping a photo of 16000x16000 pixels holds that thread for seconds whatever
// size the SVG is drawn at. So the embedded pictures are measured from their headers first.

/** Why an SVG is refused for what it embeds. */
export type EmbeddedFault =
  /** Its pictures hold more pixels than the road draws: `pictures` are their sizes, `pixels` their sum. */
  | { kind: "pixels"; pictures: { width: number; height: number }[]; pixels: number }
  /** A picture whose size its header does not tell. */
  | { kind: "unknown size" }
  /** Another SVG: what that one draws is not measured. */
  | { kind: "svg" };

/** How much of an embedded address's text is read: its body's first `HEAD_BYTES`, as base64 with some line breaks. */
const EMBEDDED_HEAD_CHARS = Math.ceil((HEAD_BYTES * 4) / 3) + 16_384;
/** A data address's media type and parameters are short; a comma further on is no address's. */
const EMBEDDED_HEADER_CHARS = 256;

/**
 * The SVG's embedded pictures beyond `maxPixels` in all, of an unknown size, or another SVG;
 * null when it can be drawn (or embeds nothing). Only the headers are read.
 */
export async function svgEmbeddedFault(svg: Blob, maxPixels: number): Promise<EmbeddedFault | null> {
  return embeddedFault(await svgText(svg), maxPixels);
}

/** An SVG file's text in its own encoding, as the browser reads it: UTF-16 by its byte order mark, else UTF-8. */
async function svgText(svg: Blob): Promise<string> {
  const bytes = new Uint8Array(await svg.arrayBuffer());
  const encoding = bytes[0] === 0xff && bytes[1] === 0xfe ? "utf-16le" : bytes[0] === 0xfe && bytes[1] === 0xff ? "utf-16be" : "utf-8";
  return new TextDecoder(encoding).decode(bytes);
}

/** `svgEmbeddedFault` of SVG markup. */
export function embeddedFault(markup: string, maxPixels: number): EmbeddedFault | null {
  const text = addressText(markup);
  // Entities that grow beyond all reason are not read: what they hide can't be measured.
  if (text === null) return { kind: "unknown size" };
  const pictures: { width: number; height: number }[] = [];
  for (const address of embeddedAddresses(text)) {
    if (address === null) return { kind: "unknown size" };
    const comma = address.indexOf(",");
    const declared = address.slice(5, comma).split(";")[0].trim().toLowerCase();
    if (/^image\/svg\+xml\b/.test(declared)) return { kind: "svg" };
    // A style sheet of its own may hold pictures of its own, unmeasured here.
    if (/^text\/css\b/.test(declared)) return { kind: "unknown size" };
    const got = dataAddressBytes(address);
    // Bytes we can't read may still be bytes the browser reads: nothing unmeasured is drawn.
    if (!got) return { kind: "unknown size" };
    // A picture is decoded by what its bytes are, whatever type it names. Bytes of no picture
    // type (a font, a style sheet, text) are no picture to the browser either.
    const head = pictureHead(got.bytes);
    if (head?.type === "image/svg+xml") return { kind: "svg" };
    if (head?.size) pictures.push(head.size);
    else if (head || isIcon(got.bytes)) return { kind: "unknown size" };
  }
  const pixels = pictures.reduce((n, p) => n + p.width * p.height, 0);
  return pixels > maxPixels ? { kind: "pixels", pictures, pixels } : null;
}

/** An icon or cursor file: the browser draws those too, their sizes in a directory of entries. */
const isIcon = (b: Uint8Array) => b.length >= 4 && b[0] === 0 && b[1] === 0 && (b[2] === 1 || b[2] === 2) && b[3] === 0;

/** How far an SVG's own entities may grow its text before it is refused unread. */
const ENTITY_GROWTH = 1 << 20;

const XML_ENTITIES: Record<string, string> = { quot: '"', apos: "'", amp: "&", lt: "<", gt: ">" };

/**
 * SVG markup as the addresses in it read once the browser has parsed it: its own entities and
 * the XML ones expanded, character references, CSS escapes undone, and tabs and line breaks
 * dropped (an address drops them wherever they are). Null when its entities grow it too far.
 */
function addressText(markup: string): string | null {
  let text = markup;
  // Parameter entities build declarations out of other text: not followed here, so not drawn.
  if (/<!ENTITY\s+%/.test(text)) return null;
  const declared = new Map<string, string>();
  for (const m of text.matchAll(/<!ENTITY\s+([^\s%"'>]+)\s+(?:"([^"]*)"|'([^']*)')\s*>/g)) {
    // The first declaration of a name holds, as the XML parser takes it.
    if (!declared.has(m[1])) declared.set(m[1], m[2] ?? m[3] ?? "");
  }
  if (declared.size > 0) {
    const limit = markup.length + ENTITY_GROWTH;
    let size = text.length;
    for (let pass = 0; pass < 8 && /&[^\s&;#]+;/.test(text); pass++) {
      let grown = false;
      // The growth is counted as it is made: a text too long to build is never built.
      text = text.replace(/&([^\s&;#]+);/g, (ref, name: string) => {
        const value = declared.get(name);
        if (value === undefined || size > limit) return ref;
        grown = true;
        size += value.length - ref.length;
        return value;
      });
      if (size > limit) return null;
      if (!grown) break;
    }
    // References still left after the passes hide what they hold.
    if ([...text.matchAll(/&([^\s&;#]+);/g)].some((m) => declared.has(m[1]))) return null;
  }
  text = text.replace(/&#(?:x([0-9a-f]{1,6})|([0-9]{1,7}));|&(quot|apos|amp|lt|gt);/gi, (ref, hex: string | undefined, dec: string | undefined, name: string | undefined) => {
    if (name) return XML_ENTITIES[name.toLowerCase()] ?? ref;
    const code = hex ? parseInt(hex, 16) : Number(dec);
    return code <= 0x10ffff ? String.fromCodePoint(code) : ref;
  });
  if (text.includes("\\")) {
    text = text.replace(/\\(?:([0-9a-f]{1,6})[ \t\n\r\f]?|(\r\n|[\n\r\f])|([^0-9a-f\n\r\f]))/gi, (esc, hex: string | undefined, broken: string | undefined, other: string | undefined) => {
      // An escaped line break in a CSS string is no character at all.
      if (broken !== undefined) return "";
      if (other !== undefined) return other;
      const code = parseInt(hex!, 16);
      return code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : esc;
    });
  }
  return text.replace(/[\t\n\r]/g, "");
}

/**
 * Every data address in SVG markup read by `addressText`, each cut to its type and its body's
 * first `EMBEDDED_HEAD_CHARS`: in any attribute (href, xlink:href, an embedded page's src), a
 * style's url(...) or a plain string. Each character is looked at a bounded number of times.
 */
function* embeddedAddresses(text: string): Generator<string | null> {
  const starts = /(?<![\w.+-])data:/gi;
  for (let m = starts.exec(text); m; m = starts.exec(text)) {
    const header = text.slice(m.index, m.index + EMBEDDED_HEADER_CHARS);
    const at = header.indexOf(",");
    if (at < 0 || /["'()<>]/.test(header.slice(0, at))) {
      // A media type with parameters longer than any honest one: an address all the same.
      if (at < 0 && /^data:\s*[\w.+-]+\/[\w.+-]+\s*;/i.test(header)) yield null;
      continue;
    }
    const comma = m.index + at;
    // A quoted address ends at its quote; a bare one at a quote, ")" or a tag's end (base64 may
    // hold spaces). Whatever it holds, another address's start is read as one too.
    const base64 = /;\s*base64\s*$/i.test(text.slice(m.index, comma));
    const quote = text[m.index - 1] === '"' || text[m.index - 1] === "'" ? text[m.index - 1] : null;
    const ends = quote ? (quote === '"' ? /"/ : /'/) : base64 ? /[)"'<>]/ : /[\s)"'<>]/;
    const next = /data:/gi;
    next.lastIndex = comma + 1;
    const limit = next.exec(text)?.index ?? text.length;
    // Looked for only up to the next address: each character is read a bounded number of times.
    const stop = text.slice(comma + 1, limit).search(ends);
    const end = stop < 0 ? limit : comma + 1 + stop;
    const body = embeddedBody(text, comma + 1, end, base64);
    yield body === null ? null : `${text.slice(m.index, comma + 1)}${body}`;
    starts.lastIndex = Math.max(starts.lastIndex, end);
  }
}

/**
 * An address's body from `from` to `end`, its first `EMBEDDED_HEAD_CHARS` only, white space
 * however much of it there is. Base64 text is decoded as the browser does: percent escapes, then
 * white space dropped, ending on a full group.
 */
function embeddedBody(text: string, from: number, end: number, base64: boolean): string | null {
  if (!base64) return text.slice(from, Math.min(end, from + EMBEDDED_HEAD_CHARS));
  let raw = "";
  let at = from;
  for (; at < end && raw.length < 3 * EMBEDDED_HEAD_CHARS; at += 65_536) {
    raw += text.slice(at, Math.min(end, at + 65_536)).replace(/[\t\n\f\r ]/g, "");
  }
  const body = raw
    .replace(/%[0-9a-f]?$/i, "")
    .replace(/%([0-9a-f]{2})/gi, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)))
    .replace(/[\t\n\f\r ]/g, "")
    .slice(0, EMBEDDED_HEAD_CHARS);
  // Padding that hides where the bytes begin: what the browser reads further on is not known.
  if (at < end && body.length < 64) return null;
  return body.slice(0, body.length - (body.length % 4));
}

/** An address that answered that it has no picture: not downloaded yet, or never made. */
export class PictureNotThere extends Error {
  constructor(readonly status: number) {
    super(`HTTP ${status}`);
    this.name = "PictureNotThere";
  }
}

/**
 * The bytes at a picture's address: a data address is read here (the pages' policy lets no
 * request go to one), any other is fetched. Throws with the reason when there are none
 * (`PictureNotThere` when the address has nothing).
 */
export async function pictureBytesAt(address: string, init?: RequestInit): Promise<Blob> {
  if (/^data:/i.test(address)) {
    const bytes = data_address_blob(address);
    if (!bytes) throw new Error("its data address does not decode");
    return bytes;
  }
  const r = await fetch(address, init);
  if (not_there(r)) throw new PictureNotThere(r.status);
  if (!r.ok) throw new Error(await unread_reason(r, `HTTP ${r.status}`));
  return r.blob();
}

/**
 * The picture at an address (a data address, or one the page may fetch) drawn as `usablePicture`
 * draws it; a failed fetch is an unreadable picture.
 */
export async function usablePictureAt(address: string, options: PictureOptions = {}, decoder: PictureDecoder = browserDecoder): Promise<UsablePicture> {
  let bytes: Blob;
  try {
    bytes = await pictureBytesAt(address);
  } catch {
    throw new PictureFailure("unreadable", UNREADABLE_PICTURE);
  }
  return usablePicture(bytes, options, decoder);
}
