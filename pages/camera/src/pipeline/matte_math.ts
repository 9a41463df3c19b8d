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
 * The runs along the rows of pixels on one side of 0.5, joined where runs of neighbouring rows
 * overlap (4-neighbours): components numbered from 1 in the order of their first pixel.
 */
class RowRuns {
  y = new Int32Array(0);
  x0 = new Int32Array(0);
  x1 = new Int32Array(0);
  /** The component of each run. */
  id = new Int32Array(0);
  private parent = new Int32Array(0);
  count = 0;
  /** One more than the last component's number. */
  next = 1;

  private root(r: number): number {
    const parent = this.parent;
    let q = r;
    while (parent[q] !== q) q = parent[q];
    while (parent[r] !== q) {
      const up = parent[r];
      parent[r] = q;
      r = up;
    }
    return q;
  }

  private add(y: number, x0: number, x1: number): void {
    const k = this.count;
    if (k === this.y.length) {
      const size = k * 2 + 64;
      const more = (a: Int32Array) => {
        const b = new Int32Array(size);
        b.set(a);
        return b;
      };
      this.y = more(this.y);
      this.x0 = more(this.x0);
      this.x1 = more(this.x1);
      this.parent = more(this.parent);
      this.id = new Int32Array(size);
    }
    this.y[k] = y;
    this.x0[k] = x0;
    this.x1[k] = x1;
    this.parent[k] = k;
    this.count = k + 1;
  }

  /** The runs of values at least 0.5 (`person`) or below it. */
  find(v: Float32Array, w: number, h: number, person: boolean): void {
    this.count = 0;
    let prevStart = 0;
    for (let y = 0; y < h; y += 1) {
      const i0 = y * w;
      const rowStart = this.count;
      if (person) {
        for (let x = 0; x < w; x += 1) {
          if (v[i0 + x] < 0.5) continue;
          const x0 = x;
          while (x + 1 < w && v[i0 + x + 1] >= 0.5) x += 1;
          this.add(y, x0, x);
        }
      } else {
        for (let x = 0; x < w; x += 1) {
          if (v[i0 + x] >= 0.5) continue;
          const x0 = x;
          while (x + 1 < w && v[i0 + x + 1] < 0.5) x += 1;
          this.add(y, x0, x);
        }
      }
      const { x0, x1, parent } = this;
      let a = prevStart;
      for (let r = rowStart; r < this.count; r += 1) {
        while (a < rowStart && x1[a] < x0[r]) a += 1;
        for (let b = a; b < rowStart && x0[b] <= x1[r]; b += 1) {
          const ra = this.root(b);
          const rb = this.root(r);
          if (ra < rb) parent[rb] = ra;
          else if (rb < ra) parent[ra] = rb;
        }
      }
      prevStart = rowStart;
    }
    let next = 1;
    const id = this.id;
    for (let r = 0; r < this.count; r += 1) {
      const q = this.root(r);
      id[r] = q === r ? next++ : id[q];
    }
    this.next = next;
  }
}

/**
 * Working memory of the island removal, kept while the size stays. Components are found as
 * runs of person pixels along the rows, joined where runs of neighbouring rows overlap: the
 * work per picture is one pass over the pixels and a little per run.
 */
export class Islands {
  private runs = new RowRuns();
  private area = new Int32Array(0);
  private box = new Int32Array(0);
  private near = new Int32Array(0);
  private keep = new Uint8Array(0);
  private marks = new Uint8Array(0);
  private grown = new Uint8Array(0);
  private tmp = new Uint8Array(0);

  /** Keeps the body and what belongs to it; clears specks far from it. In place. */
  remove(v: Float32Array, w: number, h: number): void {
    const cw = Math.ceil(w / 8);
    const ch = Math.ceil(h / 8);
    if (this.marks.length !== cw * ch) {
      this.marks = new Uint8Array(cw * ch);
      this.grown = new Uint8Array(cw * ch);
      this.tmp = new Uint8Array(cw * ch);
    }
    const found = this.runs;
    found.find(v, w, h, true);
    const runs = found.count;
    if (runs === 0) {
      v.fill(0);
      return;
    }
    // Area and box (x0, y0, x1, y1) of each component.
    const { y: runY, x0: runX0, x1: runX1, id: runId, next } = found;
    const area = (this.area = atLeast(this.area, next, (k) => new Int32Array(k)));
    const box = (this.box = atLeast(this.box, next * 4, (k) => new Int32Array(k)));
    area.fill(0, 0, next);
    for (let id = 1; id < next; id += 1) {
      box[id * 4] = w;
      box[id * 4 + 1] = h;
      box[id * 4 + 2] = -1;
      box[id * 4 + 3] = -1;
    }
    for (let r = 0; r < runs; r += 1) {
      const b = runId[r] * 4;
      area[runId[r]] += runX1[r] - runX0[r] + 1;
      if (runX0[r] < box[b]) box[b] = runX0[r];
      if (runY[r] < box[b + 1]) box[b + 1] = runY[r];
      if (runX1[r] > box[b + 2]) box[b + 2] = runX1[r];
      box[b + 3] = runY[r];
    }
    let main = 1;
    for (let id = 2; id < next; id += 1) if (area[id] > area[main]) main = id;
    const marks = this.marks;
    const grown = this.grown;
    const keep = (this.keep = atLeast(this.keep, next, (k) => new Uint8Array(k)));
    let dropped = false;
    if (next > 2) {
      // The 8x8 cells the body touches, grown by 5 cells; a component mostly inside them is near.
      marks.fill(0);
      for (let r = 0; r < runs; r += 1) {
        if (runId[r] !== main) continue;
        const row = (runY[r] >> 3) * cw;
        for (let c = runX0[r] >> 3; c <= runX1[r] >> 3; c += 1) marks[row + c] = 1;
      }
      growCells(marks, this.tmp, grown, cw, ch, 5);
      const near = (this.near = atLeast(this.near, next, (k) => new Int32Array(k)));
      near.fill(0, 0, next);
      for (let r = 0; r < runs; r += 1) {
        const row = (runY[r] >> 3) * cw;
        const x0 = runX0[r];
        const x1 = runX1[r];
        for (let c = x0 >> 3; c <= x1 >> 3; c += 1)
          if (grown[row + c]) near[runId[r]] += Math.min(x1, c * 8 + 7) - Math.max(x0, c * 8) + 1;
      }
      const mainHeight = box[main * 4 + 3] - box[main * 4 + 1] + 1;
      for (let id = 1; id < next; id += 1) {
        const height = box[id * 4 + 3] - box[id * 4 + 1] + 1;
        keep[id] =
          id === main || (area[id] >= 0.15 * area[main] && height >= 0.4 * mainHeight) || near[id] * 2 >= area[id] ? 1 : 0;
        if (!keep[id]) dropped = true;
      }
    } else keep[1] = 1;
    if (dropped) {
      // A dropped component goes, with the room around it.
      for (let r = 0; r < runs; r += 1) if (!keep[runId[r]]) v.fill(0, runY[r] * w + runX0[r], runY[r] * w + runX1[r] + 1);
      for (let id = 1; id < next; id += 1) {
        if (keep[id]) continue;
        const y0 = Math.max(0, box[id * 4 + 1] - 2);
        const y1 = Math.min(h - 1, box[id * 4 + 3] + 2);
        const x0 = Math.max(0, box[id * 4] - 2);
        const x1 = Math.min(w - 1, box[id * 4 + 2] + 2);
        for (let y = y0; y <= y1; y += 1)
          for (let x = x0; x <= x1; x += 1) if (v[y * w + x] < 0.5) v[y * w + x] = 0;
      }
    }
    // Room pixels away from every kept component's cells go to 0.
    marks.fill(0);
    for (let r = 0; r < runs; r += 1) {
      if (!keep[runId[r]]) continue;
      const row = (runY[r] >> 3) * cw;
      for (let c = runX0[r] >> 3; c <= runX1[r] >> 3; c += 1) marks[row + c] = 1;
    }
    growCells(marks, this.tmp, grown, cw, ch, 1);
    for (let y = 0; y < h; y += 1) {
      const row = (y >> 3) * cw;
      const i0 = y * w;
      for (let c = 0; c < cw; c += 1) {
        if (grown[row + c]) continue;
        const end = Math.min(w, c * 8 + 8);
        for (let x = c * 8; x < end; x += 1) if (v[i0 + x] < 0.5) v[i0 + x] = 0;
      }
    }
  }
}

/** Closes gaps inside the body and fills holes that were body a moment ago. */
export class BodyFill {
  private memory = new Float32Array(0);
  private out = new Float32Array(0);
  /** With a one-pixel frame: 0 body or frame, 1 room not yet reached, 2 reached. */
  private state = new Uint8Array(0);
  private open = new RowRuns();
  private done = new Uint8Array(0);
  private queue = new Int32Array(0);
  private between = new Uint8Array(0);
  private lastSolid = new Int32Array(0);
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
      this.lastSolid = new Int32Array(w);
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
    const lastSolid = this.lastSolid;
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
        if (between[i] === 1 && lastSolid[x] - y <= s && v > 0.15 && v < 0.75) {
          out[i] = Math.max(v, Math.min(1, (v - 0.15) / 0.25));
        }
      }
    }
    // Holes: regions below 0.5 that touch no border.
    const open = this.open;
    open.find(out, w, h, false);
    const { y: runY, x0: runX0, x1: runX1, id: runId, count: runs, next } = open;
    const done = (this.done = atLeast(this.done, next, (k) => new Uint8Array(k)));
    done.fill(0, 0, next);
    let holes = false;
    for (let r = 0; r < runs; r += 1) {
      if (runY[r] === 0 || runY[r] === h - 1 || runX0[r] === 0 || runX1[r] === w - 1) done[runId[r]] = 1;
    }
    for (let id = 1; id < next && !holes; id += 1) holes = !done[id];
    const memory = this.memory;
    if (holes) {
      const state = this.state;
      for (let y = 0; y < h; y += 1) {
        const p0 = (y + 1) * W + 1;
        const i0 = y * w;
        for (let x = 0; x < w; x += 1) state[p0 + x] = out[i0 + x] < 0.5 ? 1 : 0;
      }
      const queue = this.queue;
      // Each hole breadth first (left, right, up, down) from its first pixel: its pixels come in
      // the same order every time.
      for (let r = 0; r < runs; r += 1) {
        if (done[runId[r]]) continue;
        done[runId[r]] = 1;
        let head = 0;
        let tail = 0;
        const start = (runY[r] + 1) * W + 1 + runX0[r];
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
        const size = tail;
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

/** A 7-wide running mean, horizontally then vertically, edges clamped. In place; `tmp` and `sums` are working memory a caller may keep. */
export function boxBlur7(
  v: Float32Array,
  w: number,
  h: number,
  tmp = new Float32Array(v.length),
  sums = new Float64Array(w),
): void {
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
