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

/**
 * The page's own arrangements (renames, deletes) and its reads of the mark, one at a time in the
 * order asked: an arrangement is sent once the one before it was answered, and a mark is read once
 * every arrangement asked before it was answered. So the page notes its arrangements in the order
 * the program did them (two sent together may be done in one order and answered in the other),
 * and knows which of them a mark comes after: those it had noted when the mark was read.
 */
export class MarksInOrder {
  private last: Promise<unknown> = Promise.resolve();

  /** Sends an arrangement; `work` notes it before it ends. */
  arrange<T>(work: () => Promise<T>): Promise<T> {
    return this.inTurn(work);
  }

  /** Reads the mark once the arrangements asked so far are answered. */
  read<T>(read: () => Promise<T>): Promise<T> {
    return this.inTurn(read);
  }

  private inTurn<T>(work: () => Promise<T>): Promise<T> {
    const mine = this.last.then(work);
    // Settled to nothing, so the chain holds no earlier answer and no failure.
    this.last = mine.then(
      () => undefined,
      () => undefined,
    );
    return mine;
  }
}
