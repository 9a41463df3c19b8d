// The colour test page: six colours, each from a canvas and from an I420 frame, through the
// pipeline's NV12 converter and back to RGB; the worst channel difference decides.

import { Nv12Converter } from "../pipeline/nv12_converter";
import { NV12_LUMA_BYTES, NV12_WIDTH } from "../pipeline/nv12_math";

export const COLOURS: [string, [number, number, number]][] = [
  ["red", [255, 0, 0]],
  ["green", [0, 255, 0]],
  ["blue", [0, 0, 255]],
  ["gray", [128, 128, 128]],
  ["white", [255, 255, 255]],
  ["dark", [30, 60, 90]],
];

const W = 640;
const H = 360;

/** BT.601 limited-range Y, U, V of an RGB colour (0 to 255), each to the nearest whole number. */
export function i420Of([r, g, b]: [number, number, number]): [number, number, number] {
  return [
    Math.round(16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255),
    Math.round(128 + (-37.797 * r - 74.203 * g + 112 * b) / 255),
    Math.round(128 + (112 * r - 93.786 * g - 18.214 * b) / 255),
  ];
}

/** The RGB colour of the NV12 picture's pixel (x, y), by the integer BT.601 formulas. */
export function rgbAt(nv12: Uint8Array, x: number, y: number): [number, number, number] {
  const clamp = (v: number) => Math.max(0, Math.min(255, v));
  const chroma = NV12_LUMA_BYTES + (y >> 1) * NV12_WIDTH + (x & ~1);
  const c = 298 * (nv12[y * NV12_WIDTH + x] - 16);
  const d = nv12[chroma] - 128;
  const e = nv12[chroma + 1] - 128;
  return [clamp((c + 409 * e + 128) >> 8), clamp((c - 100 * d - 208 * e + 128) >> 8), clamp((c + 516 * d + 128) >> 8)];
}

export function colourLine(name: string, source: string, want: number[], got: number[]): { line: string; diff: number } {
  const diff = Math.max(...want.map((w, i) => Math.abs(w - got[i])));
  return { line: `${name.padEnd(5)} ${source.padEnd(6)} want ${want.join(",")} got ${got.join(",")} diff ${diff}`, diff };
}

function canvasOf(rgb: [number, number, number]): OffscreenCanvas {
  const canvas = new OffscreenCanvas(W, H);
  const ctx = canvas.getContext("2d")!;
  ctx.fillStyle = `rgb(${rgb.join(",")})`;
  ctx.fillRect(0, 0, W, H);
  return canvas;
}

function i420FrameOf(rgb: [number, number, number]): VideoFrame {
  const [y, u, v] = i420Of(rgb);
  const data = new Uint8Array(W * H * 1.5);
  data.fill(y, 0, W * H);
  data.fill(u, W * H, W * H * 1.25);
  data.fill(v, W * H * 1.25);
  return new VideoFrame(data, {
    format: "I420",
    codedWidth: W,
    codedHeight: H,
    timestamp: 0,
    colorSpace: { matrix: "smpte170m", primaries: "smpte170m", transfer: "smpte170m", fullRange: false },
  });
}

/** Runs the test; answers its lines, the last one "WORST <n>". */
export function colourTest(converter = new Nv12Converter()): string[] {
  const lines: string[] = [];
  let worst = 0;
  for (const [name, rgb] of COLOURS) {
    for (const source of ["canvas", "i420"] as const) {
      let got: [number, number, number];
      if (source === "canvas") {
        got = rgbAt(converter.convert(canvasOf(rgb), W, H), 640, 360);
      } else {
        const frame = i420FrameOf(rgb);
        try {
          got = rgbAt(converter.convert(frame, W, H), 640, 360);
        } finally {
          frame.close();
        }
      }
      const { line, diff } = colourLine(name, source, rgb, got);
      lines.push(line);
      worst = Math.max(worst, diff);
    }
  }
  lines.push(`WORST ${worst}`);
  return lines;
}
