// Filling a bank sentence for one student: the name, the pronouns and the term word.

import { own_entry } from "../../shared/own";

export type Pronoun = "he" | "she" | "they";

const SETS: Record<Pronoun, { subject: string; object: string; possessive: string; reflexive: string }> = {
  he: { subject: "he", object: "him", possessive: "his", reflexive: "himself" },
  she: { subject: "she", object: "her", possessive: "her", reflexive: "herself" },
  they: { subject: "they", object: "them", possessive: "their", reflexive: "themselves" },
};

const KEEP = new Set(
  (
    "always also sometimes usually often never really still just even all both each can could will would " +
    "should may might must did had were are do have not themselves too now then clearly truly"
  ).split(" "),
);
const IRREGULAR: Record<string, string> = { is: "are", has: "have", was: "were", does: "do", goes: "go" };

/** The verb after "they": "tries" → "try", "boxes" → "box", "misses" → "miss", "speaks" → "speak". */
export function pluralVerb(word: string): string {
  const lower = word.toLowerCase();
  if (KEEP.has(lower)) return word;
  // The word may be the teacher's own ("[he/she] constructor ..."): only the table's verbs count.
  const irregular = own_entry(IRREGULAR, lower);
  if (irregular !== undefined) return irregular;
  if (/[^aeiou]ies$/i.test(word)) return word.slice(0, -3) + "y";
  if (/(sses|shes|ches|xes|zes)$/i.test(word)) return word.slice(0, -2);
  if (/[a-rt-z]s$/i.test(word) && !/us$/i.test(word)) return word.slice(0, -1);
  return word;
}

const capital = (s: string) => s.charAt(0).toUpperCase() + s.slice(1);

/** The English sentence for the student; `term` is the Term choice ("Semester", ...). */
export function fillEnglish(sentence: string, name: string, pronoun: Pronoun, term: string): string {
  let s = sentence;
  const set = SETS[pronoun];
  if (pronoun === "they") {
    s = s.replace(/\[(he\/she|He\/She)\](\s+)([A-Za-z']+)/g, (_m, which: string, space: string, word: string) => {
      return (which === "He/She" ? "They" : "they") + space + pluralVerb(word);
    });
  }
  s = s
    .split("[Name]").join(name)
    .split("[he/she]").join(set.subject)
    .split("[him/her]").join(set.object)
    .split("[his/her]").join(set.possessive)
    .split("[He/She]").join(capital(set.subject))
    .split("[Him/Her]").join(capital(set.object))
    .split("[His/Her]").join(capital(set.possessive))
    .split("[himself/herself]").join(set.reflexive)
    .split("[term]").join(term.toLowerCase());
  if (pronoun === "they") {
    s = s.replace(/\b([Tt]hey) (is|has|was)\b/g, (_m, they: string, verb: string) => {
      return `${they} ${IRREGULAR[verb]}`;
    });
  }
  s = s.trim();
  return capital(s);
}

const CN_PRONOUN: Record<Pronoun, string> = { he: "他", she: "她", they: "他们" };

/** The Chinese sentence for the student. */
export function fillChinese(sentence: string, name: string, pronoun: Pronoun): string {
  const p = CN_PRONOUN[pronoun];
  return sentence
    .split("[Name]").join(name)
    .replace(/\[(he\/she|He\/She|him\/her|Him\/Her)\]/g, p)
    .replace(/\[(his\/her|His\/Her)\]/g, p + "的")
    .split("[himself/herself]").join(p + "自己")
    .trim();
}

/** "a" or "an" before a word, by how it sounds rather than how it is spelt. */
export function article(word: string): "a" | "an" {
  const w = word.toLowerCase();
  if (w === "") return "a";
  if (/^(hour|honest|honor|honour|heir)/.test(w)) return "an";
  if (/^(uni|use|usu|uti|eu|one|once|ewe)/.test(w)) return "a";
  if (/^u[bcfgklmprstvz][aeiou]/.test(w)) return "a";
  return /^[aeiou]/.test(w) ? "an" : "a";
}
