// Program mode: copies of saved props and backgrounds in the Cam library, through the program.

import * as ipc from "../../../shared/ipc";
import { library_file_bytes } from "../../../shared/file_mark";
import { FOLDER_REMOVED_TEXT, read_library_mark, since_headers } from "../../../shared/library_mark";
import type { CamLibrary } from "./library";

// A save whose folder was removed (deleted, in the big window) after the work began stops there
// instead of making the folder again.
export { FOLDER_REMOVED_TEXT };

/**
 * The Cam library's mark at the start of some work: sent with each of its saves, so that the
 * program follows the folder through the renames made since, and refuses it once deleted. Null
 * when it cannot be read: the saves then go where they are asked, as without a mark.
 */
export const camMark = (): Promise<number | null> => read_library_mark((c) => ipc.invoke(c));

/** The headers of a save or overwrite of work begun at `since`. */
export const camHeaders = since_headers;

/** A failed copy: the words the teacher was shown, and whether its folder was removed meanwhile. */
export class CamCopyFailure extends Error {
  constructor(
    words: string,
    readonly folderRemoved: boolean,
  ) {
    super(words);
  }
}

export function camLibrary(toast: (text: string, kind?: "ok" | "err") => void): CamLibrary {
  return {
    mark: camMark,
    async save(folder, name, blob, since) {
      try {
        return await ipc.invokeRaw<string>("library_save", blob, camHeaders({ "x-folder": folder, "x-name": name }, since));
      } catch (e) {
        const reason = e instanceof Error ? e.message : String(e);
        const words = `Could not copy it into your Cam library: ${reason}`;
        toast(words, "err");
        throw new CamCopyFailure(words, reason === FOLDER_REMOVED_TEXT);
      }
    },
    async rename(from, name) {
      try {
        return await ipc.invoke<string>("library_rename", { from, name });
      } catch {
        return "";
      }
    },
    async remove(path) {
      await ipc.invoke("library_delete", { path }).catch(() => {});
    },
    read: (path) => library_file_bytes(path, ipc.origin("")),
  };
}
