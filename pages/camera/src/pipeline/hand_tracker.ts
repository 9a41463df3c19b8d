// Hand rescue on the page side: the hand worker (started once, warmed ahead of need), and per
// picture the hand silhouettes drawn from its last answers into a prior over the mask.

import { placement } from "./compose_math";
import { baseWidth, CHAIN_WIDTHS, FINGER_CHAINS, handBox, handsNow, PALM, readHands, type HandAnswer, type HandPrior } from "./hand_math";

/** The worker as the page sees it (a real Worker, or a stand-in in tests). */
export interface WorkerLike {
  postMessage(message: unknown, transfer?: Transferable[]): void;
  terminate(): void;
  onmessage: ((e: MessageEvent) => void) | null;
  onerror: ((e: ErrorEvent | Event) => void) | null;
}

export interface HandDeps {
  /** Starts a hand worker; the CPU delegate when asked. */
  startWorker(): WorkerLike;
  log(line: string): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
  /** A filled 320x180 picture for the warm-up. */
  warmPicture(): Promise<ImageBitmap | null>;
}

/** One started worker and what it said. */
export class HandWorker {
  ready = false;
  failed: string | null = null;
  private listeners = new Set<(data: Record<string, unknown>) => void>();
  private errorListeners = new Set<(text: string) => void>();

  constructor(readonly worker: WorkerLike) {
    worker.onmessage = (e) => {
      const data = e.data as Record<string, unknown> | null;
      if (!data || typeof data !== "object") return;
      if (data.ready === true) this.ready = true;
      if (typeof data.failed === "string") this.failed = data.failed;
      for (const l of this.listeners) l(data);
    };
    worker.onerror = (e) => {
      const text = (e as ErrorEvent).message || "the hand worker stopped";
      this.failed ??= text;
      for (const l of this.errorListeners) l(text);
    };
  }

  on(fn: (data: Record<string, unknown>) => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }

  onError(fn: (text: string) => void): () => void {
    this.errorListeners.add(fn);
    return () => this.errorListeners.delete(fn);
  }

  end(): void {
    this.worker.terminate();
    this.listeners.clear();
    this.errorListeners.clear();
  }
}

/** The page's one hand worker: warmed at most once per page, then taken by the first tracker. */
export class HandWorkers {
  private warm: HandWorker | null = null;
  private warmedOnce = false;
  private taken = false;

  constructor(private readonly deps: HandDeps) {}

  /**
   * Starts and warms a worker ahead of need (finger fix on); only once per page. Answers the first
   * warm-up reading's milliseconds, or -1 when no worker was warmed or it failed.
   */
  warmUp(): Promise<number> {
    if (this.warmedOnce || this.taken) return Promise.resolve(-1);
    this.warmedOnce = true;
    const hw = new HandWorker(this.deps.startWorker());
    this.warm = hw;
    let answer: (ms: number) => void = () => {};
    const first = new Promise<number>((resolve) => (answer = resolve));
    const forget = () => {
      answer(-1);
      if (this.warm !== hw) return;
      hw.end();
      this.warm = null;
    };
    hw.onError(forget);
    let sent = 0;
    const send = async () => {
      if (this.warm !== hw) return;
      const bitmap = await this.deps.warmPicture();
      if (!bitmap || this.warm !== hw) return bitmap?.close();
      sent += 1;
      hw.worker.postMessage({ bitmap, id: -sent }, [bitmap]);
    };
    hw.on((data) => {
      if (data.failed !== undefined) return forget();
      if (data.ready === true) this.deps.setTimeout(() => void send(), 300);
      else if (typeof data.id === "number" && data.id < 0) {
        answer(Number(data.ms) || 0);
        if (sent < 3) this.deps.setTimeout(() => void send(), 250);
      }
    });
    this.deps.setTimeout(() => {
      if (this.warm === hw && !this.taken) forget();
    }, 300_000);
    return first;
  }

  /** The warm worker when there is one, else a new one. */
  take(): HandWorker {
    this.taken = true;
    const hw = this.warm ?? new HandWorker(this.deps.startWorker());
    this.warm = null;
    return hw;
  }
}

export interface PrepareInput {
  frame: CanvasImageSource & { displayWidth: number; displayHeight: number };
  zoom: number;
  panX: number;
  panY: number;
  cropBox: { x: number; y: number; w: number; h: number } | null;
  width: number;
  height: number;
  now: number;
  every: number;
  personPresent: boolean;
}

type Surface = { canvas: OffscreenCanvas; c: OffscreenCanvasRenderingContext2D };

const ANSWER_TIMEOUT_MS = 1000;

/** Per matte: asks the worker for hands and draws their silhouettes over the mask. */
export class HandTracker {
  private worker: HandWorker | null = null;
  private busy = false;
  private sentAt = new Map<number, number>();
  private requests = 0;
  private prev: HandAnswer | null = null;
  private last: HandAnswer | null = null;
  private pictures = 0;
  private look: Surface | null = null;
  private shapes: Surface | null = null;
  private timer: unknown = null;
  private told = new Set<string>();
  private personLeftAt = -Infinity;
  workerMs = 0;
  prepareMs = 0;

  constructor(
    private readonly workers: HandWorkers,
    private readonly deps: HandDeps,
    private readonly makeSurface: (w: number, h: number) => OffscreenCanvas,
  ) {}

  private once(line: string): void {
    if (this.told.has(line)) return;
    this.told.add(line);
    this.deps.log(line);
  }

  private attach(): HandWorker {
    const hw = this.workers.take();
    hw.on((data) => {
      if (typeof data.failed === "string") {
        console.warn("hand model failed to load", data.failed);
        return;
      }
      if (typeof data.id !== "number" || data.id < 0) return;
      const sent = this.sentAt.get(data.id);
      if (sent === undefined) return;
      this.sentAt.delete(data.id);
      this.free();
      // Asked before the person went away: not about anyone in the picture now.
      if (sent < this.personLeftAt) return;
      this.workerMs = Number(data.ms) || 0;
      this.prev = this.last;
      this.last = { t: sent, hands: readHands(data.landmarks) };
    });
    hw.onError((text) => {
      // A dead worker answers nothing more: without this the slot stays taken for good.
      this.once(`hand rescue: the hand worker stopped (${text}); hands are no longer rescued`);
      this.free();
      hw.end();
    });
    return hw;
  }

  private free(): void {
    this.busy = false;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
  }

  private surface(s: Surface | null, w: number, h: number): Surface {
    if (s && s.canvas.width === w && s.canvas.height === h) return s;
    const canvas = this.makeSurface(w, h);
    return { canvas, c: canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D };
  }

  prepare(p: PrepareInput): HandPrior | null {
    const start = this.deps.now();
    this.worker ??= this.attach();
    const hw = this.worker;
    if (!hw.ready || hw.failed !== null) return null;
    this.look = this.surface(this.look, p.width, p.height);
    this.shapes = this.surface(this.shapes, p.width, p.height);
    const m = this.pictures++;
    if (!p.personPresent) {
      this.prev = null;
      this.last = null;
      this.personLeftAt = p.now;
      return null;
    }
    if (!this.busy && m % p.every === 0) this.ask(hw, p);
    const fw = p.frame.displayWidth;
    const fh = p.frame.displayHeight;
    const pl = placement(fw, fh, p.zoom, p.panX, p.panY, p.cropBox);
    const k = p.width / 1280;
    const { c } = this.look;
    // Where the webcam picture does not reach (a crop box, a pan) no earlier picture may show.
    c.clearRect(0, 0, p.width, p.height);
    c.drawImage(p.frame, pl.dx * k, pl.dy * k, pl.dw * k, pl.dh * k);
    const full = m % 8 === 0 ? c.getImageData(0, 0, p.width, p.height).data : null;
    const hands = handsNow(this.prev, this.last, p.now).map((hand) =>
      hand.map((q) => ({ x: (pl.dx + q.x * pl.dw) * k, y: (pl.dy + q.y * pl.dh) * k })),
    );
    const none = (): HandPrior => ({ prior: new Float32Array(0), tex: new Uint8ClampedArray(0), bx: 0, by: 0, bw: 0, bh: 0, full, hands: 0 });
    if (hands.length === 0) return none();
    const box = handBox(hands, p.width, p.height);
    if (!box) return none();
    const s = this.shapes.c;
    s.clearRect(0, 0, p.width, p.height);
    s.fillStyle = "#fff";
    s.strokeStyle = "#fff";
    s.lineCap = "round";
    s.lineJoin = "round";
    for (const hand of hands) {
      const base = baseWidth(hand);
      s.beginPath();
      PALM.forEach((i, n) => (n === 0 ? s.moveTo(hand[i].x, hand[i].y) : s.lineTo(hand[i].x, hand[i].y)));
      s.closePath();
      s.fill();
      FINGER_CHAINS.forEach((chain, n) => {
        s.lineWidth = base * CHAIN_WIDTHS[n];
        s.beginPath();
        chain.forEach((i, j) => (j === 0 ? s.moveTo(hand[i].x, hand[i].y) : s.lineTo(hand[i].x, hand[i].y)));
        s.stroke();
      });
    }
    const shape = s.getImageData(box.bx, box.by, box.bw, box.bh).data;
    const prior = new Float32Array(box.bw * box.bh);
    for (let i = 0; i < prior.length; i += 1) prior[i] = shape[i * 4 + 3] / 255;
    let tex: Uint8ClampedArray;
    if (full) {
      tex = new Uint8ClampedArray(box.bw * box.bh * 4);
      for (let y = 0; y < box.bh; y += 1) {
        const from = ((box.by + y) * p.width + box.bx) * 4;
        tex.set(full.subarray(from, from + box.bw * 4), y * box.bw * 4);
      }
    } else {
      tex = c.getImageData(box.bx, box.by, box.bw, box.bh).data;
    }
    this.prepareMs = this.deps.now() - start;
    return { prior, tex, ...box, full, hands: hands.length };
  }

  private ask(hw: HandWorker, p: PrepareInput): void {
    const id = ++this.requests;
    this.busy = true;
    this.sentAt.set(id, p.now);
    // A hung worker must not hold the slot: after the time-out the next picture may ask again.
    this.timer = this.deps.setTimeout(() => {
      if (!this.sentAt.has(id)) return;
      this.sentAt.delete(id);
      this.once(`hand rescue: the hand worker did not answer within ${ANSWER_TIMEOUT_MS / 1000} s; asking again`);
      this.free();
    }, ANSWER_TIMEOUT_MS);
    const w = 320;
    const h = Math.max(1, Math.round((320 * p.frame.displayHeight) / p.frame.displayWidth));
    createImageBitmap(p.frame as ImageBitmapSource, { resizeWidth: w, resizeHeight: h }).then(
      (bitmap) => hw.worker.postMessage({ bitmap, id }, [bitmap]),
      () => {
        this.sentAt.delete(id);
        this.free();
      },
    );
  }
}
