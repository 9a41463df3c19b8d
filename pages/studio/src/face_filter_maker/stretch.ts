// Stretch face filters: finding a mask picture's eye and mouth holes, mapping its marks into the
// face frame, keeping its outline's own proportions away from the pinned eyes and mouth, the
// sparse displacement field, the skin gain and the Delaunay mesh.

export type Pt = [number, number];

export interface Marks {
  eL: Pt;
  eR: Pt;
  M: Pt;
  rE?: number;
  rM?: number;
}

export interface Found {
  marks: Marks;
  mouthFound: boolean;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * The eye and mouth holes of a picture (RGBA at w × h): clear regions not reached from the
 * border. Marks are in the picture's own pixels; null when no eye pair is found.
 */
export function detectFaceMarks(data: Uint8ClampedArray, width: number, height: number): Found | null {
  const k = Math.min(1, 360 / Math.max(width, height));
  const w = Math.max(8, Math.round(width * k)),
    h = Math.max(8, Math.round(height * k));
  const clear = new Uint8Array(w * h);
  let any = false;
  for (let y = 0; y < h; y++)
    for (let x = 0; x < w; x++) {
      const sx = Math.min(width - 1, Math.floor(((x + 0.5) * width) / w));
      const sy = Math.min(height - 1, Math.floor(((y + 0.5) * height) / h));
      if (data[(sy * width + sx) * 4 + 3] < 48) {
        clear[y * w + x] = 1;
        any = true;
      }
    }
  if (!any) return null;
  const label = new Int32Array(w * h); // 0 none, −1 outside, n region
  const stack: number[] = [];
  const flood = (start: number, mark: number): { area: number; sx: number; sy: number } => {
    let area = 0,
      sx = 0,
      sy = 0;
    stack.push(start);
    label[start] = mark;
    while (stack.length) {
      const i = stack.pop()!;
      const x = i % w,
        y = (i - x) / w;
      area++;
      sx += x;
      sy += y;
      for (const j of [x > 0 ? i - 1 : -1, x < w - 1 ? i + 1 : -1, y > 0 ? i - w : -1, y < h - 1 ? i + w : -1]) {
        if (j >= 0 && clear[j] && label[j] === 0) {
          label[j] = mark;
          stack.push(j);
        }
      }
    }
    return { area, sx, sy };
  };
  for (let x = 0; x < w; x++) {
    for (const i of [x, (h - 1) * w + x]) if (clear[i] && label[i] === 0) flood(i, -1);
  }
  for (let y = 0; y < h; y++) {
    for (const i of [y * w, y * w + w - 1]) if (clear[i] && label[i] === 0) flood(i, -1);
  }
  const holes: { area: number; x: number; y: number }[] = [];
  for (let i = 0; i < w * h; i++) {
    if (!clear[i] || label[i] !== 0) continue;
    const r = flood(i, holes.length + 1);
    const share = r.area / (w * h);
    holes.push({ area: share >= 0.0015 && share <= 0.2 ? r.area : 0, x: r.sx / r.area + 0.5, y: r.sy / r.area + 0.5 });
  }
  const real = holes.filter((o) => o.area > 0);
  if (real.length < 2) return null;
  let best: [typeof real[0], typeof real[0]] | null = null;
  for (let i = 0; i < real.length; i++)
    for (let j = i + 1; j < real.length; j++) {
      const a = real[i],
        b = real[j];
      if (a.y > 0.68 * h || b.y > 0.68 * h) continue;
      if (Math.abs(a.y - b.y) > 0.12 * h || Math.abs(a.x - b.x) < 0.12 * w) continue;
      const ratio = a.area / b.area;
      if (ratio < 0.4 || ratio > 2.5) continue;
      if (!best || Math.min(a.area, b.area) > Math.min(best[0].area, best[1].area)) best = [a, b];
    }
  if (!best) return null;
  const [l, r] = best[0].x < best[1].x ? best : [best[1], best[0]];
  const mid = { x: (l.x + r.x) / 2, y: (l.y + r.y) / 2 };
  const d = Math.hypot(r.x - l.x, r.y - l.y);
  const mouth = real
    .filter((o) => o !== l && o !== r && o.y > mid.y + 0.08 * h && Math.abs(o.x - mid.x) <= 0.3 * w)
    .sort((a, b) => b.area - a.area)[0];
  const M: Pt = mouth ? [mouth.x, mouth.y] : [mid.x - ((r.y - l.y) / d) * 1.1 * d, mid.y + ((r.x - l.x) / d) * 1.1 * d];
  const rad = (a: number) => Math.sqrt(a / Math.PI);
  const rE = clamp((rad(l.area) + rad(r.area)) / 2 / d, 0.15, 0.6);
  const rM = mouth ? clamp(Math.max(rad(mouth.area) / d, 0.25), 0.25, 0.9) : 0.45;
  const back = (p: { x: number; y: number } | Pt): Pt => (Array.isArray(p) ? [(p[0] * width) / w, (p[1] * height) / h] : [(p.x * width) / w, (p.y * height) / h]);
  return { marks: { eL: back(l), eR: back(r), M: back(M), rE, rM }, mouthFound: !!mouth };
}

export interface Affine {
  a: number;
  b: number;
  c: number;
  d: number;
  e: number;
  f: number;
}

export const SINGULAR = "The two eyes and the mouth need to be in different places.";

/** The map sending eL → (−0.5, 0), eR → (0.5, 0), M → mouth target; null for singular marks. */
export function marksToUnits(m: Marks, mouth: Pt = [0, 1.1]): Affine | null {
  const src = [m.eL, m.eR, m.M];
  const dst: Pt[] = [[-0.5, 0], [0.5, 0], mouth];
  const det = src[0][0] * (src[1][1] - src[2][1]) - src[0][1] * (src[1][0] - src[2][0]) + (src[1][0] * src[2][1] - src[2][0] * src[1][1]);
  if (!Number.isFinite(det) || Math.abs(det) < 1e-9) return null;
  // Cramer's rule for x' = a x + b y + c and y' = d x + e y + f.
  const solve = (v: number[]) => {
    const [x0, y0] = src[0],
      [x1, y1] = src[1],
      [x2, y2] = src[2];
    const D = (p: number[], q: number[], r: number[]) => p[0] * (q[1] * r[2] - q[2] * r[1]) - p[1] * (q[0] * r[2] - q[2] * r[0]) + p[2] * (q[0] * r[1] - q[1] * r[0]);
    const M = [
      [x0, y0, 1],
      [x1, y1, 1],
      [x2, y2, 1],
    ];
    const det3 = D(M[0], M[1], M[2]);
    const col = (k: number) => M.map((row, i) => row.map((val, j) => (j === k ? v[i] : val)));
    const [A, B, C] = [0, 1, 2].map((k) => {
      const m2 = col(k);
      return D(m2[0], m2[1], m2[2]) / det3;
    });
    return [A, B, C];
  };
  const [a, b, c] = solve(dst.map((p) => p[0]));
  const [d, e, f] = solve(dst.map((p) => p[1]));
  return { a, b, c, d, e, f };
}

export function applyAffine(t: Affine, [x, y]: Pt): Pt {
  return [t.a * x + t.b * y + t.c, t.d * x + t.e * y + t.f];
}

/** The convex hull of the three pinned discs, as its radius around the centre at 181 angles. */
export interface PinHull {
  centre: Pt;
  radius(angle: number): number;
}

/** How far a unit point lies outside the pinned area along the ray from its centre (null inside or at the centre). */
export function outsideHull(u: Pt, hull: PinHull): { v: Pt; r: number; t: number } | null {
  const v: Pt = [u[0] - hull.centre[0], u[1] - hull.centre[1]];
  const r = Math.hypot(v[0], v[1]);
  if (r === 0) return null;
  const t = r - hull.radius(Math.atan2(v[1], v[0]));
  return t > 0 ? { v, r, t } : null;
}

export function pinHull(mouth: Pt, rE = 0.3, rM = 0.5): PinHull {
  const pts: Pt[] = [];
  const disc = (c: Pt, r: number) => {
    for (let i = 0; i < 28; i++) pts.push([c[0] + r * Math.cos((i / 28) * Math.PI * 2), c[1] + r * Math.sin((i / 28) * Math.PI * 2)]);
  };
  disc([-0.5, 0], 1.12 * rE + 0.05);
  disc([0.5, 0], 1.12 * rE + 0.05);
  disc(mouth, 1.12 * rM + 0.05);
  const hull = convexHull(pts);
  const centre: Pt = [mouth[0] / 2, mouth[1] / 2];
  const table = new Float64Array(181);
  for (let i = 0; i <= 180; i++) {
    const a = -Math.PI + (i / 180) * Math.PI * 2;
    const dir: Pt = [Math.cos(a), Math.sin(a)];
    let best = 0;
    for (let j = 0; j < hull.length; j++) {
      const p = hull[j],
        q = hull[(j + 1) % hull.length];
      const t = raySegment(centre, dir, p, q);
      if (t !== null && t > best) best = t;
    }
    table[i] = best;
  }
  return {
    centre,
    radius(angle: number) {
      const f = ((angle + Math.PI) / (Math.PI * 2)) * 180;
      const i = clamp(Math.floor(f), 0, 179);
      const t = f - i;
      return table[i] * (1 - t) + table[i + 1] * t;
    },
  };
}

function raySegment(o: Pt, d: Pt, p: Pt, q: Pt): number | null {
  const ex = q[0] - p[0],
    ey = q[1] - p[1];
  const den = d[0] * ey - d[1] * ex;
  if (Math.abs(den) < 1e-12) return null;
  const t = ((p[0] - o[0]) * ey - (p[1] - o[1]) * ex) / den;
  const s = ((p[0] - o[0]) * d[1] - (p[1] - o[1]) * d[0]) / den;
  return t >= 0 && s >= 0 && s <= 1 ? t : null;
}

export function convexHull(points: Pt[]): Pt[] {
  const p = [...points].sort((a, b) => a[0] - b[0] || a[1] - b[1]);
  if (p.length < 3) return p;
  const cross = (o: Pt, a: Pt, b: Pt) => (a[0] - o[0]) * (b[1] - o[1]) - (a[1] - o[1]) * (b[0] - o[0]);
  const lower: Pt[] = [];
  for (const q of p) {
    while (lower.length >= 2 && cross(lower[lower.length - 2], lower[lower.length - 1], q) <= 0) lower.pop();
    lower.push(q);
  }
  const upper: Pt[] = [];
  for (const q of [...p].reverse()) {
    while (upper.length >= 2 && cross(upper[upper.length - 2], upper[upper.length - 1], q) <= 0) upper.pop();
    upper.push(q);
  }
  return lower.slice(0, -1).concat(upper.slice(0, -1));
}

/** The outline's size change for a point t outside the pinned area: smooth from 0, then linear. */
export function ramp(t: number, T = 0.1): number {
  if (t <= 0) return 0;
  if (t < T) return T * ((t / T) ** 3 - (t / T) ** 4 / 2);
  return T / 2 + (t - T);
}

/** Grows or shrinks a unit point away from the pinned eyes and mouth; points inside stay. */
export function pinScale(u: Pt, hull: PinHull, fx: number, fy: number): Pt {
  const out = outsideHull(u, hull);
  if (!out) return u;
  const { v, r } = out;
  const R = ramp(out.t);
  return [hull.centre[0] + v[0] * (1 + ((fx - 1) * R) / r), hull.centre[1] + v[1] * (1 + ((fy - 1) * R) / r)];
}

/** The weighted mean displacement at p of control points (weights 1 / d³). */
export function fieldAt(controls: { at: Pt; move: Pt }[], p: Pt): Pt {
  let sx = 0,
    sy = 0,
    sw = 0;
  for (const c of controls) {
    const d2 = (p[0] - c.at[0]) ** 2 + (p[1] - c.at[1]) ** 2 + 0.0001;
    const w = 1 / (d2 * Math.sqrt(d2));
    sx += w * c.move[0];
    sy += w * c.move[1];
    sw += w;
  }
  return sw > 0 ? [sx / sw, sy / sw] : [0, 0];
}

/** Per-channel skin gain: teacher over picture, clamped to 0.55..1.8. */
export function skinGain(teacher: [number, number, number], picture: [number, number, number]): [number, number, number] {
  return [0, 1, 2].map((i) => clamp(teacher[i] / Math.max(20, picture[i]), 0.55, 1.8)) as [number, number, number];
}

/** The smallest upright box around the points (empty: x0 and y0 Infinity, x1 and y1 −Infinity). */
export function bounds(points: Iterable<Pt>): { x0: number; y0: number; x1: number; y1: number } {
  let x0 = Infinity,
    y0 = Infinity,
    x1 = -Infinity,
    y1 = -Infinity;
  for (const [x, y] of points) {
    x0 = Math.min(x0, x);
    x1 = Math.max(x1, x);
    y0 = Math.min(y0, y);
    y1 = Math.max(y1, y);
  }
  return { x0, y0, x1, y1 };
}

/** Bowyer–Watson Delaunay triangulation; triangles as index triples into `points`. */
export function delaunay(points: Pt[]): [number, number, number][] {
  if (points.length < 3) return [];
  const { x0: minX, y0: minY, x1: maxX, y1: maxY } = bounds(points);
  const d = Math.max(maxX - minX, maxY - minY) || 1;
  const mx = (minX + maxX) / 2,
    my = (minY + maxY) / 2;
  const all: Pt[] = [...points, [mx - 60 * d, my - 3 * d], [mx, my + 60 * d], [mx + 60 * d, my - 3 * d]];
  const n = points.length;
  type Tri = { v: [number, number, number]; cx: number; cy: number; r2: number };
  const circ = (a: number, b: number, c: number): Tri => {
    const [ax, ay] = all[a],
      [bx, by] = all[b],
      [cx, cy] = all[c];
    const D = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
    const ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / D;
    const uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / D;
    return { v: [a, b, c], cx: ux, cy: uy, r2: (ax - ux) ** 2 + (ay - uy) ** 2 };
  };
  let tris: Tri[] = [circ(n, n + 1, n + 2)];
  for (let i = 0; i < n; i++) {
    const [x, y] = all[i];
    const bad: Tri[] = [];
    const keep: Tri[] = [];
    for (const t of tris) ((x - t.cx) ** 2 + (y - t.cy) ** 2 < t.r2 ? bad : keep).push(t);
    const edges = new Map<string, [number, number]>();
    for (const t of bad)
      for (const [a, b] of [
        [t.v[0], t.v[1]],
        [t.v[1], t.v[2]],
        [t.v[2], t.v[0]],
      ]) {
        const key = a < b ? `${a},${b}` : `${b},${a}`;
        if (edges.has(key)) edges.delete(key);
        else edges.set(key, [a, b]);
      }
    for (const [a, b] of edges.values()) keep.push(circ(a, b, i));
    tris = keep;
  }
  return tris.filter((t) => t.v.every((v) => v < n)).map((t) => t.v);
}
