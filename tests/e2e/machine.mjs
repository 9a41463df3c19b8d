import { randomBytes } from "node:crypto";
import { closeSync, mkdirSync, openSync, readSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

// The stand-ins a class app and Windows would leave on the machine: the frame channel a camera
// component creates, and values in the registry key store under a test's own folders. Plain
// JavaScript, so the end-to-end tests and the benchmark scripts share it.

/**
 * A shared-memory name prefix no other run uses. The program puts QVCAM_SHM_PREFIX in front of
 * every object name, so a run given its own never meets a real channel or another run's.
 * @param {string} tag
 * @returns {string}
 */
export const uniqueShmPrefix = (tag) => `qvcam-${tag}-${process.pid}-${randomBytes(4).toString("hex")}-`;

/**
 * The file of the frame channel (Windows name "Local\BrindlemossCam_Frames_v1") behind a prefix,
 * named as the program's shared-memory layer names POSIX objects.
 * @param {string} prefix
 * @returns {string}
 */
export const channelFile = (prefix) => `/dev/shm/${prefix}BrindlemossCam_Frames_v1`;
export const FRAME_BYTES = (1280 * 720 * 3) / 2;
const HEADER_BYTES = 4096;
const SLOTS = 3;
const MAPPING_BYTES = HEADER_BYTES + SLOTS * FRAME_BYTES;

export const at = {
  version: 4,
  width: 8,
  height: 12,
  pixelFormat: 16,
  frameBytes: 20,
  slotCount: 24,
  dataOffset: 28,
  latest: 32,
  /** @param {number} i */
  slotLock: (i) => 40 + 8 * i,
  /** @param {number} i */
  slotTime: (i) => 72 + 8 * i,
  writerHeartbeat: 112,
  readerHeartbeat: 120,
};

/**
 * Media Foundation time as the program reads it here: the monotonic clock in 100 ns units.
 * @returns {bigint}
 */
export const mfNow = () => process.hrtime.bigint() / 100n;

/** The frame channel as a camera component makes it: zeroed, fields filled, the magic last. */
export class FrameChannel {
  /** @param {string} prefix the program's QVCAM_SHM_PREFIX */
  constructor(prefix) {
    const file = channelFile(prefix);
    this.file = file;
    rmSync(file, { force: true });
    /** @private */
    this.fd = openSync(file, "w+", 0o600);
    writeSync(this.fd, Buffer.alloc(MAPPING_BYTES), 0, MAPPING_BYTES, 0);
    /** @type {[number, number][]} */
    const fields = [
      [at.version, 1],
      [at.width, 1280],
      [at.height, 720],
      [at.pixelFormat, 1],
      [at.frameBytes, FRAME_BYTES],
      [at.slotCount, SLOTS],
      [at.dataOffset, HEADER_BYTES],
    ];
    for (const [offset, value] of fields) {
      const b = Buffer.alloc(4);
      b.writeUInt32LE(value);
      writeSync(this.fd, b, 0, 4, offset);
    }
    writeSync(this.fd, Buffer.from("QVCF"), 0, 4, 0);
  }

  /**
   * @param {number} offset
   * @returns {bigint}
   */
  i64(offset) {
    const b = Buffer.alloc(8);
    readSync(this.fd, b, 0, 8, offset);
    return b.readBigInt64LE();
  }

  /** A reader's heartbeat: the program counts a class app as watching while it is fresh. */
  beat() {
    const b = Buffer.alloc(8);
    b.writeBigInt64LE(mfNow());
    writeSync(this.fd, b, 0, 8, at.readerHeartbeat);
  }

  /**
   * @param {number} i
   * @returns {Buffer}
   */
  slot(i) {
    const b = Buffer.alloc(FRAME_BYTES);
    readSync(this.fd, b, 0, FRAME_BYTES, HEADER_BYTES + i * FRAME_BYTES);
    return b;
  }

  /**
   * The newest complete picture and its sequence, read the way a reader does (lock even and unchanged).
   * @returns {{ seq: bigint, picture: Buffer } | null}
   */
  latest() {
    for (let attempt = 0; attempt < 10; attempt++) {
      const seq = this.i64(at.latest);
      if (seq <= 0n) return null;
      const slot = Number(seq % 3n);
      const before = this.i64(at.slotLock(slot));
      if (before % 2n !== 0n) continue;
      const picture = this.slot(slot);
      if (this.i64(at.slotLock(slot)) === before && this.i64(at.latest) === seq) return { seq, picture };
    }
    return null;
  }

  /**
   * Completion times of the newest pictures still in their slots, read the way a reader does:
   * sequence to time (100 ns units), empty when the writer moved on while reading.
   * @returns {Map<bigint, bigint>}
   */
  recentTimes() {
    const times = new Map();
    const seq = this.i64(at.latest);
    for (let s = seq; s > 0n && s > seq - BigInt(SLOTS); s--) {
      const slot = Number(s % BigInt(SLOTS));
      const lock = this.i64(at.slotLock(slot));
      const time = this.i64(at.slotTime(slot));
      if (lock % 2n === 0n && this.i64(at.slotLock(slot)) === lock) times.set(s, time);
    }
    return this.i64(at.latest) === seq ? times : new Map();
  }

  close() {
    closeSync(this.fd);
    rmSync(this.file, { force: true });
  }
}

/**
 * Writes one REG_SZ value into the registry key store the way the program lays it out.
 * @param {string} programData
 * @param {string} key
 * @param {string | null} name
 * @param {string} text
 */
export function setRegistryString(programData, key, name, text) {
  // Names are stored in lower case with "%", "/", "=" and a leading "." escaped; the keys used here have none.
  const folder = join(programData, "BrindlemossCam", "registry", "HKEY_LOCAL_MACHINE", ...key.toLowerCase().split("\\"));
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `=${(name ?? "").toLowerCase()}`), `REG_SZ\n${text}`);
}

/**
 * A machine with this Windows build, as both the registry and the machine notes read it.
 * @param {string} root
 * @param {number} build
 * @returns {Record<string, string>}
 */
export function windowsBuild(root, build) {
  setRegistryString(join(root, "programdata"), "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", String(build));
  return { QVCAM_WINDOWS_BUILD: String(build) };
}

/**
 * Watches the writer's own completion times of consecutive pictures, read every 20 ms while they
 * are in their slots; `take` answers the largest gap between the pictures seen since the last
 * take, in ms (pictures missed between two reads count as one gap), and how many were seen.
 * @param {FrameChannel} channel
 * @returns {{ take(): { largest: number, count: number }, stop(): void }}
 */
export function gapWatch(channel) {
  /** @type {Map<bigint, bigint>} */
  let times = new Map();
  const watching = setInterval(() => {
    for (const [seq, t] of channel.recentTimes()) times.set(seq, t);
  }, 20);
  return {
    take() {
      const seqs = [...times.keys()].sort((a, b) => (a < b ? -1 : 1));
      let largest = 0;
      for (let i = 1; i < seqs.length; i++) largest = Math.max(largest, Number(/** @type {bigint} */ (times.get(seqs[i])) - /** @type {bigint} */ (times.get(seqs[i - 1]))) / 10_000);
      const count = seqs.length;
      times = new Map();
      return { largest, count };
    },
    stop: () => clearInterval(watching),
  };
}
