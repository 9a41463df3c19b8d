// Face and shoulder records in picture pixels from the landmarkers' normalised points, their
// mirroring, and the blink, smile and mouth-open filters that bring masks to life.

import type { Point } from "../scene/record";
import { clamp } from "../plain";
import type { Placement } from "../pipeline/compose_math";
import { meshPoints, POINT_NAMES, type PointName, type Xy } from "../../../shared/face/points";

const W = 1280;

type Landmark = { x: number; y: number; visibility?: number };

export { POINT_NAMES, type PointName, type Xy };
export type FacePoints = Record<PointName, Xy>;

export interface FaceRecord {
  pts?: FacePoints;
  /** Eye openness [left, right]. */
  ear: [number, number];
  x: number;
  y: number;
  w: number;
  h: number;
  headTopY: number;
  roll: number;
  shut: [boolean, boolean];
  smile: number;
  mouthOpen: number;
}

export interface ShoulderRecord {
  right: Point;
  left: Point;
  span: number;
}

const finite = (...v: number[]) => v.every(Number.isFinite);

/** Landmarks to picture pixels through the webcam picture's placement. */
export function toPicture(p: Placement, webcamWidth: number, webcamHeight: number): (l: { x: number; y: number }) => Xy {
  return (l) => [p.dx + l.x * webcamWidth * p.scale, p.dy + l.y * webcamHeight * p.scale];
}

/** Eye aspect ratio of six landmarks; 0.3 for an eye without width. */
function openness(q: Xy[]): number {
  const d = (a: Xy, b: Xy) => Math.hypot(a[0] - b[0], a[1] - b[1]);
  const width = d(q[0], q[3]);
  if (!(width > 0)) return 0.3;
  return (d(q[1], q[5]) + d(q[2], q[4])) / (2 * width);
}

/** The face record of one face's landmarks, or none for too few points or a face without size. */
export function faceRecord(landmarks: ReadonlyArray<Landmark>, webcamWidth: number, webcamHeight: number, pl: Placement): FaceRecord | null {
  if (landmarks.length <= 454) return null;
  const at = toPicture(pl, webcamWidth, webcamHeight);
  const P = (i: number) => at(landmarks[i]);
  const [c33, c133, c362, c263] = [P(33), P(133), P(362), P(263)];
  const x = (c33[0] + c133[0] + c362[0] + c263[0]) / 4;
  const y = (c33[1] + c133[1] + c362[1] + c263[1]) / 4;
  const w = Math.abs(P(234)[0] - P(454)[0]);
  const h = Math.abs(P(10)[1] - P(152)[1]);
  if (!finite(x, y, w, h) || w < 4 || h < 4) return null;
  let roll = Math.atan2(c263[1] - c33[1], c263[0] - c33[0]);
  if (!Number.isFinite(roll) || Math.abs(roll) < 0.03) roll = 0;
  roll = clamp(roll, -1.2, 1.2);
  const earA = landmarks.length >= 468 ? openness([33, 160, 158, 133, 153, 144].map(P)) : 0.3;
  const earB = landmarks.length >= 468 ? openness([263, 387, 385, 362, 380, 373].map(P)) : 0.3;
  const record: FaceRecord = { ear: [earA, earB], x, y, w, h, headTopY: P(10)[1], roll, shut: [false, false], smile: 0, mouthOpen: 0 };
  if (landmarks.length >= 468) {
    const { points, swapped } = meshPoints(P);
    record.pts = points;
    if (swapped) record.ear = [earB, earA];
  }
  return record;
}

/** The shoulder record from pose landmarks 12 (right) and 11 (left), or none. */
export function shoulderRecord(landmarks: ReadonlyArray<Landmark>, webcamWidth: number, webcamHeight: number, pl: Placement): ShoulderRecord | null {
  const r = landmarks[12];
  const l = landmarks[11];
  if (!r || !l || (r.visibility ?? 1) < 0.5 || (l.visibility ?? 1) < 0.5) return null;
  const at = toPicture(pl, webcamWidth, webcamHeight);
  const [rx, ry] = at(r);
  const [lx, ly] = at(l);
  const span = Math.hypot(rx - lx, ry - ly);
  if (!Number.isFinite(span) || span < 8) return null;
  return { right: { x: rx, y: ry }, left: { x: lx, y: ly }, span };
}

const flipX = (p: Xy): Xy => [W - p[0], p[1]];

export function mirrorFace(f: FaceRecord): FaceRecord {
  const out: FaceRecord = { ...f, x: W - f.x, roll: -f.roll, ear: [f.ear[1], f.ear[0]], shut: [f.shut[1], f.shut[0]] };
  if (f.pts) {
    const p = f.pts;
    out.pts = {
      leftEye: flipX(p.rightEye),
      rightEye: flipX(p.leftEye),
      between: flipX(p.between),
      nose: flipX(p.nose),
      mouth: flipX(p.mouth),
      chin: flipX(p.chin),
      forehead: flipX(p.forehead),
      leftCheek: flipX(p.rightCheek),
      rightCheek: flipX(p.leftCheek),
      leftTemple: flipX(p.rightTemple),
      rightTemple: flipX(p.leftTemple),
      leftJaw: flipX(p.rightJaw),
      rightJaw: flipX(p.leftJaw),
      mouthLeft: flipX(p.mouthRight),
      mouthRight: flipX(p.mouthLeft),
    };
  }
  return out;
}

export function mirrorShoulders(s: ShoulderRecord): ShoulderRecord {
  return { right: { x: W - s.right.x, y: s.right.y }, left: { x: W - s.left.x, y: s.left.y }, span: s.span };
}

/** Each coordinate and the span move halfway to the new reading. */
export function smoothShoulders(last: ShoulderRecord | null, next: ShoulderRecord): ShoulderRecord {
  if (!last) return next;
  const half = (a: number, b: number) => a + (b - a) / 2;
  return {
    right: { x: half(last.right.x, next.right.x), y: half(last.right.y, next.right.y) },
    left: { x: half(last.left.x, next.left.x), y: half(last.left.y, next.left.y) },
    span: half(last.span, next.span),
  };
}

type Random = () => number;

/**
 * The blink signal: follows the eyes against their own open baseline, lets go of eyes kept
 * closed (looking down) after 2.5 s, and blinks on its own every 4-7 s.
 */
export class BlinkFilter {
  open = 0.28;
  shut = false;
  since = 0;
  latched = false;
  autoUntil = 0;
  nextAuto = 0;

  constructor(private readonly random: Random = Math.random) {}

  /** 4,000-7,000 ms from now. */
  private later(now: number): number {
    return now + 4000 + this.random() * 3000;
  }

  /** Answers whether both eyes read closed. */
  update(leftEar: number, rightEar: number, now: number): boolean {
    const r = (leftEar + rightEar) / 2;
    if (this.nextAuto === 0) this.nextAuto = this.later(now);
    if (this.latched && r > 0.8 * this.open) this.latched = false;
    if (this.shut) {
      if (r > 0.8 * this.open) this.shut = false;
      else if (now - this.since > 2500) {
        this.shut = false;
        this.latched = true;
      }
    } else {
      if (!this.latched) {
        this.open += 0.08 * (r - this.open);
        if (r < 0.6 * this.open) {
          this.shut = true;
          this.since = now;
          this.nextAuto = this.later(now);
        }
      }
    }
    if (!this.shut && now > this.nextAuto) {
      this.autoUntil = now + 170;
      this.nextAuto = this.later(now);
    }
    return this.shut || now < this.autoUntil;
  }
}

/** Moves up and down at its own rates towards a target from a score; small values read 0. */
class Eased {
  value = 0;
  constructor(
    private readonly from: number,
    private readonly range: number,
    private readonly up: number,
    private readonly down: number,
    private readonly floor: number,
  ) {}

  update(score: number): number {
    const target = clamp((score - this.from) / this.range, 0, 1);
    this.value += (target - this.value) * (target > this.value ? this.up : this.down);
    if (!Number.isFinite(this.value)) this.value = 0;
    return this.value < this.floor ? 0 : this.value;
  }
}

/** Smile from the mean of "mouthSmileLeft" and "mouthSmileRight". */
export class SmileFilter extends Eased {
  constructor() {
    super(0.25, 0.35, 0.35, 0.3, 0.02);
  }
}

/** Mouth open from "jawOpen". */
export class MouthOpenFilter extends Eased {
  constructor() {
    super(0.1, 0.3, 0.6, 0.4, 0.04);
  }
}
