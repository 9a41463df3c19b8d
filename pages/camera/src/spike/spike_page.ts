// The frame transport test page: the webcam's pictures go to a worker that converts them and
// hands them over for a fixed time; the page then reports rate, drops and timings.

import type { PageEnv } from "../env";
import { errorText, type Host } from "../host";
import { summarise, statsLine, type FromWorker, type Stats, type Transport } from "./messages";

declare class MediaStreamTrackProcessor {
  constructor(init: { track: MediaStreamTrack; maxBufferSize?: number });
  readonly readable: ReadableStream<VideoFrame>;
}

/** The latest lines of a developer page's screen. */
export class LineLog {
  lines: string[] = [];
  private listeners = new Set<() => void>();
  constructor(private readonly keep = Infinity) {}
  add = (line: string) => {
    this.lines = [...this.lines, line].slice(-this.keep);
    for (const l of this.listeners) l();
  };
  subscribe = (fn: () => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
}

export interface SpikeDeps {
  host: Host;
  env: Pick<PageEnv, "spikeTransport" | "spikeSeconds">;
  log: (line: string) => void;
  makeWorker?: () => Worker;
  media?: MediaDevices;
  sleep?: (ms: number) => Promise<void>;
}

// A DOMException (no webcam, permission refused) is not an Error everywhere: take its message.
const failure = (e: unknown) =>
  e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string"
    ? (e as { message: string }).message
    : errorText(e);

const frameWorker = () => new Worker(new URL("./frame_worker.ts", import.meta.url), { type: "module" });

/** Runs the test once; answers the function that ends it early (leaving the page). */
export function runSpike(deps: SpikeDeps): { done: Promise<void>; leave: () => void } {
  const { host, log } = deps;
  const sleep = deps.sleep ?? ((ms: number) => new Promise<void>((r) => setTimeout(r, ms)));
  const transport: Transport = deps.env.spikeTransport === "main" ? "main" : "protocol";
  let stream: MediaStream | null = null;
  let worker: Worker | null = null;
  const stopWebcam = () => stream?.getTracks().forEach((t) => t.stop());

  const done = (async () => {
    log("starting…");
    try {
      worker = (deps.makeWorker ?? frameWorker)();
      const media = deps.media ?? navigator.mediaDevices;
      const inputs = (await media.enumerateDevices()).filter((d) => d.kind === "videoinput").length;
      stream = await media.getUserMedia({ video: { width: 1280, height: 720, frameRate: 30 }, audio: false });
      const track = stream.getVideoTracks()[0];
      if (!track) throw new Error("the webcam gave no video track");
      const s = track.getSettings();
      const camera = `${track.label} ${s.width}x${s.height}@${s.frameRate}`;
      log(`camera: ${camera} (of ${inputs})`);

      const records: Stats[] = [];
      const ipc = { totalMs: 0, calls: 0 };
      let workerError: string | null = null;
      worker.onmessage = (e: MessageEvent<FromWorker>) => {
        const m = e.data;
        if (m.type === "stats") {
          records.push(m.stats);
          log(statsLine(m.stats));
        } else if (m.type === "frame") {
          const t0 = performance.now();
          // As a Blob: a large typed-array body is slow in the browser and has brought it down.
          void host.invokeRaw?.("push_frame_ipc", new Blob([m.buffer])).then(
            () => {
              ipc.totalMs += performance.now() - t0;
              ipc.calls++;
            },
            (err) => log(`error: ${errorText(err)}`),
          );
        } else if (m.type === "error") {
          workerError ??= m.message;
          log(`error: ${m.message}`);
        }
      };
      worker.onerror = (e) => {
        workerError ??= e.message;
        log(`error: ${e.message}`);
      };
      const processor = new MediaStreamTrackProcessor({ track, maxBufferSize: 1 });
      const readable = processor.readable;
      worker.postMessage({ type: "start", readable, transport, frameUrl: host.schemeUrl("qvframe", "/frame") }, [
        readable as unknown as Transferable,
      ]);
      await sleep(deps.env.spikeSeconds * 1000);
      worker.postMessage({ type: "stop" });
      // A worker that failed before its first second measured nothing: that is the run's failure,
      // not a report of 0 frames a second.
      if (records.length === 0 && workerError !== null) throw new Error(workerError);
      const report = summarise(records, transport, camera, ipc);
      const text = JSON.stringify(report);
      log(text);
      await host.invoke("spike_report", { report: text });
    } catch (e) {
      const error = failure(e);
      log(`failed: ${error}`);
      await host.invoke("spike_report", { report: JSON.stringify({ error }) }).catch(() => {});
    } finally {
      stopWebcam();
    }
  })();
  return {
    done,
    leave: () => {
      worker?.terminate();
      stopWebcam();
    },
  };
}
