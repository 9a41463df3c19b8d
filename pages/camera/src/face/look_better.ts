// "Look better": an edge-preserving blur over the face, laid over the picture in the compositor's
// graphics context. It works at half size inside a region of at most 768x768 around the face and
// fades in and out with the face.

import type { Gpu } from "../pipeline/gpu";
import { compile, link, VERTEX_SHADER, type Program } from "../pipeline/gl_program";
import { clamp } from "../plain";

export interface LookFace {
  x: number;
  w: number;
  h: number;
  headTopY: number;
}

export interface Area {
  x: number;
  y: number;
  w: number;
  h: number;
}

const W = 1280;
const H = 720;

/** Region size: whole multiples of 32, 128 to 768. */
const q = (v: number) => clamp(Math.ceil(v / 32) * 32, 128, 768);

/** The region the passes work in: around the kept area, inside the picture, even sizes. */
export function lookRegion(area: Area): { x: number; y: number; w: number; h: number } {
  const w = Math.min(q(1.5 * area.w), W - (W % 2));
  const h = Math.min(q(1.5 * area.h), H - (H % 2));
  const x = Math.round(clamp(area.x - w / 2, 0, W - w));
  const y = Math.round(clamp(area.y - h / 2, 0, H - h));
  return { x, y, w, h };
}

/** The face area kept from picture to picture and how visible the effect is. */
export class LookRamp {
  area: Area | null = null;
  visibility = 0;

  /** Answers the area to draw over and the strength, or none. */
  step(face: LookFace | null, amount: number): { area: Area; alpha: number } | null {
    if (face) {
      const target = { x: face.x, y: face.headTopY + 0.5 * face.h, w: face.w, h: face.h };
      if (!this.area) this.area = target;
      else {
        const a = this.area;
        this.area = { x: a.x + 0.35 * (target.x - a.x), y: a.y + 0.35 * (target.y - a.y), w: a.w + 0.35 * (target.w - a.w), h: a.h + 0.35 * (target.h - a.h) };
      }
      this.visibility = Math.min(1, this.visibility + 0.25);
    } else {
      this.visibility = Math.max(0, this.visibility - 0.12);
    }
    if (!this.area || this.visibility < 0.02) return null;
    return { area: this.area, alpha: Math.min(1, amount * this.visibility) };
  }
}

const HEAD = `#version 300 es
precision highp float;
out vec4 o;
`;

/** One bilateral pass: 7 taps along `dir` (in source pixels), weights by distance and colour difference. */
const BLUR_FS = `${HEAD}
uniform sampler2D src;
uniform vec2 srcSize;
uniform vec2 origin;
uniform vec2 scale;
uniform vec2 dir;
void main() {
  vec2 p = origin + gl_FragCoord.xy * scale;
  vec3 c0 = texture(src, p / srcSize).rgb;
  vec3 sum = vec3(0.0);
  float wsum = 0.0;
  for (int i = -3; i <= 3; i++) {
    vec3 c = texture(src, (p + float(i) * dir) / srcSize).rgb;
    float d = length(c - c0) * 255.0;
    float w = exp(-float(i * i) / 6.0) * exp(-d * d / 968.0);
    sum += c * w;
    wsum += w;
  }
  o = vec4(sum / wsum, 1.0);
}
`;

/** The blurred region over the picture, inside an oval around the face. */
const LAY_FS = `${HEAD}
uniform sampler2D src;
uniform vec4 region;
uniform vec2 centre;
uniform vec2 radii;
uniform float strength;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec3 c = texture(src, (p - region.xy) / region.zw).rgb;
  float a = 1.0 - smoothstep(0.62, 1.0, length((p - centre) / radii));
  o = vec4(c, 1.0) * a * strength;
}
`;

const programs = new WeakMap<WebGL2RenderingContext, { blur: Program; lay: Program }>();

export class LookBetter {
  readonly ramp = new LookRamp();
  /** Set when look better switched itself off; told once. */
  note: string | null = null;
  private off = false;
  private told = false;
  /** Milliseconds of the last pass (benchmarks). */
  ms = 0;

  /** Lays look better over the picture; answers the note the first time it switched itself off. */
  apply(gpu: Gpu | null, face: LookFace | null, amount: number): string | null {
    if (this.off) return this.tell();
    const step = this.ramp.step(face, amount);
    if (!step || step.alpha <= 0) return null;
    const t0 = performance.now();
    try {
      if (!gpu) return this.fail("no graphics support");
      if (gpu.gl.isContextLost()) return this.fail("the graphics chip was reset");
      this.passes(gpu, step.area, step.alpha);
    } catch (e) {
      return this.fail((e instanceof Error ? e.message : String(e)).slice(0, 80));
    } finally {
      this.ms = performance.now() - t0;
    }
    return null;
  }

  private fail(reason: string): string | null {
    this.off = true;
    this.note = `Look better turned itself off on this computer (${reason})`;
    return this.tell();
  }

  private tell(): string | null {
    if (this.told || !this.note) return null;
    this.told = true;
    return this.note;
  }

  private passes(gpu: Gpu, area: Area, alpha: number): void {
    const gl = gpu.gl;
    let p = programs.get(gl);
    if (!p) {
      const vs = compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER);
      p = { blur: link(gl, vs, BLUR_FS), lay: link(gl, vs, LAY_FS) };
      programs.set(gl, p);
    }
    const r = lookRegion(area);
    const hw = r.w / 2;
    const hh = r.h / 2;
    const across = gpu.target("lookBetterA", hw, hh);
    const down = gpu.target("lookBetterB", hw, hh);
    // Half size: each pixel samples between four picture pixels; taps are two picture pixels apart.
    gpu.into(across, false);
    gpu.run(p.blur, { srcSize: [W, H], origin: [r.x, r.y], scale: [2, 2], dir: [2, 0] }, { src: gpu.picture.tex });
    gpu.into(down, false);
    gpu.run(p.blur, { srcSize: [hw, hh], origin: [0, 0], scale: [1, 1], dir: [0, 1] }, { src: across.tex });
    gpu.into(gpu.picture, false, true);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(r.x, r.y, r.w, r.h);
    gpu.run(
      p.lay,
      { region: [r.x, r.y, r.w, r.h], centre: [area.x, area.y], radii: [0.58 * area.w, 0.62 * area.h], strength: alpha },
      { src: down.tex },
    );
    gl.disable(gl.SCISSOR_TEST);
  }
}
