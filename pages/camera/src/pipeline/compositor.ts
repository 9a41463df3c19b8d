// Draws the 1280x720 picture the class sees from the scene record: backdrop, the teacher (cut
// out by a matte or a colour key, cropped and shaped), props, drawings, banner and clock; and the
// break screens. The arithmetic lives in compose_math.ts; layers that other parts fill in (face
// placement, masks, look better, effects, rewards) enter through `LayerHooks`.

import { contentPath, type PageEnv } from "../env";
import type { Point, Prop, Scene, Stroke } from "../scene/record";
import { clockText, stampSize } from "../scene/record";
import {
  EMPTY,
  H,
  W,
  animationOf,
  bannerBar,
  bannerFont,
  bannerLines,
  blurScale,
  clockBox,
  clockFlashes,
  clockTextWidth,
  colorFilter,
  cropClip,
  erode,
  fileName,
  frameAt,
  keyPicture,
  presence as presenceOf,
  scenePlacement,
  SCROLL_PX_PER_MS,
  scrollPeriod,
  twoLineSize,
  type Animation,
  type MovingCatalogue,
  type Placement,
} from "./compose_math";

type Ctx = OffscreenCanvasRenderingContext2D;
type Surface = OffscreenCanvas;

/** Any picture the compositor can draw, with its size. */
export type Drawable = CanvasImageSource & { displayWidth?: number; displayHeight?: number; width?: number; height?: number };

/** The person matte: its alpha channel is the person, in picture space. */
export interface Matte {
  canvas: CanvasImageSource & { width: number; height: number };
}

export interface FaceRecord {
  x: number;
  y: number;
  w: number;
  h: number;
  headTopY: number;
  roll: number;
  pts?: Record<string, [number, number]>;
}

export interface ShoulderRecord {
  left: Point;
  right: Point;
  span: number;
}

/** Where a worn prop sits: centre, square size, turn and flip. */
export interface WornPlace {
  x: number;
  y: number;
  size: number;
  roll: number;
  flip: boolean;
}

/** Layers filled by the face tracking, masks, look better, effects and rewards. */
export interface LayerHooks {
  wornPlace?(prop: Prop, face: FaceRecord | null, shoulders: ShoulderRecord | null): WornPlace | null;
  /** Draws a mask or face filter; true when it drew the prop. */
  drawMask?(ctx: Ctx, prop: Prop, picture: Drawable, face: FaceRecord): boolean;
  /** Answers a note for the log, or null. */
  lookBetter?(ctx: Ctx, face: FaceRecord | null, amount: number): string | null;
  mirrorHalf?(ctx: Ctx, face: FaceRecord | null): void;
  effects?(ctx: Ctx, effects: string[], now: number, face: FaceRecord | null, frame: Drawable | null): void;
  reward?(ctx: Ctx, scene: Scene, now: number, face: FaceRecord | null): void;
}

export type Still = { kind: "image"; src: string; caption: boolean } | { kind: "scene"; id: string; caption: boolean };

export interface WornGaps {
  noPicture: number;
  noFace: number;
  last: string;
}

export interface CompositorOptions {
  env: Pick<PageEnv, "contentBase" | "greenTest">;
  /** The page's own origin; pictures load only from it, data:, blob: and the library and content schemes. */
  origin: string;
  canvas?: Surface;
  hooks?: LayerHooks;
  catalogue?: MovingCatalogue;
  /** Pack animations registered by frame lists. */
  animations?: Record<string, Animation>;
  /** The preview picture of a props or backgrounds picture. */
  previewOf?: (address: string) => string | null;
  now?: () => number;
  makeSurface?: (w: number, h: number) => Surface;
}

const SEGOE = '"Segoe UI", Andika, "DejaVu Sans", sans-serif';
const RETRY_MS = 5000;
const SHARP_SKIP = 30;
const SHARP_COUNT = 90;
const SHARP_LIMIT_MS = 12;

const isFaceWorn = (p: Prop) => typeof p.faceTrack === "string" && p.faceTrack !== "" && p.faceTrack !== "false";
const isShoulder = (p: Prop) => p.shoulder === "left" || p.shoulder === "right" || p.shoulder === "back";

/** The address a picture loads from, or null when it may not be drawn on the picture. */
export function safeAddress(address: string, origin: string): { url: string; anonymous: boolean } | null {
  if (address.startsWith("data:image/")) return { url: address, anonymous: false };
  if (address.startsWith("blob:")) return address.startsWith(`blob:${origin}/`) ? { url: address, anonymous: false } : null;
  let url: URL;
  let own: URL;
  try {
    own = new URL(origin);
    url = new URL(address, own);
  } catch {
    return null;
  }
  if (url.origin === own.origin) return { url: url.href, anonymous: false };
  // The library and content schemes are served beside the pages, on the same port.
  const scheme = url.hostname.endsWith(".localhost") ? url.hostname.slice(0, -".localhost".length) : "";
  if ((scheme === "qvfile" || scheme === "qvcontent") && url.protocol === own.protocol && url.port === own.port) {
    return { url: url.href, anonymous: true };
  }
  return null;
}

function sizeOf(d: Drawable): [number, number] {
  const any = d as { displayWidth?: number; displayHeight?: number; naturalWidth?: number; naturalHeight?: number; width?: number; height?: number };
  return [
    any.displayWidth ?? any.naturalWidth ?? any.width ?? 0,
    any.displayHeight ?? any.naturalHeight ?? any.height ?? 0,
  ];
}

/** Where a prop is drawn: centre, fitted picture size and its square (also the stage's hit box). */
export function propBox(
  prop: Prop,
  natural: [number, number],
  face: FaceRecord | null,
  worn: WornPlace | null,
): { x: number; y: number; w: number; h: number; size: number; roll: number; flip: boolean } {
  let size: number;
  if (worn) size = worn.size;
  else if (isFaceWorn(prop) && face) size = face.w * prop.scale;
  else if (isFaceWorn(prop) || isShoulder(prop)) size = 280 * prop.scale;
  else size = 144 * prop.scale;
  const [nw, nh] = natural;
  const k = nw > 0 && nh > 0 ? size / Math.max(nw, nh) : 0;
  const x = worn ? worn.x : prop.x;
  const y = worn ? worn.y : prop.y;
  return { x, y, w: nw * k, h: nh * k, size, roll: worn?.roll ?? 0, flip: worn?.flip ?? false };
}

export class Compositor {
  readonly canvas: Surface;
  private readonly ctx: Ctx;
  private readonly hooks: LayerHooks;
  private readonly now: () => number;
  private readonly make: (w: number, h: number) => Surface;

  /** Share of person seen by the colour key. */
  presence = 0;
  lookBetter = 0;
  shoulders: ShoulderRecord | null = null;
  legacyMatte = false;
  edgeOk = true;
  sharpKey: boolean;
  keyNote: string | null = null;
  wornGaps: WornGaps = { noPicture: 0, noFace: 0, last: "" };
  counters = { pictures: 0, breaks: 0 };

  private readonly pictures = new Map<string, HTMLImageElement>();
  private readonly failed = new Set<string>();
  private readonly standIns = new Map<string, number>();
  private readonly animStart = new Map<string, number>();
  private readonly scenes = new Map<string, Surface>();
  private readonly surfaces = new Map<string, { s: Surface; c: Ctx }>();
  private bannerOffset = 0;
  private bannerScrolled = false;
  private lastPictureAt: number | null = null;
  private keyTimes: number[] = [];
  private keyPictures = 0;
  private sharpChecked = false;

  constructor(private readonly options: CompositorOptions) {
    this.make = options.makeSurface ?? ((w, h) => new OffscreenCanvas(w, h));
    this.canvas = options.canvas ?? this.make(W, H);
    this.canvas.width = W;
    this.canvas.height = H;
    const ctx = this.canvas.getContext("2d");
    if (!ctx) throw new Error("no 2D canvas");
    this.ctx = ctx;
    this.hooks = options.hooks ?? {};
    this.now = options.now ?? (() => performance.now());
    this.sharpKey = options.env.greenTest !== "oldgreen";
  }

  private surface(name: string, w: number, h: number, readBack = false): { s: Surface; c: Ctx } {
    let got = this.surfaces.get(name);
    if (!got) {
      const s = this.make(w, h);
      const c = s.getContext("2d", readBack ? { willReadFrequently: true } : undefined) as Ctx | null;
      if (!c) throw new Error("no 2D canvas");
      got = { s, c };
      this.surfaces.set(name, got);
    }
    const { s, c } = got;
    if (s.width !== w || s.height !== h) {
      s.width = w;
      s.height = h;
    }
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.globalAlpha = 1;
    c.globalCompositeOperation = "source-over";
    c.filter = "none";
    c.clearRect(0, 0, s.width, s.height);
    return got;
  }

  // --- pictures ---

  /** The loaded picture, or null (the first ask starts loading it). */
  image(address: string): HTMLImageElement | null {
    if (!address || this.failed.has(address)) return null;
    const img = this.pictures.get(address);
    if (!img) {
      this.load(address);
      return null;
    }
    if (img.complete && img.naturalWidth > 0) {
      this.standIns.delete(address);
      return img;
    }
    const since = this.standIns.get(address);
    if (since === undefined) return null;
    // A props or backgrounds picture that failed: its preview stands in, the full one is tried again.
    if (this.now() - since >= RETRY_MS) {
      this.standIns.set(address, this.now());
      this.load(address);
    }
    const preview = this.options.previewOf?.(address);
    return preview && preview !== address ? this.image(preview) : null;
  }

  private mapped(address: string): string {
    const official = /^(\/props\/official\/.*)\.png$/.exec(address);
    return contentPath(this.options.env, official ? `${official[1]}.webp` : address);
  }

  private load(address: string): void {
    const key = address;
    const safe = safeAddress(this.mapped(address), this.options.origin);
    if (!safe || typeof Image === "undefined") {
      this.failed.add(key);
      return;
    }
    const img = new Image();
    if (safe.anonymous) img.crossOrigin = "anonymous";
    img.decoding = "async";
    img.onerror = () => {
      if (this.pictures.get(key) !== img) return;
      if (/^\/(props|backgrounds)\//.test(address)) {
        if (!this.standIns.has(key)) this.standIns.set(key, this.now());
      } else {
        this.failed.add(key);
      }
    };
    img.src = safe.url;
    this.pictures.set(key, img);
  }

  /** Starts loading pictures ahead of their use. */
  preload(srcs: string[]): void {
    for (const s of srcs) this.image(s);
  }

  /** The drawn picture of a "scene" backdrop, made once. */
  scene(id: string): Surface | null {
    if (id !== "whiteboard") return null;
    let s = this.scenes.get(id);
    if (s) return s;
    s = this.make(W, H);
    const c = s.getContext("2d") as Ctx;
    c.fillStyle = "#f7f8f5";
    c.fillRect(0, 0, W, H);
    c.strokeStyle = "rgba(80, 120, 160, 0.10)";
    c.lineWidth = 1;
    c.beginPath();
    for (let x = 40; x < W; x += 40) {
      c.moveTo(x + 0.5, 0);
      c.lineTo(x + 0.5, H);
    }
    for (let y = 40; y < H; y += 40) {
      c.moveTo(0, y + 0.5);
      c.lineTo(W, y + 0.5);
    }
    c.stroke();
    c.fillStyle = "#b8bec6";
    c.fillRect(0, 686, 1280, 34);
    ["#e53935", "#1e88e5", "#43a047", "#222"].forEach((color, i) => {
      c.fillStyle = color;
      c.beginPath();
      c.roundRect(90 + 70 * i, 692, 54, 12, 4);
      c.fill();
    });
    this.scenes.set(id, s);
    return s;
  }

  // --- the live picture ---

  draw(frame: Drawable | null, scene: Scene, matte: Matte | null, face: FaceRecord | null, stroke: Stroke | null): void {
    const now = this.now();
    const c = this.ctx;
    this.counters.pictures += 1;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.globalAlpha = 1;
    c.globalCompositeOperation = "source-over";
    c.filter = "none";
    c.fillStyle = EMPTY;
    c.fillRect(0, 0, W, H);

    const [fw, fh] = frame ? sizeOf(frame) : [0, 0];
    const cutOn = scene.remove !== "off";
    // Bringing a webcam picture onto the graphics chip is the costly step: do it once when
    // several layers draw it.
    const live = frame && fw > 0 && fh > 0 ? (cutOn || scene.cropBox ? this.imported(frame, fw, fh) : frame) : null;
    const pl = live ? scenePlacement(scene, fw, fh) : null;
    const filter = colorFilter(scene.color);

    if (!cutOn) {
      if (live && pl && scene.cropBox) this.roomFiller(live, pl, scene, filter, 40, 24);
    } else {
      this.backdrop(live, pl, scene, scene.remove === "auto" ? matte : null, filter);
      for (const p of scene.props) if (p.shoulder === "back") this.prop(p, face, now);
    }

    c.save();
    this.clipTeacher(scene, pl);
    if (!live || !pl) {
      c.fillStyle = "#94a3b8";
      c.font = "28px system-ui, sans-serif";
      c.textAlign = "center";
      c.textBaseline = "middle";
      c.fillText("Starting camera…", W / 2, H / 2);
    } else if (scene.remove === "green") {
      this.colourKey(live, frame!, pl, scene, filter);
    } else if (scene.remove === "auto" && matte) {
      this.person(live, pl, scene, matte, filter);
    } else {
      this.webcam(c, live, pl, scene.mirror, filter);
    }
    c.restore();

    if (this.lookBetter > 0 && this.hooks.lookBetter) {
      const note = this.hooks.lookBetter(c, face, this.lookBetter);
      if (note) this.keyNote = note;
    }
    if (scene.effects.includes("mirror") && !cutOn) this.hooks.mirrorHalf?.(c, face);
    for (const p of scene.props) if (!(cutOn && p.shoulder === "back")) this.prop(p, face, now);
    for (const s of scene.paths) drawStroke(c, s);
    if (stroke) drawStroke(c, stroke);
    if (scene.effects.length) this.hooks.effects?.(c, scene.effects, now, face, live);
    this.banner(scene, now);
    this.clock(scene, Date.now());
    if (scene.reward.kind !== "none") this.hooks.reward?.(c, scene, Date.now(), face);
    this.lastPictureAt = now;
  }

  private imported(frame: Drawable, w: number, h: number): Drawable {
    const cam = this.surface("webcam", w, h);
    cam.c.drawImage(frame, 0, 0, w, h);
    return cam.s;
  }

  private clipTeacher(scene: Scene, pl: Placement | null): void {
    const c = this.ctx;
    if (scene.crop === "circle") {
      c.beginPath();
      c.arc(W / 2, H / 2, 359, 0, Math.PI * 2);
      c.clip();
    } else if (scene.crop === "rounded") {
      c.beginPath();
      c.roundRect(0, 0, W, H, 57.6);
      c.clip();
    }
    if (scene.cropBox && pl) {
      const r = cropClip(pl, scene.cropBox);
      c.beginPath();
      c.rect(scene.mirror ? W - r.x - r.w : r.x, r.y, r.w, r.h);
      c.clip();
    }
  }

  private mirrored(c: Ctx, mirror: boolean): void {
    if (mirror) {
      c.translate(W, 0);
      c.scale(-1, 1);
    }
  }

  private webcam(c: Ctx, frame: Drawable, pl: Placement, mirror: boolean, filter: string, grow = 0): void {
    c.save();
    this.mirrored(c, mirror);
    c.filter = filter;
    c.drawImage(frame, pl.dx - grow, pl.dy - grow, pl.dw + 2 * grow, pl.dh + 2 * grow);
    c.restore();
  }

  /** The webcam picture blurred over the whole picture, drawn small and scaled up (the blur hides the difference). */
  private roomFiller(frame: Drawable, pl: Placement, scene: Scene, filter: string, grow: number, blurPx: number): void {
    const q = 4;
    const { s, c } = this.surface("filler", W / q, H / q);
    c.scale(1 / q, 1 / q);
    this.mirrored(c, scene.mirror);
    c.filter = `${filter === "none" ? "" : filter + " "}blur(${(blurPx / q).toFixed(1)}px)`;
    // Cover the whole picture even when the placement leaves bars.
    const cover = Math.max((W + 2 * grow) / pl.dw, (H + 2 * grow) / pl.dh, 1);
    const dw = pl.dw * cover + 2 * grow;
    const dh = pl.dh * cover + 2 * grow;
    const cx = pl.dx + pl.dw / 2;
    const cy = pl.dy + pl.dh / 2;
    const x = Math.min(-grow, Math.max(W + grow - dw, cx - dw / 2));
    const y = Math.min(-grow, Math.max(H + grow - dh, cy - dh / 2));
    c.drawImage(frame, x, y, dw, dh);
    this.ctx.imageSmoothingQuality = "high";
    this.ctx.drawImage(s, 0, 0, W, H);
  }

  private backdrop(frame: Drawable | null, pl: Placement | null, scene: Scene, matte: Matte | null, filter: string): void {
    const c = this.ctx;
    const b = scene.backdrop;
    if (b.kind === "blur") {
      if (!frame || !pl) return;
      const s = blurScale(scene.blurStrength);
      c.save();
      if (scene.cropBox) {
        this.roomFiller(frame, pl, scene, filter, 40, 24);
        const r = cropClip(pl, scene.cropBox);
        c.beginPath();
        c.rect(scene.mirror ? W - r.x - r.w : r.x, r.y, r.w, r.h);
        c.clip();
      }
      this.blurred(frame, pl, scene, filter, 20 * s);
      if (matte && !this.legacyMatte) this.roomOnly(frame, pl, scene, matte, filter, s);
      c.restore();
      return;
    }
    const picture = b.kind === "picture" ? this.image(b.src) : this.scene(b.id);
    if (!picture) return;
    const [nw, nh] = sizeOf(picture as Drawable);
    if (!nw || !nh) return;
    const p = scenePlacementOf(nw, nh, scene.bgZoom, scene.bgX, scene.bgY);
    c.drawImage(picture, p.dx, p.dy, p.dw, p.dh);
  }

  /** The teacher's placement 30 pixels larger on every side, blurred; drawn at quarter size. */
  private blurred(frame: Drawable, pl: Placement, scene: Scene, filter: string, blurPx: number): void {
    const q = 4;
    const { s, c } = this.surface("blurred", W / q, H / q);
    c.scale(1 / q, 1 / q);
    this.mirrored(c, scene.mirror);
    c.filter = `${filter === "none" ? "" : filter + " "}blur(${(blurPx / q).toFixed(2)}px)`;
    c.drawImage(frame, pl.dx - 30, pl.dy - 30, pl.dw + 60, pl.dh + 60);
    this.ctx.imageSmoothingQuality = "high";
    this.ctx.drawImage(s, 0, 0, W, H);
  }

  /** The matte blurred by `px` picture pixels, done at the matte's own size (it is scaled up anyway). */
  private softMatte(matte: Matte, px: number, name: string): Surface {
    const mw = matte.canvas.width;
    const mh = matte.canvas.height;
    const soft = this.surface(name, mw, mh);
    const k = mw / W;
    if (px * k >= 0.05) soft.c.filter = `blur(${(px * k).toFixed(2)}px)`;
    soft.c.drawImage(matte.canvas, 0, 0);
    return soft.s;
  }

  /** The room without the teacher, blurred small and laid over, so no blurred outline shows. */
  private roomOnly(frame: Drawable, pl: Placement, scene: Scene, matte: Matte, filter: string, s: number): void {
    const q = 4;
    const room = this.surface("room", W / q, H / q);
    room.c.drawImage(frame, pl.dx / q, pl.dy / q, pl.dw / q, pl.dh / q);
    room.c.globalCompositeOperation = "destination-out";
    room.c.drawImage(this.softMatte(matte, 6, "roomMatte"), 0, 0, W / q, H / q);
    // Blurred, then laid three times over itself at the small size: one full-size draw instead of three.
    const soft = this.surface("roomBlur", W / q, H / q);
    soft.c.filter = `blur(${((10 * s) / q).toFixed(2)}px)`;
    soft.c.drawImage(room.s, 0, 0);
    soft.c.filter = "none";
    room.c.globalCompositeOperation = "copy";
    room.c.drawImage(soft.s, 0, 0);
    room.c.globalCompositeOperation = "source-over";
    room.c.drawImage(soft.s, 0, 0);
    room.c.drawImage(soft.s, 0, 0);
    const c = this.ctx;
    c.save();
    this.mirrored(c, scene.mirror);
    c.filter = filter;
    c.imageSmoothingQuality = "high";
    c.drawImage(room.s, 0, 0, W, H);
    c.restore();
  }

  private person(frame: Drawable, pl: Placement, scene: Scene, matte: Matte, filter: string): void {
    const layer = this.surface("person", W, H);
    const lc = layer.c;
    const blur = this.legacyMatte ? 0 : 1 + (matte.canvas.width < 400 ? 1.5 : 0) + (scene.autoSmooth / 100) * 4;
    lc.imageSmoothingQuality = "high";
    lc.drawImage(blur > 0 ? this.softMatte(matte, Math.round(blur * 10) / 10, "personMatte") : matte.canvas, 0, 0, W, H);
    lc.globalCompositeOperation = "source-in";
    lc.drawImage(frame, pl.dx, pl.dy, pl.dw, pl.dh);
    lc.globalCompositeOperation = "source-over";
    if (!this.legacyMatte && this.edgeOk && scene.edgeColor !== 0) {
      try {
        this.edgeRepair(frame, pl, matte, layer.c);
      } catch {
        this.edgeOk = false;
      }
    }
    const c = this.ctx;
    c.save();
    this.mirrored(c, scene.mirror);
    c.filter = filter;
    c.drawImage(layer.s, 0, 0);
    c.restore();
  }

  /** Paints the person's border with colours spread from its inside, so the room's colour does not show there. */
  private edgeRepair(frame: Drawable, pl: Placement, matte: Matte, person: Ctx): void {
    const q = 4;
    const w = W / q;
    const h = H / q;
    const inner = this.surface("edgeInner", w, h);
    inner.c.drawImage(matte.canvas, 0, 0, w, h);
    const copy = this.surface("edgeCopy", w, h);
    copy.c.drawImage(inner.s, 0, 0);
    inner.c.globalCompositeOperation = "destination-in";
    for (const [dx, dy] of [
      [1, 0],
      [-1, 0],
      [0, 1],
      [0, -1],
    ]) {
      inner.c.drawImage(copy.s, dx, dy);
    }
    const colours = this.surface("edgeCopy", w, h);
    colours.c.drawImage(frame, pl.dx / q, pl.dy / q, pl.dw / q, pl.dh / q);
    colours.c.globalCompositeOperation = "destination-in";
    colours.c.drawImage(inner.s, 0, 0);
    const spread = this.surface("edgeSpread", w, h);
    spread.c.filter = "blur(2px)";
    spread.c.drawImage(colours.s, 0, 0);
    spread.c.filter = "none";
    spread.c.drawImage(colours.s, 0, 0);
    person.globalCompositeOperation = "source-atop";
    person.drawImage(spread.s, 0, 0, W, H);
    // Scaling the quarter-size interior up smoothly softens its edge by about the 1.5 px wanted.
    const sharp = this.surface("edgeFull", W, H);
    sharp.c.imageSmoothingQuality = "high";
    sharp.c.drawImage(inner.s, 0, 0, W, H);
    sharp.c.globalCompositeOperation = "source-in";
    sharp.c.drawImage(frame, pl.dx, pl.dy, pl.dw, pl.dh);
    person.drawImage(sharp.s, 0, 0);
    person.globalCompositeOperation = "source-over";
  }

  private colourKey(frame: Drawable, raw: Drawable, pl: Placement, scene: Scene, filter: string): void {
    const started = this.now();
    const kw = W / 2;
    const kh = H / 2;
    // The key surface lives in memory (it is read back every picture): it takes the webcam's own
    // picture, not the copy on the graphics chip, so nothing is read back from the chip.
    const key = this.surface("key", kw, kh, true);
    key.c.drawImage(raw, pl.dx / 2, pl.dy / 2, pl.dw / 2, pl.dh / 2);
    const image = key.c.getImageData(0, 0, kw, kh);
    const px = image.data;
    const alpha = keyPicture(px, kw, kh, scene);
    this.presence = presenceOf(alpha);
    for (let p = 0, i = 3; p < alpha.length; p++, i += 4) px[i] = alpha[p];
    key.c.putImageData(image, 0, 0);
    const c = this.ctx;
    c.save();
    this.mirrored(c, scene.mirror);
    c.filter = filter;
    c.imageSmoothingEnabled = true;
    c.imageSmoothingQuality = "high";
    c.drawImage(key.s, 0, 0, W, H);
    c.restore();

    if (this.sharpKey) {
      const innerAlpha = erode(alpha, kw, kh, 2);
      const inner = this.surface("keyInner", kw, kh);
      const mask = new ImageData(kw, kh);
      for (let p = 0, i = 3; p < innerAlpha.length; p++, i += 4) mask.data[i] = innerAlpha[p];
      inner.c.putImageData(mask, 0, 0);
      const layer = this.surface("person", W, H);
      layer.c.drawImage(inner.s, 0, 0, W, H);
      layer.c.globalCompositeOperation = "source-in";
      layer.c.drawImage(frame, pl.dx, pl.dy, pl.dw, pl.dh);
      c.save();
      this.mirrored(c, scene.mirror);
      c.filter = filter;
      c.drawImage(layer.s, 0, 0);
      c.restore();
    }
    this.checkSharp(this.now() - started);
  }

  /** Sharp colours stay on only where the key is fast enough; measured once a page. */
  private checkSharp(ms: number): void {
    if (this.sharpChecked) return;
    this.keyPictures += 1;
    if (this.keyPictures <= SHARP_SKIP) return;
    this.keyTimes.push(ms);
    if (this.keyTimes.length < SHARP_COUNT) return;
    this.sharpChecked = true;
    const avg = this.keyTimes.reduce((a, b) => a + b, 0) / this.keyTimes.length;
    if (!this.sharpKey) return;
    if (avg > SHARP_LIMIT_MS) {
      this.sharpKey = false;
      this.keyNote = `green screen: sharp colors took ${avg.toFixed(1)} ms a picture, too slow here: the 640x360 picture is used`;
    } else {
      this.keyNote = `green screen: sharp colors (the key took ${avg.toFixed(1)} ms a picture)`;
    }
  }

  /** Takes the log note (once). */
  takeKeyNote(): string | null {
    const n = this.keyNote;
    this.keyNote = null;
    return n;
  }

  takeWornGaps(): WornGaps {
    const g = this.wornGaps;
    this.wornGaps = { noPicture: 0, noFace: 0, last: "" };
    return g;
  }

  private frameOf(prop: Prop, now: number): string {
    const anim = animationOf(prop.src, this.options.catalogue ?? {}, this.options.animations ?? {});
    if (!anim) return prop.src;
    let start = this.animStart.get(prop.src);
    if (start === undefined) {
      const all = anim.frames.map((f) => this.image(f) !== null).every(Boolean);
      if (!all) return anim.frames[0];
      start = now;
      this.animStart.set(prop.src, start);
    }
    return anim.frames[frameAt(anim, now - start)];
  }

  private prop(prop: Prop, face: FaceRecord | null, now: number): void {
    const faceWorn = isFaceWorn(prop);
    const src = this.frameOf(prop, now);
    const picture = this.image(src) ?? (src !== prop.src ? this.image(prop.src) : null);
    if (!picture) {
      if (faceWorn) this.gap("picture not ready", prop, "noPicture");
      return;
    }
    if (faceWorn && !face) this.gap("no face yet", prop, "noFace");
    if (faceWorn && face && this.hooks.drawMask?.(this.ctx, prop, picture, face)) return;
    const worn = (faceWorn && face) || isShoulder(prop) ? (this.hooks.wornPlace?.(prop, face, this.shoulders) ?? null) : null;
    const box = propBox(prop, [picture.naturalWidth, picture.naturalHeight], faceWorn ? face : null, worn);
    if (box.w <= 0 || box.h <= 0) return;
    const c = this.ctx;
    c.save();
    c.translate(box.x, box.y);
    if (box.roll) c.rotate(box.roll);
    if (box.flip) c.scale(-1, 1);
    c.drawImage(picture, -box.w / 2, -box.h / 2, box.w, box.h);
    c.restore();
  }

  private gap(what: string, prop: Prop, count: "noPicture" | "noFace"): void {
    this.wornGaps[count] += 1;
    this.wornGaps.last = `${what}: ${fileName(prop.src)}`;
  }

  private banner(scene: Scene, now: number): void {
    const b = scene.banner;
    const lines = bannerLines(b.text);
    const dt = this.lastPictureAt === null ? 0 : Math.max(0, now - this.lastPictureAt);
    if (!b.enabled || lines.length === 0) return;
    const c = this.ctx;
    const bar = bannerBar(b);
    c.fillStyle = b.bgColor;
    c.fillRect(0, bar.y, W, bar.height);
    c.fillStyle = b.textColor;
    c.textBaseline = "middle";
    const mid = bar.y + bar.height / 2;
    const one = lines.join("  •  ");
    const still = b.mode === "static" || (b.mode === "pause" && !this.bannerScrolled);
    if (still && lines.length === 2) {
      const e = twoLineSize(b.fontSize, (size) => {
        c.font = bannerFont(b, size);
        return Math.max(c.measureText(lines[0]).width, c.measureText(lines[1]).width);
      });
      if (e !== null) {
        c.font = bannerFont(b, e);
        c.textAlign = "center";
        c.fillText(lines[0], W / 2, mid - 0.56 * e);
        c.fillText(lines[1], W / 2, mid + 0.56 * e);
        return;
      }
    }
    c.font = bannerFont(b);
    if (still) {
      c.textAlign = "center";
      c.fillText(one, W / 2, mid);
      return;
    }
    const period = scrollPeriod(c.measureText(one).width);
    if (b.mode === "scroll") {
      this.bannerOffset += SCROLL_PX_PER_MS * dt;
      this.bannerScrolled = true;
    }
    const x = W - (this.bannerOffset % period);
    c.textAlign = "left";
    c.fillText(one, x, mid);
    c.fillText(one, x + period, mid);
  }

  private clock(scene: Scene, wall: number): void {
    const clock = scene.clock;
    const t = clockText(clock, wall);
    if (!t) return;
    const c = this.ctx;
    c.font = `bold ${2 * clock.size}px system-ui, sans-serif`;
    const zero = c.measureText("0").width;
    const width = clockTextWidth(t.text, zero, (ch) => c.measureText(ch).width);
    const box = clockBox(clock, scene.banner, width);
    c.save();
    c.globalAlpha = 0.82;
    c.fillStyle = t.done && clockFlashes(wall) ? "#dc2626" : clock.bgColor;
    c.beginPath();
    c.roundRect(box.x, box.y, box.w, box.h, box.radius);
    c.fill();
    c.restore();
    c.fillStyle = clock.color;
    c.textAlign = "left";
    c.textBaseline = "middle";
    let x = box.x + clock.size;
    for (const ch of t.text) {
      const cw = ch >= "0" && ch <= "9" ? zero : ch === ":" ? 0.42 * zero : ch === " " ? 0.5 * zero : c.measureText(ch).width;
      c.fillText(ch, x + (cw - c.measureText(ch).width) / 2, box.y + box.h / 2);
      x += cw;
    }
  }

  // --- break screens ---

  /** One break picture: the still when its picture is there, else the pause card. */
  drawBreak(still: Still | null): boolean {
    const c = this.ctx;
    const now = this.now();
    this.counters.breaks += 1;
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.globalAlpha = 1;
    c.globalCompositeOperation = "source-over";
    c.filter = "none";
    const picture = still ? (still.kind === "image" ? this.image(still.src) : this.scene(still.id)) : null;
    const s = now / 1000;
    if (still && picture) {
      c.fillStyle = EMPTY;
      c.fillRect(0, 0, W, H);
      const [nw, nh] = sizeOf(picture as Drawable);
      const p = scenePlacementOf(nw, nh, 1, 0, 0);
      c.drawImage(picture, p.dx, p.dy, p.dw, p.dh);
      if (still.caption) {
        c.fillStyle = "rgba(15, 23, 42, 0.62)";
        c.fillRect(0, 608, W, 112);
        c.fillStyle = "#ffffff";
        c.font = `bold 52px ${SEGOE}`;
        c.textAlign = "center";
        c.textBaseline = "middle";
        const text = "Be right back!";
        const tw = c.measureText(text).width;
        c.fillText(text, W / 2 - 40, 664);
        for (let i = 0; i < 3; i++) {
          c.globalAlpha = 0.35 + 0.65 * Math.max(0, Math.sin(3 * s - 0.7 * i));
          c.beginPath();
          c.arc(W / 2 - 40 + tw / 2 + 24 + 26 * i, 668, 7, 0, Math.PI * 2);
          c.fill();
        }
        c.globalAlpha = 1;
      }
      return true;
    }
    this.pauseCard(s);
    return false;
  }

  private pauseCard(s: number): void {
    const c = this.ctx;
    const g = c.createLinearGradient(0, 0, W, H);
    g.addColorStop(0, "#0d9488");
    g.addColorStop(1, "#2563eb");
    c.fillStyle = g;
    c.fillRect(0, 0, W, H);
    c.fillStyle = "#ffffff";
    c.beginPath();
    c.roundRect(560, 210, 160, 120, [8, 8, 50, 50]);
    c.fill();
    c.strokeStyle = "#ffffff";
    c.lineWidth = 16;
    c.beginPath();
    c.arc(728, 260, 30, -Math.PI / 2, Math.PI / 2);
    c.stroke();
    c.fillStyle = "rgba(255, 255, 255, 0.35)";
    c.beginPath();
    c.ellipse(640, 342, 65, 9, 0, 0, Math.PI * 2);
    c.fill();
    c.strokeStyle = "rgba(255, 255, 255, 0.8)";
    c.lineWidth = 8;
    c.lineCap = "round";
    for (let i = 0; i < 3; i++) {
      const x = 600 + 40 * i;
      const rise = (s * 20 + i * 13) % 20;
      c.beginPath();
      c.moveTo(x, 190 - rise);
      c.bezierCurveTo(x - 14, 170 - rise, x + 14, 150 - rise, x, 130 - rise);
      c.stroke();
    }
    c.fillStyle = "#ffffff";
    c.textAlign = "center";
    c.textBaseline = "middle";
    c.font = `bold 96px ${SEGOE}`;
    c.fillText("Be right back!", 640, 470);
    c.fillStyle = "rgba(255, 255, 255, 0.9)";
    c.font = `40px ${SEGOE}`;
    c.fillText("Your teacher will be back in a moment.", 640, 545);
    c.fillStyle = "#ffffff";
    for (let i = 0; i < 3; i++) {
      c.globalAlpha = 0.35 + 0.65 * Math.max(0, Math.sin(3 * s - 0.7 * i));
      c.beginPath();
      c.arc(600 + 40 * i, 615, 10, 0, Math.PI * 2);
      c.fill();
    }
    c.globalAlpha = 1;
  }

  /** Copies the picture to the on-screen preview. */
  copyTo(preview: HTMLCanvasElement | null): void {
    if (!preview) return;
    const p = preview.getContext("2d");
    if (!p) return;
    p.clearRect(0, 0, preview.width, preview.height);
    p.drawImage(this.canvas, 0, 0, preview.width, preview.height);
  }
}

function scenePlacementOf(width: number, height: number, zoom: number, x: number, y: number): Placement {
  return scenePlacement({ zoom, panX: x, panY: y, cropBox: null }, width, height);
}

// --- drawings ---

function star(c: Ctx, x: number, y: number, r: number): void {
  c.beginPath();
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 === 0 ? r : r * 0.45;
    c.lineTo(x + rr * Math.cos(a), y + rr * Math.sin(a));
  }
  c.closePath();
  c.fill();
}

function drawStamp(c: Ctx, s: Stroke): void {
  const p = s.points[0];
  const size = stampSize(s.width);
  const half = size / 2;
  c.lineWidth = Math.max(3, size / 14);
  switch (s.stamp) {
    case "star":
      star(c, p.x, p.y, half);
      break;
    case "check":
      c.lineWidth = size / 7;
      c.beginPath();
      c.moveTo(p.x - half * 0.8, p.y);
      c.lineTo(p.x - half * 0.2, p.y + half * 0.6);
      c.lineTo(p.x + half * 0.8, p.y - half * 0.6);
      c.stroke();
      break;
    case "smiley":
      c.beginPath();
      c.arc(p.x, p.y, half * 0.9, 0, Math.PI * 2);
      c.stroke();
      c.beginPath();
      c.arc(p.x - half * 0.3, p.y - half * 0.2, size / 16, 0, Math.PI * 2);
      c.arc(p.x + half * 0.3, p.y - half * 0.2, size / 16, 0, Math.PI * 2);
      c.fill();
      c.beginPath();
      c.arc(p.x, p.y + half * 0.05, half * 0.5, 0.15 * Math.PI, 0.85 * Math.PI);
      c.stroke();
      break;
    case "heart":
      c.beginPath();
      c.moveTo(p.x, p.y + half * 0.8);
      c.bezierCurveTo(p.x - half * 1.2, p.y, p.x - half * 0.6, p.y - half * 0.9, p.x, p.y - half * 0.35);
      c.bezierCurveTo(p.x + half * 0.6, p.y - half * 0.9, p.x + half * 1.2, p.y, p.x, p.y + half * 0.8);
      c.fill();
      break;
    case "thumb":
      c.beginPath();
      c.roundRect(p.x - half * 0.7, p.y - half * 0.1, half * 0.45, half * 0.9, half * 0.1);
      c.roundRect(p.x - half * 0.2, p.y - half * 0.2, half * 0.9, half, half * 0.2);
      c.roundRect(p.x - half * 0.1, p.y - half * 0.9, half * 0.35, half * 0.8, half * 0.15);
      c.fill();
      break;
    case "hundred":
      c.font = `900 ${0.8 * size}px system-ui, sans-serif`;
      c.textAlign = "center";
      c.textBaseline = "middle";
      c.fillText("100", p.x, p.y);
      c.beginPath();
      c.moveTo(p.x - half, p.y + half * 0.7);
      c.lineTo(p.x + half, p.y + half * 0.7);
      c.stroke();
      break;
  }
}

export function drawStroke(c: Ctx, s: Stroke): void {
  const pts = s.points;
  if (pts.length === 0) return;
  c.save();
  c.strokeStyle = s.color;
  c.fillStyle = s.color;
  c.lineWidth = s.width;
  c.lineCap = "round";
  c.lineJoin = "round";
  const a = pts[0];
  const b = pts[pts.length - 1];
  switch (s.kind) {
    case "stamp":
      drawStamp(c, s);
      break;
    case undefined:
      c.beginPath();
      c.moveTo(a.x, a.y);
      if (pts.length === 1) c.lineTo(a.x + 0.01, a.y);
      for (const p of pts.slice(1)) c.lineTo(p.x, p.y);
      c.stroke();
      break;
    case "line":
    case "arrow": {
      c.beginPath();
      c.moveTo(a.x, a.y);
      c.lineTo(b.x, b.y);
      if (s.kind === "arrow") {
        const head = Math.max(16, 4 * s.width);
        const angle = Math.atan2(b.y - a.y, b.x - a.x);
        for (const side of [-0.5, 0.5]) {
          c.moveTo(b.x, b.y);
          c.lineTo(b.x - head * Math.cos(angle + side), b.y - head * Math.sin(angle + side));
        }
      }
      c.stroke();
      break;
    }
    case "rect":
      c.strokeRect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
      break;
    case "circle":
      c.beginPath();
      c.ellipse((a.x + b.x) / 2, (a.y + b.y) / 2, Math.max(1, Math.abs(b.x - a.x) / 2), Math.max(1, Math.abs(b.y - a.y) / 2), 0, 0, Math.PI * 2);
      c.stroke();
      break;
  }
  c.restore();
}
