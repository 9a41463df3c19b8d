// The 15 face points of a face filter picture (the camera page's names and order), where they
// sit on the standard head, and what is made of points that are missing or came from outside.

import { DEFAULT_MASK_POINTS, meshPoints, POINT_NAMES, type PointName } from "../../../shared/face/points";
import { alphaBox } from "../../../shared/alpha_box";
import { cutText } from "../shell/util";

export { POINT_NAMES, type PointName };
export type Pt = [number, number];
export type FacePoints = Record<PointName, Pt>;

/** Where a face sits when a picture is placed on the standard head (1024 square). */
export const MODEL: FacePoints = {
  ...DEFAULT_MASK_POINTS,
  leftJaw: [330, 760],
  rightJaw: [694, 760],
  mouthLeft: [452, 690],
  mouthRight: [572, 690],
};

export const HEAD = { cx: 512, cy: 540, rx: 280, ry: 310 };

const FALLBACK: FacePoints = DEFAULT_MASK_POINTS;

export function copyPoints(p: FacePoints): FacePoints {
  const out = {} as FacePoints;
  for (const k of POINT_NAMES) out[k] = [p[k][0], p[k][1]];
  return out;
}

/**
 * Points read from outside (a .mask.json, an imported file): exactly the 15 names, each a pair of
 * finite numbers; anything else counts as no points at all.
 */
export function readPoints(value: unknown): FacePoints | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const src = value as Record<string, unknown>;
  const out = {} as FacePoints;
  for (const k of POINT_NAMES) {
    const v = src[k];
    if (!Array.isArray(v) || v.length !== 2) return null;
    const [x, y] = v;
    if (typeof x !== "number" || typeof y !== "number" || !Number.isFinite(x) || !Number.isFinite(y)) return null;
    out[k] = [x, y];
  }
  return out;
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The layout for a picture without a detectable face, scaled to its visible box (whole square when null). */
export function fallbackLayout(box: Box | null): FacePoints {
  const b = box && box.w > 0 && box.h > 0 ? box : { x: 0, y: 0, w: 1024, h: 1024 };
  const k = Math.min(b.w / 760, b.h / 760);
  const cx = b.x + b.w / 2;
  const cy = b.y + b.h / 2;
  const out = {} as FacePoints;
  for (const name of POINT_NAMES) out[name] = [cx + (FALLBACK[name][0] - 512) * k, cy + (FALLBACK[name][1] - 540) * k];
  return out;
}

/** Visible box of RGBA pixels (alpha above 24, every 4th pixel); null when nothing shows. */
export function sparseVisibleBox(data: Uint8ClampedArray, w: number, h: number, step = 4, alpha = 24): Box | null {
  return alphaBox(data, w, h, alpha, step);
}

/** How large the filter's face is worn, from how wide its cheeks are against its eyes. */
export function autoSize(p: FacePoints): number {
  const eye = Math.hypot(p.rightEye[0] - p.leftEye[0], p.rightEye[1] - p.leftEye[1]) || 1;
  const cheeks = Math.abs(p.rightCheek[0] - p.leftCheek[0]) || 2.1 * eye;
  const size = Math.min(2.5, Math.max(0.8, (1.3 * 2.1) / (cheeks / eye)));
  return Math.round(size / 0.05) * 0.05;
}

export interface Landmark {
  x: number;
  y: number;
  z?: number;
}

/**
 * The 15 points from a face tracker's landmarks (0..1 of a 1024 square); null when fewer than 468.
 * Pairs are assigned left and right by where the eyes fall in the picture, so a mirrored face
 * still has its left points on the left.
 */
export function pointsFromLandmarks(lm: readonly Landmark[] | null | undefined, size = 1024): FacePoints | null {
  if (!lm || lm.length < 468) return null;
  for (const i of [1, 10, 13, 14, 33, 61, 103, 133, 152, 168, 172, 234, 263, 291, 332, 362, 397, 454]) {
    if (!Number.isFinite(lm[i]?.x) || !Number.isFinite(lm[i]?.y)) return null;
  }
  return meshPoints((i) => [lm[i].x * size, lm[i].y * size]).points;
}

/** A typed name as saved: no characters a file name cannot hold, at most 60, never empty. */
export function cleanMaskName(text: string): string {
  const cleaned = cutText(
    text
      .replace(/[<>:"/\\|?*\u0000-\u001f]/g, " ")
      .replace(/\s+/g, " ")
      .trim()
      .replace(/^[.\s]+|[.\s]+$/g, ""),
    60,
  );
  return cleaned || "My face filter";
}

/** Picture fields from outside must be data addresses of PNG, JPEG or WebP. */
export function isPictureData(value: unknown): value is string {
  if (typeof value !== "string") return false;
  const m = /^data:image\/(png|jpeg|webp);base64,/i.exec(value);
  return !!m && /^[A-Za-z0-9+/]*={0,2}$/.test(value.slice(m[0].length));
}
