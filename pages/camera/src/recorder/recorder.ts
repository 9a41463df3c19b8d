// The page recorder: records what the class sees into the library's Recordings folder, piece by
// piece, and finishes the file when the recording stops. Also snapshots, the microphone for
// recordings, the silence warning, the recording monitor and the recording settings.

import { errorText, pageHost, type Host } from "../host";
import type { Log } from "../page_log";
import { AppendChain, whileMoving } from "./appends";
import { checkRatioNow, ratioInUse } from "./encoder_check";
import { STOP_STEP_MS, startSteady, type WebCodecsParts } from "./steady";
import { pageWork, type WorkInFlight } from "../work";

export interface RecorderSettings {
  get(key: string): string | undefined;
  set(key: string, value: string): void;
}

/** What the recorder uses of the page; the real browser's parts unless a test gives others. */
export interface RecorderParts {
  host: Host;
  settings: RecorderSettings | null;
  media: Pick<MediaDevices, "getUserMedia" | "enumerateDevices"> | null;
  MediaRecorder: typeof MediaRecorder | null;
  makeStream: (tracks: MediaStreamTrack[]) => MediaStream;
  webCodecs: WebCodecsParts | null;
  now: () => number;
  /** The WebGL renderer's name, or "". */
  gpuName: () => string;
  userAgent: string;
  watchSilence: typeof watchSilence;
  /** Where a recording counts as work in flight, from its start until its file is finished. */
  work: WorkInFlight;
}

export const KEYS = {
  light: "qvcam.lightRecording",
  steady: "qvcam.recWebCodecs",
  slow: "qvcam.recWebCodecsSlow",
  qp: "qvcam.recWebCodecsQp",
  mic: "qvcam.recMic",
  ratio: "qvcam.encoderRatio2",
} as const;

export const TYPES: { mime: string; ext: "mp4" | "webm" }[] = [
  { mime: "video/mp4;codecs=avc1.42E01F,mp4a.40.2", ext: "mp4" },
  { mime: "video/mp4", ext: "mp4" },
  { mime: "video/webm;codecs=vp9,opus", ext: "webm" },
  { mime: "video/webm", ext: "webm" },
];

/** How often the recording's pieces come, in milliseconds. */
export const PIECE_MS = 2000;

export const MIC_MISSING =
  "The microphone you chose for recordings was not found, so the default microphone is used. Change it in Settings (Microphone for recordings).";
export const MIC_SILENT =
  "Your microphone is silent, so this recording has no sound. Pick another one in Settings (Microphone for recordings), or check that it isn't muted.";

let parts: RecorderParts | null = null;
let recorderLog: Log = () => {};
let running = 0;

function realParts(): RecorderParts {
  const g = globalThis as unknown as Record<string, unknown>;
  const has = (name: string) => typeof g[name] === "function";
  const webCodecs: WebCodecsParts | null =
    has("VideoEncoder") && has("AudioEncoder") && has("VideoFrame") && has("AudioData") && has("MediaStreamTrackProcessor")
      ? {
          VideoEncoder: g.VideoEncoder as typeof VideoEncoder,
          AudioEncoder: g.AudioEncoder as typeof AudioEncoder,
          VideoFrame: g.VideoFrame as typeof VideoFrame,
          AudioData: g.AudioData as typeof AudioData,
          openReader: (track) => {
            const P = g.MediaStreamTrackProcessor as new (o: { track: MediaStreamTrack }) => { readable: ReadableStream };
            return new P({ track }).readable.getReader() as ReadableStreamDefaultReader<VideoFrame | AudioData>;
          },
        }
      : null;
  return {
    host: pageHost(),
    settings: null,
    media: typeof navigator !== "undefined" ? (navigator.mediaDevices ?? null) : null,
    MediaRecorder: has("MediaRecorder") ? (g.MediaRecorder as typeof MediaRecorder) : null,
    makeStream: (tracks) => new MediaStream(tracks),
    webCodecs,
    now: () => performance.now(),
    gpuName: readGpuName,
    userAgent: typeof navigator !== "undefined" ? navigator.userAgent : "",
    watchSilence,
    work: pageWork,
  };
}

/** The parts in use (made on first use). */
export function recorderParts(): RecorderParts {
  return (parts ??= realParts());
}

/** Gives the recorder the page's host and settings (tests give stand-ins for the rest). */
export function connectRecorder(change: Partial<RecorderParts>): void {
  parts = { ...recorderParts(), ...change };
}

export function setRecorderLog(log: Log): void {
  recorderLog = log;
}

export function log(text: string): void {
  recorderLog(text);
}

export function recordingsRunning(): number {
  return running;
}

// --- settings ---

function setting(key: string): string | undefined {
  try {
    return recorderParts().settings?.get(key);
  } catch {
    return undefined;
  }
}

function setSetting(key: string, value: string): void {
  try {
    recorderParts().settings?.set(key, value);
  } catch {
    // a setting that cannot be written keeps its default
  }
}

export const readSetting = setting;
export const writeSetting = setSetting;

export function lightRecordingOn(): boolean {
  return setting(KEYS.light) === "1";
}

export function setLightRecording(on: boolean): void {
  setSetting(KEYS.light, on ? "1" : "0");
}

export function steadySetting(): "on" | "off" | "auto" {
  const v = setting(KEYS.steady);
  return v === "1" ? "on" : v === "0" ? "off" : "auto";
}

export function steadyRecordingOn(): boolean {
  const s = steadySetting();
  if (s === "on") return true;
  if (s === "off") return false;
  return /nvidia|geforce|rtx|quadro/i.test(gpuName()) && setting(KEYS.slow) !== "1";
}

export function setSteadyRecording(on: boolean): void {
  setSetting(KEYS.steady, on ? "1" : "0");
  if (on) setSetting(KEYS.slow, "0");
}

export function webCodecsAvailable(): boolean {
  return recorderParts().webCodecs !== null;
}

export function gpuName(): string {
  try {
    return recorderParts().gpuName();
  } catch {
    return "";
  }
}

function readGpuName(): string {
  try {
    const gl = new OffscreenCanvas(1, 1).getContext("webgl2") ?? new OffscreenCanvas(1, 1).getContext("webgl");
    const info = gl?.getExtension("WEBGL_debug_renderer_info");
    return gl && info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : "";
  } catch {
    return "";
  }
}

/** The steady engine's quantizer: 26 with light recording, else the setting (10 to 40, default 16). */
export function steadyQuantizer(): number {
  if (lightRecordingOn()) return 26;
  const v = setting(KEYS.qp);
  const n = v !== undefined && /^\s*\d+\s*$/.test(v) ? Number(v) : NaN;
  return n >= 10 && n <= 40 ? n : 16;
}

export function recMicChoice(): string {
  return setting(KEYS.mic) ?? "";
}

export function setRecMicChoice(id: string): void {
  setSetting(KEYS.mic, id);
}

/** Local time as 2025-03-07 14-05-09. */
export function recordingStamp(d = new Date()): string {
  const two = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}-${two(d.getMinutes())}-${two(d.getSeconds())}`;
}

/** The first MediaRecorder type the browser takes, or none (then the browser picks; webm). */
export function chooseType(supported: (mime: string) => boolean): { mime: string | null; ext: "mp4" | "webm" } {
  for (const t of TYPES) {
    try {
      if (supported(t.mime)) return t;
    } catch {
      // a failing query counts as no
    }
  }
  return { mime: null, ext: "webm" };
}

/** What the recording's MediaRecorder is made with: its type (none: the browser's), the video bit rate asked. */
export function mediaRecorderOptions(mime: string | null, videoBitsPerSecond: number): MediaRecorderOptions {
  return {
    ...(mime ? { mimeType: mime } : {}),
    videoBitsPerSecond,
    audioBitsPerSecond: 128_000,
    // The browser's MP4 writer hands out a piece only at a key frame, and asks for one on its own
    // only every so many pictures: at a low picture rate nothing came until Stop, so a quit or
    // crash left an empty file. A key frame every piece keeps the pieces coming.
    videoKeyFrameIntervalDuration: PIECE_MS,
  } as MediaRecorderOptions;
}

/** The MediaRecorder bit rates: wanted, and asked (corrected by the ratio, at most 16 Mbit/s). */
export function bitRates(light: boolean, ratio: number): { wanted: number; asked: number } {
  const wanted = light ? 1_500_000 : 10_000_000;
  return { wanted, asked: Math.round(Math.min(16_000_000, wanted / ratio)) };
}

const mbit = (b: number) => (b / 1_000_000).toFixed(1);

// --- snapshots ---

export async function saveSnapshot(png: Blob, host: Host = recorderParts().host): Promise<string> {
  if (!host.invokeRaw) throw new Error("pictures cannot be saved here");
  const path = await host.invokeRaw<string>("library_save", png, { "x-folder": "Snapshots", "x-name": `Snapshot ${recordingStamp()}.png` });
  return String(path);
}

// --- recording ---

export interface RecordingHandle {
  rel: string;
  withVoice: boolean;
  /** The recorded microphone's name, when the browser gives one. */
  micLabel?: string;
  /**
   * Stops and finishes the recording: its file, or null when the browser gave no video and no file
   * was kept. RecordingNotSaved when no piece reached the file (which is removed).
   */
  stop(): Promise<string | null>;
  /**
   * Once the stop has ended: about how many seconds of the recording's end are missing because the
   * stop could not wait for them (the folder stopped taking pieces); 0 when nothing is.
   */
  missingSeconds?: number;
  stats?: unknown;
}

async function openMic(onMicNotice: (text: string) => void): Promise<MediaStream | null> {
  const media = recorderParts().media;
  if (!media) return null;
  const chosen = recMicChoice();
  const base = { echoCancellation: true, noiseSuppression: true };
  try {
    return await media.getUserMedia({ audio: chosen ? { ...base, deviceId: { exact: chosen } } : base });
  } catch (e) {
    if (!chosen) {
      log(`recording: no microphone (${errorText(e)})`);
      return null;
    }
  }
  try {
    const stream = await media.getUserMedia({ audio: base });
    onMicNotice(MIC_MISSING);
    return stream;
  } catch (e) {
    log(`recording: no microphone (${errorText(e)})`);
    return null;
  }
}

async function newFile(ext: string): Promise<string> {
  const rel = await recorderParts().host.invoke<string>("library_new_file", { folder: "Recordings", name: `Recording ${recordingStamp()}.${ext}` });
  return String(rel);
}

/** Removes a recording's file that nothing was appended to: an empty file plays nowhere. */
async function removeEmpty(rel: string): Promise<void> {
  await recorderParts().host.invoke("library_delete", { path: rel }).catch(() => {});
}

/** About how many seconds of the end are missing: pieces left out of the file, pictures left in the encoder. */
export function missingSeconds(leftOut: number, stuckPictures = 0): number {
  return Math.ceil((leftOut * PIECE_MS) / 1000 + stuckPictures / 30);
}

/** The words after a stop whose recording misses its end (our own: the teacher must not read "saved" alone). */
export const missingEndText = (length: string, seconds: number) =>
  `Recording saved (${length}), but about the last ${seconds} s are missing: your Recordings folder did not take them in time.`;

/** A recording whose every piece failed to reach its file: nothing of it was saved. */
export class RecordingNotSaved extends Error {}

interface Appended {
  /** Bytes handed over to be appended. */
  bytes: number;
  /** Of those, what the program answered as appended. */
  appended: number;
  /** Of those, what may be in the file though no answer said so (on its way, or its answer lost). */
  unsure: number;
  /** Why the last append failed, if one did. */
  lastError: string | null;
}

/**
 * Finishes the recording's file and answers it. A file nothing was appended to is removed
 * instead: when the browser handed over nothing the answer is null, when the program refused
 * every append the stop fails with RecordingNotSaved. A file that may hold a piece whose answer
 * never came is kept and finished: removing it could throw her recording away.
 */
async function finish(rel: string, a: Appended, onProblem: (text: string) => void): Promise<string | null> {
  if (a.appended === 0 && a.unsure === 0) {
    log(
      a.bytes === 0
        ? `recording: the browser gave no video, its empty file is removed: ${rel}`
        : `recording: none of its ${a.bytes} bytes could be appended, its file is removed: ${rel}`,
    );
    await removeEmpty(rel);
    if (a.bytes === 0) return null;
    throw new RecordingNotSaved(a.lastError ?? "none of it reached the file");
  }
  try {
    await recorderParts().host.invoke("library_finish_recording", { path: rel });
  } catch (e) {
    onProblem(`The video is saved, but its length may not show in every player (${errorText(e)}).`);
  }
  return rel;
}

const stopTracks = (s: MediaStream | null) => s?.getTracks().forEach((t) => t.stop());

/**
 * Starts recording the stream (and the microphone when withVoice); rejects when it cannot start.
 * The recording is work in flight until its stop has finished the file: a reload of the page in
 * between would leave a file that no player opens.
 */
export async function startRecording(
  stream: MediaStream,
  withVoice: boolean,
  onProblem: (text: string) => void,
  onMicNotice: (text: string) => void,
): Promise<RecordingHandle> {
  const release = recorderParts().work.begin("recording");
  let handle: RecordingHandle;
  try {
    handle = await startEngine(stream, withVoice, onProblem, onMicNotice);
  } catch (e) {
    release();
    throw e;
  }
  const stop = handle.stop;
  handle.stop = () => {
    const done = stop.call(handle);
    done.then(release, release);
    return done;
  };
  return handle;
}

async function startEngine(
  stream: MediaStream,
  withVoice: boolean,
  onProblem: (text: string) => void,
  onMicNotice: (text: string) => void,
): Promise<RecordingHandle> {
  const p = recorderParts();
  const mic = withVoice ? await openMic(onMicNotice) : null;
  const voice = (mic?.getAudioTracks().length ?? 0) > 0;
  const combined = p.makeStream([...stream.getVideoTracks(), ...(voice ? mic!.getAudioTracks() : [])]);
  const type = chooseType((m) => p.MediaRecorder?.isTypeSupported(m) ?? false);
  const graphics = gpuName() || "graphics card unknown";
  const steadyOn = steadyRecordingOn();
  try {
    if (steadyOn && p.webCodecs) {
      const rel = await newFile("mp4");
      const why = steadySetting() === "on" ? "chosen in Settings" : "the default on an NVIDIA PC";
      log(`recording path: WebCodecs steady-quality (${why}: ${graphics})`);
      let engine = null;
      try {
        engine = await startSteady({
          host: p.host,
          parts: p.webCodecs,
          video: stream,
          mic: voice ? mic : null,
          rel,
          quantizer: steadyQuantizer(),
          onProblem,
          onMicNotice,
          log,
          now: p.now,
        });
      } catch (e) {
        log(`WebCodecs recorder could not start, using MediaRecorder: ${errorText(e)}`);
      }
      if (engine) {
        const eng = engine;
        running += 1;
        const silence = voice ? p.watchSilence(mic!, onMicNotice) : () => {};
        const monitor = startMonitor(
          () => {
            const s = eng.stats;
            return `; encoded ${s.frames} frames, ${s.dropped} dropped, encoder queue ${s.videoQueue} video / ${s.audioQueue} audio, ${(s.bytes / 1_000_000).toFixed(1)} MB`;
          },
          safetyCatch,
        );
        let stopping: Promise<string | null> | null = null;
        const handle: RecordingHandle = {
          rel,
          withVoice: voice,
          micLabel: voice ? mic!.getAudioTracks()[0].label : undefined,
          get stats() {
            return eng.stats;
          },
          stop: () =>
            (stopping ??= (async () => {
              monitor();
              await eng.stop();
              silence();
              running = Math.max(0, running - 1);
              stopTracks(mic);
              stopTracks(stream);
              const st = eng.stats;
              handle.missingSeconds = missingSeconds(st.leftOut, st.stuck);
              return finish(rel, { bytes: st.bytes, appended: st.appended, unsure: st.unsure, lastError: st.appendError }, onProblem);
            })()),
        };
        return handle;
      }
      await removeEmpty(rel);
    }
    return await startMediaRecorder(stream, combined, mic, voice, type, steadyOn, graphics, onProblem, onMicNotice);
  } catch (e) {
    stopTracks(mic);
    throw e;
  }
}

async function startMediaRecorder(
  stream: MediaStream,
  combined: MediaStream,
  mic: MediaStream | null,
  voice: boolean,
  type: { mime: string | null; ext: string },
  steadyOn: boolean,
  graphics: string,
  onProblem: (text: string) => void,
  onMicNotice: (text: string) => void,
): Promise<RecordingHandle> {
  const p = recorderParts();
  if (!p.MediaRecorder) throw new Error("this browser cannot record video");
  const rel = await newFile(type.ext);
  let reason: string;
  if (steadyOn) reason = "fallback: WebCodecs could not start";
  else if (steadySetting() === "off") reason = "turned off in Settings";
  else if (p.webCodecs) {
    reason =
      (setting(KEYS.slow) === "1"
        ? "safety catch: the steady recorder was too slow on this PC earlier: "
        : "the default here (steady-quality recording runs by itself only on NVIDIA): ") + graphics;
  } else reason = "WebCodecs is not available";
  log(`recording path: MediaRecorder (${reason})`);

  const ratio = ratioInUse();
  const { wanted, asked } = bitRates(lightRecordingOn(), ratio.ratio);
  log(
    `recording encoder ${type.mime ?? "unknown"} (ratio ${ratio.ratio.toFixed(2)}, ${ratio.how}): wanted ${mbit(wanted)} Mbit/s, asking ${mbit(asked)} Mbit/s`,
  );
  let recorder: MediaRecorder;
  try {
    recorder = new p.MediaRecorder(combined, mediaRecorderOptions(type.mime, asked));
  } catch (e) {
    // Nothing was recorded: no empty file is left in the Recordings folder.
    await removeEmpty(rel);
    throw e;
  }
  const chain = new AppendChain(p.host, rel, onProblem, log);
  recorder.ondataavailable = (e: BlobEvent) => {
    if (e.data && e.data.size > 0) chain.add(e.data);
  };
  const stopped = new Promise<void>((r) => recorder.addEventListener("stop", () => r(), { once: true }));
  // The browser's recorder stops by itself after an error: the teacher must not go on believing it records.
  recorder.addEventListener("error", (e) => {
    const error = (e as Event & { error?: unknown }).error;
    const text = error === undefined || error === null ? "the browser's recorder failed" : errorText(error);
    log(`recording: MediaRecorder stopped: ${text}`);
    onProblem(`The video encoder stopped: ${text}`);
  });
  try {
    recorder.start(PIECE_MS);
  } catch (e) {
    await removeEmpty(rel);
    throw e;
  }
  const startedAt = p.now();
  running += 1;
  const silence = voice ? p.watchSilence(mic!, onMicNotice) : () => {};
  const monitor = startMonitor(() => `; MediaRecorder wrote ${(chain.bytes / 1_000_000).toFixed(1)} MB`, () => {});
  let stopping: Promise<string | null> | null = null;
  const handle: RecordingHandle = {
    rel,
    withVoice: voice,
    micLabel: voice ? mic!.getAudioTracks()[0].label : undefined,
    stop: () =>
      (stopping ??= (async () => {
        if (recorder.state !== "inactive") {
          recorder.stop();
          await stopped;
        }
        // A slow folder that still takes piece after piece is waited for; one that answered
        // nothing for 5 s must not hold the Stop for ever, and the library takes no appends once
        // the file is finished: what is left out then is told.
        if (!(await whileMoving(chain.settled(), () => chain.answers, STOP_STEP_MS))) {
          log("recording stop: the file did not answer in 5 s, saving what we have");
        }
        chain.close();
        const s = Math.max(1, (p.now() - startedAt) / 1000);
        log(
          `recording finished: ${(chain.bytes / 1_000_000).toFixed(1)} MB in ${Math.round(s)} s = ${mbit((chain.bytes * 8) / s)} Mbit/s on average (the picture and the sound together)`,
        );
        silence();
        monitor();
        running = Math.max(0, running - 1);
        stopTracks(mic);
        stopTracks(stream);
        handle.missingSeconds = missingSeconds(chain.leftOut);
        return finish(rel, { bytes: chain.bytes, appended: chain.appended, unsure: chain.unsure, lastError: chain.lastError }, onProblem);
      })()),
  };
  return handle;
}

// --- the recording monitor and its safety catch ---

interface DrawStats {
  frames: number;
  draw: number;
  worst: number;
}

function resetDrawStats(): DrawStats {
  const stats = { frames: 0, draw: 0, worst: 0 };
  (globalThis as unknown as { __qvcamDrawStats?: DrawStats }).__qvcamDrawStats = stats;
  return stats;
}

/** Logs the page's pace every 10 s during a recording; answers its stop function. */
export function startMonitor(extra: () => string, check: (fps: number) => void): () => void {
  const now = recorderParts().now;
  resetDrawStats();
  let periodStart = now();
  let last = periodStart;
  let late = 0;
  const timer = setInterval(() => {
    const t = now();
    late = Math.max(late, t - last - 100);
    last = t;
    if (t - periodStart < 10_000) return;
    const stats = (globalThis as unknown as { __qvcamDrawStats?: DrawStats }).__qvcamDrawStats ?? resetDrawStats();
    const seconds = (t - periodStart) / 1000;
    const fps = stats.frames / seconds;
    const avg = stats.frames > 0 ? stats.draw / stats.frames : 0;
    log(
      `recording, last ${Math.round(seconds)} s: ${fps.toFixed(1)} Cam pictures a second, drawing ${avg.toFixed(1)} ms (slowest ${Math.round(stats.worst)}), page timer up to ${Math.round(Math.max(0, late))} ms late${extra()}`,
    );
    check(fps);
    resetDrawStats();
    periodStart = t;
    late = 0;
  }, 100);
  return () => clearInterval(timer);
}

/** Too few pictures while the steady engine records on its own: later recordings use MediaRecorder. */
export function safetyCatch(fps: number): void {
  if (fps >= 20 || steadySetting() !== "auto" || setting(KEYS.slow) === "1") return;
  setSetting(KEYS.slow, "1");
  log(
    `safety catch: only ${fps.toFixed(1)} Cam pictures a second while recording with the steady recorder (under 20); the next recordings on this PC use MediaRecorder (turn steady-quality recording on in Settings to undo)`,
  );
}

// --- microphones ---

/** Warns once when the microphone stays silent for `limit` ms; answers its stop function. */
export function watchSilence(stream: MediaStream, onSilent: (text: string) => void, limit = 6000): () => void {
  let context: AudioContext | null = null;
  let timer: ReturnType<typeof setInterval> | null = null;
  const end = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
    void context?.close().catch(() => {});
    context = null;
  };
  try {
    context = new AudioContext();
    const analyser = context.createAnalyser();
    analyser.fftSize = 1024;
    context.createMediaStreamSource(stream).connect(analyser);
    const wave = new Float32Array(analyser.fftSize);
    const started = Date.now();
    let peak = 0;
    timer = setInterval(() => {
      analyser.getFloatTimeDomainData(wave);
      for (const v of wave) peak = Math.max(peak, Math.abs(v));
      if (peak >= 0.0005) return end();
      if (Date.now() - started >= limit) {
        end();
        onSilent(MIC_SILENT);
      }
    }, 200);
  } catch {
    end();
  }
  return end;
}

export async function listRecordingMics(): Promise<{ id: string; label: string }[]> {
  const media = recorderParts().media;
  if (!media) return [];
  try {
    let devices = (await media.enumerateDevices()).filter((d) => d.kind === "audioinput");
    if (devices.some((d) => !d.label)) {
      const s = await media.getUserMedia({ audio: true });
      stopTracks(s);
      devices = (await media.enumerateDevices()).filter((d) => d.kind === "audioinput");
    }
    return devices
      .filter((d) => d.deviceId !== "default" && d.deviceId !== "communications")
      .map((d, i) => ({ id: d.deviceId, label: d.label || `Microphone ${i + 1}` }));
  } catch {
    return [];
  }
}

// --- the encoder check ---

let scheduled = false;

/** Arranges the encoder check once per page: 90 s after, and never during a recording. */
export function scheduleEncoderCheck(): void {
  if (scheduled) return;
  scheduled = true;
  const look = () => {
    if (running > 0) setTimeout(look, 30_000);
    else void checkEncoder();
  };
  setTimeout(look, 90_000);
}

export function checkEncoder(): Promise<void> {
  return checkRatioNow();
}
