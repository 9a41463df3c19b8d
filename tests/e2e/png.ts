// Small PNG pictures made by the tests: one colour, two halves, or any RGBA pixels (made in
// png.mjs, which the benchmarks share).
export { halvesPng, png, solidPng } from "./png.mjs";

/** Width and height of a PNG or JPEG file. */
export function pictureSize(bytes: Buffer): { type: string; width: number; height: number } {
  if (bytes.subarray(1, 4).toString() === "PNG") return { type: "png", width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
  let at = 2;
  while (at < bytes.length) {
    const marker = bytes[at + 1];
    const length = bytes.readUInt16BE(at + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return { type: "jpeg", height: bytes.readUInt16BE(at + 5), width: bytes.readUInt16BE(at + 7) };
    at += 2 + length;
  }
  throw new Error("not a picture");
}
