// Buttons that act only on a second click within a few seconds: the first click arms them.

import { useEffect, useState } from "react";

/**
 * `second(key)` is true when the click on `key` follows a first click on the same key within
 * `ms`; otherwise it arms `key` (shown by `armed`) and is false.
 */
export function useSecondClick<K extends string | boolean = true>(ms: number) {
  const [armed, setArmed] = useState<K | null>(null);
  useEffect(() => {
    if (armed === null) return;
    const t = setTimeout(() => setArmed(null), ms);
    return () => clearTimeout(t);
  }, [armed, ms]);
  const second = (key: K): boolean => {
    if (armed !== key) {
      setArmed(() => key);
      return false;
    }
    setArmed(null);
    return true;
  };
  return { armed, second };
}
