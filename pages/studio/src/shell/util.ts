// Small helpers every maker of the studio uses: names, ids, checksums and the ZIP writer.

const graphemes = new Intl.Segmenter(undefined, { granularity: "grapheme" });

/**
 * At most `max` characters of a text, cut between whole characters: never half an emoji (a
 * lone surrogate cannot be URI-encoded or written as a file name) nor a letter without its marks.
 */
export function cutText(text: string, max: number): string {
  let out = "";
  let count = 0;
  for (const { segment } of graphemes.segment(text)) {
    const n = [...segment].length;
    if (count + n > max) break;
    out += segment;
    count += n;
  }
  return out;
}

/** A file-name-safe form of a typed name: letters, digits, "_" and "-" kept, words joined by "-". */
export function slug(text: string): string {
  const kept = cutText(
    text
      .normalize("NFKC")
      .replace(/[^\p{L}\p{N}\s_-]/gu, "")
      .trim()
      .replace(/\s+/g, "-"),
    48,
  );
  return kept || "item";
}

/** The time in base 36 and five random base-36 characters. */
export function uid(now: number = Date.now(), random: () => number = Math.random): string {
  let tail = "";
  for (let i = 0; i < 5; i++) tail += Math.floor(random() * 36).toString(36);
  return now.toString(36) + tail;
}

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

/** The standard CRC-32 (reflected 0xEDB88320, start and final XOR 0xFFFFFFFF). */
export function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

export interface ZipFile {
  name: string;
  data: Uint8Array;
}

/** Thrown when an archive would need ZIP64 records, which this writer does not make. */
export class ZipTooBig extends Error {}

const LOCAL = 30;
const CENTRAL = 46;
const END = 22;
const UTF8_NAMES = 0x0800;
const DOS_DATE_1980 = 0x21;
const LIMIT = 0xffffffff;
export const ZIP_MAX_ENTRIES = 65535;

/**
 * A stored (uncompressed) ZIP archive of the files in order. Refuses archives past the classic
 * format's limits rather than writing sizes and offsets that wrap.
 */
export function makeZipBytes(files: ZipFile[]): Uint8Array {
  if (files.length > ZIP_MAX_ENTRIES) {
    throw new ZipTooBig(`A ZIP can hold at most ${ZIP_MAX_ENTRIES} files; this library has ${files.length}.`);
  }
  const encoder = new TextEncoder();
  const names = files.map((f) => encoder.encode(f.name));
  let localTotal = 0;
  let centralTotal = 0;
  for (let i = 0; i < files.length; i++) {
    if (files[i].data.length >= LIMIT) throw new ZipTooBig(`"${files[i].name}" is too big for a ZIP (4 GB or more).`);
    localTotal += LOCAL + names[i].length + files[i].data.length;
    centralTotal += CENTRAL + names[i].length;
  }
  if (localTotal + centralTotal + END > LIMIT) throw new ZipTooBig("The library is too big for one ZIP (4 GB or more).");

  const out = new Uint8Array(localTotal + centralTotal + END);
  const view = new DataView(out.buffer);
  const offsets: number[] = [];
  const crcs: number[] = [];
  let at = 0;
  files.forEach((file, i) => {
    const name = names[i];
    const crc = crc32(file.data);
    offsets.push(at);
    crcs.push(crc);
    view.setUint32(at, 0x04034b50, true);
    view.setUint16(at + 4, 20, true);
    view.setUint16(at + 6, UTF8_NAMES, true);
    view.setUint16(at + 8, 0, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, DOS_DATE_1980, true);
    view.setUint32(at + 14, crc, true);
    view.setUint32(at + 18, file.data.length, true);
    view.setUint32(at + 22, file.data.length, true);
    view.setUint16(at + 26, name.length, true);
    view.setUint16(at + 28, 0, true);
    out.set(name, at + LOCAL);
    out.set(file.data, at + LOCAL + name.length);
    at += LOCAL + name.length + file.data.length;
  });
  const centralStart = at;
  files.forEach((file, i) => {
    const name = names[i];
    view.setUint32(at, 0x02014b50, true);
    view.setUint16(at + 4, 20, true);
    view.setUint16(at + 6, 20, true);
    view.setUint16(at + 8, UTF8_NAMES, true);
    view.setUint16(at + 10, 0, true);
    view.setUint16(at + 12, 0, true);
    view.setUint16(at + 14, DOS_DATE_1980, true);
    view.setUint32(at + 16, crcs[i], true);
    view.setUint32(at + 20, file.data.length, true);
    view.setUint32(at + 24, file.data.length, true);
    view.setUint16(at + 28, name.length, true);
    // extra, comment, disk number, internal and external attributes stay 0
    view.setUint32(at + 42, offsets[i], true);
    out.set(name, at + CENTRAL);
    at += CENTRAL + name.length;
  });
  view.setUint32(at, 0x06054b50, true);
  view.setUint16(at + 8, files.length, true);
  view.setUint16(at + 10, files.length, true);
  view.setUint32(at + 12, at - centralStart, true);
  view.setUint32(at + 16, centralStart, true);
  return out;
}

/** `makeZipBytes` as a blob of type "application/zip". */
export function makeZip(files: ZipFile[]): Blob {
  return new Blob([makeZipBytes(files) as Uint8Array<ArrayBuffer>], { type: "application/zip" });
}

/** A pointer position in the canvas's own pixels. */
export function canvasPoint(canvas: HTMLCanvasElement, e: { clientX: number; clientY: number }): { x: number; y: number } {
  const r = canvas.getBoundingClientRect();
  const sx = r.width > 0 ? canvas.width / r.width : 1;
  const sy = r.height > 0 ? canvas.height / r.height : 1;
  return { x: (e.clientX - r.left) * sx, y: (e.clientY - r.top) * sy };
}

/** True while a text field, a select or a text area has the focus (makers' shortcuts wait). */
export function isTyping(active: Element | null = typeof document === "undefined" ? null : document.activeElement): boolean {
  if (!active) return false;
  const tag = active.tagName;
  if (tag === "TEXTAREA" || tag === "SELECT") return true;
  if (tag === "INPUT") return (active as HTMLInputElement).type !== "range";
  return (active as HTMLElement).isContentEditable === true;
}

/** Saves a blob under a file name through the browser's download. */
export function download(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(url), 4000);
}

/** A blob as a data address (project files keep their pictures this way). */
export function dataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(new Error("Could not read that picture"));
    r.readAsDataURL(blob);
  });
}
