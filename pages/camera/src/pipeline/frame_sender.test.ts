import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { FrameSender, askFrameBuffer, type SharedBufferEvent, type WebViewHostObject } from "./frame_sender";
import { NV12_BYTES } from "./nv12_math";

/** Stands in for the web view's host object: posts buffers the way the program would. */
class StandInWebView implements WebViewHostObject {
  private listeners = new Set<(e: SharedBufferEvent) => void>();
  addEventListener(_t: "sharedbufferreceived", l: (e: SharedBufferEvent) => void) {
    this.listeners.add(l);
  }
  removeEventListener(_t: "sharedbufferreceived", l: (e: SharedBufferEvent) => void) {
    this.listeners.delete(l);
  }
  post(kind: string, buffer: ArrayBuffer) {
    for (const l of [...this.listeners]) l({ additionalData: { kind }, getBuffer: () => buffer });
  }
  get listening() {
    return this.listeners.size;
  }
}

/** Writes a recognisable byte per call instead of converting on the graphics chip. */
class StampConverter {
  readonly output = new Uint8Array(NV12_BYTES);
  lastUploadMs = 1;
  lastReadMs = 2;
  stamp = 0;
  convert(_s: unknown, _w: number, _h: number, _m = false, target = this.output) {
    target.fill(++this.stamp);
    return target;
  }
}

const canvas = {} as TexImageSource;

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the shared buffer question", () => {
  it("takes the frames buffer the web view posts after request_frame_buffer", async () => {
    const webview = new StandInWebView();
    const buffer = new ArrayBuffer(2 * NV12_BYTES);
    const host = new FakeHost().on("request_frame_buffer", (): null => {
      webview.post("qvcam-cutout", new ArrayBuffer(4 * NV12_BYTES)); // another kind: ignored
      webview.post("qvcam-frames", buffer);
      return null;
    });
    await expect(askFrameBuffer(host, webview)).resolves.toBe(buffer);
    expect(webview.listening).toBe(0);
  });

  it.each<[string, string | null, () => unknown, number]>([
    ["no web-view host object", null, () => null, 0],
    ["a buffer that is too small", "small", () => null, 0],
    ["a rejected request", "none", () => Promise.reject(new Error("no web view")), 0],
    ["no buffer within 3 s", "none", () => null, 3000],
  ])("answers null for %s", async (_name, post, answer, waitMs) => {
    const webview = post === null ? null : new StandInWebView();
    const host = new FakeHost().on("request_frame_buffer", () => {
      if (post === "small") webview!.post("qvcam-frames", new ArrayBuffer(NV12_BYTES));
      return answer();
    });
    const asked = askFrameBuffer(host, webview);
    await vi.advanceTimersByTimeAsync(waitMs);
    await expect(asked).resolves.toBeNull();
    expect(host.calls.length).toBe(webview ? 1 : 0);
  });
});

describe("handing pictures over", () => {
  it("alternates the two slots and names each in frame_ready", async () => {
    const buffer = new ArrayBuffer(2 * NV12_BYTES);
    const seen: number[][] = [];
    const host = new FakeHost().on("frame_ready", (a: Record<string, unknown> | undefined) => {
      const slot = a!.slot as number;
      seen.push([slot, new Uint8Array(buffer, slot * NV12_BYTES, NV12_BYTES)[0]]);
      return null;
    });
    const sender = new FrameSender(host, new StampConverter(), Promise.resolve(buffer));
    for (let i = 0; i < 3; i++) await sender.send(canvas);
    expect(seen).toEqual([
      [0, 1],
      [1, 2],
      [0, 3],
    ]);
    expect(sender.road).toBe("shared buffer");
  });

  it("keeps the slot when frame_ready fails, and can send again", async () => {
    let fail = true;
    const host = new FakeHost().on("frame_ready", () => {
      if (fail) throw new Error("no frame buffer yet");
      return null;
    });
    const sender = new FrameSender(host, new StampConverter(), Promise.resolve(new ArrayBuffer(2 * NV12_BYTES)));
    await expect(sender.send(canvas)).rejects.toThrow("no frame buffer yet");
    fail = false;
    await sender.send(canvas);
    expect(host.argsOf("frame_ready")).toEqual([{ slot: 0 }, { slot: 0 }]);
  });

  it("without a shared buffer posts the NV12 bytes to the frame scheme", async () => {
    const posts: { url: string; init: RequestInit }[] = [];
    const sender = new FrameSender(new FakeHost(), new StampConverter(), Promise.resolve(null), async (url, init) => {
      posts.push({ url, init });
      return { ok: true, status: 200 };
    });
    const times = await sender.send(canvas);
    await sender.send(canvas);
    expect(posts.map((p) => [p.url, p.init.method])).toEqual([
      ["http://qvframe.localhost:9/frame", "POST"],
      ["http://qvframe.localhost:9/frame", "POST"],
    ]);
    // A Blob body (a typed array costs the browser hundreds of milliseconds a picture), holding
    // each picture as it was when sent even though the converter reuses its output.
    const bodies = await Promise.all(
      posts.map(async (p) => {
        expect(p.init.body).toBeInstanceOf(Blob);
        return new Uint8Array(await (p.init.body as Blob).arrayBuffer());
      }),
    );
    expect(bodies.map((b) => [b.length, b[0], b[NV12_BYTES - 1]])).toEqual([
      [NV12_BYTES, 1, 1],
      [NV12_BYTES, 2, 2],
    ]);
    expect(times).toMatchObject({ uploadMs: 1, readMs: 2 });
    expect(sender.road).toBe("frame scheme");
  });

  it("rejects when the frame scheme refuses the picture", async () => {
    const sender = new FrameSender(new FakeHost(), new StampConverter(), Promise.resolve(null), async () => ({
      ok: false,
      status: 400,
    }));
    await expect(sender.send(canvas)).rejects.toThrow("400");
  });

  it("drops a picture that comes while one is being handed over", async () => {
    let release!: () => void;
    const converter = new StampConverter();
    const host = new FakeHost().on("frame_ready", () => new Promise<null>((r) => (release = () => r(null))));
    const sender = new FrameSender(host, converter, Promise.resolve(new ArrayBuffer(2 * NV12_BYTES)));
    const first = sender.send(canvas);
    await vi.advanceTimersByTimeAsync(0);
    await expect(sender.send(canvas)).resolves.toBeNull();
    release();
    await expect(first).resolves.not.toBeNull();
    expect(converter.stamp).toBe(1);
  });
});
