// Time as the things the stage draws live it. A rule that decides by time (a picture let go when
// unused, a failed one tried again, a banner's scroll) counts only the time its kind of drawing
// ran: a pause, a break or a freeze of any length is no time at all for the live scene, and the
// live picture none for a still. A gap in drawing (a stalled webcam, a hidden page, the
// computer asleep) counts as one second at most, whatever its length.

/** What is drawn: the live scene, or a still (the pause picture, a freeze, the pause card). */
export type Use = "live" | "still";

/** Longer than this between two drawings is a gap, not time in use. */
const GAP_MS = 1000;

export class UseClock {
  private readonly clocks: Record<Use, number> = { live: 0, still: 0 };
  private last: { use: Use; at: number } | null = null;

  constructor(private readonly now: () => number) {}

  /** A drawing of `use` starts now: its clock runs by the time since its last drawing. */
  drawing(use: Use): void {
    const at = this.now();
    const last = this.last;
    if (last && last.use === use) this.clocks[use] += Math.min(GAP_MS, Math.max(0, at - last.at));
    this.last = { use, at };
  }

  /** What is drawn now (the live scene before any drawing). */
  get use(): Use {
    return this.last?.use ?? "live";
  }

  /** The time `use` has been drawn for, in ms. */
  time(use: Use = this.use): number {
    return this.clocks[use];
  }

  /** The time anything has been drawn for, in ms. */
  total(): number {
    return this.clocks.live + this.clocks.still;
  }
}
