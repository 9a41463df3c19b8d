// Requests kept by what they ask for, so that each thing is asked for once however often the
// stage draws it. A request that never answers must not be kept for good: everything asked for
// later would wait on it, and be refused, though the server answers again.

interface Kept<T> {
  answer: Promise<T | null>;
  stop: AbortController;
  settled: boolean;
}

export class Asked<T> {
  private readonly kept = new Map<string, Kept<T>>();

  /**
   * The answer for `key`: the request already asked, else a new one from `start`, which stops
   * when its signal is aborted. One that fails or answers nothing is let go, so the next ask asks
   * again; its answer is null.
   */
  ask(key: string, start: (signal: AbortSignal) => Promise<T | null>): Promise<T | null> {
    const was = this.kept.get(key);
    if (was) return was.answer;
    const stop = new AbortController();
    const entry: Kept<T> = { answer: Promise.resolve(null), stop, settled: false };
    const settle = (value: T | null) => {
      entry.settled = true;
      if (value === null) this.forget(key, entry);
      return value;
    };
    let started: Promise<T | null>;
    try {
      started = start(stop.signal);
    } catch (e) {
      started = Promise.reject(e);
    }
    entry.answer = started.then(settle, () => settle(null));
    this.kept.set(key, entry);
    return entry.answer;
  }

  /** Whether `key` was asked for and has not answered yet. */
  waiting(key: string): boolean {
    const e = this.kept.get(key);
    return !!e && !e.settled;
  }

  /**
   * The asker gave up on `key`: when it has not answered yet, it is stopped and forgotten, and the
   * next ask asks again. One that has answered is kept.
   */
  letGo(key: string): void {
    const e = this.kept.get(key);
    if (!e || e.settled) return;
    this.forget(key, e);
    e.stop.abort();
  }

  /** `letGo` of the request whose answer this is (an asker may know it only by its answer). */
  letGoOf(answer: Promise<T | null>): void {
    for (const [key, e] of this.kept) if (e.answer === answer) return this.letGo(key);
  }

  /** Forgets every request, answered or not; those on their way still answer their askers. */
  clear(): void {
    this.kept.clear();
  }

  private forget(key: string, entry: Kept<T>): void {
    if (this.kept.get(key) === entry) this.kept.delete(key);
  }
}
