// Effects that change the composed picture itself rather than drawing over it: black and white
// and the underwater wobble. They run as one shader pass in the compositor's graphics context,
// reading a copy of the picture (a texture cannot be read while it is drawn into).

import type { Gpu, Target } from "../pipeline/gpu";
import { compile, link, VERTEX_SHADER, type Program } from "../pipeline/gl_program";

const W = 1280;
const H = 720;
const TAU = Math.PI * 2;

/** Rows of the wobble, in pixels. */
export const WOBBLE_ROW = 8;

/** The two wave phases at time t (ms), kept small: single-precision sines lose whole waves at large t. */
export function wobblePhases(t: number): [number, number] {
  const wrap = (v: number) => ((v % TAU) + TAU) % TAU;
  return [wrap(0.0028 * t), wrap(-0.0011 * t)];
}

/** Sideways shift of the 8-pixel row holding picture row y, at time t (ms). */
export function wobbleShift(y: number, t: number): number {
  const top = Math.floor(y / WOBBLE_ROW) * WOBBLE_ROW;
  const [a, b] = wobblePhases(t);
  return 9 * Math.sin(0.022 * top + a) + 5 * Math.sin(0.007 * top + b);
}

/**
 * A grey laid over a colour in "saturation" blending leaves the colour's luminosity in every
 * channel (the blend's weights 0.3, 0.59, 0.11): what black and white makes of a pixel.
 */
export function greyOf(r: number, g: number, b: number): number {
  return 0.3 * r + 0.59 * g + 0.11 * b;
}

/** The picture-changing effects in a scene's list, in their drawing order (wobble before grey). */
export function pictureEffectsOf(list: readonly string[]): { wobble: boolean; grey: boolean } {
  return { wobble: list.includes("underwater"), grey: list.includes("bw") };
}

const FS = `#version 300 es
precision highp float;
out vec4 o;
uniform sampler2D src;
uniform float wobble;
uniform float grey;
uniform vec2 phase;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 size = vec2(textureSize(src, 0));
  vec2 q = p;
  if (wobble > 0.5) {
    float top = floor(p.y / ${WOBBLE_ROW}.0) * ${WOBBLE_ROW}.0;
    float s = 9.0 * sin(0.022 * top + phase.x) + 5.0 * sin(0.007 * top + phase.y);
    // A row shifted off the picture leaves the picture's own pixels in the gap.
    float x = p.x - s;
    if (x >= 0.0 && x <= size.x) q.x = x;
  }
  vec4 c = texture(src, q / size);
  if (grey > 0.5) c.rgb = vec3(dot(c.rgb, vec3(0.3, 0.59, 0.11)));
  o = vec4(c.rgb, 1.0);
}
`;

const programs = new WeakMap<WebGL2RenderingContext, Program>();

export class PictureEffects {
  /** Milliseconds of the last pass (benchmarks). */
  ms = 0;

  /** Applies the scene's picture-changing effects to the composed picture; nothing when none is on. */
  apply(gpu: Gpu, list: readonly string[], now: number): void {
    const on = pictureEffectsOf(list);
    if (!on.wobble && !on.grey) return;
    const t0 = performance.now();
    const gl = gpu.gl;
    let prog = programs.get(gl);
    if (!prog) {
      prog = link(gl, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER), FS);
      programs.set(gl, prog);
    }
    const copy = gpu.target("pictureCopy", W, H);
    copyPicture(gpu, gpu.picture, copy);
    gpu.into(gpu.picture, false);
    gpu.run(prog, { wobble: on.wobble ? 1 : 0, grey: on.grey ? 1 : 0, phase: wobblePhases(now) }, { src: copy.tex });
    this.ms = performance.now() - t0;
  }
}

/** A straight copy of one target into another of the same size. */
function copyPicture(gpu: Gpu, from: Target, to: Target): void {
  const gl = gpu.gl;
  gl.bindFramebuffer(gl.READ_FRAMEBUFFER, from.fbo);
  gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, to.fbo);
  gl.blitFramebuffer(0, 0, from.w, from.h, 0, 0, to.w, to.h, gl.COLOR_BUFFER_BIT, gl.NEAREST);
  gl.bindFramebuffer(gl.FRAMEBUFFER, null);
}
