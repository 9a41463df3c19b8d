import type { Host } from "./host";
import { pageEnd, type BeforeEnd } from "./work";

export type Log = (text: string) => void;

/**
 * Sends each line to the program's log, one after the other: lines sent at once can reach the
 * program in another order than they were logged. A line that fails is given up; the next one
 * still goes. The page goes away (the program's end, a reload) only once its lines are through.
 */
export function pageLogger(host: Host, end: BeforeEnd = pageEnd): Log {
  let previous: Promise<unknown> = Promise.resolve();
  end.sending(() => previous);
  return (text) => {
    previous = previous.then(() => host.invoke("log_event", { text })).catch(() => {});
  };
}

/**
 * A line that may repeat on every picture: the first is logged at once, repeats are only
 * counted and summed up at most every 10 s, so a lasting fault costs one line, not 30 a second.
 */
export class RepeatingLine {
  private last: string | null = null;
  private repeats = 0;
  private since = 0;

  constructor(
    private readonly log: Log,
    private readonly everyMs = 10_000,
  ) {}

  report(text: string, now: number): void {
    if (text === this.last) {
      if (this.repeats === 0) this.since = now;
      this.repeats += 1;
      return;
    }
    this.flush(now);
    this.last = text;
    this.log(text);
  }

  /** Called regularly: writes the count of repeats once enough time has passed. */
  tick(now: number): void {
    if (this.repeats > 0 && now - this.since >= this.everyMs) this.flush(now);
  }

  private flush(now: number): void {
    if (this.repeats > 0 && this.last !== null) {
      const s = Math.max(1, Math.round((now - this.since) / 1000));
      this.log(`${this.last} (again ${this.repeats} times in ${s} s)`);
    }
    this.repeats = 0;
    this.since = now;
  }
}
