// A phone photo's EXIF orientation turns it while it is decoded: its file header still gives the
// size before the turn.

/** Whether a JPEG's EXIF orientation turns it a quarter (values 5-8: width and height swap). */
export function turnsSideways(b: Uint8Array): boolean {
  if (b.length < 4 || b[0] !== 0xff || b[1] !== 0xd8) return false;
  const u16 = (i: number, le: boolean) => (le ? b[i] | (b[i + 1] << 8) : (b[i] << 8) | b[i + 1]);
  const u32 = (i: number, le: boolean) => (le ? (u16(i + 2, true) << 16) | u16(i, true) : (u16(i, false) << 16) | u16(i + 2, false)) >>> 0;
  let i = 2;
  while (i + 4 <= b.length && b[i] === 0xff) {
    const m = b[i + 1];
    const len = u16(i + 2, false);
    if (m === 0xda || (m >= 0xc0 && m <= 0xcf && m !== 0xc4 && m !== 0xc8 && m !== 0xcc)) return false;
    if (m === 0xe1 && String.fromCharCode(...b.subarray(i + 4, i + 8)) === "Exif") {
      const t = i + 10;
      if (t + 8 > b.length) return false;
      const le = b[t] === 0x49;
      const ifd = t + u32(t + 4, le);
      if (ifd + 2 > b.length) return false;
      const n = u16(ifd, le);
      for (let e = ifd + 2; e < ifd + 2 + 12 * n && e + 10 <= b.length; e += 12) {
        if (u16(e, le) === 0x0112) return u16(e + 8, le) >= 5 && u16(e + 8, le) <= 8;
      }
      return false;
    }
    i += 2 + len;
  }
  return false;
}

/**
 * A picture's own size as drawn: the header's, swapped when the decoded bitmap lies the other
 * way (landscape against portrait; a square either way keeps it).
 */
export function drawnSize(declared: [number, number], bitmap: { width: number; height: number }): [number, number] {
  const [w, h] = declared;
  return Math.sign(w - h) * Math.sign(bitmap.width - bitmap.height) < 0 ? [h, w] : [w, h];
}
