// The page's client of the native cut-out engine: one 256x144 picture at a time goes through the
// shared cut-out buffer to `cutout_run`, and the mask comes back in the same buffer. Where the web
// view has no shared buffers the picture is posted to the `qvcutout` scheme instead and the mask
// comes back as the answer's body.

import { checked } from "../../../shared/ipc";
import { errorText, type Host } from "../host";
import { RecentTimes, type Device } from "./cutout_engine";

export const MASK_BYTES = 262_144;
export const PICTURE_BYTES = 8_294_400;
const SMALL_W = 256;
const SMALL_H = 144;

/** The web view's host object, where the program gives the page shared buffers. */
export interface WebViewHost {
  addEventListener(type: "sharedbufferreceived", fn: (e: SharedBufferEvent) => void): void;
  removeEventListener(type: "sharedbufferreceived", fn: (e: SharedBufferEvent) => void): void;
}
export interface SharedBufferEvent {
  additionalData?: { kind?: string };
  getBuffer(): ArrayBuffer;
}

/**
 * The one question for the cut-out buffer: null without the web view's host object, a buffer too
 * small, no answer within 3 s, or a refused `cutout_buffer`. How pictures reach the engine
 * otherwise is this function's to change.
 */
export function askCutoutBuffer(
  host: Host,
  webview: WebViewHost | null,
  timers: { setTimeout(fn: () => void, ms: number): unknown; clearTimeout(h: unknown): void },
): Promise<ArrayBuffer | null> {
  if (!webview) return Promise.resolve(null);
  return new Promise((resolve) => {
    let done = false;
    const finish = (b: ArrayBuffer | null) => {
      if (done) return;
      done = true;
      webview.removeEventListener("sharedbufferreceived", onBuffer);
      timers.clearTimeout(timer);
      resolve(b);
    };
    const onBuffer = (e: SharedBufferEvent) => {
      if (e.additionalData?.kind !== "qvcam-cutout") return;
      const b = e.getBuffer();
      finish(b.byteLength >= MASK_BYTES + PICTURE_BYTES ? b : null);
    };
    webview.addEventListener("sharedbufferreceived", onBuffer);
    const timer = timers.setTimeout(() => finish(null), 3000);
    host.invoke("cutout_buffer").catch(() => finish(null));
  });
}

/** What the client needs of a webcam picture. */
export interface NativeFrame {
  readonly displayWidth: number;
  readonly displayHeight: number;
  readonly timestamp?: number | null;
}

interface SmallSurface {
  drawFrame(frame: NativeFrame, rect: { x: number; y: number; w: number; h: number }): void;
  /** A video frame of the surface; its copy into the buffer answers the plane layout. */
  videoFrame(timestamp: number): {
    format: string | null;
    copyTo(dest: Uint8Array): Promise<{ offset: number; stride: number }[]>;
    close(): void;
  };
}

/** The scheme's answer as the client reads it. */
export interface PostAnswer {
  status: number;
  /** `Qvcam-Cutout-Result`: the `CutoutResult` record as JSON text. */
  result: string | null;
  body: ArrayBuffer;
}

export interface NativeDeps {
  host: Host;
  buffer: () => Promise<ArrayBuffer | null>;
  surface: SmallSurface;
  now(): number;
  /** Posts a picture to the cut-out scheme; the default uses fetch. */
  post?: (url: string, header: string, body: Uint8Array) => Promise<PostAnswer>;
}

export async function fetchPost(url: string, header: string, body: Uint8Array): Promise<PostAnswer> {
  const r = await fetch(url, {
    method: "POST",
    headers: { "Qvcam-Cutout": header, "content-type": "application/octet-stream" },
    body: new Blob([body as Uint8Array<ArrayBuffer>]),
  });
  return { status: r.status, result: r.headers.get("Qvcam-Cutout-Result"), body: await r.arrayBuffer() };
}

export interface NativeAnswer {
  device: string;
  model: string;
  copyMs: number;
  prepMs: number;
  modelMs: number;
  roundTripMs: number;
}

export type NativeModel = "balanced" | "best";

export class NativeCutout {
  busy = false;
  mask: Float32Array | null = null;
  fresh = false;
  failed: string | null = null;
  skipped = 0;
  missesInRow = 0;
  last: NativeAnswer | null = null;
  maskW = SMALL_W;
  maskH = SMALL_H;
  /** Counts forgets: an answer asked for before the last one is not kept. */
  private answers = 0;
  private recent: Record<NativeModel, RecentTimes> = { balanced: new RecentTimes(), best: new RecentTimes() };
  private bufferAnswer: Promise<ArrayBuffer | null> | null = null;
  /** The picture's own bytes when there is no shared buffer. */
  private own: Uint8Array | null = null;

  constructor(private readonly deps: NativeDeps) {}

  averageMs(model: NativeModel): number {
    return this.recent[model].average();
  }

  take(): Float32Array | null {
    if (!this.fresh) return null;
    this.fresh = false;
    return this.mask;
  }

  used(mask: Float32Array): void {
    if (mask === this.mask) this.fresh = false;
  }

  reset(): void {
    this.forget();
    this.recent = { balanced: new RecentTimes(), best: new RecentTimes() };
  }

  /**
   * Drops the last answer, and the one still on its way: both outline her as she stood before
   * (the cut-out switched off, a pause, a freeze), not in the next picture.
   */
  forget(): void {
    this.mask = null;
    this.fresh = false;
    this.answers += 1;
  }

  /** Null at once when busy or failed; else the new mask, or null when this picture gave none or it was forgotten. */
  submit(
    frame: NativeFrame,
    rect: { x: number; y: number; w: number; h: number },
    model: NativeModel,
    device: Device | "auto",
  ): Promise<Float32Array | null> | null {
    if (this.busy || this.failed !== null) return null;
    this.busy = true;
    return this.run(frame, rect, model, device);
  }

  private async run(
    frame: NativeFrame,
    rect: { x: number; y: number; w: number; h: number },
    model: NativeModel,
    device: Device | "auto",
  ): Promise<Float32Array | null> {
    const { now, surface, host } = this.deps;
    const start = now();
    const asked = this.answers;
    let video: ReturnType<SmallSurface["videoFrame"]> | null = null;
    try {
      surface.drawFrame(frame, rect);
      video = surface.videoFrame(frame.timestamp ?? 0);
      this.bufferAnswer ??= this.deps.buffer();
      const buffer = await this.bufferAnswer;
      const picture = buffer ? new Uint8Array(buffer, MASK_BYTES, PICTURE_BYTES) : (this.own ??= new Uint8Array(PICTURE_BYTES));
      const layout = await video.copyTo(picture);
      const copyMs = now() - start;
      const args = {
        picture: {
          format: video.format ?? "unknown",
          width: SMALL_W,
          height: SMALL_H,
          planes: layout.map((p) => [p.offset, p.stride]),
          letterbox: true,
        },
        model,
        device,
      };
      let answer: Record<string, unknown> | null;
      let maskBytes: ArrayBuffer;
      if (buffer) {
        answer = (await host.invoke("cutout_run", args)) as Record<string, unknown> | null;
        maskBytes = buffer;
      } else {
        // No shared buffer: the picture goes out in the request and the mask comes back in the answer.
        const used = layout.reduce((end, p, i) => Math.max(end, p.offset + p.stride * (i === 0 ? SMALL_H : SMALL_H / 2)), 0);
        const posted = await (this.deps.post ?? fetchPost)(
          host.schemeUrl("qvcutout", "/run"),
          encodeURIComponent(JSON.stringify(args)),
          picture.subarray(0, Math.min(PICTURE_BYTES, used)),
        );
        if (posted.status !== 200) throw new Error(new TextDecoder().decode(posted.body) || `the cut-out scheme answered ${posted.status}`);
        // The record `cutout_run` answers, held to the same description as that answer.
        answer = checked<Record<string, unknown> | null>("cutout_run", JSON.parse(posted.result ?? "null"));
        maskBytes = posted.body;
      }
      const w = answer?.mask_w;
      const h = answer?.mask_h;
      // The mask must lie inside the mask area: a wrong size would read the picture or beyond.
      if (!Number.isInteger(w) || !Number.isInteger(h) || (w as number) <= 0 || (h as number) <= 0 || (w as number) * (h as number) * 4 > MASK_BYTES) {
        throw new Error(`the cut-out engine answered a mask of ${String(w)}x${String(h)}, which does not fit its area`);
      }
      // A posted mask is taken only when it is exactly that size.
      if (!buffer && maskBytes.byteLength !== (w as number) * (h as number) * 4) {
        throw new Error(`the cut-out engine answered ${maskBytes.byteLength} mask bytes for a ${String(w)}x${String(h)} mask`);
      }
      const mask = new Float32Array(maskBytes.slice(0, (w as number) * (h as number) * 4));
      this.maskW = w as number;
      this.maskH = h as number;
      if (asked === this.answers) {
        this.mask = mask;
        this.fresh = true;
      }
      const roundTripMs = now() - start;
      this.last = {
        device: String(answer?.device ?? device),
        model: String(answer?.model ?? model),
        copyMs,
        prepMs: Number(answer?.prep_ms) || 0,
        modelMs: Number(answer?.model_ms) || 0,
        roundTripMs,
      };
      this.recent[model].add(roundTripMs);
      this.missesInRow = 0;
      // A forgotten answer outlines her as she stood before, for the caller too.
      return asked === this.answers ? mask : null;
    } catch (e) {
      const text = errorText(e);
      if (text.includes("copyTo") && text.includes("VideoFrame") && this.missesInRow < 7) {
        this.missesInRow += 1;
        this.skipped += 1;
        return null;
      }
      this.failed = text;
      return null;
    } finally {
      video?.close();
      this.busy = false;
    }
  }
}

/** The 256x144 surface without alpha that native pictures are drawn into. */
export function canvasSurface(make: (w: number, h: number) => OffscreenCanvas): SmallSurface {
  const canvas = make(SMALL_W, SMALL_H);
  const c = canvas.getContext("2d", { alpha: false }) as OffscreenCanvasRenderingContext2D;
  return {
    drawFrame(frame, rect) {
      const fw = frame.displayWidth;
      const fh = frame.displayHeight;
      const inside = rect.x >= -0.5 && rect.y >= -0.5 && rect.x + rect.w <= fw + 0.5 && rect.y + rect.h <= fh + 0.5;
      const source = frame as unknown as CanvasImageSource;
      if (inside) {
        c.drawImage(source, rect.x, rect.y, rect.w, rect.h, 0, 0, SMALL_W, SMALL_H);
        return;
      }
      c.fillStyle = "#000";
      c.fillRect(0, 0, SMALL_W, SMALL_H);
      const x0 = Math.max(0, rect.x);
      const y0 = Math.max(0, rect.y);
      const x1 = Math.min(fw, rect.x + rect.w);
      const y1 = Math.min(fh, rect.y + rect.h);
      if (x1 <= x0 || y1 <= y0) return;
      const sx = SMALL_W / rect.w;
      const sy = SMALL_H / rect.h;
      c.drawImage(source, x0, y0, x1 - x0, y1 - y0, (x0 - rect.x) * sx, (y0 - rect.y) * sy, (x1 - x0) * sx, (y1 - y0) * sy);
    },
    videoFrame(timestamp) {
      const VF = (globalThis as unknown as { VideoFrame: new (s: OffscreenCanvas, o: object) => VideoFrame }).VideoFrame;
      const v = new VF(canvas, { timestamp });
      return {
        format: v.format,
        copyTo: async (dest) => (await v.copyTo(dest)) as { offset: number; stride: number }[],
        close: () => v.close(),
      };
    },
  };
}
