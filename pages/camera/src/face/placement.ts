// Where a worn prop sits: on the face (hats, glasses, ears), on one eye (eye patches) or on the
// shoulders (parrots, wings, capes), from the face and shoulder records.

import { isShoulder, propBox, ridesShoulders, type WornPlace } from "../pipeline/layers";
import { isFaceWorn, type Prop } from "../scene/record";
import { isEyePatch } from "../scene/stage_math";
import type { FaceRecord, ShoulderRecord } from "./records";
import { parrotOf } from "./rules";
import { clamp, decode } from "../plain";

type FaceLike = Pick<FaceRecord, "x" | "y" | "w" | "h" | "headTopY" | "roll"> & { pts?: Partial<Record<string, [number, number]>> };

/** (x, y) turned about the face centre by the roll. */
function turned(face: FaceLike, x: number, y: number): [number, number] {
  const s = Math.sin(face.roll);
  const c = Math.cos(face.roll);
  const dx = x - face.x;
  const dy = y - face.y;
  return [face.x + dx * c - dy * s, face.y + dx * s + dy * c];
}

/** The centre of a face prop, drawn in a square of face width x scale, turned by the roll. */
export function facePropPosition(face: FaceLike, faceOffsetY: number, scale: number): { x: number; y: number } {
  if (Math.abs(faceOffsetY + 0.57) <= 0.005) {
    // Ears that sit on top of the head.
    const t = face.w * scale;
    const [x, y] = turned(face, face.x + 0.048 * t, face.headTopY - 0.06 * face.h - 0.375 * t);
    return { x, y };
  }
  const y = Math.abs(faceOffsetY + 0.55) <= 0.01 ? face.headTopY - 0.12 * face.h : face.y + faceOffsetY * face.h;
  const [x, ty] = turned(face, face.x, y);
  return { x, y: ty };
}

/** The anchor point of an eye patch picture (fractions of its width and height). */
export function eyePatchAnchor(src: string): [number, number] {
  const name = decode(src).toLowerCase();
  if (name.includes("diagonal")) return [0.701, 0.324];
  if (name.includes("cartoon")) return [0.683, 0.549];
  return [0.689, 0.498];
}

/**
 * An eye patch's picture centre and flip: its anchor on the chosen eye (the face points' eye, or
 * the face centre ± 0.22 w along the roll), mirrored for the left eye.
 */
export function eyePatchPlace(face: FaceLike, prop: Prop, width: number, height: number): { x: number; y: number; flip: boolean } {
  const side = prop.eye === "left" ? "left" : "right";
  const c = Math.cos(face.roll);
  const s = Math.sin(face.roll);
  const fromPoints = side === "left" ? face.pts?.leftEye : face.pts?.rightEye;
  const k = side === "left" ? -0.22 : 0.22;
  const eye = fromPoints ?? [face.x + k * face.w * c, face.y + k * face.w * s];
  let [ax, ay] = eyePatchAnchor(prop.src);
  if (side === "left") ax = 1 - ax;
  const ox = (ax - 0.5) * width;
  const oy = (ay - 0.5) * height;
  return { x: eye[0] - (ox * c - oy * s), y: eye[1] - (ox * s + oy * c), flip: side === "left" };
}

/** The shoulder a prop rides on, the direction away from the other shoulder, and the anchor. */
function shoulderFrame(s: ShoulderRecord, prop: Prop): { side: string; dir: number; ax: number; ay: number } {
  const side = prop.shoulder === "left" || prop.shoulder === "back" ? prop.shoulder : "right";
  if (side === "back") return { side, dir: 1, ax: (s.left.x + s.right.x) / 2, ay: (s.left.y + s.right.y) / 2 };
  const own = side === "left" ? s.left : s.right;
  const other = side === "left" ? s.right : s.left;
  return { side, dir: other.x >= own.x ? 1 : -1, ax: own.x, ay: own.y };
}

/** The default offset in spans, unless both dragged offsets are set. */
function shoulderOffset(prop: Prop, side: string): [number, number] {
  if (Number.isFinite(prop.shoulderDx) && Number.isFinite(prop.shoulderDy)) return [prop.shoulderDx!, prop.shoulderDy!];
  if (side === "back") return [0, -0.05];
  const parrot = parrotOf(prop.src);
  if (parrot) return [0.12, -((parrot === "real" ? 0.96 : 1) - 0.5) * prop.scale + 0.04];
  return [0.1 - 0.22 * prop.scale, -0.38 * prop.scale - 0.05];
}

export function shoulderPropPosition(s: ShoulderRecord, prop: Prop): WornPlace {
  const f = shoulderFrame(s, prop);
  const [dx, dy] = shoulderOffset(prop, f.side);
  return { x: f.ax + dx * f.dir * s.span, y: f.ay + dy * s.span, size: s.span * prop.scale, roll: 0, flip: f.side !== "back" && f.dir === -1 };
}

/** The offsets a shoulder prop keeps when dragged to (x, y). */
export function shoulderDrag(s: ShoulderRecord, prop: Prop, x: number, y: number): { shoulderDx: number; shoulderDy: number } {
  const f = shoulderFrame(s, prop);
  return { shoulderDx: ((x - f.ax) / s.span) * f.dir, shoulderDy: (y - f.ay) / s.span };
}

/**
 * Where the compositor draws a worn prop (and the stage hit-tests it): shoulders, else the eye
 * patch, else the face position; none when its record is missing. The picture's natural size is
 * needed for an eye patch's anchor.
 */
export function wornPlace(prop: Prop, face: FaceLike | null, shoulders: ShoulderRecord | null, natural: [number, number] | null): WornPlace | null {
  if (isShoulder(prop)) {
    return shoulders ? shoulderPropPosition(shoulders, prop) : null;
  }
  if (!face || !isFaceWorn(prop)) return null;
  const size = face.w * prop.scale;
  if (isEyePatch(prop) && natural && natural[0] > 0 && natural[1] > 0) {
    const k = size / Math.max(natural[0], natural[1]);
    const p = eyePatchPlace(face, prop, natural[0] * k, natural[1] * k);
    return { x: p.x, y: p.y, size, roll: face.roll, flip: p.flip };
  }
  const p = facePropPosition(face, prop.faceOffsetY ?? 0, prop.scale);
  return { x: p.x, y: p.y, size, roll: face.roll, flip: false };
}

/** Where the stage hit-tests and outlines a prop: as the compositor draws it. */
export function wornBox(
  prop: Prop,
  natural: [number, number],
  face: (FaceLike & { pts?: unknown }) | null,
  shoulders: ShoulderRecord | null,
  cutOn: boolean,
): ReturnType<typeof propBox> {
  const faceWorn = isFaceWorn(prop);
  const worn = (faceWorn && face) || ridesShoulders(prop, cutOn) ? wornPlace(prop, face, shoulders, natural) : null;
  return propBox(prop, natural, faceWorn ? (face as Parameters<typeof propBox>[2]) : null, worn);
}

/** A face-worn prop's new face offset; a mask's `maskDy` moves by the same change (within -1..1). */
export function faceOffsetMoved(prop: Prop, faceOffsetY: number, isMask: boolean): { faceOffsetY: number; maskDy?: number } {
  if (prop.maskDy === undefined && !isMask) return { faceOffsetY };
  return { faceOffsetY, maskDy: clamp((prop.maskDy ?? 0) + faceOffsetY - (prop.faceOffsetY ?? 0), -1, 1) };
}

/**
 * What a worn prop takes while the stage moves it by (dx, dy) from where it was drawn: a new face
 * offset (a mask's `maskDy` moves by the same change), or new shoulder offsets.
 */
export function wornMoved(
  start: Prop,
  startBox: { x: number; y: number },
  dx: number,
  dy: number,
  on: { face: { y: number; h: number } | null; shoulders: ShoulderRecord | null; isMask: boolean; cutOn: boolean },
): Partial<Prop> {
  const { face, shoulders } = on;
  if (isFaceWorn(start) && face && face.h > 0) {
    return faceOffsetMoved(start, (startBox.y + dy - face.y) / face.h, on.isMask);
  }
  if (ridesShoulders(start, on.cutOn) && shoulders) return shoulderDrag(shoulders, start, startBox.x + dx, startBox.y + dy);
  return {};
}
