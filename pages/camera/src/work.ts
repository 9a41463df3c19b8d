// Work the teacher started that a reload of the page would cut off halfway: a recording, a save,
// an import, a stroke being drawn. The page reloads by itself when downloaded pictures arrive; it
// asks here first and waits until nothing runs. Every part registers its own work, so the reload
// needs no list of what might be running.

/** Ends one piece of work; calling it again does nothing. */
export type Release = () => void;

export class WorkInFlight {
  private readonly pieces = new Map<number, string>();
  private next = 1;
  private waiters: (() => void)[] = [];

  /** Marks work as running until the answered release is called. */
  begin(what: string): Release {
    const id = this.next++;
    this.pieces.set(id, what);
    return () => {
      if (!this.pieces.delete(id) || this.pieces.size > 0) return;
      const waiters = this.waiters;
      this.waiters = [];
      for (const w of waiters) w();
    };
  }

  /** Runs the work, marked until it settles; answers its result. */
  async run<T>(what: string, work: () => Promise<T>): Promise<T> {
    const release = this.begin(what);
    try {
      return await work();
    } finally {
      release();
    }
  }

  /** What runs now, each kind once, in the order it began. */
  running(): string[] {
    return [...new Set(this.pieces.values())];
  }

  /**
   * Resolves once nothing runs. A part that ends one step and begins its next in the same turn
   * (a chain of appends) is still running when this looks again.
   */
  async idle(): Promise<void> {
    while (this.pieces.size > 0) await new Promise<void>((resolve) => this.waiters.push(resolve));
  }
}

/** The page's one registry. */
export const pageWork = new WorkInFlight();

/**
 * What the page finishes before the program ends (a recording stopped and its file finished):
 * the end's hand-over waits for every part that registered, as it waits for the settings. What
 * the page still has on its way to the program (the log's lines, the finishers' own among them)
 * goes out after them: a page that hands over first loses its last words to the end.
 */
export class BeforeEnd {
  private readonly finishers = new Set<() => Promise<unknown> | unknown>();
  private readonly outgoing = new Set<() => Promise<unknown>>();

  /** Adds a finisher; answers its removal. */
  add(finish: () => Promise<unknown> | unknown): () => void {
    this.finishers.add(finish);
    return () => this.finishers.delete(finish);
  }

  /** Adds what settles once the page's sending has reached the program; answers its removal. */
  sending(through: () => Promise<unknown>): () => void {
    this.outgoing.add(through);
    return () => this.outgoing.delete(through);
  }

  /** Runs every finisher, then lets what they sent go out; settles whether they worked or failed. */
  async finish(): Promise<void> {
    await Promise.allSettled([...this.finishers].map((f) => Promise.resolve().then(f)));
    await this.sent();
  }

  /** Settles once what the page has on its way now has reached the program (or failed). */
  async sent(): Promise<void> {
    await Promise.allSettled([...this.outgoing].map((f) => Promise.resolve().then(f)));
  }
}

/** The page's one list. */
export const pageEnd = new BeforeEnd();
