// The banner tool's text rules: banner and words limits, how words are drawn into a picture and
// where they land, and the countdown fields.

export const FONTS: { label: string; family: string }[] = [
  { label: "System Sans", family: "system-ui, sans-serif" },
  { label: "Georgia Serif", family: "Georgia, serif" },
  { label: "Courier Mono", family: "'Courier New', monospace" },
  { label: "Impact", family: "Impact, sans-serif" },
  { label: "Comic Sans", family: "'Comic Sans MS', cursive" },
  { label: "Arial Black", family: "Arial Black, sans-serif" },
  { label: "Segoe UI", family: "'Segoe UI', system-ui, sans-serif" },
  { label: "Arial", family: "Arial, Helvetica, sans-serif" },
  { label: "Andika (made for early readers)", family: "'Andika', sans-serif" },
  { label: "Fredoka (round, friendly)", family: "'Fredoka', sans-serif" },
  { label: "Patrick Hand (handwriting)", family: "'Patrick Hand', cursive" },
];

export const fontWeight = (family: string) => (/patrick hand/i.test(family) ? "normal" : "bold");

export const WORDS_LINES = 4;
export const WORDS_LINE_CHARS = 40;
export const WORDS_BUDGET = 120;

const lf = (text: string) => text.replace(/\r\n?/g, "\n");

/** The banner text as typed: two lines at most. */
export function bannerTyped(text: string): string {
  return lf(text).split("\n").slice(0, 2).join("\n");
}

/** The words box as typed: four lines of 40, 120 letters in all (later lines may end up empty). */
export function wordsTyped(text: string): string {
  let left = WORDS_BUDGET;
  return lf(text)
    .split("\n")
    .slice(0, WORDS_LINES)
    .map((line) => {
      const kept = line.slice(0, WORDS_LINE_CHARS).slice(0, left);
      left -= kept.length;
      return kept;
    })
    .join("\n");
}

/** The lines drawn for the words: tidied, non-empty, within the limits. */
export function wordsLines(text: string): string[] {
  const lines = lf(text)
    .split("\n")
    .map((l) => l.replace(/[ \t]+/g, " ").trim())
    .filter((l) => l !== "")
    .slice(0, WORDS_LINES)
    .map((l) => l.slice(0, WORDS_LINE_CHARS));
  const out: string[] = [];
  let left = WORDS_BUDGET;
  for (const line of lines) {
    if (left <= 0) break;
    const kept = line.slice(0, left).trim();
    if (kept) out.push(kept);
    left -= line.length;
  }
  return out;
}

/** White around dark letters, slate around light ones. */
export function outlineFor(color: string): string {
  const m = /^#([0-9a-f]{6})$/i.exec(color.trim());
  if (!m) return "#ffffff";
  const n = parseInt(m[1], 16);
  const lum = 0.2126 * ((n >> 16) & 255) + 0.7152 * ((n >> 8) & 255) + 0.0722 * (n & 255);
  return lum < 140 ? "#ffffff" : "#1e293b";
}

export const LETTER = 120;
export const PITCH = 134;
export const FIRST_BOX = 162;
export const PAD = 22;

export function wordsCanvasSize(widest: number, lines: number): { width: number; height: number } {
  return { width: Math.ceil(widest) + 2 * PAD, height: FIRST_BOX + (lines - 1) * PITCH + 2 * PAD };
}

export type Align = "left" | "center" | "right";
export type WordsSize = "small" | "medium" | "large";
export const LETTER_HEIGHT: Record<WordsSize, number> = { small: 56, medium: 88, large: 130 };

/** Where the k-th words put on since the panel opened land. */
export const wordsY = (k: number) => 720 * (0.22 + (k % 4) * 0.12);

/** The prop scale of rendered words: the chosen letter size, shrunk to fit the picture. */
export function wordsScale(width: number, height: number, size: WordsSize): number {
  const a = LETTER_HEIGHT[size] / LETTER;
  const side = a * Math.max(width, height);
  const fit = Math.min(1, (0.9 * 1280) / (a * width), (0.85 * 720) / (a * height));
  return (side * fit) / 144;
}

export interface RenderedWords {
  src: string;
  width: number;
  height: number;
  letter: number;
  lines: number;
}

/** Draws the words on a canvas in the page's fonts; null when nothing is left to draw. */
export async function renderWords(
  text: string,
  color: string,
  family: string,
  align: Align,
  doc: Document = document,
): Promise<RenderedWords | null> {
  const lines = wordsLines(text);
  if (lines.length === 0) return null;
  const font = `${fontWeight(family)} ${LETTER}px ${family}`;
  try {
    await doc.fonts.ready;
    await doc.fonts.load(font, lines.join(" "));
  } catch {
    // a font that does not load falls back to the system's
  }
  const canvas = doc.createElement("canvas");
  const ctx = canvas.getContext("2d")!;
  ctx.font = font;
  const widest = Math.max(...lines.map((l) => ctx.measureText(l).width));
  const { width, height } = wordsCanvasSize(widest, lines.length);
  canvas.width = width;
  canvas.height = height;
  ctx.font = font;
  ctx.textAlign = align;
  ctx.textBaseline = "middle";
  ctx.lineJoin = "round";
  ctx.lineWidth = 16.8;
  ctx.strokeStyle = outlineFor(color);
  ctx.fillStyle = color;
  const x = align === "left" ? PAD : align === "right" ? width - PAD : width / 2;
  lines.forEach((line, i) => {
    const y = PAD + FIRST_BOX / 2 + i * PITCH;
    ctx.strokeText(line, x, y);
    ctx.fillText(line, x, y);
  });
  return { src: canvas.toDataURL("image/png"), width, height, letter: LETTER, lines: lines.length };
}

/** A countdown field as typed: anything not a whole number counts as 0, then it is held within 0 to max. */
export function countdownField(text: string, max: number): number {
  const n = Math.trunc(Number(text));
  if (!Number.isFinite(n) || text.trim() === "") return 0;
  return Math.min(max, Math.max(0, n));
}

export const SPOTS: { value: string; label: string }[] = [
  { value: "tl", label: "Top left" },
  { value: "tc", label: "Top" },
  { value: "tr", label: "Top right" },
  { value: "bl", label: "Bottom left" },
  { value: "bc", label: "Bottom" },
  { value: "br", label: "Bottom right" },
];
