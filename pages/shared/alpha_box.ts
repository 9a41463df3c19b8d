// The box around the visible pixels of an RGBA picture.

export interface AlphaBox {
  x: number;
  y: number;
  w: number;
  h: number;
}

/**
 * The box of pixels whose alpha is above `above`, looking at every `step`-th pixel across and
 * down; null when none is.
 */
export function alphaBox(rgba: ArrayLike<number>, width: number, height: number, above: number, step = 1): AlphaBox | null {
  let x0 = width;
  let y0 = height;
  let x1 = -1;
  let y1 = -1;
  for (let y = 0; y < height; y += step) {
    for (let x = 0; x < width; x += step) {
      if (rgba[(y * width + x) * 4 + 3] > above) {
        if (x < x0) x0 = x;
        if (x > x1) x1 = x;
        if (y < y0) y0 = y;
        if (y > y1) y1 = y;
      }
    }
  }
  return x1 < 0 ? null : { x: x0, y: y0, w: x1 - x0 + 1, h: y1 - y0 + 1 };
}
