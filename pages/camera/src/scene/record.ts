// The scene record: everything the class sees, as one plain JSON-compatible object. Every edit
// replaces it; the compositor reads whichever record is current at each picture.

import { clamp } from "../plain";
import { kept_address } from "../../../shared/library_address";

export type Remove = "auto" | "green" | "off";
export type ChromaMode = "classic" | "hsl" | "yuv";
export type CropShape = "fill" | "circle" | "rounded";

export type Backdrop = { kind: "blur" } | { kind: "picture"; src: string } | { kind: "scene"; id: string };

export interface CropBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Rgb {
  r: number;
  g: number;
  b: number;
}

export interface Banner {
  enabled: boolean;
  text: string;
  textColor: string;
  bgColor: string;
  fontSize: number;
  fontFamily: string;
  position: "top" | "bottom";
  mode: "static" | "scroll" | "pause";
}

export type ClockKind = "off" | "clock" | "stopwatch" | "countdown";
export interface Clock {
  kind: ClockKind;
  hour24: boolean;
  seconds: boolean;
  size: number;
  color: string;
  bgColor: string;
  spot: string;
  countdownSec: number;
  elapsedMs: number;
  runningSince: number | null;
}

export type RewardKind = "none" | "stars" | "stickers" | "great" | "confetti" | "trophy";
export interface Reward {
  kind: RewardKind;
  startedAt: number | null;
  text: string;
  seed: number;
}

export interface ColorAdjust {
  brightness: number;
  contrast: number;
  saturation: number;
}

export interface Prop {
  id: string;
  src: string;
  x: number;
  y: number;
  scale: number;
  faceTrack?: boolean;
  faceOffsetY?: number;
  fit?: number;
  eye?: "left" | "right";
  maskDy?: number;
  shoulder?: string;
  shoulderDx?: number;
  shoulderDy?: number;
  /** Words drawn as a picture (a word prop) carry their text for the list of what is on the picture. */
  label?: string;
}

export interface Point {
  x: number;
  y: number;
}

export type StrokeKind = "line" | "arrow" | "rect" | "circle" | "stamp";
export type Stamp = "star" | "check" | "smiley" | "heart" | "thumb" | "hundred";
export interface Stroke {
  points: Point[];
  color: string;
  width: number;
  kind?: StrokeKind;
  stamp?: Stamp;
}

export interface Scene {
  remove: Remove;
  autoSmooth: number;
  autoEdge: number;
  autoHair: number;
  edgeColor?: number;
  backdrop: Backdrop;
  bgZoom: number;
  bgX: number;
  bgY: number;
  blurStrength: number;
  chromaMode: ChromaMode;
  chromaColor: Rgb;
  chromaThreshold: number;
  chromaSmoothness: number;
  chromaSpill: number;
  chromaTrim: number;
  hslHue: number;
  hslRange: number;
  hslSatMin: number;
  hslSatMax: number;
  hslLightMin: number;
  hslLightMax: number;
  yuvThreshold: number;
  yuvSoftness: number;
  yuvLumaMin: number;
  yuvLumaMax: number;
  zoom: number;
  panX: number;
  panY: number;
  cropBox: CropBox | null;
  crop: CropShape;
  mirror: boolean;
  banner: Banner;
  clock: Clock;
  reward: Reward;
  color: ColorAdjust;
  props: Prop[];
  paths: Stroke[];
  effects: string[];
}

export const SCENE_KEY = "qvcam.scene.v1";

export const START_BANNER: Banner = {
  enabled: false,
  text: "Welcome to class!",
  textColor: "#ffffff",
  bgColor: "#4f46e5",
  fontSize: 28,
  fontFamily: "system-ui, sans-serif",
  position: "bottom",
  mode: "static",
};

export const START_CLOCK: Clock = {
  kind: "off",
  hour24: false,
  seconds: false,
  size: 36,
  color: "#ffffff",
  bgColor: "#0f172a",
  spot: "tc",
  countdownSec: 300,
  elapsedMs: 0,
  runningSince: null,
};

export const START_REWARD: Reward = { kind: "none", startedAt: null, text: "Great job!", seed: 1 };

export function startScene(): Scene {
  return {
    remove: "auto",
    autoSmooth: 40,
    autoEdge: -1,
    autoHair: 0,
    backdrop: { kind: "blur" },
    bgZoom: 1,
    bgX: 0,
    bgY: 0,
    blurStrength: 50,
    chromaMode: "classic",
    chromaColor: { r: 0, g: 177, b: 64 },
    chromaThreshold: 90,
    chromaSmoothness: 40,
    chromaSpill: 50,
    chromaTrim: 1,
    hslHue: 142,
    hslRange: 70,
    hslSatMin: 30,
    hslSatMax: 100,
    hslLightMin: 12,
    hslLightMax: 85,
    yuvThreshold: 55,
    yuvSoftness: 20,
    yuvLumaMin: 5,
    yuvLumaMax: 95,
    zoom: 1,
    panX: 0,
    panY: 0,
    cropBox: null,
    crop: "fill",
    mirror: false,
    banner: { ...START_BANNER },
    clock: { ...START_CLOCK },
    reward: { ...START_REWARD },
    color: { brightness: 100, contrast: 100, saturation: 100 },
    props: [],
    paths: [],
    effects: [],
  };
}

// --- field checks: a value of the wrong type, out of its words or not finite takes the start value ---

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === "object" && v !== null && !Array.isArray(v);
const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function num(v: unknown, start: number, lo = -Infinity, hi = Infinity): number {
  return finite(v) ? clamp(v, lo, hi) : start;
}
function word<T extends string>(v: unknown, words: readonly T[], start: T): T {
  return typeof v === "string" && (words as readonly string[]).includes(v) ? (v as T) : start;
}
function bool(v: unknown, start: boolean): boolean {
  return typeof v === "boolean" ? v : start;
}
/** Colour texts are handed to the canvas; an overlong or non-text value is no colour. */
function colorText(v: unknown, start: string): string {
  return typeof v === "string" && v.trim() !== "" && v.length <= 64 ? v : start;
}

/** Finite fractions, w and h 0.08..1 and the box inside the picture; a whole-picture box is none. */
export function normaliseCropBox(v: unknown): CropBox | null {
  if (!isObj(v)) return null;
  const { x, y, w, h } = v;
  if (!finite(x) || !finite(y) || !finite(w) || !finite(h)) return null;
  const bw = clamp(w, 0.08, 1);
  const bh = clamp(h, 0.08, 1);
  if (bw >= 0.999 && bh >= 0.999) return null;
  return { x: clamp(x, 0, 1 - bw), y: clamp(y, 0, 1 - bh), w: bw, h: bh };
}

/** Backdrops that earlier versions offered and that no longer exist read as "blur"; a library picture reads without its run's port. */
export function mapBackdrop(v: unknown): Backdrop {
  if (!isObj(v)) return { kind: "blur" };
  if (v.kind === "picture" && typeof v.src === "string" && v.src !== "") {
    if (/^\/backgrounds\/0\d_/.test(v.src)) return { kind: "blur" };
    return { kind: "picture", src: kept_address(v.src) };
  }
  if (v.kind === "scene" && v.id === "whiteboard") return { kind: "scene", id: "whiteboard" };
  return { kind: "blur" };
}

function twoLines(text: string): string {
  return text.split(/\r?\n/).slice(0, 2).join("\n");
}

/** A banner record as the picture may draw it; a member that does not pass keeps `start`'s. */
export function checkBanner(v: unknown, start: Banner = START_BANNER): Banner {
  const b = isObj(v) ? v : {};
  const s = start;
  return {
    enabled: bool(b.enabled, s.enabled),
    text: typeof b.text === "string" ? twoLines(b.text) : s.text,
    textColor: colorText(b.textColor, s.textColor),
    bgColor: colorText(b.bgColor, s.bgColor),
    fontSize: num(b.fontSize, s.fontSize, 8, 120),
    fontFamily: typeof b.fontFamily === "string" && b.fontFamily.trim() !== "" ? b.fontFamily : s.fontFamily,
    position: word(b.position, ["top", "bottom"] as const, s.position),
    mode: word(b.mode, ["static", "scroll", "pause"] as const, s.mode),
  };
}

const CLOCK_KINDS = ["off", "clock", "stopwatch", "countdown"] as const;

function checkClock(v: unknown, keepRun: boolean): Clock {
  const c = isObj(v) ? v : {};
  const s = START_CLOCK;
  return {
    kind: word(c.kind, CLOCK_KINDS, s.kind),
    hour24: bool(c.hour24, s.hour24),
    seconds: bool(c.seconds, s.seconds),
    size: num(c.size, s.size, 8, 120),
    color: colorText(c.color, s.color),
    bgColor: colorText(c.bgColor, s.bgColor),
    spot: typeof c.spot === "string" && /^[tb][lcr]$/.test(c.spot) ? c.spot : s.spot,
    countdownSec: num(c.countdownSec, s.countdownSec, 0, 100 * 3600),
    elapsedMs: keepRun ? num(c.elapsedMs, 0, 0) : 0,
    runningSince: keepRun && finite(c.runningSince) ? c.runningSince : null,
  };
}

export const REWARD_KINDS = ["stars", "stickers", "great", "confetti", "trophy"] as const;

function rewardText(v: unknown): string | null {
  return typeof v === "string" && v.trim() !== "" ? v.slice(0, 40) : null;
}

function checkReward(v: unknown): Reward {
  const r = isObj(v) ? v : {};
  return {
    kind: word(r.kind, ["none", ...REWARD_KINDS] as const, "none"),
    startedAt: finite(r.startedAt) ? r.startedAt : null,
    text: rewardText(r.text) ?? START_REWARD.text,
    seed: num(r.seed, 1),
  };
}

function checkColor(v: unknown): ColorAdjust {
  const c = isObj(v) ? v : {};
  const one = (x: unknown, lo: number, hi: number) => (finite(x) ? Math.round(clamp(x, lo, hi)) : 100);
  return { brightness: one(c.brightness, 50, 150), contrast: one(c.contrast, 50, 150), saturation: one(c.saturation, 0, 200) };
}

function checkRgb(v: unknown, start: Rgb): Rgb {
  if (!isObj(v) || !finite(v.r) || !finite(v.g) || !finite(v.b)) return { ...start };
  const c = (x: number) => Math.round(clamp(x, 0, 255));
  return { r: c(v.r), g: c(v.g), b: c(v.b) };
}

/**
 * Whether a prop is worn on the face: `faceTrack` true. Looks stored by earlier versions hold a text
 * there ("face"); any text but "" and "false" counts as worn too.
 */
export function isFaceWorn(p: { faceTrack?: unknown }): boolean {
  const v = p.faceTrack;
  return v === true || (typeof v === "string" && v !== "" && v !== "false");
}

/**
 * A prop needs a text address (a library picture's without its run's port) and a finite place and
 * size; optional fields of the wrong type are dropped.
 */
export function checkProp(v: unknown): Prop | null {
  if (!isObj(v) || typeof v.src !== "string" || v.src === "") return null;
  if (!finite(v.x) || !finite(v.y) || !finite(v.scale) || v.scale <= 0) return null;
  const p: Prop = {
    id: typeof v.id === "string" ? v.id : "",
    src: kept_address(v.src),
    x: clamp(v.x, -1280, 2560),
    y: clamp(v.y, -720, 1440),
    scale: clamp(v.scale, 0.05, 20),
  };
  if (isFaceWorn(v)) p.faceTrack = true;
  if (finite(v.faceOffsetY)) p.faceOffsetY = clamp(v.faceOffsetY, -5, 5);
  if (finite(v.fit) && v.fit > 0) p.fit = clamp(v.fit, 0.05, 20);
  if (v.eye === "left" || v.eye === "right") p.eye = v.eye;
  if (finite(v.maskDy)) p.maskDy = clamp(v.maskDy, -1, 1);
  if (typeof v.shoulder === "string") p.shoulder = v.shoulder;
  if (finite(v.shoulderDx)) p.shoulderDx = v.shoulderDx;
  if (finite(v.shoulderDy)) p.shoulderDy = v.shoulderDy;
  if (typeof v.label === "string") p.label = v.label;
  return p;
}

/** Every field checked; `start` gives the value a missing or bad field takes. */
function checkFields(m: Obj, keepRun: boolean): Scene {
  const s = startScene();
  const scene: Scene = {
    remove: word(m.remove, ["auto", "green", "off"] as const, s.remove),
    autoSmooth: num(m.autoSmooth, s.autoSmooth, 0, 100),
    autoEdge: num(m.autoEdge, s.autoEdge, -10, 10),
    // The matte's edge divides by this widening: never negative.
    autoHair: num(m.autoHair, s.autoHair, 0, 100),
    backdrop: mapBackdrop(m.backdrop),
    bgZoom: num(m.bgZoom, s.bgZoom, 1),
    bgX: num(m.bgX, s.bgX, -1, 1),
    bgY: num(m.bgY, s.bgY, -1, 1),
    blurStrength: num(m.blurStrength, s.blurStrength, 0, 100),
    chromaMode: word(m.chromaMode, ["classic", "hsl", "yuv"] as const, s.chromaMode),
    chromaColor: checkRgb(m.chromaColor, s.chromaColor),
    chromaThreshold: num(m.chromaThreshold, s.chromaThreshold, 0, 442),
    chromaSmoothness: num(m.chromaSmoothness, s.chromaSmoothness, 0, 255),
    chromaSpill: num(m.chromaSpill, s.chromaSpill, 0, 100),
    chromaTrim: Math.round(num(m.chromaTrim, s.chromaTrim, 0, 3)),
    hslHue: num(m.hslHue, s.hslHue, 0, 360),
    hslRange: num(m.hslRange, s.hslRange, 0, 360),
    hslSatMin: num(m.hslSatMin, s.hslSatMin, 0, 100),
    hslSatMax: num(m.hslSatMax, s.hslSatMax, 0, 100),
    hslLightMin: num(m.hslLightMin, s.hslLightMin, 0, 100),
    hslLightMax: num(m.hslLightMax, s.hslLightMax, 0, 100),
    yuvThreshold: num(m.yuvThreshold, s.yuvThreshold, 0, 255),
    yuvSoftness: num(m.yuvSoftness, s.yuvSoftness, 0, 255),
    yuvLumaMin: num(m.yuvLumaMin, s.yuvLumaMin, 0, 100),
    yuvLumaMax: num(m.yuvLumaMax, s.yuvLumaMax, 0, 100),
    zoom: num(m.zoom, s.zoom, 1),
    panX: num(m.panX, s.panX, -1, 1),
    panY: num(m.panY, s.panY, -1, 1),
    cropBox: normaliseCropBox(m.cropBox),
    crop: word(m.crop, ["fill", "circle", "rounded"] as const, s.crop),
    mirror: bool(m.mirror, s.mirror),
    banner: checkBanner(m.banner),
    clock: checkClock(m.clock, keepRun),
    reward: s.reward,
    color: checkColor(m.color),
    props: [],
    paths: [],
    effects: [],
  };
  if (finite(m.edgeColor)) scene.edgeColor = clamp(m.edgeColor, 0, 1);
  return scene;
}

/** The stored record made whole, or the start record when the text is unreadable. */
export function loadScene(text: string | null | undefined): Scene {
  if (typeof text !== "string") return startScene();
  let stored: unknown;
  try {
    stored = JSON.parse(text);
  } catch {
    return startScene();
  }
  if (!isObj(stored)) return startScene();
  const scene = checkFields(stored, false);
  const reward = isObj(stored.reward) ? rewardText(stored.reward.text) : null;
  scene.reward = { ...START_REWARD, text: reward ?? START_REWARD.text };
  return scene;
}

/** The text kept in the settings: no props, drawings or effects, and no picture given as data. */
export function sceneText(scene: Scene): string {
  const { props: _p, paths: _d, effects: _e, ...kept } = scene;
  const backdrop = kept.backdrop.kind === "picture" && kept.backdrop.src.startsWith("data:") ? { kind: "blur" } : kept.backdrop;
  return JSON.stringify({ ...kept, backdrop });
}

/**
 * The whole live record, props, drawings, effects and a running clock or reward included: what the
 * class sees, kept across a reload of the page for downloaded pictures.
 */
export function liveSceneText(scene: Scene): string {
  return JSON.stringify(scene);
}

const STROKE_KINDS = ["line", "arrow", "rect", "circle", "stamp"] as const;
const STAMPS = ["star", "check", "smiley", "heart", "thumb", "hundred"] as const;

function checkStroke(v: unknown): Stroke | null {
  if (!isObj(v) || !Array.isArray(v.points) || !finite(v.width) || v.width <= 0) return null;
  const points = v.points.filter((p): p is Point => isObj(p) && finite(p.x) && finite(p.y)).map((p) => ({ x: p.x, y: p.y }));
  if (points.length !== v.points.length) return null;
  const stroke: Stroke = { points, color: colorText(v.color, "#ef4444"), width: v.width };
  if (v.kind !== undefined) {
    const kind = word(v.kind, STROKE_KINDS, "line");
    if (kind !== v.kind) return null;
    stroke.kind = kind;
  }
  if (stroke.kind === "stamp") stroke.stamp = word(v.stamp, STAMPS, "star");
  return strokeIsValid(stroke) ? stroke : null;
}

/** The kept live record made whole, or none when nothing usable was kept. */
export function readLiveScene(text: string | null | undefined): Scene | null {
  if (typeof text !== "string") return null;
  let kept: unknown;
  try {
    kept = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(kept)) return null;
  const scene = checkFields(kept, true);
  scene.reward = checkReward(kept.reward);
  const props = Array.isArray(kept.props) ? kept.props.map(checkProp).filter((p): p is Prop => p !== null) : [];
  // Every prop on the picture is edited by its id.
  scene.props = props.map((p, i) => (p.id ? p : { ...p, id: `prop-kept-${i}` }));
  scene.paths = Array.isArray(kept.paths) ? kept.paths.map(checkStroke).filter((p): p is Stroke => p !== null) : [];
  scene.effects = Array.isArray(kept.effects) ? kept.effects.filter((e): e is string => typeof e === "string") : [];
  return scene;
}

export function saveScene(scene: Scene, set: (key: string, text: string) => void): void {
  try {
    set(SCENE_KEY, sceneText(scene));
  } catch {
    // the next change tries again
  }
}

/** What a saved look keeps: the record without drawings, deep-copied. */
export function lookSettings(scene: Scene): Omit<Scene, "paths"> {
  const { paths: _d, ...rest } = scene;
  return JSON.parse(JSON.stringify(rest));
}

/** A look's settings over the current record; the teacher's drawings stay. */
export function applyLook(current: Scene, settings: unknown, now: number): Scene {
  if (!isObj(settings)) return current;
  const look: Obj = JSON.parse(JSON.stringify(settings));
  delete look.texts;
  const merged: Obj = { ...current, ...look };
  if (!("chromaMode" in look)) merged.chromaMode = "classic";
  if (!("autoEdge" in look)) merged.autoEdge = 0;
  if (!("autoHair" in look)) merged.autoHair = 0;
  const scene = checkFields(merged, true);
  scene.reward = checkReward(merged.reward);
  const props = Array.isArray(merged.props) ? merged.props : [];
  scene.props = props
    .map(checkProp)
    .filter((p): p is Prop => p !== null)
    .map((p, i) => ({ ...p, id: `prop-${now}-${i}` }));
  scene.effects = Array.isArray(merged.effects) ? merged.effects.filter((e): e is string => typeof e === "string") : [];
  scene.paths = current.paths;
  return scene;
}

// --- clock ---

function two(n: number): string {
  return String(n).padStart(2, "0");
}

export function clockElapsed(clock: Clock, now: number): number {
  return clock.elapsedMs + (clock.runningSince !== null ? Math.max(0, now - clock.runningSince) : 0);
}

function duration(ms: number): string {
  const hundredths = Math.floor(ms / 10);
  const cs = hundredths % 100;
  const total = Math.floor(hundredths / 100);
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  return h > 0 ? `${h}:${two(m)}:${two(s)}.${two(cs)}` : `${m}:${two(s)}.${two(cs)}`;
}

/** The clock's text at `now` (local time for "clock"), and whether a countdown is done. */
export function clockText(clock: Clock, now: number): { text: string; done: boolean } | null {
  switch (clock.kind) {
    case "off":
      return null;
    case "clock": {
      const d = new Date(now);
      const h = d.getHours();
      const sec = clock.seconds ? `:${two(d.getSeconds())}` : "";
      if (clock.hour24) return { text: `${two(h)}:${two(d.getMinutes())}${sec}`, done: false };
      return { text: `${h % 12 === 0 ? 12 : h % 12}:${two(d.getMinutes())}${sec} ${h < 12 ? "AM" : "PM"}`, done: false };
    }
    case "stopwatch":
      return { text: duration(clockElapsed(clock, now)), done: false };
    case "countdown": {
      const left = Math.max(0, clock.countdownSec * 1000 - clockElapsed(clock, now));
      return { text: duration(left), done: left === 0 };
    }
  }
}

const countdownEnded = (clock: Clock, now: number) =>
  clock.kind === "countdown" && clockElapsed(clock, now) >= clock.countdownSec * 1000;

/** Whether the clock counts at `now`: a countdown that reached 0:00.00 has stopped by itself. */
export function clockRunning(clock: Clock, now: number): boolean {
  return clock.runningSince !== null && !countdownEnded(clock, now);
}

/** Start or Pause; a countdown that ran out starts again from its full length. */
export function startStop(clock: Clock, now: number): Clock {
  if (clockRunning(clock, now)) return { ...clock, elapsedMs: clockElapsed(clock, now), runningSince: null };
  return { ...clock, elapsedMs: countdownEnded(clock, now) ? 0 : clock.elapsedMs, runningSince: now };
}

export function resetClock(clock: Clock): Clock {
  return { ...clock, elapsedMs: 0, runningSince: null };
}

// --- rewards ---

export const REWARD_MS: Record<Exclude<RewardKind, "none">, number> = {
  stars: 2600,
  stickers: 3600,
  great: 3000,
  confetti: 3600,
  trophy: 3000,
};

export const REWARD_NAMES: Record<Exclude<RewardKind, "none">, { name: string; note: string; emoji: string }> = {
  stars: { name: "Star burst", note: "stars fly out", emoji: "🌟" },
  stickers: { name: "Sticker shower", note: "stickers rain down", emoji: "🎉" },
  great: { name: "Great job!", note: "big banner pops in", emoji: "👏" },
  confetti: { name: "Confetti", note: "party confetti", emoji: "🎊" },
  trophy: { name: "Trophy", note: "trophy bounces", emoji: "🏆" },
};

export function startReward(reward: Reward, kind: RewardKind, now: number): Reward {
  return { ...reward, kind, startedAt: now, seed: (now % 9973) + 1 };
}

export function rewardActive(reward: Reward, now: number): boolean {
  if (reward.kind === "none" || reward.startedAt === null) return false;
  const t = now - reward.startedAt;
  return t >= 0 && t < REWARD_MS[reward.kind];
}

// --- strokes ---

export type Tool = "pen" | "line" | "arrow" | "rect" | "circle" | "stamp" | "eraser";

export const STAMP_LABELS: Record<Stamp, string> = {
  star: "Star",
  check: "Check mark",
  smiley: "Smiley",
  heart: "Heart",
  thumb: "Thumbs up",
  hundred: "100",
};

export function newStroke(tool: Tool, stamp: Stamp, point: Point, color: string, width: number): Stroke | null {
  if (tool === "eraser") return null;
  if (tool === "stamp") return { points: [point], color, width, kind: "stamp", stamp };
  if (tool === "pen") return { points: [point], color, width };
  return { points: [point], color, width, kind: tool };
}

export function extendStroke(stroke: Stroke, point: Point): Stroke {
  if (stroke.kind === "stamp") return stroke;
  if (stroke.kind === undefined) return { ...stroke, points: [...stroke.points, point] };
  return { ...stroke, points: [stroke.points[0], point] };
}

export function strokeIsValid(stroke: Stroke): boolean {
  if (stroke.kind === "stamp") return stroke.points.length === 1;
  if (stroke.points.length < 2) return false;
  if (stroke.kind === undefined) return true;
  const [a, b] = stroke.points;
  return Math.hypot(b.x - a.x, b.y - a.y) >= 6;
}

export const stampSize = (width: number) => Math.max(40, 14 * width);

function segmentDistance(p: Point, a: Point, b: Point): number {
  const dx = b.x - a.x;
  const dy = b.y - a.y;
  const len = dx * dx + dy * dy;
  const t = len === 0 ? 0 : clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / len, 0, 1);
  return Math.hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

export function strokeHit(stroke: Stroke, p: Point, tolerance: number): boolean {
  const pts = stroke.points;
  if (pts.length === 0) return false;
  const reach = tolerance + stroke.width / 2;
  if (stroke.kind === "stamp") {
    const half = stampSize(stroke.width) / 2 + tolerance;
    return Math.abs(p.x - pts[0].x) <= half && Math.abs(p.y - pts[0].y) <= half;
  }
  if (stroke.kind === undefined) {
    if (pts.length === 1) return Math.hypot(p.x - pts[0].x, p.y - pts[0].y) <= reach;
    for (let i = 1; i < pts.length; i++) if (segmentDistance(p, pts[i - 1], pts[i]) <= reach) return true;
    return false;
  }
  const a = pts[0];
  const b = pts[pts.length - 1];
  if (stroke.kind === "line" || stroke.kind === "arrow") return segmentDistance(p, a, b) <= reach;
  if (stroke.kind === "rect") {
    const c1 = { x: a.x, y: b.y };
    const c2 = { x: b.x, y: a.y };
    return [
      [a, c1],
      [c1, b],
      [b, c2],
      [c2, a],
    ].some(([u, v]) => segmentDistance(p, u, v) <= reach);
  }
  const cx = (a.x + b.x) / 2;
  const cy = (a.y + b.y) / 2;
  const rx = Math.abs(b.x - a.x) / 2;
  const ry = Math.abs(b.y - a.y) / 2;
  if (rx < 1 || ry < 1) return Math.hypot(p.x - cx, p.y - cy) <= reach;
  const r = Math.hypot((p.x - cx) / rx, (p.y - cy) / ry);
  return Math.abs(r - 1) * Math.min(rx, ry) <= reach;
}

export function eraseAt(strokes: Stroke[], p: Point, tolerance: number): Stroke[] {
  const kept = strokes.filter((s) => !strokeHit(s, p, tolerance));
  return kept.length === strokes.length ? strokes : kept;
}

/** Up to 60 earlier drawing lists; the oldest drops out. */
export class UndoStack {
  private readonly lists: Stroke[][] = [];
  constructor(private readonly limit = 60) {}
  push(paths: Stroke[]): void {
    this.lists.push(paths);
    if (this.lists.length > this.limit) this.lists.shift();
  }
  undo(): Stroke[] | undefined {
    return this.lists.pop();
  }
  get size(): number {
    return this.lists.length;
  }
}
