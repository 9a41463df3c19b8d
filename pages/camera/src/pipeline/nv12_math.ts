// The NV12 picture handed to the native side, and the one statement of its colour maths.
// The WebGL2 fragment stage is generated from these constants, and the CPU reference below
// uses the same ones, so the two can be checked against each other.

import { clamp } from "../plain";

export const NV12_WIDTH = 1280;
export const NV12_HEIGHT = 720;
export const NV12_LUMA_BYTES = NV12_WIDTH * NV12_HEIGHT; // 921,600
export const NV12_BYTES = (NV12_LUMA_BYTES * 3) / 2; // 1,382,400
// An RGBA8 target of this size holds exactly one NV12 picture: rows 0-719 the luma plane
// (four luma bytes a pixel), rows 720-1079 the interleaved chroma plane (two Cb, Cr pairs).
export const TARGET_WIDTH = NV12_WIDTH / 4;
export const TARGET_HEIGHT = NV12_HEIGHT + NV12_HEIGHT / 2;

// BT.601 limited range: [offset, R, G, B], applied to R, G, B in 0..1, giving 0..255.
export const BT601 = {
  luma: [16, 65.481, 128.553, 24.966],
  cb: [128, -37.797, -74.203, 112.0],
  cr: [128, 112.0, -93.786, -18.214],
} as const;

type Row = readonly [number, number, number, number];

export function channelOf(k: Row, r: number, g: number, b: number): number {
  return (k[0] + k[1] * r + k[2] * g + k[3] * b) / 255;
}

/** The byte the graphics chip writes for a value in 0..1 (round to nearest). */
export function unormByte(v: number): number {
  return Math.round(clamp(v, 0, 1) * 255);
}

/** The three bytes of one colour given as 0..255 components. */
export function yuvOf(rgb: readonly [number, number, number]): { y: number; cb: number; cr: number } {
  const [r, g, b] = rgb.map((c) => c / 255);
  return {
    y: unormByte(channelOf(BT601.luma, r, g, b)),
    cb: unormByte(channelOf(BT601.cb, r, g, b)),
    cr: unormByte(channelOf(BT601.cr, r, g, b)),
  };
}

/** Cover-fit: the centred 16:9 part of the source, as (x, y, width, height) in 0..1. */
export function coverCrop(sourceWidth: number, sourceHeight: number): [number, number, number, number] {
  const s = NV12_WIDTH / NV12_HEIGHT;
  const c = sourceWidth / sourceHeight;
  const l = c > s ? s / c : 1;
  const u = c > s ? 1 : c / s;
  return [(1 - l) / 2, (1 - u) / 2, l, u];
}

function glslFloat(v: number): string {
  const t = String(v);
  return /[.e]/.test(t) ? t : `${t}.0`;
}

function glslChannel(name: string, k: Row): string {
  const [o, r, g, b] = k.map(glslFloat);
  return `float ${name}(vec3 c) { return (${o} + ${r} * c.r + ${g} * c.g + ${b} * c.b) / 255.0; }`;
}

export const FRAGMENT_SHADER = `#version 300 es
precision highp float;
uniform sampler2D source;
uniform vec4 crop;
uniform float mirror;
out vec4 outColor;
${glslChannel("lumaOf", BT601.luma)}
${glslChannel("cbOf", BT601.cb)}
${glslChannel("crOf", BT601.cr)}
vec3 rgbAt(vec2 px) {
  vec2 uv = px / vec2(${glslFloat(NV12_WIDTH)}, ${glslFloat(NV12_HEIGHT)});
  if (mirror > 0.5) uv.x = 1.0 - uv.x;
  return texture(source, crop.xy + uv * crop.zw).rgb;
}
void main() {
  vec2 t = floor(gl_FragCoord.xy);
  float x0 = 4.0 * t.x;
  if (t.y < ${glslFloat(NV12_HEIGHT)}) {
    float y = t.y + 0.5;
    outColor = vec4(lumaOf(rgbAt(vec2(x0 + 0.5, y))), lumaOf(rgbAt(vec2(x0 + 1.5, y))),
                    lumaOf(rgbAt(vec2(x0 + 2.5, y))), lumaOf(rgbAt(vec2(x0 + 3.5, y))));
  } else {
    // The centre line of a 2x2 block: linear filtering averages its four pixels.
    float y = (t.y - ${glslFloat(NV12_HEIGHT)}) * 2.0 + 1.0;
    vec3 a = rgbAt(vec2(x0 + 1.0, y));
    vec3 b = rgbAt(vec2(x0 + 3.0, y));
    outColor = vec4(cbOf(a), crOf(a), cbOf(b), crOf(b));
  }
}
`;

/** An RGBA picture in memory, top row first. */
export interface RgbaPicture {
  width: number;
  height: number;
  data: Uint8Array | Uint8ClampedArray;
}

// Linear filtering with clamp-to-edge, texel centres at (i + 0.5) / size, as the GPU samples.
function sampleLinear(p: RgbaPicture, u: number, v: number, out: Float64Array): void {
  const fx = u * p.width - 0.5;
  const fy = v * p.height - 0.5;
  const x0 = Math.floor(fx);
  const y0 = Math.floor(fy);
  const ax = fx - x0;
  const ay = fy - y0;
  const cx = (x: number) => clamp(x, 0, p.width - 1);
  const cy = (y: number) => clamp(y, 0, p.height - 1);
  const xa = cx(x0);
  const xb = cx(x0 + 1);
  const ya = cy(y0);
  const yb = cy(y0 + 1);
  for (let ch = 0; ch < 3; ch++) {
    const at = (x: number, y: number) => p.data[(y * p.width + x) * 4 + ch] / 255;
    const top = at(xa, ya) * (1 - ax) + at(xb, ya) * ax;
    const bottom = at(xa, yb) * (1 - ax) + at(xb, yb) * ax;
    out[ch] = top * (1 - ay) + bottom * ay;
  }
}

/** What the fragment stage computes, on the CPU: the reference the shader is checked against. */
export function referenceNv12(picture: RgbaPicture, mirror = false): Uint8Array {
  const out = new Uint8Array(NV12_BYTES);
  const crop = coverCrop(picture.width, picture.height);
  const rgb = new Float64Array(3);
  const at = (px: number, py: number): Float64Array => {
    let u = px / NV12_WIDTH;
    if (mirror) u = 1 - u;
    sampleLinear(picture, crop[0] + u * crop[2], crop[1] + (py / NV12_HEIGHT) * crop[3], rgb);
    return rgb;
  };
  for (let ty = 0; ty < NV12_HEIGHT; ty++) {
    for (let x = 0; x < NV12_WIDTH; x++) {
      const c = at(x + 0.5, ty + 0.5);
      out[ty * NV12_WIDTH + x] = unormByte(channelOf(BT601.luma, c[0], c[1], c[2]));
    }
  }
  for (let cy = 0; cy < NV12_HEIGHT / 2; cy++) {
    for (let cx = 0; cx < NV12_WIDTH / 2; cx++) {
      const c = at(cx * 2 + 1, cy * 2 + 1);
      const i = NV12_LUMA_BYTES + cy * NV12_WIDTH + cx * 2;
      out[i] = unormByte(channelOf(BT601.cb, c[0], c[1], c[2]));
      out[i + 1] = unormByte(channelOf(BT601.cr, c[0], c[1], c[2]));
    }
  }
  return out;
}

/** The luma byte and the (Cb, Cr) pair covering picture point (x, y). */
export function nv12At(bytes: Uint8Array, x: number, y: number): { y: number; cb: number; cr: number } {
  const c = NV12_LUMA_BYTES + Math.floor(y / 2) * NV12_WIDTH + Math.floor(x / 2) * 2;
  return { y: bytes[y * NV12_WIDTH + x], cb: bytes[c], cr: bytes[c + 1] };
}

/** Y'CbCr to RGB: the matrix and offsets that undo the forward rows (bytes / 255 in, 0..1 out). */
export function yuvMatrix(matrix: string | null | undefined, fullRange: boolean | null | undefined): { m: number[]; off: number[] } {
  let rows: number[][];
  if (matrix === "bt709" || fullRange) {
    const [kr, kb] = matrix === "bt709" ? [0.2126, 0.0722] : [0.299, 0.114];
    const kg = 1 - kr - kb;
    const [ys, cs, yo] = fullRange ? [255, 255, 0] : [219, 224, 16];
    const cb = [-kr / (2 - 2 * kb), -kg / (2 - 2 * kb), 0.5];
    const cr = [0.5, -kg / (2 - 2 * kr), -kb / (2 - 2 * kr)];
    rows = [
      [yo, ys * kr, ys * kg, ys * kb],
      [128, ...cb.map((v) => v * cs)],
      [128, ...cr.map((v) => v * cs)],
    ];
  } else {
    rows = [[...BT601.luma], [...BT601.cb], [...BT601.cr]];
  }
  // yuv * 255 = off + A rgb  =>  rgb = (255 A^-1) (yuv - off / 255)
  const a = rows.map((r) => r.slice(1));
  const det =
    a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
    a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
    a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  const inv = [
    [a[1][1] * a[2][2] - a[1][2] * a[2][1], a[0][2] * a[2][1] - a[0][1] * a[2][2], a[0][1] * a[1][2] - a[0][2] * a[1][1]],
    [a[1][2] * a[2][0] - a[1][0] * a[2][2], a[0][0] * a[2][2] - a[0][2] * a[2][0], a[0][2] * a[1][0] - a[0][0] * a[1][2]],
    [a[1][0] * a[2][1] - a[1][1] * a[2][0], a[0][1] * a[2][0] - a[0][0] * a[2][1], a[0][0] * a[1][1] - a[0][1] * a[1][0]],
  ].map((r) => r.map((v) => (255 * v) / det));
  // Column-major for GLSL.
  const m = [0, 1, 2].flatMap((col) => [0, 1, 2].map((row) => inv[row][col]));
  return { m, off: rows.map((r) => r[0] / 255) };
}
