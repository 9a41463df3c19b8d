// Kit eyes, mouths, noses and ears on a face filter picture: where each sits from the face
// points and the teacher's nudges, and which one a press picks.

import type { FacePoints, Pt } from "../face_engine/face_points";
import type { KitPart } from "../avatar_maker/kits";

export type PartCat = "eyes" | "mouth" | "nose" | "ears";

export interface Chosen {
  eyes: KitPart | null;
  mouth: KitPart | null;
  nose: KitPart | null;
  ears: KitPart | null;
}

export interface Nudges {
  eyeSize: number;
  mouthSize: number;
  noseSize: number;
  earSize: number;
  mouthX: number;
  mouthY: number;
  eyeGap: number;
  eyeY: number;
  noseX: number;
  noseY: number;
  earGap: number;
  earY: number;
}

export const START_NUDGES: Nudges = { eyeSize: 1, mouthSize: 1, noseSize: 1, earSize: 1, mouthX: 0, mouthY: 0, eyeGap: 0, eyeY: 0, noseX: 0, noseY: 0, earGap: 0, earY: 0 };

export interface PartBox {
  cat: PartCat;
  side: -1 | 0 | 1;
  x: number;
  y: number;
  /** Width (and height) of the part's square picture, in pixels. */
  w: number;
  flip: boolean;
  /** The eye line's angle in radians. */
  angle: number;
}

/** Where the chosen parts go on the saved picture (pixels of the 1024 square). */
export function partBoxes(p: FacePoints, chosen: Chosen, n: Nudges): PartBox[] {
  const [lx, ly] = p.leftEye;
  const [rx, ry] = p.rightEye;
  const d = Math.hypot(rx - lx, ry - ly) || 1;
  const u: Pt = [(rx - lx) / d, (ry - ly) / d];
  const down: Pt = [-u[1], u[0]];
  const angle = Math.atan2(u[1], u[0]);
  const E: Pt = [(lx + rx) / 2, (ly + ry) / 2];
  // A point from the eye middle, `a` along the eye line and `b` down, both in eye distances.
  const at = (a: number, b: number, from: Pt = E): Pt => [from[0] + (u[0] * a + down[0] * b) * d, from[1] + (u[1] * a + down[1] * b) * d];
  const out: PartBox[] = [];
  if (chosen.ears) {
    const k = chosen.ears;
    const w = k.w * d * n.earSize;
    const l = at(-(k.dx + n.earGap), k.dy + n.earY);
    const r = at(k.dx + n.earGap, k.dy + n.earY);
    out.push({ cat: "ears", side: -1, x: l[0], y: l[1], w, flip: false, angle }, { cat: "ears", side: 1, x: r[0], y: r[1], w, flip: true, angle });
  }
  if (chosen.eyes) {
    const w = chosen.eyes.w * d * n.eyeSize;
    const l = at(-n.eyeGap, n.eyeY, p.leftEye);
    const r = at(n.eyeGap, n.eyeY, p.rightEye);
    out.push({ cat: "eyes", side: -1, x: l[0], y: l[1], w, flip: false, angle }, { cat: "eyes", side: 1, x: r[0], y: r[1], w, flip: true, angle });
  }
  if (chosen.nose) {
    const c = at(n.noseX, chosen.nose.dy + n.noseY);
    out.push({ cat: "nose", side: 0, x: c[0], y: c[1], w: chosen.nose.w * d * n.noseSize, flip: false, angle });
  }
  if (chosen.mouth) {
    const c = at(n.mouthX, chosen.mouth.dy + n.mouthY);
    out.push({ cat: "mouth", side: 0, x: c[0], y: c[1], w: chosen.mouth.w * d * n.mouthSize, flip: false, angle });
  }
  return out;
}

/** The part a press at q picks: nearest centre relative to max(half width, 30), and within it. */
export function pickPart(boxes: PartBox[], q: Pt): PartBox | null {
  let best: PartBox | null = null;
  let bestRel = Infinity;
  for (const b of boxes) {
    const reach = Math.max(b.w / 2, 30);
    const rel = Math.hypot(q[0] - b.x, q[1] - b.y) / reach;
    if (rel <= 1 && rel < bestRel) {
      best = b;
      bestRel = rel;
    }
  }
  return best;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/**
 * A drag of a part by (dx, dy) pixels, in eye distances along and across the eye line. Pairs
 * move apart (gap) and up or down together; mouth and nose move freely within ±1.5.
 */
export function dragNudges(n: Nudges, box: PartBox, p: FacePoints, dx: number, dy: number): Nudges {
  const [lx, ly] = p.leftEye;
  const [rx, ry] = p.rightEye;
  const d = Math.hypot(rx - lx, ry - ly) || 1;
  const u: Pt = [(rx - lx) / d, (ry - ly) / d];
  const a = (dx * u[0] + dy * u[1]) / d;
  const b = (dx * -u[1] + dy * u[0]) / d;
  const out = { ...n };
  if (box.cat === "eyes") {
    out.eyeGap = clamp(n.eyeGap + a * box.side, -0.45, 1.5);
    out.eyeY = clamp(n.eyeY + b, -1.5, 1.5);
  } else if (box.cat === "ears") {
    out.earGap = clamp(n.earGap + a * box.side, -0.9, 2.5);
    out.earY = clamp(n.earY + b, -2, 2);
  } else if (box.cat === "mouth") {
    out.mouthX = clamp(n.mouthX + a, -1.5, 1.5);
    out.mouthY = clamp(n.mouthY + b, -1.5, 1.5);
  } else {
    out.noseX = clamp(n.noseX + a, -1.5, 1.5);
    out.noseY = clamp(n.noseY + b, -1.5, 1.5);
  }
  return out;
}

/** The wheel over a part: e^(∓0.08) per notch, sizes 0.4 to 3. */
export function wheelSize(n: Nudges, cat: PartCat, deltaY: number): Nudges {
  const key = ({ eyes: "eyeSize", mouth: "mouthSize", nose: "noseSize", ears: "earSize" } as const)[cat];
  const f = Math.exp(deltaY < 0 ? 0.08 : -0.08);
  return { ...n, [key]: clamp(n[key] * f, 0.4, 3) };
}

/** The eyes and mouth a face filter picture shows. */
export type Shown = { eyes: "open" | "closed"; mouth: "closed" | "smiling" | "open" };

export interface StatePictures<P> {
  open: P;
  closed: P | null;
  smiling: P | null;
  mouthOpen: P | null;
}

/**
 * The pictures a face filter is saved with when kit parts are on it: each state is composed over
 * the picture it grows from. A state a chosen part makes (shut eyes, a smiling or open mouth) grows
 * from the plain picture; any other grows from the filter's own picture of that state, so a filter
 * that already blinks, smiles or talks keeps doing so when only a nose is added. A state with
 * neither stays absent.
 */
export function composeStates<P>(
  chosen: Chosen,
  plain: P,
  own: Omit<StatePictures<P>, "open">,
  compose: (base: P, shown: Shown) => P,
): StatePictures<P> {
  const state = (made: boolean, base: P | null, shown: Shown) => (made ? compose(plain, shown) : base ? compose(base, shown) : null);
  return {
    open: compose(plain, { eyes: "open", mouth: "closed" }),
    closed: state(!!chosen.eyes, own.closed, { eyes: "closed", mouth: "closed" }),
    smiling: state(!!chosen.mouth, own.smiling, { eyes: "open", mouth: "smiling" }),
    mouthOpen: state(!!chosen.mouth, own.mouthOpen, { eyes: "open", mouth: "open" }),
  };
}
