#!/usr/bin/env node
// Makes the camera page's picture catalogue from the emoji packages and the mapping table:
// pages/camera/src/catalogue/data.ts (the data the page reads), tools/catalogue/pictures.json
// (what the picture group draws for each file) and tools/catalogue/library.json (the studio's list
// of the built-in props, served as /props/official/library.json). Prints each category's count
// against its target.
//
// usage: make_catalogue.mjs [--check]   (--check: exit 1 when the checked-in files differ)

import { readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { EXCLUDE, FLAGS, HIDDEN_NAMED, MASK_FACES, MASK_GROUP_MASKS, MOTIONS, NUMBER_WORDS, TABLE } from "./table.mjs";

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = join(HERE, "..", "..");
const NODE = join(ROOT, "pages", "node_modules");
export const DATA_PATH = join(ROOT, "pages", "camera", "src", "catalogue", "data.ts");
export const PICTURES_PATH = join(HERE, "pictures.json");
export const PROPS_LIST_PATH = join(HERE, "library.json");

const json = (p) => JSON.parse(readFileSync(join(NODE, p), "utf8"));

const TONES = [["light", "light skin"], ["medium-light", "medium light skin"], ["medium", "medium skin"],
  ["medium-dark", "medium dark skin"], ["dark", "dark skin"]];
const STOP = new Set(["a", "an", "the", "of", "and", "with", "in", "on", "at", "for", "to", "or", "by", "its", "it", "as", "is",
  "be", "from", "up", "x", "vs"]);

function load() {
  const fluent = json("@iconify-json/fluent-emoji-flat/icons.json");
  const noto = json("@iconify-json/noto/icons.json");
  const fluentChars = json("@iconify-json/fluent-emoji-flat/chars.json");
  const notoChars = json("@iconify-json/noto/chars.json");
  const base = json("emojibase-data/en/data.json");
  const messages = json("emojibase-data/en/messages.json");
  const lib = json("emojilib/dist/emoji-en-US.json");
  const subgroupKey = new Map(messages.subgroups.map((s) => [s.order, s.key]));
  const byHex = new Map();
  for (const e of base) byHex.set(e.hexcode.toLowerCase(), e);
  const fluentHas = (n) => n in fluent.icons || n in (fluent.aliases ?? {});
  const notoHas = (n) => n in noto.icons || n in (noto.aliases ?? {});
  const hexOf = new Map();
  for (const [hex, name] of Object.entries(fluentChars)) if (!hexOf.has(name)) hexOf.set(name, hex);
  for (const [hex, name] of Object.entries(notoChars)) if (!hexOf.has(name)) hexOf.set(name, hex);
  const notoOfHex = new Map(Object.entries(notoChars));
  // emoji entry of an icon name (base entry, no tones)
  const entryOf = (name) => {
    const hex = hexOf.get(name);
    if (!hex) return undefined;
    return byHex.get(hex) ?? byHex.get(hex.replace(/-fe0f/g, "")) ?? byHex.get(`${hex}-fe0f`);
  };
  const libWords = (entry) => {
    if (!entry) return [];
    return lib[entry.emoji] ?? lib[entry.emoji.replace(/\uFE0F/g, "")] ?? [];
  };
  // subgroup pools in emoji order, base icons of Fluent only
  const pools = new Map();
  for (const e of base) {
    const key = subgroupKey.get(e.subgroup);
    const name = fluentChars[e.hexcode.toLowerCase()];
    if (!key || !name) continue;
    if (!pools.has(key)) pools.set(key, []);
    pools.get(key).push(name);
  }
  const notoName = (name) => {
    if (notoHas(name)) return name;
    const hex = hexOf.get(name);
    return hex ? (notoOfHex.get(hex) ?? notoOfHex.get(hex.replace(/-fe0f/g, ""))) : undefined;
  };
  return { fluentHas, notoHas, entryOf, libWords, pools, notoName, subgroupKey };
}

const words = (text) => text.toLowerCase().replace(/['’]/g, "").split(/[^a-z0-9]+/).filter((w) => w && !STOP.has(w));

/** The plural of an English word, simply. */
// Describing words, which take no plural.
const NO_PLURAL = new Set(("big small little large tiny huge young old new clear fun funny happy sad cute pretty red orange yellow " +
  "green blue purple pink brown black white gray grey gold silver light dark medium hot cold warm cool wet dry soft hard fast slow " +
  "good bad great best nice kind wild pregnant children people men women math maths sports news glasses scissors jeans pants " +
  "shorts clothes upside down left right open closed full empty high low loud quiet tall short long round sweet sour spicy " +
  "healthy fresh yummy tasty shiny sparkly spooky scary silly angry crazy beautiful magic magical famous american japanese " +
  "chinese english french italian mexican indian korean sleepy sick tired crying smiling laughing").split(" "));

export function plural(w) {
  if (/^[0-9]+$/.test(w) || w.length < 3 || NO_PLURAL.has(w)) return w;
  if (/(ly|ous|ful|ish|less)$/.test(w) || (w.length > 4 && /ed$/.test(w))) return w;
  if (/ing$/.test(w) && !["thing", "king", "ring", "wing", "string", "swing", "building", "painting", "drawing", "ceiling"].includes(w)) return w;
  if (/(s|x|z|ch|sh)$/.test(w)) return w.endsWith("s") ? w : `${w}es`;
  if (/[^aeiou]y$/.test(w)) return `${w.slice(0, -1)}ies`;
  return `${w}s`;
}

const titleCase = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const spaced = (icon) => icon.replace(/-/g, " ");

/** Keyword text of one item: related words and their plurals, without the name's own words. */
function keywordText(nameText, sources, fallback) {
  const own = new Set(nameText.toLowerCase().split(/[\s_-]+/).filter(Boolean));
  const picked = [];
  const seen = new Set();
  const add = (w) => {
    if (own.has(w) || seen.has(w) || w.length < 2 || picked.length >= 47) return;
    seen.add(w);
    picked.push(w);
  };
  for (const w of [...own]) add(plural(w));
  for (const list of [...sources, fallback]) for (const w of list) {
    add(w);
    add(plural(w));
  }
  return picked.sort().join(" ");
}

/** The whole catalogue: data module text, picture manifest and the count report. */
export function generate() {
  const src = load();
  const used = new Set();
  // explicit picks first, so that pools don't take them
  for (const cat of TABLE) for (const it of cat.items) {
    if (!it.includes(":") && !it.startsWith("@")) used.add(it.split(/[=|]/)[0]);
  }
  const report = [];
  const warnings = [];
  const catalogue = [];
  const stills = [];
  const hidden = [];
  const keywords = [];
  for (const cat of TABLE) {
    const dir = cat.name === "Other" ? "other" : cat.name;
    const catWords = words(cat.words ?? cat.name);
    const items = [];
    const names = new Set();
    const push = (stem, picture, sourceWords, icon) => {
      const key = stem.toLowerCase();
      if (names.has(key)) return false;
      names.add(key);
      items.push({ stem, picture, sourceWords, icon });
      return true;
    };
    const fromIcon = (icon, rename, extra) => {
      let picture;
      if (src.fluentHas(icon)) picture = { k: "fluent", i: icon };
      else if (src.notoName(icon)) picture = { k: "noto", i: src.notoName(icon) };
      else {
        warnings.push(`${cat.name}: no picture "${icon}"`);
        return;
      }
      const entry = src.entryOf(icon);
      const sourceWords = [words(extra ?? ""), words(rename ? spaced(icon) : ""), words(entry?.label ?? ""),
        ...(entry?.tags ?? []).map(words), src.libWords(entry).flatMap(words), words(src.subgroupKey.get(entry?.subgroup) ?? "")];
      push(rename ?? spaced(icon), picture, sourceWords.flat(), icon);
    };
    const reserve = cat.hidden ?? 0;
    const cap = cat.count - reserve;
    for (const raw of cat.items) {
      if (items.length >= cap) break;
      const [head, extra] = raw.split("|");
      const [what, rename] = head.split("=");
      if (what.startsWith("@")) {
        for (const icon of src.pools.get(what.slice(1)) ?? []) {
          if (items.length >= cap) break;
          if (used.has(icon) || EXCLUDE.has(icon)) continue;
          used.add(icon);
          fromIcon(icon);
        }
      } else if (what.startsWith("draw:")) {
        const [, kind, arg] = what.split(":");
        const w = kind === "number" ? [NUMBER_WORDS[Number(arg)] ?? arg, "numeral"] :
          kind === "classic" ? ["plain", "simple", "classic"] : kind === "flag" ? ["banner"] : kind === "colour" ? ["swatch", "paint"] : [];
        push(rename, { k: "draw", d: kind, a: arg }, [...words(extra ?? ""), ...w, ...words(kind === "small" ? "lowercase small" : kind === "letter" ? "uppercase capital big" : "")]);
      } else if (what.startsWith("noto:")) {
        const icon = what.slice(5);
        const entry = src.entryOf(icon);
        push(rename, { k: "noto", i: src.notoName(icon) ?? icon },
          [...words(extra ?? ""), ...words(entry?.label ?? ""), ...(entry?.tags ?? []).flatMap(words), "cartoon", "drawing"]);
      } else if (what.startsWith("layers:")) {
        const layers = what.slice(7).split("+");
        push(rename, { k: "layers", i: layers.map((l) => src.notoName(l) ?? l) }, [...layers.flatMap(words), "bobblehead", "toy", "history"]);
      } else if (what.startsWith("mask:")) {
        const name = what.slice(5);
        const face = MASK_FACES.find(([n]) => n === name);
        const picture = MASK_GROUP_MASKS.includes(name) ? { k: "group" } : { k: "mask", i: face[1] };
        const entry = face ? src.entryOf(face[1]) : undefined;
        push(name, picture, [...words(name), ...words(entry?.label ?? ""), ...(entry?.tags ?? []).flatMap(words), "pretend", "dress"]);
      } else {
        fromIcon(what, rename, extra);
      }
    }
    // skin-tone variants of the people and hands picked
    if (cat.tones) {
      const bases = items.filter((i) => i.picture.k === "fluent").map((i) => i);
      for (const [suffix, words_] of TONES) for (const b of bases) {
        if (items.length >= cap) break;
        const icon = `${b.icon}-${suffix}`;
        if (!src.fluentHas(icon)) continue;
        push(`${b.stem} ${words_}`, { k: "fluent", i: icon }, [...b.sourceWords, "skin", "tone"], undefined);
      }
    }
    // Noto pictures of the category's things, as "<name> cartoon"
    const cartoons = [];
    for (const b of items.filter((i) => i.picture.k === "fluent" && i.icon)) {
      if (items.length >= cat.count) break;
      const n = src.notoName(b.icon);
      if (!n) continue;
      if (push(`${b.stem} cartoon`, { k: "noto", i: n }, [...b.sourceWords, "cartoon", "drawing"])) cartoons.push(`${b.stem} cartoon`);
    }
    const hide = new Set([...cartoons.slice(0, reserve), ...(HIDDEN_NAMED[cat.name] ?? [])].map((s) => s.toLowerCase()));
    const catItems = [];
    for (const it of items) {
      const file = `${it.stem}.png`;
      const name = titleCase(it.stem);
      catItems.push({ file, name });
      if (it.picture.k !== "group") stills.push({ dir, file: it.stem, src: it.picture });
      if (hide.has(it.stem.toLowerCase()) || /classic basic$|cartoon basic$/.test(it.stem)) hidden.push(`${dir}/${file}`);
      // keyed by the name the teacher is shown (renamed pictures included)
      const shown = displayName(cat.name, name);
      const keyName = cat.name === "masks fun faces" ? it.stem : shown;
      keywords.push([`${cat.name}/${keyName}`.toLowerCase(), keywordText(keyName, [it.sourceWords], catWords)]);
    }
    catalogue.push({ name: cat.name, dir, items: catItems });
    report.push([cat.name, catItems.length, cat.count, cartoons.length, Math.min(reserve, cartoons.length), reserve]);
  }
  const moving = [
    ...FLAGS.map(([n, c]) => ({ name: `${n} flag`, frames: 8, fps: 10, src: { k: "flag", i: c }, motion: "wave" })),
    ...MOTIONS.map(([name, icon, motion, frames, fps]) => ({
      name, frames: frames ?? 8, fps: fps ?? 10, motion,
      src: icon.startsWith("draw:") ? { k: "draw", d: icon.slice(5) } : { k: "fluent", i: icon },
    })),
  ];
  const data = dataModule(catalogue, moving, keywords, hidden);
  const pictures = `${JSON.stringify({ stills, moving, masks: MASK_FACES.map(([name, icon]) => ({ name, icon })) }, null, 0)
    .replace(/\},\{/g, "},\n{")}\n`;
  const props = propsList(catalogue, hidden, moving);
  return { data, pictures, props, report, warnings, catalogue, keywords, hidden, moving };
}

const PICTURE_RENAMES = { "old tv frame": "Old TV frame", "3d glasses": "3D glasses", "scuba mask clear lens": "Scuba goggles clear lens",
  "snorkel mask clear full face": "Snorkel goggles full face" };
function displayName(category, name) {
  if (category === "masks fun faces") return name;
  return PICTURE_RENAMES[name.toLowerCase()] ?? name;
}

// The camera page's names of its folders and of the fun-face pictures.
const FOLDER_RENAMES = { "masks fun faces": "Fun Face Filters", "hats masks glasses": "Hats and Glasses" };
function shownName(category, name) {
  if (category !== "masks fun faces") return displayName(category, name);
  const bare = name.replace(/^mask /i, "");
  return `${titleCase(bare)} face`;
}

/**
 * The studio's built-in props: every still picture the camera page's prop folders show (hidden
 * duplicates left out, and the flags, which that folder shows moving), one entry each with its
 * folder `d`, the file it is served as, its shown name `n` and its folder's shown name `f`.
 */
function propsList(catalogue, hidden, moving) {
  const hide = new Set(hidden);
  const flagsMove = moving.some((m) => / flag$/i.test(m.name));
  const list = [];
  for (const c of catalogue) {
    if (c.name === "country flags" && flagsMove) continue;
    for (const it of c.items) {
      if (hide.has(`${c.dir}/${it.file}`)) continue;
      list.push({ d: c.dir, file: it.file.replace(/\.png$/, ".webp"), n: shownName(c.name, it.name), f: FOLDER_RENAMES[c.name] ?? c.name });
    }
  }
  return `${JSON.stringify(list).replace(/\},\{/g, "},\n{")}\n`;
}

function dataModule(catalogue, moving, keywords, hidden) {
  const q = (s) => JSON.stringify(s);
  const lines = [
    "// Generated by tools/catalogue/make_catalogue.mjs from the emoji packages and its mapping table. Do not edit.",
    "",
    "export interface CatalogueItem {",
    "  readonly file: string;",
    "  readonly name: string;",
    "}",
    "export interface CatalogueCategory {",
    "  readonly name: string;",
    "  readonly dir: string;",
    "  readonly items: readonly CatalogueItem[];",
    "}",
    "export interface MovingPicture {",
    "  readonly name: string;",
    "  readonly frames: number;",
    "  readonly fps: number;",
    "}",
    "",
    "export const CATALOGUE: readonly CatalogueCategory[] = [",
  ];
  for (const c of catalogue) {
    lines.push(`  { name: ${q(c.name)}, dir: ${q(c.dir)}, items: [`);
    for (const it of c.items) lines.push(`    { file: ${q(it.file)}, name: ${q(it.name)} },`);
    lines.push("  ] },");
  }
  lines.push("];", "", "export const MOVING_PICTURES: readonly MovingPicture[] = [");
  for (const m of moving) lines.push(`  { name: ${q(m.name)}, frames: ${m.frames}, fps: ${m.fps} },`);
  lines.push("];", "", "export const KEYWORDS: Readonly<Record<string, string>> = {");
  for (const [k, v] of keywords) lines.push(`  ${q(k)}: ${q(v)},`);
  lines.push("};", "", "export const HIDDEN_PICTURES: ReadonlySet<string> = new Set([");
  for (const h of hidden) lines.push(`  ${q(h)},`);
  lines.push("]);", "");
  return lines.join("\n");
}

function main() {
  const out = generate();
  for (const w of out.warnings) console.error(`warning: ${w}`);
  console.log("category                 items / target   cartoons  hidden / target");
  let total = 0;
  for (const [name, n, target, cartoons, hid, reserve] of out.report) {
    total += n;
    const mark = n < target ? `  SHORT ${target - n}` : "";
    console.log(`${name.padEnd(24)} ${String(n).padStart(5)} / ${String(target).padEnd(6)} ${String(cartoons).padStart(8)}  ${String(hid).padStart(6)} / ${reserve}${mark}`);
  }
  console.log(`stills ${total}, moving ${out.moving.length}, keywords ${out.keywords.length}, hidden ${out.hidden.length}`);
  if (process.argv.includes("--check")) {
    const same = readFileSync(DATA_PATH, "utf8") === out.data && readFileSync(PICTURES_PATH, "utf8") === out.pictures &&
      readFileSync(PROPS_LIST_PATH, "utf8") === out.props;
    if (!same) {
      console.error("the catalogue files differ from what the script makes: run tools/catalogue/make_catalogue.mjs");
      process.exit(1);
    }
    return;
  }
  writeFileSync(DATA_PATH, out.data);
  writeFileSync(PICTURES_PATH, out.pictures);
  writeFileSync(PROPS_LIST_PATH, out.props);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
