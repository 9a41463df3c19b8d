// The frame hand-over's converter on the compositor's context: the composed picture needs no upload.

import type { Gpu } from "./gpu";
import { NV12_BYTES, coverCrop } from "./nv12_math";

export class PictureConverter {
  readonly output = new Uint8Array(NV12_BYTES);
  lastUploadMs = 0;
  lastReadMs = 0;
  /** How often a lost context was replaced. */
  rebuilds = 0;

  constructor(private readonly compositor: { ready(): Gpu }) {}

  get gl(): WebGL2RenderingContext {
    return this.compositor.ready().gl;
  }

  convert(source: TexImageSource, sourceWidth: number, sourceHeight: number, mirror = false, target: Uint8Array = this.output): Uint8Array {
    const gpu = this.compositor.ready();
    const t0 = performance.now();
    const own = source === gpu.canvas;
    const tex = own ? gpu.picture.tex : gpu.upload("convertSource", source);
    const crop = own ? [0, 0, 1, 1] : coverCrop(sourceWidth, sourceHeight);
    const t1 = performance.now();
    if (own && !mirror) gpu.pictureToNv12(target);
    else gpu.toNv12(tex, crop, mirror, target);
    const t2 = performance.now();
    // A context lost during this picture reads back nothing useful: never hand that on.
    if (gpu.gl.isContextLost()) throw new Error("the graphics context was lost; rebuilding it for the next picture");
    this.lastUploadMs = t1 - t0;
    this.lastReadMs = t2 - t1;
    return target;
  }
}
