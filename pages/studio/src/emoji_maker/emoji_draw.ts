// Draws the emoji maker's picture on a 1500 square: the finished face with its worn layers, or
// the cartoon face where the feeling's picture is missing.

import {
  ART_HEAD,
  EYE_OVALS,
  PICTURE_SIDE,
  beardShift,
  beardTop,
  facePicture,
  feelingOf,
  layerPlan,
  type EmojiState,
  type Feeling,
} from "./emoji_model";
import { PICTURE_WAIT_MS } from "../shell/picture";
import { Asked } from "../shell/asked";

/** How long a drawing for saving waits for its pictures before it is refused. */
export const EXTRA_WAIT_MS = PICTURE_WAIT_MS;

/** What a picture name shows, in the maker's words ("hat__cowboy__brown" is the hat). */
const PICTURE_WORDS: Record<string, string> = {
  feeling: "face",
  hair: "hair",
  beard: "beard",
  mouth: "beard",
  ear: "earrings",
  glasses: "glasses",
  hat: "hat",
  mask: "eye mask",
  mustache: "mustache",
};

/** "the hat", "the hair and the glasses": the extras the pictures named belong to. */
function extrasOf(names: string[]): string | null {
  const words = [...new Set(names.map((n) => PICTURE_WORDS[n.split(/__|\//)[0]] ?? "picture"))];
  if (words.length === 0) return null;
  const the = words.map((w) => `the ${w}`);
  return the.length === 1 ? the[0] : `${the.slice(0, -1).join(", ")} and ${the[the.length - 1]}`;
}

/** The pictures a drawing for saving went without: those still on their way, and those that failed. */
export interface Missing {
  late: string[];
  failed: string[];
}

/**
 * Why an emoji missing some of its chosen pictures was not saved (nor downloaded); null when none
 * is missing. A failed picture is asked for again by the next save, so trying again may help.
 */
export function missingExtras(missing: Missing): string | null {
  const late = extrasOf(missing.late.filter((n) => !missing.failed.includes(n)));
  const failed = extrasOf(missing.failed);
  const said: string[] = [];
  if (failed) said.push(`${failed} could not be loaded`);
  if (late) said.push(`${late} did not arrive in time`);
  if (said.length === 0) return null;
  const advice = failed ? "Try again in a moment, or choose another." : "Try again in a moment.";
  return `${said.join(" and ")}, so nothing was saved. ${advice}`;
}

/** Why an emoji whose face picture had not come in time was not saved (nor downloaded). */
export const FACE_LATE = "its face picture has not arrived. Try again in a moment.";

/**
 * Throws the words for what a settled drawing is missing: its face (the picture would be empty)
 * or any chosen extra (it would be less than she made).
 */
export function refuseMissing(missing: Missing, face: string | null): void {
  if (face && missing.late.includes(face)) throw new Error(FACE_LATE);
  const words = missingExtras(missing);
  if (words) throw new Error(words);
}

/**
 * Listed art pictures, loaded on first use and kept. A failed one is not drawn, and the stage does
 * not ask for it again by itself (each failure draws the stage again); as with the kits' pictures,
 * it is asked for again after `retry`: at her next choice, and by every save, which waits for it.
 * One a save gave up on is let go: the next drawing asks for it again.
 */
export class ArtCache {
  private readonly pictures = new Map<string, HTMLImageElement>();
  private readonly failures = new Set<string>();
  private readonly cutouts = new Map<string, HTMLCanvasElement>();
  /** By name: the pictures asked for, answering each when it arrives (null when it fails). */
  private readonly loading = new Asked<HTMLImageElement>();
  /** While `drawSettled` draws: the names the drawing asked for. */
  private asked: Set<string> | null = null;

  constructor(
    private readonly address: (name: string) => string,
    /** A picture arrived or failed: either way the emoji is drawn again. */
    private readonly onSettled: () => void,
  ) {}

  /** The picture was asked for and did not come: it is not drawn until `retry`. */
  failed(name: string): boolean {
    return this.failures.has(name);
  }

  /** Forgets the pictures that failed: the next drawing asks for them again. */
  retry(): void {
    this.failures.clear();
  }

  /** The picture when it is ready; otherwise starts loading it and answers null. */
  get(name: string): HTMLImageElement | null {
    this.asked?.add(name);
    if (this.failures.has(name)) return null;
    const ready = this.pictures.get(name);
    if (ready) return ready;
    void this.request(name);
    return null;
  }

  /**
   * The picture's request: the one on its way, else a new one. Let go by a save that stopped
   * waiting for it, it is dropped, and not counted as failed: the next drawing asks again.
   */
  private request(name: string): Promise<HTMLImageElement | null> {
    return this.loading.ask(
      name,
      (signal) =>
        new Promise<HTMLImageElement>((resolve, reject) => {
          const img = new Image();
          img.onload = () => {
            this.pictures.set(name, img);
            resolve(img);
            this.onSettled();
          };
          img.onerror = () => {
            this.failures.add(name);
            reject(new Error(`${name} did not load`));
            this.onSettled();
          };
          signal.addEventListener("abort", () => {
            img.onload = img.onerror = null;
            img.removeAttribute("src");
            reject(signal.reason);
          });
          img.src = this.address(name);
        }),
    );
  }

  /**
   * Runs `draw` until every picture it asks for has arrived or failed, and draws once more then: a
   * saved emoji holds the hair, hat or glasses chosen, never a face whose extras were on their way.
   * A drawing may ask for more once some arrived (a beard's mouth cut-out), so it is asked again.
   * Pictures that failed before are asked for again; one that has not come within `limitMs` is
   * not waited for. Answers the pictures the last
   * drawing asked for and went without.
   */
  async drawSettled(draw: () => void, limitMs = EXTRA_WAIT_MS): Promise<Missing> {
    // A picture that failed before (the network was down a moment) is asked for again.
    this.retry();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<"late">((resolve) => (timer = setTimeout(() => resolve("late"), limitMs)));
    const drawn = () => {
      const asked = new Set<string>();
      this.asked = asked;
      try {
        draw();
      } finally {
        this.asked = null;
      }
      return asked;
    };
    const without = (asked: Set<string>): Missing => ({ late: [...asked].filter((n) => this.loading.waiting(n)), failed: [...asked].filter((n) => this.failed(n)) });
    try {
      for (;;) {
        const asked = drawn();
        const waiting = [...asked].filter((n) => this.loading.waiting(n));
        if (waiting.length === 0) return without(asked);
        if ((await Promise.race([Promise.all(waiting.map((n) => this.request(n))), late])) === "late") {
          const missing = without(drawn());
          // Those that never came are let go, so that the next save asks for them again.
          for (const n of missing.late) this.loading.letGo(n);
          return missing;
        }
      }
    } finally {
      clearTimeout(timer);
    }
  }

  /** A feeling's mouth mask as a see-through cut-out, converted once and kept (per offset too). */
  cutout(file: string, below: number, shift: number): HTMLCanvasElement | null {
    const key = `${file}:${below}:${shift}`;
    const kept = this.cutouts.get(key);
    if (kept) return kept;
    const mask = this.get(`mouth/${file}`);
    if (!mask) return null;
    const canvas = square();
    const ctx = canvas.getContext("2d")!;
    ctx.drawImage(mask, 0, 0, PICTURE_SIDE, PICTURE_SIDE);
    const image = ctx.getImageData(0, 0, PICTURE_SIDE, PICTURE_SIDE);
    mouthCutout(image.data);
    if (below > 0) image.data.fill(0, 0, below * PICTURE_SIDE * 4);
    ctx.clearRect(0, 0, PICTURE_SIDE, PICTURE_SIDE);
    ctx.putImageData(image, 0, shift);
    this.cutouts.set(key, canvas);
    return canvas;
  }
}

/** A black-and-white mouth mask becomes white with alpha from its brightness, in place. */
export function mouthCutout(rgba: Uint8ClampedArray): void {
  for (let i = 0; i < rgba.length; i += 4) {
    const mean = (rgba[i] + rgba[i + 1] + rgba[i + 2]) / 3;
    const alpha = Math.round((mean * rgba[i + 3]) / 255);
    rgba[i] = rgba[i + 1] = rgba[i + 2] = 255;
    rgba[i + 3] = alpha;
  }
}

function square(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = c.height = PICTURE_SIDE;
  return c;
}

/** The feeling's finished face picture, or null where there is none to draw (not listed, or failed to load). */
export function finishedFace(feeling: Feeling, colour: string, listed: Set<string>, art: ArtCache): string | null {
  const face = facePicture(feeling, colour, listed);
  return face && !art.failed(face) ? face : null;
}

/** Draws the emoji at full size; a listed picture still on its way is drawn when it arrives. */
export function drawEmoji(ctx: CanvasRenderingContext2D, state: EmojiState, listed: Set<string>, art: ArtCache): void {
  ctx.clearRect(0, 0, PICTURE_SIDE, PICTURE_SIDE);
  const feeling = feelingOf(state.emotion);
  const face = finishedFace(feeling, state.color, listed, art);
  if (!face) return drawCartoon(ctx, state, feeling);
  const faceImage = art.get(face);
  if (!faceImage) return; // drawn again when it arrives
  for (const layer of layerPlan(state, face, listed)) {
    if (layer.kind === "picture") {
      const img = art.get(layer.name);
      if (img) ctx.drawImage(img, 0, 0, PICTURE_SIDE, PICTURE_SIDE);
    } else if (layer.kind === "beard") {
      const beard = beardLayer(layer.name, state, feeling, faceImage, art, listed.has(`mouth/${feeling.file}`));
      if (beard) ctx.drawImage(beard, 0, 0);
    } else {
      ctx.drawImage(eyesAgain(faceImage), 0, 0);
    }
  }
}

/** `mouthListed`: the feeling's mouth mask is in the art list (only listed pictures are asked for). */
function beardLayer(name: string, state: EmojiState, feeling: Feeling, face: HTMLImageElement, art: ArtCache, mouthListed: boolean): HTMLCanvasElement | null {
  const img = art.get(name);
  if (!img) return null;
  const canvas = square();
  const ctx = canvas.getContext("2d")!;
  const top = beardTop(feeling);
  const lipOnly = state.artBeard === "mustache" || state.artBeard === "goatee";
  const dy = lipOnly ? beardShift(feeling) : 0;
  ctx.drawImage(img, 0, dy, PICTURE_SIDE, PICTURE_SIDE);
  ctx.globalCompositeOperation = "destination-out";
  const cut = !mouthListed ? null : lipOnly ? art.cutout(feeling.file, 1002, 120 + dy) : art.cutout(feeling.file, 0, 0);
  if (cut) ctx.drawImage(cut, 0, 0);
  if (!lipOnly && top > 0) {
    // Nothing above the lower nose, with a soft edge below it.
    const fade = ctx.createLinearGradient(0, top, 0, top + 30);
    fade.addColorStop(0, "rgba(0,0,0,1)");
    fade.addColorStop(1, "rgba(0,0,0,0)");
    ctx.fillStyle = "#000";
    ctx.fillRect(0, 0, PICTURE_SIDE, top);
    ctx.fillStyle = fade;
    ctx.fillRect(0, top, PICTURE_SIDE, 30);
  }
  // Only where the face itself is.
  ctx.globalCompositeOperation = "destination-in";
  ctx.drawImage(face, 0, 0, PICTURE_SIDE, PICTURE_SIDE);
  ctx.globalCompositeOperation = "source-over";
  return canvas;
}

/** The face's own eyes through two soft ovals: full inside 60 % of the radius, gone at it. */
function eyesAgain(face: HTMLImageElement): HTMLCanvasElement {
  const canvas = square();
  const ctx = canvas.getContext("2d")!;
  for (const o of EYE_OVALS) {
    ctx.save();
    ctx.translate(o.x * PICTURE_SIDE, o.y * PICTURE_SIDE);
    ctx.scale(1, o.ry / o.rx);
    const r = o.rx * PICTURE_SIDE;
    const g = ctx.createRadialGradient(0, 0, 0, 0, 0, r);
    g.addColorStop(0, "rgba(0,0,0,1)");
    g.addColorStop(0.6, "rgba(0,0,0,1)");
    g.addColorStop(1, "rgba(0,0,0,0)");
    ctx.fillStyle = g;
    ctx.beginPath();
    ctx.arc(0, 0, r, 0, Math.PI * 2);
    ctx.fill();
    ctx.restore();
  }
  ctx.globalCompositeOperation = "source-in";
  ctx.drawImage(face, 0, 0, PICTURE_SIDE, PICTURE_SIDE);
  return canvas;
}

/** A feeling's button: the picture drawn smaller, the head made larger around its centre. */
export function drawThumb(ctx: CanvasRenderingContext2D, finished: boolean, draw: (ctx: CanvasRenderingContext2D) => void): void {
  const side = ctx.canvas.width;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.clearRect(0, 0, side, side);
  const zoom = finished ? 1.2 : 1.55;
  const scale = (side / PICTURE_SIDE) * zoom;
  const centre = finished ? ART_HEAD : { x: 750, y: 750 + 0.3 * 300 };
  const lift = finished ? 0 : side * 0.06;
  ctx.setTransform(scale, 0, 0, scale, side / 2 - centre.x * scale, side / 2 - centre.y * scale - lift);
  draw(ctx);
  ctx.setTransform(1, 0, 0, 1, 0, 0);
}

// --- the cartoon face ---

const UNIT = 300;

const TINTS: Record<string, [string, number]> = {
  Scared: ["#dff3e8", 0.55], Sad: ["#9db8e8", 0.25], Crying: ["#9db8e8", 0.22], Angry: ["#ff3b30", 0.55],
  Sleepy: ["#c7b8ee", 0.18], Thirsty: ["#ff9a3c", 0.18], Sick: ["#8fd16a", 0.5], Hot: ["#ff4a2e", 0.5],
  Cold: ["#86c5ff", 0.8], Bored: ["#b9b9c4", 0.2], Shy: ["#ff7a8a", 0.14],
};

const CHEEKS: Record<string, number> = {
  Happy: 0.9, Excited: 1, Laughing: 1, Silly: 0.8, Love: 1, Cool: 0.3, Proud: 1, Surprised: 0.2, Worried: 0.15,
  Crying: 0.5, Sleepy: 0.5, Hungry: 0.35, Cold: 0.45, Confused: 0.15, Shy: 1.6,
};

function rgb(hex: string): [number, number, number] {
  const n = parseInt(hex.replace("#", ""), 16);
  return [(n >> 16) & 255, (n >> 8) & 255, n & 255];
}

/** The skin shifted towards a feeling's tint, more on light skins. */
export function tintedSkin(skin: string, feeling: string): string {
  const tint = TINTS[feeling];
  if (!tint) return skin;
  const s = rgb(skin);
  const t = rgb(tint[0]);
  const luminance = (0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2]) / 255;
  const amount = tint[1] * (0.55 + 0.45 * luminance);
  const mixed = s.map((v, i) => Math.round(v + (t[i] - v) * amount));
  return `#${mixed.map((v) => v.toString(16).padStart(2, "0")).join("")}`;
}

/** Cheek strength: the feeling's, at least 1 with blush on. */
export function cheekStrength(feeling: string, blush: boolean): number {
  const own = CHEEKS[feeling] ?? 0;
  return blush && own < 1 ? 1 : own;
}

// Letters of the cues (A to Z, 0 to 9, "?", "!", "+", "-"): polylines of round strokes on a grid
// 4 wide and 6 tall, never a font.
export const GLYPHS: Record<string, number[][][]> = {
  A: [[[0, 6], [2, 0], [4, 6]], [[0.7, 4], [3.3, 4]]],
  B: [[[0, 3], [3, 3], [4, 4], [4, 5], [3, 6], [0, 6], [0, 0], [3, 0], [4, 1], [4, 2], [3, 3]]],
  C: [[[4, 1], [3, 0], [1, 0], [0, 1], [0, 5], [1, 6], [3, 6], [4, 5]]],
  D: [[[0, 0], [0, 6], [2.5, 6], [4, 4.5], [4, 1.5], [2.5, 0], [0, 0]]],
  E: [[[4, 0], [0, 0], [0, 6], [4, 6]], [[0, 3], [3, 3]]],
  F: [[[4, 0], [0, 0], [0, 6]], [[0, 3], [3, 3]]],
  G: [[[4, 1], [3, 0], [1, 0], [0, 1], [0, 5], [1, 6], [3, 6], [4, 5], [4, 3.5], [2.5, 3.5]]],
  H: [[[0, 0], [0, 6]], [[4, 0], [4, 6]], [[0, 3], [4, 3]]],
  I: [[[1, 0], [3, 0]], [[2, 0], [2, 6]], [[1, 6], [3, 6]]],
  J: [[[1, 0], [4, 0]], [[3, 0], [3, 5], [2, 6], [1, 6], [0, 5]]],
  K: [[[0, 0], [0, 6]], [[4, 0], [0, 3.5]], [[1.3, 2.7], [4, 6]]],
  L: [[[0, 0], [0, 6], [4, 6]]],
  M: [[[0, 6], [0, 0], [2, 3], [4, 0], [4, 6]]],
  N: [[[0, 6], [0, 0], [4, 6], [4, 0]]],
  O: [[[1, 0], [3, 0], [4, 1], [4, 5], [3, 6], [1, 6], [0, 5], [0, 1], [1, 0]]],
  P: [[[0, 6], [0, 0], [3, 0], [4, 1], [4, 2], [3, 3], [0, 3]]],
  Q: [[[1, 0], [3, 0], [4, 1], [4, 5], [3, 6], [1, 6], [0, 5], [0, 1], [1, 0]], [[2.5, 4.5], [4, 6]]],
  R: [[[0, 6], [0, 0], [3, 0], [4, 1], [4, 2], [3, 3], [0, 3]], [[2, 3], [4, 6]]],
  S: [[[4, 1], [3, 0], [1, 0], [0, 1], [0, 2], [1, 3], [3, 3], [4, 4], [4, 5], [3, 6], [1, 6], [0, 5]]],
  T: [[[0, 0], [4, 0]], [[2, 0], [2, 6]]],
  U: [[[0, 0], [0, 5], [1, 6], [3, 6], [4, 5], [4, 0]]],
  V: [[[0, 0], [2, 6], [4, 0]]],
  W: [[[0, 0], [1, 6], [2, 3], [3, 6], [4, 0]]],
  X: [[[0, 0], [4, 6]], [[4, 0], [0, 6]]],
  Y: [[[0, 0], [2, 3], [4, 0]], [[2, 3], [2, 6]]],
  Z: [[[0, 0], [4, 0], [0, 6], [4, 6]]],
  "0": [[[1, 0], [3, 0], [4, 1], [4, 5], [3, 6], [1, 6], [0, 5], [0, 1], [1, 0]], [[3, 1.2], [1, 4.8]]],
  "1": [[[1, 1], [2, 0], [2, 6]], [[1, 6], [3, 6]]],
  "2": [[[0, 1], [1, 0], [3, 0], [4, 1], [4, 2], [0, 6], [4, 6]]],
  "3": [[[0, 0], [4, 0], [2, 2.5], [3, 2.5], [4, 3.5], [4, 5], [3, 6], [1, 6], [0, 5]]],
  "4": [[[3, 6], [3, 0], [0, 4], [4, 4]]],
  "5": [[[4, 0], [0, 0], [0, 2.5], [3, 2.5], [4, 3.5], [4, 5], [3, 6], [1, 6], [0, 5]]],
  "6": [[[3.5, 0], [2, 0], [0, 2.5], [0, 5], [1, 6], [3, 6], [4, 5], [4, 4], [3, 3], [1, 3], [0, 4]]],
  "7": [[[0, 0], [4, 0], [1.5, 6]]],
  "8": [[[1, 3], [0, 2], [0, 1], [1, 0], [3, 0], [4, 1], [4, 2], [3, 3], [1, 3], [0, 4], [0, 5], [1, 6], [3, 6], [4, 5], [4, 4], [3, 3]]],
  "9": [[[4, 2], [3, 3], [1, 3], [0, 2], [0, 1], [1, 0], [3, 0], [4, 1], [4, 3.5], [2, 6], [0.5, 6]]],
  "?": [[[0, 1], [1, 0], [3, 0], [4, 1], [4, 2], [2, 3.5], [2, 4.2]], [[2, 6], [2, 6]]],
  "!": [[[2, 0], [2, 4]], [[2, 6], [2, 6]]],
  "+": [[[2, 1], [2, 5]], [[0, 3], [4, 3]]],
  "-": [[[0, 3], [4, 3]]],
};

function letter(ctx: CanvasRenderingContext2D, ch: string, x: number, y: number, cell: number, colour: string) {
  const strokes = GLYPHS[ch.toUpperCase()];
  if (!strokes) return;
  const path = () => {
    ctx.beginPath();
    for (const s of strokes) {
      ctx.moveTo(x + s[0][0] * cell, y + s[0][1] * cell);
      for (const [gx, gy] of s.slice(1)) ctx.lineTo(x + gx * cell + (gx === s[0][0] && gy === s[0][1] ? 0.01 : 0), y + gy * cell);
    }
  };
  ctx.lineCap = ctx.lineJoin = "round";
  path();
  ctx.strokeStyle = "#2b1a10";
  ctx.lineWidth = cell * 1.3;
  ctx.stroke();
  path();
  ctx.strokeStyle = colour;
  ctx.lineWidth = cell * 0.8;
  ctx.stroke();
}

function ellipse(ctx: CanvasRenderingContext2D, x: number, y: number, rx: number, ry: number, fill: string | CanvasGradient) {
  ctx.beginPath();
  ctx.ellipse(x, y, rx, ry, 0, 0, Math.PI * 2);
  ctx.fillStyle = fill;
  ctx.fill();
}

function heart(ctx: CanvasRenderingContext2D, x: number, y: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x, y + r);
  ctx.bezierCurveTo(x - r * 1.6, y - r * 0.2, x - r * 0.6, y - r * 1.4, x, y - r * 0.4);
  ctx.bezierCurveTo(x + r * 0.6, y - r * 1.4, x + r * 1.6, y - r * 0.2, x, y + r);
  ctx.fillStyle = "#f43f5e";
  ctx.fill();
}

function drop(ctx: CanvasRenderingContext2D, x: number, y: number, r: number) {
  ctx.beginPath();
  ctx.moveTo(x, y - 2 * r);
  ctx.quadraticCurveTo(x + r, y - 0.4 * r, x + r, y);
  ctx.arc(x, y, r, 0, Math.PI);
  ctx.quadraticCurveTo(x - r, y - 0.4 * r, x, y - 2 * r);
  ctx.fillStyle = "#7dd3fc";
  ctx.fill();
}

function sparkle(ctx: CanvasRenderingContext2D, x: number, y: number, r: number) {
  ctx.beginPath();
  for (let i = 0; i < 8; i++) {
    const a = (i * Math.PI) / 4;
    const d = i % 2 ? r * 0.3 : r;
    ctx.lineTo(x + Math.sin(a) * d, y - Math.cos(a) * d);
  }
  ctx.closePath();
  ctx.fillStyle = "#fde047";
  ctx.fill();
}

const INK = "#2b1a10";

/** The cartoon face in units of 300 px around the picture's centre. */
export function drawCartoon(ctx: CanvasRenderingContext2D, state: EmojiState, feeling: Feeling): void {
  const f = feeling.key;
  ctx.save();
  ctx.translate(PICTURE_SIDE / 2, PICTURE_SIDE / 2);
  ctx.scale(UNIT, UNIT);
  const skin = tintedSkin(state.color, f);
  const hy = 0.3;
  // Behind the head: the hair's back and the ears.
  if (state.hair === "girl-long" || state.hair === "girl-pigtails") {
    ellipse(ctx, 0, hy + 0.4, 1.55, 1.7, state.hairColor);
  }
  if (state.ears !== "none") {
    for (const s of [-1, 1]) {
      if (state.ears === "round" || state.ears === "bear") ellipse(ctx, s * 1.25, hy - (state.ears === "bear" ? 1.2 : 0), 0.35, 0.42, skin);
      else if (state.ears === "bunny") ellipse(ctx, s * 0.55, hy - 1.9, 0.28, 0.75, skin);
      else {
        ctx.beginPath();
        const tipY = state.ears === "cat" ? hy - 1.85 : hy - 0.2;
        const tipX = state.ears === "cat" ? s * 1.0 : s * 1.75;
        ctx.moveTo(s * 0.9, hy - 1.1);
        ctx.lineTo(tipX, tipY);
        ctx.lineTo(s * 1.25, hy - 0.3);
        ctx.fillStyle = skin;
        ctx.fill();
      }
    }
  }
  // The head, its highlight and shade.
  ellipse(ctx, 0, hy, 1.3, 1.55, skin);
  const light = ctx.createRadialGradient(-0.4, hy - 0.6, 0.05, -0.4, hy - 0.6, 1.2);
  light.addColorStop(0, "rgba(255,255,255,0.35)");
  light.addColorStop(1, "rgba(255,255,255,0)");
  ellipse(ctx, 0, hy, 1.3, 1.55, light);
  const shade = ctx.createRadialGradient(0, hy, 1.0, 0, hy, 1.6);
  shade.addColorStop(0, "rgba(0,0,0,0)");
  shade.addColorStop(1, "rgba(0,0,0,0.18)");
  ellipse(ctx, 0, hy, 1.3, 1.55, shade);
  // Cheeks.
  const cheek = cheekStrength(f, state.blush);
  if (cheek > 0) {
    for (const s of [-1, 1]) {
      const g = ctx.createRadialGradient(s * 0.75, hy + 0.45, 0, s * 0.75, hy + 0.45, 0.32);
      g.addColorStop(0, `rgba(255,105,140,${Math.min(0.6, 0.38 * cheek)})`);
      g.addColorStop(1, "rgba(255,105,140,0)");
      ellipse(ctx, s * 0.75, hy + 0.45, 0.32, 0.32, g);
    }
  }
  if (state.freckles) {
    for (let i = 0; i < 10; i++) ellipse(ctx, (i < 5 ? -1 : 1) * (0.55 + (i % 5) * 0.08), hy + 0.25 + ((i * 7) % 5) * 0.05, 0.025, 0.025, "#9a5b32");
  }
  // The hair's front.
  if (state.hair !== "none") {
    ctx.beginPath();
    ctx.ellipse(0, hy - 0.55, 1.33, 1.05, 0, Math.PI, Math.PI * 2);
    if (state.hair === "boy-spiky") for (let i = 0; i <= 6; i++) ctx.lineTo(1.2 - i * 0.4, hy - 1.7 - (i % 2) * 0.3);
    ctx.fillStyle = state.hairColor;
    ctx.fill();
    if (state.hair === "girl-bun") ellipse(ctx, 0, hy - 1.75, 0.45, 0.4, state.hairColor);
    if (state.hair === "girl-bob") for (const s of [-1, 1]) ellipse(ctx, s * 1.15, hy - 0.1, 0.32, 0.8, state.hairColor);
  }
  cartoonFeatures(ctx, f, state, hy);
  cartoonCues(ctx, f, hy);
  ctx.restore();
}

function line(ctx: CanvasRenderingContext2D, width: number, draw: () => void) {
  ctx.beginPath();
  draw();
  ctx.strokeStyle = INK;
  ctx.lineWidth = width;
  ctx.lineCap = "round";
  ctx.stroke();
}

function cartoonFeatures(ctx: CanvasRenderingContext2D, f: string, state: EmojiState, hy: number) {
  const ey = hy - 0.2;
  const eye = state.eyeColor === "dark" ? INK : state.eyeColor;
  const browsDown = f === "Angry";
  const browsWorried = ["Sad", "Worried", "Scared", "Crying", "Sick", "Cold", "Thirsty", "Hot"].includes(f);
  for (const s of [-1, 1]) {
    // Eyebrows.
    line(ctx, 0.09, () => {
      const inner = browsDown ? ey - 0.35 : browsWorried ? ey - 0.55 : ey - 0.48;
      const outer = browsDown ? ey - 0.55 : browsWorried ? ey - 0.4 : ey - 0.5;
      ctx.moveTo(s * 0.2, inner);
      ctx.quadraticCurveTo(s * 0.45, Math.min(inner, outer) - 0.08, s * 0.7, outer);
    });
    // Eyes.
    if (["Laughing", "Proud", "Crying", "Cold"].includes(f)) {
      line(ctx, 0.09, () => {
        ctx.moveTo(s * 0.62, ey);
        ctx.quadraticCurveTo(s * 0.45, ey - (f === "Crying" || f === "Cold" ? -0.12 : 0.18), s * 0.28, ey);
      });
    } else if (f === "Love") {
      heart(ctx, s * 0.45, ey, 0.18);
    } else if (f === "Cool") {
      ctx.fillStyle = "#111827";
      ctx.fillRect(s > 0 ? 0.1 : -0.8, ey - 0.15, 0.7, 0.3);
    } else if (f === "Sleepy" || f === "Bored") {
      ellipse(ctx, s * 0.45, ey + 0.04, 0.15, 0.08, eye);
    } else {
      const big = f === "Surprised" || f === "Scared" || f === "Excited";
      ellipse(ctx, s * 0.45, ey, big ? 0.22 : 0.17, big ? 0.28 : 0.22, "#ffffff");
      ellipse(ctx, s * 0.45 + (f === "Confused" || f === "Shy" ? 0.06 : 0), ey + 0.03, 0.11, 0.14, eye);
      ellipse(ctx, s * 0.45 + 0.04, ey - 0.04, 0.035, 0.035, "#ffffff");
    }
  }
  // Nose.
  if (state.nose !== "none") {
    const ny = hy + 0.25;
    const colour = state.nose === "clown" ? "#ef4444" : state.nose === "pig" ? "#f9a8d4" : "rgba(0,0,0,0.25)";
    const r = { dot: 0.06, button: 0.11, pointy: 0.09, pig: 0.18, clown: 0.2 }[state.nose] ?? 0.08;
    ellipse(ctx, 0, ny, r, state.nose === "pointy" ? r * 1.8 : r, colour);
    if (state.nose === "pig") for (const s of [-1, 1]) ellipse(ctx, s * 0.06, ny, 0.03, 0.05, "#9d174d");
  }
  // Mouth.
  const my = hy + 0.7;
  const open = ["Excited", "Laughing", "Surprised", "Scared", "Crying", "Hungry", "Hot", "Sleepy"].includes(f);
  if (open) {
    const round = ["Surprised", "Hot", "Sleepy", "Hungry"].includes(f);
    ellipse(ctx, 0, my, round ? 0.18 : 0.4, round ? 0.24 : 0.25, "#5b1a1a");
    if (!round) ellipse(ctx, 0, my + 0.12, 0.22, 0.08, "#f87171");
  } else {
    const smile = ["Happy", "Silly", "Love", "Cool", "Proud", "Shy"].includes(f);
    const frown = ["Sad", "Angry", "Worried", "Sick", "Cold", "Thirsty"].includes(f);
    line(ctx, 0.09, () => {
      const w = f === "Shy" ? 0.2 : 0.38;
      ctx.moveTo(-w, my);
      ctx.quadraticCurveTo(0, my + (smile ? 0.3 : frown ? -0.22 : 0), w, my + (f === "Confused" || f === "Cool" ? -0.08 : 0));
    });
    if (f === "Silly") ellipse(ctx, 0.1, my + 0.2, 0.14, 0.16, "#f472b6");
  }
}

function cartoonCues(ctx: CanvasRenderingContext2D, f: string, hy: number) {
  if (f === "Happy" || f === "Silly" || f === "Cool") {
    sparkle(ctx, -1.55, hy - 1.2, 0.22);
    sparkle(ctx, 1.6, hy - 1.35, 0.16);
  } else if (f === "Laughing") {
    drop(ctx, -1.35, hy - 0.05, 0.1);
    drop(ctx, 1.35, hy - 0.05, 0.1);
  } else if (f === "Love" || f === "Shy") {
    heart(ctx, 1.55, hy - 1.2, 0.22);
    heart(ctx, -1.6, hy - 0.9, 0.15);
  } else if (f === "Scared" || f === "Cold") {
    for (const s of [-1, 1]) {
      line(ctx, 0.05, () => {
        ctx.moveTo(s * 1.5, hy - 0.3);
        ctx.lineTo(s * 1.7, hy - 0.1);
        ctx.moveTo(s * 1.5, hy + 0.1);
        ctx.lineTo(s * 1.7, hy + 0.3);
      });
    }
    if (f === "Cold") sparkle(ctx, 1.6, hy - 1.3, 0.2);
    drop(ctx, 1.2, hy - 0.9, 0.1);
  } else if (f === "Worried" || f === "Thirsty" || f === "Hot") {
    drop(ctx, 1.25, hy - 0.8, 0.12);
    if (f === "Hot") ellipse(ctx, -1.7, hy - 1.6, 0.35, 0.35, "#facc15");
    if (f === "Thirsty") ellipse(ctx, 1.65, hy + 0.6, 0.18, 0.28, "#bae6fd");
  } else if (f === "Angry") {
    line(ctx, 0.07, () => {
      ctx.moveTo(1.1, hy - 1.3);
      ctx.lineTo(1.3, hy - 1.1);
      ctx.moveTo(1.3, hy - 1.3);
      ctx.lineTo(1.1, hy - 1.1);
    });
  } else if (f === "Sleepy") {
    letter(ctx, "Z", 1.3, hy - 1.5, 0.06, "#a5b4fc");
    letter(ctx, "Z", 1.65, hy - 1.95, 0.045, "#a5b4fc");
  } else if (f === "Hungry") {
    ellipse(ctx, 1.6, hy - 1.2, 0.45, 0.35, "#ffffff");
    ellipse(ctx, 1.6, hy - 1.2, 0.25, 0.12, "#b45309");
  } else if (f === "Sick") {
    for (let i = 0; i < 3; i++) {
      ctx.beginPath();
      ctx.moveTo(-1.7, hy - 0.6 + i * 0.2);
      ctx.quadraticCurveTo(-1.55, hy - 0.7 + i * 0.2, -1.4, hy - 0.6 + i * 0.2);
      ctx.strokeStyle = "#65a30d";
      ctx.lineWidth = 0.05;
      ctx.stroke();
    }
  } else if (f === "Bored") {
    ellipse(ctx, 1.6, hy - 1.3, 0.35, 0.28, "#ffffff");
  } else if (f === "Confused") {
    letter(ctx, "?", 1.3, hy - 1.8, 0.07, "#8b5cf6");
    letter(ctx, "?", -1.7, hy - 1.5, 0.05, "#f59e0b");
  }
}
