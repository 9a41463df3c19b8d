// The prop maker's picture steps, each a pure function over RGBA bytes (row by row, 4 a pixel).
// Flood fills use an explicit stack of pixel indices and regions one label array, so a
// 1600-pixel picture stays interactive.

export interface Rgba {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

export type Rgb = [number, number, number];

export const CLEAR = 16; // below this alpha a pixel counts as see-through

/** The most common border colour (bins of 32 levels per channel, their mean); null when the border is see-through. */
export function edgeColour(p: Rgba): Rgb | null {
  const { width: w, height: h, data } = p;
  const bins = new Map<number, { n: number; r: number; g: number; b: number; first: number }>();
  let order = 0;
  const visit = (i: number) => {
    const o = i * 4;
    if (data[o + 3] < CLEAR) return;
    const key = ((data[o] >> 3) << 10) | ((data[o + 1] >> 3) << 5) | (data[o + 2] >> 3);
    let bin = bins.get(key);
    if (!bin) bins.set(key, (bin = { n: 0, r: 0, g: 0, b: 0, first: order++ }));
    bin.n += 1;
    bin.r += data[o];
    bin.g += data[o + 1];
    bin.b += data[o + 2];
  };
  for (const i of borderPixels(w, h)) visit(i);
  let best: { n: number; r: number; g: number; b: number; first: number } | null = null;
  for (const bin of bins.values()) if (!best || bin.n > best.n || (bin.n === best.n && bin.first < best.first)) best = bin;
  return best ? [best.r / best.n, best.g / best.n, best.b / best.n] : null;
}

/** Top and bottom rows, then the left and right columns between them. */
export function borderPixels(w: number, h: number): number[] {
  const out: number[] = [];
  for (let x = 0; x < w; x++) out.push(x);
  if (h > 1) for (let x = 0; x < w; x++) out.push((h - 1) * w + x);
  for (let y = 1; y < h - 1; y++) {
    out.push(y * w);
    if (w > 1) out.push(y * w + w - 1);
  }
  return out;
}

const distance = (data: Uint8ClampedArray, o: number, ref: Rgb) =>
  Math.hypot(data[o] - ref[0], data[o + 1] - ref[1], data[o + 2] - ref[2]);

/**
 * Clears pixels within `tolerance` of `ref` (touching the seeds only, or everywhere) and softens
 * the pixels next to them, taking the background colour out. Answers how many were cleared.
 */
export function floodRemove(p: Rgba, ref: Rgb, tolerance: number, seeds: number[], touchingOnly: boolean): number {
  const { width: w, height: h, data } = p;
  const n = w * h;
  const matches = (i: number) => data[i * 4 + 3] < CLEAR || distance(data, i * 4, ref) <= tolerance;
  const marked = new Uint8Array(n);
  let count = 0;
  if (touchingOnly) {
    const stack: number[] = [];
    for (const s of seeds) {
      if (s >= 0 && s < n && !marked[s] && matches(s)) {
        marked[s] = 1;
        stack.push(s);
      }
    }
    while (stack.length > 0) {
      const i = stack.pop()!;
      count += 1;
      const x = i % w;
      const y = (i - x) / w;
      const next = [x > 0 ? i - 1 : -1, x < w - 1 ? i + 1 : -1, y > 0 ? i - w : -1, y < h - 1 ? i + w : -1];
      for (const j of next) {
        if (j >= 0 && !marked[j] && matches(j)) {
          marked[j] = 1;
          stack.push(j);
        }
      }
    }
  } else {
    for (let i = 0; i < n; i++) {
      if (matches(i)) {
        marked[i] = 1;
        count += 1;
      }
    }
  }
  for (let i = 0; i < n; i++) if (marked[i]) data[i * 4 + 3] = 0;
  // Soft edge: the unmarked neighbours of cleared pixels lose the share of background they hold.
  const soft = Math.max(1e-6, 0.7 * tolerance);
  for (let i = 0; i < n; i++) {
    const o = i * 4;
    if (marked[i] || data[o + 3] === 0) continue;
    const x = i % w;
    const y = (i - x) / w;
    const touches = (x > 0 && marked[i - 1]) || (x < w - 1 && marked[i + 1]) || (y > 0 && marked[i - w]) || (y < h - 1 && marked[i + w]);
    if (!touches) continue;
    const a = Math.min(1, Math.max(0, (distance(data, o, ref) - tolerance) / soft));
    if (a >= 1) continue;
    if (a > 0.05) {
      for (let c = 0; c < 3; c++) data[o + c] = Math.min(255, Math.max(0, (data[o + c] - ref[c] * (1 - a)) / a));
    }
    data[o + 3] = Math.round(data[o + 3] * a);
  }
  return count;
}

/** Four-connected regions of visible pixels: a label per pixel (0 none) and each region's size. */
export function regions(p: Rgba): { labels: Int32Array; sizes: number[] } {
  const { width: w, height: h, data } = p;
  const labels = new Int32Array(w * h);
  const sizes = [0];
  const stack: number[] = [];
  for (let start = 0; start < w * h; start++) {
    if (labels[start] || data[start * 4 + 3] < CLEAR) continue;
    const label = sizes.length;
    let size = 0;
    labels[start] = label;
    stack.push(start);
    while (stack.length > 0) {
      const i = stack.pop()!;
      size += 1;
      const x = i % w;
      const y = (i - x) / w;
      const next = [x > 0 ? i - 1 : -1, x < w - 1 ? i + 1 : -1, y > 0 ? i - w : -1, y < h - 1 ? i + w : -1];
      for (const j of next) {
        if (j >= 0 && !labels[j] && data[j * 4 + 3] >= CLEAR) {
          labels[j] = label;
          stack.push(j);
        }
      }
    }
    sizes.push(size);
  }
  return { labels, sizes };
}

function mainRegion(sizes: number[]): number {
  let main = 0;
  for (let l = 1; l < sizes.length; l++) if (main === 0 || sizes[l] > sizes[main]) main = l;
  return main;
}

function clearRegions(p: Rgba, labels: Int32Array, drop: (label: number) => boolean): number {
  let cleared = 0;
  for (let i = 0; i < labels.length; i++) {
    if (labels[i] && drop(labels[i])) {
      p.data[i * 4 + 3] = 0;
      cleared += 1;
    }
  }
  return cleared;
}

/** Clears regions smaller than max(24, 2 % of the main one); answers whether any went. */
export function removeSpecks(p: Rgba): boolean {
  const { labels, sizes } = regions(p);
  const main = mainRegion(sizes);
  if (main === 0) return false;
  const limit = Math.max(24, 0.02 * sizes[main]);
  return clearRegions(p, labels, (l) => sizes[l] < limit) > 0;
}

/** Keeps the largest region only; answers whether there was anything else. */
export function keepMain(p: Rgba): boolean {
  const { labels, sizes } = regions(p);
  const main = mainRegion(sizes);
  if (main === 0) return false;
  return clearRegions(p, labels, (l) => l !== main) > 0;
}

function alphas(p: Rgba): Uint8ClampedArray {
  const a = new Uint8ClampedArray(p.width * p.height);
  for (let i = 0; i < a.length; i++) a[i] = p.data[i * 4 + 3];
  return a;
}

export function smoothEdges(p: Rgba): void {
  const { width: w, height: h, data } = p;
  const a = alphas(p);
  for (let y = 1; y < h - 1; y++) {
    for (let x = 1; x < w - 1; x++) {
      const i = y * w + x;
      const four = [a[i], a[i - 1], a[i + 1], a[i - w], a[i + w]];
      if (four.every((v) => v === 255) || four.every((v) => v === 0)) continue;
      let sum = 0;
      for (let dy = -1; dy <= 1; dy++) for (let dx = -1; dx <= 1; dx++) sum += a[i + dy * w + dx];
      data[i * 4 + 3] = Math.min(255, Math.max(0, (sum / 9 - 128) * 1.7 + 128));
    }
  }
}

export function shrinkEdge(p: Rgba): void {
  const { width: w, height: h, data } = p;
  const a = alphas(p);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = y * w + x;
      let m = a[i];
      if (x > 0) m = Math.min(m, a[i - 1]);
      if (x < w - 1) m = Math.min(m, a[i + 1]);
      if (y > 0) m = Math.min(m, a[i - w]);
      if (y < h - 1) m = Math.min(m, a[i + w]);
      data[i * 4 + 3] = m;
    }
  }
}

export function growEdge(p: Rgba): void {
  const { width: w, height: h, data } = p;
  const a = alphas(p);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const i = y * w + x;
      if (a[i] >= 200) continue;
      let best = -1;
      for (const j of [x > 0 ? i - 1 : -1, x < w - 1 ? i + 1 : -1, y > 0 ? i - w : -1, y < h - 1 ? i + w : -1]) {
        if (j >= 0 && a[j] > a[i] && (best < 0 || a[j] > a[best])) best = j;
      }
      if (best < 0) continue;
      for (let c = 0; c < 3; c++) data[i * 4 + c] = data[best * 4 + c];
      data[i * 4 + 3] = a[best];
    }
  }
}

/** Edge pixels take the mean colour of the solid pixels in their 5×5 block (twice over). */
export function removeHalo(p: Rgba): void {
  for (let pass = 0; pass < 2; pass++) {
    const { width: w, height: h, data } = p;
    const a = alphas(p);
    const inside = (x: number, y: number) => x > 0 && y > 0 && x < w - 1 && y < h - 1;
    const isEdge = (i: number, x: number, y: number) =>
      inside(x, y) && a[i] >= CLEAR && (a[i - 1] < CLEAR || a[i + 1] < CLEAR || a[i - w] < CLEAR || a[i + w] < CLEAR);
    const before = new Uint8ClampedArray(data);
    for (let y = 1; y < h - 1; y++) {
      for (let x = 1; x < w - 1; x++) {
        const i = y * w + x;
        if (!isEdge(i, x, y)) continue;
        let n = 0;
        const sum = [0, 0, 0];
        for (let dy = -2; dy <= 2; dy++) {
          for (let dx = -2; dx <= 2; dx++) {
            const xx = x + dx;
            const yy = y + dy;
            if (!inside(xx, yy)) continue;
            const j = yy * w + xx;
            if (a[j] > 200 && !isEdge(j, xx, yy)) {
              n += 1;
              for (let c = 0; c < 3; c++) sum[c] += before[j * 4 + c];
            }
          }
        }
        if (n > 0) for (let c = 0; c < 3; c++) data[i * 4 + c] = Math.round(sum[c] / n);
      }
    }
  }
}

/** The box of pixels with alpha above 8, or null when nothing is visible. */
export function visibleBox(p: Rgba): { x: number; y: number; w: number; h: number } | null {
  const { width: w, height: h, data } = p;
  let x0 = w;
  let y0 = h;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      if (data[(y * w + x) * 4 + 3] > 8) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

/** Snapshots for undo: at most `limit`, a new step drops the ones after the current. */
export class History<T> {
  private steps: T[] = [];
  private at = -1;
  constructor(private readonly limit = 25) {}
  reset(first: T): void {
    this.steps = [first];
    this.at = 0;
  }
  push(step: T): void {
    this.steps = this.steps.slice(0, this.at + 1);
    this.steps.push(step);
    if (this.steps.length > this.limit) this.steps.shift();
    this.at = this.steps.length - 1;
  }
  undo(): T | null {
    if (this.at <= 0) return null;
    return this.steps[--this.at];
  }
  redo(): T | null {
    if (this.at >= this.steps.length - 1) return null;
    return this.steps[++this.at];
  }
  get length(): number {
    return this.steps.length;
  }
}
