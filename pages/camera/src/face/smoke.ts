// The dragon's smoke puffs: from its nostrils, three puffs each every 2.2-4.8 s, rising and
// growing as they fade.

import type { Xy } from "./records";

export const SMOKE_PICTURES = ["/effects/dragon-smoke-1.webp", "/effects/dragon-smoke-2.webp", "/effects/dragon-smoke-3.webp"];

export interface Puff {
  nostril: number;
  start: number;
  life: number;
  vx: number;
  vy: number;
  picture: number;
}

export interface PuffView {
  x: number;
  y: number;
  size: number;
  alpha: number;
  picture: number;
}

export class Smoke {
  private puffs: Puff[] = [];
  private began: number | null = null;
  private next = 0;

  constructor(private readonly random: () => number = Math.random) {}

  /** The puffs to draw now from nostrils mapped onto the face, u = mask size x face eye distance / mask eye distance. */
  update(now: number, nostrils: Xy[], u: number): PuffView[] {
    if (this.began === null) {
      this.began = now;
      this.next = now + 1500;
    }
    if (now >= this.next && nostrils.length) {
      for (let n = 0; n < nostrils.length; n++) {
        for (const delay of [0, 140, 280]) {
          const r = this.random;
          this.puffs.push({ nostril: n, start: this.next + delay, life: 1600 + 600 * r(), vx: (r() - 0.5) * 0.04, vy: -(0.05 + 0.04 * r()), picture: Math.floor(r() * 3) % 3 });
        }
      }
      this.next = now + 2200 + 2600 * this.random();
    }
    this.puffs = this.puffs.filter((p) => now - p.start < p.life);
    const out: PuffView[] = [];
    for (const p of this.puffs) {
      const age = now - p.start;
      const from = nostrils[p.nostril];
      if (age < 0 || !from) continue;
      const n = age / p.life;
      out.push({
        x: from[0] + p.vx * u * age,
        y: from[1] + p.vy * u * age,
        size: 60 * u * (0.5 + 1.8 * n),
        alpha: 0.75 * (1 - n) * Math.min(1, 6 * n),
        picture: p.picture,
      });
    }
    return out;
  }
}
