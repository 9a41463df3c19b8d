// Asks whose answers come later (a switch waiting for its pictures, a file dialog, a picture's
// load): a later ask replaces an earlier one, so an answer applies only while its ask is still
// the newest of its kind; and an ask of a file has an answer, or a failure, in time.

/** True while no later ask of the same kind was made and the kind was not ended. */
export type StillNewest = () => boolean;

export class LatestAsks<K = string> {
  private readonly newest = new Map<K, number>();
  private count = 0;

  /** A new ask of this kind; every earlier ask of it stops being the newest. */
  ask(kind: K): StillNewest {
    const mine = ++this.count;
    this.newest.set(kind, mine);
    return () => this.newest.get(kind) === mine;
  }

  /** Ends the asks of this kind: none of them is the newest any more, none is waited for. */
  end(kind: K): void {
    this.newest.delete(kind);
  }

  /** Whether an ask of this kind waits: asked, and not ended since. */
  waiting(kind: K): boolean {
    return this.newest.has(kind);
  }
}

/** How long a file the page reads from this program may take to answer before it has failed. */
export const ANSWER_MS = 30_000;

/**
 * The answer of `ask`, or a failure "no answer in <n> s" once `ms` passed; `ask`'s signal then
 * stops it (a read that never answers must not keep its picture loading for good).
 */
export async function within<T>(ms: number, ask: (signal: AbortSignal) => Promise<T>): Promise<T> {
  const stop = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      const e = new Error(`no answer in ${ms / 1000} s`);
      stop.abort(e);
      reject(e);
    }, ms);
  });
  try {
    return await Promise.race([ask(stop.signal), late]);
  } finally {
    clearTimeout(timer);
  }
}
