// The background maker's project: its base, its text and prop layers, the designer packs and
// the pure rules of drawing text. Everything sits in a 1280×720 space; export scales it.

import { isPictureData } from "../face_engine/face_points";

export const W = 1280;
export const H = 720;

export type Base =
  | { type: "color"; color: string }
  | { type: "gradient"; c1: string; c2: string }
  | { type: "template"; id: string }
  | { type: "image"; dataURL: string; fit: "cover" | "contain"; picture?: CanvasImageSource & { width: number; height: number } };

export interface TextLayer {
  type: "text";
  text: string;
  font: string;
  size: number;
  color: string;
  outline: string;
  outW: number;
  bold: boolean;
  italic: boolean;
  shadow: boolean;
  align: "left" | "center" | "right";
  x: number;
  y: number;
  rot: number;
  scale: number;
  alpha: number;
  tpl?: boolean;
}

export interface PropLayer {
  type: "prop";
  name: string;
  dataURL: string;
  baseW: number;
  x: number;
  y: number;
  rot: number;
  scale: number;
  flip: boolean;
  alpha: number;
  picture?: CanvasImageSource & { width: number; height: number };
}

export type Layer = TextLayer | PropLayer;

export const START_BASE: Base = { type: "color", color: "#2b6cb0" };

export const CHINESE_FONTS = '"Microsoft YaHei", "PingFang SC", "Noto Sans CJK SC", "Noto Sans SC", sans-serif';
export const FONTS: { label: string; value: string }[] = [
  ...["Trebuchet MS", "Georgia", "Arial Black", "Impact", "Comic Sans MS", "Verdana", "Palatino Linotype", "Courier New", "Brush Script MT", "Tahoma", "Segoe UI"].map((f) => ({
    label: f,
    value: f,
  })),
  { label: "中文 (Chinese)", value: CHINESE_FONTS },
];

export function newText(fields: Partial<TextLayer> = {}): TextLayer {
  return {
    type: "text",
    text: "Your text",
    font: "Trebuchet MS",
    size: 100,
    color: "#ffffff",
    outline: "#17324d",
    outW: 8,
    bold: true,
    italic: false,
    shadow: true,
    align: "center",
    x: 640,
    y: 120,
    rot: 0,
    scale: 1,
    alpha: 1,
    ...fields,
  };
}

/** The canvas font for a text layer at output scale `k`. */
export function fontOf(t: Pick<TextLayer, "italic" | "bold" | "size" | "scale" | "font">, k = 1): string {
  const px = Math.max(4, t.size * t.scale * k);
  const family = t.font.includes(",") ? t.font : `"${t.font}", sans-serif`;
  return `${t.italic ? "italic " : ""}${t.bold ? "bold " : ""}${px}px ${family}`;
}

/** Where each line of a text layer goes around its centre (before turning), in output pixels. */
export function textLines(t: TextLayer, measure: (line: string) => number, k = 1) {
  const lines = t.text.split("\n");
  const lineH = 1.15 * t.size * t.scale * k;
  const out = t.outW * t.scale * k;
  const width = Math.max(0, ...lines.map(measure)) + out;
  const height = lines.length * lineH;
  const x = t.align === "left" ? -width / 2 + out / 2 : t.align === "right" ? width / 2 - out / 2 : 0;
  return { width, height, lineH, lines: lines.map((text, i) => ({ text, x, y: -height / 2 + lineH * (i + 0.5) })) };
}

/** Park–Miller numbers in [0, 1): the same design every time. */
export function parkMiller(seed: number): () => number {
  let s = (Math.abs(Math.floor(seed)) % 2147483646) + 1;
  return () => {
    s = (s * 16807) % 2147483647;
    return (s - 1) / 2147483646;
  };
}

/** Decorations leave the calm middle (where the teacher's words go) free, mostly. */
export function keepsCalm(x: number, y: number, random: () => number, confetti = false): boolean {
  if (x > 360 && x < 920 && y < 190) return random() >= (confetti ? 0.92 : 0.9);
  return true;
}

export interface Design {
  id: string;
  name: string;
  texts: TextLayer[];
}

export interface Pack {
  name: string;
  designs: Design[];
}

const T = (text: string, f: Partial<TextLayer> = {}) =>
  newText({ text, size: 104, x: 640, y: 110, color: "#ffffff", outline: "#17324d", outW: 8, bold: true, shadow: true, tpl: true, ...f });
const DARK = (text: string, f: Partial<TextLayer> = {}) => T(text, { color: "#17324d", outline: "#ffffff", ...f });

export const PACKS: Pack[] = [
  {
    name: "8 Seasons Pack",
    designs: [
      { id: "spring-blossoms", name: "Spring Blossoms", texts: [DARK("Spring", { color: "#c2306b", size: 120 })] },
      { id: "spring-meadow", name: "Spring Meadow", texts: [DARK("Hello Spring!", { color: "#2f7d32", size: 112 })] },
      { id: "summer-beach", name: "Summer Beach", texts: [T("Summer Fun", { outline: "#0b6fb8", size: 118 })] },
      { id: "summer-sunset", name: "Summer Sunset", texts: [T("Summer Vibes", { color: "#fff3c4", outline: "#5a1a5a", size: 116 })] },
      { id: "autumn-leaves", name: "Autumn Leaves", texts: [T("Autumn", { color: "#fff4dc", outline: "#8a3b12", size: 128 })] },
      { id: "autumn-harvest", name: "Autumn Harvest", texts: [T("Happy Fall!", { color: "#fff4dc", outline: "#7a3510", size: 124 })] },
      { id: "winter-snowfall", name: "Winter Snowfall", texts: [T("Winter Wonderland", { outline: "#1f4e79", size: 100 })] },
      { id: "winter-village", name: "Winter Village", texts: [T("Cozy Winter", { color: "#ffe9a8", outline: "#0b1e3f", size: 116 })] },
    ],
  },
  {
    name: "8 Holiday Greetings Pack",
    designs: [
      { id: "halloween", name: "Halloween", texts: [T("Happy Halloween!", { color: "#ffa21a", outline: "#1a0b2e", size: 104 })] },
      { id: "thanksgiving", name: "Thanksgiving", texts: [T("Happy Thanksgiving!", { color: "#fff4dc", outline: "#6b3210", size: 92 })] },
      { id: "christmas", name: "Christmas", texts: [T("Merry Christmas!", { outline: "#7a0f1d", size: 108 })] },
      { id: "new-year", name: "New Year", texts: [T("Happy New Year!", { color: "#ffd76a", outline: "#050b24", size: 112 })] },
      {
        id: "lunar-new-year",
        name: "Lunar New Year",
        texts: [
          T("Happy Lunar New Year!", { color: "#ffd76a", outline: "#6b0a0d", size: 88, y: 105 }),
          T("新年快乐", { color: "#ffd76a", outline: "#6b0a0d", size: 74, y: 200, font: CHINESE_FONTS }),
        ],
      },
      { id: "easter", name: "Easter", texts: [T("Happy Easter!", { color: "#ff6fa0", outline: "#ffffff", size: 116 })] },
      {
        id: "mid-autumn",
        name: "Mid-Autumn Festival",
        texts: [
          T("Happy Mid-Autumn Festival!", { color: "#ffe9a8", outline: "#07122e", size: 78, y: 96 }),
          T("中秋快乐", { color: "#ffe9a8", outline: "#07122e", size: 70, y: 186, font: CHINESE_FONTS }),
        ],
      },
    ],
  },
  {
    name: "8 Birthday Greetings Pack",
    designs: [
      {
        id: "balloons-blue",
        name: "Balloon Bash (Blue)",
        texts: [DARK("Happy Birthday!", { color: "#1f5fa8", size: 118 }), DARK("Make a wish!", { color: "#e07a00", size: 58, y: 190 })],
      },
      {
        id: "balloons-pink",
        name: "Balloon Bash (Pink)",
        texts: [T("Happy Birthday!", { outline: "#a01c66", size: 118 }), T("Make a wish!", { color: "#fff4c2", outline: "#a01c66", size: 58, y: 190, outW: 7 })],
      },
      { id: "confetti-party", name: "Confetti Party", texts: [T("Happy Birthday!", { outline: "#3b1f7a", size: 118 })] },
      { id: "birthday-cake", name: "Birthday Cake", texts: [DARK("Happy Birthday!", { color: "#c2306b", size: 118 })] },
      { id: "starry-night", name: "Starry Celebration", texts: [T("Happy Birthday!", { color: "#ffd76a", outline: "#0b1440", size: 118 })] },
      { id: "rainbow-party", name: "Rainbow Party", texts: [T("Happy Birthday!", { outline: "#5a3aa6", size: 118 })] },
      { id: "party-hats", name: "Party Hats", texts: [DARK("Happy Birthday!", { color: "#d2451e", size: 118 })] },
      { id: "gift-boxes", name: "Gift Boxes", texts: [DARK("Happy Birthday!", { color: "#7a3fc4", size: 118 })] },
    ],
  },
];

export function findDesign(id: string): Design | undefined {
  for (const p of PACKS) for (const d of p.designs) if (d.id === id) return d;
  return undefined;
}

/** A design's base replaces the last design's texts; the teacher's own texts and props stay. */
export function applyDesign(layers: Layer[], design: Design): Layer[] {
  return [...layers.filter((l) => !(l.type === "text" && l.tpl)), ...design.texts.map((t) => ({ ...t }))];
}

/** A copy 30 pixels right and down, no longer part of a design. */
export function duplicate(layer: Layer): Layer {
  const copy = { ...layer, x: layer.x + 30, y: layer.y + 30 };
  if (copy.type === "text") delete copy.tpl;
  return copy;
}

export interface Project {
  app: "Brindlemoss Studio";
  type: "background";
  version: 1;
  name: string;
  w: 1280;
  h: 720;
  base: Base;
  layers: Layer[];
}

/** The project file: an image base keeps its data address and fit, props their data address. */
export function toProject(name: string, base: Base, layers: Layer[]): Project {
  const savedBase: Base = base.type === "image" ? { type: "image", dataURL: base.dataURL, fit: base.fit } : base;
  const saved = layers.map((l): Layer => {
    if (l.type === "prop") {
      const { picture: _picture, ...rest } = l;
      return rest;
    }
    return { ...l };
  });
  return { app: "Brindlemoss Studio", type: "background", version: 1, name: name || "My background", w: W, h: H, base: savedBase, layers: saved };
}

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const str = (v: unknown, d: string) => (typeof v === "string" ? v : d);
const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);

/** A project's picture that is not a PNG, JPEG or WebP data address; the project is not opened. */
export class ProjectPictureError extends Error {
  constructor() {
    super("a picture in it is not a PNG, JPEG or WebP picture");
  }
}

/** A text layer from a file: every field of the wrong type takes the new layer's default. */
function readText(l: Record<string, unknown>): TextLayer {
  const d = newText();
  const t: TextLayer = {
    type: "text",
    text: str(l.text, d.text),
    font: str(l.font, d.font),
    size: num(l.size, d.size),
    color: str(l.color, d.color),
    outline: str(l.outline, d.outline),
    outW: num(l.outW, d.outW),
    bold: bool(l.bold, d.bold),
    italic: bool(l.italic, d.italic),
    shadow: bool(l.shadow, d.shadow),
    align: l.align === "left" || l.align === "right" || l.align === "center" ? l.align : d.align,
    x: num(l.x, d.x),
    y: num(l.y, d.y),
    rot: num(l.rot, d.rot),
    scale: num(l.scale, d.scale),
    alpha: num(l.alpha, d.alpha),
  };
  if (l.tpl === true) t.tpl = true;
  return t;
}

/**
 * A stored project read back: a missing fit is "cover", layers take the defaults of the fields
 * they lack or hold in another type; null when it is no project. Throws `ProjectPictureError`
 * for a picture that is not a PNG, JPEG or WebP data address.
 */
export function fromProject(value: unknown): { name: string; base: Base; layers: Layer[] } | null {
  if (!isObj(value)) return null;
  const rawBase = isObj(value.base) ? value.base : {};
  let base: Base = START_BASE;
  if (rawBase.type === "color" && typeof rawBase.color === "string") base = { type: "color", color: rawBase.color };
  else if (rawBase.type === "gradient") base = { type: "gradient", c1: str(rawBase.c1, "#2b6cb0"), c2: str(rawBase.c2, "#f4b942") };
  else if (rawBase.type === "template" && typeof rawBase.id === "string" && findDesign(rawBase.id)) base = { type: "template", id: rawBase.id };
  else if (rawBase.type === "image") {
    if (!isPictureData(rawBase.dataURL)) throw new ProjectPictureError();
    base = { type: "image", dataURL: rawBase.dataURL, fit: rawBase.fit === "contain" ? "contain" : "cover" };
  }
  const layers: Layer[] = [];
  for (const l of Array.isArray(value.layers) ? value.layers : []) {
    if (!isObj(l)) continue;
    if (l.type === "text") layers.push(readText(l));
    else if (l.type === "prop") {
      if (!isPictureData(l.dataURL)) throw new ProjectPictureError();
      layers.push({
        type: "prop",
        name: str(l.name, ""),
        dataURL: l.dataURL,
        baseW: num(l.baseW, 280),
        x: num(l.x, 640),
        y: num(l.y, 400),
        rot: num(l.rot, 0),
        scale: num(l.scale, 1),
        flip: l.flip === true,
        alpha: num(l.alpha, 1),
      });
    }
  }
  return { name: str(value.name, ""), base, layers };
}
