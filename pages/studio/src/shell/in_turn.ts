// Work on one saved thing (a library item, a face filter's files) runs in turn: a delete made
// while a save of the same thing runs waits for that save, so the save cannot write the files
// back after they were removed, nor list the thing again. Deleted last, it stays deleted.

export class InTurn {
  /** By key: the end of the last work queued on it. */
  private queues = new Map<string, Promise<void>>();

  /** Runs `work` once the work queued before on `key` has ended, however that ended; no key, at once. */
  async run<T>(key: string | null | undefined, work: () => Promise<T>): Promise<T> {
    if (!key) return work();
    const before = this.queues.get(key);
    // Nothing queued: the work starts now, as a call without a turn would.
    const mine = before ? before.then(work) : work();
    const ended = mine.then(
      () => {},
      () => {},
    );
    this.queues.set(key, ended);
    try {
      return await mine;
    } finally {
      if (this.queues.get(key) === ended) this.queues.delete(key);
    }
  }
}
