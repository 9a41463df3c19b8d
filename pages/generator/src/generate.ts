// Pools, picks and the report itself. Random draws come from an injected source so that tests
// can choose them.
import { article, fillChinese, fillEnglish, type Pronoun } from "./fill";
import type { Banks, MineEntry, Style } from "./types";
import { own_entry } from "../../shared/own";

export const MIX = "__mix";

export interface PoolEntry {
  en: string;
  cn: string;
  from: string;
}

/** The sentences to choose from for one category and level: the style's (or all five), then the teacher's. */
export function buildPool(styles: Style[], style: string, cat: string, lvl: string, mine: MineEntry[]): PoolEntry[] {
  const out: PoolEntry[] = [];
  const seen = new Set<string>();
  for (const s of style === MIX ? styles : styles.filter((x) => x.name === style)) {
    const en = own_entry(own_entry(s.en, cat), lvl) ?? [];
    const cn = own_entry(own_entry(s.cn, cat), lvl) ?? [];
    en.forEach((sentence, i) => {
      if (seen.has(sentence)) return;
      seen.add(sentence);
      out.push({ en: sentence, cn: cn[i] ?? "", from: s.name });
    });
  }
  for (const m of mine) {
    if (m.cat !== cat || m.lvl !== lvl || seen.has(m.en)) continue;
    seen.add(m.en);
    out.push({ en: m.en, cn: m.cn, from: "Mine" });
  }
  return out;
}

/** The number of English style sentences, as the heading shows it ("8,000 sentences"). */
export function sentenceCount(styles: Style[], locale?: string): string {
  let n = 0;
  for (const s of styles) for (const levels of Object.values(s.en)) for (const list of Object.values(levels)) n += list.length;
  return `${n.toLocaleString(locale)} sentences`;
}

export interface Inputs {
  name: string;
  pronoun: Pronoun;
  skill: string;
  subject: string;
  style: string;
  /** category key → level key or "skip" */
  levels: Record<string, string>;
  useHeader: boolean;
  className: string;
  term: string;
  perf: string;
  plang: string;
}

/** What the page remembers between reports. */
export interface Memory {
  /** category key → pinned index in the current pool */
  chosen: Record<string, number>;
  /** "style|category|level" → last random pick */
  lastPicks: Record<string, number>;
  subjectPick: { subject: string; level: string; index: number } | null;
}

export const newMemory = (): Memory => ({ chosen: {}, lastPicks: {}, subjectPick: null });

export type Report =
  | { ok: false; problem: string; focusName?: boolean }
  | { ok: true; en: string; cn: string; pa: string; status: string };

const randomIndex = (n: number, random: () => number) => Math.min(n - 1, Math.floor(random() * n));

/** The report for the inputs; `fresh` makes every random pick anew. Updates the memory's picks. */
export function generate(
  banks: Banks,
  inputs: Inputs,
  memory: Memory,
  mine: MineEntry[],
  fresh: boolean,
  random: () => number,
): Report {
  const name = inputs.name.trim();
  if (!name) return { ok: false, problem: "Type the student's name first.", focusName: true };
  const en: string[] = [];
  const cn: string[] = [];
  const pa: string[] = [];
  const p = inputs.pronoun;

  const skill = banks.SKILLS.find((s) => s[0] === inputs.skill);
  if (skill) {
    const ending = skill[2] || `${article(skill[0])} ${skill[0]} English learner`;
    en.push(`${name} is doing well as ${ending}.`);
    cn.push(skill[3].split("{n}").join(name));
  }

  const subject = inputs.subject ? own_entry(banks.SUBJECT_LINES, inputs.subject) : undefined;
  if (subject) {
    const first = banks.CATS.find(([key]) => inputs.levels[key] && inputs.levels[key] !== "skip");
    const level = first ? inputs.levels[first[0]] : "great";
    const options = own_entry(subject, level) ?? [];
    if (options.length > 0) {
      const last = memory.subjectPick;
      const keep = !fresh && last && last.subject === inputs.subject && last.level === level && last.index < options.length;
      const index = keep ? last.index : randomIndex(options.length, random);
      memory.subjectPick = { subject: inputs.subject, level, index };
      en.push(fillEnglish(options[index].en, name, p, inputs.term));
      cn.push(fillChinese(options[index].zh, name, p));
    }
  }

  const used = new Set<string>();
  let categories = 0;
  const parent = own_entry(banks.PARENT, inputs.plang) ?? {};
  const termWord = own_entry(own_entry(banks.TERM_WORDS, inputs.term), inputs.plang) ?? own_entry(banks.TERM_WORDS.Term, inputs.plang) ?? "";
  for (const [cat] of banks.CATS) {
    const lvl = inputs.levels[cat];
    if (!lvl || lvl === "skip") continue;
    const pool = buildPool(banks.STYLES, inputs.style, cat, lvl, mine);
    if (pool.length === 0) continue;
    let index: number;
    const pinned = memory.chosen[cat];
    if (pinned !== undefined && pinned < pool.length) {
      index = pinned;
    } else {
      const key = `${inputs.style}|${cat}|${lvl}`;
      const last = memory.lastPicks[key];
      if (!fresh && last !== undefined && last < pool.length && !used.has(pool[last].en)) {
        index = last;
      } else {
        const open = pool.map((_, i) => i).filter((i) => !used.has(pool[i].en));
        const from = open.length > 0 ? open : pool.map((_, i) => i);
        index = from[randomIndex(from.length, random)];
      }
      memory.lastPicks[key] = index;
    }
    const entry = pool[index];
    used.add(entry.en);
    categories++;
    en.push(fillEnglish(entry.en, name, p, inputs.term));
    cn.push(entry.cn ? fillChinese(entry.cn, name, p) : "");
    const parentLine = own_entry(parent, cat);
    if (parentLine) pa.push(parentLine.split("[Name]").join(name).split("[term]").join(termWord));
  }

  if (categories === 0 && !skill && !subject) {
    return { ok: false, problem: "Every category is skipped. Choose at least one level." };
  }

  let header = "";
  if (inputs.useHeader) {
    const parts = [`Student: ${name}`];
    if (inputs.className.trim()) parts.push(`Class: ${inputs.className.trim()}`);
    parts.push(inputs.term);
    if (inputs.perf) parts.push(`Performance: ${inputs.perf}`);
    header = parts.join(" | ") + "\n\n";
  }
  const missing = cn.filter((s) => !s).length;
  const status =
    `Report ready: ${en.length} sentences` + (missing > 0 ? ` (${missing} of your own sentences have no Chinese yet)` : "") + ".";
  return {
    ok: true,
    en: header + en.join(" "),
    cn: header + cn.filter((s) => s).join(""),
    pa: header + pa.join(inputs.plang === "ja" ? "" : " "),
    status,
  };
}

/** The category's dice: an index other than the current one, unless the pool holds one entry. */
export function diceIndex(poolSize: number, current: number | undefined, random: () => number): number {
  if (poolSize <= 1 || current === undefined || current >= poolSize) return randomIndex(Math.max(poolSize, 1), random);
  const other = randomIndex(poolSize - 1, random);
  return other >= current ? other + 1 : other;
}
