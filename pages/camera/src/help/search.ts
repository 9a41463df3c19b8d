// The help search: word lists with stop words, synonyms and a plural rule, and a scored match of
// a question against every article's title, keywords and steps.

import { ARTICLES, SECTIONS, type HelpArticle } from "./articles";

const STOP_WORDS = new Set(
  (
    "a an and are be can could do does for from get how i im in into is it its me my of on or please so the there " +
    "this to use using want what when which why will with would you your"
  ).split(" "),
);

// Search word → the words a teacher may type for it. Every search word also maps to itself, so
// that a search word ending in "s" ("glasses") is never cut by the plural rule.
const SYNONYM_GROUPS: Record<string, string> = {
  flip: "mirror mirrored backwards reversed reverse flipped",
  green: "chroma chromakey greenscreen keying",
  background: "backdrop backgrounds bg wallpaper scenery scene",
  snapshot: "screenshot snap photo capture",
  record: "video film recording recordings rec",
  prop: "sticker stickers emoji props",
  banner: "words caption marquee ticker title",
  draw: "pen write writing annotate scribble drawing",
  pause: "brb break away",
  voice: "mic microphone audio sound",
  blur: "blurry fuzzy blurred",
  look: "preset presets looks",
  webcam: "cam camera",
  color: "colour colours colors",
  remove: "delete erase off",
  resize: "bigger smaller size",
  pack: "store bought qvpack packs",
  hat: "hats",
  glasses: "glass",
  edge: "outline halo edges",
  spill: "glow",
  report: "report reports bug feedback",
  timer: "timer countdown stopwatch",
};

const SYNONYMS = new Map<string, string>();
for (const [target, words] of Object.entries(SYNONYM_GROUPS)) {
  SYNONYMS.set(target, target);
  for (const w of words.split(" ")) SYNONYMS.set(w, target);
}

export const SUGGESTIONS = ["blur my room", "green screen", "record a video", "add a prop", "show a banner", "pause"];

/** The search words of a text, in order, repeats kept. */
export function wordList(text: string): string[] {
  const out: string[] = [];
  for (const piece of text.toLowerCase().replace(/['’]/g, "").split(/[^a-z0-9]+/)) {
    if (!piece || STOP_WORDS.has(piece)) continue;
    let word = SYNONYMS.get(piece);
    if (word === undefined) {
      word = piece.length > 4 && piece.endsWith("s") && !piece.endsWith("ss") ? piece.slice(0, -1) : piece;
      word = SYNONYMS.get(word) ?? word;
    }
    out.push(word);
  }
  return out;
}

interface Indexed {
  article: HelpArticle;
  title: Set<string>;
  keywords: Set<string>;
  steps: Set<string>;
  all: string[];
}

let index: Indexed[] | null = null;

function indexed(): Indexed[] {
  index ??= ARTICLES.map((article) => {
    const title = wordList(article.title);
    const keywords = wordList(`${article.keywords} ${article.section}`);
    const steps = wordList([...article.steps, article.tip ?? ""].join(" "));
    return {
      article,
      title: new Set(title),
      keywords: new Set(keywords),
      steps: new Set(steps),
      all: [...title, ...keywords, ...steps],
    };
  });
  return index;
}

/** At most six articles for a question, best first; ties keep the stored order. */
export function searchHelp(query: string): HelpArticle[] {
  const words = wordList(query);
  if (words.length === 0) return [];
  const unfinished = /\s$/.test(query) ? -1 : words.length - 1;
  const scored: { article: HelpArticle; score: number }[] = [];
  for (const entry of indexed()) {
    let score = 0;
    let matched = 0;
    let inTitle = 0;
    words.forEach((w, i) => {
      if (entry.title.has(w)) score += 4;
      else if (entry.keywords.has(w)) score += 3;
      else if (entry.steps.has(w)) score += 1;
      else if (i === unfinished && w.length >= 3 && entry.all.some((a) => a.startsWith(w))) score += 1.5;
      else return;
      matched++;
    });
    if (matched === words.length && words.length >= 2) score += 3;
    for (const w of words) if (entry.title.has(w)) inTitle++;
    score += (2 * inTitle) / Math.max(1, entry.title.size);
    if (score > 0) scored.push({ article: entry.article, score });
  }
  // Array.prototype.sort is stable: equal scores keep the stored order.
  scored.sort((a, b) => b.score - a.score);
  return scored.slice(0, 6).map((s) => s.article);
}

export function articleById(id: string): HelpArticle | undefined {
  return ARTICLES.find((a) => a.id === id);
}

/** The index: each section in order with its articles in their listed order. */
export function topics(): { section: string; articles: HelpArticle[] }[] {
  return SECTIONS.map((s) => ({ section: s.name, articles: s.ids.map((id) => articleById(id)!) }));
}

/** A help text's plain and bold runs ("**" toggles bold). */
export function boldRuns(text: string): { text: string; bold: boolean }[] {
  return text
    .split("**")
    .map((t, i) => ({ text: t, bold: i % 2 === 1 }))
    .filter((r) => r.text !== "");
}
