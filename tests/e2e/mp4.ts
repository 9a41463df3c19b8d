/** The top-level box types of an MP4 file, in order. */
export function topBoxes(bytes: Buffer): string[] {
  const out: string[] = [];
  for (let at = 0; at + 8 <= bytes.length; ) {
    let size = bytes.readUInt32BE(at);
    if (size === 1) size = Number(bytes.readBigUInt64BE(at + 8));
    if (size < 8) break;
    out.push(bytes.toString("latin1", at + 4, at + 8));
    at += size;
  }
  return out;
}
