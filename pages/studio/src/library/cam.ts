// Program mode: copies of saved props and backgrounds in the Cam library, through the program.

import * as ipc from "../../../shared/ipc";
import type { CamLibrary } from "./library";

export function camLibrary(toast: (text: string, kind?: "ok" | "err") => void): CamLibrary {
  return {
    async save(folder, name, blob) {
      try {
        return await ipc.invokeRaw<string>("library_save", blob, { "x-folder": folder, "x-name": name });
      } catch (e) {
        const words = `Could not copy it into your Cam library: ${e instanceof Error ? e.message : String(e)}`;
        toast(words, "err");
        throw new Error(words);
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
  };
}
