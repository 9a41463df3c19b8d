// The bundle shelf's rules: reading the shelf answer, grouping a bundle with its backgrounds,
// whether a group is added, out of date or new, and how its size reads.

import { has_entry, own_entry, put_entry } from "../plain";

export interface Bundle {
  id: string;
  version: string;
  title: string;
  pictures: number;
  size: number;
  preview: string;
}

export interface Shelf {
  bundles: Bundle[];
  installed: Record<string, string>;
  service: string;
}

export interface BundleGroup {
  main: Bundle;
  extra?: Bundle;
}

export type GroupState = "add" | "update" | "added";

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

/** The shelf answer; bundle entries without an id or with a non-numeric size are left out. */
export function readShelf(v: unknown): Shelf {
  const o = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const bundles = (Array.isArray(o.bundles) ? o.bundles : []).flatMap((b): Bundle[] => {
    if (!b || typeof b !== "object") return [];
    const e = b as Record<string, unknown>;
    if (typeof e.id !== "string" || !e.id || !isCount(e.size)) return [];
    return [
      {
        id: e.id,
        version: typeof e.version === "string" ? e.version : "",
        title: typeof e.title === "string" ? e.title : e.id,
        pictures: isCount(e.pictures) ? e.pictures : 0,
        size: e.size,
        preview: typeof e.preview === "string" ? e.preview : "",
      },
    ];
  });
  const installed: Record<string, string> = {};
  if (o.installed && typeof o.installed === "object") {
    for (const [k, ver] of Object.entries(o.installed)) if (typeof ver === "string") put_entry(installed, k, ver);
  }
  return { bundles, installed, service: typeof o.service === "string" ? o.service : "" };
}

const EXTRA = "-backgrounds";

export function groupBundles(bundles: Bundle[]): BundleGroup[] {
  const ids = new Set(bundles.map((b) => b.id));
  const absorbed = (b: Bundle) => b.id.endsWith(EXTRA) && ids.has(b.id.slice(0, -EXTRA.length));
  return bundles
    .filter((b) => !absorbed(b))
    .map((main) => {
      const extra = bundles.find((b) => b.id === main.id + EXTRA);
      return extra ? { main, extra } : { main };
    });
}

/** Whether version a is newer than version b, part by part as numbers. */
export function isNewer(a: string, b: string): boolean {
  const pa = a.split(".");
  const pb = b.split(".");
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? "0";
    const y = pb[i] ?? "0";
    const nx = /^\d+$/.test(x) ? Number(x) : NaN;
    const ny = /^\d+$/.test(y) ? Number(y) : NaN;
    if (Number.isNaN(nx) || Number.isNaN(ny)) return false;
    if (nx !== ny) return nx > ny;
  }
  return false;
}

export const members = (g: BundleGroup) => (g.extra ? [g.main, g.extra] : [g.main]);

/** Whether a member still needs adding: not installed, or installed at an older version. */
export function needsAdding(b: Bundle, installed: Record<string, string>): boolean {
  const have = own_entry(installed, b.id);
  return have === undefined || isNewer(b.version, have);
}

export function groupState(g: BundleGroup, installed: Record<string, string>): GroupState {
  const all = members(g);
  const count = all.filter((b) => has_entry(installed, b.id)).length;
  if (count === 0) return "add";
  if (count < all.length || all.some((b) => needsAdding(b, installed))) return "update";
  return "added";
}

export function sizeText(bytes: number): string {
  return `${bytes < 1_048_576 ? "<1" : Math.round(bytes / 1_048_576)} MB`;
}

/** The preview's address when `preview` is a plain path on the service; null otherwise. */
export function previewAddress(service: string, preview: string): string | null {
  if (!preview || !service) return null;
  if (!preview.startsWith("/") || preview.startsWith("//") || preview.includes("\\") || /^[a-z][a-z0-9+.-]*:/i.test(preview) || preview.includes("//")) return null;
  return service + preview;
}

export function percentOf(payload: unknown): number | null {
  const p = (payload ?? {}) as Record<string, unknown>;
  if (!isCount(p.done) || !isCount(p.total)) return null;
  return Math.min(99, Math.round((100 * p.done) / Math.max(1, p.total)));
}
