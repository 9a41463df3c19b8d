// The frame transport test's worker: converts each webcam picture to NV12 on an off-screen
// WebGL2 canvas and hands it over by the chosen transport, reporting about once a second.

import { Nv12Converter } from "../pipeline/nv12_converter";
import { TARGET_HEIGHT, TARGET_WIDTH } from "../pipeline/nv12_math";
import type { FromWorker, StartMessage, ToWorker } from "./messages";

const post = (m: FromWorker, transfer: Transferable[] = []) => (self as unknown as Worker).postMessage(m, transfer);

let reader: ReadableStreamDefaultReader<VideoFrame> | null = null;
let stopped = false;

async function run(start: StartMessage) {
  const converter = new Nv12Converter(() => new OffscreenCanvas(TARGET_WIDTH, TARGET_HEIGHT));
  reader = start.readable.getReader();
  let frames = 0;
  let dropped = 0;
  let convertTotal = 0;
  let sendTotal = 0;
  let inFlight = false;
  let since = performance.now();
  while (!stopped) {
    const { value: frame, done } = await reader.read();
    if (done || !frame) break;
    // One POST at a time: a picture arriving meanwhile is dropped, never queued.
    if (inFlight) {
      frame.close();
      dropped++;
      continue;
    }
    const t0 = performance.now();
    let bytes: Uint8Array;
    try {
      bytes = converter.convert(frame, frame.displayWidth, frame.displayHeight, !!start.mirror);
    } finally {
      frame.close();
    }
    convertTotal += performance.now() - t0;
    if (start.transport === "protocol") {
      inFlight = true;
      const sentAt = performance.now();
      fetch(start.frameUrl, {
        method: "POST",
        headers: { "content-type": "application/octet-stream" },
        body: new Blob([bytes as Uint8Array<ArrayBuffer>]),
      })
        .then((r) => {
          if (!r.ok) throw new Error(`the frame scheme answered ${r.status}`);
        })
        .catch((e) => post({ type: "error", message: e instanceof Error ? e.message : String(e) }))
        .finally(() => {
          sendTotal += performance.now() - sentAt;
          inFlight = false;
        });
    } else {
      const copy = bytes.slice().buffer;
      post({ type: "frame", buffer: copy, capturedAt: performance.now() }, [copy]);
    }
    frames++;
    const now = performance.now();
    if (now - since >= 1000) {
      post({
        type: "stats",
        stats: { frames, dropped, convertMs: convertTotal / frames, sendMs: sendTotal / frames, seconds: (now - since) / 1000 },
      });
      frames = dropped = convertTotal = sendTotal = 0;
      since = now;
    }
  }
}

self.onmessage = (e: MessageEvent<ToWorker>) => {
  const m = e.data;
  if (m.type === "start") {
    stopped = false;
    run(m).catch((err) => post({ type: "error", message: err instanceof Error ? err.message : String(err) }));
  } else if (m.type === "stop") {
    stopped = true;
    void reader?.cancel().catch(() => {});
  }
};
