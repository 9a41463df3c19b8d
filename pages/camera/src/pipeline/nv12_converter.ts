import {
  FRAGMENT_SHADER,
  NV12_BYTES,
  NV12_HEIGHT,
  NV12_WIDTH,
  TARGET_HEIGHT,
  TARGET_WIDTH,
  coverCrop,
} from "./nv12_math";
import { compile, coverViewport, link, VERTEX_SHADER } from "./gl_program";

type Canvas = OffscreenCanvas | HTMLCanvasElement;

export type PictureSource = TexImageSource;

function defaultCanvas(): Canvas {
  if (typeof OffscreenCanvas !== "undefined") return new OffscreenCanvas(TARGET_WIDTH, TARGET_HEIGHT);
  const c = document.createElement("canvas");
  c.width = TARGET_WIDTH;
  c.height = TARGET_HEIGHT;
  return c;
}

interface GlParts {
  canvas: Canvas;
  gl: WebGL2RenderingContext;
  crop: WebGLUniformLocation | null;
  mirror: WebGLUniformLocation | null;
}

function build(makeCanvas: () => Canvas): GlParts {
  const canvas = makeCanvas();
  const gl = canvas.getContext("webgl2", {
    antialias: false,
    depth: false,
    preserveDrawingBuffer: false,
  }) as WebGL2RenderingContext | null;
  if (!gl) throw new Error("WebGL2 is not available");
  const { p: program, u } = link(gl, compile(gl, gl.VERTEX_SHADER, VERTEX_SHADER), FRAGMENT_SHADER);
  gl.useProgram(program);
  coverViewport(gl);
  const texture = gl.createTexture();
  gl.activeTexture(gl.TEXTURE0);
  gl.bindTexture(gl.TEXTURE_2D, texture);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MIN_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_MAG_FILTER, gl.LINEAR);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_S, gl.CLAMP_TO_EDGE);
  gl.texParameteri(gl.TEXTURE_2D, gl.TEXTURE_WRAP_T, gl.CLAMP_TO_EDGE);
  gl.uniform1i(u.get("source")?.loc ?? null, 0);
  gl.viewport(0, 0, TARGET_WIDTH, TARGET_HEIGHT);
  gl.pixelStorei(gl.PACK_ALIGNMENT, 1);
  return { canvas, gl, crop: u.get("crop")?.loc ?? null, mirror: u.get("mirror")?.loc ?? null };
}

/**
 * Converts any drawable to one 1280x720 NV12 picture on the graphics chip.
 *
 * A lost graphics context (driver reset, GPU process restart) would otherwise leave every
 * later read-back empty while the class keeps seeing the last picture; the converter notices
 * it at the next picture and builds a new context, reporting each rebuild.
 */
export class Nv12Converter {
  readonly output = new Uint8Array(NV12_BYTES);
  lastUploadMs = 0;
  lastReadMs = 0;
  /** How often a lost context was replaced. */
  rebuilds = 0;
  private parts: GlParts;

  constructor(
    private readonly makeCanvas: () => Canvas = defaultCanvas,
    private readonly onRebuilt: (text: string) => void = () => {},
  ) {
    this.parts = build(makeCanvas);
  }

  /** The graphics context in use (for the automation hooks and the renderer name). */
  get gl(): WebGL2RenderingContext {
    return this.parts.gl;
  }

  convert(
    source: PictureSource,
    sourceWidth: number,
    sourceHeight: number,
    mirror = false,
    target: Uint8Array = this.output,
  ): Uint8Array {
    if (this.parts.gl.isContextLost()) this.rebuild();
    const { gl, crop, mirror: mirrorAt } = this.parts;
    const t0 = performance.now();
    gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, source);
    gl.uniform4fv(crop, coverCrop(sourceWidth, sourceHeight));
    gl.uniform1f(mirrorAt, mirror ? 1 : 0);
    gl.drawArrays(gl.TRIANGLES, 0, 3);
    const t1 = performance.now();
    gl.readPixels(0, 0, TARGET_WIDTH, TARGET_HEIGHT, gl.RGBA, gl.UNSIGNED_BYTE, target);
    const t2 = performance.now();
    // A context lost during this picture reads back nothing useful: never hand that on.
    if (gl.isContextLost()) throw new Error("the graphics context was lost; rebuilding it for the next picture");
    this.lastUploadMs = t1 - t0;
    this.lastReadMs = t2 - t1;
    return target;
  }

  private rebuild(): void {
    try {
      this.parts = build(this.makeCanvas);
    } catch (e) {
      throw new Error(`the graphics context was lost and could not be made again: ${(e as Error).message}`);
    }
    this.rebuilds += 1;
    this.onRebuilt(`picture converter: graphics context lost, made a new one (${this.rebuilds} so far)`);
  }
}

export const PICTURE_SIZE = { width: NV12_WIDTH, height: NV12_HEIGHT };
