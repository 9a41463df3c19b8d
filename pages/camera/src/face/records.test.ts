import { describe, expect, it } from "vitest";
import astronaut from "../../../shared/face/fixtures/astronaut.json";
import { placement } from "../pipeline/compose_math";
import { BlinkFilter, faceRecord, mirrorFace, mirrorShoulders, MouthOpenFilter, shoulderRecord, smoothShoulders, SmileFilter } from "./records";

// Landmarks MediaPipe found in the astronaut test picture (1280x720): her face is about
// (595, 185), her shoulders below it on either side.
type Which = "plain" | "roll" | "mirror";
const face = (w: Which) => astronaut[w].face.map(([x, y]) => ({ x, y }));
const pose = (w: Which) => astronaut[w].pose.map(([x, y, , visibility]) => ({ x, y, visibility }));
const AS_IS = placement(1280, 720, 1, 0, 0, null);

describe("face record", () => {
  it("places her face in picture pixels with its named points", () => {
    const f = faceRecord(face("plain"), 1280, 720, AS_IS)!;
    expect(Math.abs(f.x - 595)).toBeLessThan(25);
    expect(Math.abs(f.y - 160)).toBeLessThan(40);
    expect(f.w).toBeGreaterThan(100);
    expect(f.h).toBeGreaterThan(120);
    expect(f.pts!.leftEye[0]).toBeLessThan(f.pts!.rightEye[0]);
    expect(f.pts!.mouthLeft[0]).toBeLessThan(f.pts!.mouthRight[0]);
    expect(f.pts!.chin[1]).toBeGreaterThan(f.pts!.forehead[1]);
    // Open eyes.
    expect(Math.min(...f.ear)).toBeGreaterThan(0.2);
  });

  it("follows the webcam picture's placement (zoom 2 about the centre)", () => {
    const plain = faceRecord(face("plain"), 1280, 720, AS_IS)!;
    const zoomed = faceRecord(face("plain"), 1280, 720, placement(1280, 720, 2, 0, 0, null))!;
    expect(zoomed.x).toBeCloseTo(640 + 2 * (plain.x - 640), 6);
    expect(zoomed.w).toBeCloseTo(2 * plain.w, 6);
  });

  it("reads the head's tilt: under 0.03 rad as 0, beyond 1.2 rad as 1.2", () => {
    const turn = (a: number) => {
      const pts = face("plain").map((p) => ({ x: p.x * 1280, y: p.y * 720 }));
      const c = pts[168];
      return pts.map((p) => ({
        x: (c.x + (p.x - c.x) * Math.cos(a) - (p.y - c.y) * Math.sin(a)) / 1280,
        y: (c.y + (p.x - c.x) * Math.sin(a) + (p.y - c.y) * Math.cos(a)) / 720,
      }));
    };
    const base = faceRecord(face("plain"), 1280, 720, AS_IS)!.roll;
    expect(faceRecord(turn(0.02 - base), 1280, 720, AS_IS)!.roll).toBe(0);
    expect(faceRecord(turn(1.5 - base), 1280, 720, AS_IS)!.roll).toBe(1.2);
    expect(faceRecord(turn(0.5 - base), 1280, 720, AS_IS)!.roll).toBeCloseTo(0.5, 6);
  });

  it.each([
    ["454 landmarks", face("plain").slice(0, 454)],
    ["a face without width", face("plain").map((p) => ({ x: 0.5, y: p.y }))],
    ["points that are not numbers", face("plain").map(() => ({ x: NaN, y: NaN }))],
  ])("is none for %s", (_name, pts) => {
    expect(faceRecord(pts, 1280, 720, AS_IS)).toBeNull();
  });

  it("has no named points below 468 landmarks", () => {
    const f = faceRecord(face("plain").slice(0, 460), 1280, 720, AS_IS)!;
    expect(f).not.toBeNull();
    expect(f.pts).toBeUndefined();
  });

  it("mirrors as the mirrored picture reads (within the landmarker's own noise)", () => {
    const plain = faceRecord(face("plain"), 1280, 720, AS_IS)!;
    plain.shut = [true, false];
    const m = mirrorFace(plain);
    expect(m.x).toBeCloseTo(1280 - plain.x, 9);
    expect(m.pts!.leftEye).toEqual([1280 - plain.pts!.rightEye[0], plain.pts!.rightEye[1]]);
    expect(m.pts!.mouthLeft[0]).toBeLessThan(m.pts!.mouthRight[0]);
    expect(m.ear).toEqual([plain.ear[1], plain.ear[0]]);
    expect(m.shut).toEqual([false, true]);
    // The landmarker on the flipped picture agrees.
    const seen = faceRecord(face("mirror"), 1280, 720, AS_IS)!;
    expect(Math.abs(seen.x - m.x)).toBeLessThan(8);
    expect(Math.abs(seen.pts!.leftEye[0] - m.pts!.leftEye[0])).toBeLessThan(8);
  });
});

describe("shoulder record", () => {
  it("finds her shoulders, mirrors them keeping their names, and smooths halfway", () => {
    const s = shoulderRecord(pose("plain"), 1280, 720, AS_IS)!;
    // Her right shoulder (landmark 12) is on the left of the unmirrored picture.
    expect(s.right.x).toBeLessThan(s.left.x);
    expect(s.span).toBeGreaterThan(100);
    const m = mirrorShoulders(s);
    expect(m.right.x).toBeCloseTo(1280 - s.right.x, 9);
    expect(m.right.x).toBeGreaterThan(m.left.x);
    const moved = { ...s, right: { x: s.right.x + 20, y: s.right.y }, span: s.span + 10 };
    const smooth = smoothShoulders(s, moved);
    expect(smooth.right.x).toBeCloseTo(s.right.x + 10, 9);
    expect(smooth.span).toBeCloseTo(s.span + 5, 9);
  });

  it("is none when a shoulder is hidden or the span is tiny", () => {
    const hidden = pose("plain").map((p, i) => (i === 11 ? { ...p, visibility: 0.3 } : p));
    expect(shoulderRecord(hidden, 1280, 720, AS_IS)).toBeNull();
    const close = pose("plain").map((p, i) => (i === 11 ? { ...pose("plain")[12], visibility: 1 } : p));
    expect(shoulderRecord(close, 1280, 720, AS_IS)).toBeNull();
  });
});

describe("blink filter", () => {
  const never = () => 1; // automatic blinks 7 s apart
  it("blinks with the eyes and opens with them", () => {
    const b = new BlinkFilter(never);
    expect(b.update(0.3, 0.3, 100)).toBe(false);
    expect(b.update(0.1, 0.1, 200)).toBe(true);
    expect(b.update(0.3, 0.3, 300)).toBe(false);
  });

  it("lets go of eyes kept shut after 2.5 s and latches until they open past 0.8 of the baseline", () => {
    const b = new BlinkFilter(never);
    for (let t = 0; t < 1000; t += 100) b.update(0.3, 0.3, t);
    const read: boolean[] = [];
    for (let t = 1000; t <= 4000; t += 100) read.push(b.update(0.05, 0.05, t));
    expect(read.slice(0, 25).every(Boolean)).toBe(true);
    expect(read.at(-1)).toBe(false);
    expect(b.latched).toBe(true);
    // Half open is not open enough; fully open ends the latch, and the next blink counts.
    b.update(0.15, 0.15, 4100);
    expect(b.latched).toBe(true);
    b.update(0.3, 0.3, 4200);
    expect(b.latched).toBe(false);
    expect(b.update(0.05, 0.05, 4300)).toBe(true);
  });

  it("blinks on its own for 170 ms every 4 to 7 s", () => {
    const b = new BlinkFilter(() => 0);
    const shut: number[] = [];
    for (let t = 0; t <= 9000; t += 10) if (b.update(0.3, 0.3, t)) shut.push(t);
    expect(shut[0]).toBeGreaterThan(4000);
    expect(shut[0]).toBeLessThanOrEqual(4010);
    expect(shut.filter((t) => t < 4500).length).toBe(17);
    expect(shut.some((t) => t > 8000)).toBe(true);
  });
});

describe("smile and mouth-open filters", () => {
  it.each([
    ["smile below its threshold", new SmileFilter(), [0.2, 0.2, 0.2], 0],
    ["smile rises 0.35 of the way", new SmileFilter(), [0.6], 0.35],
    ["smile falls 0.3 of the way", new SmileFilter(), [0.6, 0.6, 0], 0.5775 * 0.7],
    ["mouth open rises 0.6 of the way", new MouthOpenFilter(), [0.4], 0.6],
    ["a tiny mouth opening reads 0", new MouthOpenFilter(), [0.11], 0],
  ] as const)("%s", (_name, filter, scores, want) => {
    let v = 0;
    for (const s of scores) v = filter.update(s);
    expect(v).toBeCloseTo(want, 6);
  });
});
