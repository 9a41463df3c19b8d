// What every maker does with the project it has open: the "Replace the saved copy" box and
// "Delete this project", which deletes the saved item or clears unsaved work.

import type { ReactNode } from "react";
import type { Library, LibItem } from "./library";
import { toast } from "../shell/toast";

/** The box that decides whether saving replaces the opened item; `name` is shown when given. */
export function ReplaceBox({ checked, onChange, name }: { checked: boolean; onChange(v: boolean): void; name?: string }): ReactNode {
  return (
    <label>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} /> Replace the saved copy{name === undefined ? "" : ` of “${name}”`}
    </label>
  );
}

/**
 * Deletes the items in turn. A delete that fails (the index could not be written) keeps its item
 * and says so in an error toast; the rest are not tried. True when every one went.
 */
export async function deleteItems(library: Library, ids: string[]): Promise<boolean> {
  for (const id of ids) {
    try {
      await library.deleteItem(id);
    } catch (e) {
      toast(`Could not delete: ${e instanceof Error ? e.message : String(e)}`, "err");
      return false;
    }
  }
  return true;
}

/**
 * "Delete this project": the opened item is deleted from the library (after `saved`, the
 * question naming it) and the screen cleared; unsaved work is only cleared (after `unsaved`).
 */
export async function deleteProject(
  library: Library,
  opened: LibItem | null,
  o: { saved(name: string): string; unsaved: string; hasWork: boolean; clear(): void },
): Promise<void> {
  // An item deleted elsewhere since it was opened leaves only the work on screen.
  if (opened && library.find(opened.id)) {
    if (!window.confirm(o.saved(opened.name ?? ""))) return;
    if (!(await deleteItems(library, [opened.id]))) return;
    o.clear();
    return toast("Deleted", "ok");
  }
  if (!o.hasWork) return toast("There is nothing to delete yet.");
  if (!window.confirm(o.unsaved)) return;
  o.clear();
  toast("Cleared");
}
