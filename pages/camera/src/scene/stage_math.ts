// The live stage's rules over plain numbers: screen to picture points, drop points, crop
// rectangles, prop sizes, the names in "On my picture" and the pause-screen choice.

import { drop_position } from "../catalogue/drops";
import type { Look } from "../settings";
import { lookStill } from "../looks/model";
import type { Still } from "../pipeline/layers";
import { isFaceWorn, mapBackdrop, type Backdrop, type Prop, type Scene } from "./record";
import { clamp, own_entry, put_entry } from "../plain";
import { placement } from "../pipeline/compose_math";
import { DISTORTIONS, propDisplayName } from "../panels/props";
import { alphaBox } from "../../../shared/alpha_box";
import { kept_address } from "../../../shared/library_address";

export const PAUSE_KEY = "qvcam.pauseScreen.v1";
export const FACE_ZOOM_KEY = "qvcam.faceZoom";

export type StageMode = "move" | "draw" | "pick" | "crop";

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}


/** A screen point over the preview as a picture point. */
export function toPicture(clientX: number, clientY: number, r: { left: number; top: number; width: number; height: number }) {
  return { x: ((clientX - r.left) / r.width) * 1280, y: ((clientY - r.top) / r.height) * 720 };
}

/** Picture points for n dropped files around the pointer's fraction of the stage (the drop rules' spread). */
export function dropPoints(fx: number, fy: number, n: number): { x: number; y: number }[] {
  const stage = { left: 0, top: 0, width: 1, height: 1 };
  return Array.from({ length: n }, (_, i) => drop_position({ x: fx, y: fy }, stage, undefined, i, n));
}

// --- prop sizes ---

export function scaleLimits(prop: Prop): [number, number] {
  return prop.fit ? [0.5 * prop.fit, 2.5 * prop.fit] : [0.25, 8];
}

export function limitScale(prop: Prop, scale: number): number {
  const [lo, hi] = scaleLimits(prop);
  return clamp(scale, lo, hi);
}

/** One wheel step: 1.06 up, 1 / 1.06 down. */
export function wheelScale(prop: Prop, deltaY: number): number {
  return limitScale(prop, deltaY < 0 ? prop.scale * 1.06 : prop.scale / 1.06);
}

/** Resizing by a corner handle: the ratio of the pointer's distances from the box centre. */
export function handleScale(prop: Prop, startScale: number, startDist: number, dist: number): number {
  return limitScale(prop, (startScale * Math.max(8, dist)) / Math.max(8, startDist));
}

/** The remembered size factors of face-worn props, updated from the props; null when nothing changed. */
export function faceZoomUpdate(stored: Record<string, number>, props: Prop[]): Record<string, number> | null {
  const next = { ...stored };
  let changed = false;
  for (const p of props) {
    if (!isFaceWorn(p) || !p.fit) continue;
    const f = Math.round(clamp(p.scale / p.fit, 0.5, 2.5) * 100) / 100;
    const before = own_entry(next, p.src) ?? 1;
    if (Math.abs(f - before) < 0.005) continue;
    if (f === 1) delete next[p.src];
    else put_entry(next, p.src, f);
    changed = true;
  }
  return changed ? next : null;
}

/**
 * The stored size factors, each within 0.5..2.5 (a hand-edited value must not make a worn prop
 * huge), by kept address: one stored under a library address with a run's port counts for it.
 */
export function readFaceZoom(text: string | undefined): Record<string, number> {
  try {
    const v = JSON.parse(text ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, number> = {};
    for (const [src, f] of Object.entries(v)) if (typeof f === "number" && Number.isFinite(f)) put_entry(out, kept_address(src), clamp(f, 0.5, 2.5));
    return out;
  } catch {
    return {};
  }
}

export interface Bounds {
  x: number;
  y: number;
  w: number;
  h: number;
}

const SPECIAL: Record<string, { x?: number; y?: number; loadW?: number; loadH?: number; frame?: number }> = {
  "flying carpet": { x: 0.5, y: 0.85, loadW: 0.75, loadH: 0.5 },
  // Frame 1 is the lamp alone; the genie is out of it by frame 7.
  "genie lamp": { y: 0.67, loadH: 0.65, frame: 7 },
  "walking mummy": { x: 0.5, y: 0.83, loadH: 0.34 },
};

/** The picture a new prop is measured on: a moving prop's own frame where its size is set by it. */
export function measuredPicture(path: string, name = ""): string {
  const frame = own_entry(SPECIAL, name.toLowerCase())?.frame;
  return frame ? path.replace(/-1\.webp$/, `-${frame}.webp`) : path;
}

/**
 * The start size of a new free prop from its picture's opaque bounds, and the offset of its
 * centre that puts the opaque part's centre on the drop point.
 */
export function startPlacement(
  natural: [number, number],
  bounds: Bounds | null,
  name = "",
  loadW = 0.4,
  loadH = 0.3,
): { scale: number; dx: number; dy: number; fx?: number; fy?: number } {
  // The Moving folder shows its names capitalised.
  const special = own_entry(SPECIAL, name.toLowerCase()) ?? {};
  const lw = special.loadW ?? loadW;
  const lh = special.loadH ?? loadH;
  const [nw, nh] = natural;
  const b = bounds ?? { x: 0, y: 0, w: nw, h: nh };
  if (nw <= 0 || nh <= 0 || b.w <= 0 || b.h <= 0) return { scale: 1, dx: 0, dy: 0 };
  const k = 144 / Math.max(nw, nh);
  const scale = clamp(Math.min((lh * 720) / b.h, (lw * 1280) / b.w) / k, 0.25, 8);
  const px = (k * scale);
  const dx = -((b.x + b.w / 2) - nw / 2) * px;
  const dy = -((b.y + b.h / 2) - nh / 2) * px;
  return { scale, dx, dy, ...(special.x !== undefined ? { fx: special.x } : {}), ...(special.y !== undefined ? { fy: special.y } : {}) };
}

/** The box of pixels with alpha above 16, from RGBA pixels. */
export function opaqueBox(rgba: Uint8ClampedArray, width: number, height: number): Bounds | null {
  return alphaBox(rgba, width, height, 16);
}

// --- crop rectangle ---

export type Handle = "nw" | "n" | "ne" | "e" | "se" | "s" | "sw" | "w";
export const HANDLES: Handle[] = ["nw", "n", "ne", "e", "se", "s", "sw", "w"];
const MIN = 60;

export function handlePoint(r: Rect, h: Handle): { x: number; y: number } {
  const x = h.includes("w") ? r.x : h.includes("e") ? r.x + r.w : r.x + r.w / 2;
  const y = h.includes("n") ? r.y : h.includes("s") ? r.y + r.h : r.y + r.h / 2;
  return { x, y };
}

/** A webcam picture's size; none before the first picture, read as 1280x720. */
export type WebcamSize = { width: number; height: number } | null;

/**
 * Where the whole webcam picture lies while cropping: the stage shows it at zoom 1, cover-fitted,
 * so a webcam of another shape than 16:9 reaches past the picture's edges.
 */
function wholeWebcam(webcam: WebcamSize) {
  const w = webcam && webcam.width > 0 && webcam.height > 0 ? webcam : { width: 1280, height: 720 };
  return placement(w.width, w.height, 1, 0, 0, null);
}

/** The part of [a, b] inside [0, size], at least MIN long. */
function within(a: number, b: number, size: number): [number, number] {
  let lo = clamp(a, 0, size);
  let hi = clamp(b, 0, size);
  if (hi - lo < MIN) {
    const c = clamp((lo + hi) / 2, MIN / 2, size - MIN / 2);
    lo = c - MIN / 2;
    hi = c + MIN / 2;
  }
  return [lo, hi];
}

/**
 * The crop rectangle at the start of cropping: the crop box drawn over the part of the webcam
 * picture it holds (only its part on the stage when it reaches past the stage's edges), or the middle.
 */
export function startCropRect(scene: Pick<Scene, "cropBox" | "mirror">, webcam: WebcamSize): Rect {
  const b = scene.cropBox;
  if (!b) return { x: 192, y: 108, w: 896, h: 504 };
  const pl = wholeWebcam(webcam);
  const fx = scene.mirror ? 1 - b.x - b.w : b.x;
  const [left, right] = within(pl.dx + fx * pl.dw, pl.dx + (fx + b.w) * pl.dw, 1280);
  const [top, bottom] = within(pl.dy + b.y * pl.dh, pl.dy + (b.y + b.h) * pl.dh, 720);
  return { x: left, y: top, w: right - left, h: bottom - top };
}

/** Moves the sides a handle names to the point, keeping 60..1280 x 60..720 inside the picture. */
export function dragHandle(r: Rect, h: Handle, p: { x: number; y: number }, keep169: boolean): Rect {
  let left = r.x;
  let top = r.y;
  let right = r.x + r.w;
  let bottom = r.y + r.h;
  const px = clamp(p.x, 0, 1280);
  const py = clamp(p.y, 0, 720);
  if (h.includes("w")) left = Math.min(px, right - MIN);
  if (h.includes("e")) right = Math.max(px, left + MIN);
  if (h.includes("n")) top = Math.min(py, bottom - MIN);
  if (h.includes("s")) bottom = Math.max(py, top + MIN);
  if (!keep169) return { x: left, y: top, w: right - left, h: bottom - top };

  const vertical = h === "n" || h === "s";
  let w = right - left;
  let hh = bottom - top;
  if (vertical) w = (hh * 16) / 9;
  else hh = (w * 9) / 16;
  // The room on the fixed sides limits the size.
  const anchorX = h.includes("w") ? right : h.includes("e") ? left : r.x + r.w / 2;
  const anchorY = h.includes("n") ? bottom : h.includes("s") ? top : r.y + r.h / 2;
  const roomW = h.includes("w") ? anchorX : h.includes("e") ? 1280 - anchorX : 2 * Math.min(anchorX, 1280 - anchorX);
  const roomH = h.includes("n") ? anchorY : h.includes("s") ? 720 - anchorY : 2 * Math.min(anchorY, 720 - anchorY);
  const k = Math.min(1, roomW / w, roomH / hh);
  w = Math.max(MIN, w * k);
  hh = Math.max(MIN, hh * k);
  const x = h.includes("w") ? anchorX - w : h.includes("e") ? anchorX : anchorX - w / 2;
  const y = h.includes("n") ? anchorY - hh : h.includes("s") ? anchorY : anchorY - hh / 2;
  return { x, y, w, h: hh };
}

/** Moves the rectangle by (dx, dy), kept inside the picture. */
export function moveRect(r: Rect, dx: number, dy: number): Rect {
  return { ...r, x: clamp(r.x + dx, 0, 1280 - r.w), y: clamp(r.y + dy, 0, 720 - r.h) };
}

/** A rectangle drawn from a start point; none until it is at least 12 x 12. */
export function newRect(a: { x: number; y: number }, p: { x: number; y: number }, keep169: boolean): Rect | null {
  const bx = clamp(p.x, 0, 1280);
  const by = clamp(p.y, 0, 720);
  let w = Math.abs(bx - a.x);
  let hh = Math.abs(by - a.y);
  if (w < 12 || hh < 12) return null;
  const right = bx >= a.x;
  const down = by >= a.y;
  if (keep169) {
    w = Math.max(w, (hh * 16) / 9);
    w = Math.min(w, right ? 1280 - a.x : a.x);
    hh = (w * 9) / 16;
    hh = Math.min(hh, down ? 720 - a.y : a.y);
    w = Math.min(w, (hh * 16) / 9);
  }
  w = Math.max(MIN, w);
  hh = Math.max(MIN, hh);
  const x = clamp(right ? a.x : a.x - w, 0, 1280 - w);
  const y = clamp(down ? a.y : a.y - hh, 0, 720 - hh);
  return { x, y, w, h: hh };
}

/** Turning 16:9 on: the same width around the same centre (height at most 720). */
export function make169(r: Rect): Rect {
  let w = r.w;
  let hh = (w * 9) / 16;
  if (hh > 720) {
    hh = 720;
    w = 1280;
  }
  const cx = r.x + r.w / 2;
  const cy = r.y + r.h / 2;
  return { x: clamp(cx - w / 2, 0, 1280 - w), y: clamp(cy - hh / 2, 0, 720 - hh), w, h: hh };
}

/** Done: the rectangle (picture pixels over the whole webcam picture at zoom 1) as the scene's crop box fractions. */
export function cropBoxOf(r: Rect, mirror: boolean, webcam: WebcamSize): { x: number; y: number; w: number; h: number } {
  const pl = wholeWebcam(webcam);
  const fx = (r.x - pl.dx) / pl.dw;
  const fw = r.w / pl.dw;
  return { x: mirror ? 1 - fx - fw : fx, y: (r.y - pl.dy) / pl.dh, w: fw, h: r.h / pl.dh };
}

// --- "On my picture" ---


function cut(text: string, keep: number, over: number): string {
  return text.length > over ? `${text.slice(0, keep)}…` : text;
}

export type ItemKind = "prop" | "banner" | "clock" | "drawing" | "effect";
export interface Item {
  kind: ItemKind;
  label: string;
  /** The prop's id or the effect's id. */
  id?: string;
  eye?: "left" | "right";
}

export const isEyePatch = (p: Prop) =>
  isFaceWorn(p) && !p.src.startsWith("data:") && !p.src.startsWith("blob:") && /eye ?patch|pirate[ _]patch/i.test(propDisplayName(p.src));

const effectName = (id: string) => DISTORTIONS.find((d) => d.id === id)?.name ?? id;

/** Everything on the picture, one row each (props by their display name, effects by theirs), identical names numbered. */
export function pictureItems(scene: Scene): Item[] {
  const items: Item[] = [];
  const seen = new Map<string, number>();
  for (const p of scene.props) {
    let label = p.label !== undefined ? `Words: ${cut(p.label.replace(/\s+/g, " ").trim(), 19, 20)}` : propDisplayName(p.src);
    const n = (seen.get(label) ?? 0) + 1;
    seen.set(label, n);
    if (n > 1) label = `${label} (${n})`;
    items.push({ kind: "prop", label, id: p.id, ...(isEyePatch(p) ? { eye: p.eye ?? "right" } : {}) });
  }
  const b = scene.banner;
  if (b.enabled) {
    const text = b.text.replace(/\s+/g, " ").trim();
    items.push({ kind: "banner", label: text ? `Banner: ${cut(text, 23, 24)}` : "Banner" });
  }
  const clockNames = { clock: "Clock", stopwatch: "Stopwatch", countdown: "Countdown" } as const;
  if (scene.clock.kind !== "off") items.push({ kind: "clock", label: clockNames[scene.clock.kind] });
  const lines = scene.paths.length;
  if (lines > 0) items.push({ kind: "drawing", label: `Drawing (${lines} ${lines === 1 ? "line" : "lines"})` });
  for (const e of scene.effects) items.push({ kind: "effect", label: effectName(e), id: e });
  return items;
}

/** Takes one item off the scene. */
export function takeOff(scene: Scene, item: Item): Scene {
  switch (item.kind) {
    case "prop":
      return { ...scene, props: scene.props.filter((p) => p.id !== item.id) };
    case "banner":
      return { ...scene, banner: { ...scene.banner, enabled: false } };
    case "clock":
      return { ...scene, clock: { ...scene.clock, kind: "off" } };
    case "drawing":
      return { ...scene, paths: [] };
    case "effect":
      return { ...scene, effects: scene.effects.filter((e) => e !== item.id) };
  }
}

export function takeEverythingOff(scene: Scene): Scene {
  return {
    ...scene,
    props: [],
    paths: [],
    effects: [],
    banner: { ...scene.banner, enabled: false },
    clock: { ...scene.clock, kind: "off" },
  };
}

// --- pause screen ---

export interface PauseChoice {
  kind: "card" | "look" | "backdrop";
  id?: string;
  backdrop?: Backdrop;
  caption: boolean;
}

export function readPauseChoice(text: string | undefined): PauseChoice {
  try {
    const v = JSON.parse(text ?? "null");
    if (v && typeof v === "object" && ["card", "look", "backdrop"].includes(v.kind)) {
      const choice: PauseChoice = { kind: v.kind, caption: v.caption !== false };
      if (v.kind === "look" && typeof v.id === "string") choice.id = v.id;
      if (v.kind === "backdrop") choice.backdrop = mapBackdrop(v.backdrop);
      return choice;
    }
  } catch {
    // an unreadable choice means the card
  }
  return { kind: "card", caption: true };
}

/** The still a pause choice shows, or none for the card. */
export function pauseStill(choice: PauseChoice, looks: Look[]): Still | null {
  if (choice.kind === "backdrop" && choice.backdrop) {
    const b = mapBackdrop(choice.backdrop);
    if (b.kind === "scene") return { kind: "scene", id: b.id, caption: choice.caption };
    if (b.kind === "picture") return { kind: "image", src: b.src, caption: choice.caption };
    return null;
  }
  if (choice.kind === "look") {
    const look = looks.find((l) => l.id === choice.id);
    const src = lookStill(look);
    if (src) return { kind: "image", src, caption: choice.caption };
  }
  return null;
}
