import { afterEach, describe, expect, it, vi } from "vitest";
import { fakeAnswer, offShape } from "../../../shared/answers";
import type { Host } from "../host";
import { SegmenterLoader } from "./cutout";
import { askCutoutBuffer, MASK_BYTES, NativeCutout, PICTURE_BYTES, type SharedBufferEvent } from "./native_cutout";
import { PresenceTracker } from "./picture_loop";

const FRAME = { displayWidth: 1280, displayHeight: 720, timestamp: 5 };
const RECT = { x: 0, y: 0, w: 1280, h: 720 };

/** A client over a fake host whose `cutout_run` answers from a list; the buffer's mask area holds 0.25 everywhere. */
function client(answers: (() => unknown)[], copyFails: () => string | null = () => null) {
  const buffer = new ArrayBuffer(MASK_BYTES + PICTURE_BYTES);
  new Float32Array(buffer, 0, MASK_BYTES / 4).fill(0.25);
  // Bytes just after the mask area: a read past it would pick these up.
  new Float32Array(buffer, MASK_BYTES, 16).fill(9);
  const calls: unknown[] = [];
  const host = {
    invoke: async (command: string, args?: unknown) => {
      calls.push({ command, args });
      const next = answers.shift();
      if (!next) throw new Error("no answer");
      return fakeAnswer(command, await next());
    },
  } as unknown as Host;
  let closed = 0;
  let t = 0;
  const native = new NativeCutout({
    host,
    buffer: async () => buffer,
    now: () => (t += 1),
    surface: {
      drawFrame: () => {},
      videoFrame: () => ({
        format: "BGRX",
        copyTo: async () => {
          const fault = copyFails();
          if (fault) throw new Error(fault);
          return [{ offset: 0, stride: 1024 }];
        },
        close: () => void closed++,
      }),
    },
  });
  return { native, calls, closed: () => closed };
}

const ok = (w = 256, h = 144) => () => ({ device: "cpu", model: "balanced", mask_w: w, mask_h: h, prep_ms: 1.5, model_ms: 3 });

describe("the native cut-out client", () => {
  it("sends the picture's layout and takes the mask out of the buffer once", async () => {
    const { native, calls, closed } = client([ok()]);
    const mask = await native.submit(FRAME, RECT, "balanced", "auto");
    expect(calls).toEqual([
      {
        command: "cutout_run",
        args: { picture: { format: "BGRX", width: 256, height: 144, planes: [[0, 1024]], letterbox: true }, model: "balanced", device: "auto" },
      },
    ]);
    expect(mask?.length).toBe(256 * 144);
    expect(mask?.every((v) => v === 0.25)).toBe(true);
    expect(native.last).toMatchObject({ device: "cpu", model: "balanced", prepMs: 1.5, modelMs: 3 });
    expect(native.take()).toBe(mask);
    expect(native.take()).toBeNull();
    expect(closed()).toBe(1);
    expect(native.busy).toBe(false);
  });

  it("forgets its last answer with the matte, and an answer still on its way then", async () => {
    let answer = () => {};
    const { native, calls } = client([ok(), () => new Promise<void>((r) => (answer = r)).then(ok()), ok()]);
    await native.submit(FRAME, RECT, "balanced", "auto");
    native.forget();
    expect(native.take()).toBeNull();
    const late = native.submit(FRAME, RECT, "balanced", "auto");
    await vi.waitFor(() => expect(calls).toHaveLength(2));
    native.forget();
    answer();
    expect(await late).toBeNull();
    expect(native.take()).toBeNull();
    const mask = await native.submit(FRAME, RECT, "balanced", "auto");
    expect(mask).not.toBeNull();
    expect(native.take()).toBe(mask);
  });

  it("answers null at once while busy", async () => {
    const { native } = client([ok(), ok()]);
    const first = native.submit(FRAME, RECT, "balanced", "cpu");
    expect(native.submit(FRAME, RECT, "balanced", "cpu")).toBeNull();
    await first;
  });

  it("skips seven copy failures in a row and stops the road at the eighth", async () => {
    const copy = "Failed to execute 'copyTo' on 'VideoFrame': frame closed";
    const { native, closed } = client([], () => copy);
    for (let i = 0; i < 7; i++) {
      expect(await native.submit(FRAME, RECT, "balanced", "auto")).toBeNull();
      expect(native.failed).toBeNull();
    }
    expect(native.skipped).toBe(7);
    await native.submit(FRAME, RECT, "balanced", "auto");
    expect(native.failed).toBe(copy);
    expect(native.submit(FRAME, RECT, "balanced", "auto")).toBeNull();
    expect(closed()).toBe(8);
  });

  it("ends the road on any other failure", async () => {
    const { native } = client([
      () => {
        throw "engine folder not set";
      },
    ]);
    await native.submit(FRAME, RECT, "balanced", "auto");
    expect(native.failed).toBe("engine folder not set");
  });

  it.each([
    ["an oversize mask", ok(256, 257)],
    ["a negative size", () => offShape(ok(-256, 144)())],
    ["a fractional size", () => offShape(ok(25.5, 144)())],
    ["no size", () => offShape({ device: "cpu" })],
  ])("refuses %s without reading beyond the mask area", async (_, answer) => {
    const { native } = client([answer]);
    expect(await native.submit(FRAME, RECT, "balanced", "auto")).toBeNull();
    expect(native.failed).toMatch(/does not fit its area$/);
    expect(native.take()).toBeNull();
  });
});

describe("the cut-out buffer question", () => {
  const timers = { setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms), clearTimeout: (h: unknown) => clearTimeout(h as number) };

  it("takes a large enough buffer of our kind, and nothing without the web view", async () => {
    const listeners: ((e: SharedBufferEvent) => void)[] = [];
    const webview = { addEventListener: (_: string, fn: (e: SharedBufferEvent) => void) => listeners.push(fn), removeEventListener: () => {} };
    const big = new ArrayBuffer(MASK_BYTES + PICTURE_BYTES);
    const host = {
      invoke: async (command: string) => {
        listeners.forEach((l) => l({ additionalData: { kind: "qvcam-frame" }, getBuffer: () => new ArrayBuffer(8) }));
        listeners.forEach((l) => l({ additionalData: { kind: "qvcam-cutout" }, getBuffer: () => big }));
        return fakeAnswer(command, null);
      },
    } as unknown as Host;
    expect(await askCutoutBuffer(host, webview, timers)).toBe(big);
    expect(await askCutoutBuffer(host, null, timers)).toBeNull();
    const refusing = { invoke: () => Promise.reject("no cut-out engine") } as unknown as Host;
    expect(await askCutoutBuffer(refusing, webview, timers)).toBeNull();
  });
});

describe("the segmenter loader", () => {
  it("asks a failing model again on a later picture, one load at a time, and logs a repeated failure once", async () => {
    let now = 0;
    let asked = 0;
    const lines: string[] = [];
    const loader = new SegmenterLoader(
      {
        createSegmenter: async (model) => {
          asked++;
          if (model.includes("multiclass")) throw new Error("404 not found");
          return { segmentForVideo: () => ({ close: () => {} }) };
        },
      },
      (p) => p,
      (l) => lines.push(l),
      () => now,
      () => "GPU",
    );
    const settle = () => new Promise((r) => setTimeout(r, 0));
    // Pictures while the load runs ask nothing more.
    loader.load("best");
    loader.load("best");
    expect(asked).toBe(1);
    await settle();
    for (let i = 0; i < 3; i++) {
      loader.load("best");
      await settle();
      now += 33;
    }
    expect(asked).toBe(4);
    expect(loader.get("best")).toBeNull();
    expect(lines).toEqual(["automatic cut-out: best model failed to load: 404 not found"]);
    loader.load("fast");
    loader.load("lightest");
    await settle();
    expect(asked).toBe(5);
    expect(loader.get("lightest")).toBe(loader.get("fast"));
    expect(lines[1]).toBe("automatic cut-out: fast model ready in 0 ms (asked for the graphics chip)");
  });
});

describe("presence", () => {
  it("calls a person back once after 6 s away and 1 s back, and not again within 30 s", () => {
    const p = new PresenceTracker();
    const run = (from: number, to: number, presence: number) => {
      let back = 0;
      for (let t = from; t <= to; t += 100) if (p.update(presence, t, true)) back++;
      return back;
    };
    expect(run(0, 5000, 0.3)).toBe(0);
    expect(run(5100, 11_200, 0)).toBe(0);
    expect(run(11_300, 13_000, 0.3)).toBe(1);
    expect(run(13_100, 20_000, 0)).toBe(0);
    expect(run(20_100, 22_000, 0.3)).toBe(0);
    // Not live (frozen or paused): forgotten.
    expect(p.update(0, 60_000, false)).toBe(false);
  });

  it("takes the first seconds before the first mask or face check for nobody, but not for away", () => {
    const p = new PresenceTracker();
    let back = 0;
    for (let t = 0; t <= 5900; t += 100) if (p.update(0, t, true)) back++;
    for (let t = 6000; t <= 9000; t += 100) if (p.update(0.3, t, true)) back++;
    expect(back).toBe(0);
  });
});

describe("the native cut-out client without shared buffers", () => {
  /** A client whose pictures go to a fake `qvcutout` scheme. */
  function posting(reply: (header: string, body: Uint8Array) => { status: number; result: string | null; body: ArrayBuffer }) {
    const posts: { url: string; args: unknown; bytes: number }[] = [];
    const host = { invoke: async () => Promise.reject(new Error("no command expected")), schemeUrl: (s: string, p: string) => `http://${s}.localhost:9${p}` } as unknown as Host;
    const native = new NativeCutout({
      host,
      buffer: async () => null,
      now: () => 0,
      surface: {
        drawFrame: () => {},
        videoFrame: () => ({ format: "RGBX", copyTo: async () => [{ offset: 0, stride: 1024 }], close: () => {} }),
      },
      post: async (url, header, body) => {
        posts.push({ url, args: JSON.parse(decodeURIComponent(header)), bytes: body.length });
        return reply(header, body);
      },
    });
    return { native, posts };
  }
  const maskOf = (n: number, v: number) => new Float32Array(n).fill(v).buffer;

  it("posts the picture area and takes the mask from the answer", async () => {
    const { native, posts } = posting(() => ({ status: 200, result: JSON.stringify(ok()()), body: maskOf(256 * 144, 0.75) }));
    const mask = await native.submit(FRAME, RECT, "balanced", "auto");
    expect(posts).toEqual([
      {
        url: "http://qvcutout.localhost:9/run",
        args: { picture: { format: "RGBX", width: 256, height: 144, planes: [[0, 1024]], letterbox: true }, model: "balanced", device: "auto" },
        bytes: 1024 * 144,
      },
    ]);
    expect(mask?.length).toBe(256 * 144);
    expect(mask?.every((v) => v === 0.75)).toBe(true);
    expect(native.failed).toBeNull();
  });

  it.each([
    ["a mask shorter than its size says", { status: 200, result: JSON.stringify(ok()()), body: maskOf(100, 1) }, "answered 400 mask bytes for a 256x144 mask"],
    ["a mask longer than its size says", { status: 200, result: JSON.stringify(ok(16, 9)()), body: maskOf(256 * 144, 1) }, "answered 147456 mask bytes for a 16x9 mask"],
    ["the engine's own text", { status: 422, result: null, body: new TextEncoder().encode("no native engine works on this PC").buffer as ArrayBuffer }, "no native engine works on this PC"],
  ])("ends its road on %s", async (_, answer, text) => {
    const { native } = posting(() => answer);
    expect(await native.submit(FRAME, RECT, "balanced", "cpu")).toBeNull();
    expect(native.failed).toContain(text);
    expect(native.submit(FRAME, RECT, "balanced", "cpu")).toBeNull();
  });

  // The header carries the record `cutout_run` answers: it is held to the same description.
  it.each([
    ["a size as text", JSON.stringify({ ...ok()(), mask_w: "256" }), "at answer.mask_w: Invalid input: expected number, received string"],
    ["a key the record does not have", JSON.stringify({ ...ok()(), mask: 1 }), 'at answer: Unrecognized key: "mask"'],
    ["an unknown engine", JSON.stringify({ ...ok()(), device: "npu" }), "at answer.device:"],
    ["no record at all", null, "at answer: Invalid input: expected object, received null"],
  ])("refuses under test a record with %s, naming the place", async (_, result, place) => {
    const { native } = posting(() => ({ status: 200, result, body: maskOf(256 * 144, 1) }));
    expect(await native.submit(FRAME, RECT, "balanced", "cpu")).toBeNull();
    expect(native.failed).toContain(`the answer of cutout_run has the wrong shape ${place}`);
    expect(native.take()).toBeNull();
  });

  describe("in use", () => {
    afterEach(() => {
      vi.unstubAllEnvs();
      vi.unstubAllGlobals();
      delete window.__QVCAM_ENV;
    });

    it("logs a record of the wrong shape once and takes its mask as the sizes allow", async () => {
      vi.stubEnv("MODE", "production");
      window.__QVCAM_ENV = { port: 7, invokeKey: "k" };
      const fetch = vi.fn(async () => new Response("null", { headers: { "content-type": "application/json" } }));
      vi.stubGlobal("fetch", fetch);
      const { native } = posting(() => ({ status: 200, result: JSON.stringify({ ...ok()(), mask: 1 }), body: maskOf(256 * 144, 0.5) }));
      for (let i = 0; i < 2; i++) expect((await native.submit(FRAME, RECT, "balanced", "cpu"))?.[0]).toBe(0.5);
      expect(native.failed).toBeNull();
      const logged = fetch.mock.calls.map((c) => c as unknown as [string, RequestInit]).filter(([url]) => url.endsWith("/log_event"));
      expect(logged.map(([, init]) => JSON.parse(String(init.body)).text)).toEqual(['the answer of cutout_run has the wrong shape at answer: Unrecognized key: "mask"']);
    });
  });
});
