// Program mode: copies of saved props and backgrounds in the Cam library, through the program.

import * as ipc from "../../../shared/ipc";
import { library_file_bytes } from "../../../shared/file_mark";
import type { CamLibrary } from "./library";

/**
 * The program's refusal of a save whose folder was removed (deleted, in the big window) after the
 * work began: the work stops there instead of making the folder again.
 */
export const FOLDER_REMOVED_TEXT = "its folder was removed while it was being saved";

/**
 * The Cam library's mark at the start of some work: sent with each of its saves, so that the
 * program follows the folder through the renames made since, and refuses it once deleted. Null
 * when it cannot be read: the saves then go where they are asked, as without a mark.
 */
export async function camMark(): Promise<number | null> {
  try {
    return await ipc.invoke("library_mark");
  } catch {
    return null;
  }
}

/** The headers of a save or overwrite of work begun at `since`. */
export function camHeaders(headers: Record<string, string>, since: number | null | undefined): Record<string, string> {
  return since == null ? headers : { ...headers, "x-since": String(since) };
}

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
