import { describe, expect, it } from "vitest";
import { planesToRgba, type Planes } from "./planes_math";

/** Planes of a w x h picture whose luma is lum(x, y) and whose chroma is (cb, cr) everywhere. */
function planes(format: "I420" | "NV12", w: number, h: number, lum: (x: number, y: number) => number, cb: number, cr: number, pad = 0): Planes {
  const ys = w + pad;
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  const cs = format === "NV12" ? 2 * cw + pad : cw + pad;
  const yBytes = ys * h;
  const cBytes = cs * ch;
  const bytes = new Uint8Array(7 + yBytes + (format === "NV12" ? cBytes : 2 * cBytes)).fill(99);
  const yAt = 7;
  for (let y = 0; y < h; y++) for (let x = 0; x < w; x++) bytes[yAt + y * ys + x] = lum(x, y);
  const layout = [{ offset: yAt, stride: ys }];
  if (format === "NV12") {
    const at = yAt + yBytes;
    for (let y = 0; y < ch; y++) for (let x = 0; x < cw; x++) bytes.set([cb, cr], at + y * cs + 2 * x);
    layout.push({ offset: at, stride: cs });
  } else {
    const uAt = yAt + yBytes;
    const vAt = uAt + cBytes;
    for (let y = 0; y < ch; y++) for (let x = 0; x < cw; x++) {
      bytes[uAt + y * cs + x] = cb;
      bytes[vAt + y * cs + x] = cr;
    }
    layout.push({ offset: uAt, stride: cs }, { offset: vAt, stride: cs });
  }
  return { format, width: w, height: h, bytes, layout, matrix: null, fullRange: null };
}

const out = (w: number, h: number) => ({ data: new Uint8ClampedArray(w * h * 4), width: w, height: h });
const full = { dx: 0, dy: 0, dw: 1280, dh: 720, scale: 1 };
const px = (o: ReturnType<typeof out>, x: number, y: number) => Array.from(o.data.subarray((y * o.width + x) * 4, (y * o.width + x) * 4 + 4));

describe("webcam planes to the model's RGBA input", () => {
  // BT.601 limited range, as the webcam hands pictures over with no colour space set.
  const colours: [string, number, number, number, number[]][] = [
    ["black", 16, 128, 128, [0, 0, 0]],
    ["white", 235, 128, 128, [255, 255, 255]],
    ["grey", 126, 128, 128, [128, 128, 128]],
    ["red", 81, 90, 240, [255, 0, 0]],
    ["blue", 41, 240, 110, [0, 0, 255]],
  ];
  it.each(["I420", "NV12"] as const)("turns a one-colour %s picture into that colour, padded rows and all", (format) => {
    for (const [name, y, cb, cr, rgb] of colours) {
      const o = out(64, 36);
      planesToRgba(planes(format, 160, 90, () => y, cb, cr, 5), full, o);
      for (const [x, yy] of [[0, 0], [31, 17], [63, 35]]) {
        const got = px(o, x, yy);
        got.slice(0, 3).forEach((v, i) => expect(Math.abs(v - rgb[i]), `${format} ${name} at ${x},${yy}: ${got}`).toBeLessThanOrEqual(2));
        expect(got[3]).toBe(255);
      }
    }
  });

  it("keeps where things are: a dark left half and a bright right half", () => {
    const o = out(64, 36);
    planesToRgba(planes("I420", 320, 180, (x) => (x < 160 ? 16 : 235), 128, 128), full, o);
    expect(px(o, 30, 10)[0]).toBe(0);
    expect(px(o, 33, 10)[0]).toBe(255);
    expect(px(o, 31, 35)[0]).toBeLessThan(20);
    expect(px(o, 32, 0)[0]).toBeGreaterThan(235);
  });

  it("draws the picture where the placement puts it, opaque black around it", () => {
    // Pillarboxed: the picture covers x 320..960 of the 1280-wide picture, so 16..48 of 64.
    const o = out(64, 36);
    planesToRgba(planes("NV12", 160, 180, () => 235, 128, 128), { dx: 320, dy: 0, dw: 640, dh: 720, scale: 4 }, o);
    expect(px(o, 15, 18)).toEqual([0, 0, 0, 255]);
    expect(px(o, 16, 18)).toEqual([255, 255, 255, 255]);
    expect(px(o, 47, 18)).toEqual([255, 255, 255, 255]);
    expect(px(o, 48, 18)).toEqual([0, 0, 0, 255]);
    // Zoomed in and moved up: the picture's bottom rows land above the output's last rows.
    const up = out(64, 36);
    planesToRgba(planes("I420", 160, 90, (_, y) => (y < 45 ? 16 : 235), 128, 128), { dx: 0, dy: -360, dw: 1280, dh: 720 + 360, scale: 8 }, up);
    expect(px(up, 10, 5)[0]).toBe(0);
    expect(px(up, 10, 30)[0]).toBe(255);
  });
});
