import { describe, expect, it } from "vitest";
import { mirrorFromLeft } from "../pipeline/layers";
import { greyOf, pictureEffectsOf, wobblePhases, wobbleShift } from "./picture_effects";

// The shader computes these on the graphics chip in single precision; the Chromium test compares
// its pictures with the same figures.

const direct = (y: number, t: number) => 9 * Math.sin(0.022 * y + 0.0028 * t) + 5 * Math.sin(0.007 * y - 0.0011 * t);

describe("the underwater wobble", () => {
  it("shifts whole 8-pixel rows by the two waves, at any page time", () => {
    for (const t of [0, 1234.5, 86_400_000, 3e9]) {
      for (const top of [0, 8, 352, 712]) {
        const want = direct(top, t);
        for (let y = top; y < top + 8; y++) expect(wobbleShift(y, t)).toBeCloseTo(want, 6);
      }
    }
    // Neighbouring rows move differently, and never further than the two amplitudes.
    expect(Math.abs(wobbleShift(0, 0) - wobbleShift(8, 0))).toBeGreaterThan(0.5);
    for (let y = 0; y < 720; y += 8) expect(Math.abs(wobbleShift(y, 5000))).toBeLessThanOrEqual(14);
  });

  it("hands the shader phases inside one turn (single precision keeps them), also for the falling wave", () => {
    for (const t of [0, 1e6, 3e9]) {
      for (const p of wobblePhases(t)) {
        expect(p).toBeGreaterThanOrEqual(0);
        expect(p).toBeLessThan(2 * Math.PI);
      }
      const [a, b] = wobblePhases(t);
      expect(Math.sin(a)).toBeCloseTo(Math.sin(0.0028 * t), 6);
      expect(Math.sin(b)).toBeCloseTo(Math.sin(-0.0011 * t), 6);
    }
  });
});

describe("black and white", () => {
  // A grey in "saturation" blending keeps the luminosity: 0.3 red, 0.59 green, 0.11 blue.
  it.each<[string, [number, number, number], number]>([
    ["red", [255, 0, 0], 76.5],
    ["green", [0, 255, 0], 150.45],
    ["blue", [0, 0, 255], 28.05],
    ["white stays white", [255, 255, 255], 255],
    ["a grey stays itself", [90, 90, 90], 90],
    ["skin", [224, 172, 138], 0.3 * 224 + 0.59 * 172 + 0.11 * 138],
  ])("%s", (_name, [r, g, b], want) => {
    expect(greyOf(r, g, b)).toBeCloseTo(want, 6);
  });
});

describe("which effects change the picture itself", () => {
  it.each<[string[], { wobble: boolean; grey: boolean }]>([
    [[], { wobble: false, grey: false }],
    [["snow", "mirror"], { wobble: false, grey: false }],
    [["bw"], { wobble: false, grey: true }],
    [["underwater", "rain", "bw"], { wobble: true, grey: true }],
  ])("%j", (list, want) => {
    expect(pictureEffectsOf(list)).toEqual(want);
  });
});

describe("the mirror without a cut-out", () => {
  it.each<[string, { x: number } | null, boolean]>([
    ["no face: the left half", null, true],
    ["a face in the middle: the left half", { x: 640 }, true],
    ["a face on the left", { x: 200 }, true],
    ["a face just right of the middle: the right half", { x: 641 }, false],
  ])("%s", (_name, face, left) => {
    expect(mirrorFromLeft(face)).toBe(left);
  });
});
