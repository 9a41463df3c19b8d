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

  /** The maker now holds other work: emptied, or another opened or picked. */
  renew(): void {
    this.generation += 1;
  }

  /** The work as it is now. */
  hold(): Held {
    const at = this.generation;
    return { same: () => at === this.generation };
  }
}

/** One `SameWork` for the life of a component. */
export function useSameWork(): SameWork {
  const work = useRef<SameWork | null>(null);
  if (!work.current) work.current = new SameWork();
  return work.current;
}
