// The props tool's rules: display names, favourites, recently used props, remembered mask offsets
// and the distortion effects.

import { own_entry, put_entry } from "../plain";
import { address_file_name } from "../../../shared/content_address";
import { kept_address } from "../../../shared/library_address";

export const FAVOURITES_KEY = "qvcam.favoriteProps";
export const RECENT_KEY = "qvcam.recentProps";
export const MASK_DY_KEY = "qvcam.maskDy";

/** The name of a prop picture as the teacher reads it. */
export function propDisplayName(address: string): string {
  if (address.startsWith("data:") || address.startsWith("blob:")) return "My picture";
  const file = address_file_name(address);
  const dot = file.lastIndexOf(".");
  const stem = (dot >= 0 ? file.slice(0, dot) : file)
    .replace(/[-_]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();
  return stem ? stem[0].toUpperCase() + stem.slice(1) : "Prop";
}

/** Two moving props whose pictures only read well filling their tile; every other picture fits inside it. */
const FILL_THE_CELL = new Set(["moving:chomping dentures", "moving:walking mummy"]);
export const fillsCell = (id: string) => FILL_THE_CELL.has(id);

/** A stored list of ids: only texts count. */
export function readIds(text: string | undefined, limit: number): string[] {
  try {
    const v = JSON.parse(text ?? "[]");
    return Array.isArray(v) ? v.filter((x): x is string => typeof x === "string").slice(0, limit) : [];
  } catch {
    return [];
  }
}

/** Starring a prop: removing takes it out, adding appends it; 60 at most. */
export function toggleFavourite(list: string[], id: string): string[] {
  return list.includes(id) ? list.filter((x) => x !== id) : [...list, id].slice(0, 60);
}

/** A stamped prop goes first in the recently used list, nine at most. */
export function pushRecent(list: string[], id: string): string[] {
  return [id, ...list.filter((x) => x !== id)].slice(0, 9);
}

/** The remembered mask offsets by kept address (one stored with a run's port counts for it). */
export function readMaskDy(text: string | undefined): Record<string, number> {
  try {
    const v = JSON.parse(text ?? "{}");
    if (!v || typeof v !== "object" || Array.isArray(v)) return {};
    const out: Record<string, number> = {};
    for (const [k, n] of Object.entries(v)) {
      const x = typeof n === "number" && Number.isFinite(n) ? n : 0;
      put_entry(out, kept_address(k), Math.min(1, Math.max(-1, x)));
    }
    return out;
  } catch {
    return {};
  }
}

/** The stored offsets with a new one, or null when nothing needs writing. */
export function rememberMaskDy(stored: Record<string, number>, src: string, value: number): Record<string, number> | null {
  const v = Math.round(Math.min(1, Math.max(-1, value)) * 1000) / 1000;
  if (Math.abs(v - (own_entry(stored, src) ?? 0)) < 0.0005) return null;
  const next = { ...stored };
  if (v === 0) delete next[src];
  else put_entry(next, src, v);
  return next;
}

export interface Distortion {
  id: string;
  name: string;
  tile: string;
  hint: string;
}

export const DISTORTIONS: Distortion[] = [
  ["bw", "Black and white", "black-and-white", "Turns you and your background black and white"],
  ["matrix", "Matrix code", "matrix-code", "Green code falls over the picture"],
  ["snow", "Snow falling", "snow", "Snow falls around you and on you"],
  ["rain", "Raining", "rain", "Rain falls around you, with lightning now and then"],
  ["fog", "Fog", "fog", "Fog drifts in front of you and around you"],
  [
    "mirror",
    "Mirror image",
    "mirror-image",
    "Step to the side and a mirrored you appears; come back to the middle and you are one again (with a green screen or Automatic)",
  ],
  ["leaves", "Windy fall leaves", "autumn-leaves", "Fall leaves blow across the picture"],
  ["confetti", "Confetti", "confetti", "Colorful confetti falls: celebrate a right answer"],
  ["underwater", "Underwater", "underwater", "The picture gently wobbles, like under water"],
  ["bubbles", "Floating bubbles", "bubbles", "Shiny bubbles float up"],
  ["twister", "Desert storm", "desert-storm", "Twisters spin on both sides, dark clouds drift past, dust blows and lightning flashes"],
  [
    "fireworks",
    "Fireworks",
    "fireworks",
    "Glowing rockets shoot up and burst into colorful hearts, stars and showers, with confetti and sparkle falling. Your picture stays bright. Celebrate!",
  ],
].map(([id, name, tile, hint]) => ({ id, name, hint, tile: `/effects/${tile}.webp` }));

export function toggleEffect(effects: string[], id: string): string[] {
  return effects.includes(id) ? effects.filter((e) => e !== id) : [...effects, id];
}

/** Props and distortions on the picture, as the Clear Props button counts them. */
export const onPictureCount = (s: { props: unknown[]; effects: unknown[] }) => s.props.length + s.effects.length;
