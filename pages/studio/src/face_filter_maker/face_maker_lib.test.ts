import { describe, expect, it } from "vitest";
import { dab, fitSquare, fitToFace, place, removeBackground, snapToHead, strokeDabs, unplace } from "./face_maker_lib";
import { HEAD, MODEL } from "../face_engine/face_points";
import type { Rgba } from "../picture_steps/pixels";

function picture(w: number, h: number, at: (x: number, y: number) => [number, number, number, number]): Rgba {
  const data = new Uint8ClampedArray(w * h * 4);
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) data.set(at(x, y), (y * w + x) * 4);
  return { width: w, height: h, data };
}
const alpha = (p: Rgba, x: number, y: number) => p.data[(y * p.width + x) * 4 + 3];

describe("removing a plain background", () => {
  const ball = () => picture(60, 60, (x, y) => (Math.hypot(x - 30, y - 30) < 15 ? [200, 30, 40, 255] : [250, 250, 250, 255]));

  it("clears the plain colour from the corners and keeps the drawing", () => {
    const p = ball();
    const r = removeBackground(p, 30);
    expect(r.changed).toBe(true);
    expect(r.message).toBe("Background removed. Erase anything left over, or click Next.");
    expect([alpha(p, 0, 0), alpha(p, 59, 59), alpha(p, 30, 30)]).toEqual([0, 0, 255]);
  });

  it("says so and changes nothing when the corners of the visible box are already see-through", () => {
    const p = picture(60, 60, (x, y) => (Math.hypot(x - 30, y - 30) < 20 ? [200, 30, 40, 255] : [0, 0, 0, 0]));
    const before = new Uint8ClampedArray(p.data);
    expect(removeBackground(p, 30)).toMatchObject({ changed: false, message: "This picture already has no background. Click Next." });
    expect(p.data).toEqual(before);
  });

  it("tells when almost nothing or almost everything went", () => {
    const noisy = picture(40, 40, (x, y) => ((x * 7 + y * 13) % 5 === 0 ? [0, 0, 0, 255] : [255, 255, 0, 255]));
    expect(removeBackground(noisy, 5).message).toBe("Only a little went. The background is not plain. Move the slider right, or rub it out with the brush.");
    expect(removeBackground(ball(), 100).message).toBe("Almost everything went. Move the slider left and try again.");
  });
});

describe("the soft brush", () => {
  it("erases fully inside 80 % of the radius and brings back the untouched picture", () => {
    const original = picture(40, 40, () => [10, 20, 30, 255]);
    const p = picture(40, 40, () => [10, 20, 30, 255]);
    dab(p, original, 20, 20, 10, "erase");
    // (28, 19) has its centre 8.5 from the dab's: past 80 %, so a quarter of it stays.
    expect([alpha(p, 19, 19), alpha(p, 28, 19), alpha(p, 0, 0)]).toEqual([0, 66, 255]);
    dab(p, original, 20, 20, 10, "restore");
    expect(alpha(p, 19, 19)).toBe(255);
    expect(strokeDabs([0, 0], [30, 0], 30)).toHaveLength(4);
  });
});

describe("putting a picture on the head", () => {
  it("fits by the eyes: they land on the model eyes, a reversed pair swapped", () => {
    for (const [l, r] of [
      [[300, 400], [400, 420]],
      [[400, 420], [300, 400]],
    ] as [[number, number], [number, number]][]) {
      const { xf, byFace } = fitToFace({ leftEye: l, rightEye: r, chin: null }, null);
      expect(byFace).toBe(true);
      const a = place(xf, l[0] < r[0] ? l : r);
      const b = place(xf, l[0] < r[0] ? r : l);
      expect(a[0]).toBeCloseTo(MODEL.leftEye[0]);
      expect(a[1]).toBeCloseTo(MODEL.leftEye[1]);
      expect(b[0]).toBeCloseTo(MODEL.rightEye[0]);
    }
  });

  it("fits by the visible box without a face, and snaps a near drop onto the head", () => {
    const box = { x0: 100, y0: 100, x1: 379, y1: 409 };
    const { xf, byFace } = fitToFace(null, box);
    expect(byFace).toBe(false);
    expect(xf.s).toBeCloseTo(2);
    expect(place(xf, [240, 255])).toEqual([HEAD.cx, HEAD.cy]);
    // Dropped 18 pixels off the head centre, 5 % bigger than the head.
    const c0 = place({ x: 0, y: 0, s: 2.1, r: 0 }, [240, 255]);
    const near = { x: HEAD.cx + 15 - c0[0], y: HEAD.cy - 10 - c0[1], s: 2.1, r: 0 };
    const snapped = snapToHead(near, box);
    expect(snapped.s).toBeCloseTo(2);
    expect(place(snapped, [240, 255])[0]).toBeCloseTo(HEAD.cx);
    const far = { ...xf, x: xf.x + 30 };
    expect(snapToHead(far, box)).toEqual(far);
    expect(unplace(xf, place(xf, [10, 20]))[0]).toBeCloseTo(10);
  });

  it("draws a wide picture across the middle of the square", () => {
    expect(fitSquare(512, 256)).toEqual({ x: 0, y: 256, w: 1024, h: 512 });
  });
});
