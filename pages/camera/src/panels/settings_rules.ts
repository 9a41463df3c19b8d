// The settings tool's readings of stored values and its notes.

export const QUALITIES = ["auto", "fast", "balanced", "best"] as const;
export type Quality = (typeof QUALITIES)[number];
export const ENGINES = ["auto", "gpu", "cpu", "ovcpu", "ovgpu", "builtin"] as const;
export type Engine = (typeof ENGINES)[number];

export function qualityOf(forced: string, stored: string | undefined): Quality {
  if ((QUALITIES as readonly string[]).includes(forced)) return forced as Quality;
  return (QUALITIES as readonly string[]).includes(stored ?? "") ? (stored as Quality) : "auto";
}

export function engineOf(stored: string | undefined): Engine {
  return (ENGINES as readonly string[]).includes(stored ?? "") ? (stored as Engine) : "auto";
}

/** The note under the quality choice; Auto names what the cut-out runs at now. */
export function qualityNote(q: Quality, now: string | null): string {
  if (q === "fast") return "For slower computers.";
  if (q === "best") return "Cleanest edges, most work for your computer.";
  if (q === "balanced") return "A good middle.";
  const base = "Auto picks the best your computer can do while keeping up with your webcam";
  if (!now) return base;
  const word = now === "lightest" ? "Lightest, for very slow computers" : now[0].toUpperCase() + now.slice(1);
  return `${base}. Now: ${word}.`;
}

export function lookBetterOf(stored: string | undefined): number {
  const n = Math.round(Number(stored ?? 0));
  return Number.isFinite(n) ? Math.min(80, Math.max(0, n)) : 0;
}

export const NOT_A_BACKUP = "That file is not a Brindlemoss Cam settings file.";

/** Parses a chosen backup file's text; null when it is not JSON. */
export function parseBackup(text: string): { ok: true; value: unknown } | { ok: false } {
  try {
    return { ok: true, value: JSON.parse(text) };
  } catch {
    return { ok: false };
  }
}

/** A failure's text without a leading "Error: ". */
export const failureLine = (text: string) => text.replace(/^Error:\s*/, "");
