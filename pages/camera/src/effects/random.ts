// Random sources for effects and rewards: effects use the page's, rewards a seeded generator
// restarted on every picture so a reward draws the same particles on each picture of its run.

export type Random = () => number;

/** A 32-bit mixing generator stepped by adding 1,831,565,813; answers [0, 1). */
export function seeded(seed: number): Random {
  let a = seed >>> 0;
  return () => {
    a = (a + 1831565813) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** A number in [lo, hi). */
export const between = (r: Random, lo: number, hi: number) => lo + (hi - lo) * r();

