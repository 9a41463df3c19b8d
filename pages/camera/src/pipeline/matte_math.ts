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

/** Working memory of the island removal, kept while the size stays. */
export class Islands {
  private labels = new Int32Array(0);
  private stack = new Int32Array(0);
  private cells = new Int32Array(0);
  private cellsWidth = 0;

  /** Keeps the body and what belongs to it; clears specks far from it. In place. */
  remove(v: Float32Array, w: number, h: number): void {
    const n = w * h;
    if (this.labels.length !== n) {
      this.labels = new Int32Array(n);
      this.stack = new Int32Array(n);
    }
    const labels = this.labels;
    labels.fill(0);
    const area: number[] = [0];
    const box: { x0: number; y0: number; x1: number; y1: number }[] = [{ x0: 0, y0: 0, x1: 0, y1: 0 }];
    let next = 1;
    for (let start = 0; start < n; start += 1) {
      if (labels[start] !== 0 || v[start] < 0.5) continue;
      const id = next++;
      let top = 0;
      this.stack[top++] = start;
      labels[start] = id;
      let a = 0;
      const b = { x0: w, y0: h, x1: -1, y1: -1 };
      const stack = this.stack;
      while (top > 0) {
        const i = stack[--top];
        a += 1;
        const x = i % w;
        const y = (i - x) / w;
        if (x < b.x0) b.x0 = x;
        if (x > b.x1) b.x1 = x;
        if (y < b.y0) b.y0 = y;
        if (y > b.y1) b.y1 = y;
        // The four neighbours, written out: this runs for every person pixel.
        if (x > 0 && labels[i - 1] === 0 && v[i - 1] >= 0.5) {
          labels[i - 1] = id;
          stack[top++] = i - 1;
        }
        if (x < w - 1 && labels[i + 1] === 0 && v[i + 1] >= 0.5) {
          labels[i + 1] = id;
          stack[top++] = i + 1;
        }
        if (y > 0 && labels[i - w] === 0 && v[i - w] >= 0.5) {
          labels[i - w] = id;
          stack[top++] = i - w;
        }
        if (y < h - 1 && labels[i + w] === 0 && v[i + w] >= 0.5) {
          labels[i + w] = id;
          stack[top++] = i + w;
        }
      }
      area.push(a);
      box.push(b);
    }
    if (next === 1) {
      v.fill(0);
      return;
    }
    let main = 1;
    for (let id = 2; id < next; id += 1) if (area[id] > area[main]) main = id;
    const cw = Math.ceil(w / 8);
    const ch = Math.ceil(h / 8);
    const grow = (marks: Uint8Array, r: number) => {
      const out = new Uint8Array(marks.length);
      for (let cy = 0; cy < ch; cy += 1)
        for (let cx = 0; cx < cw; cx += 1) {
          if (!marks[cy * cw + cx]) continue;
          for (let y = Math.max(0, cy - r); y <= Math.min(ch - 1, cy + r); y += 1)
            for (let x = Math.max(0, cx - r); x <= Math.min(cw - 1, cx + r); x += 1) out[y * cw + x] = 1;
        }
      return out;
    };
    // The 8x8 cell of every pixel, once per call.
    if (this.cells.length !== n || this.cellsWidth !== w) {
      this.cellsWidth = w;
      this.cells = new Int32Array(n);
      for (let y = 0; y < h; y += 1) for (let x = 0; x < w; x += 1) this.cells[y * w + x] = (y >> 3) * cw + (x >> 3);
    }
    const cells = this.cells;
    const cellOf = (i: number) => cells[i];
    let marks = new Uint8Array(cw * ch);
    for (let i = 0; i < n; i += 1) if (labels[i] === main) marks[cellOf(i)] = 1;
    marks = grow(marks, 5);
    const near = new Array<number>(next).fill(0);
    for (let i = 0; i < n; i += 1) if (labels[i] !== 0 && marks[cellOf(i)]) near[labels[i]] += 1;
    const mainHeight = box[main].y1 - box[main].y0 + 1;
    const keep = new Uint8Array(next);
    for (let id = 1; id < next; id += 1) {
      const height = box[id].y1 - box[id].y0 + 1;
      keep[id] =
        id === main || (area[id] >= 0.15 * area[main] && height >= 0.4 * mainHeight) || near[id] * 2 >= area[id] ? 1 : 0;
    }
    for (let id = 1; id < next; id += 1) {
      if (keep[id]) continue;
      const b = box[id];
      for (let y = Math.max(0, b.y0 - 2); y <= Math.min(h - 1, b.y1 + 2); y += 1)
        for (let x = Math.max(0, b.x0 - 2); x <= Math.min(w - 1, b.x1 + 2); x += 1) {
          const i = y * w + x;
          if (labels[i] === id || (labels[i] === 0 && v[i] < 0.5)) v[i] = 0;
        }
    }
    let kept = new Uint8Array(cw * ch);
    for (let i = 0; i < n; i += 1) if (labels[i] !== 0 && keep[labels[i]]) kept[cellOf(i)] = 1;
    kept = grow(kept, 1);
    for (let i = 0; i < n; i += 1) if (labels[i] === 0 && !kept[cellOf(i)]) v[i] = 0;
  }
}

/** Closes gaps inside the body and fills holes that were body a moment ago. */
export class BodyFill {
  private memory = new Float32Array(0);
  private out = new Float32Array(0);
  private seen = new Uint8Array(0);
  private queue = new Int32Array(0);
  private solid = new Uint8Array(0);
  private between = new Uint8Array(0);

  /** A copy of `input` with enclosed gaps and holes filled; the copy is reused between calls. */
  run(input: Float32Array, w: number, h: number): Float32Array {
    const n = w * h;
    if (this.memory.length !== n) {
      this.memory = new Float32Array(n);
      this.out = new Float32Array(n);
      this.seen = new Uint8Array(n);
      this.queue = new Int32Array(n);
    }
    const out = this.out;
    out.set(input);
    const s = Math.max(4, Math.round(w * 0.12));
    const solidMap = this.solid.length === n ? this.solid : (this.solid = new Uint8Array(n));
    for (let i = 0; i < n; i += 1) solidMap[i] = input[i] >= 0.75 ? 1 : 0;
    // Distance to the nearest solid pixel on each side, per row and per column.
    const between = this.between.length === n ? this.between : (this.between = new Uint8Array(n));
    between.fill(0);
    const left = new Int32Array(Math.max(w, h));
    for (let y = 0; y < h; y += 1) {
      let last = -1e9;
      for (let x = 0; x < w; x += 1) {
        if (solidMap[y * w + x] === 1) last = x;
        left[x] = x - last;
      }
      last = 1e9;
      for (let x = w - 1; x >= 0; x -= 1) {
        if (solidMap[y * w + x] === 1) last = x;
        if (left[x] <= s && last - x <= s) between[y * w + x] = 1;
      }
    }
    for (let x = 0; x < w; x += 1) {
      let last = -1e9;
      for (let y = 0; y < h; y += 1) {
        if (solidMap[y * w + x] === 1) last = y;
        left[y] = y - last;
      }
      last = 1e9;
      for (let y = h - 1; y >= 0; y -= 1) {
        const i = y * w + x;
        if (solidMap[i] === 1) last = y;
        if (between[i] === 1 && left[y] <= s && last - y <= s) {
          const v = input[i];
          if (v > 0.15 && v < 0.75) out[i] = Math.max(v, Math.min(1, (v - 0.15) / 0.25));
        }
      }
    }
    // Holes: regions below 0.5 that the border cannot reach.
    const seen = this.seen;
    seen.fill(0);
    const queue = this.queue;
    const flood = (start: number, collect: boolean): number => {
      let head = 0;
      let tail = 0;
      queue[tail++] = start;
      seen[start] = 1;
      while (head < tail) {
        const i = queue[head++];
        const x = i % w;
        if (x > 0 && !seen[i - 1] && out[i - 1] < 0.5) {
          seen[i - 1] = 1;
          queue[tail++] = i - 1;
        }
        if (x < w - 1 && !seen[i + 1] && out[i + 1] < 0.5) {
          seen[i + 1] = 1;
          queue[tail++] = i + 1;
        }
        if (i >= w && !seen[i - w] && out[i - w] < 0.5) {
          seen[i - w] = 1;
          queue[tail++] = i - w;
        }
        if (i < n - w && !seen[i + w] && out[i + w] < 0.5) {
          seen[i + w] = 1;
          queue[tail++] = i + w;
        }
      }
      return collect ? tail : 0;
    };
    const fromBorder = (i: number) => {
      if (!seen[i] && out[i] < 0.5) flood(i, false);
    };
    for (let x = 0; x < w; x += 1) {
      fromBorder(x);
      fromBorder((h - 1) * w + x);
    }
    for (let y = 0; y < h; y += 1) {
      fromBorder(y * w);
      fromBorder(y * w + w - 1);
    }
    for (let start = 0; start < n; start += 1) {
      if (seen[start] || out[start] >= 0.5) continue;
      const size = flood(start, true);
      if (size > 0.07 * n) continue;
      let memory = 0;
      for (let k = 0; k < size; k += 1) memory += this.memory[queue[k]];
      if (memory / size < 0.5) continue;
      for (let k = 0; k < size; k += 1) {
        const i = queue[k];
        out[i] = 1;
        const x = i % w;
        const y = (i - x) / w;
        for (let yy = Math.max(0, y - 2); yy <= Math.min(h - 1, y + 2); yy += 1)
          for (let xx = Math.max(0, x - 2); xx <= Math.min(w - 1, x + 2); xx += 1) {
            const j = yy * w + xx;
            if (input[j] >= 0.5 && out[j] < 0.95) out[j] = 0.95;
          }
      }
    }
    for (let i = 0; i < n; i += 1) this.memory[i] = input[i] >= 0.75 ? 1 : this.memory[i] * 0.92;
    return out;
  }
}

/** A 7-wide running mean, horizontally then vertically, edges clamped. In place. */
export function boxBlur7(v: Float32Array, w: number, h: number, tmp = new Float32Array(v.length)): void {
  const pass = (src: Float32Array, dst: Float32Array, len: number, lines: number, step: number, lineStep: number) => {
    for (let l = 0; l < lines; l += 1) {
      const base = l * lineStep;
      const at = (k: number) => src[base + Math.min(len - 1, Math.max(0, k)) * step];
      let sum = 0;
      for (let k = -3; k <= 3; k += 1) sum += at(k);
      for (let k = 0; k < len; k += 1) {
        dst[base + k * step] = sum / 7;
        sum += at(k + 4) - at(k - 3);
      }
    }
  };
  pass(v, tmp, w, h, 1, w);
  pass(tmp, v, h, w, w, 1);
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
