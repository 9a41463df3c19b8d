// The classroom timer's state: a countdown with a length, or a stopwatch. Time comes from an
// injected clock in milliseconds so that tests can move it.

export const MAX_SECONDS = 10_800;

/** "05:00", "1:02:03": seconds taken up to the next whole number, negative as 0. */
export function formatSeconds(s: number): string {
  const t = Math.max(0, Math.ceil(s));
  const h = Math.floor(t / 3600);
  const m = Math.floor((t % 3600) / 60);
  const r = t % 60;
  const two = (n: number) => String(n).padStart(2, "0");
  return h > 0 ? `${h}:${two(m)}:${two(r)}` : `${two(m)}:${two(r)}`;
}

const boxNumber = (text: string) => {
  const n = Number(text);
  return text.trim() === "" || !Number.isFinite(n) ? 0 : n;
};

/** The countdown's length from the minute and second boxes, within 1 s and 3 hours. */
export function lengthFromBoxes(minutes: string, seconds: string): number {
  const total = Math.round(boxNumber(minutes) * 60 + boxNumber(seconds));
  return Math.min(MAX_SECONDS, Math.max(1, total));
}

export type Mode = "down" | "up";

export class TimerState {
  mode: Mode = "down";
  length = 300;
  shown = 300;
  running = false;
  done = false;
  label: "Start" | "Pause" | "Resume" = "Start";
  private end = 0;
  private start = 0;
  private base = 0;

  constructor(private readonly now: () => number) {}

  /** What the display reads: the countdown rounds up, the stopwatch down. */
  display(): string {
    return formatSeconds(this.mode === "down" ? Math.ceil(this.shown) : Math.floor(this.shown));
  }

  setLength(seconds: number): void {
    this.length = seconds;
    this.shown = seconds;
    this.done = false;
  }

  /** One tick; answers true when the countdown has just ended (time to beep). */
  tick(): boolean {
    if (!this.running) return false;
    if (this.mode === "down") {
      this.shown = (this.end - this.now()) / 1000;
      if (this.shown <= 0) {
        this.shown = 0;
        this.stop();
        this.done = true;
        return true;
      }
    } else {
      this.shown = this.base + (this.now() - this.start) / 1000;
    }
    return false;
  }

  /** Start, pause or resume; answers whether the timer now runs. */
  toggle(): boolean {
    this.done = false;
    if (this.running) {
      // The value of this moment, not of the last tick.
      if (this.mode === "up") this.base = this.shown = this.base + (this.now() - this.start) / 1000;
      else if (this.tick()) return false; // ran out before the next tick: it ends rather than pausing at 0
      else this.length = this.shown;
      this.running = false;
      this.label = "Resume";
      return false;
    }
    if (this.mode === "down") {
      if (this.shown <= 0) this.shown = this.length;
      this.end = this.now() + this.shown * 1000;
    } else {
      this.base = this.shown;
      this.start = this.now();
    }
    this.running = true;
    this.label = "Pause";
    return true;
  }

  stop(): void {
    this.running = false;
    this.label = "Start";
  }

  /** Stop and take the countdown's length again, or return the stopwatch to 0. */
  reset(length: number): void {
    this.stop();
    this.done = false;
    if (this.mode === "down") this.setLength(length);
    else {
      this.shown = 0;
      this.base = 0;
    }
  }

  setMode(mode: Mode, length: number): void {
    this.stop();
    this.mode = mode;
    this.reset(length);
  }
}
