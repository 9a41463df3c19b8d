import { describe, expect, it } from "vitest";
import {
  FRAGMENT_SHADER,
  NV12_BYTES,
  NV12_LUMA_BYTES,
  coverCrop,
  nv12At,
  referenceNv12,
  yuvOf,
  type RgbaPicture,
} from "./nv12_math";

function solid(width: number, height: number, rgb: [number, number, number]): RgbaPicture {
  const data = new Uint8Array(width * height * 4);
  for (let i = 0; i < width * height; i++) data.set([...rgb, 255], i * 4);
  return { width, height, data };
}

function paint(p: RgbaPicture, x0: number, y0: number, x1: number, y1: number, rgb: [number, number, number]) {
  for (let y = y0; y < y1; y++) for (let x = x0; x < x1; x++) p.data.set([...rgb, 255], (y * p.width + x) * 4);
}

const distinct = (bytes: Uint8Array, from: number, to: number) => [...new Set(bytes.subarray(from, to))];

describe("BT.601 limited-range colours", () => {
  it.each([
    ["white", [255, 255, 255], { y: 235, cb: 128, cr: 128 }],
    ["black", [0, 0, 0], { y: 16, cb: 128, cr: 128 }],
    ["red", [255, 0, 0], { y: 81, cb: 90, cr: 240 }],
    ["green", [0, 255, 0], { y: 145, cb: 54, cr: 34 }],
    ["blue", [0, 0, 255], { y: 41, cb: 240, cr: 110 }],
    ["mid grey", [128, 128, 128], { y: 126, cb: 128, cr: 128 }],
  ] as const)("%s", (_name, rgb, want) => {
    expect(yuvOf(rgb)).toEqual(want);
  });
});

describe("the CPU reference of the conversion", () => {
  it.each([
    ["white", [255, 255, 255]],
    ["black", [0, 0, 0]],
    ["red", [255, 0, 0]],
  ] as const)("a solid %s picture gives uniform planes of that colour", (_name, rgb) => {
    const out = referenceNv12(solid(1280, 720, [...rgb]));
    const want = yuvOf(rgb);
    expect(out.length).toBe(NV12_BYTES);
    expect(distinct(out, 0, NV12_LUMA_BYTES)).toEqual([want.y]);
    const chroma = out.subarray(NV12_LUMA_BYTES);
    expect(distinct(chroma.filter((_, i) => i % 2 === 0), 0, chroma.length / 2)).toEqual([want.cb]);
    expect(distinct(chroma.filter((_, i) => i % 2 === 1), 0, chroma.length / 2)).toEqual([want.cr]);
  });

  it("keeps a 1280x720 picture's rows and columns in place, top row first", () => {
    const p = solid(1280, 720, [0, 0, 0]);
    paint(p, 0, 0, 640, 360, [255, 255, 255]); // top-left quarter white
    const out = referenceNv12(p);
    expect(nv12At(out, 10, 10)).toEqual({ y: 235, cb: 128, cr: 128 });
    expect(nv12At(out, 1270, 10).y).toBe(16);
    expect(nv12At(out, 10, 710).y).toBe(16);
  });

  it("averages each 2x2 block for its chroma pair", () => {
    const p = solid(1280, 720, [0, 0, 255]);
    paint(p, 0, 0, 1280, 720, [0, 0, 255]);
    for (let y = 0; y < 720; y++) for (let x = 0; x < 1280; x += 2) p.data.set([255, 0, 0, 255], (y * 1280 + x) * 4);
    const out = referenceNv12(p);
    const mix = yuvOf([127.5, 0, 127.5]);
    const c = nv12At(out, 100, 100);
    expect(Math.abs(c.cb - mix.cb)).toBeLessThanOrEqual(1);
    expect(Math.abs(c.cr - mix.cr)).toBeLessThanOrEqual(1);
    expect(nv12At(out, 100, 100).y).toBe(yuvOf([255, 0, 0]).y);
    expect(nv12At(out, 101, 100).y).toBe(yuvOf([0, 0, 255]).y);
  });

  it("with mirror on, takes the first luma byte from the right-most source column", () => {
    const p = solid(1280, 720, [0, 0, 0]);
    paint(p, 1279, 0, 1280, 720, [255, 255, 255]);
    expect(referenceNv12(p, true)[0]).toBe(235);
    expect(referenceNv12(p, false)[0]).toBe(16);
  });

  it("cuts a 4:3 picture at top and bottom and keeps its full width", () => {
    const p = solid(640, 480, [255, 255, 255]);
    paint(p, 0, 0, 640, 58, [255, 0, 0]); // inside the cut-off top eighth (60 rows)
    paint(p, 0, 422, 640, 480, [0, 0, 255]); // inside the cut-off bottom eighth
    paint(p, 0, 62, 2, 418, [0, 0, 0]); // the left-most columns stay in the picture
    const out = referenceNv12(p);
    expect(nv12At(out, 640, 0)).toEqual({ y: 235, cb: 128, cr: 128 });
    expect(nv12At(out, 640, 719).y).toBe(235);
    expect(nv12At(out, 0, 360).y).toBe(16);
  });
});

describe("cover-fit crop", () => {
  it.each([
    ["1920x1080 whole", 1920, 1080, [0, 0, 1, 1]],
    ["640x480 cut at top and bottom", 640, 480, [0, 0.125, 1, 0.75]],
    ["2560x720 cut at the sides", 2560, 720, [0.25, 0, 0.5, 1]],
  ] as const)("%s", (_name, w, h, want) => {
    coverCrop(w, h).forEach((v, i) => expect(v).toBeCloseTo(want[i], 12));
  });
});

describe("the fragment stage", () => {
  it("carries the same coefficients as the CPU reference", () => {
    for (const k of ["65.481", "128.553", "24.966", "-37.797", "-74.203", "112.0", "-93.786", "-18.214"]) {
      expect(FRAGMENT_SHADER).toContain(k);
    }
  });
});
