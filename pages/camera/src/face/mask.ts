// Face masks: the mask description (built in, or a face filter made in the Studio), the triangle
// mesh laid over it, its placement on the teacher's face and the drawing of each triangle from
// the open, closed-eyes, smiling and mouth-open pictures.

import { POINT_NAMES, type FacePoints, type PointName, type Xy } from "./records";
import { decode, clamp } from "../plain";
import { MASK_TABLE } from "./mask_table";
import { DEFAULT_MASK_POINTS } from "../../../shared/face/points";

export interface MaskInfo {
  /** How much larger than the face the mask is drawn. */
  size: number;
  points: FacePoints;
  /** [top y, bottom y]: fitted by forehead-to-chin height instead of by the eyes. */
  cover?: [number, number];
  nostrils?: [Xy, Xy];
}

/** A face filter's description and which variant pictures it has. */
export interface FilterInfo extends MaskInfo {
  saved: string;
  closed: boolean;
  smiling: boolean;
  mouthOpen: boolean;
}

const DEFAULT_POINTS: FacePoints = DEFAULT_MASK_POINTS;

export const DEFAULT_MASK: MaskInfo = { size: 1.3, points: DEFAULT_POINTS };

/** The default points moved so that its eyes land on these two eyes (same shape, other size). */
function withEyes(left: Xy, right: Xy): FacePoints {
  const [a, b] = [DEFAULT_POINTS.leftEye, DEFAULT_POINTS.rightEye];
  const k = (right[0] - left[0]) / (b[0] - a[0]);
  const cx = (a[0] + b[0]) / 2;
  const tx = (left[0] + right[0]) / 2;
  const out = {} as FacePoints;
  for (const n of POINT_NAMES) {
    const [x, y] = DEFAULT_POINTS[n];
    out[n] = [tx + (x - cx) * k, left[1] + (y - a[1]) * k];
  }
  return out;
}

/** A row of the built-in mask table: its size, and its eyes (the default face laid on them) or every point. */
export interface MaskRow {
  size: number;
  eyes?: [Xy, Xy];
  points?: FacePoints;
  cover?: [number, number];
  nostrils?: [Xy, Xy];
}

const BUILT_IN = new Map<string, MaskInfo>(
  Object.entries(MASK_TABLE).map(([name, { size, eyes, points, cover, nostrils }]) => [
    name,
    {
      size,
      points: points ?? (eyes ? withEyes(eyes[0], eyes[1]) : DEFAULT_POINTS),
      ...(cover ? { cover } : {}),
      ...(nostrils ? { nostrils } : {}),
    },
  ]),
);


/** A built-in mask's name (its file name without extension, decoded) when it lies in "masks fun faces". */
export function builtInMaskName(src: string): string | null {
  const path = decode(src.split(/[?#]/)[0]);
  const m = /\/masks fun faces\/([^/]+?)(\.[a-z0-9]+)?$/i.exec(path);
  return m ? m[1] : null;
}

/** A built-in mask's closed-eyes and smiling pictures (either may be missing). */
export function builtInVariants(name: string): { closed: string; smiling: string } {
  const file = encodeURIComponent(name);
  return { closed: `/props/blink/${file}.webp`, smiling: `/props/smile/${file}.webp` };
}

export function builtInMask(name: string): MaskInfo {
  return BUILT_IN.get(name) ?? DEFAULT_MASK;
}

const isPoint = (v: unknown): v is number[] =>
  Array.isArray(v) && v.length >= 2 && typeof v[0] === "number" && typeof v[1] === "number" && Number.isFinite(v[0]) && Number.isFinite(v[1]);

/** A face filter's JSON record as the Studio writes it, or none when it fails the checks. */
export function readFaceFilter(json: unknown): FilterInfo | null {
  if (!json || typeof json !== "object") return null;
  const r = json as Record<string, unknown>;
  if (r.type !== "qv-cam-mask" || !r.points || typeof r.points !== "object") return null;
  const raw = r.points as Record<string, unknown>;
  const points = {} as FacePoints;
  for (const n of POINT_NAMES) {
    const p = raw[n];
    if (!isPoint(p)) return null;
    points[n] = [p[0], p[1]];
  }
  if (points.leftEye[0] === points.rightEye[0] && points.leftEye[1] === points.rightEye[1]) return null;
  const size = typeof r.size === "number" && Number.isFinite(r.size) && r.size !== 0 ? clamp(r.size, 0.6, 3) : 1.2;
  const saved = typeof r.saved === "string" || typeof r.saved === "number" ? String(r.saved) : "";
  return { size, points, saved, closed: r.closed === true, smiling: r.smiling === true, mouthOpen: r.mouthOpen === true };
}

/** Where a face filter's parts lie beside its picture "…/Props/My face filters/<name>.png". */
export function faceFilterParts(src: string): { json: string; variant(kind: "closed" | "smiling" | "mouth open", saved: string): string } | null {
  const bare = src.split(/[?#]/)[0];
  const m = /^(.*\/Props\/My(?:%20| )face(?:%20| )filters\/)([^/]+)\.png$/i.exec(bare);
  if (!m) return null;
  const [, dir, name] = m;
  const v = (saved: string) => (saved ? `?v=${encodeURIComponent(saved)}` : "");
  return {
    json: `${dir}_parts/${name}.mask.json`,
    variant: (kind, saved) => `${dir}_parts/${name}${encodeURIComponent(` ${kind}`)}.png${v(saved)}`,
  };
}

// --- mesh ---

export interface Mesh {
  /** Source points in the 1024x1024 mask picture: the 15 named ones first. */
  points: Xy[];
  triangles: [number, number, number][];
}

const mid = (a: Xy, b: Xy, t: number): Xy => [a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t];

/** The 31 mesh points of a description: named, frame, oval and mouth points. */
export function meshPoints(info: MaskInfo, points: FacePoints = info.points): Xy[] {
  const p = points;
  const named = POINT_NAMES.map((n) => p[n]);
  const frame: Xy[] = [
    [0, 0],
    [512, 0],
    [1024, 0],
    [1024, 512],
    [1024, 1024],
    [512, 1024],
    [0, 1024],
    [0, 512],
  ];
  const cx = (p.leftCheek[0] + p.rightCheek[0]) / 2;
  const cy = (p.forehead[1] + p.chin[1]) / 2;
  const a = (Math.abs(p.rightCheek[0] - p.leftCheek[0]) / 2) * 1.3;
  const b = (Math.abs(p.chin[1] - p.forehead[1]) / 2) * 1.3;
  const c = (v: number) => clamp(v, 2, 1022);
  const oval: Xy[] = [
    [c(cx - 0.75 * a), c(cy - 0.75 * b)],
    [c(cx + 0.75 * a), c(cy - 0.75 * b)],
    [c(cx + 0.75 * a), c(cy + 0.75 * b)],
    [c(cx - 0.75 * a), c(cy + 0.75 * b)],
  ];
  const mouth: Xy[] = [mid(p.leftEye, p.mouthLeft, 0.45), mid(p.rightEye, p.mouthRight, 0.45), mid(p.nose, p.mouthLeft, 0.5), mid(p.nose, p.mouthRight, 0.5)];
  return [...named, ...frame, ...oval, ...mouth];
}

/** The side the mask's whole picture is drawn at, from its placed mesh (the frame's top corners). */
export function placedSide(target: Xy[]): number {
  const [a, b] = [target[POINT_NAMES.length], target[POINT_NAMES.length + 2]];
  return a && b ? Math.hypot(b[0] - a[0], b[1] - a[1]) : 0;
}

const area2 = (a: Xy, b: Xy, c: Xy) => (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0]);

/**
 * Delaunay triangles by incremental insertion inside a super-triangle. Points that repeat an
 * earlier one are left out, and triangles without area are dropped: face-filter files may hold
 * duplicate or collinear points.
 */
export function delaunay(points: Xy[]): [number, number, number][] {
  const all: Xy[] = [...points, [-10000, -10000], [10000, -10000], [0, 10000]];
  const n = points.length;
  type Tri = { v: [number, number, number]; cx: number; cy: number; r2: number };
  const circle = (v: [number, number, number]): Tri | null => {
    const [a, b, c] = v.map((i) => all[i]);
    const d = 2 * (a[0] * (b[1] - c[1]) + b[0] * (c[1] - a[1]) + c[0] * (a[1] - b[1]));
    if (Math.abs(d) < 1e-9) return null;
    const a2 = a[0] * a[0] + a[1] * a[1];
    const b2 = b[0] * b[0] + b[1] * b[1];
    const c2 = c[0] * c[0] + c[1] * c[1];
    const cx = (a2 * (b[1] - c[1]) + b2 * (c[1] - a[1]) + c2 * (a[1] - b[1])) / d;
    const cy = (a2 * (c[0] - b[0]) + b2 * (a[0] - c[0]) + c2 * (b[0] - a[0])) / d;
    return { v, cx, cy, r2: (a[0] - cx) ** 2 + (a[1] - cy) ** 2 };
  };
  let tris: Tri[] = [circle([n, n + 1, n + 2])!];
  for (let i = 0; i < n; i++) {
    const [x, y] = all[i];
    if (!Number.isFinite(x) || !Number.isFinite(y)) continue;
    if (all.slice(0, i).some((q) => Math.abs(q[0] - x) < 1e-6 && Math.abs(q[1] - y) < 1e-6)) continue;
    const bad = tris.filter((t) => (x - t.cx) ** 2 + (y - t.cy) ** 2 <= t.r2 * (1 + 1e-12));
    if (bad.length === 0) continue;
    // The hole's border: edges of exactly one bad triangle.
    const edges = new Map<string, [number, number]>();
    for (const t of bad) {
      for (const [a, b] of [
        [t.v[0], t.v[1]],
        [t.v[1], t.v[2]],
        [t.v[2], t.v[0]],
      ] as [number, number][]) {
        const key = a < b ? `${a},${b}` : `${b},${a}`;
        if (edges.has(key)) edges.delete(key);
        else edges.set(key, [a, b]);
      }
    }
    const kept = tris.filter((t) => !bad.includes(t));
    for (const [a, b] of edges.values()) {
      const t = circle([a, b, i]);
      if (t) kept.push(t);
    }
    tris = kept;
  }
  return tris
    .filter((t) => t.v.every((k) => k < n) && Math.abs(area2(all[t.v[0]], all[t.v[1]], all[t.v[2]])) > 1e-6)
    .map((t) => t.v);
}

const meshes = new WeakMap<MaskInfo, Mesh>();

/** The mesh of a description, built once. */
export function meshOf(info: MaskInfo): Mesh {
  let m = meshes.get(info);
  if (!m) {
    const points = meshPoints(info);
    m = { points, triangles: delaunay(points) };
    meshes.set(info, m);
  }
  return m;
}

// --- placement ---

export interface FaceForMask {
  pts: FacePoints;
  h: number;
  roll: number;
}

/** The similarity from the mask picture onto the face: scale, turn and the matched points. */
function similarity(info: MaskInfo, face: FaceForMask): ((p: Xy) => Xy) | null {
  const m = info.points;
  const f = face.pts;
  const angle = (a: Xy, b: Xy) => Math.atan2(b[1] - a[1], b[0] - a[0]);
  const dist = (a: Xy, b: Xy) => Math.hypot(b[0] - a[0], b[1] - a[1]);
  const turn = angle(f.leftEye, f.rightEye) - angle(m.leftEye, m.rightEye);
  let k: number;
  let from: Xy;
  let to: Xy;
  if (info.cover) {
    k = dist(f.forehead, f.chin) / (info.cover[1] - info.cover[0]);
    from = [m.between[0], (info.cover[0] + info.cover[1]) / 2];
    to = mid(f.forehead, f.chin, 0.5);
  } else {
    k = dist(f.leftEye, f.rightEye) / dist(m.leftEye, m.rightEye);
    from = mid(m.leftEye, m.rightEye, 0.5);
    to = mid(f.leftEye, f.rightEye, 0.5);
  }
  if (!Number.isFinite(k) || k <= 0 || !Number.isFinite(turn)) return null;
  const c = Math.cos(turn) * k;
  const s = Math.sin(turn) * k;
  return ([x, y]) => {
    const dx = x - from[0];
    const dy = y - from[1];
    return [to[0] + dx * c - dy * s, to[1] + dx * s + dy * c];
  };
}

/** The mesh's points on the face (picture pixels), or none when the face gives no map. */
export function placeMesh(info: MaskInfo, face: FaceForMask, smile: number, hasSmilePicture: boolean, teacherScale: number, maskDy: number): Xy[] | null {
  const map = similarity(info, face);
  if (!map) return null;
  let points = info.points;
  if (!hasSmilePicture && smile > 0) {
    // Without a smiling picture the mouth corners widen and lift.
    const half = Math.abs(points.mouthRight[0] - points.mouthLeft[0]) / 2;
    const out = 0.3 * half * smile;
    const up = 0.24 * half * smile;
    points = { ...points, mouthLeft: [points.mouthLeft[0] - out, points.mouthLeft[1] - up], mouthRight: [points.mouthRight[0] + out, points.mouthRight[1] - up] };
  }
  const grow = (info.cover ? 1 : info.size) * teacherScale;
  const nose = face.pts.nose;
  const r = maskDy * face.h;
  const ox = -r * Math.sin(face.roll);
  const oy = r * Math.cos(face.roll);
  return meshPoints(info, points).map((p) => {
    const [x, y] = map(p);
    return [nose[0] + (x - nose[0]) * grow + ox, nose[1] + (y - nose[1]) * grow + oy];
  });
}

/** The nostrils on the face (mapped and scaled like the mesh, without the teacher's scale). */
export function placeNostrils(info: MaskInfo, face: FaceForMask): Xy[] {
  const map = info.nostrils ? similarity(info, face) : null;
  if (!map || !info.nostrils) return [];
  const nose = face.pts.nose;
  return info.nostrils.map((p) => {
    const [x, y] = map(p);
    return [nose[0] + (x - nose[0]) * info.size, nose[1] + (y - nose[1]) * info.size] as Xy;
  });
}

// --- drawing ---

type Ctx = Pick<CanvasRenderingContext2D, "save" | "restore" | "beginPath" | "moveTo" | "lineTo" | "closePath" | "clip" | "setTransform" | "transform" | "drawImage" | "globalAlpha">;
type Picture = CanvasImageSource & { width?: number; naturalWidth?: number };

/** The affine map taking triangle s onto triangle t as canvas transform numbers, or none when s has no area. */
export function affine(s: [Xy, Xy, Xy], t: [Xy, Xy, Xy]): [number, number, number, number, number, number] | null {
  const [s0, s1, s2] = s;
  const [t0, t1, t2] = t;
  const det = (s1[0] - s0[0]) * (s2[1] - s0[1]) - (s2[0] - s0[0]) * (s1[1] - s0[1]);
  if (!Number.isFinite(det) || Math.abs(det) < 1e-6) return null;
  const ux = [s1[0] - s0[0], s1[1] - s0[1]];
  const vx = [s2[0] - s0[0], s2[1] - s0[1]];
  const du = [t1[0] - t0[0], t1[1] - t0[1]];
  const dv = [t2[0] - t0[0], t2[1] - t0[1]];
  // Solve [a c; b d] * [ux vx] = [du dv].
  const a = (du[0] * vx[1] - dv[0] * ux[1]) / det;
  const c = (dv[0] * ux[0] - du[0] * vx[0]) / det;
  const b = (du[1] * vx[1] - dv[1] * ux[1]) / det;
  const d = (dv[1] * ux[0] - du[1] * vx[0]) / det;
  const e = t0[0] - a * s0[0] - c * s0[1];
  const f = t0[1] - b * s0[0] - d * s0[1];
  const all = [a, b, c, d, e, f];
  return all.every(Number.isFinite) ? (all as [number, number, number, number, number, number]) : null;
}

function triangle(ctx: Ctx, picture: Picture, src: [Xy, Xy, Xy], dst: [Xy, Xy, Xy], alpha: number): void {
  const k = (picture.naturalWidth || picture.width || 1024) / 1024;
  const s = src.map(([x, y]) => [x * k, y * k] as Xy) as [Xy, Xy, Xy];
  const m = affine(s, dst);
  if (!m) return;
  // The clip is pushed 0.8 pixel outward from the centroid: it hides the seams.
  const cx = (dst[0][0] + dst[1][0] + dst[2][0]) / 3;
  const cy = (dst[0][1] + dst[1][1] + dst[2][1]) / 3;
  const out = dst.map(([x, y]) => {
    const l = Math.hypot(x - cx, y - cy) || 1;
    return [x + ((x - cx) / l) * 0.8, y + ((y - cy) / l) * 0.8] as Xy;
  });
  ctx.save();
  ctx.globalAlpha = alpha;
  ctx.beginPath();
  ctx.moveTo(out[0][0], out[0][1]);
  ctx.lineTo(out[1][0], out[1][1]);
  ctx.lineTo(out[2][0], out[2][1]);
  ctx.closePath();
  ctx.clip();
  ctx.transform(...m);
  ctx.drawImage(picture, 0, 0);
  ctx.restore();
}

export interface MaskPictures {
  open: Picture;
  closed?: Picture | null;
  smiling?: Picture | null;
  mouthOpen?: Picture | null;
}

/**
 * Draws the mask's triangles at their places on the face: each side from the closed picture
 * while that eye is shut, the lower face blended towards the smiling and mouth-open pictures.
 */
export function drawMeshTriangles(
  ctx: Ctx,
  info: MaskInfo,
  target: Xy[],
  pictures: MaskPictures,
  shut: [boolean, boolean],
  smile: number,
  mouthOpen: number,
): number {
  const mesh = meshOf(info);
  const p = info.points;
  const split = p.between[0];
  const lowerEye = Math.max(p.leftEye[1], p.rightEye[1]);
  const lowerFace = lowerEye + 0.2 * (p.nose[1] - lowerEye);
  let drawn = 0;
  for (const [i, j, k] of mesh.triangles) {
    const src: [Xy, Xy, Xy] = [mesh.points[i], mesh.points[j], mesh.points[k]];
    const dst: [Xy, Xy, Xy] = [target[i], target[j], target[k]];
    const left = (src[0][0] + src[1][0] + src[2][0]) / 3 < split;
    const closed = (left ? shut[0] : shut[1]) && pictures.closed;
    triangle(ctx, closed || pictures.open, src, dst, 1);
    drawn += 1;
    if (src.every((q) => q[1] > lowerFace)) {
      if (pictures.smiling && smile > 0) triangle(ctx, pictures.smiling, src, dst, smile);
      if (pictures.mouthOpen && mouthOpen > 0) triangle(ctx, pictures.mouthOpen, src, dst, mouthOpen);
    }
  }
  return drawn;
}

export type { PointName };
