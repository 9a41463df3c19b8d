// The faces a stretch face filter follows: the built-in average resting face, the preview face
// made from trigger activations, the mesh over a resting face with its point-location grid, the
// full fit of a picture point (affine map, natural proportions, outline size, free mode), the
// automatic outline size and the skin gain's colour samples.

import { applyAffine, bounds, delaunay, marksToUnits, outsideHull, pinHull, pinScale, type Affine, type Marks, type PinHull, type Pt } from "./stretch";

export type Face = Map<number, Pt>;

/** The face outline of the 478-point mesh, clockwise from the forehead. */
export const OUTLINE = [10, 338, 297, 332, 284, 251, 389, 356, 454, 323, 361, 288, 397, 365, 379, 378, 400, 377, 152, 148, 176, 149, 150, 136, 172, 58, 132, 93, 234, 127, 162, 21, 54, 103, 67, 109];

export const JAW: Record<number, number> = { 152: 1, 148: 0.9, 377: 0.9, 176: 0.75, 400: 0.75, 149: 0.6, 378: 0.6, 150: 0.45, 379: 0.45, 136: 0.3, 365: 0.3, 172: 0.15, 397: 0.15 };

export const INNER_LIP = [78, 95, 88, 178, 87, 14, 317, 402, 318, 324, 308, 415, 310, 311, 312, 13, 82, 81, 80, 191];

const FIXED: [number, Pt][] = [
  [10, [0, -0.95]],
  [152, [0, 1.75]],
  [454, [-1.3, 0.25]],
  [234, [1.3, 0.25]],
  [33, [0.72, 0]],
  [133, [0.28, 0]],
  [263, [-0.72, 0]],
  [362, [-0.28, 0]],
  [159, [0.5, -0.11]],
  [145, [0.5, 0.11]],
  [386, [-0.5, -0.11]],
  [374, [-0.5, 0.11]],
  [70, [0.78, -0.25]],
  [107, [0.2, -0.3]],
  [105, [0.5, -0.34]],
  [300, [-0.78, -0.25]],
  [336, [-0.2, -0.3]],
  [334, [-0.5, -0.34]],
  [1, [0, 0.7]],
  [168, [0, 0.02]],
  [129, [0.25, 0.76]],
  [358, [-0.25, 0.76]],
  [61, [0.32, 1.1]],
  [291, [-0.32, 1.1]],
  [0, [0, 1.04]],
  [17, [0, 1.2]],
  [13, [0, 1.09]],
  [14, [0, 1.12]],
  [50, [0.95, 0.85]],
  [280, [-0.95, 0.85]],
];

/** The built-in average resting face in face units. */
export function averageFace(): Face {
  const f: Face = new Map();
  OUTLINE.forEach((id, i) => {
    const a = (-10 * i * Math.PI) / 180;
    f.set(id, [1.3 * Math.sin(a), 0.4 - 1.35 * Math.cos(a)]);
  });
  for (const [id, p] of FIXED) f.set(id, [p[0], p[1]]);
  return f;
}

export interface Acts {
  blink: number;
  winkL: number;
  winkR: number;
  smile: number;
  mouthOpen: number;
  browsUp: number;
}

const BROWS = [70, 107, 105, 300, 336, 334];

/** The resting face moved by the activations (the preview without a camera). */
export function previewFace(rest: Face, a: Acts): Face {
  const moves = new Map<number, Pt>();
  const add = (id: number, dx: number, dy: number) => {
    if (!rest.has(id)) return;
    const m = moves.get(id) ?? [0, 0];
    moves.set(id, [m[0] + dx, m[1] + dy]);
  };
  const o = a.mouthOpen;
  for (const [id, w] of Object.entries(JAW)) add(Number(id), 0, 0.3 * o * w);
  add(17, 0, 0.3 * o);
  add(14, 0, 0.26 * o);
  for (const id of [61, 291]) {
    const side = Math.sign(rest.get(id)?.[0] ?? 0);
    add(id, side * 0.06 * a.smile, 0.05 * o - 0.07 * a.smile);
  }
  add(386, 0, 0.2 * Math.max(a.blink, a.winkL));
  add(159, 0, 0.2 * Math.max(a.blink, a.winkR));
  for (const id of BROWS) add(id, 0, -0.13 * a.browsUp);
  const out: Face = new Map();
  for (const [id, p] of rest) {
    const m = moves.get(id);
    out.set(id, m ? [p[0] + m[0], p[1] + m[1]] : [p[0], p[1]]);
  }
  if (rest.size <= 200) return out;
  // A dense face: every other landmark follows the moved points nearby.
  const moved = [...moves].filter(([, m]) => m[0] !== 0 || m[1] !== 0);
  if (moved.length === 0) return out;
  const mouthLine = ((rest.get(13)?.[1] ?? 1.09) + (rest.get(14)?.[1] ?? 1.12)) / 2;
  for (const [id, p] of rest) {
    if (moves.has(id)) continue;
    let sx = 0,
      sy = 0,
      sw = 0;
    for (const [mid, m] of moved) {
      const q = rest.get(mid)!;
      const jaw = mid in JAW || mid === 17 || mid === 14;
      if (jaw && p[1] < mouthLine - 0.15) continue;
      if ((mid === 386 || mid === 159) && p[1] > q[1] + 0.05) continue;
      const radius = jaw ? 0.45 : 0.3;
      const d = Math.hypot(p[0] - q[0], p[1] - q[1]);
      if (d > 2.2 * radius) continue;
      const w = Math.exp(-((d / radius) ** 2));
      sx += w * m[0];
      sy += w * m[1];
      sw += w;
    }
    if (sw > 0) {
      const k = Math.min(1, sw) / sw;
      out.set(id, [p[0] + sx * k, p[1] + sy * k]);
    }
  }
  return out;
}

/** A cache key of the activations, to three decimals. */
export function actsKey(a: Acts): string {
  return [a.blink, a.winkL, a.winkR, a.smile, a.mouthOpen, a.browsUp].map((v) => v.toFixed(3)).join(",");
}

// --- mesh ---

export interface Mesh {
  ids: number[];
  rest: Pt[];
  tris: [number, number, number][];
  depth: number[];
  real: boolean;
  box: { x0: number; y0: number; x1: number; y1: number };
  cells: number[][];
}

const G = 28;

function centroid(pts: Pt[]): Pt {
  let x = 0,
    y = 0;
  for (const p of pts) {
    x += p[0];
    y += p[1];
  }
  return [x / pts.length, y / pts.length];
}

/** Head-shaped depth where no measured one exists. */
export function headDepth([x, y]: Pt): number {
  const q = 1 - (x / 1.5) ** 2 - ((y - 0.4) / 1.85) ** 2;
  return q <= 0 ? 1 : 1 - 1.3 * Math.sqrt(q);
}

/** The mesh over a resting face: its landmarks, two rings that never move, triangles and a location grid. */
export function buildMesh(rest: Face, depths: Map<number, number> | null = null): Mesh {
  const ids: number[] = [];
  const pts: Pt[] = [];
  const push = (id: number, p: Pt) => {
    for (const q of pts) if (Math.hypot(q[0] - p[0], q[1] - p[1]) < 0.00001) return;
    ids.push(id);
    pts.push(p);
  };
  for (const [id, p] of [...rest].sort((a, b) => a[0] - b[0])) if (id >= 0 && id < 468) push(id, p);
  const outline = OUTLINE.filter((id) => rest.has(id)).map((id) => rest.get(id)!);
  const c = outline.length ? centroid(outline) : ([0, 0.4] as Pt);
  outline.forEach((p, i) => push(-1 - i, [c[0] + 1.5 * (p[0] - c[0]), c[1] + 1.5 * (p[1] - c[1])]));
  for (let i = 0; i < 24; i++) {
    const a = (i / 24) * Math.PI * 2;
    push(-100 - i, [c[0] + 7 * Math.cos(a), c[1] + 0.8 + 7 * Math.sin(a)]);
  }
  const tris = delaunay(pts);
  const depth = ids.map((id, i) => (id >= 0 && depths?.has(id) ? depths.get(id)! : headDepth(pts[i])));
  const box = bounds(pts);
  const { x0, y0, x1, y1 } = box;
  const cells: number[][] = Array.from({ length: G * G }, () => []);
  const cell = (v: number, lo: number, hi: number) => Math.min(G - 1, Math.max(0, Math.floor(((v - lo) / (hi - lo || 1)) * G)));
  tris.forEach((t, ti) => {
    const xs = t.map((i) => pts[i][0]),
      ys = t.map((i) => pts[i][1]);
    for (let gy = cell(Math.min(...ys), y0, y1); gy <= cell(Math.max(...ys), y0, y1); gy++)
      for (let gx = cell(Math.min(...xs), x0, x1); gx <= cell(Math.max(...xs), x0, x1); gx++) cells[gy * G + gx].push(ti);
  });
  return { ids, rest: pts, tris, depth, real: !!depths, box, cells };
}

export interface Located {
  tri: number;
  bary: [number, number, number];
}

/** The mesh triangle holding p and its barycentric coordinates; null outside the mesh. */
export function locate(mesh: Mesh, p: Pt): Located | null {
  const { x0, y0, x1, y1 } = mesh.box;
  if (p[0] < x0 || p[0] > x1 || p[1] < y0 || p[1] > y1) return null;
  const gx = Math.min(G - 1, Math.floor(((p[0] - x0) / (x1 - x0 || 1)) * G));
  const gy = Math.min(G - 1, Math.floor(((p[1] - y0) / (y1 - y0 || 1)) * G));
  for (const ti of mesh.cells[gy * G + gx]) {
    const [a, b, c] = mesh.tris[ti].map((i) => mesh.rest[i]);
    const den = (b[1] - c[1]) * (a[0] - c[0]) + (c[0] - b[0]) * (a[1] - c[1]);
    if (Math.abs(den) < 1e-12) continue;
    const l1 = ((b[1] - c[1]) * (p[0] - c[0]) + (c[0] - b[0]) * (p[1] - c[1])) / den;
    const l2 = ((c[1] - a[1]) * (p[0] - c[0]) + (a[0] - c[0]) * (p[1] - c[1])) / den;
    const l3 = 1 - l1 - l2;
    if (l1 >= -1e-9 && l2 >= -1e-9 && l3 >= -1e-9) return { tri: ti, bary: [l1, l2, l3] };
  }
  return null;
}

/** Displacements (live minus rest) of the mesh's points; the rings never move. */
export function meshMoves(mesh: Mesh, rest: Face, live: Face): Pt[] {
  return mesh.ids.map((id) => {
    if (id < 0) return [0, 0];
    const r = rest.get(id),
      l = live.get(id);
    return r && l ? [l[0] - r[0], l[1] - r[1]] : [0, 0];
  });
}

/** The barycentric mean of a located point's corner displacements. */
export function displaced(mesh: Mesh, at: Located | null, moves: Pt[]): Pt {
  if (!at) return [0, 0];
  const t = mesh.tris[at.tri];
  let x = 0,
    y = 0;
  for (let k = 0; k < 3; k++) {
    x += at.bary[k] * moves[t[k]][0];
    y += at.bary[k] * moves[t[k]][1];
  }
  return [x, y];
}

// --- the sparse field ---

/** Control points of the sparse field: the average face's points and the outline pushed outwards. */
export function buildField(rest: Face, live: Face): { at: Pt; move: Pt }[] {
  const out: { at: Pt; move: Pt }[] = [];
  for (const id of averageFace().keys()) {
    const r = rest.get(id),
      l = live.get(id);
    if (r && l) out.push({ at: r, move: [l[0] - r[0], l[1] - r[1]] });
  }
  const lo = OUTLINE.map((id) => live.get(id)).filter((p): p is Pt => !!p);
  const lc = lo.length ? centroid(lo) : ([0, 0.4] as Pt);
  for (const id of OUTLINE) {
    const r = rest.get(id),
      l = live.get(id);
    if (!r || !l) continue;
    const pr: Pt = [1.5 * r[0], 0.4 + 1.5 * (r[1] - 0.4)];
    const pl: Pt = [lc[0] + 1.5 * (l[0] - lc[0]), lc[1] + 1.5 * (l[1] - lc[1])];
    out.push({ at: pr, move: [pl[0] - pr[0], pl[1] - pr[1]] });
  }
  return out;
}

// --- fitting a picture ---

export interface Adjust {
  s: number;
  sx: number;
  sy: number;
  fk: number;
  fsx: number;
  fsy: number;
  dx: number;
  dy: number;
  rot: number;
  free: boolean;
  locked: boolean;
}

export function newAdjust(): Adjust {
  return { s: 1, sx: 1, sy: 1, fk: 1, fsx: 1, fsy: 1, dx: 0, dy: 0, rot: 0, free: false, locked: false };
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The fit sliders' ranges; a file's numbers are kept within them too. */
export const ADJUST_RANGES: Record<keyof Omit<Adjust, "free" | "locked">, [number, number]> = {
  s: [0.3, 1.8],
  sx: [0.6, 1.6],
  sy: [0.6, 1.6],
  fk: [0.5, 1.8],
  fsx: [0.6, 1.6],
  fsy: [0.6, 1.6],
  dx: [-1, 1],
  dy: [-1, 1],
  rot: [-45, 45],
};

/** Adjustments read from a file: known numbers kept within their sliders, everything else at its default. */
export function readAdjust(value: unknown): Adjust {
  const a = newAdjust();
  if (!value || typeof value !== "object") return a;
  const v = value as Record<string, unknown>;
  for (const [k, [lo, hi]] of Object.entries(ADJUST_RANGES) as [keyof typeof ADJUST_RANGES, [number, number]][]) {
    const n = v[k];
    if (typeof n === "number" && Number.isFinite(n)) a[k] = clamp(n, lo, hi);
  }
  a.free = v.free === true;
  a.locked = v.locked === true;
  return a;
}

/** Three marks read from a file: three finite pairs, or null. */
export function readMarks(value: unknown): Marks | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const pair = (p: unknown): Pt | null => (Array.isArray(p) && p.length === 2 && p.every((n) => typeof n === "number" && Number.isFinite(n)) ? [p[0], p[1]] : null);
  const eL = pair(v.eL),
    eR = pair(v.eR),
    M = pair(v.M);
  if (!eL || !eR || !M) return null;
  const m: Marks = { eL, eR, M };
  // The hole radii within what the hole finder gives.
  if (typeof v.rE === "number" && Number.isFinite(v.rE)) m.rE = clamp(v.rE, 0.15, 0.6);
  if (typeof v.rM === "number" && Number.isFinite(v.rM)) m.rM = clamp(v.rM, 0.25, 0.9);
  return m;
}

/** Keeps the picture's own proportions away from the pinned eyes and mouth. */
export function keepNatural(u: Pt, marks: Marks, mouth: Pt, hull: PinHull): Pt {
  if (mouth[1] < 0.3) return u;
  const out = outsideHull(u, hull);
  if (!out) return u;
  const mid: Pt = [(marks.eL[0] + marks.eR[0]) / 2, (marks.eL[1] + marks.eR[1]) / 2];
  const d = Math.hypot(marks.eR[0] - marks.eL[0], marks.eR[1] - marks.eL[1]);
  if (d === 0) return u;
  const ex: Pt = [(marks.eR[0] - marks.eL[0]) / d, (marks.eR[1] - marks.eL[1]) / d];
  const rel: Pt = [marks.M[0] - mid[0], marks.M[1] - mid[1]];
  const a = (rel[0] * ex[0] + rel[1] * ex[1]) / d;
  const b = (-rel[0] * ex[1] + rel[1] * ex[0]) / d;
  const k2 = b / mouth[1],
    k1 = (a - mouth[0]) / mouth[1];
  const x = Math.min(1, Math.max(0, out.t / 0.6));
  const w = x * x * (3 - 2 * x);
  return [u[0] + w * k1 * u[1], u[1] + w * (k2 - 1) * u[1]];
}

export interface Fit {
  map: Affine;
  hull: PinHull;
  marks: Marks;
  mouth: Pt;
  adj: Adjust;
}

export function makeFit(marks: Marks, adj: Adjust, mouth: Pt = [0, 1.1]): Fit | null {
  const map = marksToUnits(marks, mouth);
  return map ? { map, hull: pinHull(mouth, marks.rE, marks.rM), marks, mouth, adj } : null;
}

/** A picture point's place in face units: affine map, natural proportions, outline size, free mode. */
export function fitPoint(f: Fit, p: Pt): Pt {
  const a = f.adj;
  let u = keepNatural(applyAffine(f.map, p), f.marks, f.mouth, f.hull);
  u = pinScale(u, f.hull, Math.max(0.1, a.s * a.sx), Math.max(0.1, a.s * a.sy));
  if (!a.free) return u;
  const x = u[0] * a.fk * a.fsx,
    y = u[1] * a.fk * a.fsy;
  const r = (a.rot * Math.PI) / 180;
  return [x * Math.cos(r) - y * Math.sin(r) + a.dx, x * Math.sin(r) + y * Math.cos(r) + a.dy];
}

/** The eight points of the opaque box (alpha above 40) of a picture, scanned at most 300 pixels across. */
export function opaqueBoxPoints(data: Uint8ClampedArray, w: number, h: number): Pt[] | null {
  const step = Math.max(1, Math.ceil(Math.max(w, h) / 300));
  let x0 = Infinity,
    y0 = Infinity,
    x1 = -Infinity,
    y1 = -Infinity;
  for (let y = 0; y < h; y += step)
    for (let x = 0; x < w; x += step)
      if (data[(y * w + x) * 4 + 3] > 40) {
        x0 = Math.min(x0, x);
        x1 = Math.max(x1, x + step);
        y0 = Math.min(y0, y);
        y1 = Math.max(y1, y + step);
      }
  if (x0 === Infinity) return null;
  x1 = Math.min(w, x1);
  y1 = Math.min(h, y1);
  const mx = (x0 + x1) / 2,
    my = (y0 + y1) / 2;
  return [
    [x0, y0],
    [mx, y0],
    [x1, y0],
    [x1, my],
    [x1, y1],
    [mx, y1],
    [x0, y1],
    [x0, my],
  ];
}

/** The largest outline size that keeps the picture within the head's reach, to 0.01. */
export function autoOutlineSize(box: Pt[] | null, marks: Marks, mouth: Pt = [0, 1.1]): number {
  if (!box) return 1;
  const extent = (s: number) => {
    const f = makeFit(marks, { ...newAdjust(), s }, mouth);
    if (!f) return { x: 0, top: 0, bottom: 0 };
    const us = box.map((p) => fitPoint(f, p));
    return { x: Math.max(...us.map((u) => Math.abs(u[0]))), top: Math.min(...us.map((u) => u[1])), bottom: Math.max(...us.map((u) => u[1])) };
  };
  const tooBig = (s: number) => {
    const e = extent(s);
    return e.x > 2.0 || e.top < -2.0 || e.bottom > 2.4;
  };
  const bisect = (lo: number, hi: number, ok: (s: number) => boolean) => {
    for (let i = 0; i < 14; i++) {
      const mid = (lo + hi) / 2;
      if (ok(mid)) lo = mid;
      else hi = mid;
    }
    return lo;
  };
  let s = 1;
  if (tooBig(1)) s = bisect(0.3, 1, (v) => !tooBig(v));
  else if (extent(1).x < 1.25) s = bisect(1, 1.6, (v) => extent(v).x < 1.4);
  return Math.round(s * 100) / 100;
}

// --- skin ---

export const SKIN_SPOTS: Pt[] = [
  [-0.85, 0.5],
  [0.85, 0.5],
  [0, -0.7],
];

/**
 * The mean colour of the opaque pixels (alpha at least 200) in squares of radius `r` around the
 * spots, each spot counted only with at least 8 pixels and weighted by its count; null when none counts.
 */
export function spotColour(data: Uint8ClampedArray, w: number, h: number, spots: Pt[], r: number): [number, number, number] | null {
  let R = 0,
    Gr = 0,
    B = 0,
    n = 0;
  for (const [sx, sy] of spots) {
    let r0 = 0,
      g0 = 0,
      b0 = 0,
      c = 0;
    const cx = Math.round(sx),
      cy = Math.round(sy);
    for (let y = Math.max(0, cy - r); y <= Math.min(h - 1, cy + r); y++)
      for (let x = Math.max(0, cx - r); x <= Math.min(w - 1, cx + r); x++) {
        const i = (y * w + x) * 4;
        if (data[i + 3] < 200) continue;
        r0 += data[i];
        g0 += data[i + 1];
        b0 += data[i + 2];
        c++;
      }
    if (c < 8) continue;
    R += r0;
    Gr += g0;
    B += b0;
    n += c;
  }
  return n ? [R / n, Gr / n, B / n] : null;
}

/** The inverse of an affine map (units back to picture pixels). */
export function invert(t: Affine): Affine | null {
  const det = t.a * t.e - t.b * t.d;
  if (Math.abs(det) < 1e-12) return null;
  return { a: t.e / det, b: -t.b / det, c: (t.b * t.f - t.e * t.c) / det, d: -t.d / det, e: t.a / det, f: (t.d * t.c - t.a * t.f) / det };
}

// --- the face photo in face units ---

/** The similarity map sending a photo's eyes to (∓0.5, 0). */
export function photoMap(eL: Pt, eR: Pt): Affine | null {
  const dx = eR[0] - eL[0],
    dy = eR[1] - eL[1];
  const d2 = dx * dx + dy * dy;
  if (!(d2 > 0)) return null;
  // Rotate and scale so that eL→eR becomes (1, 0), then shift the midpoint to the origin.
  const a = dx / d2,
    b = dy / d2;
  const mx = (eL[0] + eR[0]) / 2,
    my = (eL[1] + eR[1]) / 2;
  return { a, b, c: -(a * mx + b * my), d: -b, e: a, f: -(-b * mx + a * my) };
}

export interface RestFace {
  rest: Face;
  mouth: Pt;
  map: Affine;
  dense: boolean;
  depths: Map<number, number> | null;
}

/**
 * The resting face of a photo: from its landmarks (dense, with depths in eye distances) or, from
 * three points, the average face stretched vertically to the photo's mouth.
 */
export function restFromPhoto(marks: { eL: Pt; eR: Pt; M: Pt }, lm: Pt[] | null, lmz: number[] | null): RestFace | null {
  const map = photoMap(marks.eL, marks.eR);
  if (!map) return null;
  const mouth = applyAffine(map, marks.M);
  if (lm && lm.length >= 468) {
    const rest: Face = new Map();
    lm.forEach((p, i) => rest.set(i, applyAffine(map, p)));
    const scale = Math.hypot(map.a, map.b);
    const depths = lmz && lmz.length === lm.length ? new Map(lmz.map((z, i) => [i, z * scale] as [number, number])) : null;
    return { rest, mouth, map, dense: true, depths };
  }
  const k = Math.min(2, Math.max(0.5, mouth[1] / 1.1));
  const rest: Face = new Map();
  for (const [id, p] of averageFace()) rest.set(id, [p[0], p[1] * k]);
  return { rest, mouth, map, dense: false, depths: null };
}

// --- the head in 3D (live camera with a measured photo) ---

export type P3 = [number, number, number];

export interface Head3 {
  o: P3;
  ex: P3;
  ey: P3;
  ez: P3;
  unit: number;
}

const sub = (a: P3, b: P3): P3 => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
const dot = (a: P3, b: P3) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
const scale = (a: P3, k: number): P3 => [a[0] * k, a[1] * k, a[2] * k];
const mid = (a: P3, b: P3): P3 => [(a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2];

/**
 * The head's frame from landmark pixels with depth (mirrored like the live picture): origin
 * between the eyes, x along the eye line, y down the face, one unit an eye distance.
 */
export function headFrame(lm: readonly P3[]): Head3 | null {
  if (lm.length < 468) return null;
  const left = mid(lm[263], lm[362]),
    right = mid(lm[33], lm[133]);
  const o = mid(left, right);
  const eye = sub(right, left);
  const unit = Math.hypot(...eye);
  if (!(unit > 0)) return null;
  const ex = scale(eye, 1 / unit);
  const up = sub(lm[10], o);
  const perp = sub(up, scale(ex, dot(up, ex)));
  const n = Math.hypot(...perp);
  if (!(n > 0)) return null;
  const ey = scale(perp, -1 / n);
  const ez: P3 = [ex[1] * ey[2] - ex[2] * ey[1], ex[2] * ey[0] - ex[0] * ey[2], ex[0] * ey[1] - ex[1] * ey[0]];
  return { o, ex, ey, ez, unit };
}

/** A point's coordinates in the head's frame, in eye distances. */
export function localOf(h: Head3, p: P3): P3 {
  const v = sub(p, h.o);
  return [dot(v, h.ex) / h.unit, dot(v, h.ey) / h.unit, dot(v, h.ez) / h.unit];
}

/** A point of the head's frame on the screen (its x and y in pixels). */
export function project(h: Head3, l: P3): Pt {
  return [h.o[0] + h.unit * (l[0] * h.ex[0] + l[1] * h.ey[0] + l[2] * h.ez[0]), h.o[1] + h.unit * (l[0] * h.ex[1] + l[1] * h.ey[1] + l[2] * h.ez[1])];
}

/** Live points move 60 % of the way to each new value. */
export function smoothPoints(prev: P3[] | null, next: P3[]): P3[] {
  if (!prev || prev.length !== next.length) return next;
  return next.map((p, i) => [prev[i][0] + 0.6 * (p[0] - prev[i][0]), prev[i][1] + 0.6 * (p[1] - prev[i][1]), prev[i][2] + 0.6 * (p[2] - prev[i][2])]);
}

/**
 * Screen positions of fitted grid points on a live head in 3D: each point takes its mesh
 * triangle's resting depth and 3D movement (live minus rest, in each head's own frame); a point
 * outside the mesh keeps its place with the head shape's depth.
 */
export function vertices3d(units: Pt[], located: (Located | null)[], mesh: Mesh, rest3: Map<number, P3>, live: Head3, live3: Map<number, P3>): Pt[] {
  const moves: P3[] = mesh.ids.map((id) => {
    const r = rest3.get(id),
      l = live3.get(id);
    return r && l ? sub(l, r) : [0, 0, 0];
  });
  const depth = mesh.ids.map((id, i) => rest3.get(id)?.[2] ?? mesh.depth[i]);
  return units.map((u, i) => {
    const at = located[i];
    if (!at) return project(live, [u[0], u[1], headDepth(u)]);
    const t = mesh.tris[at.tri];
    let dx = 0,
      dy = 0,
      dz = 0,
      z = 0;
    for (let k = 0; k < 3; k++) {
      const b = at.bary[k];
      dx += b * moves[t[k]][0];
      dy += b * moves[t[k]][1];
      dz += b * moves[t[k]][2];
      z += b * depth[t[k]];
    }
    return project(live, [u[0] + dx, u[1] + dy, z + dz]);
  });
}
