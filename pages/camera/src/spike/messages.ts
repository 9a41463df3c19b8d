// The frame transport test: messages between its page and its worker, and the report it sends.

export type Transport = "protocol" | "main";

export interface StartMessage {
  type: "start";
  /** The webcam's pictures, transferred from the page. */
  readable: ReadableStream<VideoFrame>;
  transport: Transport;
  mirror?: boolean;
  /** The frame scheme's "/frame" address (a worker has no page environment of its own). */
  frameUrl: string;
}

export type ToWorker = StartMessage | { type: "stop" };

export interface Stats {
  frames: number;
  dropped: number;
  convertMs: number;
  sendMs: number;
  seconds: number;
}

export type FromWorker =
  | { type: "stats"; stats: Stats }
  | { type: "frame"; buffer: ArrayBuffer; capturedAt: number }
  | { type: "error"; message: string };

export interface SpikeReport {
  transport: Transport;
  camera: string;
  fps: number;
  droppedPerSec: number;
  convertMs: number;
  sendMs: number;
}

const mean = (values: number[]) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : 0);

/**
 * The report over the stats records, the first two (the webcam warming up) left out. With
 * transport "main" the send time is the page's own `push_frame_ipc` time per call.
 */
export function summarise(
  records: Stats[],
  transport: Transport,
  camera: string,
  ipc: { totalMs: number; calls: number },
): SpikeReport {
  const kept = records.slice(2);
  const perSecond = (n: (s: Stats) => number) => mean(kept.map((s) => (s.seconds > 0 ? n(s) / s.seconds : 0)));
  return {
    transport,
    camera,
    fps: perSecond((s) => s.frames),
    droppedPerSec: perSecond((s) => s.dropped),
    convertMs: mean(kept.map((s) => s.convertMs)),
    sendMs: transport === "protocol" ? mean(kept.map((s) => s.sendMs)) : ipc.totalMs / Math.max(1, ipc.calls),
  };
}

export const statsLine = (s: Stats) =>
  `fps ${(s.seconds > 0 ? s.frames / s.seconds : 0).toFixed(1)} drop ${s.dropped} convert ${s.convertMs.toFixed(2)}ms send ${s.sendMs.toFixed(2)}ms`;
