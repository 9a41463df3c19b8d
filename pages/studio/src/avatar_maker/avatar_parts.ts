// The parts avatar: which kit parts are on, where, adding and swapping them, the drawing order,
// and the 15 face points taken from where the parts sit.

import type { FacePoints, Pt } from "../face_engine/face_points";
import { avName, defaultPlace, isPair, partFile, shelfLabel, stylesOf, type Category, type Kit } from "./kits";
import { has_entry, own_entry } from "../../../shared/own";

export interface Side {
  cx: number;
  cy: number;
  w: number;
  flip: boolean;
}

export interface AvItem {
  cat: Category;
  style: string;
  sides: Side[];
  linked: boolean;
}

const SINGLE: Category[] = ["head", "eyes", "mouth", "nose", "ears", "top"];

/** Drawing order, back to front. */
export function order(kit: Kit, item: AvItem): number {
  switch (item.cat) {
    case "ears":
      return 0;
    case "head":
      return 1;
    case "fur":
      return 2;
    case "top":
      return 2.5;
    case "eyes":
      return 3;
    case "mouth":
      return 4;
    case "nose":
      return 5;
    default:
      return own_entry(kit.parts, partFile(item.cat, item.style))?.layer === "behind-mouth" ? 3.5 : 6;
  }
}

export function sorted(kit: Kit, items: AvItem[]): AvItem[] {
  return items
    .map((it, i) => ({ it, i }))
    .sort((a, b) => order(kit, a.it) - order(kit, b.it) || a.i - b.i)
    .map((x) => x.it);
}

export function fits(kit: Kit, cat: Category, style: string, head: string | null): boolean {
  if (cat === "head") return has_entry(kit.heads, style);
  return stylesOf(kit, cat, head).includes(style);
}

export function placeItem(kit: Kit, cat: Category, style: string, head: string | null): AvItem {
  const [cx, cy, w] = defaultPlace(kit, cat, style, head);
  const sides: Side[] = [{ cx, cy, w, flip: false }];
  if (cat !== "head" && isPair(kit, cat, style)) sides.push({ cx: 1024 - cx, cy, w, flip: true });
  return { cat, style, sides, linked: true };
}

export interface AddResult {
  items: AvItem[];
  selected: number;
  status: string;
  error: string;
}

const headOf = (items: AvItem[]) => items.find((i) => i.cat === "head")?.style ?? null;

/** Adds a part (or swaps a single part's style); a new head may take parts off and put its own on. */
export function avAdd(kit: Kit, items: AvItem[], cat: Category, style: string): AddResult {
  const head = headOf(items);
  if (cat !== "head" && !head) return { items, selected: -1, status: "", error: "Pick a head first." };
  if (cat !== "head") {
    const at = items.findIndex((i) => i.cat === cat && (SINGLE.includes(cat) || i.style === style));
    if (at >= 0 && !SINGLE.includes(cat)) return { items, selected: at, status: "", error: "" };
    const next = [...items];
    const item = placeItem(kit, cat, style, head);
    if (at >= 0) next[at] = item;
    else next.push(item);
    return { items: next, selected: at >= 0 ? at : next.length - 1, status: "", error: "" };
  }
  // A head.
  const wasEmpty = items.length === 0;
  let next: AvItem[] = items.filter((i) => i.cat !== "head");
  const removed = next.filter((i) => !fits(kit, i.cat, i.style, style));
  next = next.filter((i) => fits(kit, i.cat, i.style, style)).map((i) => placeItem(kit, i.cat, i.style, style));
  next.unshift(placeItem(kit, "head", style, style));
  const has = (c: Category) => next.some((i) => i.cat === c);
  if (wasEmpty) {
    const starter = own_entry(kit.starter, style);
    const wanted: [Category, string][] = starter
      ? (starter.filter((s) => Array.isArray(s) && typeof s[0] === "string") as [Category, string][])
      : (["ears", "eyes", "nose", "mouth"] as Category[]).map((c) => [c, stylesOf(kit, c, style)[0]] as [Category, string]).filter((x) => !!x[1]);
    for (const [c, s] of wanted) if (s && fits(kit, c, s, style) && !has(c)) next.push(placeItem(kit, c, s, style));
  }
  const putOn: string[] = [];
  if (removed.length > 0) {
    for (const c of ["eyes", "mouth", "nose"] as Category[]) {
      if (has(c)) continue;
      const first = stylesOf(kit, c, style)[0];
      if (!first) continue;
      next.push(placeItem(kit, c, first, style));
      putOn.push(shelfLabel(kit, c)[1].toLowerCase());
    }
  }
  let status = "";
  if (removed.length > 0) {
    status =
      `This head does not use ${removed.length === 1 ? "one part" : `${removed.length} parts`} you had on, so ${removed.length === 1 ? "it was" : "they were"} taken off` +
      (putOn.length ? ` and this head’s own ${putOn.join(", ")} put on` : "") +
      ". Pick other styles from the shelf if you like, then Save.";
  }
  return { items: next, selected: 0, status, error: "" };
}

/** Moves one side; a linked pair's other side follows mirrored. */
export function moveSide(items: AvItem[], index: number, side: number, cx: number, cy: number): AvItem[] {
  const clamp = (v: number) => Math.min(1024, Math.max(0, v));
  return items.map((it, i) => {
    if (i !== index) return it;
    const sides = it.sides.map((s, j) => (j === side ? { ...s, cx: clamp(cx), cy: clamp(cy) } : s));
    if (it.linked && sides.length === 2) {
      const o = 1 - side;
      sides[o] = { ...sides[o], cx: 1024 - sides[side].cx, cy: sides[side].cy, w: sides[side].w };
    }
    return { ...it, sides };
  });
}

export function resizeItem(items: AvItem[], index: number, side: number, w: number): AvItem[] {
  const ww = Math.min(1000, Math.max(120, w));
  return items.map((it, i) => {
    if (i !== index) return it;
    const sides = it.sides.map((s, j) => (j === side || it.linked ? { ...s, w: ww } : s));
    return { ...it, sides };
  });
}

export function itemName(kit: Kit, it: AvItem): string {
  return `${shelfLabel(kit, it.cat)[1]}: ${avName(kit, it.cat, it.style)}`;
}

/** Visible box of a picture as fractions of its square, or null when nothing shows. */
export type Frac = { x0: number; y0: number; x1: number; y1: number };

/**
 * The face points from the parts: the head's visible box (fractions of its picture), the eyes
 * (a single eye picture counts as two), the mouth and the nose. Null with what is missing.
 */
export function avPoints(kit: Kit, items: AvItem[], headBox: Frac | null): { points: FacePoints | null; missing: string[] } {
  const find = (c: Category) => items.find((i) => i.cat === c);
  const head = find("head"),
    eyes = find("eyes"),
    mouth = find("mouth"),
    nose = find("nose");
  const missing = [!head && "head", !eyes && "eyes", !mouth && "mouth"].filter((x): x is string => !!x);
  if (missing.length || !headBox || !head || !eyes || !mouth) return { points: null, missing };
  const hs = head.sides[0];
  const to = (f: number, c: number) => c + (f - 0.5) * hs.w;
  const hx0 = to(headBox.x0, hs.cx),
    hx1 = to(headBox.x1, hs.cx),
    hy0 = to(headBox.y0, hs.cy),
    hy1 = to(headBox.y1, hs.cy);
  const W = hx1 - hx0;
  let pts: Pt[] =
    eyes.sides.length >= 2
      ? eyes.sides.map((s) => [s.cx, s.cy] as Pt)
      : [
          [eyes.sides[0].cx - 0.3 * eyes.sides[0].w, eyes.sides[0].cy],
          [eyes.sides[0].cx + 0.3 * eyes.sides[0].w, eyes.sides[0].cy],
        ];
  pts = [...pts].sort((a, b) => a[0] - b[0]);
  const dy = kit.anchors?.eyeDy ?? 0;
  let [le, re] = [
    [pts[0][0], pts[0][1] + dy] as Pt,
    [pts[1][0], pts[1][1] + dy] as Pt,
  ];
  const mx = (le[0] + re[0]) / 2;
  const spacing = kit.anchors?.eyeSpacing ?? 0;
  if (spacing > 0) {
    le = [mx - spacing / 2, le[1]];
    re = [mx + spacing / 2, re[1]];
  }
  const ey = (le[1] + re[1]) / 2;
  const m = mouth.sides[0];
  const my = m.cy;
  const fy = hy0 + 0.03 * (hy1 - hy0);
  const cy = hy1 - 0.02 * (hy1 - hy0);
  const ny = nose ? nose.sides[0].cy : (ey + my) / 2;
  const nx = nose ? nose.sides[0].cx : mx;
  const cheekY = ey + 0.55 * (my - ey);
  const templeY = ey - 0.45 * (ey - fy);
  const jawY = my + 0.6 * (cy - my);
  return {
    points: {
      leftEye: le,
      rightEye: re,
      between: [mx, ey],
      nose: [nx, ny],
      mouth: [m.cx, my],
      chin: [mx, cy],
      forehead: [mx, fy],
      leftCheek: [hx0 + 0.04 * W, cheekY],
      rightCheek: [hx1 - 0.04 * W, cheekY],
      leftTemple: [hx0 + 0.12 * W, templeY],
      rightTemple: [hx1 - 0.12 * W, templeY],
      leftJaw: [hx0 + 0.22 * W, jawY],
      rightJaw: [hx1 - 0.22 * W, jawY],
      mouthLeft: [m.cx - 0.28 * m.w, my],
      mouthRight: [m.cx + 0.28 * m.w, my],
    },
    missing: [],
  };
}
