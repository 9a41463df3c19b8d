// @vitest-environment node
import { describe, expect, it } from "vitest";
import { createFile } from "mp4box";
import { fragment, initSegment, type AudioTrack, type Sample, type VideoTrack } from "./fmp4";
import { FragmentCutter } from "./fragments";

// A small box reader for the checks: type, content and children found by path.
interface Box {
  type: string;
  start: number;
  size: number;
  content: DataView;
}

function boxes(bytes: Uint8Array, from = 0, to = bytes.length): Box[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const out: Box[] = [];
  for (let at = from; at + 8 <= to; ) {
    const size = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    if (size < 8 || at + size > to) throw new Error(`bad box ${type} at ${at}`);
    out.push({ type, start: at, size, content: new DataView(bytes.buffer, bytes.byteOffset + at + 8, size - 8) });
    at += size;
  }
  return out;
}

const CONTAINERS = new Set(["moov", "trak", "mdia", "minf", "stbl", "mvex", "moof", "traf", "dinf"]);

/** The first box at a path such as "moov/trak/mdia/mdhd"; trak[1] picks the second. */
function find(bytes: Uint8Array, path: string): Box {
  let list = boxes(bytes);
  let found: Box | undefined;
  for (const step of path.split("/")) {
    const [, type, index] = /^(.{4})(?:\[(\d+)\])?$/.exec(step)!;
    found = list.filter((b) => b.type === type)[Number(index ?? 0)];
    if (!found) throw new Error(`no ${path}`);
    if (CONTAINERS.has(found.type)) list = boxes(bytes, found.start + 8, found.start + found.size);
  }
  return found!;
}

const count = (bytes: Uint8Array, path: string, type: string) => {
  const parent = find(bytes, path);
  return boxes(bytes, parent.start + 8, parent.start + parent.size).filter((b) => b.type === type).length;
};

const VIDEO: VideoTrack = { width: 1280, height: 720, avcC: Uint8Array.of(1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 2, 0x68, 0xee) };
const AUDIO: AudioTrack = { sampleRate: 48_000, channels: 2, asc: Uint8Array.of(0x11, 0x90) };
const sample = (time: number, size: number, key = false, duration = 0): Sample => ({
  bytes: new Uint8Array(size).fill(size & 0xff),
  time,
  duration,
  key,
});

describe("the initialisation part", () => {
  it.each([
    ["without a microphone", null, 1, 2],
    ["with a microphone", AUDIO, 2, 3],
  ])("%s has its tracks, one trex each, and the next track id", (_, audio, tracks, next) => {
    const init = initSegment(VIDEO, audio);
    expect(boxes(init).map((b) => b.type)).toEqual(["ftyp", "moov"]);
    expect(count(init, "moov", "trak")).toBe(tracks);
    expect(count(init, "moov/mvex", "trex")).toBe(tracks);
    const mvhd = find(init, "moov/mvhd").content;
    expect(mvhd.byteLength).toBe(100);
    expect(mvhd.getUint32(12)).toBe(1000);
    expect(mvhd.getUint32(96)).toBe(next);
  });

  it("lays out ftyp, the video track and the audio track as the finisher reads them", () => {
    const init = initSegment(VIDEO, AUDIO);
    const ftyp = find(init, "ftyp");
    expect(new TextDecoder().decode(new Uint8Array(ftyp.content.buffer, ftyp.content.byteOffset, ftyp.content.byteLength).filter((_, i) => i < 4 || i >= 8))).toBe(
      "isomisomiso6avc1mp41",
    );
    expect(ftyp.content.getUint32(4)).toBe(512);

    const tkhdV = find(init, "moov/trak/tkhd").content;
    expect([tkhdV.getUint32(0) & 0xffffff, tkhdV.getUint32(12), tkhdV.getUint16(34), tkhdV.getUint16(36)]).toEqual([3, 1, 0, 0]);
    expect([tkhdV.getUint32(76), tkhdV.getUint32(80)]).toEqual([1280 * 65536, 720 * 65536]);
    const tkhdA = find(init, "moov/trak[1]/tkhd").content;
    expect([tkhdA.getUint32(12), tkhdA.getUint16(34), tkhdA.getUint16(36), tkhdA.getUint32(76)]).toEqual([2, 1, 0x0100, 0]);

    const mdhdV = find(init, "moov/trak/mdia/mdhd").content;
    const mdhdA = find(init, "moov/trak[1]/mdia/mdhd").content;
    expect([mdhdV.getUint32(12), mdhdV.getUint16(20), mdhdA.getUint32(12)]).toEqual([1_000_000, 0x55c4, 48_000]);
    expect(find(init, "moov/trak/mdia/minf/vmhd").content.getUint32(0)).toBe(1);
    expect(find(init, "moov/trak[1]/mdia/minf/smhd").size).toBe(16);

    const stbl = find(init, "moov/trak/mdia/minf/stbl");
    expect(boxes(init, stbl.start + 8, stbl.start + stbl.size).map((b) => b.type)).toEqual(["stsd", "stts", "stsc", "stsz", "stco"]);
    // avc1: 78 bytes of fields, then the avcC box with the encoder's description unchanged.
    const stsd = find(init, "moov/trak/mdia/minf/stbl/stsd");
    const avc1 = boxes(init, stsd.start + 16, stsd.start + stsd.size)[0];
    expect(avc1.type).toBe("avc1");
    expect([avc1.content.getUint16(6), avc1.content.getUint16(24), avc1.content.getUint16(26), avc1.content.getUint16(74)]).toEqual([1, 1280, 720, 0x18]);
    const avcC = boxes(init, avc1.start + 8 + 78, avc1.start + avc1.size)[0];
    expect(avcC.type).toBe("avcC");
    expect(new Uint8Array(avcC.content.buffer, avcC.content.byteOffset, avcC.content.byteLength)).toEqual(VIDEO.avcC);

    const stsdA = find(init, "moov/trak[1]/mdia/minf/stbl/stsd");
    const mp4a = boxes(init, stsdA.start + 16, stsdA.start + stsdA.size)[0];
    expect([mp4a.type, mp4a.content.getUint16(16), mp4a.content.getUint16(18), mp4a.content.getUint32(24)]).toEqual(["mp4a", 2, 16, 48_000 * 65536]);
    const esds = boxes(init, mp4a.start + 8 + 28, mp4a.start + mp4a.size)[0];
    expect(esds.type).toBe("esds");
    const e = new Uint8Array(esds.content.buffer, esds.content.byteOffset, esds.content.byteLength);
    // ES descriptor, decoder config, decoder info with the AudioSpecificConfig, SL config 0x02.
    expect(Array.from(e)).toEqual([
      0, 0, 0, 0,
      3, 0x80, 0x80, 0x80, 34, 0, 2, 0,
      4, 0x80, 0x80, 0x80, 20, 0x40, 0x15, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
      5, 0x80, 0x80, 0x80, 2, 0x11, 0x90,
      6, 0x80, 0x80, 0x80, 1, 2,
    ]);
  });
});

describe("a fragment", () => {
  it("is nothing without samples", () => {
    expect(fragment(3, [], [], 48_000)).toBeNull();
  });

  it("with video only has one traf whose data starts right after the moof and mdat header", () => {
    const f = fragment(7, [sample(2_000_000, 10, true, 33_333.4), sample(2_033_333, 5, false, 0)], [], 48_000)!;
    expect(boxes(f).map((b) => b.type)).toEqual(["moof", "mdat"]);
    const moof = find(f, "moof");
    expect(count(f, "moof", "traf")).toBe(1);
    expect(find(f, "moof/mfhd").content.getUint32(4)).toBe(7);
    const tfhd = find(f, "moof/traf/tfhd").content;
    expect([tfhd.getUint32(0), tfhd.getUint32(4)]).toEqual([0x020000, 1]);
    const tfdt = find(f, "moof/traf/tfdt").content;
    expect([tfdt.getUint8(0), tfdt.getUint32(4), tfdt.getUint32(8)]).toEqual([1, 0, 2_000_000]);
    const trun = find(f, "moof/traf/trun").content;
    expect(trun.getUint32(0)).toBe(0x000701);
    expect(trun.getUint32(4)).toBe(2);
    expect(trun.getInt32(8)).toBe(moof.size + 8);
    // duration, size, flags per sample; a stored 0 still counts 1.
    expect([trun.getUint32(12), trun.getUint32(16), trun.getUint32(20)]).toEqual([33_333, 10, 0x02000000]);
    expect([trun.getUint32(24), trun.getUint32(28), trun.getUint32(32)]).toEqual([1, 5, 0x01010000]);
    expect(find(f, "mdat").size).toBe(8 + 15);
    expect(f[moof.size + 8]).toBe(10);
    expect(f[moof.size + 8 + 10]).toBe(5);
  });

  it("with sound puts the audio data right after the video bytes, in sample-rate units", () => {
    const f = fragment(1, [sample(0, 100, true, 40_000)], [sample(10_000, 7, true, 21_333), sample(31_333, 9, true, 0.001)], 48_000)!;
    const moof = find(f, "moof");
    const a = find(f, "moof/traf[1]");
    expect(find(f, "moof/traf[1]/tfhd").content.getUint32(4)).toBe(2);
    const tfdt = find(f, "moof/traf[1]/tfdt").content;
    expect(tfdt.getUint32(8)).toBe(480);
    const trun = find(f, "moof/traf[1]/trun").content;
    expect(trun.getInt32(8)).toBe(moof.size + 8 + 100);
    expect([trun.getUint32(12), trun.getUint32(16), trun.getUint32(20)]).toEqual([1024, 7, 0x02000000]);
    expect(trun.getUint32(24)).toBe(1);
    expect(f[moof.size + 8 + 100]).toBe(7);
    expect(a.start).toBeGreaterThan(find(f, "moof/traf").start);
  });
});

/** Collects what a cutter writes. */
function cutter(withAudio: boolean) {
  const parts: Uint8Array[] = [];
  let dropped = 0;
  const c = new FragmentCutter(withAudio, (b) => parts.push(b), () => (dropped += 1));
  return { c, parts, dropped: () => dropped };
}

const tfdtOf = (f: Uint8Array, traf = "moof/traf") => find(f, `${traf}/tfdt`).content.getUint32(8);
const trunSamples = (f: Uint8Array, traf = "moof/traf") => find(f, `${traf}/trun`).content.getUint32(4);

describe("cutting the encoders' outputs into fragments", () => {
  it("starts each fragment at a key frame, with the frame before it ending the last one", () => {
    const { c, parts } = cutter(false);
    c.setVideoTrack(VIDEO);
    for (let i = 0; i < 130; i++) c.addVideo(sample(i * 33_333, 50, i % 60 === 0));
    // init, then fragments cut at 60 and 120 (the empty one at frame 0 is counted, not written).
    expect(parts.length).toBe(3);
    expect(boxes(parts[0])[0].type).toBe("ftyp");
    expect(tfdtOf(parts[1])).toBe(0);
    expect(trunSamples(parts[1])).toBe(60);
    expect(tfdtOf(parts[2])).toBe(60 * 33_333);
    expect(find(parts[2], "moof/mfhd").content.getUint32(4)).toBe(3);
    c.finish();
    expect(trunSamples(parts[3])).toBe(10);
    // The last frame's duration was never known: 33,333 µs.
    const trun = find(parts[3], "moof/traf/trun").content;
    expect(trun.getUint32(12 + 9 * 12)).toBe(33_333);
  });

  it("writes the initialisation part and one fragment when stopped before the second key frame", () => {
    const { c, parts } = cutter(false);
    c.setVideoTrack(VIDEO);
    for (let i = 0; i < 5; i++) c.addVideo(sample(i * 33_333, 50, i === 0));
    c.finish();
    expect(parts.map((p) => boxes(p)[0].type)).toEqual(["ftyp", "moof"]);
    expect(trunSamples(parts[1])).toBe(5);
  });

  it("holds everything until the sound is described, then splits the sound at the cut", () => {
    const { c, parts } = cutter(true);
    c.setVideoTrack(VIDEO);
    for (let i = 0; i < 60; i++) c.addVideo(sample(i * 33_333, 50, i === 0));
    for (let i = 0; i < 100; i++) c.addAudio(sample(i * 21_333, 6, true, 21_333));
    expect(parts.length).toBe(0);
    c.setAudioTrack(AUDIO);
    c.addVideo(sample(60 * 33_333, 50, true));
    expect(parts.length).toBe(2);
    const f = parts[1];
    expect(count(f, "moof", "traf")).toBe(2);
    expect(trunSamples(f)).toBe(60);
    // Sound before the cut at 1,999,980 µs: samples 0..93 (94 × 21,333 > the cut); the newest is held back anyway.
    expect(trunSamples(f, "moof/traf[1]")).toBe(94);
    c.finish();
    expect(trunSamples(parts[2], "moof/traf[1]")).toBe(6);
    expect(tfdtOf(parts[2], "moof/traf[1]")).toBe(Math.round((94 * 21_333 * 48_000) / 1e6));
  });

  it("gives the sound up at the first key frame after 2 s when its encoder never described it", () => {
    const { c, parts, dropped } = cutter(true);
    c.setVideoTrack(VIDEO);
    for (let i = 0; i <= 120; i++) {
      c.addVideo(sample(i * 33_333, 50, i % 30 === 0));
      c.addAudio(sample(i * 33_333, 6, true, 21_333));
    }
    expect(dropped()).toBe(1);
    expect(c.recordsAudio).toBe(false);
    c.finish();
    expect(count(parts[0], "moov", "trak")).toBe(1);
    const frames = parts.slice(1).reduce((n, f) => n + trunSamples(f), 0);
    expect(frames).toBe(121);
    expect(parts.slice(1).every((f) => count(f, "moof", "traf") === 1)).toBe(true);
  });

  it("parses with mp4box as a fragmented file of both tracks", async () => {
    const { c, parts } = cutter(true);
    c.setVideoTrack(VIDEO);
    c.setAudioTrack(AUDIO);
    for (let i = 0; i < 90; i++) c.addVideo(sample(i * 33_333, 40 + (i % 7), i % 30 === 0));
    for (let i = 0; i < 140; i++) c.addAudio(sample(i * 21_333, 6 + (i % 3), true, 21_333));
    c.finish();
    const whole = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    parts.reduce((at, p) => (whole.set(p, at), at + p.length), 0);

    const file = createFile();
    let info: { isFragmented: boolean; tracks: { id: number; codec: string; timescale: number; nb_samples: number }[] } | null = null;
    file.onReady = (i: unknown) => {
      info = i as typeof info;
      file.setExtractionOptions(1, null, { nbSamples: 1000 });
      file.setExtractionOptions(2, null, { nbSamples: 1000 });
      file.start();
    };
    const got = new Map<number, { size: number; dts: number; duration: number; is_sync: boolean; data?: Uint8Array }[]>();
    file.onSamples = (id: number, _u: unknown, samples: { size: number; dts: number; duration: number; is_sync: boolean; data?: Uint8Array }[]) => {
      got.set(id, [...(got.get(id) ?? []), ...samples]);
    };
    const buf = whole.buffer.slice(0) as ArrayBuffer & { fileStart: number };
    buf.fileStart = 0;
    file.appendBuffer(buf);
    expect(info).not.toBeNull();
    expect(info!.isFragmented).toBe(true);
    expect(info!.tracks.map((t) => [t.id, t.codec.slice(0, 4), t.timescale])).toEqual([
      [1, "avc1", 1_000_000],
      [2, "mp4a", 48_000],
    ]);
    file.flush();
    const v = got.get(1)!;
    const a = got.get(2)!;
    expect(v.length).toBe(90);
    expect(a.length).toBe(140);
    expect(v.map((s) => s.size)).toEqual(Array.from({ length: 90 }, (_, i) => 40 + (i % 7)));
    expect(v.filter((s) => s.is_sync).length).toBe(3);
    expect(v[31].dts).toBe(31 * 33_333);
    // 21,333 µs is 1,024 samples at 48 kHz, across the fragments' seams too.
    expect(a.every((s, i) => s.dts === i * 1024 && s.duration === 1024)).toBe(true);
    // Each sample's bytes are its own: the data offsets point at the right place in each mdat.
    expect(v.every((s, i) => s.data![0] === 40 + (i % 7))).toBe(true);
    expect(a.every((s, i) => s.data![0] === 6 + (i % 3))).toBe(true);
  });
});
