import { describe, expect, it } from "vitest";
import type { FaceRecord } from "../face/records";
import { EffectLayer } from "./effects";
import { FULL_BUDGET, FireworksShow, HALF_BUDGET } from "./fireworks";
import { greatPlacement } from "./rewards";
import { seeded } from "./random";

// The test document has no Path2D; rain draws its drops into a few of them.
globalThis.Path2D ??= class {
  moveTo() {}
  lineTo() {}
} as unknown as typeof Path2D;

/** A 2D context that takes every call and remembers nothing. */
function anyCtx(): OffscreenCanvasRenderingContext2D {
  const fn: unknown = new Proxy(() => {}, {
    get: (_t, key) => (key === "then" ? undefined : fn),
    apply: () => fn,
    set: () => true,
  });
  return fn as OffscreenCanvasRenderingContext2D;
}

describe("rain's lightning", () => {
  it("strikes 3-6 s after rain starts, and switching rain off and on starts the wait again", () => {
    const layer = new EffectLayer(seeded(7), () => ({ getContext: () => anyCtx() }) as unknown as OffscreenCanvas);
    const c = anyCtx();
    const flashes: number[] = [];
    let t = 0;
    const run = (list: string[], ms: number) => {
      for (const end = t + ms; t < end; t += 20) {
        layer.draw(c, list, t);
        if (list.includes("rain") && layer.rainLightning.boltAt === t) flashes.push(t);
      }
    };
    run(["rain"], 2990);
    expect(flashes).toEqual([]);
    run(["rain"], 3100);
    expect(flashes).toHaveLength(1);
    const first = flashes[0];
    expect(first).toBeGreaterThanOrEqual(3000);
    expect(first).toBeLessThanOrEqual(6000);

    // Off just before the next bolt was due: on again, the wait starts over.
    const due = layer.rainLightning.nextAt!;
    run([], due - t - 40);
    run(["rain"], 2990);
    expect(flashes).toHaveLength(1);
    expect(layer.rainLightning.step(t)).toBe(0);
  });
});

describe("the fireworks budget", () => {
  it("halves while pictures take long, never holds more than its budget, and comes back when they are quick", () => {
    const show = new FireworksShow(seeded(3));
    const c = anyCtx();
    let t = 0;
    let most = 0;
    const steps = (n: number, ms: number) => {
      for (let i = 0; i < n; i++) {
        t += ms;
        show.measure(ms);
        show.step(t, Math.min(64, ms) / 16.67);
        show.draw(c, t, () => null);
        most = Math.max(most, show.particles);
        expect(show.particles).toBeLessThanOrEqual(show.budget);
      }
    };
    steps(1200, 16); // 19 s: finales included
    expect(show.halved).toBe(false);
    expect(most).toBeGreaterThan(HALF_BUDGET);
    expect(most).toBeLessThanOrEqual(FULL_BUDGET);

    steps(6, 45); // a few slow pictures are smoothed away
    expect(show.halved).toBe(false);
    steps(60, 45);
    expect(show.halved).toBe(true);
    expect(show.budget).toBe(HALF_BUDGET);
    expect(show.particles).toBeLessThanOrEqual(HALF_BUDGET);
    steps(10, 25); // between 22 and 30 ms it stays halved
    expect(show.halved).toBe(true);
    steps(80, 16);
    expect(show.halved).toBe(false);
    expect(show.halvings).toBe(1);
  });
});

describe('the "great" banner', () => {
  // 0.55 of the size per letter, as a bold font measures "Great job!" roughly.
  const width = (size: number) => 10 * 0.55 * size;
  const face = (over: Partial<FaceRecord>): FaceRecord => ({ x: 640, y: 200, w: 300, h: 300, headTopY: 40, roll: 0, ear: [0.3, 0.3], shut: [false, false], smile: 0, mouthOpen: 0, ...over });
  it.each([
    ["no face: low in the middle, as large as fits", null, (p: { x: number; y: number; size: number }) => {
      expect([p.x, p.y]).toEqual([640, 605]);
      expect(p.size).toBe(118); // 1.5 x 1.22 x size within 30 % of the height
    }],
    ["the face filling the upper half: below the face", face({ w: 700, h: 320, headTopY: -20, y: 160 }), (p: { y: number }) => {
      expect(p.y).toBeGreaterThan(-20 + 1.2 * 320);
    }],
    ["a face on the right: on the left", face({ x: 1000, w: 380, h: 420, headTopY: 60 }), (p: { x: number }) => {
      expect(p.x).toBeLessThan(1000 - 190);
    }],
  ] as const)("%s", (_, f, check) => {
    const p = greatPlacement(f, width);
    check(p as never);
    expect((width(p.size) + 0.9 * p.size) * 1.22).toBeLessThanOrEqual(0.86 * 1280);
  });
});
