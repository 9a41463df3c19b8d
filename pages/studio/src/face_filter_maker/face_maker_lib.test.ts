import { describe, expect, it } from "vitest";
import { carryEdits, dab, fitSquare, fitToFace, place, removeBackground, snapToHead, strokeDabs, unplace } from "./face_maker_lib";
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

// The white ground she took away from the worn picture must not come back at every blink.
describe("the worn picture's edits carried to the filter's other pictures", () => {
  const side = 60;
  // The worn face and its eyes-shut picture: the same drawing on white, the eyes differing.
  const face = (shut: boolean) =>
    picture(side, side, (x, y) => {
      if (Math.hypot(x - 22, y - 26) < 4 || Math.hypot(x - 38, y - 26) < 4) return shut ? [240, 140, 40, 255] : [20, 20, 20, 255];
      return Math.hypot(x - 30, y - 30) < 18 ? [240, 140, 40, 255] : [255, 255, 255, 255];
    });
  const carried = (edit: (worn: Rgba, untouched: Rgba) => void) => {
    const untouched = face(false);
    const worn = face(false);
    edit(worn, untouched);
    const out = picture(side, side, () => [0, 0, 0, 0]);
    carryEdits(untouched, worn, face(true), out);
    return out;
  };

  it.each([
    ["the background removed", (worn: Rgba) => void removeBackground(worn, 30), [0, 0, 255, 255]],
    ["a corner erased", (worn: Rgba, u: Rgba) => dab(worn, u, 0, 0, 10, "erase"), [0, 255, 255, 255]],
    ["erased and brought back", (worn: Rgba, u: Rgba) => (dab(worn, u, 0, 0, 10, "erase"), dab(worn, u, 0, 0, 10, "restore")), [255, 255, 255, 255]],
    ["partly erased at the edge of the brush", (worn: Rgba, u: Rgba) => dab(worn, u, 0, 9, 10, "erase"), [66, 255, 255, 255]],
  ] as const)("%s: the other picture loses what the worn one lost, and keeps its own eyes", (_, edit, corners) => {
    const out = carried(edit);
    expect([alpha(out, 0, 0), alpha(out, side - 1, side - 1), alpha(out, 30, 40), alpha(out, 22, 26)]).toEqual(corners);
    // Its own colour where it shows: the shut eye is orange, not the worn picture's dark eye.
    expect([...out.data.slice((26 * side + 22) * 4, (26 * side + 22) * 4 + 3)]).toEqual([240, 140, 40]);
  });

  it("keeps a share of alpha, and leaves what the worn picture never showed", () => {
    const untouched = picture(2, 1, (x) => (x === 0 ? [9, 9, 9, 200] : [0, 0, 0, 0]));
    const edited = picture(2, 1, (x) => (x === 0 ? [9, 9, 9, 100] : [0, 0, 0, 0]));
    const other = picture(2, 1, () => [50, 60, 70, 180]);
    const out = picture(2, 1, () => [0, 0, 0, 0]);
    carryEdits(untouched, edited, other, out);
    expect([...out.data]).toEqual([50, 60, 70, 90, 50, 60, 70, 180]);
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
