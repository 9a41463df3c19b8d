// Checks the rules every shipped bank keeps; answers one line per fault found.
import type { Banks } from "./types";

export const STYLE_TABLE: [string, string][] = [
  ["communication", "Communication Confidence"],
  ["growth", "Growth, Classroom & Community"],
  ["independent", "Independent Learning"],
  ["professional", "Professional Academic"],
  ["warm", "Warm Encouraging"],
];
export const SUBJECTS = ["Math", "English", "Science", "Geography", "P.E.", "Chinese", "History"];
export const PARENT_LANGS = ["ja", "ko", "vi", "fil"];
export const TERMS = ["Term", "Semester", "Course", "Year", "Class"];

const PER_LIST = 50;
const KNOWN = new Set([
  "[Name]", "[he/she]", "[He/She]", "[him/her]", "[Him/Her]", "[his/her]", "[His/Her]", "[himself/herself]", "[term]",
]);
const STYLE_EXTRAS = new Set(["[Name]", "[his/her]", "[him/her]", "[himself/herself]"]);

const placeholders = (s: string) => s.match(/\[[^\]]*\]/g) ?? [];

export function validateBanks(b: Banks): string[] {
  const faults: string[] = [];
  const cats = b.CATS.map(([k]) => k);
  const levels = b.LEVELS.map(([k]) => k);
  const unknown = (where: string, s: string) => {
    for (const p of placeholders(s)) if (!KNOWN.has(p)) faults.push(`${where}: unknown placeholder ${p}`);
  };

  const ids = b.STYLES.map((s) => [s.id, s.name].join("|"));
  if (ids.join() !== STYLE_TABLE.map((s) => s.join("|")).join()) faults.push(`styles are ${ids.join(", ")}`);
  if (cats.length !== 8) faults.push(`${cats.length} categories`);
  if (levels.length !== 4) faults.push(`${levels.length} levels`);

  for (const cat of cats) {
    for (const lvl of levels) {
      const seen = new Map<string, string>();
      for (const style of b.STYLES) {
        const where = `${style.id}/${cat}/${lvl}`;
        const en = style.en[cat]?.[lvl];
        const cn = style.cn[cat]?.[lvl];
        if (!en || en.length !== PER_LIST) faults.push(`${where}: ${en?.length ?? 0} English sentences`);
        if (!cn || cn.length !== PER_LIST) faults.push(`${where}: ${cn?.length ?? 0} Chinese sentences`);
        for (const [i, s] of (en ?? []).entries()) {
          if (!s.includes("[Name]")) faults.push(`${where}#${i}: English without [Name]`);
          for (const p of placeholders(s)) if (!STYLE_EXTRAS.has(p)) faults.push(`${where}#${i}: English holds ${p}`);
          const other = seen.get(s);
          if (other) faults.push(`${where}#${i}: English repeats ${other}`);
          seen.set(s, `${where}#${i}`);
        }
        for (const [i, s] of (cn ?? []).entries()) {
          if (!s.includes("[Name]")) faults.push(`${where}#${i}: Chinese without [Name]`);
          for (const p of placeholders(s)) if (p !== "[Name]") faults.push(`${where}#${i}: Chinese holds ${p}`);
        }
      }
    }
  }

  if (Object.keys(b.SUBJECT_LINES).join() !== SUBJECTS.join()) faults.push(`subjects are ${Object.keys(b.SUBJECT_LINES).join(", ")}`);
  for (const [subject, byLevel] of Object.entries(b.SUBJECT_LINES)) {
    for (const lvl of levels) {
      const options = byLevel[lvl] ?? [];
      if (options.length !== 2) faults.push(`subject ${subject}/${lvl}: ${options.length} options`);
      for (const o of options) {
        if (!o.en.includes("[Name]") || !o.zh.includes("[Name]")) faults.push(`subject ${subject}/${lvl}: a line without [Name]`);
        unknown(`subject ${subject}/${lvl}`, o.en);
        for (const p of placeholders(o.zh)) if (p !== "[Name]") faults.push(`subject ${subject}/${lvl}: Chinese holds ${p}`);
      }
    }
  }

  if (Object.keys(b.PARENT).join() !== PARENT_LANGS.join()) faults.push(`parent languages are ${Object.keys(b.PARENT).join(", ")}`);
  for (const [lang, lines] of Object.entries(b.PARENT)) {
    for (const cat of cats) {
      const line = lines[cat];
      if (!line) {
        faults.push(`parent ${lang}/${cat}: missing`);
        continue;
      }
      if (!line.includes("[Name]")) faults.push(`parent ${lang}/${cat}: without [Name]`);
      if (line.includes("[term]") !== (cat === "conclusion")) faults.push(`parent ${lang}/${cat}: [term] only in the conclusion`);
      unknown(`parent ${lang}/${cat}`, line);
    }
  }

  if (b.SKILLS.length !== 5) faults.push(`${b.SKILLS.length} skills`);
  for (const [value, , , cn] of b.SKILLS) if (!cn.includes("{n}")) faults.push(`skill ${value}: Chinese without {n}`);
  if (Object.keys(b.TERM_WORDS).join() !== TERMS.join()) faults.push(`terms are ${Object.keys(b.TERM_WORDS).join(", ")}`);
  for (const [term, words] of Object.entries(b.TERM_WORDS)) {
    for (const lang of PARENT_LANGS) if (!words[lang]) faults.push(`term ${term}: no ${lang} word`);
  }
  return faults;
}
