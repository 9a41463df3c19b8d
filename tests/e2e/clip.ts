import { writeFileSync } from "node:fs";
import { yuvOf } from "../../pages/camera/src/pipeline/nv12_math";

// The clips the fake webcam plays: four coloured quarters, so colours and their places can be
// checked, or one colour.

export type Rgb = [number, number, number];
// The clip's four quarters: top left, top right, bottom left, bottom right.
export const QUARTERS: { name: string; rgb: Rgb; at: [number, number] }[] = [
  { name: "white", rgb: [255, 255, 255], at: [320, 180] },
  { name: "red", rgb: [255, 0, 0], at: [960, 180] },
  { name: "green", rgb: [0, 255, 0], at: [320, 540] },
  { name: "blue", rgb: [0, 0, 255], at: [960, 540] },
];

/** A two-picture 1280x720 4:2:0 clip of the four quarters. */
export function writeClip(path: string): void {
  const w = 1280;
  const h = 720;
  const y = Buffer.alloc(w * h);
  const u = Buffer.alloc((w / 2) * (h / 2));
  const v = Buffer.alloc((w / 2) * (h / 2));
  const quarter = (px: number, py: number) => QUARTERS[(py < h / 2 ? 0 : 2) + (px < w / 2 ? 0 : 1)];
  for (let py = 0; py < h; py++) for (let px = 0; px < w; px++) y[py * w + px] = yuvOf(quarter(px, py).rgb).y;
  for (let py = 0; py < h / 2; py++) {
    for (let px = 0; px < w / 2; px++) {
      const c = yuvOf(quarter(px * 2, py * 2).rgb);
      u[py * (w / 2) + px] = c.cb;
      v[py * (w / 2) + px] = c.cr;
    }
  }
  const frame = Buffer.concat([Buffer.from("FRAME\n"), y, u, v]);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${w} H${h} F30:1 Ip A1:1 C420jpeg\n`), frame, frame]));
}

/** A two-picture 1280x720 4:2:0 clip of one colour. */
export function oneColourClip(path: string, rgb: Rgb): void {
  const { y, cb, cr } = yuvOf(rgb);
  const n = 1280 * 720;
  const frame = Buffer.concat([Buffer.from("FRAME\n"), Buffer.alloc(n, y), Buffer.alloc(n / 4, cb), Buffer.alloc(n / 4, cr)]);
  writeFileSync(path, Buffer.concat([Buffer.from("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n"), frame, frame]));
}

/** A two-picture 4:2:0 clip of horizontal bands, each given by the row it ends before and its colour. */
export function bandsClip(path: string, width: number, height: number, bands: { until: number; rgb: Rgb }[]): void {
  const bandOf = (row: number) => (bands.find((b) => row < b.until) ?? bands[bands.length - 1]).rgb;
  const y = Buffer.alloc(width * height);
  const u = Buffer.alloc((width / 2) * (height / 2));
  const v = Buffer.alloc((width / 2) * (height / 2));
  for (let row = 0; row < height; row++) y.fill(yuvOf(bandOf(row)).y, row * width, (row + 1) * width);
  for (let row = 0; row < height / 2; row++) {
    const c = yuvOf(bandOf(row * 2));
    u.fill(c.cb, row * (width / 2), (row + 1) * (width / 2));
    v.fill(c.cr, row * (width / 2), (row + 1) * (width / 2));
  }
  const frame = Buffer.concat([Buffer.from("FRAME\n"), y, u, v]);
  writeFileSync(path, Buffer.concat([Buffer.from(`YUV4MPEG2 W${width} H${height} F30:1 Ip A1:1 C420jpeg\n`), frame, frame]));
}
