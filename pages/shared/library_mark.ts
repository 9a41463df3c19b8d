// The library's mark: read when some work begins (a click), and sent back with each of its saves,
// so that the program saves where the folder went through the renames made since, and refuses
// the save once the folder was removed instead of making it again.

/** The program's refusal of a save whose folder was removed after the work began. */
export const FOLDER_REMOVED_TEXT = "its folder was removed while it was being saved";

/**
 * The library's mark now; null when it cannot be read (a program without marks): the saves then
 * go where they are asked, as without one.
 */
export async function read_library_mark(invoke: (command: "library_mark") => Promise<unknown>): Promise<number | null> {
  try {
    const mark = await invoke("library_mark");
    return typeof mark === "number" && Number.isSafeInteger(mark) && mark > 0 ? mark : null;
  } catch {
    return null;
  }
}

/** The headers of a save of work begun at the mark `since`. */
export function since_headers(headers: Record<string, string>, since: number | null | undefined): Record<string, string> {
  return since == null ? headers : { ...headers, "x-since": String(since) };
}
