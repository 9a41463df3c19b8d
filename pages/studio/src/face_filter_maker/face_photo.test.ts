import { describe, expect, it } from "vitest";
import { marksFromLandmarks, photoLandmarks } from "./face_photo";

describe("the face photo's landmarks", () => {
  const mesh = (leftEyeX: number) =>
    Array.from({ length: 478 }, (_, i) => ({ x: [263, 362].includes(i) ? leftEyeX : [33, 133].includes(i) ? 1 - leftEyeX : 0.5, y: [13, 14].includes(i) ? 0.7 : 0.4, z: 0.01 }));

  it("mirrors a normal photo so that the teacher's left eye is on the left", () => {
    const normal = photoLandmarks(mesh(0.6), 200, 100)!;
    expect(normal.mirrored).toBe(true);
    expect(marksFromLandmarks(normal.lm)).toEqual({ eL: [80, 40], eR: [120, 40], M: [100, 70] });
    const selfie = photoLandmarks(mesh(0.4), 200, 100)!;
    expect(selfie.mirrored).toBe(false);
    expect(marksFromLandmarks(selfie.lm).eL).toEqual([80, 40]);
    expect(selfie.lmz[0]).toBeCloseTo(2);
  });

  it("finds no face with fewer than 400 landmarks", () => {
    expect(photoLandmarks(mesh(0.6).slice(0, 399), 10, 10)).toBeNull();
    expect(photoLandmarks(null, 10, 10)).toBeNull();
  });
});
