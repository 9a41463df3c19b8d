// The face makers' picture maths: taking a plain background away from the corners, the soft
// brush, and putting a picture on the standard head (fit to face, snapping).

import { CLEAR, type Rgba } from "../picture_steps/pixels";
import { HEAD, MODEL, type Pt } from "../face_engine/face_points";
import type { Xf } from "../face_engine/face_filters";

export interface RemoveResult {
  changed: boolean;
  message: string;
  share: number;
}

function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

/** Visible box (alpha at least 16) stepping `step` pixels. */
export function visibleBoxOf(p: Rgba, step = 1): { x0: number; y0: number; x1: number; y1: number } | null {
  let x0 = Infinity,
    y0 = Infinity,
    x1 = -Infinity,
    y1 = -Infinity;
  for (let y = 0; y < p.height; y += step)
    for (let x = 0; x < p.width; x += step)
      if (p.data[(y * p.width + x) * 4 + 3] >= CLEAR) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
  return x1 < x0 ? null : { x0, y0, x1, y1 };
}

/**
 * Floods from the four corners of the visible box over see-through pixels and pixels near each
 * corner's colour, and softens the edge left behind. Changes `p` only when something is removed.
 */
export function removeBackground(p: Rgba, strength: number): RemoveResult {
  const dist = Math.min(100, Math.max(1, strength)) * 4.4;
  const { width: w, height: h, data } = p;
  const box = visibleBoxOf(p);
  if (!box) return { changed: false, message: "This picture already has no background. Click Next.", share: 0 };
  const corners: { x: number; y: number; sx: number; sy: number }[] = [
    { x: box.x0, y: box.y0, sx: 1, sy: 1 },
    { x: box.x1, y: box.y0, sx: -1, sy: 1 },
    { x: box.x0, y: box.y1, sx: 1, sy: -1 },
    { x: box.x1, y: box.y1, sx: -1, sy: -1 },
  ];
  const info = corners.map((c) => {
    const r: number[] = [],
      g: number[] = [],
      b: number[] = [];
    let clear = 0;
    for (let j = 0; j < 3; j++)
      for (let i = 0; i < 3; i++) {
        const x = Math.min(w - 1, Math.max(0, c.x + i * c.sx));
        const y = Math.min(h - 1, Math.max(0, c.y + j * c.sy));
        const o = (y * w + x) * 4;
        if (data[o + 3] < CLEAR) clear++;
        else {
          r.push(data[o]);
          g.push(data[o + 1]);
          b.push(data[o + 2]);
        }
      }
    const isClear = clear > 4.5;
    return { ...c, clear: isClear, colour: isClear || r.length === 0 ? null : ([median(r), median(g), median(b)] as const) };
  });
  if (info.every((c) => c.clear)) return { changed: false, message: "This picture already has no background. Click Next.", share: 0 };

  const flooded = new Uint8Array(w * h);
  const stack = new Int32Array(w * h);
  const d2 = dist * dist;
  for (const c of info) {
    const near = (o: number) => {
      if (data[o + 3] < CLEAR) return true;
      if (!c.colour) return false;
      const dr = data[o] - c.colour[0],
        dg = data[o + 1] - c.colour[1],
        db = data[o + 2] - c.colour[2];
      return dr * dr + dg * dg + db * db <= d2;
    };
    const start = c.y * w + c.x;
    if (flooded[start] || !near(start * 4)) continue;
    let top = 0;
    stack[top++] = start;
    flooded[start] = 1;
    while (top > 0) {
      const i = stack[--top];
      const x = i % w,
        y = (i - x) / w;
      const visit = (j: number) => {
        if (!flooded[j] && near(j * 4)) {
          flooded[j] = 1;
          stack[top++] = j;
        }
      };
      if (x > 0) visit(i - 1);
      if (x < w - 1) visit(i + 1);
      if (y > 0) visit(i - w);
      if (y < h - 1) visit(i + w);
    }
  }
  let visible = 0,
    removed = 0;
  for (let i = 0; i < w * h; i++) {
    if (data[i * 4 + 3] >= CLEAR) {
      visible++;
      if (flooded[i]) removed++;
    }
  }
  const colours = info.filter((c) => c.colour).map((c) => c.colour!);
  // Soften first (it reads neighbours' flood marks), then clear the flooded pixels.
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const i = y * w + x;
      if (flooded[i]) continue;
      const touches = (x > 0 && flooded[i - 1]) || (x < w - 1 && flooded[i + 1]) || (y > 0 && flooded[i - w]) || (y < h - 1 && flooded[i + w]);
      if (!touches) continue;
      const o = i * 4;
      let nearest = Infinity;
      for (const c of colours) nearest = Math.min(nearest, Math.hypot(data[o] - c[0], data[o + 1] - c[1], data[o + 2] - c[2]));
      if (nearest <= 1.35 * dist) {
        const keep = Math.min(1, Math.max(0.15, (nearest - dist) / (0.35 * dist)));
        data[o + 3] = Math.round(data[o + 3] * keep);
      }
    }
  for (let i = 0; i < w * h; i++) if (flooded[i]) data[i * 4 + 3] = 0;
  const share = visible > 0 ? removed / visible : 0;
  const message =
    share < 0.03
      ? "Only a little went. The background is not plain. Move the slider right, or rub it out with the brush."
      : share > 0.97
        ? "Almost everything went. Move the slider left and try again."
        : "Background removed. Erase anything left over, or click Next.";
  return { changed: true, message, share };
}

/**
 * One dab of the soft brush at (cx, cy): full strength inside 80 % of the radius, then falling to
 * 0 at the radius. Erase multiplies alpha by (1 − strength); bring back raises it towards the
 * untouched picture and restores its colour where the pixel was see-through.
 */
export function dab(p: Rgba, original: Rgba, cx: number, cy: number, radius: number, mode: "erase" | "restore"): void {
  const { width: w, height: h, data } = p;
  const x0 = Math.max(0, Math.floor(cx - radius)),
    x1 = Math.min(w - 1, Math.ceil(cx + radius));
  const y0 = Math.max(0, Math.floor(cy - radius)),
    y1 = Math.min(h - 1, Math.ceil(cy + radius));
  for (let y = y0; y <= y1; y++)
    for (let x = x0; x <= x1; x++) {
      const d = Math.hypot(x + 0.5 - cx, y + 0.5 - cy);
      if (d >= radius) continue;
      const s = d <= 0.8 * radius ? 1 : (radius - d) / (0.2 * radius);
      const o = (y * w + x) * 4;
      if (mode === "erase") data[o + 3] = Math.round(data[o + 3] * (1 - s));
      else {
        const want = Math.round(original.data[o + 3] * s);
        if (data[o + 3] < CLEAR) {
          data[o] = original.data[o];
          data[o + 1] = original.data[o + 1];
          data[o + 2] = original.data[o + 2];
        }
        if (data[o + 3] < want) data[o + 3] = want;
      }
    }
}

/**
 * The step-2 edits of the worn picture (`untouched` made `edited`) carried to another picture of
 * the same filter (eyes shut, smiling, mouth open), written into `out`: every pixel keeps the
 * share of its alpha that the worn picture kept there, its colour its own. Where the worn picture
 * was see-through from the start no edit can be told, and the other picture's pixel stays.
 * Removing the background and both brushes only take alpha away from the untouched picture or
 * give it back, so the share says all of them.
 */
export function carryEdits(untouched: Rgba, edited: Rgba, other: Rgba, out: Rgba): void {
  const a = untouched.data,
    e = edited.data,
    o = other.data,
    d = out.data;
  for (let i = 0; i < d.length; i += 4) {
    d[i] = o[i];
    d[i + 1] = o[i + 1];
    d[i + 2] = o[i + 2];
    d[i + 3] = a[i + 3] === 0 ? o[i + 3] : Math.round((o[i + 3] * Math.min(e[i + 3], a[i + 3])) / a[i + 3]);
  }
}

/** The dab centres of a stroke from a to b: one every max(1, radius / 3) pixels, a included. */
export function strokeDabs(a: Pt, b: Pt, radius: number): Pt[] {
  const step = Math.max(1, radius / 3);
  const len = Math.hypot(b[0] - a[0], b[1] - a[1]);
  const n = Math.max(1, Math.ceil(len / step));
  const out: Pt[] = [];
  for (let i = 0; i <= n; i++) out.push([a[0] + ((b[0] - a[0]) * i) / n, a[1] + ((b[1] - a[1]) * i) / n]);
  return out;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** Where `xf` puts a picture point (the picture is a 1024 square turned and scaled around its centre). */
export function place(xf: Xf, p: Pt): Pt {
  const a = (xf.r * Math.PI) / 180;
  const dx = (p[0] - 512) * xf.s,
    dy = (p[1] - 512) * xf.s;
  return [512 + xf.x + dx * Math.cos(a) - dy * Math.sin(a), 512 + xf.y + dx * Math.sin(a) + dy * Math.cos(a)];
}

/** The picture point that `xf` puts at p. */
export function unplace(xf: Xf, p: Pt): Pt {
  const a = (-xf.r * Math.PI) / 180;
  const dx = p[0] - 512 - xf.x,
    dy = p[1] - 512 - xf.y;
  return [512 + (dx * Math.cos(a) - dy * Math.sin(a)) / xf.s, 512 + (dx * Math.sin(a) + dy * Math.cos(a)) / xf.s];
}

export function clampXf(xf: Xf): Xf {
  return { x: clamp(xf.x, -1024, 1024), y: clamp(xf.y, -1024, 1024), s: clamp(xf.s, 0.1, 4), r: clamp(xf.r, -180, 180) };
}

/** Offsets that put picture point p on target with the given size and turn. */
function offsetFor(p: Pt, target: Pt, s: number, r: number): Xf {
  const at = place({ x: 0, y: 0, s, r }, p);
  return { x: target[0] - at[0], y: target[1] - at[1], s, r };
}

export interface FoundFace {
  leftEye: Pt;
  rightEye: Pt;
  chin: Pt | null;
}

export type BoxXY = { x0: number; y0: number; x1: number; y1: number };

/** "Fit to face": by the face finder's eyes (and chin), else by the picture's visible box. */
export function fitToFace(face: FoundFace | null, box: BoxXY | null): { xf: Xf; byFace: boolean } {
  if (face) {
    let [l, r] = [face.leftEye, face.rightEye];
    if (l[0] > r[0]) [l, r] = [r, l];
    const d = Math.hypot(r[0] - l[0], r[1] - l[1]);
    if (d > 4) {
      const mid: Pt = [(l[0] + r[0]) / 2, (l[1] + r[1]) / 2];
      let s = 256 / d;
      if (face.chin) {
        const cd = Math.hypot(face.chin[0] - mid[0], face.chin[1] - mid[1]);
        if (cd > 4) s = (s + (830 - 452) / cd) / 2;
      }
      s = clamp(s, 0.1, 4);
      const r0 = (-Math.atan2(r[1] - l[1], r[0] - l[0]) * 180) / Math.PI;
      return { xf: clampXf(offsetFor(mid, MODEL.between, s, r0)), byFace: true };
    }
  }
  if (!box) return { xf: { x: 0, y: 0, s: 1, r: 0 }, byFace: false };
  const bw = box.x1 - box.x0 + 1,
    bh = box.y1 - box.y0 + 1;
  const s = clamp(Math.min(560 / bw, 620 / bh), 0.1, 4);
  const c: Pt = [(box.x0 + box.x1 + 1) / 2, (box.y0 + box.y1 + 1) / 2];
  return { xf: clampXf(offsetFor(c, [HEAD.cx, HEAD.cy], s, 0)), byFace: false };
}

/** After a drag: close enough to the head centre snaps onto it (and to the head's size within 6 %). */
export function snapToHead(xf: Xf, box: BoxXY | null): Xf {
  if (!box) return xf;
  const c: Pt = [(box.x0 + box.x1 + 1) / 2, (box.y0 + box.y1 + 1) / 2];
  const at = place(xf, c);
  if (Math.hypot(at[0] - HEAD.cx, at[1] - HEAD.cy) > 24) return xf;
  const fit = clamp(Math.min(560 / (box.x1 - box.x0 + 1), 620 / (box.y1 - box.y0 + 1)), 0.1, 4);
  const s = Math.abs(fit / xf.s - 1) <= 0.06 ? fit : xf.s;
  return clampXf(offsetFor(c, [HEAD.cx, HEAD.cy], s, xf.r));
}

/** Scales a placement around the head centre (Shrink and Expand). */
export function scaleAroundHead(xf: Xf, f: number): Xf {
  const s = clamp(xf.s * f, 0.1, 4);
  const k = s / xf.s;
  return clampXf({ x: (512 + xf.x - HEAD.cx) * k + HEAD.cx - 512, y: (512 + xf.y - HEAD.cy) * k + HEAD.cy - 512, s, r: xf.r });
}

/** Where a picture of w × h goes when drawn centred and as big as fits on the 1024 square. */
export function fitSquare(w: number, h: number): { x: number; y: number; w: number; h: number } {
  const k = Math.min(1024 / w, 1024 / h);
  return { x: (1024 - w * k) / 2, y: (1024 - h * k) / 2, w: w * k, h: h * k };
}
