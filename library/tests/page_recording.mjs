// Writes a recording with the camera page's own fragment writer (pages/camera/src/recorder),
// fed with real encoder output: H.264 access units (Annex B with delimiters) and AAC frames
// (ADTS), as the browser's encoders hand them over.
//   node page_recording.mjs <pages folder> <video.h264> <audio.aac> <out.mp4>
import { createRequire } from "node:module";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { pathToFileURL } from "node:url";

const [pages, videoFile, audioFile, out] = process.argv.slice(2);
const ts = createRequire(join(pages, "package.json"))("typescript");

// The writer's two modules, compiled as they are.
const work = mkdtempSync(join(tmpdir(), "page-recording-"));
for (const name of ["fmp4", "fragments"]) {
  const source = readFileSync(join(pages, "camera/src/recorder", `${name}.ts`), "utf8");
  const js = ts.transpileModule(source, {
    compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 },
  }).outputText;
  writeFileSync(join(work, `${name}.mjs`), js.replace(/from "\.\/fmp4"/g, 'from "./fmp4.mjs"'));
}
const { FragmentCutter } = await import(pathToFileURL(join(work, "fragments.mjs")).href);
rmSync(work, { recursive: true });

// Annex B: NAL units between start codes; an access unit begins at each delimiter (type 9).
function accessUnits(bytes) {
  const starts = [];
  for (let i = 0; i + 3 <= bytes.length; i++)
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) starts.push(i + 3);
  const units = [];
  let sps = null;
  let pps = null;
  for (let k = 0; k < starts.length; k++) {
    let end = k + 1 < starts.length ? starts[k + 1] - 3 : bytes.length;
    while (end > starts[k] && bytes[end - 1] === 0) end--;
    const nal = bytes.subarray(starts[k], end);
    const type = nal[0] & 0x1f;
    if (type === 9) {
      units.push({ nals: [], key: false });
      continue;
    }
    if (type === 7) sps ??= nal;
    if (type === 8) pps ??= nal;
    if (units.length === 0) units.push({ nals: [], key: false });
    units.at(-1).nals.push(nal);
    units.at(-1).key ||= type === 5;
  }
  return { units, sps, pps };
}

function lengthPrefixed(nals) {
  const out = new Uint8Array(nals.reduce((n, x) => n + 4 + x.length, 0));
  const view = new DataView(out.buffer);
  let at = 0;
  for (const nal of nals) {
    view.setUint32(at, nal.length);
    out.set(nal, at + 4);
    at += 4 + nal.length;
  }
  return out;
}

function adtsFrames(bytes) {
  const frames = [];
  let header = null;
  for (let at = 0; at + 7 <= bytes.length; ) {
    const protectionAbsent = bytes[at + 1] & 1;
    const length = ((bytes[at + 3] & 3) << 11) | (bytes[at + 4] << 3) | (bytes[at + 5] >> 5);
    header ??= {
      objectType: ((bytes[at + 2] >> 6) & 3) + 1,
      rateIndex: (bytes[at + 2] >> 2) & 15,
      channels: ((bytes[at + 2] & 1) << 2) | (bytes[at + 3] >> 6),
    };
    const head = protectionAbsent ? 7 : 9;
    frames.push(bytes.subarray(at + head, at + length));
    at += length;
  }
  return { frames, header };
}

const RATES = [96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350];
const video = accessUnits(readFileSync(videoFile));
const audio = adtsFrames(readFileSync(audioFile));
const { objectType, rateIndex, channels } = audio.header;
const sampleRate = RATES[rateIndex];
const asc = Uint8Array.of((objectType << 3) | (rateIndex >> 1), ((rateIndex & 1) << 7) | (channels << 3));
const avcC = Uint8Array.of(
  1, video.sps[1], video.sps[2], video.sps[3], 0xff, 0xe1, video.sps.length >> 8, video.sps.length & 0xff,
  ...video.sps, 1, video.pps.length >> 8, video.pps.length & 0xff, ...video.pps,
);

const pieces = [];
const cutter = new FragmentCutter(true, (bytes) => pieces.push(bytes));
cutter.setVideoTrack({ width: 320, height: 240, avcC });
cutter.setAudioTrack({ sampleRate, channels, asc });
// Both encoders' outputs in time order, as the page receives them.
const events = [
  ...video.units.map((u, i) => ({ time: (i * 1_000_000) / 30, video: true, bytes: lengthPrefixed(u.nals), key: u.key })),
  ...audio.frames.map((f, i) => ({ time: (i * 1024 * 1_000_000) / sampleRate, video: false, bytes: f, key: true })),
].sort((a, b) => a.time - b.time);
for (const e of events) {
  const sample = { bytes: e.bytes, time: Math.round(e.time), duration: 0, key: e.key };
  if (e.video) cutter.addVideo(sample);
  else {
    sample.duration = Math.round((1024 * 1_000_000) / sampleRate);
    cutter.addAudio(sample);
  }
}
cutter.finish();
writeFileSync(out, Buffer.concat(pieces));
