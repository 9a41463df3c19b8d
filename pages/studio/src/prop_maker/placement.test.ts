import { describe, expect, it } from "vitest";
import {
  artRect,
  categoryList,
  cornerScale,
  fitView,
  hitCorner,
  holdInside,
  keepInStage,
  movePlacement,
  nameFromFile,
  pinchView,
  START_PLACEMENT,
  turnedSize,
  wheelFactor,
  zoomAround,
} from "./placement";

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

describe("preview gestures", () => {
  const rect = { x: 50, y: 60, w: 100, h: 80 };
  it.each([
    [50, 60, 1, 0],
    [161, 149, 1, 2], // within 12 screen pixels of the bottom-right corner
    [163, 140, 1, -1],
    [163, 140, 1.5, 2], // a square shown smaller than its pixels: the reach grows with it
    [100, 100, 1, -1],
  ])("a press at (%d, %d), %f square pixels a screen pixel, takes corner %d", (x, y, per, want) => expect(hitCorner(rect, x, y, per)).toBe(want));

  it("a corner drag scales by the distance ratio from the centre, the start counting at least 4", () => {
    const p = { mode: "manual" as const, k: 0.5, ox: 0.1, oy: 0 };
    expect(cornerScale(p, 50, 100)).toEqual({ mode: "manual", k: 1, ox: 0.1, oy: 0 });
    expect(cornerScale(p, 1, 8).k).toBe(1);
  });

  it("a move shifts by fractions of the square, and the art is then held on it", () => {
    const moved = movePlacement({ mode: "manual", k: 0.5, ox: 0, oy: 0 }, 26, -260, 260);
    expect(moved).toMatchObject({ mode: "manual", k: 0.5, oy: -1 });
    expect(moved.ox).toBeCloseTo(0.1, 12);
    expect(holdInside(moved, 100, 100)).toMatchObject({ k: 0.5, oy: -0.25 });
  });
});

describe("view gestures", () => {
  it("two pointers zoom around their starting midpoint and move with it", () => {
    const start = { scale: 1, ox: 0, oy: 0 };
    expect(pinchView(start, 100, 200, { x: 50, y: 50 }, { x: 50, y: 50 })).toEqual({ scale: 2, ox: -50, oy: -50 });
    expect(pinchView(start, 100, 100, { x: 50, y: 50 }, { x: 80, y: 40 })).toEqual({ scale: 1, ox: 30, oy: -10 });
  });

  it.each([
    // dragged far off to the left and up: 48 pixels stay in the stage
    [{ scale: 1, ox: -5000, oy: -5000 }, 400, 300, { ox: 48 - 400, oy: 48 - 300 }],
    // off to the right and down
    [{ scale: 2, ox: 5000, oy: 5000 }, 400, 300, { ox: 1000 - 48, oy: 700 - 48 }],
    // a small picture: its shorter side's worth stays in
    [{ scale: 1, ox: -50, oy: 900 }, 20, 10, { ox: -10, oy: 690 }],
  ])("keeps %j of a %dx%d picture on a 1000x700 stage", (v, w, h, want) => expect(keepInStage(v, w, h, 1000, 700)).toMatchObject(want));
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
