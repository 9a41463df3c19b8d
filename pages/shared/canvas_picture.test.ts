import { describe, expect, it } from "vitest";
import { drawnAsNothing, readBackFault } from "./canvas_picture";

describe("reading a pixel back from a canvas a picture was drawn on", () => {
  it.each([
    ["a canvas that reads back", () => ({ data: new Uint8ClampedArray(4) }), null],
    ["a canvas tainted by web content", () => { throw new DOMException("The canvas has been tainted by cross-origin data.", "SecurityError"); }, "tainted"],
    ["a canvas that fails otherwise", () => { throw new RangeError("out of memory"); }, "unreadable"],
  ])("%s", (_what, getImageData, fault) => expect(readBackFault({ getImageData })).toBe(fault));
});

describe("a drawing that holds nothing where its picture holds something", () => {
  // Canvases that keep which rows hold an opaque pixel. A 16x16 glance sees a drawing's thin line
  // as nothing (it averages away), a picture's own small drawing as what it is.
  type Fake = { width: number; height: number; rows: Set<number>; thin?: boolean; getContext(): unknown };
  const make = (width: number, height: number): Fake => {
    const canvas: Fake = { width, height, rows: new Set(), getContext: () => g };
    const g = {
      imageSmoothingQuality: "low",
      clearRect: () => canvas.rows.clear(),
      drawImage: (src: Fake, _x: number, y: number, _w: number, h: number) => {
        if (width === 16 && height === 16) {
          if (src.rows.size && !src.thin) canvas.rows.add(0);
          return;
        }
        for (const r of src.rows) {
          const at = Math.floor(y + (r * h) / src.height);
          if (at >= 0 && at < height) canvas.rows.add(at);
        }
      },
      getImageData: (_x: number, _y: number, w: number, h: number) => {
        const data = new Uint8ClampedArray(4 * w * h);
        for (const r of canvas.rows) if (r < h) data[4 * w * r + 3] = 255;
        return { data };
      },
    };
    return canvas;
  };
  const picture = (rows: number[], thin = false) => Object.assign(make(8000, 2000), { rows: new Set(rows), thin });
  const drawing = (rows: number[]) => Object.assign(make(4096, 1024), { rows: new Set(rows), thin: true });

  it.each<[string, Fake, Fake, boolean]>([
    ["a line that keeps its one pixel whatever the scale, low in a large drawing", drawing([900]), picture([1800], false), false],
    ["a drawing with nothing in it of a picture holding something", drawing([]), picture([1800]), true],
    ["a clear drawing of a clear picture", drawing([]), Object.assign(make(8000, 2000), { rows: new Set<number>() }), false],
  ])("%s", (_what, drawn, source, nothing) => {
    expect(drawnAsNothing(drawn, source, make as never)).toBe(nothing);
  });
});
