// Where the prop sits in its output square, and the picture view's zoom maths.

export interface Placement {
  mode: "auto" | "manual";
  k: number;
  ox: number;
  oy: number;
}

export const START_PLACEMENT: Placement = { mode: "auto", k: 0.92, ox: 0, oy: 0 };
export const ITEM_MIN = 0.1;
export const ITEM_MAX = 4;
export const ZOOM_MIN = 0.1;
export const ZOOM_MAX = 16;
export const STEP = 1.25;
export const WHEEL_STEP = 1.1;

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** The art's box in a square of side `s`: scaled by s × k / its longer side, centred, shifted. */
export function artRect(artW: number, artH: number, s: number, p: Placement, marginPct: number) {
  const k = p.mode === "manual" ? p.k : 1 - (2 * marginPct) / 100;
  const scale = (s * k) / Math.max(artW, artH, 1);
  const w = artW * scale;
  const h = artH * scale;
  const ox = p.mode === "manual" ? p.ox * s : 0;
  const oy = p.mode === "manual" ? p.oy * s : 0;
  return { x: (s - w) / 2 + ox, y: (s - h) / 2 + oy, w, h };
}

/**
 * Keeps the art on the square: along each axis a smaller part keeps its centre inside, a larger
 * one keeps covering the whole square. Offsets are fractions of the square.
 */
export function holdInside(p: Placement, artW: number, artH: number): Placement {
  if (p.mode !== "manual") return p;
  const k = clamp(p.k, ITEM_MIN, ITEM_MAX);
  const longer = Math.max(artW, artH, 1);
  const fw = (artW / longer) * k; // the art's size as a fraction of the square
  const fh = (artH / longer) * k;
  const axis = (offset: number, size: number) => {
    const centre = 0.5 + offset;
    const lo = size < 1 ? size / 2 : 1 - size / 2;
    const hi = size < 1 ? 1 - size / 2 : size / 2;
    return clamp(centre, lo, hi) - 0.5;
  };
  return { mode: "manual", k, ox: axis(p.ox, fw), oy: axis(p.oy, fh) };
}

/** The first change of the placement takes the automatic size as its start. */
export function toManual(p: Placement, marginPct: number): Placement {
  return p.mode === "manual" ? p : { mode: "manual", k: 1 - (2 * marginPct) / 100, ox: 0, oy: 0 };
}

/** The box of a w×h picture turned by `degrees` about its centre (plus a pixel each side). */
export function turnedSize(w: number, h: number, degrees: number): { w: number; h: number } {
  const r = (degrees * Math.PI) / 180;
  const c = Math.abs(Math.cos(r));
  const s = Math.abs(Math.sin(r));
  return { w: Math.ceil(w * c + h * s) + 2, h: Math.ceil(w * s + h * c) + 2 };
}

/** One wheel turn as a zoom factor: pixels (lines × 16, pages × 400) / 100 (/30 with Ctrl), at most 4 notches. */
export function wheelFactor(deltaY: number, deltaMode: number, ctrl: boolean): number {
  const px = deltaMode === 1 ? deltaY * 16 : deltaMode === 2 ? deltaY * 400 : deltaY;
  const notches = clamp(px / (ctrl ? 30 : 100), -4, 4);
  return WHEEL_STEP ** -notches;
}

export interface View {
  scale: number;
  ox: number;
  oy: number;
}

/** The fitted view: as big as the stage allows (at most 2×), centred. */
export function fitView(stageW: number, stageH: number, w: number, h: number): View {
  const room = (n: number) => Math.max(1, n - 28);
  const scale = clamp(Math.min(2, room(stageW) / w, room(stageH) / h), ZOOM_MIN, ZOOM_MAX);
  return { scale, ox: (stageW - w * scale) / 2, oy: (stageH - h * scale) / 2 };
}

/** Zooms by `factor` keeping the picture point under (ax, ay) in place. */
export function zoomAround(v: View, factor: number, ax: number, ay: number): View {
  const scale = clamp(v.scale * factor, ZOOM_MIN, ZOOM_MAX);
  const f = scale / v.scale;
  return { scale, ox: ax - (ax - v.ox) * f, oy: ay - (ay - v.oy) * f };
}

/** A name from a file name: no ending, "_"/"-" runs as spaces, first letter upper case. */
export function nameFromFile(file: string): string {
  const words = file.replace(/\.[^.]*$/, "").replace(/[_-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : "";
}

export const CATEGORIES = ["My props", "Hats", "Glasses", "Face filters", "Animals", "Food", "School", "Shapes", "Holidays", "Seasons", "Badges", "Stars", "Letters", "Numbers"];

export function categoryList(libraryCategories: string[]): string[] {
  const out: string[] = [];
  for (const c of [...libraryCategories, ...CATEGORIES]) if (!out.includes(c)) out.push(c);
  return out;
}

/** At least min(48, shown width, shown height, stage width, stage height) pixels of the picture stay in the stage. */
export function keepInStage(v: View, w: number, h: number, stageW: number, stageH: number): View {
  const sw = w * v.scale;
  const sh = h * v.scale;
  const m = Math.min(48, sw, sh, stageW, stageH);
  return { scale: v.scale, ox: clamp(v.ox, m - sw, stageW - m), oy: clamp(v.oy, m - sh, stageH - m) };
}

/** Two pointers: zoom by their distance ratio around the starting midpoint, and move with the midpoint. */
export function pinchView(start: View, d0: number, d: number, m0: { x: number; y: number }, m: { x: number; y: number }): View {
  const z = zoomAround(start, d / Math.max(1, d0), m0.x, m0.y);
  return { scale: z.scale, ox: z.ox + m.x - m0.x, oy: z.oy + m.y - m0.y };
}

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const HANDLE = 10; // the corner squares' side in the preview
export const HANDLE_HIT = 12; // screen pixels around a corner that still take it

/** The art's four corners: top left, top right, bottom right, bottom left. */
export function corners(r: Rect): { x: number; y: number }[] {
  return [
    { x: r.x, y: r.y },
    { x: r.x + r.w, y: r.y },
    { x: r.x + r.w, y: r.y + r.h },
    { x: r.x, y: r.y + r.h },
  ];
}

/** The corner within `HANDLE_HIT` screen pixels of (x, y), or -1; `perPixel` is square pixels per screen pixel. */
export function hitCorner(r: Rect, x: number, y: number, perPixel = 1): number {
  const reach = HANDLE_HIT * perPixel;
  return corners(r).findIndex((c) => Math.abs(c.x - x) <= reach && Math.abs(c.y - y) <= reach);
}

/** A corner dragged from `d0` to `d` pixels away from the art's centre scales the size in the frame by d / d0 (d0 at least 4). */
export function cornerScale(p: Placement, d0: number, d: number): Placement {
  return { ...p, mode: "manual", k: (p.k * d) / Math.max(4, d0) };
}

/** The art moved by (dx, dy) pixels of a square of side `s`. */
export function movePlacement(p: Placement, dx: number, dy: number, s: number): Placement {
  return { ...p, mode: "manual", ox: p.ox + dx / s, oy: p.oy + dy / s };
}
