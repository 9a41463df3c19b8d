// The prop maker's picture steps, each a pure function over RGBA bytes (row by row, 4 a pixel).
// Flood fills use an explicit stack of pixel indices and regions one label array, so a
// 1600-pixel picture stays interactive.

import { alphaBox } from "../../../shared/alpha_box";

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

const distance = (data: Uint8ClampedArray, o: number, ref: Rgb) => Math.sqrt(distance2(data, o, ref));

function distance2(data: Uint8ClampedArray, o: number, ref: Rgb): number {
  const r = data[o] - ref[0];
  const g = data[o + 1] - ref[1];
  const b = data[o + 2] - ref[2];
  return r * r + g * g + b * b;
}

/** A stack of pixel indices that grows as needed, without an array per pixel. */
class IndexStack {
  private items = new Int32Array(1024);
  size = 0;
  push(i: number): void {
    if (this.size === this.items.length) {
      const bigger = new Int32Array(this.items.length * 2);
      bigger.set(this.items);
      this.items = bigger;
    }
    this.items[this.size++] = i;
  }
  pop(): number {
    return this.items[--this.size];
  }
}

/**
 * Clears pixels within `tolerance` of `ref` (touching the seeds only, or everywhere) and softens
 * the pixels next to them, taking the background colour out. Answers how many were cleared.
 */
export function floodRemove(p: Rgba, ref: Rgb, tolerance: number, seeds: number[], touchingOnly: boolean): number {
  const { width: w, height: h, data } = p;
  const n = w * h;
  const t2 = tolerance * tolerance;
  const matches = (i: number) => {
    const o = i * 4;
    if (data[o + 3] < CLEAR) return true;
    const r = data[o] - ref[0];
    const g = data[o + 1] - ref[1];
    const b = data[o + 2] - ref[2];
    return r * r + g * g + b * b <= t2;
  };
  const marked = new Uint8Array(n);
  let count = 0;
  if (touchingOnly) {
    const stack = new IndexStack();
    for (const s of seeds) {
      if (s >= 0 && s < n && !marked[s] && matches(s)) {
        marked[s] = 1;
        stack.push(s);
      }
    }
    const last = (h - 1) * w;
    while (stack.size > 0) {
      const i = stack.pop();
      count += 1;
      const x = i % w;
      if (x > 0 && !marked[i - 1] && matches(i - 1)) {
        marked[i - 1] = 1;
        stack.push(i - 1);
      }
      if (x < w - 1 && !marked[i + 1] && matches(i + 1)) {
        marked[i + 1] = 1;
        stack.push(i + 1);
      }
      if (i >= w && !marked[i - w] && matches(i - w)) {
        marked[i - w] = 1;
        stack.push(i - w);
      }
      if (i < last && !marked[i + w] && matches(i + w)) {
        marked[i + w] = 1;
        stack.push(i + w);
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
  const stack = new IndexStack();
  const last = (h - 1) * w;
  const open = (j: number) => !labels[j] && data[j * 4 + 3] >= CLEAR;
  for (let start = 0; start < w * h; start++) {
    if (labels[start] || data[start * 4 + 3] < CLEAR) continue;
    const label = sizes.length;
    let size = 0;
    labels[start] = label;
    stack.push(start);
    while (stack.size > 0) {
      const i = stack.pop();
      size += 1;
      const x = i % w;
      if (x > 0 && open(i - 1)) {
        labels[i - 1] = label;
        stack.push(i - 1);
      }
      if (x < w - 1 && open(i + 1)) {
        labels[i + 1] = label;
        stack.push(i + 1);
      }
      if (i >= w && open(i - w)) {
        labels[i - w] = label;
        stack.push(i - w);
      }
      if (i < last && open(i + w)) {
        labels[i + w] = label;
        stack.push(i + w);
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
  const { width: w, height: h, data } = p;
  const n = w * h;
  const edge = new Uint8Array(n);
  const solid = new Uint8Array(n);
  for (let pass = 0; pass < 2; pass++) {
    edge.fill(0);
    solid.fill(0);
    // Masks first (alpha never changes here), so each edge pixel only reads two byte arrays.
    for (let y = 1; y < h - 1; y++) {
      for (let x = 1; x < w - 1; x++) {
        const i = y * w + x;
        const a = data[i * 4 + 3];
        if (a < CLEAR) continue;
        const open = data[(i - 1) * 4 + 3] < CLEAR || data[(i + 1) * 4 + 3] < CLEAR || data[(i - w) * 4 + 3] < CLEAR || data[(i + w) * 4 + 3] < CLEAR;
        if (open) edge[i] = 1;
        else if (a > 200) solid[i] = 1;
      }
    }
    // Only edge pixels change and only solid ones are read: no copy of the picture is needed.
    for (let y = 1; y < h - 1; y++) {
      for (let x = 1; x < w - 1; x++) {
        const i = y * w + x;
        if (!edge[i]) continue;
        let count = 0;
        let r = 0;
        let g = 0;
        let b = 0;
        for (let yy = Math.max(1, y - 2); yy <= Math.min(h - 2, y + 2); yy++) {
          for (let xx = Math.max(1, x - 2); xx <= Math.min(w - 2, x + 2); xx++) {
            const j = yy * w + xx;
            if (!solid[j]) continue;
            count += 1;
            r += data[j * 4];
            g += data[j * 4 + 1];
            b += data[j * 4 + 2];
          }
        }
        if (count > 0) {
          data[i * 4] = Math.round(r / count);
          data[i * 4 + 1] = Math.round(g / count);
          data[i * 4 + 2] = Math.round(b / count);
        }
      }
    }
  }
}

/** The box of pixels with alpha above 8, or null when nothing is visible. */
export function visibleBox(p: Rgba): { x: number; y: number; w: number; h: number } | null {
  return alphaBox(p.data, p.width, p.height, 8);
}

export const UNDO_STEPS = 25;
/** What the undo steps may hold at most, whatever the picture's size or the steps taken. */
export const UNDO_BUDGET = 64 * 1024 * 1024;

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** A quarter turn right (90) or left (-90), or a flip upside down ("v") or left to right ("h"). */
export type Turn = 90 | -90 | "v" | "h";

const opposite = (how: Turn): Turn => (how === 90 ? -90 : how === -90 ? 90 : how);

/** The picture turned or flipped as a canvas does it with smoothing off: every pixel moved whole. */
export function turnPixels(p: Rgba, how: Turn): Rgba {
  const { width: w, height: h } = p;
  const quarter = how === 90 || how === -90;
  const out = { width: quarter ? h : w, height: quarter ? w : h, data: new Uint8ClampedArray(p.data.length) };
  const from = words(p);
  const to = words(out);
  for (let y = 0; y < h; y++) {
    for (let x = 0; x < w; x++) {
      const v = from[y * w + x];
      if (how === 90) to[x * h + (h - 1 - y)] = v;
      else if (how === -90) to[(w - 1 - x) * h + y] = v;
      else if (how === "v") to[(h - 1 - y) * w + x] = v;
      else to[y * w + (w - 1 - x)] = v;
    }
  }
  return out;
}

const words = (p: Rgba) => new Uint32Array(p.data.buffer, p.data.byteOffset, p.data.length >> 2);

/**
 * One step between two neighbouring states. `delta`: the two states differ only inside the box;
 * the code says how to get the state on the far side from the one the history holds now, in
 * terms of that state and the untouched source (see `encodeStep`), and is coded afresh for the
 * way back each time it is applied.
 * `turn`: both pictures were turned or flipped, nothing else; undone by the opposite turn.
 * `whole`: the other state whole, for a change of size that was no turn.
 */
type Step = ({ kind: "delta"; code: Uint32Array } & Box) | { kind: "turn"; how: Turn } | { kind: "whole"; other: Rgba };

/** What undo or redo changed: the working picture now (only `box` of it changed when given) and, after a turn, the turn and the source as turned. */
export interface Restored {
  work: Rgba;
  box: Box | null;
  turn: Turn | null;
  source: Rgba | null;
}

const stepBytes = (s: Step) => (s.kind === "delta" ? s.code.byteLength : s.kind === "whole" ? s.other.data.byteLength : 0);

/** The smallest box holding every pixel that differs between two pictures of one size; null when none does. */
export function changedBox(a: Rgba, b: Rgba): Box | null {
  const w = a.width;
  const pa = words(a);
  const pb = words(b);
  let y0 = -1;
  let y1 = -1;
  let x0 = w;
  let x1 = -1;
  for (let y = 0; y < a.height; y++) {
    const row = y * w;
    let first = -1;
    for (let x = 0; x < w; x++) {
      if (pa[row + x] !== pb[row + x]) {
        first = x;
        break;
      }
    }
    if (first < 0) continue;
    if (y0 < 0) y0 = y;
    y1 = y;
    if (first < x0) x0 = first;
    for (let x = w - 1; x > x1; x--) {
      if (pa[row + x] !== pb[row + x]) {
        x1 = x;
        break;
      }
    }
  }
  return y0 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}

// Run codes: a head word holds the kind in its top three bits and the count below. Each kind says
// what the pixels of the far state are: those of the near state (KEEP), those of the untouched
// source (SOURCE), one word (SET, followed by it), the near pixels XOR one word (FLIP, followed by
// it), or the near pixels XOR a word each (XOR, followed by them). A photo's steps mostly clear
// areas, or paint the source back: runs of one word and of the source, whatever the photo's noise.
const KEEP = 0;
const SOURCE = 1;
const SET = 2;
const FLIP = 3;
const XOR = 4;
const MAX_RUN = 0x1fffffff;
const head = (kind: number, n: number) => ((kind << 29) | n) >>> 0;

/** Appends words to a growing code. */
class CodeWriter {
  out: Uint32Array;
  used = 0;
  constructor(n: number) {
    this.out = new Uint32Array(Math.min(n + 16, 1024 + (n >> 4)));
  }
  room(more: number): void {
    if (this.used + more <= this.out.length) return;
    const bigger = new Uint32Array(Math.max(this.out.length * 2, this.used + more));
    bigger.set(this.out.subarray(0, this.used));
    this.out = bigger;
  }
  done(): Uint32Array {
    return this.out.slice(0, this.used);
  }
}

/** The box's pixels, row after row, as words. */
function boxWords(p: Rgba, box: Box): Uint32Array {
  const px = words(p);
  const d = new Uint32Array(box.w * box.h);
  for (let y = 0; y < box.h; y++) {
    const row = (box.y + y) * p.width + box.x;
    d.set(px.subarray(row, row + box.w), y * box.w);
  }
  return d;
}

/** The source's pixels inside `box`, or null when it is not of the picture's size (a size changed other than by a turn). */
const sourceWords = (p: Rgba, source: Rgba | null, box: Box) =>
  source && source.width === p.width && source.height === p.height ? boxWords(source, box) : null;

/** How to get `to` from `from` inside `box`, run-coded against `from` and `source`. */
export function encodeStep(from: Rgba, to: Rgba, source: Rgba | null, box: Box): Uint32Array {
  return encodeWords(boxWords(from, box), boxWords(to, box), sourceWords(from, source, box));
}

function encodeWords(c: Uint32Array, t: Uint32Array, s: Uint32Array | null): Uint32Array {
  const n = c.length;
  const w = new CodeWriter(n);
  const runOf = (i: number, same: (j: number) => boolean) => {
    let j = i + 1;
    while (j < n && j - i < MAX_RUN && same(j)) j++;
    return j - i;
  };
  const setRun = (j: number) => j + 2 < n && t[j] === t[j + 1] && t[j] === t[j + 2];
  const flipRun = (j: number) => j + 2 < n && (c[j] ^ t[j]) === (c[j + 1] ^ t[j + 1]) && (c[j] ^ t[j]) === (c[j + 2] ^ t[j + 2]);
  let i = 0;
  while (i < n) {
    const v = t[i];
    const x = c[i] ^ v;
    let run: number;
    if (x === 0) {
      run = runOf(i, (j) => c[j] === t[j]);
      w.room(1);
      w.out[w.used++] = head(KEEP, run);
    } else if (s && v === s[i]) {
      run = runOf(i, (j) => t[j] === s[j]);
      w.room(1);
      w.out[w.used++] = head(SOURCE, run);
    } else if (setRun(i)) {
      run = runOf(i, (j) => t[j] === v);
      w.room(2);
      w.out[w.used++] = head(SET, run);
      w.out[w.used++] = v;
    } else if (flipRun(i)) {
      run = runOf(i, (j) => (c[j] ^ t[j]) === x);
      w.room(2);
      w.out[w.used++] = head(FLIP, run);
      w.out[w.used++] = x;
    } else {
      // Each its own word until one of the runs above begins.
      let j = i + 1;
      while (j < n && j - i < MAX_RUN && c[j] !== t[j] && (!s || t[j] !== s[j]) && !setRun(j) && !flipRun(j)) j++;
      run = j - i;
      w.room(1 + run);
      w.out[w.used++] = head(XOR, run);
      for (let k = i; k < j; k++) w.out[w.used++] = c[k] ^ t[k];
    }
    i += run;
  }
  return w.done();
}

/** Turns the picture inside `box` into the far state the code describes; answers the code of the way back. */
export function applyStep(p: Rgba, box: Box, code: Uint32Array, source: Rgba | null): Uint32Array {
  const near = boxWords(p, box);
  const far = near.slice();
  const s = sourceWords(p, source, box);
  let k = 0;
  for (let c = 0; c < code.length; ) {
    const kind = code[c] >>> 29;
    const n = code[c++] & MAX_RUN;
    const end = k + n;
    if (kind === SOURCE) far.set(s!.subarray(k, end), k);
    else if (kind === SET) far.fill(code[c++], k, end);
    else if (kind === FLIP) {
      const v = code[c++];
      for (let j = k; j < end; j++) far[j] ^= v;
    } else if (kind === XOR) for (let j = k; j < end; j++) far[j] ^= code[c++];
    k = end;
  }
  const px = words(p);
  for (let y = 0; y < box.h; y++) px.set(far.subarray(y * box.w, (y + 1) * box.w), (box.y + y) * p.width + box.x);
  return encodeWords(far, near, s);
}

/**
 * The undo history of the prop maker's working picture and its source. It keeps a copy of the
 * current working picture and of the source and, per step, only how the neighbouring state
 * differs (a turn holds no pixels at all), so the 25 states fit at the largest picture. It drops
 * the oldest steps beyond `steps` states, and beyond `budget` bytes in all (the copies included)
 * when the steps cannot be coded small (every pixel changed differently).
 */
export class PictureHistory {
  private current: Rgba | null = null;
  private source: Rgba | null = null;
  private list: Step[] = [];
  private at = 0;

  constructor(
    readonly steps = UNDO_STEPS,
    readonly budget = UNDO_BUDGET,
  ) {}

  /** Starts again from this picture and its untouched source (both taken over; the source is a copy of the picture when not given). */
  reset(work: Rgba, source: Rgba = { width: work.width, height: work.height, data: work.data.slice() }): void {
    this.current = work;
    this.source = source;
    this.list = [];
    this.at = 0;
  }

  /** Records the working picture as it is now (taken over, not copied). */
  record(work: Rgba): void {
    const before = this.current!;
    if (before.width !== work.width || before.height !== work.height) return this.push({ kind: "whole", other: before }, work);
    const box = changedBox(before, work) ?? { x: 0, y: 0, w: 0, h: 0 };
    this.push({ kind: "delta", ...box, code: encodeStep(work, before, this.source!, box) }, work);
  }

  /** Turns or flips both pictures by their pixels, one step; answers both as turned. */
  turn(how: Turn): { work: Rgba; source: Rgba } {
    this.source = turnPixels(this.source!, how);
    this.push({ kind: "turn", how }, turnPixels(this.current!, how));
    return { work: this.current!, source: this.source };
  }

  private push(step: Step, work: Rgba): void {
    this.list.length = this.at;
    this.list.push(step);
    this.at = this.list.length;
    this.current = work;
    while (this.list.length > 0 && (this.list.length + 1 > this.steps || this.bytes > this.budget)) {
      this.list.shift();
      this.at -= 1;
    }
  }

  /** Back one step. */
  undo(): Restored | null {
    if (this.at === 0) return null;
    this.at -= 1;
    return this.swap(this.list[this.at], true);
  }

  redo(): Restored | null {
    if (this.at === this.list.length) return null;
    this.at += 1;
    return this.swap(this.list[this.at - 1], false);
  }

  /** The states within reach, the current one included. */
  get length(): number {
    return this.current ? this.list.length + 1 : 0;
  }

  /** Bytes held: the copies of the current picture and the source, and every step. */
  get bytes(): number {
    const copies = (this.current?.data.byteLength ?? 0) + (this.source?.data.byteLength ?? 0);
    return copies + this.list.reduce((n, s) => n + stepBytes(s), 0);
  }

  private swap(step: Step, back: boolean): Restored {
    const current = this.current!;
    if (step.kind === "whole") {
      this.current = step.other;
      step.other = current;
      return { work: this.current, box: null, turn: null, source: null };
    }
    if (step.kind === "turn") {
      const how = back ? opposite(step.how) : step.how;
      this.current = turnPixels(current, how);
      this.source = turnPixels(this.source!, how);
      return { work: this.current, box: null, turn: how, source: this.source };
    }
    step.code = applyStep(current, step, step.code, this.source!);
    return { work: current, box: { x: step.x, y: step.y, w: step.w, h: step.h }, turn: null, source: null };
  }
}
