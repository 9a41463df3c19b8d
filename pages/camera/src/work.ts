// Work the teacher started that a reload of the page or the program's end would cut off halfway:
// a recording, a save, an import, a stroke being drawn. The page reloads by itself when
// downloaded pictures arrive; it asks here first and waits until nothing runs. The program's end
// asks here too. Every part registers its own work, so neither needs a list of what might run.

/** Ends one piece of work; calling it again does nothing. */
export type Release = () => void;

/**
 * How a piece of work ends. Every piece holds the reload. The program's end waits only for work
 * that settles "by itself" within moments (a save, a look stored, a look put on): work that ends
 * "when she acts" (a file chooser open, a stroke being drawn, a note shown) or "after minutes" (a
 * download, an install) would only hold the end to its limit, with nothing finished by waiting.
 */
export type Ends = "by itself" | "when she acts" | "after minutes";

export class WorkInFlight {
  private readonly pieces = new Map<number, { what: string; ends: Ends }>();
  private next = 1;
  private waiters: (() => void)[] = [];

  /** Marks work as running until the answered release is called. */
  begin(what: string, ends: Ends = "by itself"): Release {
    const id = this.next++;
    this.pieces.set(id, { what, ends });
    return () => {
      if (!this.pieces.delete(id)) return;
      const waiters = this.waiters;
      this.waiters = [];
      for (const w of waiters) w();
    };
  }

  /** Runs the work, marked until it settles; answers its result. */
  async run<T>(what: string, work: () => Promise<T>, ends: Ends = "by itself"): Promise<T> {
    const release = this.begin(what, ends);
    try {
      return await work();
    } finally {
      release();
    }
  }

  /** What runs now, each kind once, in the order it began. */
  running(): string[] {
    return [...new Set([...this.pieces.values()].map((p) => p.what))];
  }

  /**
   * Resolves once nothing runs: what the reload waits for. A part that ends one step and begins
   * its next in the same turn (a chain of appends) is still running when this looks again.
   */
  idle(): Promise<void> {
    return this.until(() => this.pieces.size === 0);
  }

  /** Resolves once no work that ends by itself runs: what the program's end waits for. */
  settled(): Promise<void> {
    return this.until(() => ![...this.pieces.values()].some((p) => p.ends === "by itself"));
  }

  private async until(done: () => boolean): Promise<void> {
    while (!done()) await new Promise<void>((resolve) => this.waiters.push(resolve));
  }
}

/** The page's one registry. */
export const pageWork = new WorkInFlight();

// The program waits 30 s for the page at its end: finishers and work failing again and again (a
// store retried 5 s apart on a full disk) are left there, so that the page's last lines still
// reach the program. Measured from the moment the end is heard, for finishers and work together.
const WORK_BEFORE_END_MS = 20_000;

/**
 * What the page finishes before the program ends (a recording stopped and its file finished):
 * the end's hand-over waits for every part that registered, as it waits for the settings, and
 * then for the work in flight that settles by itself ("Save this look" while its pictures are
 * drawn, a look stored, a folder renamed and the looks naming it stored again). What the page
 * still has on its way to the program (the log's lines, the finishers' own among them) goes out
 * after them: a page that hands over first loses its last words to the end.
 */
export class BeforeEnd {
  private readonly finishers = new Set<() => Promise<unknown> | unknown>();
  private readonly outgoing = new Set<() => Promise<unknown>>();

  constructor(private readonly work: WorkInFlight = new WorkInFlight()) {}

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

  /**
   * Runs every finisher, waits for the work that settles by itself, then lets what they sent go
   * out; settles whether they worked or failed, and goes on to the sending at the deadline.
   */
  async finish(): Promise<void> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const deadline = new Promise((r) => (timer = setTimeout(r, WORK_BEFORE_END_MS)));
    const finished = (async () => {
      await Promise.allSettled([...this.finishers].map((f) => Promise.resolve().then(f)));
      await this.work.settled();
    })();
    await Promise.race([finished, deadline]);
    clearTimeout(timer);
    await this.sent();
  }

  /** Settles once what the page has on its way now has reached the program (or failed). */
  async sent(): Promise<void> {
    await Promise.allSettled([...this.outgoing].map((f) => Promise.resolve().then(f)));
  }
}

/** The page's one list, waiting for the page's one registry. */
export const pageEnd = new BeforeEnd(pageWork);
