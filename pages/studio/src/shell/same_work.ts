// A save works on a copy of the maker's work taken at the click and may outlast that work: while it
// runs the teacher can empty the maker, or open or pick another. What the save learns (the path it
// wrote, the item the next save replaces) belongs to the work it saved, never to the one now shown.

import { useRef } from "react";

/** The work a save began on; `same()` is false once the maker holds other work. */
export interface Held {
  same(): boolean;
  /**
   * Same, and nothing picked or opened since that is still on its way or landed (a pick that
   * failed touched nothing): what ends a save by emptying the maker must ask this, or it would
   * drop the picture the teacher picked meanwhile.
   */
  untouched(): boolean;
}

/** A pick's hold; `dropped()` says the pick ended without landing (unreadable, undecodable, overridden). */
export interface Pick extends Held {
  dropped(): void;
}

export class SameWork {
  private generation = 0;
  /** Every pick made, in order: the number of the last. */
  private made = 0;
  /** By slot: the number of its last pick. */
  private picks = new Map<string, number>();
  /** Picks that ended without landing: they touched nothing. */
  private gone = new Set<number>();

  /** The maker now holds other work: emptied, or another opened or picked. */
  renew(): void {
    this.generation += 1;
  }

  /** The work as it is now. */
  hold(): Held {
    const at = this.generation;
    const made = this.made;
    const same = () => at === this.generation;
    return { same, untouched: () => same() && !this.pickedSince(made) };
  }

  /** A pick made after pick number `made` is still loading, or landed. */
  private pickedSince(made: number): boolean {
    for (let n = made + 1; n <= this.made; n++) if (!this.gone.has(n)) return true;
    return false;
  }

  /**
   * The work as it is at a pick (a picture, an item to open), which is read before it is taken:
   * same while the work is and nothing asked later overrides it. Picks read in another order than
   * made, the last one made wins. "work" picks replace the whole work, and any later pick (a part
   * of it too) overrides them; a slot of its own is a part of the work (a background's picture),
   * overridden by a later pick of that slot or of "work", picked over without making the work another.
   */
  pick(slot = "work"): Pick {
    const n = ++this.made;
    this.picks.set(slot, n);
    const at = this.generation;
    const same =
      slot === "work"
        ? () => at === this.generation && this.made === n
        : () => at === this.generation && this.picks.get(slot) === n && (this.picks.get("work") ?? 0) < n;
    return { same, untouched: () => same() && !this.pickedSince(n), dropped: () => void this.gone.add(n) };
  }
}

/** One `SameWork` for the life of a component. */
export function useSameWork(): SameWork {
  const work = useRef<SameWork | null>(null);
  if (!work.current) work.current = new SameWork();
  return work.current;
}
