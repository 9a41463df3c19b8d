import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { fakeAnswer } from "../../../shared/answers";
import type { Host } from "../host";
import { startScene } from "../scene/record";
import { AutoCutout, SegmenterLoader } from "./cutout";
import { MASK_BYTES, NativeCutout, PICTURE_BYTES } from "./native_cutout";
import type { PersonMatte } from "./person_matte";
import { PictureLoop, type LoopInputs, type PictureFrame } from "./picture_loop";
import { FakeReader } from "./reader_fake";

// The loop, the cut-out and the engine's client together, with a fake engine on a fake clock: the
// engine's mask carries the number of the picture it was made from, so each drawing shows whether
// the mask lines up with the picture under it.

type Picture = PictureFrame & { id: number; closed: number };

interface Drawing {
  picture: number;
  /** The picture the matte's mask was made from, or null without a matte. */
  mask: number | null;
}

function setup(opts: { lookahead: boolean; engineMs: (picture: number) => number }) {
  const buffer = new ArrayBuffer(MASK_BYTES + PICTURE_BYTES);
  const picture = new Uint8Array(buffer, MASK_BYTES, 4);
  const runs: number[] = [];
  const host = {
    invoke: (command: string) => {
      if (command === "cutout_bench")
        return Promise.resolve(fakeAnswer(command, { runs: [["cpu", "balanced", 12]], problems: [], vc_runtime: true, family: "microsoft", openvino_problem: null, intel_integrated: false }));
      if (command !== "cutout_run") return Promise.reject(new Error(`the test host has no answer for ${command}`));
      // The engine reads the picture now and writes its mask when it answers.
      const id = picture[0];
      runs.push(id);
      return new Promise((resolve) =>
        setTimeout(() => {
          new Float32Array(buffer, 0, 256 * 144).fill(id);
          resolve(fakeAnswer(command, { device: "cpu", model: "balanced", mask_w: 256, mask_h: 144, prep_ms: 1, model_ms: 5 }));
        }, opts.engineMs(id)),
      );
    },
    schemeUrl: () => "",
  } as unknown as Host;
  let small = 0;
  const native = new NativeCutout({
    host,
    buffer: async () => buffer,
    now: () => Date.now(),
    surface: {
      drawFrame: (f) => void (small = (f as Picture).id),
      videoFrame: () => ({
        format: "I420",
        copyTo: async (dest: Uint8Array) => {
          dest[0] = small;
          return [{ offset: 0, stride: 256 }];
        },
        close: () => {},
      }),
    },
  });
  const matte = {
    ready: false,
    presence: 0.5,
    maskOf: null as number | null,
    pictureOf: null as number | null,
    lastMs: 0,
    ownMask: false,
    steps: { input: 0, model: 0, readback: 0, cleanup: 0 },
    runsOn: "CPU",
    reset() {
      this.ready = false;
    },
    updateNative(mask: Float32Array | null, _w: number, _h: number, _l: string, _s: unknown, frame: Picture, own: boolean) {
      this.ownMask = own;
      if (!mask) return this.ready;
      this.maskOf = mask[0];
      this.pictureOf = frame.id;
      this.ready = true;
      return true;
    },
  };
  const lines: string[] = [];
  const log = (l: string) => lines.push(l);
  const loader = new SegmenterLoader({ createSegmenter: () => new Promise(() => {}) }, (p) => p, log, () => Date.now(), () => "CPU");
  const cutout = new AutoCutout({
    host,
    log,
    now: () => Date.now(),
    matte: matte as unknown as PersonMatte,
    native,
    loader,
    forceQuality: "",
    ghostCut: false,
  });
  const drawings: Drawing[] = [];
  const reader = new FakeReader();
  const track = { label: "cam", readyState: "live", getSettings: () => ({}), stop() {} };
  const stream = { getVideoTracks: () => [{ clone: () => track }] } as unknown as MediaStream;
  const input: LoopInputs = {
    paused: false,
    frozen: null,
    pauseScreen: null,
    scene: { ...startScene(), remove: "auto" },
    livePath: null,
    lookBetter: 0,
    preview: null,
    quality: "balanced",
    cutEngine: "auto",
  };
  const loop = new PictureLoop(
    {
      host,
      log,
      compositor: {
        canvas: {} as OffscreenCanvas,
        legacyMatte: false,
        lookBetter: 0,
        draw: (f, _scene, m) => {
          const seen = m as unknown as typeof matte | null;
          drawings.push({ picture: (f as Picture).id, mask: seen ? seen.maskOf : null });
          // The matte was made for the picture it is drawn under.
          if (seen) expect(seen.pictureOf).toBe((f as Picture).id);
        },
        drawBreak: () => true,
        image: () => ({}),
        copyTo: () => {},
        takeKeyNote: () => null,
        takeWornGaps: () => ({ noPicture: 0, noFace: 0, last: "" }),
      },
      sender: { send: async () => ({ convertMs: 1, sendMs: 1, uploadMs: 1, readMs: 1 }) },
      openReader: () => reader,
      stallInfo: () => "",
      now: () => Date.now(),
      timers: { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>) },
      visibility: null,
      onStats: () => {},
      cutout,
      lookahead: opts.lookahead,
    },
    () => input,
  );
  const pictures: Picture[] = [];
  let next = 1;
  async function deliver(count: number, everyMs = 33) {
    for (let i = 0; i < count; i++) {
      const f = { id: next++, displayWidth: 1280, displayHeight: 720, timestamp: 0, closed: 0 } as unknown as Picture;
      f.close = () => void (f.closed += 1);
      pictures.push(f);
      reader.deliver(f);
      await vi.advanceTimersByTimeAsync(everyMs);
    }
  }
  return { loop, cutout, native, stream, input, drawings, pictures, deliver, runs, lines };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the lookahead on the native road", () => {
  it.each([
    // Without it the engine's 25 ms do not fit the wait budget: each picture gets the mask of the one before.
    { lookahead: false, held: 0, lag: 1 },
    // With it each picture waits one picture and gets its own mask.
    { lookahead: true, held: 1, lag: 0 },
  ])("lookahead $lookahead: masks lag $lag picture(s), $held picture(s) held", async ({ lookahead, held, lag }) => {
    const s = setup({ lookahead, engineMs: () => 25 });
    await s.cutout.measure("auto");
    s.loop.setStream(s.stream);
    await s.deliver(20);
    const drawn = s.drawings.map((d) => d.picture);
    const last = s.pictures.length - held;
    expect(drawn.at(-1)).toBe(last);
    expect(new Set(drawn).size).toBe(drawn.length);
    // Past the first pictures every drawing carries the mask made `lag` pictures before it.
    const steady = s.drawings.filter((d) => d.picture >= 4);
    expect(steady.length).toBeGreaterThan(10);
    expect(steady.every((d) => d.mask === d.picture - lag)).toBe(true);
    // Every picture asked the engine once, and none is closed twice; the held one waits open.
    expect(s.runs).toEqual(s.pictures.map((p) => p.id));
    expect(s.pictures.filter((p) => p.closed !== 1).map((p) => p.id)).toEqual(lookahead ? [last + 1] : []);
    s.loop.setStream(null);
    await vi.advanceTimersByTimeAsync(10);
    expect(s.pictures.every((p) => p.closed === 1)).toBe(true);
    s.loop.dispose();
  });

  it("draws nothing for the first held picture and starts only after one picture on the native road", async () => {
    const s = setup({ lookahead: true, engineMs: () => 10 });
    await s.cutout.measure("auto");
    s.loop.setStream(s.stream);
    await s.deliver(2);
    // Picture 1 took the native road as usual (its mask came inside the budget); picture 2 is held.
    expect(s.drawings).toEqual([{ picture: 1, mask: 1 }]);
    await s.deliver(1);
    expect(s.drawings.at(-1)).toEqual({ picture: 2, mask: 2 });
    s.loop.dispose();
  });

  it("lets the held picture go undrawn when the conditions end, and draws the newest again", async () => {
    const s = setup({ lookahead: true, engineMs: () => 20 });
    await s.cutout.measure("auto");
    s.loop.setStream(s.stream);
    await s.deliver(6);
    const held = s.pictures.at(-1)!;
    s.input.scene = { ...s.input.scene, remove: "off" };
    await s.deliver(2);
    expect(held.closed).toBe(1);
    expect(s.drawings.map((d) => d.picture)).not.toContain(held.id);
    expect(s.drawings.at(-1)?.picture).toBe(s.pictures.at(-1)!.id);
    expect(s.pictures.every((p) => p.closed === 1)).toBe(true);
    s.loop.dispose();
  });

  it("stops holding pictures once the engine's average passes 28 ms", async () => {
    const s = setup({ lookahead: true, engineMs: () => 31 });
    await s.cutout.measure("auto");
    s.loop.setStream(s.stream);
    // The first 30 answers warm up; the average counts from the 10th after them.
    await s.deliver(35, 40);
    expect(s.cutout.canLookAhead()).toBe(true);
    expect(s.drawings.at(-1)?.picture).toBe(s.pictures.length - 1);
    await s.deliver(10, 40);
    expect(s.native.averageMs("balanced")).toBeGreaterThan(28);
    expect(s.drawings.at(-1)?.picture).toBe(s.pictures.length);
    expect(s.pictures.every((p) => p.closed === 1)).toBe(true);
    s.loop.dispose();
  });

  it("waits at most 40 ms for a held picture's mask, then draws it with the last mask", async () => {
    const s = setup({ lookahead: true, engineMs: (id) => (id === 5 ? 300 : 15) });
    await s.cutout.measure("auto");
    s.loop.setStream(s.stream);
    await s.deliver(5);
    const before = s.drawings.length;
    // Picture 6 arrives: picture 5 waits for its mask, which comes late.
    await s.deliver(1, 41);
    expect(s.drawings.length).toBe(before + 1);
    expect(s.drawings.at(-1)).toEqual({ picture: 5, mask: 4 });
    // The engine was still busy with picture 5, so picture 6 asked nothing; the road goes on after.
    await s.deliver(12);
    expect(s.runs).not.toContain(6);
    expect(s.drawings.at(-1)).toEqual({ picture: s.pictures.length - 1, mask: s.pictures.length - 1 });
    s.loop.dispose();
  });
});
