// Which added pictures are worn, where and how big: the face, the back or a shoulder, from the
// picture's path, name and category.

import type { PropRules } from "../panels/stamp";
import { decode } from "../plain";
import { address_file_name } from "../../../shared/content_address";
import { builtInMaskName, faceFilterParts } from "./mask";

const WORN =
  /face filter|FaceWardrobe|snorkel|MasksGlasses|HairHats|mask|glass|hat|hair|crown|tiara|bonnet|patch|helmet|goggle|mustache|moustache|googly|big nose|big mouth|big tongue|mouth braces|eyes human|eyes cat|eyes sparkle|\bwig\b|\bcap\b|\bears\b|\bbeak\b|\btv frame\b|\bhalo\b|head ?dress/i;
const NOT_WORN_STEM =
  /hourglass|magnifying|\bchairs?\b|\bchat\b|\bwhat\b|glass (jar|bottle|of|cup)|(lemonade|drinking|water|wine) glass|pumpkin patch|vegetable patch|garden patch|halo-halo|halo halo \S|on a desk/i;
const CLOTHING_HEAD = /\b(hat|cap|beanie|bonnet|visor|helmet|crown|tiara)\b/i;

type Item = { name: string; category?: string };
type Rule = [RegExp | ((text: string) => boolean), number, "describing"?];

// "space helmet" only without "flashing" (the flashing helmet has rows of its own).
const spaceHelmet = (t: string) => /\bspace helmet\b/i.test(t) && !/flashing/i.test(t);

const held = (src: string) => src.startsWith("data:") || src.startsWith("blob:");

/** "<picture path> <name> <category>", without the path for pictures held as data or object addresses. */
export function describing(src: string, item: Item): string {
  return [held(src) ? "" : src, item.name, item.category ?? ""].join(" ").trim();
}

/** The file name without its extension, decoded, a blank and the name. */
export function stem(src: string, item: Item): string {
  const file = held(src) ? "" : address_file_name(src);
  return `${file.replace(/\.[a-z0-9]+$/i, "")} ${item.name}`;
}

const OFFSETS: Rule[] = [
  [/bobblehead/i, 0, "describing"],
  [/emoji/i, 0.03, "describing"],
  [/masks fun faces/i, 0.1, "describing"],
  [(t) => /helmet window/i.test(t) || spaceHelmet(t), 0.06],
  [/helmet flashing lights/i, 0],
  [/snorkel two piece/i, -0.06],
  [/\btv frame\b/i, 0.1],
  [/snorkel (mask|goggles)/i, -0.04],
  [/\bbeak\b/i, 0.15],
  [/\bhalo\b/i, -0.5],
  [/\bbunny ears\b/i, -0.57],
  [/\bwig\b/i, 0.03],
  [/\beyes (human|cat|sparkle)|googly/i, -0.05],
  [/big ears/i, 0.03],
  [/big nose/i, 0.12],
  [/big tongue long/i, 0.52],
  [/big tongue/i, 0.4],
  [/big mouth|\bmouth braces\b/i, 0.3],
  [/\bfull beard\b/i, 0.49],
  [/mustache|moustache/i, 0.2],
  [/glass|goggle|mask|patch/i, -0.05],
  [/\bbaseball cap\b/i, -0.62],
  [/\bsun hat\b/i, -0.56],
  [/\bturban\b/i, -0.42],
  [/hat|\bcap\b|helmet|crown|\btiara\b|\bturban\b|hair|\bears\b|\bwig\b|head ?dress/i, -0.55],
  [/glass|mask|patch/i, -0.05, "describing"],
  [/hat|hair|crown/i, -0.55, "describing"],
];

const SIZES: Rule[] = [
  [/masks fun faces/i, 1.83, "describing"],
  [spaceHelmet, 1.95],
  [/helmet flashing lights/i, 1.81],
  [/snorkel two piece/i, 2.56],
  [/helmet window/i, 2.9],
  [/\btv frame\b/i, 4.1],
  [/snorkel (mask|goggles)/i, 2.9],
  [/\bbeak\b/i, 0.6],
  [/\bbaseball cap\b/i, 1.6],
  [/\bsun hat\b/i, 2],
  [/\bhalo\b/i, 1.78],
  [/\bbunny ears\b/i, 1.56],
  [/\bwig\b/i, 2],
  [/\beyes (human|cat|sparkle)|googly/i, 1.3],
  [/big ears/i, 1.5],
  [/\bturban\b/i, 1.9],
  [/\bfull beard\b/i, 1.42],
  [/big nose/i, 0.55],
  [/big tongue|big mouth|\bmouth braces\b/i, 0.85],
];

function firstRule(rules: Rule[], src: string, item: Item): number | null {
  const d = describing(src, item);
  const s = stem(src, item);
  for (const [rule, value, on] of rules) {
    const text = on === "describing" ? d : s;
    if (typeof rule === "function" ? rule(text) : rule.test(text)) return value;
  }
  return null;
}

export function isFaceProp(src: string, item: Item): boolean {
  const d = describing(src, item);
  if (!WORN.test(d) || /bobblehead/i.test(d)) return false;
  const path = held(src) ? "" : src;
  const s = stem(src, item);
  if (/\/clothing\//i.test(path) && !CLOTHING_HEAD.test(s)) return false;
  if (/\/Body(?: |%20)Parts\/hair\.[a-z0-9]+$/i.test(path)) return false;
  if (/\/class subjects\//i.test(decode(path)) || /\/class subjects\//i.test(path)) return false;
  return !NOT_WORN_STEM.test(s) && !/\btail\b/i.test(s);
}

export function faceOffsetOf(src: string, item: Item): number {
  const v = firstRule(OFFSETS, src, item);
  if (v !== null) return v;
  // A worn library picture that no rule names sits a little higher.
  return /^[a-z]+:\/\/qvfile\./i.test(src) ? -0.05 : 0;
}

export function faceFitOf(src: string, item: Item): number | null {
  if (/emoji/i.test(describing(src, item))) return 2.6;
  return firstRule(SIZES, src, item);
}

const fileOf = address_file_name;

export const isBackProp = (src: string) => {
  const f = fileOf(src);
  return /\bwings?\b|\bcape\b/i.test(f) && !/chicken|buffalo/i.test(f);
};

export function shoulderSideOf(text: string): "left" | "right" | null {
  if (!/\bshoulder\b/i.test(text)) return null;
  return /\bleft\b/i.test(text) ? "left" : "right";
}

/** A shoulder parrot's kind by its decoded address: "real", "pirate", or null for any other picture. */
export function parrotOf(src: string): "real" | "pirate" | null {
  const d = decode(src);
  if (!/(pirate|real) parrot (left )?shoulder/i.test(d)) return null;
  return /real parrot/i.test(d) ? "real" : "pirate";
}

export function shoulderScaleOf(src: string): number {
  if (isBackProp(src)) return 2.6;
  const parrot = parrotOf(src);
  return parrot ? (parrot === "real" ? 0.6 : 0.55) : 0.8;
}

/** A built-in mask (the "masks fun faces" folder) or a face filter from the library: what is drawn as a mask. */
export function isMaskPicture(src: string): boolean {
  return builtInMaskName(src) !== null || faceFilterParts(src) !== null;
}

/** The page's prop rules over its stored sizes and mask offsets. */
export function propRules(faceZoomOf: (src: string) => number, maskDyOf: (src: string) => number): PropRules {
  return {
    isFaceProp,
    faceOffsetOf,
    faceFitOf,
    isEmoji: (src) => /emoji/i.test(decode(src)),
    isMaskPicture,
    faceZoomOf,
    isBackProp,
    shoulderSideOf,
    shoulderScaleOf,
    maskDyOf,
  };
}
