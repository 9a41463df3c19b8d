// A save works on a copy of the maker's work taken at the click and may outlast that work: while it
// runs the teacher can empty the maker, or open or pick another. What the save learns (the path it
// wrote, the item the next save replaces) belongs to the work it saved, never to the one now shown.

import { useRef } from "react";

/** The work a save began on; `same()` is false once the maker holds other work. */
export interface Held {
  same(): boolean;
}

export class SameWork {
  private generation = 0;
  /** By slot: how many picks were made. */
  private picks = new Map<string, number>();

  /** The maker now holds other work: emptied, or another opened or picked. */
  renew(): void {
    this.generation += 1;
  }

  /** The work as it is now. */
  hold(): Held {
    const at = this.generation;
    return { same: () => at === this.generation };
  }

  /**
   * The work as it is at a pick (a picture, an item to open), which is read before it is taken:
   * same while the work is and no later pick of `slot` was made. Picks read in another order than
   * made, the last one made wins. "work" picks replace the whole work; a slot of its own is a part
   * of it (a background's picture), picked over without making the work another.
   */
  pick(slot = "work"): Held {
    const n = (this.picks.get(slot) ?? 0) + 1;
    this.picks.set(slot, n);
    const at = this.generation;
    return { same: () => at === this.generation && this.picks.get(slot) === n };
  }
}

/** One `SameWork` for the life of a component. */
export function useSameWork(): SameWork {
  const work = useRef<SameWork | null>(null);
  if (!work.current) work.current = new SameWork();
  return work.current;
}
