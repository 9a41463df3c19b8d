import { describe, expect, it } from "vitest";
import { autoSize, cleanMaskName, fallbackLayout, isPictureData, MODEL, pointsFromLandmarks, POINT_NAMES, readPoints } from "./face_points";

describe("face filter names", () => {
  it.each([
    ["a/b:c?", "a b c"],
    [" . . ", "My face filter"],
    ["..Fox..", "Fox"],
    ['<x>|"y"*\\z', "x y z"],
    ["tab\tand\u0001control", "tab and control"],
    ["x".repeat(80), "x".repeat(60)],
  ])("%j is saved as %j", (typed, saved) => expect(cleanMaskName(typed)).toBe(saved));
});

describe("points from outside", () => {
  const good = Object.fromEntries(POINT_NAMES.map((k, i) => [k, [i, i + 1]]));
  it("takes 15 finite pairs and nothing less", () => {
    expect(readPoints(good)?.mouthRight).toEqual([14, 15]);
    const { chin: _chin, ...missing } = good;
    expect(readPoints(missing)).toBeNull();
    expect(readPoints({ ...good, nose: [1, Number.NaN] })).toBeNull();
    expect(readPoints({ ...good, nose: [1, 2, 3] })).toBeNull();
    expect(readPoints({ ...good, nose: ["1", 2] })).toBeNull();
    expect(readPoints({ ...good, nose: [1, Infinity] })).toBeNull();
    expect(readPoints([good])).toBeNull();
  });

  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", true],
    ["data:image/jpeg;base64,/9j/4AAQ", true],
    ["data:image/webp;base64,UklGRg==", true],
    ["data:image/svg+xml;base64,PHN2Zz4=", false],
    ["data:text/html;base64,PGI+", false],
    ["https://example.com/x.png", false],
    ["data:image/png;base64,<script>", false],
  ])("picture field %s is taken: %s", (value, ok) => expect(isPictureData(value)).toBe(ok));
});

describe("fallback layout and size", () => {
  it("scales the layout to the picture's visible box", () => {
    const whole = fallbackLayout(null);
    expect(whole.leftEye[0]).toBeCloseTo(512 + (384 - 512) * (1024 / 760));
    // A 380-pixel box at the top left: half the size, centred in it.
    const small = fallbackLayout({ x: 0, y: 0, w: 380, h: 380 });
    expect(small.between).toEqual([190 + (512 - 512) * 0.5, 190 + (452 - 540) * 0.5]);
    expect(small.leftJaw).toEqual([190 + (314 - 512) * 0.5, 190 + (745 - 540) * 0.5]);
  });

  it("sizes by cheeks against eyes, clamped and rounded to 0.05", () => {
    expect(autoSize(MODEL)).toBeCloseTo(1.25);
    const narrow = { ...MODEL, leftCheek: [500, 560] as [number, number], rightCheek: [524, 560] as [number, number] };
    expect(autoSize(narrow)).toBe(2.5);
    const none = { ...MODEL, leftCheek: [512, 560] as [number, number], rightCheek: [512, 560] as [number, number] };
    expect(autoSize(none)).toBeCloseTo(1.3);
  });
});

describe("landmarks to points", () => {
  const mesh = (mirror: boolean) =>
    Array.from({ length: 478 }, (_, i) => {
      // The face's own left eye (263/362) is on the right of an unmirrored picture.
      const right = [263, 362, 454, 332, 397, 291].includes(i);
      const left = [33, 133, 234, 103, 172, 61].includes(i);
      const x = right ? 0.7 : left ? 0.3 : 0.5;
      return { x: mirror ? 1 - x : x, y: 0.5 };
    });

  it("puts left points on the left of the picture either way round", () => {
    for (const mirror of [false, true]) {
      const p = pointsFromLandmarks(mesh(mirror))!;
      expect(p.leftEye[0]).toBeLessThan(p.rightEye[0]);
      expect(p.leftCheek[0]).toBeLessThan(p.rightCheek[0]);
      expect(p.mouthLeft[0]).toBeLessThan(p.mouthRight[0]);
      expect(p.leftEye[0]).toBeCloseTo(0.3 * 1024);
    }
  });

  it("is no face with too few or broken landmarks", () => {
    expect(pointsFromLandmarks(mesh(false).slice(0, 467))).toBeNull();
    const broken = mesh(false);
    broken[152] = { x: Number.NaN, y: 0 };
    expect(pointsFromLandmarks(broken)).toBeNull();
  });
});
