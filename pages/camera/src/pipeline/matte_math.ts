// The matte's clean-up over plain arrays: temporal smoothing, islands, body fill, the soft edge
// and the ghost veto. Kept apart from the canvas so it runs without a browser.

import type { Level } from "./cutout_engine";
import { LEVEL_INFO } from "./cutout_engine";

/** A mask value as a number in 0..1; NaN and anything outside are clamped. */
export const clean01 = (v: number) => (v > 0 ? (v < 1 ? v : 1) : 0);

/** Share of pixels that flipped by more than 0.5, over every 7th pixel. */
export function motion(mask: Float32Array, prev: Float32Array): number {
  let count = 0;
  for (let i = 0; i < mask.length; i += 7) if (Math.abs(mask[i] - prev[i]) > 0.5) count += 1;
  return count / (mask.length / 7);
}

/** Blends the new mask into `prev`; answers the old-value weight used. */
export function smooth(prev: Float32Array, mask: Float32Array, level: Level): number {
  const p = LEVEL_INFO[level].weight * (motion(mask, prev) > 0.006 ? 0.35 : 1);
  for (let i = 0; i < prev.length; i += 1) prev[i] += (1 - p) * (mask[i] - prev[i]);
  return p;
}

/** Share of every 3rd value above 0.5. */
export function presenceOf(values: Float32Array): number {
  let n = 0;
  let above = 0;
  for (let i = 0; i < values.length; i += 3) {
    n += 1;
    if (values[i] > 0.5) above += 1;
  }
  return n > 0 ? above / n : 0;
}

/** A person is in the mask: more than 3 % of every 16th value above 0.5. */
export function personPresent(values: Float32Array): boolean {
  let n = 0;
  let above = 0;
  for (let i = 0; i < values.length; i += 16) {
    n += 1;
    if (values[i] > 0.5) above += 1;
  }
  return n > 0 && above / n > 0.03;
}

/** `a` while it has at least `n` entries, else a longer array that starts with a copy of it. */
function atLeast<T extends Int32Array | Uint8Array>(a: T, n: number, make: (n: number) => T): T {
  if (a.length >= n) return a;
  const b = make(Math.max(n, a.length * 2));
  b.set(a);
  return b;
}

/** Square dilation of cell marks by `r` cells, as a row pass then a column pass. */
function growCells(marks: Uint8Array, tmp: Uint8Array, out: Uint8Array, cw: number, ch: number, r: number): void {
  for (let cy = 0; cy < ch; cy += 1) {
    const row = cy * cw;
    for (let cx = 0; cx < cw; cx += 1) {
      let any = 0;
      const x1 = Math.min(cw - 1, cx + r);
      for (let x = Math.max(0, cx - r); x <= x1 && !any; x += 1) any = marks[row + x];
      tmp[row + cx] = any;
    }
  }
  for (let cy = 0; cy < ch; cy += 1) {
    const y0 = Math.max(0, cy - r);
    const y1 = Math.min(ch - 1, cy + r);
    for (let cx = 0; cx < cw; cx += 1) {
      let any = 0;
      for (let y = y0; y <= y1 && !any; y += 1) any = tmp[y * cw + cx];
      out[cy * cw + cx] = any;
    }
  }
}

/**
 * Working memory of the island removal, kept while the size stays. The labels carry a one-pixel
 * frame of -1, so the flood needs no bounds checks and no division per pixel.
 */
export class Islands {
  private labels = new Int32Array(0);
  private stack = new Int32Array(0);
  private area = new Int32Array(0);
  private box = new Int32Array(0);
  private near = new Int32Array(0);
  private keep = new Uint8Array(0);
  private marks = new Uint8Array(0);
  private grown = new Uint8Array(0);
  private tmp = new Uint8Array(0);
  private w = 0;
  private h = 0;

  /** Keeps the body and what belongs to it; clears specks far from it. In place. */
  remove(v: Float32Array, w: number, h: number): void {
    const n = w * h;
    const W = w + 2;
    const cw = Math.ceil(w / 8);
    const ch = Math.ceil(h / 8);
    if (this.w !== w || this.h !== h) {
      this.w = w;
      this.h = h;
      this.labels = new Int32Array(W * (h + 2)).fill(-1);
      this.stack = new Int32Array(n);
      this.marks = new Uint8Array(cw * ch);
      this.grown = new Uint8Array(cw * ch);
      this.tmp = new Uint8Array(cw * ch);
    }
    const labels = this.labels;
    const stack = this.stack;
    // 0: person, not yet labelled; -1: room (and the frame).
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      const i0 = y * w;
      for (let x = 0; x < w; x += 1) labels[p0 + x] = v[i0 + x] >= 0.5 ? 0 : -1;
    }
    let area = this.area;
    let next = 1;
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      for (let x = 0; x < w; x += 1) {
        const start = p0 + x;
        if (labels[start] !== 0) continue;
        const id = next++;
        let top = 0;
        stack[top++] = start;
        labels[start] = id;
        let a = 0;
        while (top > 0) {
          const p = stack[--top];
          a += 1;
          // The four neighbours, written out: this runs for every person pixel.
          if (labels[p - 1] === 0) {
            labels[p - 1] = id;
            stack[top++] = p - 1;
          }
          if (labels[p + 1] === 0) {
            labels[p + 1] = id;
            stack[top++] = p + 1;
          }
          if (labels[p - W] === 0) {
            labels[p - W] = id;
            stack[top++] = p - W;
          }
          if (labels[p + W] === 0) {
            labels[p + W] = id;
            stack[top++] = p + W;
          }
        }
        area = this.area = atLeast(area, id + 1, (k) => new Int32Array(k));
        area[id] = a;
      }
    }
    if (next === 1) {
      v.fill(0);
      return;
    }
    let main = 1;
    for (let id = 2; id < next; id += 1) if (area[id] > area[main]) main = id;
    // Each component's box (x0, y0, x1, y1) and the 8x8 cells the body touches.
    const box = (this.box = atLeast(this.box, next * 4, (k) => new Int32Array(k)));
    for (let id = 1; id < next; id += 1) {
      box[id * 4] = w;
      box[id * 4 + 1] = h;
      box[id * 4 + 2] = -1;
      box[id * 4 + 3] = -1;
    }
    const marks = this.marks;
    marks.fill(0);
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      const cellRow = (y >> 3) * cw;
      for (let x = 0; x < w; x += 1) {
        const id = labels[p0 + x];
        if (id <= 0) continue;
        const b = id * 4;
        if (x < box[b]) box[b] = x;
        if (y < box[b + 1]) box[b + 1] = y;
        if (x > box[b + 2]) box[b + 2] = x;
        box[b + 3] = y;
        if (id === main) marks[cellRow + (x >> 3)] = 1;
      }
    }
    const grown = this.grown;
    growCells(marks, this.tmp, grown, cw, ch, 5);
    const keep = (this.keep = atLeast(this.keep, next, (k) => new Uint8Array(k)));
    const mainHeight = box[main * 4 + 3] - box[main * 4 + 1] + 1;
    let dropped = false;
    if (next > 2) {
      const near = (this.near = atLeast(this.near, next, (k) => new Int32Array(k)));
      near.fill(0, 0, next);
      for (let y = 0; y < h; y += 1) {
        const p0 = (y + 1) * W + 1;
        const cellRow = (y >> 3) * cw;
        for (let x = 0; x < w; x += 1) {
          const id = labels[p0 + x];
          if (id > 0 && grown[cellRow + (x >> 3)]) near[id] += 1;
        }
      }
      for (let id = 1; id < next; id += 1) {
        const height = box[id * 4 + 3] - box[id * 4 + 1] + 1;
        keep[id] =
          id === main || (area[id] >= 0.15 * area[main] && height >= 0.4 * mainHeight) || near[id] * 2 >= area[id] ? 1 : 0;
        if (!keep[id]) dropped = true;
      }
    } else keep[1] = 1;
    if (dropped) {
      for (let id = 1; id < next; id += 1) {
        if (keep[id]) continue;
        const y0 = Math.max(0, box[id * 4 + 1] - 2);
        const y1 = Math.min(h - 1, box[id * 4 + 3] + 2);
        const x0 = Math.max(0, box[id * 4] - 2);
        const x1 = Math.min(w - 1, box[id * 4 + 2] + 2);
        for (let y = y0; y <= y1; y += 1)
          for (let x = x0; x <= x1; x += 1) {
            const l = labels[(y + 1) * W + 1 + x];
            const i = y * w + x;
            if (l === id || (l === -1 && v[i] < 0.5)) v[i] = 0;
          }
      }
    }
    // Room pixels away from every kept component's cells go to 0.
    marks.fill(0);
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      const cellRow = (y >> 3) * cw;
      for (let x = 0; x < w; x += 1) {
        const id = labels[p0 + x];
        if (id > 0 && keep[id]) marks[cellRow + (x >> 3)] = 1;
      }
    }
    growCells(marks, this.tmp, grown, cw, ch, 1);
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      const i0 = y * w;
      const cellRow = (y >> 3) * cw;
      for (let x = 0; x < w; x += 1) if (labels[p0 + x] === -1 && !grown[cellRow + (x >> 3)]) v[i0 + x] = 0;
    }
  }
}

/** Closes gaps inside the body and fills holes that were body a moment ago. */
export class BodyFill {
  private memory = new Float32Array(0);
  private out = new Float32Array(0);
  /** With a one-pixel frame: 0 body or frame, 1 room not yet reached, 2 reached. */
  private state = new Uint8Array(0);
  private queue = new Int32Array(0);
  private between = new Uint8Array(0);
  private lastUp = new Int32Array(0);
  private w = 0;
  private h = 0;

  /** A copy of `input` with enclosed gaps and holes filled; the copy is reused between calls. */
  run(input: Float32Array, w: number, h: number): Float32Array {
    const n = w * h;
    const W = w + 2;
    if (this.w !== w || this.h !== h) {
      this.w = w;
      this.h = h;
      this.memory = new Float32Array(n);
      this.out = new Float32Array(n);
      this.state = new Uint8Array(W * (h + 2));
      this.queue = new Int32Array(n);
      this.between = new Uint8Array(n);
      this.lastUp = new Int32Array(w);
    }
    const out = this.out;
    out.set(input);
    const s = Math.max(4, Math.round(w * 0.12));
    // Pixels with a solid (>= 0.75) pixel within s on both sides, along the row and then along
    // the column, lift towards the body. The columns go row by row: first downwards, keeping
    // the last solid row of each column, then upwards.
    const between = this.between;
    for (let y = 0; y < h; y += 1) {
      const i0 = y * w;
      let last = -1e9;
      for (let x = 0; x < w; x += 1) {
        if (input[i0 + x] >= 0.75) last = x;
        between[i0 + x] = x - last <= s ? 1 : 0;
      }
      last = 1e9;
      for (let x = w - 1; x >= 0; x -= 1) {
        if (input[i0 + x] >= 0.75) last = x;
        if (last - x > s) between[i0 + x] = 0;
      }
    }
    const lastSolid = this.lastUp;
    lastSolid.fill(-1e9);
    for (let y = 0; y < h; y += 1) {
      const i0 = y * w;
      for (let x = 0; x < w; x += 1) {
        if (input[i0 + x] >= 0.75) lastSolid[x] = y;
        if (y - lastSolid[x] > s) between[i0 + x] = 0;
      }
    }
    lastSolid.fill(1e9);
    for (let y = h - 1; y >= 0; y -= 1) {
      const i0 = y * w;
      for (let x = 0; x < w; x += 1) {
        const i = i0 + x;
        const v = input[i];
        if (v >= 0.75) lastSolid[x] = y;
        if (between[i] === 1 && lastSolid[x] - y <= s && v > 0.15 && v < 0.75) out[i] = Math.max(v, Math.min(1, (v - 0.15) / 0.25));
      }
    }
    // Holes: regions below 0.5 that the border cannot reach.
    const state = this.state;
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      const i0 = y * w;
      for (let x = 0; x < w; x += 1) state[p0 + x] = out[i0 + x] < 0.5 ? 1 : 0;
    }
    const queue = this.queue;
    // Breadth first, left, right, up, down: a hole's pixels come in the same order every time.
    const flood = (start: number): number => {
      let head = 0;
      let tail = 0;
      queue[tail++] = start;
      state[start] = 2;
      while (head < tail) {
        const p = queue[head++];
        if (state[p - 1] === 1) {
          state[p - 1] = 2;
          queue[tail++] = p - 1;
        }
        if (state[p + 1] === 1) {
          state[p + 1] = 2;
          queue[tail++] = p + 1;
        }
        if (state[p - W] === 1) {
          state[p - W] = 2;
          queue[tail++] = p - W;
        }
        if (state[p + W] === 1) {
          state[p + W] = 2;
          queue[tail++] = p + W;
        }
      }
      return tail;
    };
    const fromBorder = (p: number) => {
      if (state[p] === 1) flood(p);
    };
    for (let x = 0; x < w; x += 1) {
      fromBorder(W + 1 + x);
      fromBorder(h * W + 1 + x);
    }
    for (let y = 0; y < h; y += 1) {
      fromBorder((y + 1) * W + 1);
      fromBorder((y + 1) * W + w);
    }
    const memory = this.memory;
    for (let y = 0; y < h; y += 1) {
      const p0 = (y + 1) * W + 1;
      for (let x = 0; x < w; x += 1) {
        if (state[p0 + x] !== 1) continue;
        const size = flood(p0 + x);
        if (size > 0.07 * n) continue;
        let remembered = 0;
        for (let k = 0; k < size; k += 1) {
          const p = queue[k];
          const py = ((p / W) | 0) - 1;
          remembered += memory[p - (py + 1) * W - 1 + py * w];
        }
        if (remembered / size < 0.5) continue;
        for (let k = 0; k < size; k += 1) {
          const p = queue[k];
          const py = ((p / W) | 0) - 1;
          const px = p - (py + 1) * W - 1;
          out[py * w + px] = 1;
          for (let yy = Math.max(0, py - 2); yy <= Math.min(h - 1, py + 2); yy += 1)
            for (let xx = Math.max(0, px - 2); xx <= Math.min(w - 1, px + 2); xx += 1) {
              const j = yy * w + xx;
              if (input[j] >= 0.5 && out[j] < 0.95) out[j] = 0.95;
            }
        }
      }
    }
    for (let i = 0; i < n; i += 1) memory[i] = input[i] >= 0.75 ? 1 : memory[i] * 0.92;
    return out;
  }
}

/** A 7-wide running mean, horizontally then vertically, edges clamped. In place. */
export function boxBlur7(v: Float32Array, w: number, h: number, tmp = new Float32Array(v.length), sums = new Float64Array(w)): void {
  for (let y = 0; y < h; y += 1) {
    const base = y * w;
    let sum = 0;
    for (let k = -3; k <= 3; k += 1) sum += v[base + Math.min(w - 1, Math.max(0, k))];
    for (let x = 0; x < w; x += 1) {
      tmp[base + x] = sum / 7;
      sum += v[base + Math.min(w - 1, x + 4)] - v[base + Math.max(0, x - 3)];
    }
  }
  // Down the columns, a row at a time: one running sum per column.
  sums.fill(0, 0, w);
  for (let k = -3; k <= 3; k += 1) {
    const row = Math.min(h - 1, Math.max(0, k)) * w;
    for (let x = 0; x < w; x += 1) sums[x] += tmp[row + x];
  }
  for (let y = 0; y < h; y += 1) {
    const base = y * w;
    const add = Math.min(h - 1, y + 4) * w;
    const drop = Math.max(0, y - 3) * w;
    for (let x = 0; x < w; x += 1) {
      v[base + x] = sums[x] / 7;
      sums[x] += tmp[add + x] - tmp[drop + x];
    }
  }
}

export interface EdgeShape {
  width: number;
  threshold: number;
  hair: number;
}

/** The edge's width and threshold from the sliders, the level and the soft edge. */
export function edgeShape(autoSmooth: number, autoEdge: number, autoHair: number, level: Level, soft: boolean): EdgeShape {
  let width = 0.16 + (autoSmooth / 100) * 0.24;
  if (level === "fast" || level === "lightest") width += 0.06;
  if (soft) width += 0.22;
  return { width, threshold: 0.52 - autoEdge * 0.03, hair: autoHair };
}

/** The alpha byte of one value. */
export function edgeAlpha(t: number, e: EdgeShape): number {
  let a =
    t < e.threshold
      ? 0.5 - (0.5 * (e.threshold - t)) / (e.width / 2 + (e.hair / 100) * 0.3)
      : 0.5 + (0.5 * (t - e.threshold)) / (e.width / 2);
  a = a > 0 ? (a < 1 ? a : 1) : 0;
  return Math.round(a * a * (3 - 2 * a) * 255);
}

const STEPS = 4096;

/** Alpha bytes of one edge shape over 0..1 in 4096 steps: one look-up per pixel. */
export class EdgeTable {
  private key = "";
  private table = new Uint8Array(STEPS + 1);

  alpha(values: Float32Array, e: EdgeShape, out: Uint8ClampedArray): void {
    const key = `${e.width}|${e.threshold}|${e.hair}`;
    if (key !== this.key) {
      this.key = key;
      for (let k = 0; k <= STEPS; k += 1) this.table[k] = edgeAlpha(k / STEPS, e);
    }
    const t = this.table;
    for (let i = 0; i < values.length; i += 1) {
      const v = values[i];
      out[i * 4 + 3] = t[v > 0 ? (v < 1 ? Math.round(v * STEPS) : STEPS) : 0];
    }
  }
}

/**
 * Ghost veto for a picture without its own mask: matte pixels whose colour clearly differs from
 * the room around them are stamped; one that looks like the room again soon after keeps a
 * quarter of its alpha. Answers whether any alpha changed.
 */
export function ghostVeto(
  rgba: Uint8ClampedArray | Uint8Array,
  alpha: Uint8ClampedArray | Uint8Array,
  stamps: Int32Array,
  w: number,
  h: number,
  pictureNo: number,
): boolean {
  const n = w * h;
  // Box sums (29x29) of the room's colours and of its weight, through summed-area tables.
  const W1 = w + 1;
  const sums = [new Float64Array(W1 * (h + 1)), new Float64Array(W1 * (h + 1)), new Float64Array(W1 * (h + 1)), new Float64Array(W1 * (h + 1))];
  for (let y = 0; y < h; y += 1)
    for (let x = 0; x < w; x += 1) {
      const i = y * w + x;
      const room = alpha[i * 4 + 3] < 13 ? 1 : 0;
      const k = (y + 1) * W1 + x + 1;
      for (let c = 0; c < 4; c += 1) {
        const val = c === 3 ? room : room * rgba[i * 4 + c];
        sums[c][k] = val + sums[c][k - 1] + sums[c][k - W1] - sums[c][k - W1 - 1];
      }
    }
  const box = (t: Float64Array, x0: number, y0: number, x1: number, y1: number) =>
    t[y1 * W1 + x1] - t[y0 * W1 + x1] - t[y1 * W1 + x0] + t[y0 * W1 + x0];
  let changed = false;
  for (let i = 0; i < n; i += 1) {
    const a = alpha[i * 4 + 3];
    if (a < 38) continue;
    const x = i % w;
    const y = (i - x) / w;
    const x0 = Math.max(0, x - 14);
    const y0 = Math.max(0, y - 14);
    const x1 = Math.min(w, x + 15);
    const y1 = Math.min(h, y + 15);
    const weight = box(sums[3], x0, y0, x1, y1);
    if (weight < 12) continue;
    let most = 0;
    for (let c = 0; c < 3; c += 1) most = Math.max(most, Math.abs(rgba[i * 4 + c] - box(sums[c], x0, y0, x1, y1) / weight));
    if (most > 45) stamps[i] = pictureNo;
    else if (most < 18 && stamps[i] > 0 && pictureNo - stamps[i] <= 4) {
      const kept = Math.round(a / 4);
      if (kept !== a) {
        alpha[i * 4 + 3] = kept;
        changed = true;
      }
    }
  }
  return changed;
}
