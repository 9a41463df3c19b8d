// The steady-quality engine: the browser's own H.264 and AAC encoders at a fixed quantizer,
// written into our fragmented MP4 one fragment (about 2 s) per append.

import { errorText, type Host } from "../host";
import type { Log } from "../page_log";
import { AppendChain, whileMoving } from "./appends";
import type { Sample } from "./fmp4";
import { FragmentCutter } from "./fragments";

export interface WebCodecsParts {
  VideoEncoder: typeof VideoEncoder;
  AudioEncoder: typeof AudioEncoder;
  VideoFrame: typeof VideoFrame;
  AudioData: typeof AudioData;
  /** A reader of the track's pictures or sound. */
  openReader(track: MediaStreamTrack): ReadableStreamDefaultReader<VideoFrame | AudioData>;
}

export interface SteadyStats {
  frames: number;
  dropped: number;
  bytes: number;
  /** Of `bytes`, what the program answered as appended. */
  appended: number;
  /** Of `bytes`, what may be in the file though no answer said so. */
  unsure: number;
  /** Why the last append failed, if one did. */
  appendError: string | null;
  /** Pieces of the end left out of the file: the stop could not wait for them. */
  leftOut: number;
  /** Pictures still in the encoder when the stop could not wait for it: lost from the end. */
  stuck: number;
  videoQueue: number;
  audioQueue: number;
}

export interface SteadyEngine {
  stats: SteadyStats;
  /** Stops, writes the last fragment and waits for the file (each step at most 5 s). */
  stop(): Promise<void>;
}

export interface SteadyOptions {
  host: Host;
  parts: WebCodecsParts;
  video: MediaStream;
  mic: MediaStream | null;
  rel: string;
  quantizer: number;
  onProblem: (text: string) => void;
  /** Told when the microphone's sound had to be left out. */
  onMicNotice: (text: string) => void;
  log: Log;
  now: () => number;
  /** The longest wait of each stop step (5 s). */
  stepMs?: number;
}

export const CODEC = "avc1.64001f";
const MAX_QUEUE = 6;
const KEY_EVERY_US = 2_000_000;
const AUDIO_DURATION_US = 21_333;
export const STOP_STEP_MS = 5000;
export const NO_SOUND_NOTICE =
  "Your microphone's sound could not be recorded, so this recording has no sound. Pick another one in Settings (Microphone for recordings).";

/** A copy of a decoder description, whichever buffer form the encoder gave. */
function bytesOf(d: AllowSharedBufferSource): Uint8Array {
  if (ArrayBuffer.isView(d)) return new Uint8Array(d.buffer, d.byteOffset, d.byteLength).slice();
  return new Uint8Array(d as ArrayBuffer).slice();
}

const mb = (bytes: number) => (bytes / 1_000_000).toFixed(1);

/** Starts the engine, or answers null when this browser cannot (the caller falls back). */
export async function startSteady(o: SteadyOptions): Promise<SteadyEngine | null> {
  const { parts, log, onProblem } = o;
  const track = o.video.getVideoTracks()[0];
  if (!track) return null;
  const settings = track.getSettings?.() ?? {};
  const width = settings.width || 1280;
  const height = settings.height || 720;
  const config: VideoEncoderConfig = {
    codec: CODEC,
    width,
    height,
    framerate: 30,
    bitrate: 20_000_000,
    bitrateMode: "quantizer",
    hardwareAcceleration: "prefer-hardware",
    latencyMode: "quality",
    avc: { format: "avc" },
  };
  try {
    const support = await parts.VideoEncoder.isConfigSupported(config);
    if (!support.supported) return null;
  } catch {
    return null;
  }

  const micTrack = o.mic?.getAudioTracks()[0] ?? null;
  const chain = new AppendChain(o.host, o.rel, onProblem, log);
  // A microphone whose encoder never describes its sound would hold back every fragment.
  const giveUpSound = () => {
    log("recording: the microphone's encoder never described its sound; recording the picture only");
    o.onMicNotice(NO_SOUND_NOTICE);
    audioRunning = false;
    void micReader?.cancel().catch(() => {});
  };
  const cutter = new FragmentCutter(micTrack !== null, (b) => chain.add(b), () => giveUpSound());
  const stats: SteadyStats = { frames: 0, dropped: 0, bytes: 0, appended: 0, unsure: 0, appendError: null, leftOut: 0, stuck: 0, videoQueue: 0, audioQueue: 0 };
  // Everything that moves on the way to the file: a stop waits while any of it still moves.
  let moved = 0;
  let videoOut = 0;
  const startedAt = o.now();
  let running = true;
  let videoRunning = true;
  let audioRunning = micTrack !== null;
  let zero: number | null = null;
  let firstAudio: number | null = null;

  const video = new parts.VideoEncoder({
    output: (chunk, meta) => {
      const description = meta?.decoderConfig?.description;
      if (description && !cutter.video) cutter.setVideoTrack({ width, height, avcC: bytesOf(description) });
      const bytes = new Uint8Array(chunk.byteLength);
      chunk.copyTo(bytes);
      moved += 1;
      videoOut += 1;
      cutter.addVideo({ bytes, time: chunk.timestamp, duration: 0, key: chunk.type === "key" });
    },
    error: (e) => {
      onProblem(`The video encoder stopped: ${errorText(e)}`);
      videoRunning = false;
    },
  });
  video.configure(config);

  let audio: AudioEncoder | null = null;
  const audioOutput = (chunk: EncodedAudioChunk, meta?: EncodedAudioChunkMetadata) => {
    const d = meta?.decoderConfig;
    if (d?.description && !cutter.audio) {
      cutter.setAudioTrack({ sampleRate: d.sampleRate, channels: d.numberOfChannels, asc: bytesOf(d.description) });
    }
    const bytes = new Uint8Array(chunk.byteLength);
    chunk.copyTo(bytes);
    moved += 1;
    const sample: Sample = { bytes, time: chunk.timestamp, duration: chunk.duration ?? AUDIO_DURATION_US, key: true };
    cutter.addAudio(sample);
  };

  const videoReader = parts.openReader(track);
  const micReader = micTrack ? parts.openReader(micTrack) : null;
  let lastKey = -Infinity;

  const readVideo = async () => {
    while (running && videoRunning) {
      const r = await videoReader.read();
      if (r.done) return;
      const frame = r.value as VideoFrame;
      moved += 1;
      try {
        if (!running || !videoRunning) return;
        zero ??= frame.timestamp;
        if (video.encodeQueueSize > MAX_QUEUE) {
          stats.dropped += 1;
          continue;
        }
        const time = frame.timestamp - zero;
        const keyFrame = time - lastKey >= KEY_EVERY_US;
        if (keyFrame) lastKey = time;
        const copy = new parts.VideoFrame(frame, { timestamp: time });
        try {
          video.encode(copy, { keyFrame, avc: { quantizer: o.quantizer } } as VideoEncoderEncodeOptions);
        } finally {
          copy.close();
        }
        stats.frames += 1;
      } finally {
        frame.close();
      }
    }
  };

  const readSound = async () => {
    if (!micReader) return;
    while (running && audioRunning) {
      const r = await micReader.read();
      if (r.done) return;
      const data = r.value as AudioData;
      moved += 1;
      try {
        if (!running || !audioRunning) return;
        firstAudio ??= data.timestamp;
        const time = data.timestamp - (zero ?? firstAudio);
        if (!audio) {
          audio = new parts.AudioEncoder({
            output: audioOutput,
            error: (e) => onProblem(`The audio encoder stopped: ${errorText(e)}`),
          });
          audio.configure({
            codec: "mp4a.40.2",
            sampleRate: data.sampleRate,
            numberOfChannels: data.numberOfChannels,
            bitrate: 128_000,
            aac: { format: "aac" },
          } as AudioEncoderConfig);
        }
        if (time < 0) continue;
        const copy = copyAudio(parts, data, time);
        try {
          if (audio.state === "configured") audio.encode(copy);
        } finally {
          copy.close();
        }
      } finally {
        data.close();
      }
    }
  };

  const loops = Promise.all([readVideo().catch(() => {}), readSound().catch(() => {})]);
  log(`recording with WebCodecs: H.264 ${CODEC} ${width}x${height}, quantizer ${o.quantizer}${micTrack ? ", AAC voice" : ""}`);

  const refresh = () => {
    stats.bytes = chain.bytes;
    stats.appended = chain.appended;
    stats.unsure = chain.unsure;
    stats.appendError = chain.lastError;
    stats.leftOut = chain.leftOut;
    stats.videoQueue = video.encodeQueueSize;
    stats.audioQueue = audio?.encodeQueueSize ?? 0;
  };
  // Each step waits while anything still moves (pictures read or encoded, pieces answered by a
  // slow folder), and gives up only after 5 s in which nothing did.
  const progress = () => moved + chain.answers;
  const step = async (what: string, p: Promise<unknown> | undefined): Promise<boolean> => {
    if (!p) return true;
    if (await whileMoving(p, progress, o.stepMs ?? STOP_STEP_MS)) return true;
    log(`recording stop: ${what} did not answer in 5 s, saving what we have`);
    return false;
  };
  const flush = (e: VideoEncoder | AudioEncoder | null) => {
    if (!e || e.state !== "configured") return undefined;
    return e.flush().catch(() => {});
  };

  let stopping: Promise<void> | null = null;
  const engine: SteadyEngine = {
    get stats() {
      refresh();
      return stats;
    },
    stop: () =>
      (stopping ??= (async () => {
        running = false;
        await step("video reader", videoReader.cancel().catch(() => {}));
        await step("microphone reader", micReader?.cancel().catch(() => {}));
        await step("the pictures and sound", loops);
        const flushed = await step("video encoder", flush(video));
        await step("audio encoder", flush(audio));
        // Pictures the encoder still held are not in the file: the end is that much shorter.
        if (!flushed) stats.stuck = Math.max(0, stats.frames - videoOut);
        cutter.finish();
        for (const e of [video, audio]) {
          try {
            e?.close();
          } catch {
            // already closed by its own error
          }
        }
        await step("the file", chain.settled());
        // Whatever still waits now would land after the finisher rewrote the file.
        chain.close();
        // A piece already on its way is waited for as long as any stop step, never for ever: one
        // that answers later cannot reach the finished file, as the library takes no appends to it.
        await step("the last piece", chain.settled());
        refresh();
        const s = Math.max(1, (o.now() - startedAt) / 1000);
        log(
          `recording finished (WebCodecs): ${mb(stats.bytes)} MB in ${Math.round(s)} s = ${((stats.bytes * 8) / s / 1_000_000).toFixed(1)} Mbit/s on average; ${stats.frames} frames, ${stats.dropped} dropped`,
        );
      })()),
  };
  return engine;
}

/** The sound frame with all its samples under a new time stamp. */
function copyAudio(parts: WebCodecsParts, data: AudioData, timestamp: number): AudioData {
  const channels = data.numberOfChannels;
  const frames = data.numberOfFrames;
  const samples = new Float32Array(channels * frames);
  for (let c = 0; c < channels; c++) {
    data.copyTo(samples.subarray(c * frames, (c + 1) * frames), { planeIndex: c, format: "f32-planar" });
  }
  return new parts.AudioData({
    format: "f32-planar",
    sampleRate: data.sampleRate,
    numberOfFrames: frames,
    numberOfChannels: channels,
    timestamp,
    data: samples,
  });
}
