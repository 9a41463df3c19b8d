// Every SVG the pages draw is drawn here. Drawing one takes the thread that draws it for as long
// as its paths take to paint (seconds for detailed art), and no worker can draw one. So it is
// drawn in the drawing page: a page of the program's "draw" name, another site to the browser,
// which runs it in a process of its own; the bitmap comes back whole. Where that page cannot be
// reached, it is drawn on this thread, and `offThread()` says so to the callers who then draw it
// once, at the largest size they may need.

import { drawPicture, type PictureCanvas, type PictureLimits } from "./canvas_picture";
import { own_entry } from "./own";

/**
 * The size an SVG is drawn at, told as data (it crosses to the drawing page): as large as the
 * limits allow (see `vectorSize`), or at the size it names (see `importedVectorSize`). `unsized`
 * is the side of one the browser gives no size; without it such a drawing fails.
 */
export type SvgSizeRule = { limits: PictureLimits; unsized?: number } | { own: SvgOwnSize; longest: number; unsized?: number };

export type SvgFault = "unreadable" | "tainted" | "nothing" | "no size";

/** Why an SVG gave no bitmap. */
export class SvgDrawFailure extends Error {
  constructor(readonly fault: SvgFault) {
    super(`the drawing failed: ${fault}`);
    this.name = "SvgDrawFailure";
  }
}

export interface DrawnSvg {
  bitmap: ImageBitmap;
  /** The size the browser gives the drawing (or the size it names, drawn at its own size). */
  natural: [number, number];
}

/**
 * The size an SVG is drawn at: its proportions (as the browser gives them, a default box for one
 * with a viewBox alone) as large as the limits allow, scaled up as well as down. A drawing has no
 * pixels of its own: drawn small and stretched, it would be soft.
 */
export function vectorSize(width: number, height: number, limits: PictureLimits): [number, number] {
  const k = Math.min(limits.maxSide / Math.max(width, height), Math.sqrt(limits.maxPixels / (width * height)));
  // The small allowance keeps a side that fits exactly from losing a pixel to rounding.
  return [Math.max(1, Math.floor(width * k + 1e-6)), Math.max(1, Math.floor(height * k + 1e-6))];
}

/**
 * The size an SVG's root element names, in CSS pixels (96 to the inch): a side it leaves to
 * whoever shows it (a percentage, none, a length we can't read) is null. `ratio` is its viewBox's
 * width over height, or null.
 */
export interface SvgOwnSize {
  width: number | null;
  height: number | null;
  ratio: number | null;
}

const CSS_PIXELS: Record<string, number> = { "": 1, px: 1, in: 96, cm: 96 / 2.54, mm: 96 / 25.4, q: 96 / 101.6, pt: 4 / 3, pc: 16, em: 16, rem: 16 };

/** A length of an SVG root in CSS pixels; null for a percentage, an unknown unit or no length. */
function cssPixels(value: string | undefined): number | null {
  const m = value?.trim().match(/^([+]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?)\s*([a-z]*)$/i);
  if (!m) return null;
  const per = own_entry(CSS_PIXELS, m[2].toLowerCase());
  const px = per === undefined ? NaN : Number(m[1]) * per;
  return Number.isFinite(px) && px > 0 ? px : null;
}

/** `SvgOwnSize` of SVG markup, read from its root element's attributes. */
export function svgOwnSize(markup: string): SvgOwnSize {
  const none: SvgOwnSize = { width: null, height: null, ratio: null };
  // The first element after the prolog (comments, a doctype with its own declarations).
  const body = markup.replace(/<!--[\s\S]*?-->/g, "").replace(/<!DOCTYPE[^[>]*(\[[\s\S]*?\])?\s*>/i, "");
  const tag = body.match(/<svg\b((?:[^>"']|"[^"]*"|'[^']*')*)>/i);
  if (!tag) return none;
  const attrs = new Map<string, string>();
  for (const a of tag[1].matchAll(/([\w:.-]+)\s*=\s*(?:"([^"]*)"|'([^']*)')/g)) {
    if (!attrs.has(a[1])) attrs.set(a[1], a[2] ?? a[3] ?? "");
  }
  const box = (attrs.get("viewBox") ?? "").trim().split(/[\s,]+/).map(Number);
  const ratio = box.length === 4 && box.every(Number.isFinite) && box[2] > 0 && box[3] > 0 ? box[2] / box[3] : null;
  return { width: cssPixels(attrs.get("width")), height: cssPixels(attrs.get("height")), ratio };
}

/**
 * The size an SVG is imported at (stored as a picture of its own): the size it names, a side it
 * leaves open taken from its viewBox's proportions (else the browser's box for it); naming none,
 * `side` pixels on its longer side. Then scaled down to `longest`, never up.
 */
export function importedVectorSize(own: SvgOwnSize, natural: { width: number; height: number }, longest: number, side = longest): [number, number] {
  const ratio = own.ratio ?? natural.width / natural.height;
  let w: number;
  let h: number;
  if (own.width !== null && own.height !== null) [w, h] = [own.width, own.height];
  else if (own.width !== null) [w, h] = [own.width, own.width / ratio];
  else if (own.height !== null) [w, h] = [own.height * ratio, own.height];
  else [w, h] = ratio >= 1 ? [side, side / ratio] : [side * ratio, side];
  const k = Math.min(1, longest / Math.max(w, h));
  return [Math.max(1, Math.round(w * k)), Math.max(1, Math.round(h * k))];
}

/** The size a drawing of `natural` (as the browser gives it) is drawn at by `rule`, with its natural size. */
export function svgDrawSize(natural: [number, number], rule: SvgSizeRule): { size: [number, number]; natural: [number, number] } {
  let [w, h] = natural;
  if ((!w || !h) && rule.unsized) w = h = rule.unsized;
  if (!w || !h) throw new SvgDrawFailure("no size");
  if ("own" in rule) {
    const size = importedVectorSize(rule.own, { width: w, height: h }, rule.longest);
    // Imported, an SVG's own size is its size.
    return { size, natural: size };
  }
  return { size: vectorSize(w, h, rule.limits), natural: [w, h] };
}

type BitmapCanvas = PictureCanvas & { transferToImageBitmap(): ImageBitmap };

/**
 * An opened picture drawn the way every road draws one (`drawPicture`) into a bitmap of w x h: a
 * drawing that holds nothing where the picture holds something is a failure, never a bitmap.
 */
export function drawnBitmap(source: unknown, w: number, h: number, make: (w: number, h: number) => BitmapCanvas = (cw, ch) => new OffscreenCanvas(cw, ch)): ImageBitmap {
  const canvas = make(w, h);
  const fault = drawPicture(source, canvas, make);
  if (fault) throw new SvgDrawFailure(fault === "too big" ? "unreadable" : fault);
  return canvas.transferToImageBitmap();
}

/** An SVG file drawn on this thread. */
export async function drawSvgHere(file: Blob, rule: SvgSizeRule): Promise<DrawnSvg> {
  // Typed as SVG whatever it was served as: an image element reads it by its type.
  const address = URL.createObjectURL(file.type === "image/svg+xml" ? file : new Blob([file], { type: "image/svg+xml" }));
  try {
    const img = new Image();
    img.decoding = "async";
    img.src = address;
    try {
      await img.decode();
    } catch {
      throw new SvgDrawFailure("unreadable");
    }
    const { size, natural } = svgDrawSize([img.naturalWidth, img.naturalHeight], rule);
    return { bitmap: drawnBitmap(img, size[0], size[1]), natural };
  } finally {
    URL.revokeObjectURL(address);
  }
}

// --- the drawing page and its road ---

/** Where the drawing page is served: the pages' files under the program's "draw" name. */
export const DRAW_PAGE_PATH = "/draw/draw.html";
/** The http origin of `host` at the port of `origin` (an http origin of `from`), or null. */
function besideAt(origin: string, from: string, host: string): string | null {
  let u: URL;
  try {
    u = new URL(origin);
  } catch {
    return null;
  }
  return u.protocol === "http:" && u.hostname === from ? `http://${host}${u.port ? `:${u.port}` : ""}` : null;
}
/** The drawing page's origin beside a page of `origin` ("http://localhost:<port>"), or null. */
export const drawOrigin = (origin: string) => besideAt(origin, "localhost", "draw.localhost");
/** The pages' origin the drawing page at `origin` draws for, or null. */
export const pagesOrigin = (origin: string) => besideAt(origin, "draw.localhost", "localhost");

type Ask = { id: number; file: Blob; rule: SvgSizeRule };
type Answer = { id: number; bitmap?: ImageBitmap; natural?: [number, number]; fault?: SvgFault } | { ready: true };

/** The drawing page's side: draws what the pages' own origin asks, one at a time, and answers it. */
export function serveSvgDrawing(win: Window = window): void {
  const pages = pagesOrigin(win.location.origin);
  if (!pages || win.parent === win) return;
  let turn: Promise<unknown> = Promise.resolve();
  win.addEventListener("message", (e: MessageEvent<Ask>) => {
    if (e.origin !== pages || e.source !== win.parent) return;
    const { id, file, rule } = e.data ?? ({} as Ask);
    if (typeof id !== "number" || !(file instanceof Blob) || !rule) return;
    turn = turn.then(async () => {
      try {
        const got = await drawSvgHere(file, rule);
        win.parent.postMessage({ id, bitmap: got.bitmap, natural: got.natural } satisfies Answer, { targetOrigin: pages, transfer: [got.bitmap] });
      } catch (err) {
        const fault = err instanceof SvgDrawFailure ? err.fault : "unreadable";
        win.parent.postMessage({ id, fault } satisfies Answer, pages);
      }
    });
  });
  win.parent.postMessage({ ready: true } satisfies Answer, pages);
}

/** How long the drawing page may take to say it is there. */
export const FRAME_READY_MS = 10_000;
/** How long one drawing may take there (a detailed one takes a minute on a busy computer): past it, the page is dropped and made again. */
export const FRAME_DRAW_MS = 180_000;

/** A drawing page as the road uses it: where asks go, and its answers. */
export interface DrawFrame {
  post(ask: Ask): void;
  /** Set once: every answer from the drawing page. */
  onAnswer: (a: Answer) => void;
  close(): void;
}

/** Opens the browser's drawing page: a hidden frame of the drawing origin, once it said it is there. */
export function openDrawFrame(origin: string = location.origin, doc: Document = document): Promise<DrawFrame | null> {
  const at = drawOrigin(origin);
  if (!at || !doc.body) return Promise.resolve(null);
  return new Promise((resolve) => {
    const frame = doc.createElement("iframe");
    frame.hidden = true;
    frame.setAttribute("aria-hidden", "true");
    frame.tabIndex = -1;
    const win = doc.defaultView!;
    let it: DrawFrame | null = null;
    const listen = (e: MessageEvent<Answer>) => {
      if (e.origin !== at || e.source !== frame.contentWindow) return;
      if ("ready" in e.data) {
        if (it) return;
        clearTimeout(late);
        it = {
          post: (ask) => frame.contentWindow?.postMessage(ask, at),
          onAnswer: () => {},
          close: () => {
            win.removeEventListener("message", listen);
            frame.remove();
          },
        };
        resolve(it);
      } else it?.onAnswer(e.data);
    };
    const late = setTimeout(() => {
      win.removeEventListener("message", listen);
      frame.remove();
      resolve(null);
    }, FRAME_READY_MS);
    win.addEventListener("message", listen);
    frame.src = `${at}${DRAW_PAGE_PATH}`;
    doc.body.append(frame);
  });
}

type Waiting = { resolve: (d: DrawnSvg) => void; reject: (e: Error) => void };

/**
 * The one road of every SVG drawn: to the drawing page while it answers, else on this thread.
 * A page that never said it is there is not asked again; one that answered nothing for
 * `FRAME_DRAW_MS` while drawings waited on it is stuck (or gone): it is dropped with every
 * drawing asked of it, and the next drawing opens a new one.
 */
export class SvgDrawer {
  private frame: Promise<DrawFrame | null> | null = null;
  private next = 1;
  private readonly waiting = new Map<number, Waiting>();
  private noFrame = false;
  // Runs while drawings wait on the page; every answer starts it again, so drawings queued behind
  // slow ones (ten props of detailed art) are not counted as stuck.
  private stuck: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly open: () => Promise<DrawFrame | null>,
    private readonly here: (file: Blob, rule: SvgSizeRule) => Promise<DrawnSvg> = drawSvgHere,
    private readonly log?: (text: string) => void,
  ) {}

  private opened(): Promise<DrawFrame | null> {
    if (this.noFrame) return Promise.resolve(null);
    this.frame ??= this.open().then(
      (f) => {
        if (!f) {
          this.noFrame = true;
          this.log?.("drawings: the drawing page did not open; drawings are drawn on the page's own thread");
          return null;
        }
        f.onAnswer = (a) => this.answer(a);
        return f;
      },
      () => ((this.noFrame = true), null),
    );
    return this.frame;
  }

  /** Whether drawings are drawn off this thread (known once the drawing page opened or did not). */
  async offThread(): Promise<boolean> {
    return (await this.opened()) !== null;
  }

  private watch(): void {
    if (this.stuck) clearTimeout(this.stuck);
    this.stuck = this.waiting.size ? setTimeout(() => this.drop(), FRAME_DRAW_MS) : null;
  }

  private drop(): void {
    this.stuck = null;
    const gone = this.frame;
    this.frame = null;
    if (gone) void gone.then((f) => f?.close());
    const failed = [...this.waiting.values()];
    this.waiting.clear();
    for (const w of failed) w.reject(new SvgDrawFailure("unreadable"));
  }

  private answer(a: Answer): void {
    if ("ready" in a) return;
    const w = this.waiting.get(a.id);
    if (!w) return;
    this.waiting.delete(a.id);
    this.watch();
    if (a.bitmap && a.natural) w.resolve({ bitmap: a.bitmap, natural: a.natural });
    else w.reject(new SvgDrawFailure(a.fault ?? "unreadable"));
  }

  /** The SVG file drawn by `rule`; rejects with `SvgDrawFailure`. */
  async draw(file: Blob, rule: SvgSizeRule): Promise<DrawnSvg> {
    const frame = await this.opened();
    if (!frame) return this.here(file, rule);
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      if (!this.stuck) this.watch();
      frame.post({ id, file, rule });
    });
  }
}

let shared: SvgDrawer | null = null;

/** The page's one drawer. */
export function svgDrawer(): SvgDrawer {
  shared ??= new SvgDrawer(() => openDrawFrame());
  return shared;
}
