import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fakeAnswer } from "../../../shared/answers";
import { NV12_BYTES, NV12_LUMA_BYTES } from "../pipeline/nv12_math";
import { COLOURS, colourLine, i420Of, rgbAt } from "./colortest";
import { summarise, statsLine, type FromWorker, type Stats } from "./messages";
import { LineLog, runSpike } from "./spike_page";

type Host = Parameters<typeof runSpike>[0]["host"];

/** A host that notes every command it is asked; the report is answered with nothing, as the program does. */
function recordingHost(calls: { command: string; args: unknown }[]): Host {
  return {
    invoke: async <T,>(command: string, args?: unknown) => {
      calls.push({ command, args });
      if (command !== "spike_report") throw new Error(`the test host has no answer for ${command}`);
      return fakeAnswer(command, null) as T;
    },
    listen: () => () => {},
    emit: async () => {},
    schemeUrl: (s, p) => `http://${s}.localhost${p}`,
  };
}

const rec = (frames: number, dropped: number, convertMs: number, sendMs: number, seconds = 1): Stats => ({
  frames,
  dropped,
  convertMs,
  sendMs,
  seconds,
});

describe("the report", () => {
  it("leaves out the first two records and averages the rest per second", () => {
    const r = summarise([rec(1, 9, 99, 99), rec(2, 9, 99, 99), rec(30, 2, 4, 10), rec(20, 0, 2, 6, 0.5)], "protocol", "cam", {
      totalMs: 500,
      calls: 5,
    });
    expect(r).toEqual({ transport: "protocol", camera: "cam", fps: 35, droppedPerSec: 1, convertMs: 3, sendMs: 8 });
  });

  it("takes the page's own call time per call for transport main", () => {
    expect(summarise([rec(1, 0, 1, 0), rec(1, 0, 1, 0), rec(30, 0, 1, 0)], "main", "c", { totalMs: 90, calls: 30 }).sendMs).toBe(3);
    expect(summarise([], "main", "c", { totalMs: 0, calls: 0 }).sendMs).toBe(0);
  });

  it("gives 0 for every mean with fewer than three records", () => {
    const r = summarise([rec(30, 1, 2, 3), rec(30, 1, 2, 3)], "protocol", "c", { totalMs: 0, calls: 0 });
    expect([r.fps, r.droppedPerSec, r.convertMs, r.sendMs]).toEqual([0, 0, 0, 0]);
  });

  it("prints a stats line with one and two decimals", () => {
    expect(statsLine(rec(59, 3, 1.234, 0.5, 2))).toBe("fps 29.5 drop 3 convert 1.23ms send 0.50ms");
  });
});

describe("the colour test's arithmetic", () => {
  it.each(COLOURS)("%s survives I420 values and the integer way back within 2 levels", (_name, rgb) => {
    const [y, u, v] = i420Of(rgb);
    const nv12 = new Uint8Array(NV12_BYTES).fill(y, 0, NV12_LUMA_BYTES);
    for (let i = NV12_LUMA_BYTES; i < NV12_BYTES; i += 2) [nv12[i], nv12[i + 1]] = [u, v];
    const got = rgbAt(nv12, 640, 360);
    expect(colourLine("x", "canvas", rgb, got).diff).toBeLessThanOrEqual(2);
  });

  it("lines up names and sources", () => {
    expect(colourLine("red", "i420", [255, 0, 0], [250, 3, 0]).line).toBe("red   i420   want 255,0,0 got 250,3,0 diff 5");
  });
});

describe("the transport page", () => {
  it("logs failed: <error> and reports the error when there is no webcam, keeping 13 lines", async () => {
    const calls: { command: string; args: unknown }[] = [];
    const log = new LineLog(13);
    for (let i = 0; i < 20; i++) log.add(`old ${i}`);
    const run = runSpike({
      host: recordingHost(calls),
      env: { spikeTransport: "main", spikeSeconds: 1 },
      log: log.add,
      makeWorker: () => ({ terminate() {}, postMessage() {} }) as unknown as Worker,
      media: {
        enumerateDevices: async () => [],
        getUserMedia: async () => {
          throw new DOMException("Requested device not found", "NotFoundError");
        },
      } as unknown as MediaDevices,
    });
    await run.done;
    expect(log.lines).toHaveLength(13);
    expect(log.lines.slice(-2)).toEqual(["starting…", "failed: Requested device not found"]);
    expect(calls).toEqual([{ command: "spike_report", args: { report: '{"error":"Requested device not found"}' } }]);
  });

  describe("with a webcam", () => {
    const track = { label: "Cam", getSettings: () => ({ width: 1280, height: 720, frameRate: 30 }), stop() {} };
    const media = {
      enumerateDevices: async () => [{ kind: "videoinput" }],
      getUserMedia: async () => ({ getVideoTracks: () => [track], getTracks: () => [track] }),
    } as unknown as MediaDevices;
    const g = globalThis as unknown as Record<string, unknown>;
    beforeEach(() => {
      g.MediaStreamTrackProcessor = class {
        readable = {};
      };
    });
    afterEach(() => {
      delete g.MediaStreamTrackProcessor;
    });

    // A worker whose start answers with the given messages.
    const run = (answers: FromWorker[]) => {
      const calls: { command: string; args: unknown }[] = [];
      const lines: string[] = [];
      const worker = {
        onmessage: null as ((e: MessageEvent<FromWorker>) => void) | null,
        terminate() {},
        postMessage(m: { type: string }) {
          if (m.type === "start") for (const a of answers) this.onmessage?.({ data: a } as MessageEvent<FromWorker>);
        },
      };
      const done = runSpike({
        host: recordingHost(calls),
        env: { spikeTransport: "protocol", spikeSeconds: 1 },
        log: (l) => lines.push(l),
        makeWorker: () => worker as unknown as Worker,
        media,
        sleep: async () => {},
      }).done;
      return done.then(() => ({ calls, lines }));
    };

    it("reports a worker that failed before measuring anything as the run's failure", async () => {
      const { calls, lines } = await run([{ type: "error", message: "WebGL2 is not available" }]);
      expect(lines.slice(-2)).toEqual(["error: WebGL2 is not available", "failed: WebGL2 is not available"]);
      expect(calls).toEqual([{ command: "spike_report", args: { report: '{"error":"WebGL2 is not available"}' } }]);
    });

    it("still reports the measurements when a send failed along the way", async () => {
      const stats = { frames: 30, dropped: 0, convertMs: 1, sendMs: 2, seconds: 1 };
      const { calls } = await run([
        { type: "error", message: "the frame scheme answered 500" },
        ...[1, 2, 3].map(() => ({ type: "stats" as const, stats })),
      ]);
      expect(JSON.parse(String((calls[0].args as { report: string }).report))).toMatchObject({ transport: "protocol", fps: 30, sendMs: 2 });
    });
  });
});
