// A webcam picture's YUV planes turned into a small RGBA picture on the processor: the model's
// input when the model runs on the processor too, with no trip through the graphics chip.

import type { Placement } from "./compose_math";
import { yuvMatrix } from "./nv12_math";

export interface PlaneLayout {
  offset: number;
  stride: number;
}

/** The planes of one webcam picture as `VideoFrame.copyTo` leaves them. */
export interface Planes {
  format: "I420" | "NV12";
  width: number;
  height: number;
  bytes: Uint8Array;
  layout: PlaneLayout[];
  matrix: string | null;
  fullRange: boolean | null;
}

export interface RgbaPicture {
  data: Uint8ClampedArray;
  width: number;
  height: number;
}

/**
 * Draws the planes where `pl` puts the picture (in 1280x720 picture space) into `out`, which is
 * the whole picture scaled by out.width / 1280; opaque black outside the picture. Luma is sampled
 * bilinearly at each output pixel's centre, chroma at its nearest sample.
 */
export function planesToRgba(p: Planes, pl: Placement, out: RgbaPicture): void {
  const { width: ow, height: oh, data } = out;
  const k = ow / 1280;
  const { m, off } = yuvMatrix(p.matrix, p.fullRange);
  const [yS, uS, vS] = [p.layout[0].stride, p.layout[1].stride, p.format === "NV12" ? p.layout[1].stride : p.layout[2].stride];
  const [yO, uO] = [p.layout[0].offset, p.layout[1].offset];
  const vO = p.format === "NV12" ? p.layout[1].offset + 1 : p.layout[2].offset;
  const step = p.format === "NV12" ? 2 : 1;
  const cw = Math.ceil(p.width / 2);
  const ch = Math.ceil(p.height / 2);
  const src = p.bytes;

  // Source position of each output column and row; -1 marks outside the picture.
  const xs = new Int32Array(ow);
  const xw = new Float32Array(ow);
  const xc = new Int32Array(ow);
  for (let x = 0; x < ow; x++) {
    const sx = (((x + 0.5) / k - pl.dx) / pl.dw) * p.width;
    if (sx < 0 || sx >= p.width) {
      xs[x] = -1;
      continue;
    }
    const fx = Math.min(Math.max(sx - 0.5, 0), p.width - 1);
    xs[x] = Math.min(Math.floor(fx), Math.max(0, p.width - 2));
    xw[x] = Math.min(fx - xs[x], 1);
    xc[x] = Math.min(Math.floor(sx / 2), cw - 1) * step;
  }
  // rgb = 255 M (yuv / 255 - off), folded into one weight a channel and plane and a constant.
  const w = (row: number) => [m[row], m[3 + row], m[6 + row], -255 * (m[row] * off[0] + m[3 + row] * off[1] + m[6 + row] * off[2])];
  const [[rY, rU, rV, rC], [gY, gU, gV, gC], [bY, bU, bV, bC]] = [w(0), w(1), w(2)];
  for (let y = 0; y < oh; y++) {
    const sy = (((y + 0.5) / k - pl.dy) / pl.dh) * p.height;
    let i = y * ow * 4;
    if (sy < 0 || sy >= p.height) {
      for (let x = 0; x < ow; x++, i += 4) {
        data[i] = data[i + 1] = data[i + 2] = 0;
        data[i + 3] = 255;
      }
      continue;
    }
    const fy = Math.min(Math.max(sy - 0.5, 0), p.height - 1);
    const y0 = Math.min(Math.floor(fy), Math.max(0, p.height - 2));
    const wy = Math.min(fy - y0, 1);
    const row0 = yO + y0 * yS;
    const row1 = p.height > 1 ? row0 + yS : row0;
    const cy = Math.min(Math.floor(sy / 2), ch - 1);
    const uRow = uO + cy * uS;
    const vRow = vO + cy * vS;
    for (let x = 0; x < ow; x++, i += 4) {
      const x0 = xs[x];
      if (x0 < 0) {
        data[i] = data[i + 1] = data[i + 2] = 0;
        data[i + 3] = 255;
        continue;
      }
      const x1 = p.width > 1 ? x0 + 1 : x0;
      const wx = xw[x];
      const top = src[row0 + x0] + (src[row0 + x1] - src[row0 + x0]) * wx;
      const bottom = src[row1 + x0] + (src[row1 + x1] - src[row1 + x0]) * wx;
      const lum = top + (bottom - top) * wy;
      const u = src[uRow + xc[x]];
      const v = src[vRow + xc[x]];
      data[i] = rY * lum + rU * u + rV * v + rC;
      data[i + 1] = gY * lum + gU * u + gV * v + gC;
      data[i + 2] = bY * lum + bU * u + bV * v + bC;
      data[i + 3] = 255;
    }
  }
}

/**
 * Copies a webcam video frame's planes (I420 or NV12) into `store.bytes`, grown when too small;
 * null for any other picture or format, or when the copy fails.
 */
export async function framePlanes(frame: unknown, store: { bytes: Uint8Array }): Promise<Planes | null> {
  if (typeof VideoFrame === "undefined" || !(frame instanceof VideoFrame)) return null;
  const format = frame.format;
  const rect = frame.visibleRect;
  if ((format !== "I420" && format !== "NV12") || !rect || rect.width < 1 || rect.height < 1) return null;
  // A turned or flipped frame is drawn turned; its planes are not.
  const turn = frame as unknown as { rotation?: number; flip?: boolean };
  if ((turn.rotation ?? 0) !== 0 || turn.flip) return null;
  try {
    const size = frame.allocationSize();
    if (store.bytes.length < size) store.bytes = new Uint8Array(size);
    const layout = await frame.copyTo(store.bytes);
    const cs = frame.colorSpace;
    return { format, width: rect.width, height: rect.height, bytes: store.bytes, layout, matrix: cs?.matrix ?? null, fullRange: cs?.fullRange ?? null };
  } catch {
    return null;
  }
}
