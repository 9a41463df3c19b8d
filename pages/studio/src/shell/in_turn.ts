// Work on one saved thing (a library item, a face filter's files) runs in turn: a delete made
// while a save of the same thing runs waits for that save, so the save cannot write the files
// back after they were removed, nor list the thing again. Deleted last, it stays deleted.

type Keys = string | null | undefined | readonly (string | null | undefined)[];

export class InTurn {
  /** By key: the end of the last work queued on it. */
  private queues = new Map<string, Promise<void>>();

  /**
   * Runs `work` once the work queued before on each of `keys` has ended, however that ended; no
   * key, at once. Work on several keys (a save replacing one file and writing another) holds them
   * all: later work on any of them waits for it. `hold` adds a key learnt while the work runs
   * (the name a file was given): work queued on it from then on waits too.
   */
  async run<T>(keys: Keys, work: (hold: (key: string) => void) => Promise<T>): Promise<T> {
    const mineKeys = [...new Set((Array.isArray(keys) ? keys : [keys]).filter((k): k is string => !!k))];
    let ended: Promise<void> | null = null;
    const hold = (key: string) => {
      if (!key || mineKeys.includes(key)) return;
      mineKeys.push(key);
      if (ended) this.queues.set(key, ended);
    };
    const befores = mineKeys.map((k) => this.queues.get(k)).filter((p): p is Promise<void> => !!p);
    // Nothing queued: the work starts now, as a call without a turn would.
    const mine = befores.length === 0 ? work(hold) : Promise.all(befores).then(() => work(hold));
    const end = mine.then(
      () => {},
      () => {},
    );
    ended = end;
    for (const k of mineKeys) this.queues.set(k, end);
    try {
      return await mine;
    } finally {
      for (const k of mineKeys) if (this.queues.get(k) === end) this.queues.delete(k);
    }
  }
}
