import { type Host } from "../host";
import { NV12_BYTES, NV12_HEIGHT, NV12_WIDTH } from "./nv12_math";
import type { Nv12Converter, PictureSource } from "./nv12_converter";

export const FRAME_BUFFER_KIND = "qvcam-frames";
const BUFFER_WAIT_MS = 3000;

/** The part of the web view's host object the page uses for shared buffers. */
export interface WebViewHostObject {
  addEventListener(type: "sharedbufferreceived", listener: (e: SharedBufferEvent) => void): void;
  removeEventListener(type: "sharedbufferreceived", listener: (e: SharedBufferEvent) => void): void;
}

export interface SharedBufferEvent {
  additionalData?: { kind?: unknown } | null;
  getBuffer(): ArrayBuffer;
}

export function webViewHostObject(win: unknown): WebViewHostObject | null {
  const w = win as { chrome?: { webview?: WebViewHostObject } };
  return w?.chrome?.webview ?? null;
}

/**
 * Asks the program for the shared picture buffer: the buffer when the web view posts one big
 * enough within 3 s, else null (the page then posts every picture to the frame scheme).
 */
export function askFrameBuffer(host: Host, webview: WebViewHostObject | null): Promise<ArrayBuffer | null> {
  if (!webview) return Promise.resolve(null);
  return new Promise((resolve) => {
    let done = false;
    const finish = (buffer: ArrayBuffer | null) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      webview.removeEventListener("sharedbufferreceived", onBuffer);
      resolve(buffer);
    };
    const onBuffer = (e: SharedBufferEvent) => {
      if (e.additionalData?.kind !== FRAME_BUFFER_KIND) return;
      let buffer: ArrayBuffer | null = null;
      try {
        buffer = e.getBuffer();
      } catch {
        buffer = null;
      }
      finish(buffer && buffer.byteLength >= 2 * NV12_BYTES ? buffer : null);
    };
    webview.addEventListener("sharedbufferreceived", onBuffer);
    const timer = setTimeout(() => finish(null), BUFFER_WAIT_MS);
    host.invoke("request_frame_buffer").catch(() => finish(null));
  });
}

let pageAnswer: Promise<ArrayBuffer | null> | null = null;

/** The shared buffer question, asked once per page; its answer holds for the page's life. */
export function frameBufferOnce(host: Host, webview = webViewHostObject(globalThis)): Promise<ArrayBuffer | null> {
  pageAnswer ??= askFrameBuffer(host, webview);
  return pageAnswer;
}

export interface SendTimes {
  convertMs: number;
  sendMs: number;
  uploadMs: number;
  readMs: number;
}

type Converter = Pick<Nv12Converter, "convert" | "output" | "lastUploadMs" | "lastReadMs">;
type Fetch = (url: string, init: RequestInit) => Promise<{ ok: boolean; status: number }>;

/** Hands composed pictures to the native side, one at a time. */
export class FrameSender {
  private slots: Uint8Array[] | null = null;
  private slot = 0;
  private busy = false;

  constructor(
    private readonly host: Host,
    private readonly converter: Converter,
    private readonly bufferAnswer: Promise<ArrayBuffer | null>,
    private readonly post: Fetch = (url, init) => fetch(url, init),
    private readonly now: () => number = () => performance.now(),
  ) {}

  /** Which road the pictures take, once known. */
  get road(): "shared buffer" | "frame scheme" {
    return this.slots ? "shared buffer" : "frame scheme";
  }

  /** Null when a hand-over is already under way (the picture is dropped). */
  async send(canvas: PictureSource, width = NV12_WIDTH, height = NV12_HEIGHT): Promise<SendTimes | null> {
    if (this.busy) return null;
    this.busy = true;
    try {
      const buffer = await this.bufferAnswer;
      if (buffer && !this.slots) {
        this.slots = [new Uint8Array(buffer, 0, NV12_BYTES), new Uint8Array(buffer, NV12_BYTES, NV12_BYTES)];
      }
      const t0 = this.now();
      if (this.slots) {
        this.converter.convert(canvas, width, height, false, this.slots[this.slot]);
        const t1 = this.now();
        await this.host.invoke("frame_ready", { slot: this.slot });
        this.slot = (this.slot + 1) % 2;
        return this.times(t1 - t0, this.now() - t1);
      }
      const bytes = this.converter.convert(canvas, width, height, false, this.converter.output);
      const t1 = this.now();
      // Posted as a Blob, not the byte array itself: the browser handles a typed-array body of
      // this size slowly, hundreds of milliseconds of the page's thread a picture, which held the
      // class at a few pictures a second. The Blob copies the bytes once and goes out at once.
      const answer = await this.post(this.host.schemeUrl("qvframe", "/frame"), {
        method: "POST",
        headers: { "content-type": "application/octet-stream" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      });
      if (!answer.ok) throw new Error(`the frame scheme answered ${answer.status}`);
      return this.times(t1 - t0, this.now() - t1);
    } finally {
      this.busy = false;
    }
  }

  private times(convertMs: number, sendMs: number): SendTimes {
    return { convertMs, sendMs, uploadMs: this.converter.lastUploadMs, readMs: this.converter.lastReadMs };
  }
}
