import { afterEach, describe, expect, it, vi } from "vitest";
import { CHAIN_WIDTHS, FINGER_CHAINS, baseWidth, handBox, handsNow, mergeHands, readHands, RoomPlate, type HandPrior, type Point } from "./hand_math";
import { HandTracker, HandWorkers, type HandDeps, type WorkerLike } from "./hand_tracker";

// An open right hand as the hand landmarker answered it for a raised hand (21 points, 0..1 of a
// 1280x720 picture), the wrist low and the fingers up.
const RAISED_HAND: Point[] = [
  [0.7, 0.62], [0.665, 0.59], [0.645, 0.55], [0.635, 0.515], [0.628, 0.485],
  [0.683, 0.49], [0.678, 0.44], [0.675, 0.41], [0.673, 0.385],
  [0.7, 0.485], [0.7, 0.43], [0.7, 0.395], [0.7, 0.37],
  [0.716, 0.49], [0.72, 0.44], [0.722, 0.41], [0.724, 0.39],
  [0.73, 0.505], [0.738, 0.47], [0.742, 0.448], [0.745, 0.43],
].map(([x, y]) => ({ x, y }));

const W = 256;
const H = 144;
const SKIN = [205, 150, 120];

/** The prior of the hand as the tracker would draw it: palm and finger strokes, rasterised here. */
function priorOf(hand: Point[], colour: (x: number, y: number) => number[]): HandPrior {
  const pts = hand.map((p) => ({ x: p.x * W, y: p.y * H }));
  const box = handBox([pts], W, H)!;
  const prior = new Float32Array(box.bw * box.bh);
  const tex = new Uint8ClampedArray(box.bw * box.bh * 4);
  const base = baseWidth(pts);
  const dist = (p: Point, a: Point, b: Point) => {
    const dx = b.x - a.x;
    const dy = b.y - a.y;
    const t = Math.max(0, Math.min(1, ((p.x - a.x) * dx + (p.y - a.y) * dy) / (dx * dx + dy * dy || 1)));
    return Math.hypot(p.x - a.x - t * dx, p.y - a.y - t * dy);
  };
  for (let y = 0; y < box.bh; y++)
    for (let x = 0; x < box.bw; x++) {
      const p = { x: box.bx + x + 0.5, y: box.by + y + 0.5 };
      let inside = Math.hypot(p.x - pts[9].x, p.y - pts[9].y) < base * 1.6;
      FINGER_CHAINS.forEach((chain, n) => {
        for (let k = 1; k < chain.length; k++) if (dist(p, pts[chain[k - 1]], pts[chain[k]]) <= (base * CHAIN_WIDTHS[n]) / 2) inside = true;
      });
      const i = y * box.bw + x;
      prior[i] = inside ? 1 : 0;
      tex.set([...colour(box.bx + x, box.by + y), 255], i * 4);
    }
  return { prior, tex, ...box, full: null, hands: 1 };
}

/** The segmenter kept the palm (mask 0.9) and lost the fingers. */
function maskWithPalm(hand: Point[]): Float32Array {
  const m = new Float32Array(W * H).fill(0);
  const c = { x: hand[9].x * W, y: hand[9].y * H };
  for (let y = 0; y < H; y++) for (let x = 0; x < W; x++) if (Math.hypot(x - c.x, y - c.y) < 6) m[y * W + x] = 0.9;
  return m;
}

describe("merging hands into the mask", () => {
  const tip = (hand: Point[]) => Math.round(hand[12].y * H + 1) * W + Math.round(hand[12].x * W);

  it("adds the lost fingers where they look like the skin the segmenter kept", () => {
    const mask = maskWithPalm(RAISED_HAND);
    const added = mergeHands(mask, W, H, priorOf(RAISED_HAND, () => SKIN), new RoomPlate());
    expect(added).toBeGreaterThan(20);
    expect(mask[tip(RAISED_HAND)]).toBeCloseTo(0.95);
  });

  it("adds nothing against a skin-coloured wall whose plate colour is closer than the skin", () => {
    const wall = [200, 152, 124];
    const plate = new RoomPlate();
    // The plate learns the wall from a full picture where the mask says room.
    const full = new Uint8ClampedArray(W * H * 4);
    for (let i = 0; i < W * H; i++) full.set([...wall, 255], i * 4);
    const noHands: HandPrior = { prior: new Float32Array(0), tex: new Uint8ClampedArray(0), bx: 0, by: 0, bw: 0, bh: 0, full, hands: 0 };
    mergeHands(new Float32Array(W * H), W, H, noHands, plate);
    const mask = maskWithPalm(RAISED_HAND);
    // Fingers show the wall (they are not there); the kept palm shows skin.
    const palm = maskWithPalm(RAISED_HAND);
    const prior = priorOf(RAISED_HAND, (x, y) => (palm[y * W + x] > 0.8 ? SKIN : wall));
    expect(mergeHands(mask, W, H, prior, plate)).toBe(0);
  });

  it("needs 12 kept skin pixels, and red above green", () => {
    const none = new Float32Array(W * H);
    expect(mergeHands(none, W, H, priorOf(RAISED_HAND, () => SKIN), new RoomPlate())).toBe(0);
    const green = maskWithPalm(RAISED_HAND);
    expect(mergeHands(green, W, H, priorOf(RAISED_HAND, () => [120, 200, 120]), new RoomPlate())).toBe(0);
  });

  it("moves hands forward between answers at most 1.6 intervals, and reads only whole hands", () => {
    const a = { t: 0, hands: [[{ x: 0.1, y: 0.5 }]] };
    const b = { t: 100, hands: [[{ x: 0.2, y: 0.5 }]] };
    expect(handsNow(a, b, 150)[0][0].x).toBeCloseTo(0.25);
    expect(handsNow(a, b, 1000)[0][0].x).toBeCloseTo(0.36);
    expect(handsNow(null, b, 1000)[0][0].x).toBe(0.2);
    expect(readHands([RAISED_HAND, RAISED_HAND.slice(0, 20), "x", [...RAISED_HAND.slice(0, 20), { x: NaN, y: 0 }]])).toHaveLength(1);
    expect(readHands(null)).toEqual([]);
  });
});

/** A worker stand-in that records what it was sent. */
class FakeWorker implements WorkerLike {
  sent: unknown[] = [];
  ended = false;
  onmessage: ((e: MessageEvent) => void) | null = null;
  onerror: ((e: ErrorEvent | Event) => void) | null = null;
  postMessage(m: unknown): void {
    this.sent.push(m);
  }
  terminate(): void {
    this.ended = true;
  }
  say(data: unknown): void {
    this.onmessage?.({ data } as MessageEvent);
  }
}

function handDeps() {
  const started: FakeWorker[] = [];
  const lines: string[] = [];
  let now = 0;
  const deps: HandDeps = {
    startWorker: () => {
      const w = new FakeWorker();
      started.push(w);
      return w;
    },
    log: (l) => lines.push(l),
    now: () => now,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as number),
    warmPicture: async () => ({ close() {} }) as ImageBitmap,
  };
  return { deps, started, lines, advance: (ms: number) => (now += ms) };
}

describe("the hand worker", () => {
  afterEach(() => {
    vi.useRealTimers();
  });

  it("is warmed with three pictures, once per page, answering the first reading's time", async () => {
    vi.useFakeTimers();
    const { deps, started } = handDeps();
    const workers = new HandWorkers(deps);
    const first = workers.warmUp();
    expect(await workers.warmUp()).toBe(-1);
    expect(started).toHaveLength(1);
    const w = started[0];
    w.say({ ready: true });
    for (let i = 1; i <= 3; i++) {
      await vi.advanceTimersByTimeAsync(300);
      expect(w.sent).toHaveLength(i);
      w.say({ id: -i, landmarks: [], ms: 40 - i });
    }
    expect(await first).toBe(39);
    await vi.advanceTimersByTimeAsync(1000);
    expect((w.sent as { id: number }[]).map((m) => m.id)).toEqual([-1, -2, -3]);
    // The first tracker takes the warm worker; warming again starts none.
    expect(workers.take().worker).toBe(w);
    expect(await workers.warmUp()).toBe(-1);
    expect(started).toHaveLength(1);
  });

  it.each([
    ["fails to load", (w: FakeWorker) => w.say({ failed: "no model" })],
    ["errors", (w: FakeWorker) => w.onerror?.({ message: "out of memory" } as ErrorEvent)],
  ])("ends a worker that %s during the warm-up", async (_name, fail) => {
    const { deps, started } = handDeps();
    const workers = new HandWorkers(deps);
    const first = workers.warmUp();
    fail(started[0]);
    expect(await first).toBe(-1);
    expect(started[0].ended).toBe(true);
    expect(workers.take().worker).not.toBe(started[0]);
  });
});

describe("the hand tracker", () => {
  const surface = () =>
    ({
      width: W,
      height: H,
      getContext: () => ({ clearRect() {}, drawImage() {}, getImageData: (_x: number, _y: number, w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4) }) }),
    }) as unknown as OffscreenCanvas;
  const frame = { displayWidth: 1280, displayHeight: 720 } as unknown as CanvasImageSource & { displayWidth: number; displayHeight: number };
  const input = (now: number, personPresent = true) => ({ frame, zoom: 1, panX: 0, panY: 0, cropBox: null, width: W, height: H, now, every: 2, personPresent });

  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("frees the slot of a worker that does not answer, logs once, and asks again", async () => {
    vi.useFakeTimers();
    vi.stubGlobal("createImageBitmap", async () => ({ close() {} }));
    const { deps, started, lines } = handDeps();
    const tracker = new HandTracker(new HandWorkers(deps), deps, surface);
    tracker.prepare(input(0));
    started[0].say({ ready: true });
    const pictures = () => started[0].sent.length;
    tracker.prepare(input(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(pictures()).toBe(1);
    // Busy: no second picture while the first is out.
    tracker.prepare(input(0));
    tracker.prepare(input(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(pictures()).toBe(1);
    // Every 2nd picture may ask: after each time-out the next even picture asks again.
    for (let round = 0; round < 2; round++) {
      await vi.advanceTimersByTimeAsync(1000);
      tracker.prepare(input(0));
      tracker.prepare(input(0));
      await vi.advanceTimersByTimeAsync(0);
    }
    expect(pictures()).toBe(3);
    expect(lines).toEqual(["hand rescue: the hand worker did not answer within 1 s; asking again"]);
  });

  it("clears its copy of the webcam picture where a later picture does not reach", () => {
    vi.stubGlobal("createImageBitmap", () => new Promise(() => {}));
    // A 2D surface that keeps its pixels: a picture fills its rectangle with the picture's colour.
    const pixels = () => {
      const data = new Uint8ClampedArray(W * H * 4);
      const fill = (x: number, y: number, w: number, h: number, rgba: number[]) => {
        for (let j = Math.max(0, Math.round(y)); j < Math.min(H, Math.round(y + h)); j++)
          for (let i = Math.max(0, Math.round(x)); i < Math.min(W, Math.round(x + w)); i++) data.set(rgba, (j * W + i) * 4);
      };
      const c = {
        clearRect: (x: number, y: number, w: number, h: number) => fill(x, y, w, h, [0, 0, 0, 0]),
        drawImage: (p: { rgba: number[] }, x: number, y: number, w: number, h: number) => fill(x, y, w, h, p.rgba),
        getImageData: (x: number, y: number, w: number, h: number) => {
          const out = new Uint8ClampedArray(w * h * 4);
          for (let j = 0; j < h; j++) out.set(data.subarray(((y + j) * W + x) * 4, ((y + j) * W + x + w) * 4), j * w * 4);
          return { data: out };
        },
      };
      return { width: W, height: H, getContext: () => c } as unknown as OffscreenCanvas;
    };
    const { deps, started } = handDeps();
    const tracker = new HandTracker(new HandWorkers(deps), deps, pixels);
    tracker.prepare(input(0));
    started[0].say({ ready: true });
    const red = { displayWidth: 1280, displayHeight: 720, rgba: [200, 0, 0, 255] } as unknown as typeof frame;
    const blue = { displayWidth: 1280, displayHeight: 720, rgba: [0, 0, 200, 255] } as unknown as typeof frame;
    // The whole picture is read on every 8th picture: first the red one covering all of it, then
    // the blue one cropped to its left quarter, which the placement centres and leaves the left open.
    const at = (full: Uint8ClampedArray | null, x: number) => Array.from(full!.subarray((70 * W + x) * 4, (70 * W + x) * 4 + 4));
    expect(at(tracker.prepare({ ...input(0), frame: red })?.full ?? null, 10)).toEqual([200, 0, 0, 255]);
    for (let i = 0; i < 7; i++) tracker.prepare({ ...input(0), frame: red });
    const full = tracker.prepare({ ...input(0), frame: blue, cropBox: { x: 0, y: 0, w: 0.25, h: 1 } })?.full ?? null;
    expect(at(full, 10)).toEqual([0, 0, 0, 0]);
    expect(at(full, W - 10)).toEqual([0, 0, 200, 255]);
  });

  it("says once that a worker stopped, and does not ask when no person is there", async () => {
    vi.stubGlobal("createImageBitmap", async () => ({ close() {} }));
    const { deps, started, lines } = handDeps();
    const tracker = new HandTracker(new HandWorkers(deps), deps, surface);
    tracker.prepare(input(0));
    started[0].say({ ready: true });
    tracker.prepare(input(0, false));
    tracker.prepare(input(0, false));
    await new Promise((r) => setTimeout(r, 0));
    expect(started[0].sent).toHaveLength(0);
    started[0].onerror?.({ message: "out of memory" } as ErrorEvent);
    started[0].onerror?.({ message: "out of memory" } as ErrorEvent);
    expect(lines).toEqual(["hand rescue: the hand worker stopped (out of memory); hands are no longer rescued"]);
    expect(started[0].ended).toBe(true);
    expect(tracker.prepare(input(0))).toBeNull();
  });
});
