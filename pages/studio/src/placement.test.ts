import { describe, expect, it } from "vitest";
import { artRect, categoryList, fitView, holdInside, nameFromFile, START_PLACEMENT, turnedSize, wheelFactor, zoomAround } from "./placement";

describe("output square", () => {
  it("automatic placement fits the longer side within the margin, centred", () => {
    expect(artRect(200, 100, 400, START_PLACEMENT, 4)).toEqual({ x: 16, y: 108, w: 368, h: 184 });
    expect(artRect(100, 100, 400, START_PLACEMENT, 0)).toEqual({ x: 0, y: 0, w: 400, h: 400 });
  });

  it("a 45° tilt grows the box, and the automatic square still holds all of it", () => {
    const box = turnedSize(100, 100, 45);
    expect(box.w).toBe(Math.ceil(100 * Math.SQRT2) + 2);
    const r = artRect(box.w, box.h, 400, START_PLACEMENT, 4);
    expect(r.x).toBeGreaterThanOrEqual(16 - 1e-9);
    expect(r.x + r.w).toBeLessThanOrEqual(384 + 1e-9);
  });

  it.each([
    // small art pushed far right: its centre stops at 1 - half its size
    [{ mode: "manual", k: 0.5, ox: 0.9, oy: 0 }, 1, 1, { ox: 0.25, oy: 0 }],
    // art larger than the square keeps covering it
    [{ mode: "manual", k: 2, ox: 0.9, oy: -0.9 }, 1, 1, { ox: 0.5, oy: -0.5 }],
    [{ mode: "manual", k: 9, ox: 0, oy: 0 }, 1, 1, { k: 4 }],
  ] as const)("holds %j inside", (p, w, h, want) => expect(holdInside({ ...p }, w, h)).toMatchObject(want));
});

describe("view", () => {
  it("fits at most twice the size, centred, and zooms around the anchor", () => {
    expect(fitView(1000, 800, 100, 100)).toEqual({ scale: 2, ox: 400, oy: 300 });
    const v = zoomAround({ scale: 1, ox: 0, oy: 0 }, 2, 100, 50);
    expect(v).toEqual({ scale: 2, ox: -100, oy: -50 });
    expect(zoomAround({ scale: 16, ox: 0, oy: 0 }, 2, 0, 0).scale).toBe(16);
  });

  it.each([
    [100, 0, false, 1 / 1.1],
    [-100, 0, false, 1.1],
    [3, 1, false, 1.1 ** -0.48],
    [5000, 0, false, 1.1 ** -4],
    [30, 0, true, 1 / 1.1],
  ])("wheel %d (mode %d, ctrl %s) → ×%f", (dy, mode, ctrl, want) => expect(wheelFactor(dy, mode, ctrl)).toBeCloseTo(want, 10));
});

describe("names", () => {
  it.each([
    ["red_apple-2.png", "Red apple 2"],
    ["__.jpg", ""],
    ["cat", "Cat"],
  ])("%j → %j", (file, want) => expect(nameFromFile(file)).toBe(want));

  it("lists the library's categories first, without repeats", () => {
    expect(categoryList(["Zoo", "Hats"]).slice(0, 4)).toEqual(["Zoo", "Hats", "My props", "Glasses"]);
  });
});
