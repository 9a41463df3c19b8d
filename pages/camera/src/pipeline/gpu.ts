// The compositor's graphics-chip side: one WebGL2 context that brings the webcam picture in as
// planes, composes the layers in shader passes, converts the picture to NV12 and reads it back.
// Every target keeps its top row at row 0, so read-backs come out top row first.

import { compile, coverViewport, link, VERTEX_SHADER, type Program } from "./gl_program";
import { FRAGMENT_SHADER, NV12_BYTES, TARGET_HEIGHT, TARGET_WIDTH, yuvMatrix } from "./nv12_math";

export type { Program };

export const PW = 1280;
export const PH = 720;

type Gl = WebGL2RenderingContext;
type Uniform = number | number[] | Float32Array;

export interface Target {
  tex: WebGLTexture;
  fbo: WebGLFramebuffer;
  w: number;
  h: number;
}


const BASE = `#version 300 es
precision highp float;
uniform vec3 filt;
uniform float useFilt;
uniform int clipKind;
uniform vec4 clipRect;
vec3 cssFilter(vec3 c) {
  c = min(c * filt.x, 1.0);
  c = clamp((c - 0.5) * filt.y + 0.5, 0.0, 1.0);
  float s = filt.z;
  mat3 m = mat3(0.213 + 0.787 * s, 0.213 - 0.213 * s, 0.213 - 0.213 * s,
                0.715 - 0.715 * s, 0.715 + 0.285 * s, 0.715 - 0.715 * s,
                0.072 - 0.072 * s, 0.072 - 0.072 * s, 0.072 + 0.928 * s);
  return clamp(m * c, 0.0, 1.0);
}
vec4 filtered(vec4 c) {
  if (useFilt < 0.5 || c.a <= 0.0) return c;
  return vec4(cssFilter(c.rgb / c.a) * c.a, c.a);
}
float coverage(vec2 p) {
  float k = 1.0;
  if (clipKind == 1) {
    k = clamp(359.0 - length(p - vec2(640.0, 360.0)) + 0.5, 0.0, 1.0);
  } else if (clipKind == 2) {
    vec2 d = abs(p - vec2(640.0, 360.0)) - vec2(640.0 - 57.6, 360.0 - 57.6);
    k = clamp(0.5 - (length(max(d, 0.0)) + min(max(d.x, d.y), 0.0) - 57.6), 0.0, 1.0);
  }
  if (clipRect.z > 0.0) {
    vec2 a = clamp(p - clipRect.xy + 0.5, 0.0, 1.0) * clamp(clipRect.xy + clipRect.zw - p + 0.5, 0.0, 1.0);
    k *= a.x * a.y;
  }
  return k;
}
`;

const COMMON = `${BASE}out vec4 o;
`;

const CAMERA = `
uniform sampler2D camA;
uniform sampler2D camB;
uniform sampler2D camC;
uniform int camKind;
uniform mat3 camM;
uniform vec3 camOff;
uniform vec4 pl;
uniform float mirrorW;
vec3 cam(vec2 t) {
  if (camKind == 0) return texture(camA, t).rgb;
  vec3 yuv = camKind == 1 ? vec3(texture(camA, t).r, texture(camB, t).r, texture(camC, t).r)
                          : vec3(texture(camA, t).r, texture(camB, t).rg);
  return clamp(camM * (yuv - camOff), 0.0, 1.0);
}
vec2 unmirror(vec2 p) { return mirrorW > 0.0 ? vec2(mirrorW - p.x, p.y) : p; }
bool inside(vec2 t) { return all(greaterThanEqual(t, vec2(0.0))) && all(lessThanEqual(t, vec2(1.0))); }
`;

/** The webcam picture at a placement (quarter, half or full size), optionally with the room matte cut out. */
const CAM_FS = `${COMMON}${CAMERA}
uniform sampler2D matte;
uniform float useMatte;
uniform vec2 size;
void main() {
  vec2 p = unmirror(gl_FragCoord.xy);
  vec2 t = (p - pl.xy) / pl.zw;
  if (!inside(t)) { o = vec4(0.0); return; }
  o = filtered(vec4(cam(t), 1.0));
  if (useMatte > 0.5) o *= 1.0 - texture(matte, p / size).a;
}
`;

/** Two pictures of one size blurred in one direction at once (two outputs), each by its own amount. */
const PAIR_BLUR_FS = `${BASE}
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
uniform sampler2D srcA;
uniform sampler2D srcB;
uniform vec2 dir;
uniform float sigmaA;
uniform float sigmaB;
vec4 blur1(sampler2D src, float sigma, vec2 t, vec2 sz) {
  if (sigma < 0.2) return texture(src, t);
  int r = min(48, int(ceil(sigma * 3.0)));
  float k = -1.0 / (2.0 * sigma * sigma);
  vec4 acc = vec4(0.0);
  float wsum = 0.0;
  for (int i = -r; i <= r; i += 2) {
    float w1 = exp(k * float(i * i));
    float w2 = i + 1 <= r ? exp(k * float((i + 1) * (i + 1))) : 0.0;
    float w = w1 + w2;
    acc += w * texture(src, t + dir * (float(i) + w2 / w) / sz);
    wsum += w;
  }
  return acc / wsum;
}
void main() {
  vec2 sz = vec2(textureSize(srcA, 0));
  vec2 t = gl_FragCoord.xy / sz;
  o0 = blur1(srcA, sigmaA, t, sz);
  o1 = blur1(srcB, sigmaB, t, sz);
}
`;

/**
 * The "blur" backdrop laid over the picture from its two small blurred pictures: the room
 * without the teacher laid three times with the colour filter (so the teacher's blurred outline
 * does not show behind her) over the blurred webcam picture (filtered before its blur).
 */
const BACK_LAY_FS = `${COMMON}
uniform sampler2D blurred;
uniform sampler2D roomOnly;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 t = p / vec2(${PW}.0, ${PH}.0);
  vec4 b = texture(roomOnly, t);
  float k = 1.0 - b.a;
  vec4 room3 = filtered(vec4(b.rgb * (1.0 + k + k * k), 1.0 - k * k * k));
  o = (room3 + texture(blurred, t) * (1.0 - room3.a)) * coverage(p);
}
`;

/** One direction of a Gaussian blur; optionally laid under another picture ("over"). */
const BLUR_FS = `${COMMON}
uniform sampler2D src;
uniform sampler2D under;
uniform float useUnder;
uniform vec2 dir;
uniform float sigma;
void main() {
  vec2 sz = vec2(textureSize(src, 0));
  vec2 t = gl_FragCoord.xy / sz;
  int r = min(48, int(ceil(sigma * 3.0)));
  vec4 acc = vec4(0.0);
  float wsum = 0.0;
  // Two taps a fetch: linear filtering between neighbours weighs them as the Gaussian does.
  float k = -1.0 / (2.0 * sigma * sigma);
  for (int i = -r; i <= r; i += 2) {
    float w1 = exp(k * float(i * i));
    float w2 = i + 1 <= r ? exp(k * float((i + 1) * (i + 1))) : 0.0;
    float w = w1 + w2;
    acc += w * texture(src, t + dir * (float(i) + w2 / w) / sz);
    wsum += w;
  }
  o = acc / wsum;
  if (useUnder > 0.5) {
    vec4 u = texture(under, t);
    o = u + o * (1.0 - u.a);
  }
}
`;

/** A picture laid on the target through an inverse transform (target pixel to picture 0..1). */
const TEX_FS = `${COMMON}
uniform sampler2D src;
uniform mat3 inv;
uniform float times;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 t = (inv * vec3(p, 1.0)).xy;
  if (any(lessThan(t, vec2(0.0))) || any(greaterThan(t, vec2(1.0)))) discard;
  vec4 c = texture(src, t);
  if (times > 1.5) {
    float k = 1.0 - c.a;
    c = vec4(c.rgb * (1.0 + k + k * k), 1.0 - k * k * k);
  }
  o = filtered(c) * coverage(p);
}
`;

/** The teacher: webcam at the placement, through the person matte, edge colours and the sharp interior. */
const TEACHER_FS = `${COMMON}${CAMERA}
uniform sampler2D matte;
uniform sampler2D spread;
uniform sampler2D inner;
uniform float useMatte;
uniform float useRepair;
void main() {
  vec2 p = gl_FragCoord.xy;
  vec2 q = unmirror(p);
  vec2 t = (q - pl.xy) / pl.zw;
  float in1 = inside(t) ? 1.0 : 0.0;
  vec4 c = vec4(cam(clamp(t, 0.0, 1.0)), 1.0) * in1;
  vec4 P = c;
  vec2 u = q / vec2(${PW}.0, ${PH}.0);
  if (useMatte > 0.5) {
    P *= texture(matte, u).a;
    if (useRepair > 0.5) {
      vec4 S = texture(spread, u);
      P = vec4(S.rgb * P.a + P.rgb * (1.0 - S.a), P.a);
      float ai = texture(inner, u).a;
      P = c * ai + P * (1.0 - ai);
    }
  }
  o = filtered(P) * coverage(p);
}
`;

/** The edge repair's interior (the matte eroded by one pixel, first output) and the webcam colours inside it (second). */
const INTERIOR_FS = `${BASE}${CAMERA}
layout(location = 0) out vec4 o0;
layout(location = 1) out vec4 o1;
uniform sampler2D matte;
uniform vec2 size;
float m(vec2 p) {
  if (p.x < 0.0 || p.y < 0.0 || p.x > size.x || p.y > size.y) return 0.0;
  return texture(matte, p / size).a;
}
void main() {
  vec2 p = gl_FragCoord.xy;
  float a = m(p) * m(p + vec2(1.0, 0.0)) * m(p - vec2(1.0, 0.0)) * m(p + vec2(0.0, 1.0)) * m(p - vec2(0.0, 1.0));
  o0 = vec4(0.0, 0.0, 0.0, a);
  vec2 t = (p - pl.xy) / pl.zw;
  o1 = inside(t) ? vec4(cam(t), 1.0) * a : vec4(0.0);
}
`;

const SPARE_UNIT = 7;

type Plane = { tex: WebGLTexture; w: number; h: number; format: number };

export class Gpu {
  readonly canvas: OffscreenCanvas;
  readonly gl: Gl;
  readonly picture: Target;
  private readonly vs: WebGLShader;
  readonly cam: Program;
  readonly blur: Program;
  readonly tex: Program;
  readonly teacher: Program;
  readonly interior: Program;
  readonly backLay: Program;
  readonly pairBlur: Program;
  private readonly pairs = new Map<string, { fbo: WebGLFramebuffer; a: WebGLTexture; b: WebGLTexture; w: number; h: number }>();
  private readonly nv12: Program;
  private readonly nv12Target: Target;
  private readonly targets = new Map<string, Target>();
  private readonly planes: Plane[] = [];
  private readonly textures = new WeakMap<object, WebGLTexture>();
  private readonly named = new Map<string, { tex: WebGLTexture; w: number; h: number }>();
  private current: Program | null = null;
  private readonly spare: WebGLTexture;
  /** How the webcam picture is sampled: 0 RGB texture, 1 three planes, 2 luma and interleaved chroma. */
  camKind = 0;
  camMatrix = yuvMatrix(null, false);

  constructor() {
    this.canvas = new OffscreenCanvas(PW, PH);
    const gl = this.canvas.getContext("webgl2", {
      antialias: false,
      depth: false,
      stencil: false,
      alpha: false,
      preserveDrawingBuffer: true,
    }) as Gl | null;
    if (!gl) throw new Error("WebGL2 is not available");
    this.gl = gl;
    this.vs = compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER);
    this.cam = link(gl, this.vs, CAM_FS);
    this.blur = link(gl, this.vs, BLUR_FS);
    this.tex = link(gl, this.vs, TEX_FS);
    this.teacher = link(gl, this.vs, TEACHER_FS);
    this.interior = link(gl, this.vs, INTERIOR_FS);
    this.backLay = link(gl, this.vs, BACK_LAY_FS);
    this.pairBlur = link(gl, this.vs, PAIR_BLUR_FS);
    this.nv12 = link(gl, this.vs, FRAGMENT_SHADER);
    coverViewport(gl);
    this.picture = this.target("picture", PW, PH);
    this.nv12Target = this.target("nv12", TARGET_WIDTH, TARGET_HEIGHT);
    gl.pixelStorei(gl.PACK_ALIGNMENT, 1);
    gl.pixelStorei(gl.UNPACK_ALIGNMENT, 1);
    // Byte uploads go as they are (premultiplying them is a slow road in the browser); pictures
    // and canvases are premultiplied already and are asked for as such (see `dom`).
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    gl.blendFunc(gl.ONE, gl.ONE_MINUS_SRC_ALPHA);
    this.spare = this.newTexture();
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, 1, 1, 0, gl.RGBA, gl.UNSIGNED_BYTE, new Uint8Array(4));
    for (let i = 0; i < 3; i++) this.planes.push({ tex: this.newTexture(), w: 0, h: 0, format: 0 });
  }

  newTexture(): WebGLTexture {
    const gl = this.gl;
    const t = gl.createTexture();
    if (!t) throw new Error("texture");
    gl.bindTexture(gl.TEXTURE_2D, t);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
    gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
    return t;
  }

  /** A render target of this size, made once per name (remade when the size changes). */
  target(name: string, w: number, h: number): Target {
    const gl = this.gl;
    let t = this.targets.get(name);
    if (t && t.w === w && t.h === h) return t;
    if (t) {
      gl.deleteTexture(t.tex);
      gl.deleteFramebuffer(t.fbo);
    }
    const tex = this.newTexture();
    gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, w, h);
    const fbo = gl.createFramebuffer();
    if (!fbo) throw new Error("framebuffer");
    gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
    gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, tex, 0);
    t = { tex, fbo, w, h };
    this.targets.set(name, t);
    return t;
  }

  /** Two textures drawn at once (two outputs), bound for drawing. */
  pair(name: string, w: number, h: number): { a: WebGLTexture; b: WebGLTexture } {
    const gl = this.gl;
    let p = this.pairs.get(name);
    if (!p || p.w !== w || p.h !== h) {
      const a = this.newTexture();
      gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, w, h);
      const b = this.newTexture();
      gl.texStorage2D(gl.TEXTURE_2D, 1, gl.RGBA8, w, h);
      const fbo = gl.createFramebuffer();
      if (!fbo) throw new Error("framebuffer");
      gl.bindFramebuffer(gl.FRAMEBUFFER, fbo);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, a, 0);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT1, gl.TEXTURE_2D, b, 0);
      gl.drawBuffers([gl.COLOR_ATTACHMENT0, gl.COLOR_ATTACHMENT1]);
      p = { fbo, a, b, w, h };
      this.pairs.set(name, p);
    }
    gl.bindFramebuffer(gl.FRAMEBUFFER, p.fbo);
    gl.viewport(0, 0, w, h);
    gl.disable(gl.SCISSOR_TEST);
    gl.disable(gl.BLEND);
    return { a: p.a, b: p.b };
  }

  /** Binds a target, optionally cleared to transparent; blending on for layers. */
  into(t: Target, clear = true, blend = false): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.fbo);
    gl.viewport(0, 0, t.w, t.h);
    gl.disable(gl.SCISSOR_TEST);
    if (clear) {
      gl.clearColor(0, 0, 0, 0);
      gl.clear(gl.COLOR_BUFFER_BIT);
    }
    if (blend) gl.enable(gl.BLEND);
    else gl.disable(gl.BLEND);
  }

  fill(t: Target, rgb: [number, number, number]): void {
    const gl = this.gl;
    this.into(t, false);
    gl.clearColor(rgb[0] / 255, rgb[1] / 255, rgb[2] / 255, 1);
    gl.clear(gl.COLOR_BUFFER_BIT);
  }

  /** Runs a program over the bound target with these uniforms and textures. */
  run(prog: Program, uniforms: Record<string, Uniform>, textures: Record<string, WebGLTexture> = {}): void {
    const gl = this.gl;
    if (this.current !== prog) {
      gl.useProgram(prog.p);
      this.current = prog;
    }
    let unit = 0;
    for (const [name, tex] of Object.entries(textures)) {
      const u = prog.u.get(name);
      if (!u) continue;
      gl.activeTexture(gl.TEXTURE0 + unit);
      gl.bindTexture(gl.TEXTURE_2D, tex);
      gl.uniform1i(u.loc, unit);
      unit += 1;
    }
    // Samplers not given read a 1x1 texture of their own unit (never the target being drawn).
    gl.activeTexture(gl.TEXTURE0 + SPARE_UNIT);
    gl.bindTexture(gl.TEXTURE_2D, this.spare);
    for (const [name, u] of prog.u) {
      if (u.type === gl.SAMPLER_2D && !(name in textures)) gl.uniform1i(u.loc, SPARE_UNIT);
    }
    const defaults: Record<string, Uniform> = { useFilt: 0, clipKind: 0, clipRect: [0, 0, 0, 0] };
    for (const [name, v] of Object.entries({ ...defaults, ...uniforms })) {
      const u = prog.u.get(name);
      if (!u) continue;
      const a = typeof v === "number" ? [v] : v;
      switch (u.type) {
        case gl.INT:
          gl.uniform1i(u.loc, a[0]);
          break;
        case gl.FLOAT:
          gl.uniform1f(u.loc, a[0]);
          break;
        case gl.FLOAT_VEC2:
          gl.uniform2fv(u.loc, a);
          break;
        case gl.FLOAT_VEC3:
          gl.uniform3fv(u.loc, a);
          break;
        case gl.FLOAT_VEC4:
          gl.uniform4fv(u.loc, a);
          break;
        case gl.FLOAT_MAT3:
          gl.uniformMatrix3fv(u.loc, false, a);
          break;
      }
    }
    gl.drawArrays(gl.TRIANGLES, 0, 3);
  }

  /** The webcam picture's textures and uniforms for the camera programs. */
  camera(): { uniforms: Record<string, Uniform>; textures: Record<string, WebGLTexture> } {
    const [a, b, c] = this.planes;
    return {
      uniforms: { camKind: this.camKind, camM: this.camMatrix.m, camOff: this.camMatrix.off },
      textures: this.camKind === 0 ? { camA: a.tex } : { camA: a.tex, camB: b.tex, camC: c.tex },
    };
  }

  private plane(i: number, w: number, h: number, format: number, internal: number, data: Uint8Array | null, stride: number): void {
    const gl = this.gl;
    const p = this.planes[i];
    gl.bindTexture(gl.TEXTURE_2D, p.tex);
    if (p.w !== w || p.h !== h || p.format !== internal) {
      gl.deleteTexture(p.tex);
      p.tex = this.newTexture();
      gl.texStorage2D(gl.TEXTURE_2D, 1, internal, w, h);
      Object.assign(p, { w, h, format: internal });
    }
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, stride);
    gl.texSubImage2D(gl.TEXTURE_2D, 0, 0, 0, w, h, format, gl.UNSIGNED_BYTE, data);
    gl.pixelStorei(gl.UNPACK_ROW_LENGTH, 0);
  }

  /** Webcam planes copied out of a video frame: I420 as three one-byte planes, NV12 as luma and chroma pairs. */
  planesIn(format: string, w: number, h: number, bytes: Uint8Array, layout: { offset: number; stride: number }[]): void {
    const gl = this.gl;
    const cw = Math.ceil(w / 2);
    const ch = Math.ceil(h / 2);
    this.plane(0, w, h, gl.RED, gl.R8, bytes.subarray(layout[0].offset), layout[0].stride);
    if (format === "NV12") {
      this.plane(1, cw, ch, gl.RG, gl.RG8, bytes.subarray(layout[1].offset), layout[1].stride / 2);
      this.camKind = 2;
    } else {
      this.plane(1, cw, ch, gl.RED, gl.R8, bytes.subarray(layout[1].offset), layout[1].stride);
      this.plane(2, cw, ch, gl.RED, gl.R8, bytes.subarray(layout[2].offset), layout[2].stride);
      this.camKind = 1;
    }
  }

  /** Any other webcam picture: uploaded whole as RGBA. */
  rgbIn(source: TexImageSource): void {
    const gl = this.gl;
    const p = this.planes[0];
    if (p.format !== gl.RGBA8) {
      gl.deleteTexture(p.tex);
      p.tex = this.newTexture();
      Object.assign(p, { w: 0, h: 0, format: gl.RGBA8 });
    }
    gl.bindTexture(gl.TEXTURE_2D, p.tex);
    this.dom(source);
    this.camKind = 0;
  }

  /** Uploads a picture or canvas into the bound texture, premultiplied. */
  private dom(source: TexImageSource): void {
    const gl = this.gl;
    gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, true);
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    } finally {
      gl.pixelStorei(gl.UNPACK_PREMULTIPLY_ALPHA_WEBGL, false);
    }
  }

  /** The texture of a picture that does not change (uploaded once). */
  still(source: object & TexImageSource): WebGLTexture {
    let t = this.textures.get(source);
    if (t) return t;
    t = this.newTexture();
    try {
      this.dom(source);
    } catch (e) {
      // Refused (a picture the browser will not let be read): no texture is kept for it.
      this.gl.deleteTexture(t);
      throw e;
    }
    this.textures.set(source, t);
    return t;
  }

  /** Lets a picture's texture go (its bitmap is being closed). */
  forget(source: object): void {
    const t = this.textures.get(source);
    if (!t) return;
    this.textures.delete(source);
    this.gl.deleteTexture(t);
  }

  /** A named texture filled from a canvas or bytes now. */
  upload(name: string, source: TexImageSource): WebGLTexture {
    const gl = this.gl;
    let n = this.named.get(name);
    if (!n) {
      n = { tex: this.newTexture(), w: 0, h: 0 };
      this.named.set(name, n);
    }
    gl.bindTexture(gl.TEXTURE_2D, n.tex);
    this.dom(source);
    return n.tex;
  }

  /** Bytes as they are: RGBA premultiplied by the caller, or one alpha byte a pixel. */
  uploadBytes(name: string, w: number, h: number, format: "rgba" | "alpha", bytes: Uint8Array | Uint8ClampedArray): WebGLTexture {
    const gl = this.gl;
    let n = this.named.get(name);
    if (!n) {
      n = { tex: this.newTexture(), w: 0, h: 0 };
      this.named.set(name, n);
    }
    gl.bindTexture(gl.TEXTURE_2D, n.tex);
    const f = format === "rgba" ? gl.RGBA : gl.ALPHA;
    const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.length);
    gl.texImage2D(gl.TEXTURE_2D, 0, f, w, h, 0, f, gl.UNSIGNED_BYTE, data);
    return n.tex;
  }

  readRgba(t: Target, into: Uint8Array): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.FRAMEBUFFER, t.fbo);
    gl.readPixels(0, 0, t.w, t.h, gl.RGBA, gl.UNSIGNED_BYTE, into);
  }

  /** Shows the composed picture on the canvas (the canvas's row 0 is its bottom). */
  present(): void {
    const gl = this.gl;
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, this.picture.fbo);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, null);
    gl.blitFramebuffer(0, 0, PW, PH, 0, PH, PW, 0, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  private readonly packs: { buf: WebGLBuffer; fence: WebGLSync | null }[] = [];
  /** The pack whose read-back was started with the last converted picture; its bytes not yet handed on. */
  private pending: { buf: WebGLBuffer; fence: WebGLSync | null } | null = null;
  /** The pending pack's bytes, once taken by `collectPending`. */
  private readonly collected = new Uint8Array(NV12_BYTES);
  private hasCollected = false;

  /**
   * Takes the bytes of the pending read-back now, before the next picture's drawing is queued.
   * getBufferSubData waits for every command queued before it, so taken after the drawing it
   * waits for all of it, even with the read-back long done.
   */
  collectPending(): void {
    if (!this.pending || this.hasCollected) return;
    this.readPack(this.pending, this.collected);
    this.hasCollected = true;
  }

  private readPack(pack: { buf: WebGLBuffer; fence: WebGLSync | null }, into: Uint8Array): void {
    const gl = this.gl;
    // Asked about first, a signalled fence lets the browser answer from its own copy of the bytes.
    if (pack.fence) gl.getSyncParameter(pack.fence, gl.SYNC_STATUS);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, pack.buf);
    gl.getBufferSubData(gl.PIXEL_PACK_BUFFER, 0, into, 0, NV12_BYTES);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
  }

  /**
   * NV12 of the composed picture, read back one picture later: the read-back of this picture is
   * started into a pixel-pack buffer and the bytes of the previous one are handed on (taken
   * ahead by `collectPending` when the drawing called it). The first picture (nothing pending)
   * is read back at once.
   */
  pictureToNv12(target: Uint8Array): Uint8Array {
    const gl = this.gl;
    if (target.length < NV12_BYTES) throw new Error("NV12 target too small");
    if (this.packs.length === 0) {
      for (let i = 0; i < 2; i++) {
        const buf = gl.createBuffer();
        if (!buf) throw new Error("buffer");
        gl.bindBuffer(gl.PIXEL_PACK_BUFFER, buf);
        gl.bufferData(gl.PIXEL_PACK_BUFFER, NV12_BYTES, gl.STREAM_READ);
        this.packs.push({ buf, fence: null });
      }
      gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    }
    this.into(this.nv12Target, false);
    this.run(this.nv12, { crop: [0, 0, 1, 1], mirror: 0 }, { source: this.picture.tex });
    const previous = this.pending;
    const pack = this.packs.find((p) => p !== previous)!;
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, pack.buf);
    gl.readPixels(0, 0, TARGET_WIDTH, TARGET_HEIGHT, gl.RGBA, gl.UNSIGNED_BYTE, 0);
    if (pack.fence) gl.deleteSync(pack.fence);
    pack.fence = gl.fenceSync(gl.SYNC_GPU_COMMANDS_COMPLETE, 0);
    gl.bindBuffer(gl.PIXEL_PACK_BUFFER, null);
    gl.flush();
    if (previous && this.hasCollected) target.set(this.collected);
    else this.readPack(previous ?? pack, target);
    this.hasCollected = false;
    this.pending = pack;
    return target;
  }

  /** NV12 of a texture (crop and mirror as the converter's), read back into `target`. */
  toNv12(source: WebGLTexture, crop: number[], mirror: boolean, target: Uint8Array): Uint8Array {
    const gl = this.gl;
    if (target.length < NV12_BYTES) throw new Error("NV12 target too small");
    this.into(this.nv12Target, false);
    gl.activeTexture(gl.TEXTURE0);
    gl.bindTexture(gl.TEXTURE_2D, source);
    this.run(this.nv12, { crop, mirror: mirror ? 1 : 0 }, { source });
    gl.readPixels(0, 0, TARGET_WIDTH, TARGET_HEIGHT, gl.RGBA, gl.UNSIGNED_BYTE, target);
    return target;
  }
}
