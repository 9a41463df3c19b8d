// Drawing an avatar scene: the test dummy, drawn cartoon parts and pictures on the face frame,
// each piece changed by its reactions.

import { drawBase, drawHair } from "./hair";
import { ANCHORS, pieceState, toCanvas, type Activation, type Anchors, type Frame, type Pt, type Reaction } from "../face_engine/face_engine";
import type { Marks } from "../face_filter_maker/stretch";
import type { Adjust } from "../face_filter_maker/stretch_face";
import { own_entry } from "../../../shared/own";

/** Where a piece sits: its size in units, the anchor it follows, its offset, turn, flip and stacking. */
export interface Placement {
  w: number;
  h: number;
  anchor: string;
  dx: number;
  dy: number;
  rot: number;
  flip: boolean;
  z: number;
}

export interface Piece extends Placement {
  id: string;
  kind: "image" | "eye" | "nose" | "ear" | "mouth" | "brow" | "base" | "hair";
  role: string;
  name: string;
  beh: (Reaction & { alt?: { name: string; img: CanvasImageSource; dataURL?: string } | null })[];
  params: Record<string, string | number | boolean>;
  seed: number;
  img?: CanvasImageSource | null;
  dataURL?: string;
  /** Stretch fields: the stretched face picture of a stretch face filter, its marks and fit. */
  warp?: boolean;
  marks?: Marks | null;
  adj?: Adjust | null;
  soft?: number;
  match?: boolean;
  mouthFill?: string | null;
}

export interface Scene extends Frame {
  pieces: Piece[];
  act: Activation;
  anchors: Anchors | null;
  skin: string;
  dummy: boolean;
  blank: boolean;
  /** The stretch field: how far a point of the resting face (units) moves; drawn facial parts follow it. */
  field?: ((u: Pt) => Pt) | null;
}

/** The roles of drawn parts that ride on a stretched face. */
const FACIAL = new Set(["eye", "brow", "nose", "mouth", "ear"]);

/** The test dummy frame of the 1024 × 1280 picture. */
export const DUMMY_FRAME: Frame = { cx: 512, cy: 470, unit: 300, roll: 0 };

function mix(a: string, b: string, t: number): string {
  const p = (h: string) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16) || 0);
  const x = p(a),
    y = p(b);
  return `rgb(${x.map((v, i) => Math.round(v + (y[i] - v) * t)).join(",")})`;
}

function drawDummy(g: CanvasRenderingContext2D, s: Scene): void {
  const a = s.act;
  g.save();
  g.translate(s.cx, s.cy);
  g.rotate(s.roll);
  g.scale(s.unit, s.unit);
  g.lineWidth = 0.04;
  g.fillStyle = s.skin;
  g.fillRect(-0.45, 1.5, 0.9, 1.2); // neck
  for (const x of [-1.22, 1.22]) {
    g.beginPath();
    g.ellipse(x, 0.25, 0.25, 0.4, 0, 0, Math.PI * 2);
    g.fill();
  }
  g.beginPath();
  g.ellipse(0, 0.25, 1.3, 1.6, 0, 0, Math.PI * 2);
  g.fill();
  g.fillStyle = "rgba(255,255,255,0.18)";
  g.beginPath();
  g.ellipse(-0.4, -0.5, 0.5, 0.35, -0.4, 0, Math.PI * 2);
  g.fill();
  if (!s.blank) {
    g.strokeStyle = "#3b2a1a";
    const lift = 0.13 * a.browsUp.a;
    for (const x of [-0.5, 0.5]) {
      g.beginPath();
      g.moveTo(x - 0.22, -0.3 - lift);
      g.lineTo(x + 0.22, -0.32 - lift);
      g.stroke();
      const wink = x < 0 ? a.winkL.a : a.winkR.a;
      const closing = Math.max(a.blink.a, wink);
      const open = Math.max(0.012, 0.135 * (1 - closing));
      g.fillStyle = "#fff";
      g.beginPath();
      g.ellipse(x, 0, 0.2, open, 0, 0, Math.PI * 2);
      g.fill();
      g.stroke();
      if (open > 0.05) {
        const ph = 7 * a.eyeRoll.ph;
        const r = a.eyeRoll.a;
        g.fillStyle = "#3b2a1a";
        g.beginPath();
        g.arc(x + 0.1 * Math.cos(ph) * r, 0.08 * Math.sin(ph) * r, 0.07, 0, Math.PI * 2);
        g.fill();
      }
    }
    g.beginPath();
    g.moveTo(0, 0.15);
    g.lineTo(-0.08, 0.65);
    g.lineTo(0.06, 0.7);
    g.stroke();
    if (a.mouthOpen.a > 0.06) {
      g.fillStyle = "#5a1420";
      g.beginPath();
      g.ellipse(0, 1.1, 0.3, 0.05 + 0.2 * a.mouthOpen.a, 0, 0, Math.PI * 2);
      g.fill();
    } else {
      const bend = 0.05 + 0.15 * a.smile.a;
      g.beginPath();
      g.moveTo(-0.32, 1.1 - bend / 2);
      g.quadraticCurveTo(0, 1.1 + bend, 0.32, 1.1 - bend / 2);
      g.stroke();
    }
  }
  g.restore();
}

/**
 * An ear's outline in a box of 2X × 2Y centred on the origin, drawn as a left ear: the head is
 * towards +x (the right ear is the flipped copy). Standing ears rise from the bottom of the box;
 * hanging ones ("elf", "dog") join the head at the box's right side.
 */
function earPath(g: CanvasRenderingContext2D, style: string, X: number, Y: number): void {
  switch (style) {
    case "bunny":
      g.moveTo(0, -Y);
      g.bezierCurveTo(X * 0.75, -Y, X * 0.7, Y * 0.6, X * 0.45, Y);
      g.lineTo(-X * 0.45, Y);
      g.bezierCurveTo(-X * 0.7, Y * 0.6, -X * 0.75, -Y, 0, -Y);
      break;
    case "bear":
      g.arc(0, Y - X, X, 0, Math.PI * 2);
      break;
    case "elf":
      // A long point out and up, a rounded lobe low down by the head.
      g.moveTo(X * 0.8, -Y * 0.35);
      g.lineTo(-X, -Y);
      g.quadraticCurveTo(-X * 0.6, Y * 0.45, X * 0.2, Y);
      g.quadraticCurveTo(X * 0.95, Y * 1.05, X * 0.9, Y * 0.35);
      break;
    case "dog":
      // Joined at the top by the head, a broad flap folds over and falls to a round end.
      g.moveTo(X, -Y * 0.7);
      g.bezierCurveTo(X * 0.2, -Y * 1.15, -X * 0.8, -Y * 0.9, -X * 0.95, -Y * 0.1);
      g.bezierCurveTo(-X * 1.05, Y * 0.6, -X * 0.6, Y, -X * 0.05, Y * 0.98);
      g.bezierCurveTo(X * 0.45, Y * 0.95, X * 0.55, Y * 0.45, X * 0.4, Y * 0.05);
      g.quadraticCurveTo(X * 0.45, -Y * 0.35, X, -Y * 0.7);
      break;
    default: // cat: a triangle with a rounded tip
      g.moveTo(-X, Y);
      g.lineTo(-X * 0.2, -Y * 0.9);
      g.quadraticCurveTo(0, -Y * 1.05, X * 0.2, -Y * 0.9);
      g.lineTo(X, Y);
      g.quadraticCurveTo(0, Y * 0.8, -X, Y);
      break;
  }
  g.closePath();
}

/** Where each ear style's inner colour sits: its own outline shrunk by k about (x, y) (in X and Y). */
const EAR_INNER: Record<string, [x: number, y: number, k: number]> = {
  cat: [0, 0.35, 0.55],
  bunny: [0, 0.15, 0.55],
  bear: [0, 0, 0.55],
  elf: [0.05, 0.1, 0.55],
  dog: [-0.2, 0.3, 0.5],
};

function drawEar(g: CanvasRenderingContext2D, style: string, main: string, inner: string, w: number, h: number): void {
  const X = w / 2,
    Y = h / 2;
  g.fillStyle = main;
  g.strokeStyle = "rgba(0,0,0,0.35)";
  g.lineWidth = Math.max(1, w * 0.03);
  g.beginPath();
  earPath(g, style, X, Y);
  g.fill();
  g.stroke();
  const [ix, iy, k] = own_entry(EAR_INNER, style) ?? EAR_INNER.cat;
  // A bear's inner circle shares its centre.
  const [cx, cy] = style === "bear" ? [0, Y - X] : [ix * X, iy * Y];
  g.save();
  g.translate(cx, cy);
  g.scale(k, k);
  g.translate(-cx, -cy);
  g.fillStyle = inner;
  g.beginPath();
  earPath(g, style, X, Y);
  g.fill();
  g.restore();
}

/** A drawn part in a box of w × h centred on the origin (pixels). */
function drawPart(g: CanvasRenderingContext2D, p: Piece, w: number, h: number, st: ReturnType<typeof pieceState>, time: number): void {
  const tint = (c: string) => (st.tint > 0 ? mix(c, st.tintColor, st.tint) : c);
  const col = (k: string, d: string) => (typeof p.params[k] === "string" ? (p.params[k] as string) : d);
  const style = String(p.params.style ?? "");
  g.lineWidth = Math.max(1.5, w * 0.04);
  g.strokeStyle = "#2b1d14";
  switch (p.kind) {
    case "eye": {
      const R = Math.min(w, h) / 2;
      const iris = tint(col("iris", "#3b82c4"));
      if (style === "heart" || style === "star" || style === "x") {
        g.fillStyle = iris;
        g.strokeStyle = iris;
        g.beginPath();
        if (style === "x") {
          g.lineWidth = R * 0.35;
          g.moveTo(-R * 0.7, -R * 0.7);
          g.lineTo(R * 0.7, R * 0.7);
          g.moveTo(R * 0.7, -R * 0.7);
          g.lineTo(-R * 0.7, R * 0.7);
          g.stroke();
        } else if (style === "star") {
          for (let i = 0; i < 10; i++) {
            const r = i % 2 ? R * 0.45 : R;
            const a = -Math.PI / 2 + (i * Math.PI) / 5;
            g.lineTo(Math.cos(a) * r, Math.sin(a) * r);
          }
          g.fill();
        } else {
          g.moveTo(0, R * 0.8);
          g.bezierCurveTo(-R * 1.4, -R * 0.2, -R * 0.5, -R * 1.1, 0, -R * 0.4);
          g.bezierCurveTo(R * 0.5, -R * 1.1, R * 1.4, -R * 0.2, 0, R * 0.8);
          g.fill();
        }
        break;
      }
      g.fillStyle = col("sclera", "#ffffff");
      g.beginPath();
      g.ellipse(0, 0, w / 2, h / 2, 0, 0, Math.PI * 2);
      g.fill();
      g.save();
      g.clip();
      const pupil = Number(p.params.pupil ?? 0.45);
      const free = R * 0.26;
      const lx = st.look[0] * 0.85 * free,
        ly = st.look[1] * 0.85 * free;
      if (style === "spiral") {
        g.beginPath();
        for (let t = 0; t < 3.5 * Math.PI * 2; t += 0.2) {
          const r = (t / (3.5 * Math.PI * 2)) * R;
          g.lineTo(Math.cos(t + time * 4) * r, Math.sin(t + time * 4) * r);
        }
        g.stroke();
      } else if (style === "googly") {
        g.fillStyle = "#111";
        g.beginPath();
        g.arc(lx, ly, (0.5 * R * pupil) / 0.45, 0, Math.PI * 2);
        g.fill();
      } else {
        const ir = 0.74 * R;
        g.fillStyle = iris;
        g.beginPath();
        g.arc(lx, ly, ir, 0, Math.PI * 2);
        g.fill();
        g.fillStyle = "#111";
        g.beginPath();
        if (style === "cat") g.ellipse(lx, ly, ir * pupil * 0.35, ir * pupil, 0, 0, Math.PI * 2);
        else g.arc(lx, ly, ir * pupil, 0, Math.PI * 2);
        g.fill();
        g.fillStyle = "#fff";
        g.beginPath();
        g.arc(lx - ir * 0.35, ly - ir * 0.35, ir * 0.18, 0, Math.PI * 2);
        g.fill();
      }
      g.restore();
      g.beginPath();
      g.ellipse(0, 0, w / 2, h / 2, 0, 0, Math.PI * 2);
      g.stroke();
      break;
    }
    case "mouth": {
      const s = Math.min(1, st.smile);
      const o = Math.max(style === "monster" ? 0.3 : 0, Math.min(1, st.open));
      const half = (w / 2) * (1 + 0.14 * s);
      const corner = -0.18 * h - 0.16 * s * h;
      const upper = h * (-0.02 + 0.32 * s);
      const thick = ["line", "dog", "cat"].includes(style) ? 0 : 0.17 * h;
      const lower = upper + thick + 0.95 * o * h;
      const fancy = style !== "" && !["cartoon", "line", "tongue"].includes(style);
      if (o > 0 || s > 0.35 || (fancy && !["dog", "cat"].includes(style))) {
        g.fillStyle = "#5a1420";
        g.beginPath();
        g.moveTo(-half, corner);
        g.quadraticCurveTo(0, upper * 2 - corner, half, corner);
        g.quadraticCurveTo(0, lower * 2 - corner, -half, corner);
        g.fill();
        if (p.params.teeth !== false && !["vampire", "monster", "buck"].includes(style)) {
          g.fillStyle = "#fff";
          g.fillRect(-half * 0.6, upper - h * 0.02, half * 1.2, h * 0.12);
        }
        if (o > 0.25 && p.params.tongue !== false) {
          g.fillStyle = "#f07a8a";
          g.beginPath();
          g.ellipse(0, lower - h * 0.1, half * 0.45, h * 0.12, 0, 0, Math.PI * 2);
          g.fill();
        }
        g.strokeStyle = tint(col("lip", "#c0392b"));
        g.stroke();
      } else {
        g.strokeStyle = tint(col("lip", "#c0392b"));
        g.lineWidth = Math.max(2, h * (thick ? 0.12 : 0.08));
        g.beginPath();
        g.moveTo(-half, corner);
        g.quadraticCurveTo(0, upper * 2 - corner, half, corner);
        g.stroke();
      }
      if (style === "tongue" || style === "dog") {
        g.fillStyle = "#f07a8a";
        g.beginPath();
        g.ellipse(0, lower + h * 0.15, half * 0.3, h * 0.22, 0, 0, Math.PI * 2);
        g.fill();
      }
      break;
    }
    case "nose":
      g.fillStyle = tint(col("color", "#e53935"));
      g.beginPath();
      g.ellipse(0, 0, w / 2, h / 2, 0, 0, Math.PI * 2);
      g.fill();
      g.fillStyle = col("color2", "#8e1b1b");
      for (const x of [-w * 0.18, w * 0.18]) {
        g.beginPath();
        g.arc(x, h * 0.1, w * 0.08, 0, Math.PI * 2);
        g.fill();
      }
      break;
    case "ear":
      drawEar(g, style, tint(col("color", "#b9772f")), col("inner", "#f4a6b8"), w, h);
      break;
    case "brow":
      g.fillStyle = tint(col("color", "#4a2f1a"));
      g.beginPath();
      g.ellipse(0, 0, w / 2, h / 2, style === "angry" ? 0.3 : 0, Math.PI, style === "arched" ? Math.PI * 2 : Math.PI * 2);
      g.fill();
      break;
    case "base":
      drawBase(g, style, tint(col("color", "#e9b98f")), col("color2", "#f08a8a"), w, h);
      break;
    case "hair":
      // Tints in tenths: each hair picture is drawn once and kept.
      drawHair(g, style, st.tint > 0 ? mix(col("color", "#3b2a1a"), st.tintColor, Math.round(st.tint * 10) / 10) : col("color", "#3b2a1a"), col("color2", "#ffd23f"), w, h);
      break;
    default:
      break;
  }
}

/** Draws the dummy (when asked) and every piece in ascending z. */
export function renderScene(g: CanvasRenderingContext2D, s: Scene, time = 0): void {
  if (s.dummy) drawDummy(g, s);
  for (const p of [...s.pieces].sort((a, b) => a.z - b.z)) {
    const side = p.anchor.startsWith("left-") ? -1 : 1;
    const st = pieceState(p.beh, s.act, { eye: p.kind === "eye", picture: p.kind === "image", side, seed: p.seed });
    const base = own_entry(s.anchors, p.anchor) ?? own_entry(ANCHORS, p.anchor)?.at ?? ANCHORS.face.at;
    const at: Pt = [base[0] + p.dx, base[1] + p.dy];
    const moved = s.field && p.kind !== "image" && FACIAL.has(p.role) ? s.field(at) : [0, 0];
    const [x, y] = toCanvas(s, [at[0] + moved[0] + st.ox, at[1] + moved[1] + st.oy]);
    const w = p.w * s.unit,
      h = (p.h || p.w) * s.unit;
    g.save();
    g.globalAlpha = st.alpha;
    g.translate(x, y);
    g.rotate(s.roll + ((p.rot + st.turn) * Math.PI) / 180);
    g.scale((p.flip ? -1 : 1) * st.sx, st.sy);
    if (p.kind === "image") {
      const swap = st.swap >= 0 ? p.beh[st.swap]?.alt?.img : null;
      const img = swap ?? p.img;
      if (img) {
        if (st.tint > 0) g.filter = `hue-rotate(${150 * st.tint}deg) saturate(${1 + 0.4 * st.tint})`;
        g.drawImage(img, -w / 2, -h / 2, w, h);
      }
    } else drawPart(g, p, w, h, st, time);
    g.restore();
  }
}
