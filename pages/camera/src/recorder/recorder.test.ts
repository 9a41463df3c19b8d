// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { checkRatioNow, chromeVersion, probe, ratioInUse, resetRatio, savedRatio } from "./encoder_check";
import {
  KEYS,
  MIC_MISSING,
  MIC_SILENT,
  bitRates,
  chooseType,
  connectRecorder,
  recordingStamp,
  RecordingNotSaved,
  recordingsRunning,
  safetyCatch,
  setRecorderLog,
  startRecording,
  steadyQuantizer,
  steadyRecordingOn,
  watchSilence,
} from "./recorder";
import { WorkInFlight } from "../work";
import { NO_SOUND_NOTICE, startSteady, type WebCodecsParts } from "./steady";

// --- stand-ins for the browser's parts ---

class Track {
  stopped = false;
  constructor(
    readonly kind: "video" | "audio",
    readonly label = "",
  ) {}
  stop() {
    this.stopped = true;
  }
  getSettings() {
    return { width: 1280, height: 720 };
  }
}

class Stream {
  constructor(readonly tracks: Track[]) {}
  getVideoTracks = () => this.tracks.filter((t) => t.kind === "video");
  getAudioTracks = () => this.tracks.filter((t) => t.kind === "audio");
  getTracks = () => this.tracks;
}

/**
 * A host whose raw appends are recorded, and fail while `appendFails` says so; an answer lost
 * after the write (`lostAnswer`) fails the call with the piece already in the file.
 */
class RecordingHost extends FakeHost {
  appended: { path: string; bytes: Uint8Array }[] = [];
  appendFails: (n: number) => string | null = () => null;
  lostAnswer: (n: number) => boolean = () => false;
  appendWait: Promise<void> | null = null;
  /** How long the folder takes for the n-th append (a slow or stuck Documents folder). */
  appendTakes: ((n: number) => Promise<void>) | null = null;
  private tries = 0;
  private sent = 0;
  async invokeRaw<T>(command: string, bytes: Blob | BufferSource, headers: Record<string, string> = {}): Promise<T> {
    this.calls.push({ command, args: headers });
    if (this.appendWait) await this.appendWait;
    if (this.appendTakes) await this.appendTakes(++this.sent);
    const n = ++this.tries;
    const fail = this.appendFails(n);
    // The program's own refusal reaches the page as its text, as the real bridge gives it.
    if (fail) throw fail;
    const b = bytes instanceof Blob ? new Uint8Array(await bytes.arrayBuffer()) : new Uint8Array(bytes as ArrayBuffer);
    this.appended.push({ path: headers["x-path"], bytes: b });
    if (this.lostAnswer(n)) throw new Error("Failed to fetch");
    return this.shaped<T>(command, null);
  }
}

class ScriptedRecorder {
  static last: ScriptedRecorder;
  static isTypeSupported = (m: string) => m === "video/mp4";
  state = "inactive";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  private listeners: { type: string; f: (e: Event) => void }[] = [];
  constructor(
    readonly stream: Stream,
    readonly options: MediaRecorderOptions,
  ) {
    ScriptedRecorder.last = this;
  }
  start() {
    this.state = "recording";
  }
  piece(...bytes: number[]) {
    this.ondataavailable?.({ data: new Blob([Uint8Array.from(bytes)]) });
  }
  private fire(type: string, e: Event) {
    for (const l of this.listeners) if (l.type === type) l.f(e);
  }
  /** What the browser hands out at the stop. */
  lastPiece = [9, 9];
  stop() {
    this.piece(...this.lastPiece);
    this.state = "inactive";
    setTimeout(() => this.fire("stop", new Event("stop")), 0);
  }
  /** What the browser does when its encoder fails: an error, then the recorder stops by itself. */
  fail(error: unknown) {
    this.fire("error", Object.assign(new Event("error"), { error }));
    this.stop();
  }
  addEventListener(type: string, f: (e: Event) => void) {
    this.listeners.push({ type, f });
  }
}

let host: RecordingHost;
let lines: string[];
let values: Record<string, string>;
let micAnswers: ((c: MediaStreamConstraints) => Stream)[];
const problems: string[] = [];
const notices: string[] = [];
const flush = () => new Promise((r) => setTimeout(r, 0));

function connect(extra: Parameters<typeof connectRecorder>[0] = {}) {
  connectRecorder({
    host,
    settings: { get: (k) => values[k], set: (k, v) => void (values[k] = v) },
    media: {
      getUserMedia: async (c?: MediaStreamConstraints) => {
        const answer = micAnswers.shift();
        if (!answer) throw new Error("NotFoundError");
        return answer(c!) as unknown as MediaStream;
      },
      enumerateDevices: async () => [],
    },
    MediaRecorder: ScriptedRecorder as unknown as typeof MediaRecorder,
    makeStream: (tracks) => new Stream(tracks as unknown as Track[]) as unknown as MediaStream,
    webCodecs: null,
    now: () => Date.now(),
    gpuName: () => "llvmpipe",
    userAgent: "Mozilla/5.0 Chrome/156.0.7000.1 Safari/537.36",
    watchSilence: () => () => {},
    ...extra,
  });
}

beforeEach(() => {
  host = new RecordingHost();
  host.on("library_new_file", (a: Record<string, unknown> | undefined) => `Recordings/${a!.name}`).on("library_delete", null).usual("library_finish_recording");
  lines = [];
  values = {};
  micAnswers = [];
  problems.length = 0;
  notices.length = 0;
  resetRatio();
  setRecorderLog((t) => lines.push(t));
  connect();
});

afterEach(() => setRecorderLog(() => {}));

const picture = () => new Stream([new Track("video")]);
const start = (s: Stream = picture(), voice = false) =>
  startRecording(s as unknown as MediaStream, voice, (t) => problems.push(t), (t) => notices.push(t));

describe("the MediaRecorder engine", () => {
  it("appends every piece in order, finishes once, and answers the file's path", async () => {
    const s = picture();
    const h = await start(s);
    expect(h.rel).toMatch(/^Recordings\/Recording \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4$/);
    expect(recordingsRunning()).toBe(1);
    ScriptedRecorder.last.piece(1, 2);
    ScriptedRecorder.last.piece();
    ScriptedRecorder.last.piece(3);
    const [a, b] = [h.stop(), h.stop()];
    expect(a).toBe(b);
    expect(await a).toBe(h.rel);
    expect(host.appended.map((p) => Array.from(p.bytes))).toEqual([[1, 2], [3], [9, 9]]);
    expect(host.appended.every((p) => p.path === h.rel)).toBe(true);
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: h.rel }]);
    // The finish comes after the last append.
    const order = host.calls.map((c) => c.command);
    expect(order.lastIndexOf("library_append")).toBeLessThan(order.indexOf("library_finish_recording"));
    expect(s.tracks[0].stopped).toBe(true);
    expect(recordingsRunning()).toBe(0);
    expect(lines.some((l) => /^recording finished: 0\.0 MB in 1 s = 0\.0 Mbit\/s on average/.test(l))).toBe(true);
  });

  it("appends each piece once: a failed one is reported and the next still goes, and one whose answer was lost is not written twice", async () => {
    // Piece one is refused; piece two is written but its answer is lost on the way back.
    host.appendFails = (n) => (n === 1 ? "Your Brindlemoss Cam folder cannot be written to." : null);
    host.lostAnswer = (n) => n === 2;
    const h = await start();
    ScriptedRecorder.last.piece(1);
    ScriptedRecorder.last.piece(2);
    ScriptedRecorder.last.piece(3);
    await h.stop();
    expect(host.appended.map((p) => p.bytes[0])).toEqual([2, 3, 9]);
    expect(host.calls.filter((c) => c.command === "library_append")).toHaveLength(4);
    expect(problems).toEqual([
      "Couldn't save part of the recording: Your Brindlemoss Cam folder cannot be written to.",
      "Couldn't save part of the recording: Failed to fetch",
    ]);
  });

  it("keeps no file when nothing was recorded: the empty file is removed, never finished, and the stop answers null", async () => {
    const h = await start();
    ScriptedRecorder.last.piece();
    ScriptedRecorder.last.lastPiece = [];
    expect(await h.stop()).toBeNull();
    expect(host.appended).toEqual([]);
    expect(host.argsOf("library_delete")).toEqual([{ path: h.rel }]);
    expect(host.argsOf("library_finish_recording")).toEqual([]);
    expect(recordingsRunning()).toBe(0);
  });

  it("removes the file and says nothing was saved when the program refused every append; one that reached the file, or one whose answer was lost, keeps it", async () => {
    for (const [kept, lost] of [
      [false, false],
      [true, false],
      [true, true],
    ]) {
      host.calls.length = 0;
      let tries = 0;
      host.appendFails = () => (lost || (++tries === 1 && kept) ? null : "The disk is full.");
      host.lostAnswer = () => lost;
      const h = await start();
      ScriptedRecorder.last.piece(1);
      ScriptedRecorder.last.piece(2);
      if (kept) {
        expect(await h.stop()).toBe(h.rel);
        expect(host.argsOf("library_delete")).toEqual([]);
        expect(host.argsOf("library_finish_recording")).toEqual([{ path: h.rel }]);
      } else {
        await expect(h.stop()).rejects.toThrow(new RecordingNotSaved("The disk is full."));
        expect(host.argsOf("library_delete")).toEqual([{ path: h.rel }]);
        expect(host.argsOf("library_finish_recording")).toEqual([]);
      }
    }
    expect(recordingsRunning()).toBe(0);
  });

  it("reports a finish that fails as saved but maybe without its length", async () => {
    host.on("library_finish_recording", () => {
      throw new Error("no ftyp");
    });
    const h = await start();
    await h.stop();
    expect(problems).toEqual(["The video is saved, but its length may not show in every player (no ftyp)."]);
  });

  it("tells the teacher when the browser's recorder fails, and still finishes what it wrote", async () => {
    const h = await start();
    ScriptedRecorder.last.piece(1);
    ScriptedRecorder.last.fail(new DOMException("The encoder failed", "EncodingError"));
    expect(problems).toEqual(["The video encoder stopped: The encoder failed"]);
    expect(lines).toContain("recording: MediaRecorder stopped: The encoder failed");
    await flush();
    expect(await h.stop()).toBe(h.rel);
    expect(host.appended.map((p) => Array.from(p.bytes))).toEqual([[1], [9, 9]]);
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: h.rel }]);
    expect(recordingsRunning()).toBe(0);
  });

  it.each(["constructor", "start"])("fails to start when the browser's recorder refuses at its %s, leaving no empty file", async (where) => {
    const refusal = new DOMException("The mime type is not supported", "NotSupportedError");
    class Refusing extends ScriptedRecorder {
      constructor(stream: Stream, options: MediaRecorderOptions) {
        super(stream, options);
        if (where === "constructor") throw refusal;
      }
      start() {
        throw refusal;
      }
    }
    connect({ MediaRecorder: Refusing as unknown as typeof MediaRecorder });
    const mic = new Track("audio", "Desk mic");
    micAnswers = [() => new Stream([mic])];
    await expect(start(picture(), true)).rejects.toThrow("The mime type is not supported");
    const [made] = host.calls.filter((c) => c.command === "library_new_file");
    expect(host.argsOf("library_delete")).toEqual([{ path: `Recordings/${made.args!.name}` }]);
    expect(mic.stopped).toBe(true);
    expect(recordingsRunning()).toBe(0);
  });

  it("fails to start with the library's refusal, closing the microphone", async () => {
    const mic = new Track("audio", "Desk mic");
    micAnswers = [() => new Stream([mic])];
    host.on("library_new_file", () => {
      throw new Error("Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.");
    });
    await expect(start(picture(), true)).rejects.toThrow("Your Brindlemoss Cam folder cannot be written to.");
    expect(mic.stopped).toBe(true);
    expect(recordingsRunning()).toBe(0);
  });

  it("is work in flight from its start until its file is finished, and a start that fails leaves none", async () => {
    const work = new WorkInFlight();
    connect({ work });
    let finished: () => void = () => {};
    host.on("library_finish_recording", () => new Promise((r) => (finished = () => r(null))));
    const h = await start();
    expect(work.running()).toEqual(["recording"]);
    ScriptedRecorder.last.piece(1);
    const stopped = h.stop();
    await flush();
    expect(host.argsOf("library_finish_recording")).toHaveLength(1);
    expect(work.running()).toEqual(["recording"]);
    finished();
    await stopped;
    expect(work.running()).toEqual([]);

    host.on("library_new_file", () => {
      throw new Error("Your Brindlemoss Cam folder cannot be written to.");
    });
    await expect(start()).rejects.toThrow("cannot be written to");
    expect(work.running()).toEqual([]);
  });

  it.each([
    ["the assumed ratio", undefined, false, "ratio 0.75, not measured yet on this PC, assumed): wanted 10.0 Mbit/s, asking 13.3 Mbit/s"],
    ["light recording", undefined, true, "ratio 0.75, not measured yet on this PC, assumed): wanted 1.5 Mbit/s, asking 2.0 Mbit/s"],
    ["a measured 0.5, capped", { chrome: "156.0.7000.1", mime: "video/mp4", ratio: 0.5 }, false, "ratio 0.50, kept for this PC): wanted 10.0 Mbit/s, asking 16.0 Mbit/s"],
    ["a record of another version", { chrome: "155.0.1.1", mime: "video/mp4", ratio: 0.5 }, false, "asking 13.3 Mbit/s"],
  ])("asks for the bit rate corrected by %s", async (_, saved, light, text) => {
    if (saved) values[KEYS.ratio] = JSON.stringify(saved);
    if (light) values[KEYS.light] = "1";
    const h = await start();
    expect(lines.find((l) => l.startsWith("recording encoder video/mp4 ("))).toContain(text);
    expect(ScriptedRecorder.last.options.videoBitsPerSecond).toBe(bitRates(light, ratioInUse().ratio).asked);
    await h.stop();
  });

  it.each([
    [{}, "llvmpipe", "the default here (steady-quality recording runs by itself only on NVIDIA): llvmpipe"],
    [{ [KEYS.steady]: "0" }, "NVIDIA GeForce RTX 3060", "turned off in Settings"],
    [{ [KEYS.slow]: "1" }, "NVIDIA GeForce RTX 3060", "safety catch: the steady recorder was too slow on this PC earlier: NVIDIA GeForce RTX 3060"],
  ])("logs why MediaRecorder records (%o on %s)", async (settings, gpu, reason) => {
    Object.assign(values, settings);
    connect({ gpuName: () => gpu, webCodecs: scripted().parts });
    const h = await start();
    expect(lines).toContain(`recording path: MediaRecorder (${reason})`);
    await h.stop();
  });
});

describe("the stop on a slow Documents folder", () => {
  afterEach(() => vi.useRealTimers());

  /** Records `pieces` pieces, stops, and lets time pass until the stop has ended. */
  async function recordAndStop(pieces: number) {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] });
    const h = await start();
    for (let i = 0; i < pieces; i++) ScriptedRecorder.last.piece(i);
    let done = false;
    const stopped = h.stop().finally(() => (done = true));
    for (let waited = 0; !done && waited < 120_000; waited += 250) await vi.advanceTimersByTimeAsync(250);
    return { h, rel: await stopped };
  }
  const took = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

  it.each([
    // each piece takes 3 s: five of them take 15 s, all moving, all saved
    { what: "slow but moving", takes: () => took(3000), appended: 5, missing: 0 },
    // the third piece never answers: after 5 s of nothing it and the two behind it are left out
    { what: "stuck at the third piece", takes: (n: number) => (n >= 3 ? new Promise<void>(() => {}) : took(3000)), appended: 2, missing: 6 },
  ])("$what: the stop waits while pieces still go, and tells what is missing", async ({ takes, appended, missing }) => {
    host.appendTakes = takes;
    const { h, rel } = await recordAndStop(4);
    expect(rel).toBe(h.rel);
    expect(host.appended.length).toBe(appended);
    expect(h.missingSeconds).toBe(missing);
    expect(lines.includes("recording stop: the file did not answer in 5 s, saving what we have")).toBe(missing > 0);
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: h.rel }]);
  });
});

describe("the microphone for recordings", () => {
  it("falls back to the default microphone when the chosen one is missing", async () => {
    values[KEYS.mic] = "gone-id";
    const asked: MediaStreamConstraints[] = [];
    micAnswers = [
      (c) => {
        asked.push(c);
        throw new Error("OverconstrainedError");
      },
      (c) => {
        asked.push(c);
        return new Stream([new Track("audio", "Default")]);
      },
    ];
    const h = await start(picture(), true);
    expect(asked.map((c) => (c.audio as MediaTrackConstraints).deviceId)).toEqual([{ exact: "gone-id" }, undefined]);
    expect(notices).toEqual([MIC_MISSING]);
    expect(h.withVoice).toBe(true);
    expect(ScriptedRecorder.last.stream.getAudioTracks().length).toBe(1);
    await h.stop();
  });

  it("records the picture only when no microphone opens", async () => {
    const h = await start(picture(), true);
    expect(h.withVoice).toBe(false);
    expect(ScriptedRecorder.last.stream.getAudioTracks()).toEqual([]);
    await h.stop();
  });
});

// --- the steady engine on scripted encoders ---

const AVCC = Uint8Array.of(1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 2, 0x68, 0xee);

/** A reader fed by the test; cancel ends it. */
class Feed<T> {
  private queue: T[] = [];
  private waiting: ((r: ReadableStreamReadResult<T>) => void) | null = null;
  private ended = false;
  push(v: T) {
    if (this.waiting) {
      const w = this.waiting;
      this.waiting = null;
      w({ done: false, value: v });
    } else this.queue.push(v);
  }
  read(): Promise<ReadableStreamReadResult<T>> {
    if (this.queue.length) return Promise.resolve({ done: false, value: this.queue.shift()! });
    if (this.ended) return Promise.resolve({ done: true, value: undefined });
    return new Promise((r) => (this.waiting = r));
  }
  async cancel() {
    this.ended = true;
    this.waiting?.({ done: true, value: undefined });
  }
}

function scripted(opts: { supported?: boolean; audioDescribes?: boolean; queue?: number } = {}) {
  const video = new Feed<unknown>();
  const sound = new Feed<unknown>();
  const closed = { frames: 0 };
  class Frame {
    timestamp: number;
    constructor(from: { timestamp: number } | number, init?: { timestamp: number }) {
      this.timestamp = init?.timestamp ?? (typeof from === "number" ? from : from.timestamp);
    }
    close() {
      closed.frames += 1;
    }
  }
  class Encoder {
    static isConfigSupported = async () => ({ supported: opts.supported ?? true });
    state = "unconfigured";
    encodeQueueSize = opts.queue ?? 0;
    keys: boolean[] = [];
    private described = false;
    constructor(readonly init: { output: (c: unknown, m?: unknown) => void; error: (e: unknown) => void }) {}
    configure() {
      this.state = "configured";
    }
    encode(f: Frame, o: { keyFrame?: boolean }) {
      this.keys.push(!!o.keyFrame);
      const meta = this.described ? undefined : { decoderConfig: { description: AVCC } };
      this.described = true;
      this.init.output({ byteLength: 3, timestamp: f.timestamp, type: o.keyFrame ? "key" : "delta", copyTo: (b: Uint8Array) => b.fill(7) }, meta);
    }
    flush = async () => {};
    close() {
      this.state = "closed";
    }
  }
  class Sound {
    state = "unconfigured";
    encodeQueueSize = 0;
    private described = false;
    constructor(readonly init: { output: (c: unknown, m?: unknown) => void; error: (e: unknown) => void }) {}
    configure() {
      this.state = "configured";
    }
    encode(d: { timestamp: number }) {
      if (!opts.audioDescribes) return;
      const meta = this.described ? undefined : { decoderConfig: { sampleRate: 48_000, numberOfChannels: 1, description: Uint8Array.of(0x11, 0x88) } };
      this.described = true;
      this.init.output({ byteLength: 2, timestamp: d.timestamp, duration: 21_333, copyTo: (b: Uint8Array) => b.fill(5) }, meta);
    }
    flush = async () => {};
    close() {}
  }
  class Data {
    constructor(readonly init: { timestamp: number }) {}
    get timestamp() {
      return this.init.timestamp;
    }
    close() {}
  }
  const parts: WebCodecsParts = {
    VideoEncoder: Encoder as unknown as typeof VideoEncoder,
    AudioEncoder: Sound as unknown as typeof AudioEncoder,
    VideoFrame: Frame as unknown as typeof VideoFrame,
    AudioData: Data as unknown as typeof AudioData,
    openReader: (t) => ((t as unknown as Track).kind === "video" ? video : sound) as unknown as ReadableStreamDefaultReader<VideoFrame | AudioData>,
  };
  const frame = (i: number) => new Frame(5_000_000 + i * 33_333);
  const audioFrame = (i: number) => ({
    timestamp: 5_000_000 + i * 21_333,
    sampleRate: 48_000,
    numberOfChannels: 1,
    numberOfFrames: 1024,
    copyTo: () => {},
    close: () => {},
  });
  return { parts, video, sound, frame, audioFrame, closed };
}

const types = (b: Uint8Array) => String.fromCharCode(...b.subarray(4, 8));

describe("the steady engine", () => {
  it("writes the initialisation part and a fragment per key frame, and counts what it encoded", async () => {
    const s = scripted();
    values[KEYS.steady] = "1";
    connect({ webCodecs: s.parts });
    const h = await start();
    expect(lines).toContain("recording path: WebCodecs steady-quality (chosen in Settings: llvmpipe)");
    expect(lines).toContain("recording with WebCodecs: H.264 avc1.64001f 1280x720, quantizer 16");
    for (let i = 0; i < 100; i++) s.video.push(s.frame(i));
    await flush();
    await h.stop();
    expect(host.appended.map((p) => types(p.bytes))).toEqual(["ftyp", "moof", "moof"]);
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: h.rel }]);
    expect(h.rel.endsWith(".mp4")).toBe(true);
    expect(lines.find((l) => l.startsWith("recording finished (WebCodecs)"))).toMatch(/; 100 frames, 0 dropped$/);
    expect(s.closed.frames).toBe(200); // every frame read and every copy released
  });

  it("drops pictures while the encoder holds more than 6", async () => {
    const s = scripted({ queue: 7 });
    const engine = (await startSteady({
      host,
      parts: s.parts,
      video: picture() as unknown as MediaStream,
      mic: null,
      rel: "Recordings/a.mp4",
      quantizer: 16,
      onProblem: (t) => problems.push(t),
      onMicNotice: () => {},
      log: (t) => lines.push(t),
      now: () => 0,
    }))!;
    for (let i = 0; i < 5; i++) s.video.push(s.frame(i));
    await flush();
    await engine.stop();
    expect([engine.stats.frames, engine.stats.dropped]).toEqual([0, 5]);
  });

  it("keeps no file when no picture came before the stop", async () => {
    const s = scripted();
    values[KEYS.steady] = "1";
    connect({ webCodecs: s.parts });
    const h = await start();
    expect(await h.stop()).toBeNull();
    expect(host.appended).toEqual([]);
    expect(host.argsOf("library_delete")).toEqual([{ path: h.rel }]);
    expect(host.argsOf("library_finish_recording")).toEqual([]);
  });

  it("falls back to MediaRecorder when the encoder is not supported, removing the empty file", async () => {
    values[KEYS.steady] = "1";
    connect({ webCodecs: scripted({ supported: false }).parts });
    const h = await start();
    const made = host.calls.filter((c) => c.command === "library_new_file").length;
    expect(made).toBe(2);
    expect(host.argsOf("library_delete")).toHaveLength(1);
    expect(lines).toContain("recording path: MediaRecorder (fallback: WebCodecs could not start)");
    await h.stop();
  });

  it("records the picture alone when the microphone's encoder never describes its sound", async () => {
    const s = scripted({ audioDescribes: false });
    values[KEYS.steady] = "1";
    connect({ webCodecs: s.parts });
    micAnswers = [() => new Stream([new Track("audio", "Broken mic")])];
    const h = await start(picture(), true);
    for (let i = 0; i < 130; i++) {
      s.video.push(s.frame(i));
      s.sound.push(s.audioFrame(i));
      await flush();
    }
    await h.stop();
    expect(notices).toEqual([NO_SOUND_NOTICE]);
    expect(host.appended.map((p) => types(p.bytes))[0]).toBe("ftyp");
    expect(host.appended.length).toBeGreaterThan(2);
  });

  it("leaves out pieces still waiting when the wait for the file ends, so none lands after the finish", async () => {
    const s = scripted();
    let release!: () => void;
    host.appendWait = new Promise((r) => (release = r));
    const engine = (await startSteady({
      host,
      parts: s.parts,
      video: picture() as unknown as MediaStream,
      mic: null,
      rel: "Recordings/a.mp4",
      quantizer: 16,
      onProblem: (t) => problems.push(t),
      onMicNotice: () => {},
      log: (t) => lines.push(t),
      now: () => 0,
      stepMs: 20,
    }))!;
    for (let i = 0; i < 70; i++) s.video.push(s.frame(i));
    await flush();
    const stopping = engine.stop();
    await vi.waitFor(() => expect(lines).toContain("recording stop: the file did not answer in 5 s, saving what we have"));
    expect(host.calls.filter((c) => c.command === "library_append").length).toBe(1);
    release();
    await stopping;
    // The piece on its way lands; the two behind it are left out and logged.
    await vi.waitFor(() => expect(lines.filter((l) => l.startsWith("recording stop: a piece of")).length).toBe(2));
    expect(host.appended.length).toBe(1);
    // The end the file misses is counted for the teacher's note.
    expect(engine.stats.leftOut).toBe(2);
  });

  it("ends the Stop when a piece on its way never answers", async () => {
    const s = scripted();
    host.appendWait = new Promise(() => {});
    const engine = (await startSteady({
      host,
      parts: s.parts,
      video: picture() as unknown as MediaStream,
      mic: null,
      rel: "Recordings/a.mp4",
      quantizer: 16,
      onProblem: (t) => problems.push(t),
      onMicNotice: () => {},
      log: (t) => lines.push(t),
      now: () => 0,
      stepMs: 20,
    }))!;
    for (let i = 0; i < 70; i++) s.video.push(s.frame(i));
    await flush();
    await engine.stop();
    expect(lines).toContain("recording stop: the last piece did not answer in 5 s, saving what we have");
    expect(host.appended.length).toBe(0);
  });
});

describe("the recording settings and the encoder ratio", () => {
  it.each([
    [{}, "NVIDIA GeForce RTX 3060", true],
    [{}, "ANGLE (Intel, Mesa Intel(R) UHD)", false],
    [{ [KEYS.slow]: "1" }, "Quadro P1000", false],
    [{ [KEYS.steady]: "1", [KEYS.slow]: "1" }, "llvmpipe", true],
    [{ [KEYS.steady]: "0" }, "GeForce GTX 1050", false],
  ])("steady recording with %o on %s: %s", (settings, gpu, on) => {
    Object.assign(values, settings);
    connect({ gpuName: () => gpu });
    expect(steadyRecordingOn()).toBe(on);
  });

  it.each([
    [{}, 16],
    [{ [KEYS.qp]: "9" }, 16],
    [{ [KEYS.qp]: "41" }, 16],
    [{ [KEYS.qp]: "22" }, 22],
    [{ [KEYS.qp]: "22", [KEYS.light]: "1" }, 26],
  ])("the quantizer with %o is %d", (settings, q) => {
    Object.assign(values, settings);
    expect(steadyQuantizer()).toBe(q);
  });

  it("arms the safety catch once, only for the automatic choice", () => {
    values[KEYS.steady] = "1";
    safetyCatch(12);
    expect(values[KEYS.slow]).toBeUndefined();
    delete values[KEYS.steady];
    safetyCatch(25);
    expect(values[KEYS.slow]).toBeUndefined();
    safetyCatch(12.34);
    safetyCatch(11);
    expect(values[KEYS.slow]).toBe("1");
    expect(lines.filter((l) => l.startsWith("safety catch: only 12.3 Cam pictures a second"))).toHaveLength(1);
  });

  it("keeps the saved ratio when the type is the same, and measures again when it changed", async () => {
    values[KEYS.ratio] = JSON.stringify({ chrome: "156.0.7000.1", mime: "video/mp4", ratio: 0.6 });
    const asked: number[] = [];
    await checkRatioNow(async (ms) => (asked.push(ms), { mime: "video/mp4", ratio: 0.9 }));
    expect(asked).toEqual([800]);
    expect(ratioInUse()).toEqual({ ratio: 0.6, mime: "video/mp4", how: "kept for this PC" });

    await checkRatioNow(async (ms) => (asked.push(ms), { mime: "video/webm", ratio: ms === 800 ? 0.9 : 0.45 }));
    expect(asked).toEqual([800, 800, 1600]);
    expect(ratioInUse()).toEqual({ ratio: 0.45, mime: "video/webm", how: "measured at start-up" });
    expect(JSON.parse(values[KEYS.ratio])).toEqual({ chrome: "156.0.7000.1", mime: "video/webm", ratio: 0.45 });
    expect(lines).toContain("recording encoder check: video/webm (was video/mp4): gives 0.45 of what is asked");
  });

  it("a probe measures the bytes against 4 Mbit/s, and one whose recorder delivered nothing measures nothing", async () => {
    const context = { fillRect() {}, beginPath() {}, moveTo() {}, lineTo() {}, stroke() {} };
    const canvas = { getContext: () => context, captureStream: () => new Stream([new Track("video")]) };
    vi.stubGlobal("document", { createElement: () => canvas });
    vi.stubGlobal("requestAnimationFrame", () => 1);
    vi.stubGlobal("cancelAnimationFrame", () => {});
    let pieces: number[] = [];
    class ProbeRecorder {
      static isTypeSupported = (m: string) => m === "video/mp4";
      mimeType = "video/mp4";
      ondataavailable: ((e: { data: Blob }) => void) | null = null;
      private onStop: (() => void)[] = [];
      start() {}
      stop() {
        for (const size of pieces) this.ondataavailable?.({ data: new Blob([new Uint8Array(size)]) });
        setTimeout(() => this.onStop.forEach((f) => f()), 0);
      }
      addEventListener(type: string, f: () => void) {
        if (type === "stop") this.onStop.push(f);
      }
    }
    connect({ MediaRecorder: ProbeRecorder as unknown as typeof MediaRecorder });
    try {
      expect(await probe(5)).toBeNull();
      pieces = [250_000];
      expect(await probe(5)).toEqual({ mime: "video/mp4", ratio: 1 });
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it.each([
    ['{"chrome":"1.2","mime":"video/mp4","ratio":0.1}', "1.2", 0.25],
    ['{"chrome":"1.2","mime":"video/mp4","ratio":7}', "1.2", 1],
    ['{"chrome":"1.2","mime":"video/mp4","ratio":0.5}', "1.3", null],
    ['{"chrome":"1.2","mime":"video/mp4","ratio":"0.5"}', "1.2", null],
    ["not json", "1.2", null],
  ])("a saved record %s read by version %s gives %s", (text, chrome, ratio) => {
    expect(savedRatio(text, chrome)?.ratio ?? null).toBe(ratio);
  });

  it("names files and picks types as the browser allows", () => {
    expect(recordingStamp(new Date(2025, 2, 7, 14, 5, 9))).toBe("2025-03-07 14-05-09");
    expect(chromeVersion("Mozilla/5.0 (X11) AppleWebKit/537.36 Chrome/156.0.7000.1 Safari/537.36")).toBe("156.0.7000.1");
    expect(chromeVersion("Firefox/1")).toBe("");
    expect(chooseType((m) => m.startsWith("video/webm"))).toEqual({ mime: "video/webm;codecs=vp9,opus", ext: "webm" });
    expect(chooseType(() => false)).toEqual({ mime: null, ext: "webm" });
  });
});

describe("the silence watch", () => {
  /** A stand-in audio graph whose waveform the test sets. */
  function fakeAudio(level: () => number) {
    const closed: boolean[] = [];
    class Context {
      createAnalyser() {
        return { fftSize: 0, getFloatTimeDomainData: (a: Float32Array) => a.fill(level()) };
      }
      createMediaStreamSource() {
        return { connect: () => {} };
      }
      close() {
        closed.push(true);
        return Promise.resolve();
      }
    }
    return { Context, closed };
  }

  it.each([
    ["stays silent", () => 0.0001, [MIC_SILENT]],
    ["picks up sound", () => 0.01, []],
  ])("a microphone that %s: warned about only when silent past the limit; the watch closes", async (_, level, said) => {
    const { Context, closed } = fakeAudio(level);
    const g = globalThis as unknown as { AudioContext?: unknown };
    const before = g.AudioContext;
    g.AudioContext = Context;
    try {
      const heard: string[] = [];
      watchSilence(new Stream([new Track("audio")]) as unknown as MediaStream, (t) => heard.push(t), 600);
      await new Promise((r) => setTimeout(r, 1100));
      expect(heard).toEqual(said);
      expect(closed).toEqual([true]);
    } finally {
      g.AudioContext = before;
    }
  });
});
