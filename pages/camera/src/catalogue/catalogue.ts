// The built-in picture catalogue as prop folders, the folder naming and ordering rules, the registry
// of animated pack pictures and the ranked keyword search over every picture the props panel shows.

import { clamp, decode, own_entry, put_entry } from "../plain";
import { CATALOGUE, HIDDEN_PICTURES, KEYWORDS, MOVING_PICTURES, type CatalogueCategory, type MovingPicture } from "./data";

// One comparison for every name: numbers in names count as numbers, case and accents are ignored.
const COLLATOR = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function compare_names(a: string, b: string): number {
  return COLLATOR.compare(a, b);
}

export const MASKS_CATEGORY = "masks fun faces";

export const FOLDER_RENAMES: Readonly<Record<string, string>> = {
  "masks fun faces": "Fun Face Filters",
  "hats masks glasses": "Hats and Glasses",
  "Emoji masks": "Emoji faces",
  "My masks": "My older face filters",
};

export const PICTURE_RENAMES: Readonly<Record<string, string>> = {
  "Old tv frame": "Old TV frame",
  "3d glasses": "3D glasses",
  "Scuba mask clear lens": "Scuba goggles clear lens",
  "Snorkel mask clear full face": "Snorkel goggles full face",
};

/** The name a catalogue picture is shown by. */
export function display_name(category: string, name: string): string {
  if (category === MASKS_CATEGORY) {
    const bare = name.replace(/^mask /i, "");
    return `${bare.charAt(0).toUpperCase()}${bare.slice(1)} face`;
  }
  return own_entry(PICTURE_RENAMES, name) ?? name;
}

/** The shown name of a folder the catalogue renames, if it does. */
export function folder_rename(name: string): string | undefined {
  return own_entry(FOLDER_RENAMES, name);
}

const FOLDER_EMOJI: [RegExp, string][] = [
  [/^moving$/i, "✨"],
  [/dinosaur/i, "🦖"],
  [/^masks\b/i, "🎭"],
  [/ocean/i, "🐠"],
  [/bug/i, "🐞"],
  [/^hats?\b.*glass/i, "🎩"],
  [/space/i, "🚀"],
  [/plant|tree/i, "🌳"],
  [/president/i, "🏛️"],
  [/people famous/i, "⭐"],
  [/alphabet|letter/i, "🔤"],
  [/number/i, "🔢"],
  [/farms?/i, "🐷"],
  [/zoo|wild/i, "🦁"],
  [/home|house/i, "🏠"],
  [/building/i, "🏢"],
  [/emote|emoji|feeling/i, "😀"],
  [/fruit/i, "🍎"],
  [/veg/i, "🥕"],
  [/food/i, "🍔"],
  [/holiday/i, "🎉"],
  [/music/i, "🎵"],
  [/family/i, "👪"],
  [/job/i, "🧑‍🔧"],
  [/transport/i, "🚌"],
  [/sport/i, "⚽"],
  [/place|famous/i, "🗺️"],
  [/reward/i, "⭐"],
  [/class/i, "📌"],
  [/school/i, "✏️"],
  [/work|tool/i, "🔧"],
];

export function folder_emoji(name: string): string {
  return FOLDER_EMOJI.find(([re]) => re.test(name))?.[1] ?? "📁";
}

/** A folder name's leading number ("2. Animals", "10) Food") and the rest. */
export function folder_label(name: string): { num: number | null; label: string } {
  const m = /^(\d{1,6})(?:\s*[.)\-_:]\s*|\s+)(\S.*)$/s.exec(name);
  if (m) return { num: Number(m[1]), label: m[2].trim() };
  return { num: null, label: name.trim() };
}

export function sort_folders<T>(folders: readonly T[], nameOf: (f: T) => string): T[] {
  const keyed = folders.map((f) => ({ f, ...folder_label(nameOf(f)) }));
  keyed.sort((a, b) => {
    if (a.num !== null && b.num !== null) return a.num - b.num || compare_names(a.label, b.label);
    if (a.num !== null) return -1;
    if (b.num !== null) return 1;
    return compare_names(a.label, b.label);
  });
  return keyed.map((k) => k.f);
}

// --- seasons ---

export interface Season {
  folder: string;
  start: string;
  end: string;
  always: boolean;
}

export const SEASONS: readonly Season[] = [
  ["Back to School", "08-01", "09-30"],
  ["Autumn", "09-22", "11-30"],
  ["Halloween", "10-01", "10-31"],
  ["Thanksgiving", "11-01", "11-30"],
  ["Winter Holidays", "12-01", "01-05"],
  ["New Year", "12-26", "01-10"],
  ["Winter", "12-01", "02-28"],
  ["Valentine's Day", "01-25", "02-14"],
  ["Presidents Day", "02-01", "02-21"],
  ["St. Patrick's Day", "03-01", "03-17"],
  ["Spring", "03-01", "05-31"],
  ["Earth Day", "04-01", "04-22"],
  ["End of School Year", "05-15", "06-30"],
  ["Summer", "06-01", "08-31"],
  ["Birthdays", "01-01", "12-31", true],
].map(([folder, start, end, always]) => ({ folder, start, end, always: always === true }) as Season);

function seasonKey(name: string): string {
  return folder_label(name)
    .label.toLowerCase()
    .replace(/['’`.]/g, "")
    .replace(/[^a-z0-9]+/g, " ")
    .trim();
}

const MONTH_DAYS = [31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];

function monthDay(text: string): number | null {
  const m = /^(\d{2})-(\d{2})$/.exec(text);
  if (!m) return null;
  const month = Number(m[1]);
  const day = Number(m[2]);
  if (month < 1 || month > 12 || day < 1 || day > MONTH_DAYS[month - 1]) return null;
  return month * 100 + day;
}

export function season_of(name: string, today: Date, seasons: readonly Season[] = SEASONS): "none" | "always" | "in-season" | "out-of-season" {
  const key = seasonKey(name);
  const row = seasons.find((s) => seasonKey(s.folder) === key);
  if (!row) return "none";
  if (row.always) return "always";
  const start = monthDay(row.start);
  const end = monthDay(row.end);
  if (start === null || end === null) return "out-of-season";
  const now = (today.getMonth() + 1) * 100 + today.getDate();
  const inside = start <= end ? start <= now && now <= end : now >= start || now <= end;
  return inside ? "in-season" : "out-of-season";
}

export function promote_in_season<T>(folders: readonly T[], nameOf: (f: T) => string, today: Date): T[] {
  const inSeason = folders.filter((f) => season_of(nameOf(f), today) === "in-season");
  return [...inSeason, ...folders.filter((f) => !inSeason.includes(f))];
}

// --- built-in folders ---

export interface CatalogueProp {
  id: string;
  name: string;
  path: string;
  category: string;
  official?: string;
}

export interface CatalogueFolder {
  id: string;
  name: string;
  emoji: string;
  props: CatalogueProp[];
}

export const movingFrame = (name: string, k: number) => `/props/moving/${encodeURIComponent(name)}-${k}.webp`;

/** The catalogue as folders, from the given data (the built-in data by default). */
export function make_folders(catalogue: readonly CatalogueCategory[], moving: readonly MovingPicture[]): CatalogueFolder[] {
  const folders: CatalogueFolder[] = catalogue.map((c) => ({
    id: c.name,
    name: c.name,
    emoji: folder_emoji(c.name),
    props: c.items.map((it) => ({
      id: `official:${c.name}/${it.file}`,
      name: display_name(c.name, it.name),
      path: `/props/official/${encodeURIComponent(c.dir)}/${encodeURIComponent(it.file)}`,
      category: c.name,
      official: `${c.dir}/${it.file}`,
    })),
  }));
  const isFlag = (m: MovingPicture) => / flag$/i.test(m.name);
  const flags = folders.find((f) => f.name === "country flags");
  const flagEntries = moving.filter(isFlag);
  if (flags && flagEntries.length) {
    flags.props = flagEntries.map((m) => ({ id: `moving:${m.name}`, name: m.name.replace(/ flag$/i, ""), path: movingFrame(m.name, 1), category: "country flags" }));
  }
  const others = flags && flagEntries.length ? moving.filter((m) => !isFlag(m)) : moving;
  folders.push({
    id: "Moving",
    name: "Moving",
    emoji: "✨",
    props: others.map((m) => ({ id: `moving:${m.name}`, name: `${m.name.charAt(0).toUpperCase()}${m.name.slice(1)}`, path: movingFrame(m.name, 1), category: "Moving" })),
  });
  if (catalogue.length === 0) folders.push({ id: "Other", name: "Other", emoji: "📁", props: [] });
  return folders;
}

let builtIn: CatalogueFolder[] | null = null;

export function catalogue_folders(): CatalogueFolder[] {
  builtIn ??= make_folders(CATALOGUE, MOVING_PICTURES);
  return builtIn;
}

export function default_folder_id(folders: readonly CatalogueFolder[] = catalogue_folders()): string {
  return folders.find((f) => /^others?$/i.test(f.id))?.id ?? folders[0]?.id ?? "Other";
}

/** The props of the built-in folders a teacher sees (hidden duplicates left out). */
export function shown_props(folder: CatalogueFolder): CatalogueProp[] {
  return folder.props.filter((p) => !p.official || !HIDDEN_PICTURES.has(p.official));
}

// --- animation registry ---

export interface Animation {
  frames: string[];
  fps: number;
}

const animations = new Map<string, Animation>();

/**
 * Registers a moving picture (2 to 16 frames, 1 to 30 a second, 8 unless told) in `into`, under its
 * first frame's address and that address decoded.
 */
export function register_animation_in(into: Map<string, Animation>, frames: readonly string[], fps?: number): void {
  if (frames.length < 2 || frames.length > 16) return;
  const entry = { frames: [...frames], fps: clamp(fps || 8, 1, 30) };
  into.set(frames[0], entry);
  into.set(decode(frames[0]), entry);
}

export function register_animation(frames: readonly string[], fps?: number): void {
  register_animation_in(animations, frames, fps);
}

export function animation_of(address: string): Animation | null {
  return animations.get(address) ?? animations.get(decode(address)) ?? null;
}

export function clear_animations(): void {
  animations.clear();
}

// --- search ---

export interface Searchable {
  name: string;
  category?: string;
}

interface Prepared {
  lower: string;
  words: string[];
  // the name's words then the keyword words; null when the picture has no keyword entry
  pool: string[] | null;
  poolSet: Set<string> | null;
}

const SEPARATORS = /[\s_-]+/;
// per picture object, made on its first search
const prepared = new WeakMap<Searchable, Prepared>();

function keywordsOf(category: string, name: string, keywords: Readonly<Record<string, string>>): string | undefined {
  const lower = name.toLowerCase();
  const found = own_entry(keywords, `${category.toLowerCase()}/${lower}`);
  if (found !== undefined || category !== MASKS_CATEGORY) return found;
  return own_entry(keywords, `${MASKS_CATEGORY}/mask ${lower.replace(/ face$/, "")}`);
}

function prepare(p: Searchable, keywords: Readonly<Record<string, string>>): Prepared {
  const builtIn = keywords === KEYWORDS;
  let entry = builtIn ? prepared.get(p) : undefined;
  if (entry) return entry;
  const category = p.category ?? "";
  const lower = p.name.toLowerCase();
  const words = lower.split(SEPARATORS).filter(Boolean);
  const text = keywordsOf(category, p.name, keywords);
  const pool = text === undefined ? null : [...words, ...text.split(" ").filter(Boolean)];
  entry = { lower, words, pool, poolSet: pool && new Set(pool) };
  if (builtIn) prepared.set(p, entry);
  return entry;
}

/** The query as searched: trimmed, lower-case, separators made single spaces. */
export function normalise_query(query: string): string {
  return query.trim().toLowerCase().replace(/[\s_-]+/g, " ").trim();
}

/**
 * The query's words for ranking: each different word once (a long query of repeats costs no more
 * than one word), and whether the query had more than one word before repeats were dropped
 * ("cat cat" still has two).
 */
interface QueryWords {
  unique: readonly string[];
  several: boolean;
}

function query_words(q: string): QueryWords {
  const words = q.split(" ");
  return { unique: [...new Set(words)], several: words.length > 1 };
}

function rank(p: Prepared, q: string, qWords: QueryWords): number | null {
  if (p.lower === q) return 0;
  if (p.words.includes(q)) return 1;
  if (p.lower.startsWith(q)) return 2;
  if (p.words.some((w) => w.startsWith(q))) return 3;
  const begins = (pool: readonly string[]) => qWords.unique.every((qw) => pool.some((w) => w.startsWith(qw)));
  if (qWords.several && begins(p.words)) return 4;
  if (!p.pool || !p.poolSet) return null;
  if (p.poolSet.has(q)) return 10;
  if (begins(p.pool)) return 11;
  return null;
}

// Each searched list's pictures in name order, made once per list: a search then sorts its hits
// by numbers instead of comparing names again.
const nameOrders = new WeakMap<readonly Searchable[], Map<Searchable, number>>();

function nameOrder(pictures: readonly Searchable[]): Map<Searchable, number> {
  let order = nameOrders.get(pictures);
  if (!order) {
    const sorted = [...pictures].sort((a, b) => compare_names(a.name, b.name));
    order = new Map(sorted.map((p, i) => [p, i]));
    nameOrders.set(pictures, order);
  }
  return order;
}

/** The pictures that match the query, best first. */
export function search_pictures<T extends Searchable>(pictures: readonly T[], query: string, keywords: Readonly<Record<string, string>> = KEYWORDS): T[] {
  const q = normalise_query(query);
  if (!q) return [];
  const qWords = query_words(q);
  const hits: { p: T; r: number }[] = [];
  for (const p of pictures) {
    const r = rank(prepare(p, keywords), q, qWords);
    if (r !== null) hits.push({ p, r });
  }
  if (hits.length < 2) return hits.map((h) => h.p);
  const order = nameOrder(pictures);
  hits.sort((a, b) => a.r - b.r || order.get(a.p)! - order.get(b.p)!);
  return hits.map((h) => h.p);
}

/** The rank a picture gets for a query (tests and the bench). */
export function rank_of(picture: Searchable, query: string, keywords: Readonly<Record<string, string>> = KEYWORDS): number | null {
  const q = normalise_query(query);
  return q ? rank(prepare(picture, keywords), q, query_words(q)) : null;
}

/** The moving pictures' frame counts and rates by name, plain and as written in addresses. */
export function moving_catalogue(moving: readonly MovingPicture[] = MOVING_PICTURES): Record<string, { frames: number; fps: number }> {
  const out: Record<string, { frames: number; fps: number }> = {};
  for (const m of moving) {
    const entry = { frames: m.frames, fps: m.fps };
    put_entry(out, m.name, entry);
    put_entry(out, encodeURIComponent(m.name), entry);
  }
  return out;
}
