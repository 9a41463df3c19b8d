// The steady recorder's file: a fragmented MP4 written piece by piece, one initialisation part
// ("ftyp" + "moov") and then one "moof" + "mdat" per append. The library's finisher rewrites it
// as a regular MP4 when the recording stops, so every field here is one it reads back.

export interface VideoTrack {
  width: number;
  height: number;
  /** The encoder's decoder description (an AVCDecoderConfigurationRecord). */
  avcC: Uint8Array;
}

export interface AudioTrack {
  sampleRate: number;
  channels: number;
  /** The encoder's decoder description (an AudioSpecificConfig). */
  asc: Uint8Array;
}

/** One encoded picture or sound packet; times in microseconds. */
export interface Sample {
  bytes: Uint8Array;
  time: number;
  duration: number;
  key: boolean;
}

export const VIDEO_TRACK_ID = 1;
export const AUDIO_TRACK_ID = 2;
const VIDEO_TIMESCALE = 1_000_000;
const KEY_OR_AUDIO_FLAGS = 0x02000000;
const OTHER_VIDEO_FLAGS = 0x01010000;
const UNITY_MATRIX = [0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000];

/** Bytes written field by field, big-endian. */
class Writer {
  private parts: number[] = [];
  u8(v: number): this {
    this.parts.push(v & 0xff);
    return this;
  }
  u16(v: number): this {
    return this.u8(v >>> 8).u8(v);
  }
  u24(v: number): this {
    return this.u8(v >>> 16).u16(v & 0xffff);
  }
  u32(v: number): this {
    const n = v >>> 0;
    return this.u8(n >>> 24).u24(n & 0xffffff);
  }
  u64(v: number): this {
    const n = Math.max(0, Math.round(v));
    return this.u32(Math.floor(n / 2 ** 32)).u32(n % 2 ** 32);
  }
  zeros(n: number): this {
    for (let i = 0; i < n; i++) this.parts.push(0);
    return this;
  }
  text(s: string): this {
    for (let i = 0; i < s.length; i++) this.parts.push(s.charCodeAt(i) & 0xff);
    return this;
  }
  bytes(b: Uint8Array): this {
    for (const v of b) this.parts.push(v);
    return this;
  }
  done(): Uint8Array {
    return Uint8Array.from(this.parts);
  }
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export function box(type: string, ...content: Uint8Array[]): Uint8Array {
  const body = concat(content);
  const head = new Writer()
    .u32(8 + body.length)
    .text(type)
    .done();
  return concat([head, body]);
}

function fullBox(type: string, version: number, flags: number, ...content: Uint8Array[]): Uint8Array {
  return box(type, new Writer().u8(version).u24(flags).done(), ...content);
}

const fields = (fill: (w: Writer) => Writer) => fill(new Writer()).done();

function matrix(w: Writer): Writer {
  for (const v of UNITY_MATRIX) w.u32(v);
  return w;
}

/** A descriptor of the "esds" box; its length always in four bytes of 7 bits. */
function descriptor(tag: number, body: Uint8Array): Uint8Array {
  const n = body.length;
  const head = fields((w) => w.u8(tag).u8(0x80 | ((n >>> 21) & 0x7f)).u8(0x80 | ((n >>> 14) & 0x7f)).u8(0x80 | ((n >>> 7) & 0x7f)).u8(n & 0x7f));
  return concat([head, body]);
}

function emptyTables(entry: Uint8Array): Uint8Array {
  return box(
    "stbl",
    fullBox("stsd", 0, 0, fields((w) => w.u32(1)), entry),
    fullBox("stts", 0, 0, fields((w) => w.u32(0))),
    fullBox("stsc", 0, 0, fields((w) => w.u32(0))),
    fullBox("stsz", 0, 0, fields((w) => w.u32(0).u32(0))),
    fullBox("stco", 0, 0, fields((w) => w.u32(0))),
  );
}

function avc1(v: VideoTrack): Uint8Array {
  return box(
    "avc1",
    fields((w) =>
      w
        .zeros(6)
        .u16(1)
        .zeros(2 + 2 + 12)
        .u16(v.width)
        .u16(v.height)
        .u32(0x00480000)
        .u32(0x00480000)
        .zeros(4)
        .u16(1)
        .zeros(32)
        .u16(0x0018)
        .u16(0xffff),
    ),
    box("avcC", v.avcC),
  );
}

function mp4a(a: AudioTrack): Uint8Array {
  const decoderInfo = descriptor(5, a.asc);
  const decoderConfig = descriptor(4, concat([fields((w) => w.u8(0x40).u8(0x15).u24(0).u32(0).u32(0)), decoderInfo]));
  const sl = descriptor(6, Uint8Array.of(0x02));
  const es = descriptor(3, concat([fields((w) => w.u16(AUDIO_TRACK_ID).u8(0)), decoderConfig, sl]));
  return box(
    "mp4a",
    fields((w) =>
      w
        .zeros(6)
        .u16(1)
        .zeros(8)
        .u16(a.channels)
        .u16(16)
        .zeros(2 + 2)
        .u32(a.sampleRate * 65536),
    ),
    fullBox("esds", 0, 0, es),
  );
}

function trak(id: number, video: VideoTrack | null, audio: AudioTrack | null): Uint8Array {
  const isVideo = video !== null;
  const tkhd = fullBox(
    "tkhd",
    0,
    3,
    fields((w) =>
      matrix(
        w
          .u32(0)
          .u32(0)
          .u32(id)
          .u32(0)
          .u32(0)
          .zeros(8)
          .u16(0)
          .u16(isVideo ? 0 : 1)
          .u16(isVideo ? 0 : 0x0100)
          .u16(0),
      )
        .u32((video?.width ?? 0) * 65536)
        .u32((video?.height ?? 0) * 65536),
    ),
  );
  const timescale = isVideo ? VIDEO_TIMESCALE : audio!.sampleRate;
  const mdhd = fullBox("mdhd", 0, 0, fields((w) => w.u32(0).u32(0).u32(timescale).u32(0).u16(0x55c4).u16(0)));
  const hdlr = fullBox(
    "hdlr",
    0,
    0,
    fields((w) =>
      w
        .u32(0)
        .text(isVideo ? "vide" : "soun")
        .zeros(12)
        .text(isVideo ? "VideoHandler" : "SoundHandler")
        .u8(0),
    ),
  );
  const header = isVideo
    ? fullBox("vmhd", 0, 1, fields((w) => w.u16(0).u16(0).u16(0).u16(0)))
    : fullBox("smhd", 0, 0, fields((w) => w.u16(0).u16(0)));
  const dinf = box("dinf", fullBox("dref", 0, 0, fields((w) => w.u32(1)), fullBox("url ", 0, 1)));
  const minf = box("minf", header, dinf, emptyTables(isVideo ? avc1(video) : mp4a(audio!)));
  return box("trak", tkhd, box("mdia", mdhd, hdlr, minf));
}

/** "ftyp" and "moov": the first append of a recording. */
export function initSegment(video: VideoTrack, audio: AudioTrack | null): Uint8Array {
  const tracks = audio ? 2 : 1;
  const ftyp = box(
    "ftyp",
    fields((w) => w.text("isom").u32(512).text("isom").text("iso6").text("avc1").text("mp41")),
  );
  const mvhd = fullBox(
    "mvhd",
    0,
    0,
    fields((w) =>
      matrix(w.u32(0).u32(0).u32(1000).u32(0).u32(0x00010000).u16(0x0100).zeros(10))
        .zeros(24)
        .u32(tracks + 1),
    ),
  );
  const trex = (id: number) => fullBox("trex", 0, 0, fields((w) => w.u32(id).u32(1).u32(0).u32(0).u32(0)));
  const moov = box(
    "moov",
    mvhd,
    trak(VIDEO_TRACK_ID, video, null),
    ...(audio ? [trak(AUDIO_TRACK_ID, null, audio)] : []),
    box("mvex", trex(VIDEO_TRACK_ID), ...(audio ? [trex(AUDIO_TRACK_ID)] : [])),
  );
  return concat([ftyp, moov]);
}

interface TrackRun {
  id: number;
  baseTime: number;
  samples: { duration: number; size: number; flags: number }[];
}

function traf(run: TrackRun, dataOffset: number): Uint8Array {
  const trun = new Writer().u32(run.samples.length).u32(dataOffset);
  for (const s of run.samples) trun.u32(s.duration).u32(s.size).u32(s.flags);
  return box(
    "traf",
    fullBox("tfhd", 0, 0x020000, fields((w) => w.u32(run.id))),
    fullBox("tfdt", 1, 0, fields((w) => w.u64(run.baseTime))),
    fullBox("trun", 0, 0x000701, trun.done()),
  );
}

/**
 * One fragment ("moof" + "mdat") of the given samples, or null when there are none. The audio
 * samples' times and durations go into the audio track's sample-rate units.
 */
export function fragment(sequence: number, video: Sample[], audio: Sample[], sampleRate: number): Uint8Array | null {
  if (video.length === 0 && audio.length === 0) return null;
  const runs: { run: TrackRun; bytes: Uint8Array[] }[] = [];
  if (video.length) {
    runs.push({
      run: {
        id: VIDEO_TRACK_ID,
        baseTime: Math.round(video[0].time),
        samples: video.map((s) => ({
          duration: Math.max(1, Math.round(s.duration)),
          size: s.bytes.length,
          flags: s.key ? KEY_OR_AUDIO_FLAGS : OTHER_VIDEO_FLAGS,
        })),
      },
      bytes: video.map((s) => s.bytes),
    });
  }
  if (audio.length) {
    const units = (us: number) => (us * sampleRate) / 1_000_000;
    runs.push({
      run: {
        id: AUDIO_TRACK_ID,
        baseTime: Math.round(units(audio[0].time)),
        samples: audio.map((s) => ({
          duration: Math.max(1, Math.round(units(s.duration))),
          size: s.bytes.length,
          flags: KEY_OR_AUDIO_FLAGS,
        })),
      },
      bytes: audio.map((s) => s.bytes),
    });
  }
  const mfhd = fullBox("mfhd", 0, 0, fields((w) => w.u32(sequence)));
  // The data offsets depend on the "moof" size, which does not depend on them: measure first.
  const moofSize = box("moof", mfhd, ...runs.map((r) => traf(r.run, 0))).length;
  let offset = moofSize + 8;
  const trafs = runs.map((r) => {
    const t = traf(r.run, offset);
    offset += r.bytes.reduce((n, b) => n + b.length, 0);
    return t;
  });
  const moof = box("moof", mfhd, ...trafs);
  const mdat = box("mdat", ...runs.flatMap((r) => r.bytes));
  return concat([moof, mdat]);
}
