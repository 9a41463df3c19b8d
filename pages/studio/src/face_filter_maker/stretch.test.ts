import { describe, expect, it } from "vitest";
import { applyAffine, delaunay, detectFaceMarks, fieldAt, marksToUnits, pinHull, pinScale, ramp, skinGain, type Pt } from "./stretch";

/** A 200 × 240 mask: opaque, with round holes. */
function mask(holes: [number, number, number][]): Uint8ClampedArray {
  const data = new Uint8ClampedArray(200 * 240 * 4);
  for (let y = 0; y < 240; y++)
    for (let x = 0; x < 200; x++) {
      const hole = holes.some(([cx, cy, r]) => Math.hypot(x - cx, y - cy) < r);
      data.set(hole ? [0, 0, 0, 0] : [200, 150, 100, 255], (y * 200 + x) * 4);
    }
  return data;
}

describe("finding eye and mouth holes", () => {
  it("finds the eyes left to right and the mouth below them", () => {
    const found = detectFaceMarks(mask([[140, 90, 14], [60, 92, 15], [100, 170, 20]]), 200, 240)!;
    expect(found.mouthFound).toBe(true);
    // Pixel x covers x to x + 1: a hole drawn around x = 60 has its centre at 60.5.
    expect(found.marks.eL[0]).toBeCloseTo(60.5, 5);
    expect(found.marks.eR[0]).toBeCloseTo(140.5, 5);
    expect(found.marks.M[1]).toBeCloseTo(170.5, 5);
    expect(found.marks.rE).toBeGreaterThan(0.15);
  });

  it("puts the mouth 1.1 eye distances down without a mouth hole, and finds nothing when the eyes touch the border", () => {
    const eyesOnly = detectFaceMarks(mask([[60, 90, 14], [140, 90, 14]]), 200, 240)!;
    expect(eyesOnly.mouthFound).toBe(false);
    expect(eyesOnly.marks.M[1]).toBeCloseTo(90.5 + 88, 5);
    expect(eyesOnly.marks.rM).toBe(0.45);
    expect(detectFaceMarks(mask([[5, 90, 14], [195, 90, 14], [100, 170, 20]]), 200, 240)).toBeNull();
    expect(detectFaceMarks(mask([]), 200, 240)).toBeNull();
  });
});

describe("marks to face units", () => {
  it("sends the marks onto the eyes and the mouth target, and refuses singular marks", () => {
    const t = marksToUnits({ eL: [60, 90], eR: [140, 94], M: [100, 170] }, [0, 1.1])!;
    const near = (p: Pt, q: Pt) => expect(Math.hypot(p[0] - q[0], p[1] - q[1])).toBeLessThan(1e-9);
    near(applyAffine(t, [60, 90]), [-0.5, 0]);
    near(applyAffine(t, [140, 94]), [0.5, 0]);
    near(applyAffine(t, [100, 170]), [0, 1.1]);
    expect(marksToUnits({ eL: [0, 0], eR: [10, 10], M: [20, 20] })).toBeNull();
  });
});

describe("the outline's size", () => {
  const hull = pinHull([0, 1.1]);
  it("keeps the eyes and mouth in place while the outline shrinks smoothly", () => {
    for (const p of [[-0.5, 0], [0.5, 0], [0, 1.1]] as Pt[]) expect(pinScale(p, hull, 0.6, 0.6)).toEqual(p);
    const far = pinScale([2.5, 0.55], hull, 0.6, 0.6);
    expect(far[0]).toBeLessThan(2.5);
    expect(far[0]).toBeGreaterThan(0.5);
    const out = pinScale([2.5, 0.55], hull, 1.4, 1.4);
    expect(out[0]).toBeGreaterThan(2.5);
    expect(ramp(0.05)).toBeCloseTo(0.1 * (0.125 - 0.0625 / 2));
    expect(ramp(0.3)).toBeCloseTo(0.25);
  });
});

describe("the sparse field, skin gain and mesh", () => {
  it("moves a control point by its own displacement", () => {
    const controls = [
      { at: [0, 0] as Pt, move: [0.1, 0] as Pt },
      { at: [1, 0] as Pt, move: [0, 0.2] as Pt },
    ];
    expect(fieldAt(controls, [0, 0])[0]).toBeCloseTo(0.1, 3);
    const mid = fieldAt(controls, [0.5, 0]);
    expect(mid[0]).toBeCloseTo(0.05);
    expect(mid[1]).toBeCloseTo(0.1);
  });

  it("clamps the skin gain", () => {
    expect(skinGain([200, 100, 10], [100, 100, 5])).toEqual([1.8, 1, 0.55]);
  });

  it("triangulates with no point inside any triangle's circumcircle", () => {
    let seed = 7;
    const rand = () => ((seed = (seed * 16807) % 2147483647) / 2147483647);
    const pts: Pt[] = Array.from({ length: 60 }, () => [rand() * 4 - 2, rand() * 4 - 2]);
    const tris = delaunay(pts);
    expect(tris.length).toBeGreaterThan(60);
    for (const [a, b, c] of tris) {
      const [ax, ay] = pts[a],
        [bx, by] = pts[b],
        [cx, cy] = pts[c];
      const D = 2 * (ax * (by - cy) + bx * (cy - ay) + cx * (ay - by));
      const ux = ((ax * ax + ay * ay) * (by - cy) + (bx * bx + by * by) * (cy - ay) + (cx * cx + cy * cy) * (ay - by)) / D;
      const uy = ((ax * ax + ay * ay) * (cx - bx) + (bx * bx + by * by) * (ax - cx) + (cx * cx + cy * cy) * (bx - ax)) / D;
      const r2 = (ax - ux) ** 2 + (ay - uy) ** 2;
      for (const [i, p] of pts.entries()) if (i !== a && i !== b && i !== c) expect((p[0] - ux) ** 2 + (p[1] - uy) ** 2).toBeGreaterThan(r2 - 1e-9);
    }
    expect(delaunay([[0, 0], [1, 0], [0, 1], [1, 1]])).toHaveLength(2);
  });
});

describe("a new face picture's marks", async () => {
  const { autoMarks } = await import("./StretchFilterMaker");
  it("treats a 1024 x 1280 or 1000 x 1250 picture as drawn on the test dummy", () => {
    for (const [w, h] of [
      [1024, 1280],
      [1000, 1250],
    ]) {
      const r = autoMarks(new Uint8ClampedArray(w * h * 4).fill(255), w, h);
      const k = w / 1024;
      expect(r.marks).toEqual({ eL: [362 * k, 470 * k], eR: [662 * k, 470 * k], M: [512 * k, 800 * k] });
      expect(r.dialog).toBe(false);
    }
  });

  it("falls back to the default dots and the fit dialog without holes", () => {
    const r = autoMarks(new Uint8ClampedArray(100 * 200 * 4).fill(255), 100, 200);
    expect(r).toMatchObject({ marks: { eL: [34, 76], eR: [66, 76], M: [50, 136] }, dialog: true });
  });
});
