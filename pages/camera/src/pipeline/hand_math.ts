// Hand rescue over plain arrays: where hand points land, their silhouette strokes, and adding to
// the mask the silhouette pixels that look like the teacher's skin and unlike the room.

export interface Point {
  x: number;
  y: number;
}
/** One answer of the hand worker: 21 points per hand in 0..1 of the picture, and when it was asked. */
export interface HandAnswer {
  t: number;
  hands: Point[][];
}

/** The prepared hand prior over the box around all hands, in mask pixels. */
export interface HandPrior {
  prior: Float32Array;
  /** Webcam colours (RGBA) over the box. */
  tex: Uint8ClampedArray;
  bx: number;
  by: number;
  bw: number;
  bh: number;
  /** The whole webcam picture at mask size, when read this picture. */
  full: Uint8ClampedArray | null;
  hands: number;
}

export const FINGER_CHAINS: readonly (readonly number[])[] = [
  [1, 2, 3, 4],
  [5, 6, 7, 8],
  [9, 10, 11, 12],
  [13, 14, 15, 16],
  [17, 18, 19, 20],
];
export const CHAIN_WIDTHS: readonly number[] = [1.15, 1, 1.02, 0.95, 0.82].map((w) => w * 0.88);
export const PALM: readonly number[] = [0, 1, 5, 9, 13, 17];

/** The hands now: the last answer moved forward along its motion since the one before. */
export function handsNow(prev: HandAnswer | null, last: HandAnswer | null, now: number): Point[][] {
  if (!last) return [];
  if (!prev || prev.hands.length !== last.hands.length || prev.t >= last.t) return last.hands;
  const k = Math.min(1.6, (now - last.t) / (last.t - prev.t));
  return last.hands.map((hand, h) =>
    hand.map((p, i) => {
      const q = prev.hands[h][i];
      return q ? { x: p.x + (p.x - q.x) * k, y: p.y + (p.y - q.y) * k } : p;
    }),
  );
}

/** Base stroke width of one hand in mask pixels. */
export const baseWidth = (hand: Point[]) => Math.max(1.5, Math.hypot(hand[5].x - hand[17].x, hand[5].y - hand[17].y) / 3.6);

/** The box of all points grown by 8 pixels and clamped; null when narrower or lower than 2. */
export function handBox(hands: Point[][], w: number, h: number): { bx: number; by: number; bw: number; bh: number } | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const hand of hands)
    for (const p of hand) {
      x0 = Math.min(x0, p.x);
      y0 = Math.min(y0, p.y);
      x1 = Math.max(x1, p.x);
      y1 = Math.max(y1, p.y);
    }
  const bx = Math.max(0, Math.floor(x0 - 8));
  const by = Math.max(0, Math.floor(y0 - 8));
  const bw = Math.min(w, Math.ceil(x1 + 8)) - bx;
  const bh = Math.min(h, Math.ceil(y1 + 8)) - by;
  return bw < 2 || bh < 2 ? null : { bx, by, bw, bh };
}

/** The room behind the teacher, learnt from pixels that are surely room. */
export class RoomPlate {
  rgb = new Float32Array(0);
  known = new Uint8Array(0);

  learn(mask: Float32Array, full: Uint8ClampedArray, w: number, h: number, prior: HandPrior): void {
    const n = w * h;
    if (this.known.length !== n) {
      this.rgb = new Float32Array(n * 3);
      this.known = new Uint8Array(n);
    }
    const inBox = (x: number, y: number) =>
      prior.hands > 0 && x >= prior.bx && x < prior.bx + prior.bw && y >= prior.by && y < prior.by + prior.bh;
    for (let i = 0; i < n; i += 1) {
      if (mask[i] >= 0.05) continue;
      const x = i % w;
      if (inBox(x, (i - x) / w)) continue;
      for (let c = 0; c < 3; c += 1) {
        const v = full[i * 4 + c];
        this.rgb[i * 3 + c] = this.known[i] ? this.rgb[i * 3 + c] + 0.3 * (v - this.rgb[i * 3 + c]) : v;
      }
      this.known[i] = 1;
    }
  }
}

/** Adds hand pixels to the mask (in place); answers how many were added. */
export function mergeHands(mask: Float32Array, w: number, h: number, prior: HandPrior, plate: RoomPlate): number {
  if (prior.full) plate.learn(mask, prior.full, w, h, prior);
  if (prior.hands === 0) return 0;
  const { bx, by, bw, bh, tex } = prior;
  let r = 0;
  let g = 0;
  let b = 0;
  let n = 0;
  for (let y = 0; y < bh; y += 1)
    for (let x = 0; x < bw; x += 1) {
      const k = y * bw + x;
      if (prior.prior[k] > 0.6 && mask[(by + y) * w + bx + x] > 0.8) {
        r += tex[k * 4];
        g += tex[k * 4 + 1];
        b += tex[k * 4 + 2];
        n += 1;
      }
    }
  if (n < 12) return 0;
  r /= n;
  g /= n;
  b /= n;
  let added = 0;
  const plateKnown = plate.known.length === w * h;
  for (let y = 0; y < bh; y += 1)
    for (let x = 0; x < bw; x += 1) {
      const k = y * bw + x;
      const i = (by + y) * w + bx + x;
      const p = prior.prior[k];
      if (p < 0.5 || mask[i] >= 0.6) continue;
      const R = tex[k * 4];
      const G = tex[k * 4 + 1];
      const B = tex[k * 4 + 2];
      const skin = Math.hypot(R - r, G - g, B - b);
      if (skin > 58 || R < G + 8) continue;
      if (plateKnown && plate.known[i]) {
        const room = Math.hypot(R - plate.rgb[i * 3], G - plate.rgb[i * 3 + 1], B - plate.rgb[i * 3 + 2]);
        if (skin > 0.85 * room) continue;
      }
      mask[i] = Math.max(mask[i], 0.35 + 0.6 * p);
      added += 1;
    }
  return added;
}

/** A worker answer of any shape as hands of 21 finite points; anything else is no hands. */
export function readHands(landmarks: unknown): Point[][] {
  if (!Array.isArray(landmarks)) return [];
  const hands: Point[][] = [];
  for (const hand of landmarks) {
    if (!Array.isArray(hand) || hand.length < 21) continue;
    const pts = hand.slice(0, 21).map((p) => ({ x: Number((p as Point)?.x), y: Number((p as Point)?.y) }));
    if (pts.every((p) => Number.isFinite(p.x) && Number.isFinite(p.y))) hands.push(pts);
  }
  return hands;
}
