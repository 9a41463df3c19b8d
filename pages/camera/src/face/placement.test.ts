import { describe, expect, it } from "vitest";
import type { Prop } from "../scene/record";
import { eyePatchPlace, facePropPosition, shoulderDrag, shoulderPropPosition, wornBox, wornMoved, wornPlace } from "./placement";
import type { ShoulderRecord } from "./records";

const face = { x: 600, y: 200, w: 140, h: 180, headTopY: 110, roll: 0 };
const prop = (src: string, more: Partial<Prop> = {}): Prop => ({ id: "p", src, x: 100, y: 100, scale: 1, ...more });

describe("face prop position", () => {
  it.each([
    ["a plain offset", 0.2, 1, [600, 236]],
    ["a hat sits above the forehead", -0.55, 1, [600, 110 - 0.12 * 180]],
    ["ears on top of the head", -0.57, 1.56, [600 + 0.048 * 140 * 1.56, 110 - 0.06 * 180 - 0.375 * 140 * 1.56]],
  ] as const)("%s", (_name, offset, scale, [x, y]) => {
    const p = facePropPosition(face, offset, scale);
    expect(p.x).toBeCloseTo(x, 6);
    expect(p.y).toBeCloseTo(y, 6);
  });

  it("turns with the head about the face centre", () => {
    const p = facePropPosition({ ...face, roll: Math.PI / 2 }, 0.5, 1);
    // 90 cm below the centre turns to the left of it.
    expect(p.x).toBeCloseTo(600 - 90, 6);
    expect(p.y).toBeCloseTo(200, 6);
  });
});

describe("eye patch", () => {
  const pts = { leftEye: [560, 200] as [number, number], rightEye: [640, 200] as [number, number] };
  it("puts the picture's anchor on the chosen eye, mirrored and flipped for the left one", () => {
    const right = eyePatchPlace({ ...face, pts }, prop("/props/eye patch.webp"), 100, 100);
    expect(right.x).toBeCloseTo(640 - (0.689 - 0.5) * 100, 6);
    expect(right.y).toBeCloseTo(200 - (0.498 - 0.5) * 100, 6);
    expect(right.flip).toBe(false);
    const left = eyePatchPlace({ ...face, pts }, prop("/props/eye patch.webp", { eye: "left" }), 100, 100);
    expect(left.x).toBeCloseTo(560 - (1 - 0.689 - 0.5) * 100, 6);
    expect(left.flip).toBe(true);
  });

  it("uses the named anchors and, without face points, the face centre ± 0.22 w", () => {
    const diag = eyePatchPlace(face, prop("/props/pirate%20patch%20diagonal.webp"), 100, 100);
    expect(diag.x).toBeCloseTo(600 + 0.22 * 140 - 20.1, 6);
    expect(diag.y).toBeCloseTo(200 + 17.6, 6);
  });

  it("is placed by the worn place when the prop is an eye patch", () => {
    const p = wornPlace(prop("/props/eye patch.webp", { faceTrack: true }), { ...face, pts }, null, [200, 200])!;
    expect(p.size).toBeCloseTo(140, 6);
    expect(p.x).toBeCloseTo(640 - 0.189 * 140, 6);
  });
});

describe("shoulder props", () => {
  // The class's view of a teacher: her right shoulder on the left of the picture.
  const s: ShoulderRecord = { right: { x: 400, y: 500 }, left: { x: 800, y: 500 }, span: 400 };
  it.each([
    ["a parrot on the right shoulder", prop("/props/pirate parrot shoulder.webp", { shoulder: "right", scale: 0.55 }), [400 + 0.12 * 400, 500 + (-0.5 * 0.55 + 0.04) * 400], false],
    ["a real parrot on the left shoulder, flipped", prop("/props/real parrot left shoulder.webp", { shoulder: "left", scale: 0.6 }), [800 - 0.12 * 400, 500 + (-0.46 * 0.6 + 0.04) * 400], true],
    ["wings on the back", prop("/props/wings.webp", { shoulder: "back", scale: 2.6 }), [600, 500 - 0.05 * 400], false],
    ["any other prop", prop("/props/cat.webp", { shoulder: "right", scale: 0.8 }), [400 + (0.1 - 0.176) * 400, 500 + (-0.304 - 0.05) * 400], false],
  ] as const)("%s", (_name, p, [x, y], flip) => {
    const at = shoulderPropPosition(s, p);
    expect(at.x).toBeCloseTo(x, 6);
    expect(at.y).toBeCloseTo(y, 6);
    expect(at.flip).toBe(flip);
    expect(at.size).toBeCloseTo(400 * p.scale, 6);
  });

  it.each(["right", "left", "back"])("dragged on the %s keeps the offsets that put it back where it was let go", (side) => {
    const p = prop("/props/cat.webp", { shoulder: side, scale: 0.8 });
    const offsets = shoulderDrag(s, p, 530, 310);
    const at = shoulderPropPosition(s, { ...p, ...offsets });
    expect(at.x).toBeCloseTo(530, 6);
    expect(at.y).toBeCloseTo(310, 6);
    // The same offsets hold on a mirrored picture: the prop stays beside its own shoulder.
    const mirrored = { right: { x: 880, y: 500 }, left: { x: 480, y: 500 }, span: 400 };
    const there = shoulderPropPosition(mirrored, { ...p, ...offsets });
    if (side !== "back") expect(Math.abs(there.x - (side === "right" ? 880 : 480))).toBeCloseTo(Math.abs(530 - (side === "right" ? 400 : 800)), 6);
  });

  it("a back prop without a cut-out is boxed where it was put", () => {
    const p = prop("/props/wings.webp", { shoulder: "back", scale: 2.6, x: 300, y: 200 });
    expect(wornBox(p, [100, 50], null, s, false)).toMatchObject({ x: 300, y: 200, size: 280 * 2.6 });
    expect(wornBox(p, [100, 50], null, s, true)).toMatchObject({ x: 600, y: 480, size: 400 * 2.6 });
  });

  it("without shoulders yet the prop is boxed at its stored place", () => {
    expect(wornBox(prop("/props/cat.webp", { shoulder: "right" }), [100, 100], null, null, true)).toMatchObject({ x: 100, y: 100 });
  });
});

describe("moving worn props on the stage", () => {
  const s: ShoulderRecord = { right: { x: 400, y: 500 }, left: { x: 800, y: 500 }, span: 400 };
  const on = { face, shoulders: s, isMask: false, cutOn: true };

  it("gives a face prop the offset under the pointer, and a mask the same change of maskDy", () => {
    const hat = prop("/props/hat.webp", { faceTrack: true, faceOffsetY: 0.2 });
    const start = wornPlace(hat, face, null, [100, 100])!;
    expect(wornMoved(hat, start, 30, 36, on)).toEqual({ faceOffsetY: expect.closeTo(0.4, 9) });
    const mask = { ...hat, maskDy: 0.05 };
    expect(wornMoved(mask, start, 0, -18, { ...on, isMask: true })).toEqual({ faceOffsetY: expect.closeTo(0.1, 9), maskDy: expect.closeTo(-0.05, 9) });
    expect(wornMoved({ ...hat, maskDy: 0.9 }, start, 0, 180, on).maskDy).toBe(1);
  });

  it("takes a shoulder prop along with offsets that put it where the pointer let go", () => {
    const cat = prop("/props/cat.webp", { shoulder: "left", scale: 0.8 });
    const start = shoulderPropPosition(s, cat);
    const moved = wornMoved(cat, start, -50, 20, on);
    const at = shoulderPropPosition(s, { ...cat, ...moved });
    expect(at.x).toBeCloseTo(start.x - 50, 6);
    expect(at.y).toBeCloseTo(start.y + 20, 6);
    // A back prop without a cut-out is a free prop: nothing worn changes.
    expect(wornMoved(prop("/props/wings.webp", { shoulder: "back" }), start, 10, 10, { ...on, cutOn: false })).toEqual({});
    expect(wornMoved(cat, start, 10, 10, { ...on, shoulders: null })).toEqual({});
  });
});
