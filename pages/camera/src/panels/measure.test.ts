import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { DecodedPicture } from "../pipeline/picture_decode";
import { MEASURE_DECODE_MS, measurePicture, type MeasureDeps } from "./measure";

// A 100x50 picture whose visible part is the box (10, 5, 40, 20), decoded at half its size.
const decoded = (): DecodedPicture => ({ natural: [100, 50], bitmap: { width: 50, height: 25, close() {} } as ImageBitmap });

class FakeCanvas {
  constructor(
    private readonly w: number,
    private readonly h: number,
  ) {}
  getContext() {
    const { w, h } = this;
    return {
      drawImage() {},
      getImageData() {
        const data = new Uint8ClampedArray(w * h * 4);
        for (let y = 2; y < 12; y++) for (let x = 5; x < 25; x++) data[(y * w + x) * 4 + 3] = 255;
        return { data };
      },
    };
  }
}

const FULL = "/props/official/Alphabet/A capital.webp";
const PREVIEW = "/previews/props/official/Alphabet/A capital.webp";

describe("measuring a prop picture", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.stubGlobal("OffscreenCanvas", FakeCanvas);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  /** Deps whose fetches and decodes wait until the test lets them go. */
  function held() {
    const asked: string[] = [];
    const fetches = new Map<string, { init: RequestInit; answer: (b: Blob) => void }>();
    let decode: ((d: DecodedPicture) => void) | null = null;
    const deps: MeasureDeps = {
      bytes: (url, init) =>
        new Promise((resolve, reject) => {
          asked.push(url);
          fetches.set(url, { init, answer: resolve });
          init.signal?.addEventListener("abort", () => reject(new Error("aborted")));
        }),
      decode: () => new Promise((resolve) => (decode = resolve)),
    };
    return { deps, asked, fetches, decoded: () => decode };
  }

  it("a slow decode of bytes already here still measures the full picture, never the preview", async () => {
    const { deps, asked, fetches, decoded: decoding } = held();
    const measuring = measurePicture("/props/official/Alphabet/A capital.png", 3000, { contentBase: "" }, deps);
    fetches.get(FULL)!.answer(new Blob(["x"]));
    await vi.waitFor(() => expect(decoding()).not.toBeNull());
    // The computer is busy: the decode ends long after the load's 3 s.
    await vi.advanceTimersByTimeAsync(10_000);
    decoding()!(decoded());
    expect(await measuring).toEqual({ natural: [100, 50], bounds: { x: 10, y: 4, w: 40, h: 20 } });
    expect(asked).toEqual([FULL]);
  });

  it("bytes that do not come in 3 s are given up, and the preview measures the picture once", async () => {
    const { deps, asked, fetches, decoded: decoding } = held();
    const measuring = measurePicture("/props/official/Alphabet/A capital.png", 3000, { contentBase: "" }, deps);
    await vi.advanceTimersByTimeAsync(2999);
    expect(fetches.get(FULL)!.init.signal!.aborted).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(fetches.get(FULL)!.init.signal!.aborted).toBe(true);
    await vi.waitFor(() => expect(asked).toEqual([FULL, PREVIEW]));
    fetches.get(PREVIEW)!.answer(new Blob(["x"]));
    await vi.waitFor(() => expect(decoding()).not.toBeNull());
    decoding()!(decoded());
    expect((await measuring)?.natural).toEqual([100, 50]);
  });

  it("a teacher's own picture has no preview: bytes that never come measure nothing", async () => {
    const { deps, asked } = held();
    const measuring = measurePicture("file:///own/cat.png", 3000, { contentBase: "" }, deps);
    await vi.advanceTimersByTimeAsync(3000);
    expect(await measuring).toBeNull();
    expect(asked).toHaveLength(1);
  });

  it("a drawing that never comes is given up at its limit: her click goes on, and one that comes after is let go", async () => {
    const { deps, fetches, decoded: decoding } = held();
    const measuring = measurePicture("file:///own/third.svg", 3000, { contentBase: "" }, deps);
    fetches.get("file:///own/third.svg")!.answer(new Blob(["<svg/>"]));
    await vi.advanceTimersByTimeAsync(0);
    expect(decoding()).not.toBeNull();
    let answered = false;
    void measuring.then(() => (answered = true));
    await vi.advanceTimersByTimeAsync(MEASURE_DECODE_MS - 1);
    expect(answered).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(await measuring).toBeNull();
    const late = decoded();
    const close = vi.spyOn(late.bitmap, "close");
    decoding()!(late);
    await vi.waitFor(() => expect(close).toHaveBeenCalled());
  });
});
