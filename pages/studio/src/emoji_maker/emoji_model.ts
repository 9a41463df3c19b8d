// The emoji maker's choices: feelings, skins, the worn things the art folder lists, and the
// geometry that fits a beard under each feeling's nose. Pure: the drawing is in emoji_draw.ts.

import { cutText } from "../shell/util";

export interface Feeling {
  key: string;
  label: string;
  /** The feeling's part of a picture name. */
  file: string;
}

const FEELING_LABELS: [string, string?][] = [
  ["Happy"], ["Excited"], ["Laughing"], ["Silly"], ["Love", "In love"], ["Cool"], ["Proud"], ["Surprised"],
  ["Scared"], ["Worried"], ["Sad"], ["Crying"], ["Angry"], ["Sleepy"], ["Hungry"], ["Thirsty"], ["Sick"],
  ["Hot"], ["Cold"], ["Bored"], ["Confused"], ["Shy"],
];

export const FEELINGS: Feeling[] = FEELING_LABELS.map(([key, label]) => ({
  key,
  label: label ?? key,
  file: key === "Love" ? "in-love" : key.toLowerCase(),
}));

export interface Skin {
  label: string;
  colour: string;
  key: string;
}

export const SKINS: Skin[] = [
  { label: "Classic yellow", colour: "#ffcc33", key: "yellow" },
  { label: "Skin tone 1", colour: "#f6d6b8", key: "s1" },
  { label: "Skin tone 2", colour: "#e9b98f", key: "s2" },
  { label: "Skin tone 3", colour: "#c98d5f", key: "s3" },
  { label: "Skin tone 4", colour: "#8d5a3b", key: "s4" },
  { label: "Skin tone 5", colour: "#5b3a29", key: "s5" },
];

/** Where a skin's face is missing, the first of these of the same feeling stands in. */
const SKIN_FALLBACK = ["yellow", "s2", "s1", "s3", "s4", "s5"];

export interface EmojiState {
  emotion: string;
  color: string;
  artHair: string;
  artHairColor: string;
  artBeard: string;
  artBeardColor: string;
  artEar: string;
  artGlasses: string;
  artHat: string;
  artMask: string;
  artMustache: string;
  nose: string;
  ears: string;
  eyeColor: string;
  hair: string;
  hairColor: string;
  blush: boolean;
  freckles: boolean;
}

export const DEFAULT_EMOJI: EmojiState = {
  emotion: "Happy",
  color: "#ffcc33",
  artHair: "none",
  artHairColor: "brown",
  artBeard: "none",
  artBeardColor: "brown",
  artEar: "none",
  artGlasses: "none",
  artHat: "none",
  artMask: "none",
  artMustache: "none",
  nose: "none",
  ears: "none",
  eyeColor: "dark",
  hair: "none",
  hairColor: "#4a2f1d",
  blush: false,
  freckles: false,
};

export const CARTOON = {
  ears: ["none", "round", "elf", "cat", "bear", "bunny"],
  noses: ["none", "dot", "button", "pointy", "pig", "clown"],
  eyeColors: ["dark", "#7a4a1e", "#3f8fe0", "#3aa05a", "#a07a2a", "#8a96a3"],
  hair: ["none", "boy-short", "boy-spiky", "boy-curly", "boy-side", "girl-long", "girl-pigtails", "girl-bob", "girl-bun"],
  hairColors: ["#1d1a1a", "#4a2f1d", "#7a4a2a", "#e6c15a", "#b5472a", "#9a9a9a", "#3a6fd8"],
};

export const PICTURE_SIDE = 1500;
/** The head's centre in the finished pictures. */
export const ART_HEAD = { x: 750, y: 825 };
/** The faces' eye ovals as fractions of the side. */
export const EYE_OVALS = [
  { x: 0.365, y: 0.505, rx: 0.105, ry: 0.085 },
  { x: 0.635, y: 0.505, rx: 0.105, ry: 0.085 },
];
/** Hair styles whose bangs can cover an eye: the face's own eyes are drawn again over them. */
export const BANGS_OVER_EYES = new Set(["bob", "wavy"]);

const BEARD_TOPS: Record<string, number> = { shy: 1064, bored: 1027, sick: 1024, cold: 1021, confused: 1000 };

export function feelingOf(key: string): Feeling {
  return FEELINGS.find((f) => f.key === key) ?? FEELINGS[0];
}

export function skinOf(colour: string): Skin | undefined {
  return SKINS.find((s) => s.colour.toLowerCase() === colour.toLowerCase());
}

/** The names manifest.json lists; anything not a list of texts lists nothing. */
export function listedPictures(manifest: unknown): Set<string> {
  const files = (manifest as { files?: unknown } | null)?.files;
  return new Set(Array.isArray(files) ? files.filter((f): f is string => typeof f === "string") : []);
}

/** The finished face picture for a feeling and skin colour, or null: draw the cartoon face. */
export function facePicture(feeling: Feeling, colour: string, listed: Set<string>): string | null {
  const own = skinOf(colour)?.key;
  for (const key of own ? [own, ...SKIN_FALLBACK] : SKIN_FALLBACK) {
    const name = `feeling__${feeling.file}__${key}`;
    if (listed.has(name)) return name;
  }
  return null;
}

export type Kind = "hair" | "beard" | "ear" | "glasses" | "hat" | "mask" | "mustache";

export interface ArtOptions {
  /** Style → its colours, in manifest order (hair and beards). */
  hair: Map<string, string[]>;
  beard: Map<string, string[]>;
  /** Whole picture names (the others). */
  ear: string[];
  glasses: string[];
  hat: string[];
  mask: string[];
  mustache: string[];
}

/** What the "Make it you" lists offer, from the listed pictures. */
export function artOptions(listed: Set<string>): ArtOptions {
  const options: ArtOptions = { hair: new Map(), beard: new Map(), ear: [], glasses: [], hat: [], mask: [], mustache: [] };
  for (const name of [...listed].sort()) {
    const parts = name.split("__");
    const kind = parts[0] as Kind;
    if ((kind === "hair" || kind === "beard") && parts.length >= 3) {
      if (parts[3] === "back") continue;
      const colours = options[kind].get(parts[1]) ?? [];
      if (!colours.includes(parts[2])) colours.push(parts[2]);
      options[kind].set(parts[1], colours);
    } else if (kind === "ear" || kind === "glasses" || kind === "hat" || kind === "mask" || kind === "mustache") {
      if (parts.length >= 2) options[kind].push(name);
    }
  }
  return options;
}

/** An option's words: the name's parts after the first, hyphens as spaces, a capital first letter. */
export function optionLabel(name: string): string {
  const words = name.split("__").slice(1).join(" ").replace(/-/g, " ");
  return words.charAt(0).toUpperCase() + words.slice(1);
}

/** A new hair (or beard) style keeps its colour when the style has it, else takes its first. */
export function styleColour(styles: Map<string, string[]>, style: string, colour: string): string {
  const colours = styles.get(style) ?? [];
  return colours.includes(colour) ? colour : (colours[0] ?? colour);
}

/** The row a feeling's beard starts at (its lower nose), or 0. */
export function beardTop(feeling: Feeling): number {
  return BEARD_TOPS[feeling.file] ?? 0;
}

/** How far a mustache or goatee moves down under a lower nose. */
export function beardShift(feeling: Feeling): number {
  const top = beardTop(feeling);
  return top ? Math.max(0, top - 993) : 0;
}

export type Layer =
  | { kind: "picture"; name: string }
  | { kind: "beard"; name: string }
  | { kind: "eyes-again" };

/** The finished face's layers, bottom first. */
export function layerPlan(state: EmojiState, face: string, listed: Set<string>): Layer[] {
  const picture = (name: string): Layer[] => (listed.has(name) ? [{ kind: "picture", name }] : []);
  const hair = state.artHair !== "none" ? `hair__${state.artHair}__${state.artHairColor}` : "";
  const layers: Layer[] = [];
  if (hair) layers.push(...picture(`${hair}__back`));
  layers.push({ kind: "picture", name: face });
  if (state.artBeard !== "none") {
    const name = `beard__${state.artBeard}__${state.artBeardColor}`;
    if (listed.has(name)) layers.push({ kind: "beard", name });
  }
  const mask = state.artMask !== "none" ? picture(state.artMask) : [];
  if (state.artMustache !== "none") layers.push(...picture(state.artMustache));
  layers.push(...mask);
  if (hair) {
    layers.push(...picture(hair));
    if (BANGS_OVER_EYES.has(state.artHair) && listed.has(hair)) layers.push({ kind: "eyes-again" }, ...mask);
  }
  for (const worn of [state.artHat, state.artEar, state.artGlasses]) if (worn !== "none") layers.push(...picture(worn));
  return layers;
}

export type Random = () => number;

const pick = <T,>(list: T[], random: Random): T => list[Math.floor(random() * list.length) % list.length];

/** "Surprise me": a random feeling and skin and random extras; beards stay as they are. */
export function surprise(state: EmojiState, options: ArtOptions, finished: boolean, random: Random = Math.random): EmojiState {
  const next: EmojiState = { ...state };
  next.emotion = pick(FEELINGS, random).key;
  next.color = pick(SKINS, random).colour;
  next.hair = pick(CARTOON.hair, random);
  next.hairColor = pick(CARTOON.hairColors, random);
  next.blush = random() < 0.2;
  next.freckles = random() < 0.2;
  next.nose = random() < 0.3 ? pick(CARTOON.noses.slice(1), random) : "none";
  next.ears = random() < 0.35 ? pick(CARTOON.ears.slice(1), random) : "none";
  next.eyeColor = pick(CARTOON.eyeColors, random);
  if (finished) {
    const styles = [...options.hair.keys()];
    if (random() < 0.25 || styles.length === 0) next.artHair = "none";
    else {
      next.artHair = pick(styles, random);
      next.artHairColor = pick(options.hair.get(next.artHair)!, random);
    }
    for (const [field, list] of [
      ["artEar", options.ear],
      ["artGlasses", options.glasses],
      ["artHat", options.hat],
      ["artMask", options.mask],
      ["artMustache", options.mustache],
    ] as const) {
      next[field] = list.length > 0 && random() < 0.3 ? pick(list, random) : "none";
    }
  }
  return next;
}

export const NAME_LIMIT = 40;

/** The saved prop's name: the field, or "Emoji " and the feeling in lower case. */
export function emojiName(field: string, feeling: Feeling): string {
  const name = cutText(field.trim(), NAME_LIMIT);
  return name || `Emoji ${feeling.label.toLowerCase()}`;
}

/** The prop folder emojis are saved in; the big window shows it as "Emoji faces". */
export const EMOJI_FOLDER = "Emoji masks";

/**
 * The folder a saved emoji's Cam copy is in, as the big window names it: "Emoji faces", or the
 * folder's own name where "Emoji masks" was renamed while the emoji was saved.
 */
export function emojiFolderShown(camPath: string | undefined): string {
  const path = (camPath ?? "").replace(/\\/g, "/");
  const folder = /^Props\/(.+)\/[^/]+$/i.exec(path)?.[1];
  return !folder || folder.toLowerCase() === EMOJI_FOLDER.toLowerCase() ? "Emoji faces" : folder;
}
