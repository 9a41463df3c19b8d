import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { createFile } from "mp4box";
import { FragmentCutter } from "../../pages/camera/src/recorder/fragments";
import { PIECE_MS, TYPES, mediaRecorderOptions } from "../../pages/camera/src/recorder/recorder";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { writeClip } from "./clip";
import { windowsBuild } from "./machine.mjs";
import { envScript, request, startProgram, type Running } from "./program";
import { call } from "./harness.mjs";
import { topBoxes } from "./mp4";

// The page recorder end to end: the real program's library commands, Debian's Chromium with its
// fake webcam and microphone, and ffprobe reading the finished files.

let program: Running;
let browser: Browser;
let library: string;

const invoke = (command: string, args: unknown = {}) => call(program, command, args);

/** A raw-body command, as the pages send `library_append`. */
function invokeRaw(command: string, body: Uint8Array, headers: Record<string, string>): Promise<number> {
  return new Promise((done, fail) => {
    const encoded = Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, encodeURIComponent(v)]));
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: program.port,
        method: "POST",
        path: `/${command}`,
        headers: {
          Host: `ipc.localhost:${program.port}`,
          "Qvcam-Invoke-Key": program.key,
          "Content-Type": "application/octet-stream",
          ...encoded,
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => done(res.statusCode ?? 0));
      },
    );
    req.on("error", fail);
    req.end(Buffer.from(body));
  });
}

interface Probe {
  streams: { codec_type: string; codec_name: string; nb_read_frames?: string; nb_frames?: string; duration?: string; width?: number; height?: number }[];
  format: { duration: string };
}

function ffprobe(path: string): Probe {
  const out = execFileSync("ffprobe", ["-v", "error", "-count_frames", "-show_entries", "stream=codec_type,codec_name,nb_read_frames,nb_frames,duration,width,height:format=duration", "-of", "json", path]);
  return JSON.parse(out.toString()) as Probe;
}

const WINDOWS_11 = 22631;

beforeAll(async () => {
  program = await startProgram({
    env: { QVCAM_WINDOWS_BUILD: String(WINDOWS_11) },
    prepare: (root) => void windowsBuild(root, WINDOWS_11),
  });
  // The teacher's road: the camera is set up, so the main window shows the stage.
  const setUp = await invoke("set_up");
  expect(setUp.status, setUp.body).toBe(200);
  // No automatic cut-out: the recording measures the recorder, not the segmenter's speed.
  const saved = await invoke("settings_save", { values: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) } });
  expect(saved.status, saved.body).toBe(200);
  library = join(program.root, "profile", "Documents", "Brindlemoss Cam");
  const clip = join(program.root, "clip.y4m");
  writeClip(clip);
  browser = await launchBrowser(fakeWebcamArgs(clip));
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

/** The main window with the webcam running (a fresh setup turns it on by itself). */
async function liveStage(page: Page): Promise<void> {
  const on = page.getByRole("button", { name: "Turn camera on" });
  const off = page.getByRole("button", { name: "Turn camera off" });
  await on.or(off).first().waitFor({ timeout: 60_000 });
  if (await on.isVisible()) await on.click();
  await off.waitFor({ timeout: 60_000 });
}

/**
 * Notes when each of the browser's recorders was started and stopped, by the page's own clock: what
 * a file should last, however long a stop then waits for the file's last pieces.
 */
function watchRecorders(): void {
  const runs: { from: number; to?: number }[] = [];
  const kept = new WeakMap<MediaRecorder, { from: number; to?: number }>();
  const { start, stop } = MediaRecorder.prototype;
  MediaRecorder.prototype.start = function (this: MediaRecorder, ...args: Parameters<MediaRecorder["start"]>) {
    start.apply(this, args);
    const run = { from: performance.now() };
    runs.push(run);
    kept.set(this, run);
  };
  MediaRecorder.prototype.stop = function (this: MediaRecorder) {
    const run = kept.get(this);
    if (run && run.to === undefined) run.to = performance.now();
    stop.call(this);
  };
  Object.assign(window, { __recorderRuns: runs });
}

async function openMain(before?: () => void): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  if (before) await page.addInitScript(before);
  await page.goto(`http://localhost:${program.port}/`);
  return { page, errors };
}

/** Counts the pieces the browser's recorders hand out, in `window.__pieces`. */
function countPieces(): void {
  Object.assign(window, { __pieces: 0 });
  const { start } = MediaRecorder.prototype;
  MediaRecorder.prototype.start = function (this: MediaRecorder, ...args: Parameters<MediaRecorder["start"]>) {
    this.addEventListener("dataavailable", () => ((window as unknown as { __pieces: number }).__pieces += 1));
    start.apply(this, args);
  };
}

/** Splits an ADTS stream into its AAC packets and makes the AudioSpecificConfig. */
function adts(bytes: Buffer): { packets: Buffer[]; asc: Uint8Array; rate: number; channels: number } {
  const RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];
  const packets: Buffer[] = [];
  let index = 0;
  let channels = 0;
  let profile = 1;
  for (let at = 0; at + 7 <= bytes.length; ) {
    expect(bytes[at]).toBe(0xff);
    const protectionAbsent = bytes[at + 1] & 1;
    profile = bytes[at + 2] >> 6;
    index = (bytes[at + 2] >> 2) & 0xf;
    channels = ((bytes[at + 2] & 1) << 2) | (bytes[at + 3] >> 6);
    const length = ((bytes[at + 3] & 3) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    const header = protectionAbsent ? 7 : 9;
    packets.push(bytes.subarray(at + header, at + length));
    at += length;
  }
  const objectType = profile + 1;
  const asc = Uint8Array.of((objectType << 3) | (index >> 1), ((index & 1) << 7) | (channels << 3));
  return { packets, asc, rate: RATES[index], channels };
}

describe("the writer's fragments with real H.264 and AAC", () => {
  it("are finished by the library into a file ffprobe reads with both tracks", async () => {
    const { page } = await openMain();
    // H.264 from the browser's encoder ("quantizer" is refused here, "variable" is taken).
    const encoded = await page.evaluate(async () => {
      const chunks: { data: number[]; time: number; key: boolean }[] = [];
      let description: number[] | null = null;
      const encoder = new VideoEncoder({
        output: (chunk, meta) => {
          const d = meta?.decoderConfig?.description;
          if (d && !description) description = Array.from(new Uint8Array(d instanceof ArrayBuffer ? d : (d as ArrayBufferView).buffer));
          const b = new Uint8Array(chunk.byteLength);
          chunk.copyTo(b);
          chunks.push({ data: Array.from(b), time: chunk.timestamp, key: chunk.type === "key" });
        },
        error: (e) => console.error(e),
      });
      encoder.configure({ codec: "avc1.64001f", width: 640, height: 360, framerate: 30, bitrate: 1_000_000, bitrateMode: "variable", avc: { format: "avc" } });
      const canvas = new OffscreenCanvas(640, 360);
      const c = canvas.getContext("2d")!;
      for (let i = 0; i < 90; i++) {
        c.fillStyle = `hsl(${i * 4} 70% 50%)`;
        c.fillRect(0, 0, 640, 360);
        c.fillStyle = "#fff";
        c.fillRect(i * 6, 100, 40, 40);
        const frame = new VideoFrame(canvas, { timestamp: Math.round((i * 1_000_000) / 30) });
        encoder.encode(frame, { keyFrame: i % 60 === 0 });
        frame.close();
      }
      await encoder.flush();
      encoder.close();
      return { chunks, description };
    });
    await page.close();
    expect(encoded.chunks.length).toBe(90);
    expect(encoded.description).not.toBeNull();

    // AAC packets from a 3 s tone made by ffmpeg.
    const aacPath = join(program.root, "tone.aac");
    execFileSync("ffmpeg", ["-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440:duration=3:sample_rate=48000", "-c:a", "aac", "-b:a", "128k", "-f", "adts", aacPath]);
    const aac = adts(readFileSync(aacPath));

    const pieces: Uint8Array[] = [];
    const cutter = new FragmentCutter(true, (b) => pieces.push(b));
    cutter.setVideoTrack({ width: 640, height: 360, avcC: Uint8Array.from(encoded.description!) });
    cutter.setAudioTrack({ sampleRate: aac.rate, channels: aac.channels, asc: aac.asc });
    // The encoders' outputs interleave as they come: sound up to each picture's time first.
    const packetUs = (1024 * 1_000_000) / aac.rate;
    let a = 0;
    for (const chunk of encoded.chunks) {
      for (; a < aac.packets.length && a * packetUs <= chunk.time; a++) {
        cutter.addAudio({ bytes: aac.packets[a], time: a * packetUs, duration: packetUs, key: true });
      }
      cutter.addVideo({ bytes: Uint8Array.from(chunk.data), time: chunk.time, duration: 0, key: chunk.key });
    }
    for (; a < aac.packets.length; a++) cutter.addAudio({ bytes: aac.packets[a], time: a * packetUs, duration: packetUs, key: true });
    cutter.finish();

    // The initialisation part, then one fragment from each key frame to the next (the encoder may
    // add key frames of its own besides the two asked for).
    const keys = encoded.chunks.flatMap((c, i) => (c.key ? [i] : []));
    expect(keys[0]).toBe(0);
    expect(keys).toContain(60);
    expect(pieces.length).toBe(keys.length + 1);
    const perFragment = keys.map((k, i) => (keys[i + 1] ?? encoded.chunks.length) - k);
    const fragmented = Buffer.concat(pieces);

    // mp4box reads the fragments as laid out: a "moof" per key frame, each with both tracks.
    const file = createFile();
    const ab = fragmented.buffer.slice(fragmented.byteOffset, fragmented.byteOffset + fragmented.length) as ArrayBuffer & { fileStart: number };
    ab.fileStart = 0;
    let info: { isFragmented: boolean; tracks: { id: number; codec: string }[] } | null = null;
    file.onReady = (i: unknown) => (info = i as typeof info);
    file.appendBuffer(ab);
    file.flush();
    expect(info!.isFragmented).toBe(true);
    expect(info!.tracks.map((t) => t.codec.slice(0, 4))).toEqual(["avc1", "mp4a"]);
    const moofs = (file as unknown as { moofs: { trafs: { tfhd: { track_id: number }; truns: { sample_count: number }[] }[] }[] }).moofs;
    expect(moofs.map((m) => m.trafs.map((t) => t.tfhd.track_id))).toEqual(keys.map(() => [1, 2]));
    expect(moofs.map((m) => m.trafs[0].truns[0].sample_count)).toEqual(perFragment);
    expect(moofs.reduce((n, m) => n + m.trafs[1].truns[0].sample_count, 0)).toBe(aac.packets.length);

    // Through the library, piece by piece, then finished.
    const made = await invoke("library_new_file", { folder: "Recordings", name: "writer.mp4" });
    expect(made.status, made.body).toBe(200);
    const rel = JSON.parse(made.body) as string;
    for (const p of pieces) expect(await invokeRaw("library_append", p, { "x-path": rel })).toBe(200);
    const finished = await invoke("library_finish_recording", { path: rel });
    expect(finished.status, finished.body).toBe(200);

    const path = join(library, rel);
    expect(topBoxes(readFileSync(path))).not.toContain("moof");
    const probe = ffprobe(path);
    const video = probe.streams.find((s) => s.codec_type === "video")!;
    const audio = probe.streams.find((s) => s.codec_type === "audio")!;
    expect([video.codec_name, video.width, video.height, Number(video.nb_read_frames)]).toEqual(["h264", 640, 360, 90]);
    expect(Number(video.duration)).toBeCloseTo(3, 1);
    expect(audio.codec_name).toBe("aac");
    expect(Number(audio.nb_read_frames)).toBe(aac.packets.length);
    expect(Number(audio.duration)).toBeCloseTo((aac.packets.length * 1024) / aac.rate, 2);
  }, 120_000);
});

describe("the browser's recorder as the page makes it", () => {
  it("hands out pieces every 2 s while it records, at a low picture rate too", async () => {
    const { page } = await openMain();
    const types = TYPES.map((t) => t.mime);
    const seen = await page.evaluate(
      async ({ types, options, slice }) => {
        const mime = types.find((m) => MediaRecorder.isTypeSupported(m)) ?? null;
        const canvas = document.createElement("canvas");
        canvas.width = 1280;
        canvas.height = 720;
        const c = canvas.getContext("2d")!;
        let i = 0;
        const draw = setInterval(() => {
          c.fillStyle = `hsl(${(i++ * 37) % 360} 60% 50%)`;
          c.fillRect(0, 0, 1280, 720);
        }, 200);
        const stream = canvas.captureStream(5);
        const recorder = new MediaRecorder(stream, { ...options, ...(mime ? { mimeType: mime } : {}) });
        const pieces: number[] = []; // pictures drawn when each piece came
        let stopping = false;
        const enough = new Promise<void>((done) => {
          recorder.ondataavailable = (e) => {
            // Only what comes before the stop counts: the stop hands out the rest by itself.
            if (!stopping && e.data.size > 0 && pieces.push(i) >= 3) done();
          };
        });
        recorder.start(slice);
        await enough;
        stopping = true;
        recorder.stop();
        clearInterval(draw);
        stream.getTracks().forEach((t) => t.stop());
        return { mime: recorder.mimeType, pieces };
      },
      { types, options: mediaRecorderOptions(null, 2_000_000), slice: PIECE_MS },
    );
    expect(seen.mime).toMatch(/^video\/mp4/);
    expect(seen.pieces.length).toBe(3);
    await page.close();
  }, 120_000);
});

describe("recording on the camera page", () => {
  it("saves a snapshot as a 1280x720 PNG", async () => {
    const { page, errors } = await openMain();
    await liveStage(page);
    await page.getByTestId("snapshot").click();
    await page.getByText("Snapshot saved").waitFor({ timeout: 60_000 });
    const snaps = readdirSync(join(library, "Snapshots")).filter((n) => n.endsWith(".png"));
    expect(snaps.length).toBe(1);
    const png = readFileSync(join(library, "Snapshots", snaps[0]));
    expect([png.readUInt32BE(16), png.readUInt32BE(20)]).toEqual([1280, 720]);
    expect(errors).toEqual([]);
    await page.close();
  }, 180_000);

  it("records 6 s into a regular MP4 with sound", async () => {
    const { page, errors } = await openMain(watchRecorders);
    await liveStage(page);

    await page.getByTestId("record").click();
    await page.getByTestId("record").filter({ hasText: "Stop" }).waitFor({ timeout: 60_000 });
    // The pieces reach the file while it records, not only at the stop: a quit or a crash keeps
    // what came so far. Two pieces at least, each with a key frame of its own.
    const started = Date.now();
    const growing = () => {
      const names = readdirSync(join(library, "Recordings")).filter((n) => /^Recording \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4$/.test(n));
      return names.length === 1 ? statSync(join(library, "Recordings", names[0])).size : 0;
    };
    await expect.poll(growing, { timeout: 60_000 }).toBeGreaterThan(0);
    const first = growing();
    await expect.poll(growing, { timeout: 60_000 }).toBeGreaterThan(first);
    expect(await page.getByTestId("record").textContent()).toMatch(/^Stop /);
    await page.waitForTimeout(Math.max(0, 6000 - (Date.now() - started)));
    await page.getByTestId("record").click();
    await page.getByTestId("record-note").filter({ hasText: "Recording saved" }).waitFor({ timeout: 60_000 });

    const recordings = readdirSync(join(library, "Recordings")).filter((n) => /^Recording \d{4}-\d\d-\d\d \d\d-\d\d-\d\d\.mp4$/.test(n));
    expect(recordings.length, program.logText()).toBe(1);
    const path = join(library, "Recordings", recordings[0]);
    expect(topBoxes(readFileSync(path))).not.toContain("moof");
    const probe = ffprobe(path);
    // The recording is the longest run: the encoder check records a short clip of its own.
    const runs = await page.evaluate(() => (window as unknown as { __recorderRuns: { from: number; to?: number }[] }).__recorderRuns);
    const recorded = Math.max(...runs.map((r) => ((r.to ?? r.from) - r.from) / 1000));
    const seconds = Number(probe.format.duration);
    expect(recorded).toBeGreaterThan(5.5);
    expect(Math.abs(seconds - recorded), JSON.stringify({ probe, runs })).toBeLessThan(1.5);
    expect(probe.streams.map((s) => s.codec_type).sort()).toEqual(["audio", "video"]);
    expect(program.logText()).toMatch(/recording path: MediaRecorder/);
    expect(program.logText()).toMatch(/recording started with microphone: Recordings\/Recording /);

    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  // A slow Documents folder: the pieces reach it one after another, each well within 5 s, but all
  // of them together take longer. The stop waits while they still go; once the folder takes
  // nothing for 5 s, what it left out of the end is told, never a plain "Recording saved".
  it.each([
    { what: "slow but taking every piece", stuckFrom: Infinity },
    { what: "stuck at the third piece after the stop", stuckFrom: 3 },
  ])("a slow folder, $what: the stop saves every piece that still goes and tells what is missing", async ({ stuckFrom }) => {
    const before = readdirSync(join(library, "Recordings"));
    const { page, errors } = await openMain(countPieces);
    await liveStage(page);
    // Every append is held; after the stop they are let through one at a time.
    const held: (() => void)[] = [];
    let released = 0;
    await page.route("**/library_append", (route) => void held.push(() => void route.continue().catch(() => {})));
    await page.getByTestId("record").click();
    await page.getByTestId("record").filter({ hasText: "Stop" }).waitFor({ timeout: 60_000 });
    await expect.poll(() => page.evaluate(() => (window as unknown as { __pieces: number }).__pieces), { timeout: 60_000 }).toBeGreaterThanOrEqual(3);
    await page.getByTestId("record").click();
    const note = page.getByTestId("record-note");
    // One piece every 2 s: the stop keeps waiting past 5 s while they go.
    const releasing = setInterval(() => {
      const next = held[released];
      if (!next) return;
      if (released + 1 >= stuckFrom) return;
      released += 1;
      next();
    }, 2000);
    try {
      await note.filter({ hasText: "Recording saved" }).waitFor({ timeout: 120_000 });
    } finally {
      clearInterval(releasing);
    }
    const text = (await note.textContent()) ?? "";
    const made = readdirSync(join(library, "Recordings")).filter((n) => !before.includes(n));
    expect(made.length).toBe(1);
    if (stuckFrom === Infinity) {
      expect(text).toMatch(/^Recording saved \(\d+:\d\d\)/);
      expect(text).not.toContain("missing");
      expect(released).toBeGreaterThanOrEqual(3);
      expect(program.logText()).not.toContain("recording stop: the file did not answer in 5 s");
    } else {
      expect(text).toMatch(/^Recording saved \(\d+:\d\d\), but about the last \d+ s are missing: your Recordings folder did not take them in time\./);
      await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain("recording stop: the file did not answer in 5 s, saving what we have");
    }
    await page.unrouteAll({ behavior: "ignoreErrors" });
    expect(errors).toEqual([]);
    await page.close();
  }, 240_000);

  it("keeps no empty file when the browser's recorder handed out nothing", async () => {
    const before = readdirSync(join(library, "Recordings"));
    // The browser's recorder runs, but none of its pieces reaches the page (as when it gives
    // nothing until a stop that never comes).
    const { page, errors } = await openMain(() => {
      Object.defineProperty(MediaRecorder.prototype, "ondataavailable", { configurable: true, set() {}, get: () => null });
    });
    await liveStage(page);
    await page.getByTestId("record").click();
    await page.getByTestId("record").filter({ hasText: "Stop" }).waitFor({ timeout: 60_000 });
    const made = () => readdirSync(join(library, "Recordings")).filter((n) => !before.includes(n));
    await expect.poll(made, { timeout: 60_000 }).toHaveLength(1);
    await page.getByTestId("record").click();
    await page.getByTestId("record-note").filter({ hasText: "The browser gave no video for this recording, so nothing was saved." }).waitFor({ timeout: 60_000 });
    expect(made()).toEqual([]);
    expect(readdirSync(join(library, "Recordings")).filter((n) => statSync(join(library, "Recordings", n)).size === 0)).toEqual([]);
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toMatch(/recording: the browser gave no video, its empty file is removed: Recordings\/Recording /);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("shows why a recording did not start", async () => {
    // The Recordings folder is a file: the library cannot make the recording's file there.
    const recordings = join(library, "Recordings");
    for (const n of readdirSync(recordings)) execFileSync("rm", ["-f", join(recordings, n)]);
    execFileSync("rmdir", [recordings]);
    writeFileSync(recordings, "not a folder");
    try {
      const { page } = await openMain();
      await liveStage(page);
      await page.getByTestId("record").click();
      const note = page.getByTestId("record-note");
      await note.filter({ hasText: "Recording didn't start: " }).waitFor({ timeout: 60_000 });
      expect(await note.textContent()).toContain("Your Brindlemoss Cam folder cannot be written to.");
      expect(await page.getByTestId("record").textContent()).toBe("Record");
      await page.close();
    } finally {
      execFileSync("rm", ["-f", recordings]);
    }
    expect(existsSync(recordings)).toBe(false);
  }, 180_000);
});
