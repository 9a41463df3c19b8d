// The avatar face engine's rules: the face frame and its anchors, facial triggers and their
// envelopes, the live triggers from expression scores, what reactions do to a piece, the live
// frame from face landmarks, and the editor's helpers (role guess, snapping, mirror copies,
// which webcam to open).

import type { ExpressionScores } from "../../../shared/face/expression";
import { own_entry } from "../../../shared/own";

export type Pt = [number, number];

export const ANCHORS: Record<string, { at: Pt; label: string }> = {
  "head-top": { at: [0, -1.35], label: "Top of head (hats)" },
  forehead: { at: [0, -0.95], label: "Forehead" },
  "left-brow": { at: [-0.5, -0.3], label: "Left eyebrow" },
  "right-brow": { at: [0.5, -0.3], label: "Right eyebrow" },
  "left-eye": { at: [-0.5, 0], label: "Left eye" },
  "right-eye": { at: [0.5, 0], label: "Right eye" },
  eyes: { at: [0, 0], label: "Between the eyes (glasses)" },
  nose: { at: [0, 0.7], label: "Nose" },
  "left-cheek": { at: [-0.95, 0.85], label: "Left cheek" },
  "right-cheek": { at: [0.95, 0.85], label: "Right cheek" },
  mouth: { at: [0, 1.1], label: "Mouth" },
  chin: { at: [0, 1.75], label: "Chin (beards)" },
  "left-ear": { at: [-1.3, 0.25], label: "Left ear" },
  "right-ear": { at: [1.3, 0.25], label: "Right ear" },
  face: { at: [0, 0.55], label: "Whole face" },
};

export type Anchors = Record<string, Pt>;

export function standardAnchors(): Anchors {
  return Object.fromEntries(Object.entries(ANCHORS).map(([k, v]) => [k, [v.at[0], v.at[1]] as Pt]));
}

export function mirrorAnchor(key: string): string {
  if (key.startsWith("left-")) return `right-${key.slice(5)}`;
  if (key.startsWith("right-")) return `left-${key.slice(6)}`;
  return key;
}

export interface Frame {
  cx: number;
  cy: number;
  unit: number;
  roll: number;
}

export const REST_FRAME: Frame = { cx: 360, cy: 352, unit: 140, roll: 0 };

export function toCanvas(f: Frame, [ux, uy]: Pt): Pt {
  const c = Math.cos(f.roll),
    s = Math.sin(f.roll);
  return [f.cx + (ux * c - uy * s) * f.unit, f.cy + (ux * s + uy * c) * f.unit];
}

export function toUnits(f: Frame, [x, y]: Pt): Pt {
  const c = Math.cos(-f.roll),
    s = Math.sin(-f.roll);
  const dx = (x - f.cx) / f.unit,
    dy = (y - f.cy) / f.unit;
  return [dx * c - dy * s, dx * s + dy * c];
}

// --- triggers ---

export const TRIGGERS = ["blink", "winkL", "winkR", "smile", "mouthOpen", "browsUp", "eyeRoll", "wave", "idle"] as const;
export type Trigger = (typeof TRIGGERS)[number];

/** Seconds: duration, attack, release of a fired trigger. */
export const TIMING: Record<Exclude<Trigger, "idle">, [number, number, number]> = {
  blink: [0.28, 0.07, 0.13],
  winkL: [0.55, 0.1, 0.15],
  winkR: [0.55, 0.1, 0.15],
  smile: [1.7, 0.2, 0.4],
  mouthOpen: [1.0, 0.12, 0.28],
  browsUp: [1.1, 0.15, 0.3],
  eyeRoll: [1.5, 0.15, 0.2],
  wave: [2.0, 0.2, 0.25],
};

/** The envelope of a trigger fired s seconds ago. */
export function envelope(trigger: Exclude<Trigger, "idle">, s: number): number {
  const [d, a, r] = TIMING[trigger];
  if (s < 0 || s > d) return 0;
  if (s < a) return s / a;
  if (s > d - r) return (d - s) / r;
  return 1;
}

export type Activation = Record<Trigger, { a: number; ph: number }>;

/**
 * Every trigger's activation now: the larger of the fired envelope and the live value, with the
 * phase of whichever wins. Fired entries past their duration are forgotten (`fired` is changed).
 */
export function activations(fired: Map<Trigger, number>, live: Partial<Record<Trigger, number>>, now: number): Activation {
  const out = {} as Activation;
  for (const t of TRIGGERS) {
    if (t === "idle") {
      out.idle = { a: 1, ph: now };
      continue;
    }
    const t0 = fired.get(t);
    let e = 0;
    let s = 0;
    if (t0 !== undefined) {
      s = now - t0;
      if (s > TIMING[t][0]) fired.delete(t);
      else e = envelope(t, s);
    }
    const l = live[t] ?? 0;
    out[t] = e >= l && e > 0 ? { a: e, ph: s } : { a: l, ph: now };
  }
  return out;
}

export function smoothstep(lo: number, hi: number, v: number): number {
  const t = Math.min(1, Math.max(0, (v - lo) / (hi - lo)));
  return t * t * (3 - 2 * t);
}

/** Live trigger values from the expression scores. */
export function liveTriggers(s: ExpressionScores): Partial<Record<Trigger, number>> {
  const cl = smoothstep(0.35, 0.7, s.eyeBlinkLeft);
  const cr = smoothstep(0.35, 0.7, s.eyeBlinkRight);
  return {
    blink: Math.min(cl, cr),
    winkL: cl * (1 - cr),
    winkR: cr * (1 - cl),
    smile: smoothstep(0.35, 0.75, (s.mouthSmileLeft + s.mouthSmileRight) / 2),
    mouthOpen: smoothstep(0.25, 0.6, s.jawOpen),
    browsUp: smoothstep(0.3, 0.7, s.browInnerUp),
  };
}

// --- effects ---

export interface Reaction {
  trigger: Trigger;
  effect: string;
  amount?: number;
  color?: string;
}

export interface DrawState {
  sx: number;
  sy: number;
  alpha: number;
  ox: number;
  oy: number;
  turn: number; // degrees
  tint: number;
  tintColor: string;
  look: Pt;
  smile: number;
  open: number;
  swap: number; // index of the reaction whose swap picture shows, or −1
}

const DEG = 1;

/** What a piece's reactions do now. `eye` for drawn eyes (looks instead of offsets); `side` −1 for left anchors. */
export function pieceState(reactions: Reaction[], act: Activation, opts: { eye: boolean; picture: boolean; side: number; seed: number }): DrawState {
  const st: DrawState = { sx: 1, sy: 1, alpha: 1, ox: 0, oy: 0, turn: 0, tint: 0, tintColor: "#ff3b3b", look: [0, 0], smile: 0, open: 0, swap: -1 };
  reactions.forEach((r, i) => {
    const { a, ph } = act[r.trigger] ?? { a: 0, ph: 0 };
    if (a <= 0) return;
    const k = r.amount ?? 1;
    const seed = opts.seed;
    switch (r.effect) {
      case "squash":
        st.sy *= 1 - 0.92 * a;
        break;
      case "squint":
        st.sy *= 1 - 0.45 * a;
        break;
      case "wide":
        st.sx *= 1 + 0.35 * a * k;
        st.sy *= 1 - 0.12 * a;
        break;
      case "grow":
        st.sx *= 1 + 0.4 * a * k;
        st.sy *= 1 + 0.4 * a * k;
        break;
      case "shrink":
        st.sx *= 1 - 0.5 * a * k;
        st.sy *= 1 - 0.5 * a * k;
        break;
      case "wiggle":
        st.turn += Math.sin(14 * ph) * 22 * DEG * a * k;
        break;
      case "roll":
        if (opts.eye) st.look = [st.look[0] + Math.cos(7 * ph) * a, st.look[1] + Math.sin(7 * ph) * a];
        else {
          st.ox += Math.cos(7 * ph) * 0.11 * a * k;
          st.oy += Math.sin(7 * ph) * 0.11 * a * k;
        }
        break;
      case "crazy": {
        const p = (Math.sin(13.1 * ph + seed) + Math.sin(7.3 * ph + 2 * seed)) / 2;
        const q = (Math.sin(11.7 * ph + 3 * seed) + Math.sin(5.9 * ph + seed)) / 2;
        if (opts.eye) st.look = [st.look[0] + p * 1.1 * a, st.look[1] + q * 1.1 * a];
        else {
          st.ox += p * 0.06 * a;
          st.oy += q * 0.06 * a;
          st.turn += 8 * p * a;
        }
        break;
      }
      case "bounce":
        st.oy -= Math.abs(Math.sin(9 * ph)) * 0.22 * a * k;
        break;
      case "hide":
        st.alpha *= 1 - a;
        break;
      case "swap":
        if (a > 0.5) st.swap = i;
        break;
      case "tint":
        if (a > st.tint) {
          st.tint = a;
          st.tintColor = r.color ?? "#ff3b3b";
        }
        break;
      case "smileShape":
        if (opts.picture) {
          st.sx *= 1 + 0.3 * a;
          st.sy *= 1 - 0.1 * a;
        } else st.smile += a;
        break;
      case "openShape":
        if (opts.picture) {
          st.sy *= 1 + 0.7 * a;
          st.oy += 0.05 * a;
        } else st.open += a;
        break;
      case "perk":
        st.oy -= 0.14 * a;
        st.turn += opts.side * 12 * a;
        break;
      case "twitch": {
        const gate = Math.max(0, Math.sin(3 * ph + seed));
        st.turn += Math.sin(26 * ph + seed) * gate * 9 * a;
        st.oy += Math.sin(31 * ph + seed) * gate * 0.015 * a;
        break;
      }
      case "lift":
        st.oy -= 0.16 * a;
        break;
    }
  });
  return st;
}

// --- live frame ---

export interface LiveFace {
  frame: Frame;
  anchors: Anchors;
}

/** The live frame and anchors from a 478-point mesh over a w × h picture shown mirrored. */
export function liveFace(lm: readonly { x: number; y: number }[], w: number, h: number): LiveFace | null {
  if (!lm || lm.length < 468) return null;
  const px = (i: number): Pt => [(1 - lm[i].x) * w, lm[i].y * h];
  const mean = (a: number, b: number): Pt => {
    const p = px(a),
      q = px(b);
    return [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
  };
  const le = mean(263, 362);
  const re = mean(33, 133);
  const unit = Math.hypot(re[0] - le[0], re[1] - le[1]);
  if (!Number.isFinite(unit) || unit <= 0) return null;
  const frame: Frame = { cx: (le[0] + re[0]) / 2, cy: (le[1] + re[1]) / 2, unit, roll: Math.atan2(re[1] - le[1], re[0] - le[0]) };
  const u = (p: Pt) => toUnits(frame, p);
  const anchors = standardAnchors();
  const set: [string, Pt][] = [
    ["nose", px(1)],
    ["forehead", px(10)],
    ["chin", px(152)],
    ["left-ear", px(454)],
    ["right-ear", px(234)],
    ["left-cheek", px(280)],
    ["right-cheek", px(50)],
    ["left-brow", px(334)],
    ["right-brow", px(105)],
    ["left-eye", le],
    ["right-eye", re],
  ];
  for (const [k, p] of set) anchors[k] = u(p);
  const lips = mean(61, 291),
    gap = mean(13, 14);
  anchors.mouth = u([(lips[0] + gap[0]) / 2, (lips[1] + gap[1]) / 2]);
  anchors["head-top"] = [anchors.forehead[0], anchors.forehead[1] - 0.4];
  anchors.face = [(anchors.nose[0] + anchors.forehead[0]) / 2, (anchors.nose[1] + anchors.forehead[1]) / 2 + 0.2];
  return { frame, anchors };
}

/** Live points move 60 % of the way to each new value. */
export function smooth(prev: Frame | null, next: Frame): Frame {
  if (!prev) return next;
  const m = (a: number, b: number) => a + (b - a) * 0.6;
  return { cx: m(prev.cx, next.cx), cy: m(prev.cy, next.cy), unit: m(prev.unit, next.unit), roll: m(prev.roll, next.roll) };
}

// --- the editor's helpers ---

const VIRTUAL = /^brindlemoss cam|manycam|\bobs\b|virtual|snap camera|xsplit|splitcam|e2esoft|unity\s*video\s*capture/i;

/** A camera label that names a virtual camera (never opened for the try-on). */
export function isVirtualCamera(label: string): boolean {
  return VIRTUAL.test(label);
}

export function pickWebcam(devices: { kind: string; label: string; deviceId: string }[]): { deviceId: string } | null | "hidden" {
  const video = devices.filter((d) => d.kind === "videoinput");
  if (video.length > 0 && video.every((d) => !d.label)) return "hidden";
  const real = video.find((d) => d.label && !isVirtualCamera(d.label));
  return real ? { deviceId: real.deviceId } : null;
}

export type Role = "face" | "eye" | "brow" | "nose" | "mouth" | "ear" | "head" | "glasses" | "prop";

/** A library picture's role and anchor from "<category> <name>". */
export function guessRole(text: string): { role: Role; anchor: string } {
  const t = text.toLowerCase();
  if (/hat|crown|hair|\bcap\b|helmet|horn|antler|wig/.test(t)) return { role: "head", anchor: "head-top" };
  if (/glass|goggle|spectacle|shades/.test(t)) return { role: "glasses", anchor: "eyes" };
  if (/nose|snout/.test(t)) return { role: "nose", anchor: "nose" };
  if (/mouth|lip|teeth|tongue|smile|grin/.test(t)) return { role: "mouth", anchor: "mouth" };
  if (/eyebrow|brow/.test(t)) return { role: "brow", anchor: "left-brow" };
  if (/\bears?\b/.test(t)) return { role: "ear", anchor: "left-ear" };
  if (/\beyes?\b/.test(t)) return { role: "eye", anchor: "left-eye" };
  if (/mask|face/.test(t)) return { role: "face", anchor: "face" };
  return { role: "prop", anchor: /beard|mustache|moustache|chin/.test(t) ? "chin" : "face" };
}

export interface Placed {
  anchor: string;
  dx: number;
  dy: number;
}

/** On release of a move: to the nearest anchor within 0.55 units, onto it when closer than 0.12. */
export function snapPiece(p: Placed, anchors: Anchors = standardAnchors()): Placed {
  const base = own_entry(anchors, p.anchor) ?? anchors.face;
  const at: Pt = [base[0] + p.dx, base[1] + p.dy];
  let best = "";
  let bestD = Infinity;
  for (const [k, a] of Object.entries(anchors)) {
    const d = Math.hypot(at[0] - a[0], at[1] - a[1]);
    if (d < bestD) {
      bestD = d;
      best = k;
    }
  }
  if (bestD > 0.55) return p;
  const a = anchors[best];
  const dx = at[0] - a[0],
    dy = at[1] - a[1];
  return Math.hypot(dx, dy) < 0.12 ? { anchor: best, dx: 0, dy: 0 } : { anchor: best, dx, dy };
}

export interface Mirrorable extends Placed {
  name: string;
  rot: number;
  flip: boolean;
  seed: number;
  beh: Reaction[];
}

/** "Copy to other side"; null for a piece in the middle. */
export function mirrorCopy<T extends Mirrorable>(p: T, seed: number): T | null {
  const anchor = mirrorAnchor(p.anchor);
  if (anchor === p.anchor && Math.abs(p.dx) < 0.01) return null;
  const swapWink = (t: Trigger): Trigger => (t === "winkL" ? "winkR" : t === "winkR" ? "winkL" : t);
  const name = p.name.startsWith("Left ") ? `Right ${p.name.slice(5)}` : p.name.startsWith("Right ") ? `Left ${p.name.slice(6)}` : p.name;
  return { ...p, anchor, dx: -p.dx, rot: -p.rot, flip: !p.flip, seed, name, beh: p.beh.map((b) => ({ ...b, trigger: swapWink(b.trigger) })) };
}
