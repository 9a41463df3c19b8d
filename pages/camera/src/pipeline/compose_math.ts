// The compositor's arithmetic over plain numbers and typed arrays: placement of the webcam
// picture, the colour key's alpha, spill, trim and softening, the banner and clock layout and the
// frames of moving props. Kept apart from the canvas so it runs without a browser.

import type { Banner, Clock, CropBox, Rgb, Scene } from "../scene/record";
import { clamp, decode, own_entry } from "../plain";
import { address_file_name } from "../../../shared/content_address";
import { animation_of, moving_catalogue } from "../catalogue/catalogue";

export const W = 1280;
export const H = 720;

/** The pixel of a picture point in the colour picker's 320x180 copy of the webcam picture. */
export function colourPixel(x: number, y: number): [number, number] {
  return [clamp(Math.round((x * 320) / W), 0, 319), clamp(Math.round((y * 180) / H), 0, 179)];
}
export const EMPTY = "#0f172a";

export interface Placement {
  dx: number;
  dy: number;
  dw: number;
  dh: number;
  scale: number;
}


/** Where the webcam picture lands in the 1280x720 picture. */
export function placement(
  width: number,
  height: number,
  zoom: number,
  panX: number,
  panY: number,
  cropBox: CropBox | null,
): Placement {
  const cover = Math.max(W / width, H / height);
  if (cropBox) {
    const bw = Math.max(1, cropBox.w * width);
    const bh = Math.max(1, cropBox.h * height);
    const scale = Math.min(W / bw, H / bh, 3 * cover);
    const dw = width * scale;
    const dh = height * scale;
    return { dx: W / 2 - (cropBox.x + cropBox.w / 2) * dw, dy: H / 2 - (cropBox.y + cropBox.h / 2) * dh, dw, dh, scale };
  }
  const z = Number.isFinite(zoom) ? Math.max(1, zoom) : 1;
  const px = Number.isFinite(panX) ? clamp(panX, -1, 1) : 0;
  const py = Number.isFinite(panY) ? clamp(panY, -1, 1) : 0;
  const scale = cover * z;
  const dw = width * scale;
  const dh = height * scale;
  return {
    dx: (W - dw) / 2 + px * Math.max(0, (dw - W) / 2),
    dy: (H - dh) / 2 + py * Math.max(0, (dh - H) / 2),
    dw,
    dh,
    scale,
  };
}

export function scenePlacement(scene: Pick<Scene, "zoom" | "panX" | "panY" | "cropBox">, width: number, height: number): Placement {
  return placement(width, height, scene.zoom, scene.panX, scene.panY, scene.cropBox);
}

/** The crop box's own rectangle in the picture, used as a clip. */
export function cropClip(p: Placement, box: CropBox): { x: number; y: number; w: number; h: number } {
  return { x: p.dx + box.x * p.dw, y: p.dy + box.y * p.dh, w: box.w * p.dw, h: box.h * p.dh };
}

/** The CSS filter for the teacher's colour, or none when all three are at 100. */
export function colorFilter(c: Scene["color"]): string {
  if (c.brightness === 100 && c.contrast === 100 && c.saturation === 100) return "none";
  return `brightness(${c.brightness}%) contrast(${c.contrast}%) saturate(${c.saturation}%)`;
}

export const blurScale = (strength: number) => clamp(strength / 50, 0.2, 2);

// --- colour ---

export function rgbToHsl(r: number, g: number, b: number): { h: number; s: number; l: number } {
  const R = r / 255;
  const G = g / 255;
  const B = b / 255;
  const max = Math.max(R, G, B);
  const min = Math.min(R, G, B);
  const l = (max + min) / 2;
  const d = max - min;
  if (d === 0) return { h: 0, s: 0, l: l * 100 };
  const s = d / (1 - Math.abs(2 * l - 1));
  let h: number;
  if (max === R) h = ((G - B) / d) % 6;
  else if (max === G) h = (B - R) / d + 2;
  else h = (R - G) / d + 4;
  h *= 60;
  if (h < 0) h += 360;
  return { h, s: s * 100, l: l * 100 };
}

/** The pure colour of a hue: full saturation, half lightness. */
export function hueColor(hue: number): Rgb {
  const h = (((hue % 360) + 360) % 360) / 60;
  const x = 1 - Math.abs((h % 2) - 1);
  const [r, g, b] = h < 1 ? [1, x, 0] : h < 2 ? [x, 1, 0] : h < 3 ? [0, 1, x] : h < 4 ? [0, x, 1] : h < 5 ? [x, 0, 1] : [1, 0, x];
  return { r: Math.round(r * 255), g: Math.round(g * 255), b: Math.round(b * 255) };
}

export interface KeyInfo {
  color: Rgb;
  /** Channel index 0 red, 1 green, 2 blue. */
  dominant: number;
  pure: boolean;
  limit: number;
}

export function keyInfo(scene: Pick<Scene, "chromaMode" | "chromaColor" | "hslHue">): KeyInfo {
  const color = scene.chromaMode === "hsl" ? hueColor(scene.hslHue) : scene.chromaColor;
  const c = [color.r, color.g, color.b];
  const dominant = c[1] >= c[0] && c[1] >= c[2] ? 1 : c[2] >= c[0] ? 2 : 0;
  const others = Math.max(c[(dominant + 1) % 3], c[(dominant + 2) % 3]);
  return { color, dominant, pure: c[dominant] > others, limit: clamp((c[dominant] - others) * 0.25, 6, 28) };
}

const yuvU = (r: number, g: number, b: number) => -0.169 * r - 0.331 * g + 0.5 * b;
const yuvV = (r: number, g: number, b: number) => 0.5 * r - 0.419 * g - 0.081 * b;
const luma = (r: number, g: number, b: number) => 0.299 * r + 0.587 * g + 0.114 * b;

/** Alpha per pixel of RGBA pixels: 255 keeps the person, 0 shows what is behind. */
export function keyAlpha(rgba: Uint8ClampedArray | Uint8Array, scene: Scene): Uint8Array {
  const n = rgba.length >> 2;
  const alpha = new Uint8Array(n);
  const key = keyInfo(scene);
  const { r: kr, g: kg, b: kb } = key.color;
  const dom = key.dominant;
  const o1 = (dom + 1) % 3;
  const o2 = (dom + 2) % 3;
  const qualifies = (i: number) => !key.pure || rgba[i + dom] - Math.max(rgba[i + o1], rgba[i + o2]) > key.limit;

  if (scene.chromaMode === "classic") {
    const thr = scene.chromaThreshold;
    const soft = Math.max(1, scene.chromaSmoothness);
    for (let p = 0, i = 0; p < n; p++, i += 4) {
      if (!qualifies(i)) {
        alpha[p] = 255;
        continue;
      }
      const dr = rgba[i] - kr;
      const dg = rgba[i + 1] - kg;
      const db = rgba[i + 2] - kb;
      const d = Math.sqrt(dr * dr + dg * dg + db * db);
      const g = rgba[i + dom] - Math.max(rgba[i + o1], rgba[i + o2]);
      if (d < thr || (key.pure && g > 0.35 * thr)) alpha[p] = 0;
      else if (d < thr + soft) alpha[p] = Math.round(((d - thr) / soft) * 255);
      else alpha[p] = 255;
    }
    return alpha;
  }

  if (scene.chromaMode === "hsl") {
    for (let p = 0, i = 0; p < n; p++, i += 4) {
      const { h, s, l } = rgbToHsl(rgba[i], rgba[i + 1], rgba[i + 2]);
      const raw = Math.abs(h - scene.hslHue) % 360;
      const hd = raw > 180 ? 360 - raw : raw;
      const y = Math.max(
        (hd - scene.hslRange / 2) / 8,
        (scene.hslSatMin - s) / 5,
        (s - scene.hslSatMax) / 5,
        (scene.hslLightMin - l) / 5,
        (l - scene.hslLightMax) / 5,
      );
      alpha[p] = y <= 0 ? 0 : y >= 1 ? 255 : Math.round(255 * y);
    }
    return alpha;
  }

  const ku = yuvU(kr, kg, kb);
  const kv = yuvV(kr, kg, kb);
  const thr = scene.yuvThreshold;
  const soft = Math.max(1, scene.yuvSoftness);
  const lo = (scene.yuvLumaMin / 100) * 255;
  const hi = (scene.yuvLumaMax / 100) * 255;
  for (let p = 0, i = 0; p < n; p++, i += 4) {
    const r = rgba[i];
    const g = rgba[i + 1];
    const b = rgba[i + 2];
    let keep = 1;
    if (qualifies(i)) {
      const du = yuvU(r, g, b) - ku;
      const dv = yuvV(r, g, b) - kv;
      const c = Math.sqrt(du * du + dv * dv);
      keep = c < thr ? 0 : c < thr + soft ? (c - thr) / soft : 1;
    }
    const y = luma(r, g, b);
    const x = clamp(Math.max(lo - y, y - hi) / 8, 0, 1);
    alpha[p] = Math.round(Math.max(keep, x) * 255);
  }
  return alpha;
}

/** Takes the key colour's cast off the person; edge pixels lose it entirely. In place. */
export function removeSpill(rgba: Uint8ClampedArray | Uint8Array, alpha: Uint8Array, dominant: number, spill: number): void {
  const s = spill / 100;
  if (s <= 0) return;
  const o1 = (dominant + 1) % 3;
  const o2 = (dominant + 2) % 3;
  for (let p = 0, i = 0; p < alpha.length; p++, i += 4) {
    const a = alpha[p];
    if (a === 0) continue;
    const e = rgba[i + dominant] - Math.max(rgba[i + o1], rgba[i + o2]);
    if (e > 0) rgba[i + dominant] = Math.round(rgba[i + dominant] - e * s);
    if (a < 250) {
      const mean = (rgba[i + o1] + rgba[i + o2]) / 2;
      if (rgba[i + dominant] > mean) rgba[i + dominant] = Math.round(mean);
    }
  }
}

/** Minimum over a (2r+1) square, in two passes, the square cut at the picture's edge. */
export function erode(alpha: Uint8Array, width: number, height: number, r: number): Uint8Array {
  if (r <= 0) return alpha;
  const tmp = new Uint8Array(alpha.length);
  const out = new Uint8Array(alpha.length);
  for (let y = 0; y < height; y++) {
    const row = y * width;
    for (let x = 0; x < width; x++) {
      let m = 255;
      for (let k = Math.max(0, x - r); k <= Math.min(width - 1, x + r); k++) m = Math.min(m, alpha[row + k]);
      tmp[row + x] = m;
    }
  }
  for (let x = 0; x < width; x++) {
    for (let y = 0; y < height; y++) {
      let m = 255;
      for (let k = Math.max(0, y - r); k <= Math.min(height - 1, y + r); k++) m = Math.min(m, tmp[k * width + x]);
      out[y * width + x] = m;
    }
  }
  return out;
}

/** Box mean over a (2r+1) square, edges clamped. */
export function boxBlur(alpha: Uint8Array, width: number, height: number, r: number): Uint8Array {
  if (r <= 0) return alpha;
  const span = 2 * r + 1;
  const tmp = new Float32Array(alpha.length);
  const out = new Uint8Array(alpha.length);
  const at = (v: number, n: number) => (v < 0 ? 0 : v >= n ? n - 1 : v);
  for (let y = 0; y < height; y++) {
    const row = y * width;
    let sum = 0;
    for (let k = -r; k <= r; k++) sum += alpha[row + at(k, width)];
    for (let x = 0; x < width; x++) {
      tmp[row + x] = sum / span;
      sum += alpha[row + at(x + r + 1, width)] - alpha[row + at(x - r, width)];
    }
  }
  for (let x = 0; x < width; x++) {
    let sum = 0;
    for (let k = -r; k <= r; k++) sum += tmp[at(k, height) * width + x];
    for (let y = 0; y < height; y++) {
      out[y * width + x] = Math.round(sum / span);
      sum += tmp[at(y + r + 1, height) * width + x] - tmp[at(y - r, height) * width + x];
    }
  }
  return out;
}

/** Share of person: every third alpha above 128. */
export function presence(alpha: Uint8Array): number {
  let n = 0;
  let on = 0;
  for (let i = 0; i < alpha.length; i += 3) {
    n += 1;
    if (alpha[i] > 128) on += 1;
  }
  return n ? on / n : 0;
}

/** The whole key: alpha, spill taken off the pixels (in place), trim and softening. */
export function keyPicture(rgba: Uint8ClampedArray | Uint8Array, width: number, height: number, scene: Scene): Uint8Array {
  let alpha = keyAlpha(rgba, scene);
  removeSpill(rgba, alpha, keyInfo(scene).dominant, scene.chromaSpill);
  alpha = erode(alpha, width, height, scene.chromaTrim);
  if (scene.chromaMode !== "classic" && scene.chromaSmoothness > 0) {
    alpha = boxBlur(alpha, width, height, Math.max(1, Math.ceil(scene.chromaSmoothness / 25)));
  }
  return alpha;
}

/** The scene fields a colour picked from the webcam sets. */
export function pickedKey(c: Rgb): Partial<Scene> {
  const hsl = rgbToHsl(c.r, c.g, c.b);
  const s = clamp(Math.round(hsl.s), 0, 100);
  const l = clamp(Math.round(hsl.l), 0, 100);
  return {
    chromaColor: { r: c.r, g: c.g, b: c.b },
    hslHue: Math.round(hsl.h),
    hslSatMax: 100,
    hslSatMin: Math.min(30, s - 15),
    hslLightMin: Math.min(12, l - 23),
    hslLightMax: Math.max(85, l + 17),
  };
}

// --- banner and clock ---

export function bannerLines(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((l) => l.replace(/\s+/g, " ").trim())
    .filter((l) => l !== "")
    .slice(0, 2);
}

export function bannerBar(b: Pick<Banner, "fontSize" | "position">): { y: number; height: number } {
  const height = 2 * b.fontSize + 44;
  return { y: b.position === "top" ? 0 : H - 24 - height, height };
}

export function bannerFont(b: Pick<Banner, "fontSize" | "fontFamily">, size = 2 * b.fontSize): string {
  const weight = /patrick hand/i.test(b.fontFamily) ? "normal" : "bold";
  return `${weight} ${size}px ${b.fontFamily}`;
}

/** Two-line size for a static banner: the size and whether two lines fit, by the wider line at the trial size. */
export function twoLineSize(fontSize: number, widerAtSize: (size: number) => number): number | null {
  const full = 2 * fontSize;
  let e = 0.62 * full;
  const wide = widerAtSize(e);
  if (wide > 1184) e = (e * 1184) / wide;
  return e >= 0.4 * full ? e : null;
}

export const SCROLL_PX_PER_MS = 0.144;
export const scrollPeriod = (textWidth: number) => textWidth + 96 + 192;

/** Width of a clock text with digits all as wide as "0", ":" 0.42 of it and a blank 0.5 of it. */
export function clockTextWidth(text: string, zeroWidth: number, otherWidth: (ch: string) => number): number {
  let w = 0;
  for (const ch of text) {
    if (ch >= "0" && ch <= "9") w += zeroWidth;
    else if (ch === ":") w += 0.42 * zeroWidth;
    else if (ch === " ") w += 0.5 * zeroWidth;
    else w += otherWidth(ch);
  }
  return w;
}

export function clockBox(
  clock: Pick<Clock, "size" | "spot">,
  banner: Pick<Banner, "enabled" | "text" | "fontSize" | "position">,
  textWidth: number,
): { x: number; y: number; w: number; h: number; radius: number } {
  const w = textWidth + 2 * clock.size;
  const h = 3 * clock.size;
  const col = clock.spot[1];
  const x = col === "l" ? 28 : col === "r" ? W - 28 - w : (W - w) / 2;
  const top = clock.spot[0] === "t";
  let y = top ? 28 : 692 - h;
  const bannerOn = banner.enabled && bannerLines(banner.text).length > 0;
  if (bannerOn && (banner.position === "top") === top) {
    const shift = bannerBar(banner).height + 24;
    y += top ? shift : -shift;
  }
  return { x, y, w, h, radius: 0.28 * h };
}

/** A done countdown flashes red in every other half second. */
export const clockFlashes = (now: number) => Math.floor(now / 500) % 2 === 0;

// --- moving props ---

export interface Animation {
  frames: string[];
  fps: number;
}

const PARROT = [1, 1, 1, 1, 1, 1, 1, 1, 2, 3, 3, 3, 3, 3, 3, 3, 4, 1, 1, 1, 5, 1, 1, 1, 1, 6, 6, 1, 1, 7, 7, 7, 7, 8];
const GENIE = (() => {
  const order = [1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6];
  const sevens = (n: number) => order.push(...Array<number>(n).fill(7));
  sevens(12);
  order.push(8);
  sevens(11);
  order.push(10);
  sevens(11);
  order.push(8);
  sevens(10);
  order.push(10);
  return order;
})();

/** Fixed frame orders of some built-in moving props, by name. */
export const FRAME_ORDERS: Record<string, number[]> = {
  "real parrot shoulder": PARROT,
  "real parrot left shoulder": PARROT,
  "genie lamp": GENIE,
};

/** The built-in catalogue's moving props: name to frame count and rate (filled by the catalogue). */
export type MovingCatalogue = Record<string, { frames: number; fps: number }>;

const MOVING = /^(.*\/props\/moving\/)(.+)-1\.webp$/;
const FLASH = "space helmet flashing lights";

/** The frame addresses and rate of a moving prop, or null for a still picture. */
/** Pack animations registered by frame lists: a fixed record, or the page's live registry. */
export type Registered = Record<string, Animation> | ((src: string) => Animation | null | undefined);

export function animationOf(src: string, catalogue: MovingCatalogue, registered: Registered): Animation | null {
  const reg = typeof registered === "function" ? registered(src) : own_entry(registered, src);
  if (reg && reg.frames.length >= 2) return { frames: reg.frames.slice(0, 16), fps: clamp(reg.fps || 8, 1, 30) };
  const m = MOVING.exec(src);
  if (m) {
    const [, folder, name] = m;
    // The tables hold plain names; the address may carry them percent-encoded ("genie%20lamp").
    // The name is a file's: a picture named "constructor-1.webp" has no frame order or entry.
    const plain = decode(name);
    const order = own_entry(FRAME_ORDERS, plain);
    const entry = own_entry(catalogue, plain);
    const count = order ? Math.max(...order) : (entry?.frames ?? 0);
    if (count < 2) return null;
    const frame = (n: number) => (n === 1 ? src : `${folder}${name}-${n}.webp`);
    const frames = order ? order.map(frame) : Array.from({ length: count }, (_, i) => frame(i + 1));
    return { frames, fps: entry?.fps ?? 8 };
  }
  if (decode(src).includes(`/${FLASH}`) && /\.(webp|png)$/.test(src)) {
    const base = src.slice(0, src.indexOf("/props/") + 1);
    return {
      frames: [src, ...[2, 3, 4].map((n) => `${base}props/flash/${FLASH}-${n}.webp`)],
      fps: 1000 / 330,
    };
  }
  return null;
}

let builtInMoving: MovingCatalogue | null = null;

/**
 * A prop's animation as the class sees it: by default the built-in moving props and the packs'
 * animations registered so far (packs register theirs while the library loads, after the start).
 */
export function propAnimation(src: string, given: { catalogue?: MovingCatalogue; animations?: Registered } = {}): Animation | null {
  return animationOf(src, given.catalogue ?? (builtInMoving ??= moving_catalogue()), given.animations ?? animation_of);
}

/** The frame shown t ms after every frame was loaded. */
export function frameAt(animation: Animation, t: number): number {
  return Math.floor((Math.max(0, t) * animation.fps) / 1000) % animation.frames.length;
}

/** The file name a prop's gap report names. */
export function fileName(src: string): string {
  return address_file_name(src) || src.slice(0, 40);
}
