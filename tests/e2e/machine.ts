import { closeSync, mkdirSync, openSync, readSync, rmSync, writeFileSync, writeSync } from "node:fs";
import { join } from "node:path";

// The stand-ins a class app and Windows would leave on the machine: the frame channel a camera
// component creates, and values in the registry key store under a test's own folders.

export const CHANNEL_FILE = "/dev/shm/BrindlemossCam_Frames_v1";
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
  slotLock: (i: number) => 40 + 8 * i,
  slotTime: (i: number) => 72 + 8 * i,
  writerHeartbeat: 112,
  readerHeartbeat: 120,
};

/** Media Foundation time as the program reads it here: the monotonic clock in 100 ns units. */
export const mfNow = (): bigint => process.hrtime.bigint() / 100n;

/** The frame channel as a camera component makes it: zeroed, fields filled, the magic last. */
export class FrameChannel {
  private fd: number;

  constructor(readonly file = CHANNEL_FILE) {
    rmSync(file, { force: true });
    this.fd = openSync(file, "w+", 0o600);
    writeSync(this.fd, Buffer.alloc(MAPPING_BYTES), 0, MAPPING_BYTES, 0);
    const fields: [number, number][] = [
      [at.version, 1],
      [at.width, 1280],
      [at.height, 720],
      [at.pixelFormat, 1],
      [at.frameBytes, FRAME_BYTES],
      [at.slotCount, SLOTS],
      [at.dataOffset, HEADER_BYTES],
    ];
    for (const [offset, value] of fields) this.writeU32(offset, value);
    writeSync(this.fd, Buffer.from("QVCF"), 0, 4, 0);
  }

  private writeU32(offset: number, value: number) {
    const b = Buffer.alloc(4);
    b.writeUInt32LE(value);
    writeSync(this.fd, b, 0, 4, offset);
  }

  i64(offset: number): bigint {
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

  slot(i: number): Buffer {
    const b = Buffer.alloc(FRAME_BYTES);
    readSync(this.fd, b, 0, FRAME_BYTES, HEADER_BYTES + i * FRAME_BYTES);
    return b;
  }

  /** The newest complete picture and its sequence, read the way a reader does (lock even and unchanged). */
  latest(): { seq: bigint; picture: Buffer } | null {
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

  close() {
    closeSync(this.fd);
    rmSync(this.file, { force: true });
  }
}

/** Writes one REG_SZ value into the registry key store the way the program lays it out. */
export function setRegistryString(programData: string, key: string, name: string | null, text: string) {
  // Names are stored in lower case with "%", "/", "=" and a leading "." escaped; the keys used here have none.
  const folder = join(programData, "BrindlemossCam", "registry", "HKEY_LOCAL_MACHINE", ...key.toLowerCase().split("\\"));
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `=${(name ?? "").toLowerCase()}`), `REG_SZ\n${text}`);
}

/** A machine with this Windows build, as both the registry and the machine notes read it. */
export function windowsBuild(root: string, build: number): Record<string, string> {
  setRegistryString(join(root, "programdata"), "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "CurrentBuildNumber", String(build));
  return { QVCAM_WINDOWS_BUILD: String(build) };
}
