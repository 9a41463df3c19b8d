// Work on one saved thing (a library item, a face filter's files) runs in turn: a delete made
// while a save of the same thing runs waits for that save, so the save cannot write the files
// back after they were removed, nor list the thing again. Deleted last, it stays deleted.

type Keys = string | null | undefined | readonly (string | null | undefined)[];

/** What a key learnt while work runs gives: resolves once the work queued before on that key has ended. */
export type Hold = (key: string) => Promise<void>;

interface Turn {
  /** Order of asking: work waits only for work asked before it, so two never wait for each other. */
  seq: number;
  end: Promise<void>;
}

export class InTurn {
  /** By key: the work queued on it that has not ended, oldest first. */
  private queues = new Map<string, Turn[]>();
  private asked = 0;

  /**
   * Runs `work` once the work queued before on each of `keys` has ended, however that ended; no
   * key, at once. Work on several keys (a save replacing one file and writing another) holds them
   * all: later work on any of them waits for it. `hold` adds a key learnt while the work runs
   * (the name a file was given): its promise ends once the work queued on that key before this
   * one has ended (a delete of a file of the same name still removing its parts), and work
   * queued on it from then on waits for this one.
   */
  async run<T>(keys: Keys, work: (hold: Hold) => Promise<T>): Promise<T> {
    const mineKeys = [...new Set((Array.isArray(keys) ? keys : [keys]).filter((k): k is string => !!k))];
    let done: () => void = () => {};
    const turn: Turn = { seq: ++this.asked, end: new Promise<void>((r) => (done = r)) };
    const held = new Set<string>();
    const take = (key: string): Promise<void>[] => {
      const queue = this.queues.get(key) ?? [];
      const before = queue.filter((t) => t.seq < turn.seq).map((t) => t.end);
      held.add(key);
      queue.push(turn);
      this.queues.set(key, queue);
      return before;
    };
    const befores = mineKeys.flatMap(take);
    const hold: Hold = (key) => {
      if (!key || held.has(key)) return Promise.resolve();
      const before = take(key);
      return before.length === 0 ? Promise.resolve() : Promise.all(before).then(() => {});
    };
    try {
      // Nothing queued: the work starts now, as a call without a turn would.
      return await (befores.length === 0 ? work(hold) : Promise.all(befores).then(() => work(hold)));
    } finally {
      done();
      for (const k of held) {
        const left = (this.queues.get(k) ?? []).filter((t) => t !== turn);
        if (left.length) this.queues.set(k, left);
        else this.queues.delete(k);
      }
    }
  }
}

/**
 * Work that may run side by side (`shared`) and work that runs alone (`alone`), in the order asked:
 * alone work waits for all work asked before it, and work asked after it waits for it. A library
 * moving to another store holds it alone, so that no save writes half its files to each store.
 */
export class SharedTurn {
  /** The end of the last alone work asked. */
  private lastAlone: Promise<void> | null = null;
  /** The ends of the shared work asked since it. */
  private sharing = new Set<Promise<void>>();

  async shared<T>(work: () => Promise<T>): Promise<T> {
    const after = this.lastAlone;
    const sharing = this.sharing;
    let done: () => void = () => {};
    const end = new Promise<void>((r) => (done = r));
    sharing.add(end);
    try {
      if (after) await after;
      return await work();
    } finally {
      done();
      sharing.delete(end);
    }
  }

  async alone<T>(work: () => Promise<T>): Promise<T> {
    const before = [...(this.lastAlone ? [this.lastAlone] : []), ...this.sharing];
    let done: () => void = () => {};
    const end = new Promise<void>((r) => (done = r));
    this.lastAlone = end;
    this.sharing = new Set();
    try {
      if (before.length) await Promise.all(before);
      return await work();
    } finally {
      done();
      if (this.lastAlone === end) this.lastAlone = null;
    }
  }
}
