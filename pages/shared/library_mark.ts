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
 * The page's own arrangements (renames, deletes) in order with its reads of the mark: a mark is
 * read once every arrangement sent before has been answered, and an arrangement asked while a
 * mark is being read is sent after its answer. So the page knows which of its own arrangements
 * the mark comes after: those it had noted when the mark was read.
 */
export class MarksInOrder {
  private readonly arranging = new Set<Promise<unknown>>();
  private reading: Promise<unknown> = Promise.resolve();

  /** Sends an arrangement; `work` notes it before it ends. */
  async arrange<T>(work: () => Promise<T>): Promise<T> {
    for (let r = this.reading; ; r = this.reading) {
      await r;
      if (r === this.reading) break;
    }
    const sent = work();
    this.arranging.add(sent);
    try {
      return await sent;
    } finally {
      this.arranging.delete(sent);
    }
  }

  /** Reads the mark once the arrangements sent so far are answered. */
  read<T>(read: () => Promise<T>): Promise<T> {
    const answered = Promise.allSettled([...this.arranging]).then(read);
    const before = this.reading;
    // Settled to nothing, so the chain holds no earlier read's answer.
    this.reading = Promise.allSettled([before, answered]).then(() => undefined);
    return answered;
  }
}
