// A rename or move made in the program: every address that names the old place names the new one.
// Saved looks, the recent and favourite lists, the sizes and offsets kept per picture and the live
// scene keep her pictures by address; one left at the old place finds nothing there, and a look put
// on later shows the class only what was not in the renamed folder.

import { library_address, library_path_of } from "../../../shared/library_address";
import { put_entry } from "../plain";

/** A file or folder of the library, by library path, now at `to`. */
export interface Moved {
  from: string;
  to: string;
}

// Library paths name the same entry whatever their letter case, as Windows takes them.
const same = (a: string, b: string) => a.toLowerCase() === b.toLowerCase();

/** `path` at the new place: `from` itself or anything under it; null for any other place. */
export function movedPath(path: string, m: Moved): string | null {
  if (same(path, m.from)) return m.to;
  const under = `${m.from}/`;
  if (path.length > under.length && same(path.slice(0, under.length), under)) return `${m.to}/${path.slice(under.length)}`;
  return null;
}

const FILE_ORIGIN = /^http:\/\/qvfile\.localhost(?::\d*)?/i;

/** A library address at the new place, its port, query and fragment kept; null for any other address. */
export function movedAddress(address: string, m: Moved): string | null {
  const path = library_path_of(address);
  if (path === null) return null;
  const to = movedPath(path, m);
  if (to === null) return null;
  const origin = FILE_ORIGIN.exec(address)![0];
  const tail = /[?#].*$/.exec(address.slice(origin.length))?.[0] ?? "";
  return library_address(to).replace(FILE_ORIGIN, origin) + tail;
}

/** Every library address in a kept value (a scene, a look) carried; the very same value when none changed. */
export function carryAddresses<T>(value: T, m: Moved): T {
  if (typeof value === "string") return (movedAddress(value, m) ?? value) as T;
  if (Array.isArray(value)) {
    const out = value.map((v) => carryAddresses(v, m));
    return (out.some((v, i) => v !== value[i]) ? out : value) as T;
  }
  if (value && typeof value === "object") {
    const entries = Object.entries(value);
    const out = entries.map(([k, v]) => [k, carryAddresses(v, m)] as const);
    if (out.every(([, v], i) => v === entries[i][1])) return value;
    const record: Record<string, unknown> = {};
    for (const [k, v] of out) put_entry(record, k, v);
    return record as T;
  }
  return value;
}

/** A record kept by picture address (sizes, offsets) with its keys carried; null when none moved. */
export function carryKeys<V>(record: Record<string, V>, m: Moved): Record<string, V> | null {
  let changed = false;
  const out: Record<string, V> = {};
  for (const [k, v] of Object.entries(record)) {
    const to = movedAddress(k, m);
    if (to !== null) changed = true;
    put_entry(out, to ?? k, v);
  }
  return changed ? out : null;
}

/** A library item's id ("file:<path>") at the new place; other ids stay. */
export function movedItemId(id: string, m: Moved): string {
  if (!id.startsWith("file:")) return id;
  const to = movedPath(id.slice("file:".length), m);
  return to === null ? id : `file:${to}`;
}
