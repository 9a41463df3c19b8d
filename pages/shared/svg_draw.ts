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

/** What kept a drawing from a bitmap; "lost": the drawing page was lost each time it drew it. */
export type SvgFault = "unreadable" | "tainted" | "nothing" | "no size" | "lost";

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
type Answer = { id: number; bitmap?: ImageBitmap; natural?: [number, number]; fault?: SvgFault } | { ready: true } | { alive: true };

/**
 * The drawing page's side: draws what the pages' own origin asks, one at a time, and answers it.
 * `startPulse` starts a worker that answers "still there?" on the port it is handed: it answers
 * from a thread of its own while this one draws for a minute, and stops only with the page.
 */
export function serveSvgDrawing(win: Window = window, startPulse?: () => Worker): void {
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
  let pulse: MessagePort | null = null;
  try {
    const worker = startPulse?.();
    if (worker) {
      const channel = new MessageChannel();
      worker.postMessage(null, [channel.port1]);
      pulse = channel.port2;
    }
  } catch {
    // Without a pulse the pages know this page only by its drawings.
  }
  win.parent.postMessage({ ready: true } satisfies Answer, { targetOrigin: pages, transfer: pulse ? [pulse] : [] });
}

/** The pulse worker's side: every message on the port handed to it is answered at once. */
export function answerPulses(scope: { onmessage: ((e: MessageEvent) => void) | null }): void {
  scope.onmessage = (e) => {
    const port = e.ports[0];
    if (port) port.onmessage = (m) => port.postMessage(m.data);
  };
}

/** How long the drawing page may take to say it is there. */
export const FRAME_READY_MS = 10_000;
/** How long one drawing may take there (a detailed one takes a minute on a busy computer): past it, the page is dropped and made again. */
export const FRAME_DRAW_MS = 180_000;
/** While drawings wait, the drawing page is asked this often whether it is still there. */
export const PULSE_MS = 1000;
/**
 * This many askings in a row with no word from the page, each asked on time: its process is gone
 * (a crash, a kill). An asking this thread made late does not count: the whole computer is busy.
 */
export const PULSES_MISSED = 10;
/** An asking this much later than it was due was made on a busy computer. */
const PULSE_LATE_MS = PULSE_MS / 2;
/** A new drawing page that did not open after one was lost is tried again this much later. */
export const REOPEN_MS = 5000;
/** A drawing that was being drawn each of this many times its page was lost fails: it is what kills the page. */
export const DRAW_LOSSES = 3;

/** A drawing page as the road uses it: where asks go, and its answers. */
export interface DrawFrame {
  post(ask: Ask): void;
  /** Asks whether the page is still there: it answers `{ alive: true }`. Absent where it cannot tell. */
  ping?(): void;
  /** Set once: every answer from the drawing page. */
  onAnswer: (a: Answer) => void;
  /** Set once: the page is gone (its document replaced): nothing asked of it will be answered. */
  onGone: () => void;
  close(): void;
}

/**
 * Opens the browser's drawing page: a hidden frame of the drawing origin, once it said it is
 * there. A crashed frame of another process tells the page nothing: its pulse stops. A document
 * loaded in it again (reloaded, navigated) is another page: the first one is gone.
 */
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
    let pulse: MessagePort | null = null;
    let loads = 0;
    const close = () => {
      win.removeEventListener("message", listen);
      pulse?.close();
      frame.remove();
    };
    const listen = (e: MessageEvent<Answer>) => {
      if (e.origin !== at || e.source !== frame.contentWindow) return;
      if ("ready" in e.data) {
        if (it) return;
        clearTimeout(late);
        pulse = e.ports[0] ?? null;
        const port = pulse;
        const opened: DrawFrame = {
          post: (ask) => frame.contentWindow?.postMessage(ask, at),
          onAnswer: () => {},
          onGone: () => {},
          close,
        };
        if (port) {
          opened.ping = () => port.postMessage(0);
          port.onmessage = () => opened.onAnswer({ alive: true });
        }
        it = opened;
        resolve(it);
      } else it?.onAnswer(e.data);
    };
    frame.addEventListener("load", () => {
      if (++loads > 1) it?.onGone();
    });
    const late = setTimeout(() => {
      close();
      resolve(null);
    }, FRAME_READY_MS);
    win.addEventListener("message", listen);
    frame.src = `${at}${DRAW_PAGE_PATH}`;
    doc.body.append(frame);
  });
}

type Waiting = { file: Blob; rule: SvgSizeRule; losses: number; resolve: (d: DrawnSvg) => void; reject: (e: Error) => void };

/**
 * The one road of every SVG drawn: to the drawing page while it answers, else on this thread.
 * A page that never said it is there is not asked again. One that is lost while drawings wait
 * (its pulse stopped, its document replaced, or no answer for `FRAME_DRAW_MS`) is dropped and a
 * new one opened, and every drawing asked of it is asked again of the new one: a drawing is
 * never failed for its page. The one it was drawing goes last; one that was being drawn each
 * time its page was lost (`DRAW_LOSSES`) fails as "lost".
 */
export class SvgDrawer {
  private frame: Promise<DrawFrame | null> | null = null;
  /** The page drawings are posted to, once open. */
  private current: DrawFrame | null = null;
  private next = 1;
  /** In the order the page draws them: the first is the one it is drawing. */
  private readonly waiting = new Map<number, Waiting>();
  private noFrame = false;
  /** A drawing page opened once: this computer can have one, and one that does not open later is tried again. */
  private hadFrame = false;
  // Runs while drawings wait on the page; every answer starts it again, so drawings queued behind
  // slow ones (ten props of detailed art) are not counted as stuck.
  private stuck: ReturnType<typeof setTimeout> | null = null;
  private pulse: ReturnType<typeof setInterval> | null = null;
  /** Pulses asked on time since the page last said anything. */
  private unanswered = 0;
  /** When the pulse last asked. */
  private pulsedAt = 0;

  constructor(
    private readonly open: () => Promise<DrawFrame | null>,
    private readonly here: (file: Blob, rule: SvgSizeRule) => Promise<DrawnSvg> = drawSvgHere,
    private log?: (text: string) => void,
  ) {}

  /** Where its losses and new pages are told from now on. */
  logTo(log: (text: string) => void): void {
    this.log = log;
  }

  private opened(): Promise<DrawFrame | null> {
    if (this.noFrame) return Promise.resolve(null);
    this.frame ??= this.open().then(
      (f) => {
        if (!f) return this.notOpened();
        this.hadFrame = true;
        f.onAnswer = (a) => this.answer(f, a);
        f.onGone = () => this.lost(f, "its page was replaced");
        this.current = f;
        return f;
      },
      () => this.notOpened(),
    );
    return this.frame;
  }

  /**
   * A drawing page did not open. Only where none ever opened are drawings drawn on this thread
   * from now on; a new one after a loss (a busy computer slow to start it) is tried again later,
   * the drawings waiting for it.
   */
  private notOpened(): Promise<DrawFrame | null> | null {
    if (this.hadFrame) {
      this.log?.(`drawings: a new drawing page did not open; it is tried again in ${REOPEN_MS / 1000} s`);
      return new Promise<void>((r) => setTimeout(r, REOPEN_MS)).then(() => {
        this.frame = null;
        return this.opened();
      });
    }
    this.noFrame = true;
    this.log?.("drawings: the drawing page did not open; drawings are drawn on the page's own thread");
    return null;
  }

  /** Whether drawings are drawn off this thread (known once the drawing page opened or did not). */
  async offThread(): Promise<boolean> {
    return (await this.opened()) !== null;
  }

  private watch(): void {
    if (this.stuck) clearTimeout(this.stuck);
    const page = this.current;
    const waits = this.waiting.size > 0 && page !== null;
    this.stuck = waits ? setTimeout(() => this.lost(page, `nothing was drawn in ${FRAME_DRAW_MS / 1000} s`), FRAME_DRAW_MS) : null;
    if (waits && page.ping && !this.pulse) {
      this.pulsedAt = Date.now();
      this.pulse = setInterval(() => {
        const now = Date.now();
        const onTime = now - this.pulsedAt <= PULSE_MS + PULSE_LATE_MS;
        this.pulsedAt = now;
        // This thread's own timer came late: the page's silence says nothing of it.
        if (onTime && ++this.unanswered > PULSES_MISSED) this.lost(page, "it stopped answering");
        else page.ping?.();
      }, PULSE_MS);
    } else if (!waits) this.calm();
  }

  private calm(): void {
    if (this.pulse) clearInterval(this.pulse);
    this.pulse = null;
    this.unanswered = 0;
  }

  /**
   * The page is lost: it is closed, and what it was asked is asked again of a new one, the
   * drawing it was drawing last (or failed, when it was being drawn each time a page was lost).
   */
  private lost(page: DrawFrame, why: string): void {
    if (page !== this.current) return;
    this.current = null;
    this.frame = null;
    if (this.stuck) clearTimeout(this.stuck);
    this.stuck = null;
    this.calm();
    page.close();
    const first = this.waiting.entries().next();
    if (!first.done) {
      const [id, drawing] = first.value;
      this.waiting.delete(id);
      if (++drawing.losses >= DRAW_LOSSES) drawing.reject(new SvgDrawFailure("lost"));
      else this.waiting.set(id, drawing);
    }
    this.log?.(`drawings: the drawing page was lost (${why}); ${this.waiting.size} drawings are asked again of a new one`);
    for (const id of this.waiting.keys()) void this.send(id);
  }

  private answer(page: DrawFrame, a: Answer): void {
    if (page !== this.current || "ready" in a) return;
    this.unanswered = 0;
    if ("alive" in a) return;
    const w = this.waiting.get(a.id);
    if (!w) return;
    this.waiting.delete(a.id);
    this.watch();
    if (a.bitmap && a.natural) w.resolve({ bitmap: a.bitmap, natural: a.natural });
    else w.reject(new SvgDrawFailure(a.fault ?? "unreadable"));
  }

  /** Posts a waiting drawing to the page open now (or draws it here where none opens). */
  private async send(id: number): Promise<void> {
    let page = await this.opened();
    // Lost while it opened: the next one.
    while (page && page !== this.current) page = await this.opened();
    const w = this.waiting.get(id);
    if (!w) return;
    if (!page) {
      this.waiting.delete(id);
      this.here(w.file, w.rule).then(w.resolve, w.reject);
      return;
    }
    page.post({ id, file: w.file, rule: w.rule });
    if (!this.stuck) this.watch();
  }

  /** The SVG file drawn by `rule`; rejects with `SvgDrawFailure`. */
  draw(file: Blob, rule: SvgSizeRule): Promise<DrawnSvg> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { file, rule, losses: 0, resolve, reject });
      void this.send(id);
    });
  }
}

let shared: SvgDrawer | null = null;

/** The page's one drawer; given the page's log, it tells its losses and new pages there. */
export function svgDrawer(log?: (text: string) => void): SvgDrawer {
  shared ??= new SvgDrawer(() => openDrawFrame());
  if (log) shared.logTo(log);
  return shared;
}
