// A picture dropped or pasted outside a maker's stage reaches the maker as a new value of its
// `incoming` property. It is taken once, when it arrives: a later render (a changed setting) or a
// maker started again never takes the same drop a second time.

import { useEffect, useRef } from "react";

const taken = new WeakSet<object>();

/** Runs `take`, as it is at that render, once for each new `incoming`. */
export function useIncoming<T extends object>(incoming: T | null | undefined, take: (value: T) => void): void {
  const latest = useRef(take);
  latest.current = take;
  useEffect(() => {
    if (!incoming || taken.has(incoming)) return;
    taken.add(incoming);
    latest.current(incoming);
  }, [incoming]);
}
