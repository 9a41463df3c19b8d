// The toast after a maker's save: its "Saved …" words, unless the copy into the Cam library
// failed. The copy's error was shown a moment earlier; the maker's words would replace it at once.

import { toast } from "../shell/toast";
import type { Library, LibItem } from "./library";

export function toastSaved(library: Library, item: LibItem, words: string): void {
  const failed = library.copyFailure(item);
  if (failed) toast(failed, "err");
  else toast(words, "ok");
}
