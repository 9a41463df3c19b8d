import { deflateSync } from "node:zlib";

// Small PNG pictures made by the tests and the benchmarks: one colour, two halves, or any RGBA pixels.

const table = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

/** @param {Buffer} bytes */
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = table[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** @param {string} type @param {Buffer} data */
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/**
 * A PNG file of this size, bit depth and colour type, with these chunks between its head and end.
 * @param {number} width
 * @param {number} height
 * @param {[number, number]} depthAndType
 * @param {Buffer[]} chunks
 */
function pngFile(width, height, depthAndType, chunks) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([...depthAndType, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), ...chunks, chunk("IEND", Buffer.alloc(0))]);
}

/**
 * @param {number} width
 * @param {number} height
 * @param {(x: number, y: number) => [number, number, number, number]} pixel
 * @returns {Buffer}
 */
export function png(width, height, pixel) {
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 4 + 1);
    for (let x = 0; x < width; x++) rows.set(pixel(x, y), row + 1 + x * 4);
  }
  return pngFile(width, height, [8, 6], [chunk("IDAT", deflateSync(rows))]);
}

/**
 * @param {number} width
 * @param {number} height
 * @param {[number, number, number]} rgb
 * @returns {Buffer}
 */
export const solidPng = (width, height, rgb) => png(width, height, () => [...rgb, 255]);

/**
 * A picture of one colour on its left half and another on its right, as 1-bit palette rows: small
 * to make and to store at any size, while the browser decodes it to 4 bytes a pixel.
 * @param {number} side
 * @param {[number, number, number]} left
 * @param {[number, number, number]} right
 * @returns {Buffer}
 */
export function halvesPng(side, left, right) {
  const row = Buffer.alloc(1 + Math.ceil(side / 8));
  row.fill(0xff, 1 + Math.ceil(side / 16));
  const rows = Buffer.alloc(row.length * side);
  for (let y = 0; y < side; y++) row.copy(rows, y * row.length);
  return pngFile(side, side, [1, 3], [chunk("PLTE", Buffer.from([...left, ...right])), chunk("IDAT", deflateSync(rows, { level: 9 }))]);
}

/**
 * Width and height of a PNG or JPEG file.
 * @param {Buffer} bytes
 * @returns {{ type: string, width: number, height: number }}
 */
export function pictureSize(bytes) {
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
