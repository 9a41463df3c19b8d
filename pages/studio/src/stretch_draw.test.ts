import { describe, expect, it } from "vitest";
import { gridUnits, SoftEdges, softAlpha, softRadii } from "./stretch_draw";
import { newAdjust } from "./stretch_face";
import type { Marks, Pt } from "./stretch";

describe("soft-edge blur radii", () => {
  const square: Pt[] = [
    [-1, -1],
    [1, 1],
  ];
  it.each([
    ["a fitted square", square, 50, [3, 3]],
    ["the same fit drawn twice as large", square.map(([x, y]) => [2 * x, 2 * y] as Pt), 50, [3, 3]],
    ["a fit twice as wide: the picture's x pixels cover more of the face", [[-2, -1], [2, 1]] as Pt[], 50, [3, 6]],
    ["soft edges off still blur by a pixel", square, 0, [1, 1]],
  ])("%s", (_, units, soft, radii) => {
    expect(softRadii(units, 200, 200, soft)).toEqual(radii);
  });
});

describe("soft-edge alpha", () => {
  const plane = (w: number, h: number, at: (x: number, y: number) => number) => Array.from({ length: w * h }, (_, i) => at(i % w, Math.floor(i / w)));

  it("fades a solid picture towards its own border, where nothing lies beyond", () => {
    const a = softAlpha(plane(20, 20, () => 255), 20, 20, 3, 3);
    expect(a[10 * 20 + 10]).toBe(1);
    expect(a[0]).toBeLessThan(0.5);
    expect(a[10 * 20]).toBeLessThan(0.8);
  });

  it("counts alpha above 127 as solid and keeps fainter alpha faint", () => {
    expect(softAlpha(plane(9, 9, () => 128), 9, 9, 1, 1)[40]).toBe(1);
    expect(softAlpha(plane(9, 9, () => 100), 9, 9, 1, 1)[40]).toBeCloseTo((100 / 255) * 1.15, 5);
  });

  it("blurs each axis by its own radius", () => {
    // A solid 10 x 10 square in the middle of a 40 x 40 clear plane.
    const a = softAlpha(plane(40, 40, (x, y) => (x >= 15 && x < 25 && y >= 15 && y < 25 ? 255 : 0)), 40, 40, 4, 1);
    expect(a[20 * 40 + 12]).toBeGreaterThan(0); // three pixels left of the square
    expect(a[12 * 40 + 20]).toBe(0); // three pixels above it
  });
});

describe("the soft-edged picture between frames", () => {
  const marks: Marks = { eL: [100, 140], eR: [200, 140], M: [150, 250] };
  const grid = (adj = newAdjust()) => gridUnits(300, 360, marks, { n: 6, soft: 0, mouth: [0, 1.1], s: 1, adj })!;
  const picture = () => ({ width: 300, height: 360 }) as HTMLCanvasElement;

  function counted() {
    const made: [number, number][] = [];
    const cache = new SoftEdges((_img, rx, ry) => {
      made.push([rx, ry]);
      return made.length;
    });
    return { cache, made };
  }

  it("is made once and reused on every frame of the same picture, soft value and fit", () => {
    const { cache, made } = counted();
    const pic = picture();
    const frames = Array.from({ length: 60 }, () => cache.get(pic, 35, grid()));
    expect(new Set(frames)).toEqual(new Set([1]));
    expect(made).toHaveLength(1);
  });

  it.each([
    ["a new picture", () => picture(), 35, newAdjust()],
    ["another soft value", null, 80, newAdjust()],
    ["a fit with a wider outline", null, 35, { ...newAdjust(), sx: 1.6 }],
  ])("is made again for %s", (_, next, soft, adj) => {
    const { cache, made } = counted();
    const pic = picture();
    expect(cache.get(pic, 35, grid())).toBe(1);
    expect(cache.get(next ? next() : pic, soft, grid(adj))).toBe(2);
    expect(made).toHaveLength(2);
  });
});
