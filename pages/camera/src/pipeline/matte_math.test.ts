import { describe, expect, it } from "vitest";
import { BodyFill, boxBlur7, clean01, EdgeTable, edgeAlpha, edgeShape, ghostVeto, Islands, presenceOf, smooth } from "./matte_math";

const W = 64;
const H = 48;

/** A mask with rectangles of value v: [x0, y0, x1, y1, v] (x1, y1 exclusive). */
function mask(...rects: [number, number, number, number, number][]): Float32Array {
  const m = new Float32Array(W * H);
  for (const [x0, y0, x1, y1, v] of rects) for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) m[y * W + x] = v;
  return m;
}
type Rect = [number, number, number, number, number];
const at = (m: Float32Array, x: number, y: number) => m[y * W + x];
const BODY: [number, number, number, number, number] = [20, 10, 44, 48, 1];

describe("temporal smoothing", () => {
  it("keeps 65 % of the old value at balanced when still, 0.65 x 0.35 on a fast move", () => {
    const prev = mask(BODY);
    // One changed pixel out of 3072 is no motion.
    const still = mask(BODY, [0, 0, 1, 1, 1]);
    expect(smooth(prev, still, "balanced")).toBeCloseTo(0.65);
    expect(at(prev, 0, 0)).toBeCloseTo(0.35);
    const moved = mask([0, 10, 24, 48, 1]);
    expect(smooth(prev, moved, "balanced")).toBeCloseTo(0.65 * 0.35);
    expect(smooth(mask(), mask(), "lightest")).toBeCloseTo(0.5);
  });

  it("clamps bad values to 0..1", () => {
    expect([NaN, -1, 0.25, 7, Infinity, -Infinity].map(clean01)).toEqual([0, 0, 0.25, 1, 1, 0]);
  });
});

describe("islands", () => {
  it("clears a small speck far from the body, keeps a second person of comparable size, and a hand near the body", () => {
    const w = 200;
    const h = 96;
    const m = new Float32Array(w * h);
    const put = (x0: number, y0: number, x1: number, y1: number, v: number) => {
      for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) m[y * w + x] = v;
    };
    put(70, 20, 100, 96, 1); // the teacher
    put(2, 2, 5, 5, 1); // a speck in a far corner
    put(170, 30, 196, 96, 0.9); // a second person
    put(50, 30, 58, 38, 1); // a raised hand beside the body
    new Islands().remove(m, w, h);
    expect(m[3 * w + 3]).toBe(0);
    expect(m[50 * w + 80]).toBe(1);
    expect(m[60 * w + 180]).toBeCloseTo(0.9);
    expect(m[34 * w + 54]).toBe(1);
  });

  it("empties a mask without a component", () => {
    const m = mask([0, 0, W, H, 0.3]);
    new Islands().remove(m, W, H);
    expect(m.every((v) => v === 0)).toBe(true);
  });
});

describe("body fill", () => {
  it("fills a chest hole that was solid a moment ago, not one that never was", () => {
    const fill = new BodyFill();
    const solid = mask(BODY);
    for (let i = 0; i < 5; i++) fill.run(solid, W, H);
    const holed = mask(BODY, [28, 20, 36, 28, 0]);
    const out = fill.run(holed, W, H);
    expect(at(out, 31, 23)).toBe(1);
    // A fresh fill has no memory: the same hole stays open.
    const fresh = new BodyFill().run(holed, W, H);
    expect(at(fresh, 31, 23)).toBe(0);
  });

  it("leaves the gap between arm and body open when it was never solid", () => {
    // Body, and an arm beside it leaving a 10-pixel gap that reaches the border below.
    const arm = mask(BODY, [4, 10, 10, 48, 1], [10, 10, 20, 14, 1]);
    const fill = new BodyFill();
    for (let i = 0; i < 5; i++) fill.run(arm, W, H);
    const out = fill.run(arm, W, H);
    expect(at(out, 15, 30)).toBe(0);
  });

  it("raises weak values between solid ones", () => {
    const m = mask(BODY, [30, 30, 33, 33, 0.4]);
    const out = new BodyFill().run(m, W, H);
    expect(at(out, 31, 31)).toBe(1);
  });

  it("raises a weak pixel only with solid ones within reach on all four sides", () => {
    // Solid bars reaching the weak pixel (30, 20) from the left and right, and from above and below.
    const row: Rect[] = [[20, 20, 28, 21, 1], [33, 20, 41, 21, 1]];
    const column: Rect[] = [[30, 10, 31, 18, 1], [30, 23, 31, 31, 1]];
    // The same, one pixel beyond reach (8 at this width).
    const farRow: Rect[] = [[10, 20, 21, 21, 1], [40, 20, 50, 21, 1]];
    const farColumn: Rect[] = [[30, 0, 31, 11, 1], [30, 30, 31, 40, 1]];
    const weak: Rect = [21, 11, 40, 30, 0.3];
    const cases: [string, Rect[], number][] = [
      ["row only", row, 0.3],
      ["column only", column, 0.3],
      ["row and column", [...row, ...column], 0.6],
      ["row and a column too far", [...row, ...farColumn], 0.3],
      ["a row too far and column", [...farRow, ...column], 0.3],
    ];
    for (const [name, rects, want] of cases) {
      const out = new BodyFill().run(mask(weak, ...rects), W, H);
      expect(at(out, 30, 20), name).toBeCloseTo(want, 5);
    }
  });

  it("gives the same answer after its size changed as a fresh one", () => {
    const big = mask(BODY, [30, 30, 33, 33, 0.4], [2, 2, 5, 5, 1]);
    const w = 80;
    const h = 30;
    const small = new Float32Array(w * h);
    for (let y = 8; y < h; y++) for (let x = 12; x < 28; x++) small[y * w + x] = y === 15 && x === 20 ? 0.3 : 1;
    // A speck and a faint patch far from the body.
    small[2 * w + 76] = 1;
    small[28 * w + 60] = 0.2;
    const fill = new BodyFill();
    const islands = new Islands();
    fill.run(big, W, H);
    islands.remove(big.slice(), W, H);
    expect(fill.run(small, w, h)).toEqual(new BodyFill().run(small, w, h));
    const a = small.slice();
    const b = small.slice();
    islands.remove(a, w, h);
    new Islands().remove(b, w, h);
    expect(a).toEqual(b);
    expect([a[2 * w + 76], a[28 * w + 60], a[20 * w + 20]]).toEqual([0, 0, 1]);
  });
});

describe("edge", () => {
  it("has its threshold and width from the sliders", () => {
    expect(edgeShape(40, -10, 0, "balanced", false).threshold).toBeCloseTo(0.82);
    expect(edgeShape(0, 0, 0, "fast", true).width).toBeCloseTo(0.16 + 0.06 + 0.22);
    const e = edgeShape(40, -1, 0, "balanced", false);
    expect(edgeAlpha(0, e)).toBe(0);
    expect(edgeAlpha(1, e)).toBe(255);
    expect(edgeAlpha(e.threshold, e)).toBe(128);
    // More hair widens only the outer side.
    const hair = edgeShape(40, -1, 100, "balanced", false);
    expect(edgeAlpha(e.threshold - 0.1, hair)).toBeGreaterThan(edgeAlpha(e.threshold - 0.1, e));
    expect(edgeAlpha(e.threshold + 0.1, hair)).toBe(edgeAlpha(e.threshold + 0.1, e));
  });

  it("looks alpha up within one level of the exact edge", () => {
    const e = edgeShape(70, 3, 40, "fast", true);
    const values = Float32Array.from({ length: 1001 }, (_, i) => i / 1000);
    const out = new Uint8ClampedArray(values.length * 4);
    new EdgeTable().alpha(values, e, out);
    values.forEach((v, i) => expect(Math.abs(out[i * 4 + 3] - edgeAlpha(v, e))).toBeLessThanOrEqual(1));
  });

  it("blurs with a 7-wide running mean, edges clamped", () => {
    const m = new Float32Array(W * H);
    m[10 * W + 10] = 49;
    boxBlur7(m, W, H);
    expect(at(m, 10, 10)).toBeCloseTo(1);
    expect(at(m, 13, 13)).toBeCloseTo(1);
    expect(at(m, 14, 10)).toBe(0);
    const edge = new Float32Array(W * H).fill(1);
    boxBlur7(edge, W, H);
    expect(at(edge, 0, 0)).toBeCloseTo(1);
  });

  it("gives an empty mask presence 0", () => {
    expect(presenceOf(mask())).toBe(0);
    expect(presenceOf(mask([0, 0, W, H, 1]))).toBe(1);
  });
});

describe("ghost veto", () => {
  it("fades a matte pixel that looks like the room again after it was stamped", () => {
    const w = 40;
    const h = 40;
    const rgba = new Uint8ClampedArray(w * h * 4).fill(100);
    const alpha = new Uint8ClampedArray(w * h * 4);
    // A matte square in the middle; the rest is room.
    for (let y = 15; y < 25; y++) for (let x = 15; x < 25; x++) alpha[(y * w + x) * 4 + 3] = 255;
    const stamps = new Int32Array(w * h);
    const i = 20 * w + 20;
    // Picture 1: the pixel is clearly not the room (stamped, kept).
    rgba.set([220, 30, 30], i * 4);
    expect(ghostVeto(rgba, alpha, stamps, w, h, 1)).toBe(false);
    expect(stamps[i]).toBe(1);
    // Picture 3: it looks like the room now: a quarter of its alpha stays.
    rgba.set([100, 100, 100], i * 4);
    expect(ghostVeto(rgba, alpha, stamps, w, h, 3)).toBe(true);
    expect(alpha[i * 4 + 3]).toBe(64);
    // Never stamped: left alone.
    expect(alpha[(18 * w + 18) * 4 + 3]).toBe(255);
  });
});
