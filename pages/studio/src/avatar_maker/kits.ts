// Avatar kits: their descriptions as read from kit.json, part names, shelves, default places,
// and the measures the face filter maker uses to put kit eyes and mouths on a picture.

import { has_entry, own_entry, put_entry } from "../../../shared/own";

export type Place = [number, number, number];
export type Category = "head" | "eyes" | "mouth" | "nose" | "ears" | "top" | "fur" | "acc";

export const CATEGORIES: Category[] = ["head", "eyes", "mouth", "nose", "ears", "top", "fur", "acc"];
export const SHELF: Record<Category, string> = {
  head: "Heads",
  eyes: "Eyes",
  mouth: "Mouths",
  nose: "Noses",
  ears: "Ears",
  top: "Tops",
  fur: "Fur",
  acc: "Extras",
};
/** File name type of each category. */
export const TYPE: Record<Category, string> = { head: "head", eyes: "eye", mouth: "mouth", nose: "nose", ears: "ear", top: "top", fur: "fur", acc: "acc" };
/** The head place key of each category. */
const PLACE_KEY: Record<Category, string> = { head: "head", eyes: "eyes", mouth: "mouth", nose: "nose", ears: "ear", top: "top", fur: "fur", acc: "" };

export const BUILT_IN_NAMES: Record<string, string> = {
  round: "Round",
  long: "Long",
  hound: "Hound",
  bright: "Bright",
  sleepy: "Sleepy",
  heart: "Hearts",
  star: "Stars",
  smile: "Smile",
  grin: "Grin",
  tiny: "Tiny",
  tongue: "Tongue out",
  button: "Button",
  floppy: "Floppy",
  pointy: "Pointy",
  cheeks: "Cheek fur",
  tuft: "Head tuft",
  bandana: "Bandana",
  "bow-tie": "Bow tie",
  crown: "Crown",
  "hero-mask": "Hero eye band",
  "party-hat": "Party hat",
  sunglasses: "Sunglasses",
  moustache: "Mustache",
  "nose:heart": "Heart",
};

export interface Hinge {
  upper: string;
  lower: string;
  pivot: [number, number];
  open: number;
}

export interface PartInfo {
  heads?: string[];
  pair?: boolean;
  place?: Place | Record<string, Place>;
  layer?: string;
  hinge?: Hinge;
}

export interface Kit {
  name: string;
  heads: Record<string, { file: string; place: Record<string, Place> }>;
  parts: Record<string, PartInfo>;
  colors: [string, string][];
  masks: string[];
  bodyWord?: string;
  starter?: Record<string, [string, string][]>;
  labels?: { heads?: Record<string, string>; names?: Record<string, string>; shelf?: Record<string, [string, string] | string> };
  anchors?: { eyeSpacing?: number; eyeDy?: number };
  fit?: number;
}

const isPlace = (v: unknown): v is Place => Array.isArray(v) && v.length === 3 && v.every((n) => typeof n === "number" && Number.isFinite(n));
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** A kit.json as read; null when it is not a kit (no heads). Broken entries are left out. */
export function readKit(value: unknown): Kit | null {
  if (!isObj(value) || !isObj(value.heads)) return null;
  const heads: Kit["heads"] = {};
  for (const [style, h] of Object.entries(value.heads)) {
    if (!isObj(h) || typeof h.file !== "string") continue;
    const place: Record<string, Place> = {};
    if (isObj(h.place)) for (const [k, p] of Object.entries(h.place)) if (isPlace(p)) put_entry(place, k, p);
    put_entry(heads, style, { file: h.file, place });
  }
  if (Object.keys(heads).length === 0) return null;
  const parts: Kit["parts"] = {};
  if (isObj(value.parts))
    for (const [file, p] of Object.entries(value.parts)) {
      if (!isObj(p)) continue;
      const info: PartInfo = {};
      if (Array.isArray(p.heads)) info.heads = p.heads.filter((s): s is string => typeof s === "string");
      if (typeof p.pair === "boolean") info.pair = p.pair;
      if (isPlace(p.place)) info.place = p.place;
      else if (isObj(p.place)) {
        const m: Record<string, Place> = {};
        for (const [k, v] of Object.entries(p.place)) if (isPlace(v)) put_entry(m, k, v);
        info.place = m;
      }
      if (typeof p.layer === "string") info.layer = p.layer;
      if (isObj(p.hinge) && typeof p.hinge.upper === "string" && typeof p.hinge.lower === "string") {
        const pivot = Array.isArray(p.hinge.pivot) && p.hinge.pivot.length === 2 ? (p.hinge.pivot as [number, number]) : [0.5, 0.5];
        info.hinge = { upper: p.hinge.upper, lower: p.hinge.lower, pivot: pivot as [number, number], open: typeof p.hinge.open === "number" ? p.hinge.open : 20 };
      }
      put_entry(parts, file, info);
    }
  const colors = Array.isArray(value.colors)
    ? value.colors.filter((c): c is [string, string] => Array.isArray(c) && typeof c[0] === "string" && typeof c[1] === "string")
    : [];
  const kit: Kit = {
    name: typeof value.name === "string" ? value.name : "Character",
    heads,
    parts,
    colors: colors.length ? colors : [["Body", "#c08a55"]],
    masks: Array.isArray(value.masks) ? value.masks.filter((m): m is string => typeof m === "string") : [],
  };
  if (typeof value.bodyWord === "string") kit.bodyWord = value.bodyWord;
  if (isObj(value.starter)) kit.starter = value.starter as Kit["starter"];
  if (isObj(value.labels)) kit.labels = value.labels as Kit["labels"];
  if (isObj(value.anchors)) kit.anchors = value.anchors as Kit["anchors"];
  if (typeof value.fit === "number" && Number.isFinite(value.fit)) kit.fit = value.fit;
  return kit;
}

/** kits.json: [{kit, name}]; anything else is an empty list. */
export function readKitList(value: unknown): { kit: string; name: string }[] {
  if (!Array.isArray(value)) return [];
  return value.filter((k): k is { kit: string; name: string } => isObj(k) && typeof k.kit === "string" && /^[a-z0-9_-]+$/i.test(k.kit) && typeof k.name === "string");
}

const cap = (s: string) => (s ? s[0].toUpperCase() + s.slice(1) : s);

/** A part's display name. */
export function avName(kit: Kit | null, cat: Category, style: string): string {
  if (cat === "head") {
    const n = own_entry(kit?.labels?.heads, style);
    if (typeof n === "string") return n;
  }
  const own = own_entry(kit?.labels?.names, `${cat}:${style}`);
  if (typeof own === "string") return own;
  const builtIn = own_entry(BUILT_IN_NAMES, `${cat}:${style}`);
  if (builtIn) return builtIn;
  const heads = kit ? Object.keys(kit.heads) : [];
  for (const prefix of [...heads, "woman"]) {
    if (style.startsWith(`${prefix}-`)) return avName(kit, cat, style.slice(prefix.length + 1));
  }
  const plain = own_entry(BUILT_IN_NAMES, style);
  if (plain) return plain;
  return cap(style.replace(/-/g, " "));
}

/** Shelf label: [plural, singular]. */
export function shelfLabel(kit: Kit | null, cat: Category): [string, string] {
  const own = own_entry(kit?.labels?.shelf, cat);
  if (Array.isArray(own) && typeof own[0] === "string" && typeof own[1] === "string") return [own[0], own[1]];
  if (typeof own === "string") return [own, own];
  const s = SHELF[cat];
  return [s, s.replace(/s$/, "")];
}

/** Styles of a category in a kit that fit a head (every head style for heads). */
export function stylesOf(kit: Kit, cat: Category, head: string | null): string[] {
  if (cat === "head") return Object.keys(kit.heads);
  const type = TYPE[cat];
  const out: string[] = [];
  const re = new RegExp(`^${type}-(.+)-([a-z]+)\\.webp$`);
  for (const [file, info] of Object.entries(kit.parts)) {
    const m = re.exec(file);
    if (!m) continue;
    if (head && info.heads && !info.heads.includes(head)) continue;
    if (!out.includes(m[1])) out.push(m[1]);
  }
  return out;
}

/** The first part file of a style (its picture); eyes "open", mouths "closed", others "base". */
export function partFile(cat: Category, style: string, state?: string): string {
  const s = state ?? (cat === "eyes" ? "open" : cat === "mouth" ? "closed" : "base");
  return `${TYPE[cat]}-${style}-${s}.webp`;
}

/** The state words of a part picture ("shut" eyes, a "smiling" mouth); none for the one-state parts. */
const STATE_WORDS: Record<string, string> = { open: "open", closed: "shut", smiling: "smiling" };

/**
 * A kit part's picture as the teacher knows it: "Eye: Round, shut", "Mouth: Smile, open"; `state`
 * "mask" is the part's body colour picture ("Head: Round dog, fur color").
 */
export function partPictureName(kit: Kit | null, cat: Category, style: string, state?: string): string {
  return partStateName(`${shelfLabel(kit, cat)[1]}: ${avName(kit, cat, style)}`, cat, state, kit?.bodyWord);
}

/** `part` (its shelf and name, "Eye: Round") with the words of one state of its picture. */
export function partStateName(part: string, cat: Category, state?: string, bodyWord?: string): string {
  if (state === "mask") return `${part}, ${bodyWord ?? "body"} color`;
  const word = cat === "mouth" && state === "closed" ? "closed" : state && STATE_WORDS[state];
  return word ? `${part}, ${word}` : part;
}

/** Why a save made of kit pictures saved nothing: the pictures that did not come, by name. */
export function missingPicturesText(names: string[]): string {
  const quoted = [...new Set(names)].map((n) => `“${n}”`);
  const list = quoted.length === 1 ? quoted[0] : `${quoted.slice(0, -1).join(", ")} and ${quoted[quoted.length - 1]}`;
  return `the ${quoted.length === 1 ? "picture" : "pictures"} ${list} did not load, so nothing was saved. Try again in a moment.`;
}

export function partInfo(kit: Kit, cat: Category, style: string): PartInfo {
  return own_entry(kit.parts, partFile(cat, style)) ?? {};
}

export function isPair(kit: Kit, cat: Category, style: string): boolean {
  const info = partInfo(kit, cat, style);
  return info.pair ?? false;
}

/** Default place of a part for a head. */
export function defaultPlace(kit: Kit, cat: Category, style: string, head: string | null): Place {
  if (cat === "head") return own_entry(own_entry(kit.heads, style)?.place, "head") ?? [512, 512, 300];
  const own = partInfo(kit, cat, style).place;
  if (own) {
    if (isPlace(own)) return own;
    const forHead = head ? own_entry(own, head) : undefined;
    if (forHead) return forHead;
  }
  const hp = head ? own_entry(own_entry(kit.heads, head)?.place, PLACE_KEY[cat]) : undefined;
  return hp ?? [512, 512, 300];
}

// --- measures for the face filter maker's part shelves ---

export interface KitPart {
  kit: string;
  style: string;
  name: string;
  /** Width in eye distances. */
  w: number;
  dx: number;
  dy: number;
}

export interface KitMeasures {
  eyes: KitPart[];
  mouth: KitPart[];
  nose: KitPart[];
  ears: KitPart[];
}

/** What each kit offers as eyes, mouths, noses and ears, measured in eye distances. */
export function kitMeasures(kits: { key: string; kit: Kit }[]): KitMeasures {
  const out: KitMeasures = { eyes: [], mouth: [], nose: [], ears: [] };
  const ordered = [...kits].sort((a, b) => (a.key === "shared" ? -1 : b.key === "shared" ? 1 : 0));
  for (const { key, kit } of ordered) {
    const firstHead = Object.values(kit.heads)[0];
    const eyes = firstHead?.place.eyes;
    if (!eyes) continue;
    const dist = 1024 - 2 * eyes[0];
    if (dist <= 0) continue;
    const has = (f: string) => has_entry(kit.parts, f);
    const name = (cat: Category, style: string) => `${kit.name} ${avName(kit, cat, style)}`;
    for (const style of stylesOf(kit, "eyes", null)) {
      if (!has(`eye-${style}-open.webp`) || !has(`eye-${style}-closed.webp`)) continue;
      if (own_entry(kit.parts, `eye-${style}-open.webp`)?.pair === false) continue;
      out.eyes.push({ kit: key, style, name: name("eyes", style), w: eyes[2] / dist, dx: 0, dy: 0 });
    }
    const mouth = firstHead.place.mouth;
    for (const style of stylesOf(kit, "mouth", null)) {
      if (!mouth || !["closed", "smiling", "open"].every((s) => has(`mouth-${style}-${s}.webp`))) continue;
      out.mouth.push({ kit: key, style, name: name("mouth", style), w: mouth[2] / dist, dx: 0, dy: (mouth[1] - eyes[1]) / dist });
    }
    for (const cat of ["nose", "ears"] as const) {
      for (const style of stylesOf(kit, cat, null)) {
        const file = `${TYPE[cat]}-${style}-base.webp`;
        const info = own_entry(kit.parts, file);
        if (!info || (cat === "ears" && info.pair === false)) continue;
        const headKey = info.heads?.[0] ?? Object.keys(kit.heads)[0];
        const head = own_entry(kit.heads, headKey);
        let p: Place | undefined = isPlace(info.place) ? info.place : own_entry(info.place, headKey);
        p ??= own_entry(head?.place, PLACE_KEY[cat]);
        const he = head?.place.eyes;
        if (!p || !he) continue;
        const dd = 1024 - 2 * he[0];
        if (dd <= 0) continue;
        out[cat].push({ kit: key, style, name: name(cat, style), w: p[2] / dd, dx: (512 - p[0]) / dd, dy: (p[1] - he[1]) / dd });
      }
    }
  }
  return out;
}
