// Composes the generator's style sentences (STYLES) from the cores and voices in
// tools/sentence_banks: for every category and level, core i of the ten predicates times five
// endings, wrapped in one frame of the style's voice. Deterministic: the same sources give the
// same banks. The page build imports composeStyles; run directly it prints a summary.
import { ENDINGS, PREDICATES } from "./sentence_banks/cores.mjs";
import { VOICES } from "./sentence_banks/voices.mjs";

const CLOSING_CATEGORY = "conclusion";

/** The core of predicate p with ending e: [English, Chinese], without a full stop. */
export function core([predEn, predCn], [endEn, endCn]) {
  const en = endEn === "" ? `[Name] ${predEn}` : endEn.startsWith(",") ? `[Name] ${predEn}${endEn}` : `[Name] ${predEn} ${endEn}`;
  const cn = endCn.startsWith("，") ? `[Name]${predCn}${endCn}` : `[Name]${endCn}${predCn}`;
  return [en, cn];
}

/** Every core of one category and level, predicate by predicate. */
export function cores(category, level) {
  const out = [];
  for (const p of PREDICATES[category][level]) for (const e of ENDINGS[category]) out.push(core(p, e));
  return out;
}

const wrap = (frame, c) => frame.split("{c}").join(c);

// The frame of core i: stepping by predicate as well as by ending, so that one ending does not
// always meet the same frame.
const frameOf = (i, endings, n) => (Math.floor(i / endings) * 3 + i) % n;

/** The styles: [{id, name, en, cn}] with en and cn mapping category → level → sentences. */
export function composeStyles() {
  return VOICES.map((voice) => {
    const en = {};
    const cn = {};
    for (const category of Object.keys(PREDICATES)) {
      en[category] = {};
      cn[category] = {};
      const frames = category === CLOSING_CATEGORY ? voice.closing : voice.frames;
      for (const level of Object.keys(PREDICATES[category])) {
        const list = cores(category, level);
        const endings = ENDINGS[category].length;
        en[category][level] = list.map(([c], i) => wrap(frames[frameOf(i, endings, frames.length)][0], c));
        cn[category][level] = list.map(([, c], i) => wrap(frames[frameOf(i, endings, frames.length)][1], c));
      }
    }
    return { id: voice.id, name: voice.name, en, cn };
  });
}

if (import.meta.url === `file://${process.argv[1]}`) {
  const styles = composeStyles();
  let n = 0;
  for (const s of styles) for (const levels of Object.values(s.en)) for (const list of Object.values(levels)) n += list.length;
  console.log(`${styles.length} styles, ${n} English sentences`);
  for (const s of styles) console.log(`${s.name}: ${s.en.reading.great[7]} / ${s.cn.reading.great[7]}`);
}
