// The shapes of the sentence banks and of the teacher's own sentences.

export type Level = "fantastic" | "awesome" | "great" | "working";
export type LangKey = "ja" | "ko" | "vi" | "fil";

/** category key → level key → sentences */
export type Sentences = Record<string, Record<string, string[]>>;

export interface Style {
  id: string;
  name: string;
  en: Sentences;
  cn: Sentences;
}

export interface SubjectOption {
  en: string;
  zh: string;
}

export interface Banks {
  STYLES: Style[];
  SUBJECT_LINES: Record<string, Record<string, SubjectOption[]>>;
  PARENT: Record<string, Record<string, string>>;
  CATS: [string, string][];
  LEVELS: [string, string][];
  /** value, label, English ending (empty: built from the value), Chinese sentence with {n} */
  SKILLS: [string, string, string, string][];
  TERM_WORDS: Record<string, Record<string, string>>;
}

export interface MineEntry {
  cat: string;
  lvl: string;
  en: string;
  cn: string;
}
