// The green screen tool's rules: the key colour, min/max pairs and the slider reset.

import { rgbToHsl } from "../pipeline/compose_math";
import type { Rgb, Scene } from "../scene/record";

const within = (v: number) => Math.min(100, Math.max(0, Math.round(v)));

/** The scene members a chosen key colour sets. */
export function keyColour(c: Rgb): Partial<Scene> {
  const rgb = { r: c.r | 0, g: c.g | 0, b: c.b | 0 };
  const { h, s, l } = rgbToHsl(rgb.r, rgb.g, rgb.b);
  return {
    chromaColor: rgb,
    hslHue: Math.round(h) % 360,
    hslSatMin: within(Math.min(30, s - 15)),
    hslSatMax: 100,
    hslLightMin: within(Math.min(12, l - 23)),
    hslLightMax: within(Math.max(85, l + 17)),
  };
}

export const DEFAULT_GREEN: Rgb = { r: 0, g: 177, b: 64 };

export function hexOf(c: Rgb): string {
  return `#${[c.r, c.g, c.b].map((v) => Math.min(255, Math.max(0, v | 0)).toString(16).padStart(2, "0")).join("")}`;
}

/** A six-digit hex colour as {r, g, b}, or null. */
export function rgbOf(hex: string): Rgb | null {
  const m = /^#?([0-9a-f]{6})$/i.exec(hex.trim());
  if (!m) return null;
  const n = parseInt(m[1], 16);
  return { r: (n >> 16) & 255, g: (n >> 8) & 255, b: n & 255 };
}

export type Pair = ["hslSatMin", "hslSatMax"] | ["hslLightMin", "hslLightMax"] | ["yuvLumaMin", "yuvLumaMax"];

/** Moving one end of a min/max pair: min never passes max. */
export function movePair(scene: Scene, pair: Pair, end: "min" | "max", value: number): Partial<Scene> {
  const [lo, hi] = pair;
  if (end === "min") return { [lo]: Math.min(value, scene[hi]) };
  return { [hi]: Math.max(value, scene[lo]) };
}

/** Every slider back to its start; the colour, the hue and the mode stay. */
export const RESET_SLIDERS: Partial<Scene> = {
  chromaThreshold: 90,
  chromaSmoothness: 40,
  chromaSpill: 50,
  chromaTrim: 1,
  hslRange: 70,
  hslSatMin: 30,
  hslSatMax: 100,
  hslLightMin: 12,
  hslLightMax: 85,
  yuvThreshold: 55,
  yuvSoftness: 20,
  yuvLumaMin: 5,
  yuvLumaMax: 95,
};

export const TRIM_NAMES = ["Off", "Thin", "Medium", "Thick"];
