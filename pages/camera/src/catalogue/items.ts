// The built-in catalogue as library items for the props panel and the stage's drops.

import type { PropItem } from "../panels/stamp";
import { catalogue_folders, shown_props } from "./catalogue";

let byId: Map<string, PropItem> | null = null;
let shown: PropItem[] | null = null;

/** Every built-in picture a teacher sees (hidden duplicates left out), in folder order. */
export function builtInItems(): PropItem[] {
  shown ??= catalogue_folders().flatMap((f) => shown_props(f).map(({ id, name, path, category }) => ({ id, name, path, category })));
  return shown;
}

/** A built-in picture by id (hidden ones included: a favourite may name one). */
export function builtInItem(id: string): PropItem | null {
  byId ??= new Map(catalogue_folders().flatMap((f) => f.props.map(({ id: i, name, path, category }) => [i, { id: i, name, path, category }] as const)));
  return byId.get(id) ?? null;
}

