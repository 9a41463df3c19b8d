// The teacher's own sentences: kept in local storage, exported and imported as JSON files that
// teachers pass around, so everything read back is checked and kept as plain text.
import type { MineEntry } from "./types";

export const MINE_KEY = "qv-private-generator-mine-v1";
export const IMPORT_FAILED = "That file isn't a sentence list from this generator.";

const text = (v: unknown) => (v === undefined || v === null ? "" : String(v));

/** The stored list; anything missing, unreadable or not a list reads as empty. */
export function readMine(stored: string | null): MineEntry[] {
  if (stored === null) return [];
  let value: unknown;
  try {
    value = JSON.parse(stored);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value
    .filter((e): e is Record<string, unknown> => typeof e === "object" && e !== null && !Array.isArray(e))
    .map((e) => ({ cat: text(e.cat), lvl: text(e.lvl), en: text(e.en), cn: text(e.cn) }));
}

export function loadMine(storage: Pick<Storage, "getItem">): MineEntry[] {
  try {
    return readMine(storage.getItem(MINE_KEY));
  } catch {
    return [];
  }
}

export function saveMine(storage: Pick<Storage, "setItem">, mine: MineEntry[]): void {
  try {
    storage.setItem(MINE_KEY, JSON.stringify(mine));
  } catch {
    // A full or blocked storage keeps the list for this session only.
  }
}

export type AddResult = { ok: true; entry: MineEntry } | { ok: false; problem: string };

export function newEntry(cat: string, lvl: string, en: string, cn: string): AddResult {
  const e = en.trim();
  if (!e) return { ok: false, problem: "Type the English sentence first." };
  if (!e.includes("[Name]")) return { ok: false, problem: "Include [Name] so the student's name goes in." };
  return { ok: true, entry: { cat, lvl, en: e, cn: cn.trim() } };
}

export function exportMine(mine: MineEntry[]): string {
  return JSON.stringify(mine, null, 1);
}

export type ImportResult = { ok: true; mine: MineEntry[]; added: number } | { ok: false; problem: string };

/** The list with the file's new sentences added; a file that is not a JSON list changes nothing. */
export function importMine(mine: MineEntry[], fileText: string): ImportResult {
  let value: unknown;
  try {
    value = JSON.parse(fileText);
  } catch {
    return { ok: false, problem: IMPORT_FAILED };
  }
  if (!Array.isArray(value)) return { ok: false, problem: IMPORT_FAILED };
  const out = [...mine];
  const seen = new Set(mine.map((m) => m.en));
  let added = 0;
  for (const e of value) {
    if (typeof e !== "object" || e === null) continue;
    const r = e as Record<string, unknown>;
    const en = text(r.en);
    const cat = text(r.cat);
    const lvl = text(r.lvl);
    if (!en || !cat || !lvl || seen.has(en)) continue;
    seen.add(en);
    out.push({ cat, lvl, en, cn: text(r.cn) });
    added++;
  }
  return { ok: true, mine: out, added };
}
