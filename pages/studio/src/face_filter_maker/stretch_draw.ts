// Drawing a stretched face picture: an N × N grid over the picture, each vertex fitted into the
// face frame, each cell drawn as two affine-textured triangles; soft edges from a half-size
// blurred alpha.

import { toCanvas, type Frame } from "../face_engine/face_engine";
import { bounds, type Marks, type Pt } from "./stretch";
import { fitPoint, makeFit, newAdjust, type Adjust } from "./stretch_face";

export interface StretchOptions {
  n: number;
  soft: number;
  mouth: Pt;
  s: number;
  /** Fit adjustments; without them only the outline size `s` applies. */
  adj?: Adjust;
  /** The grid already fitted (`gridUnits` of the same picture, marks and options). */
  grid?: Grid;
  /** Per-vertex displacement in units (the face's movement). */
  disp?: Pt[] | null;
  /** The grid's vertices already placed on the canvas (the live head); the frame is then unused. */
  dst?: Pt[];
}

export interface Grid {
  /** Cells each way; the vertices are (n + 1)², row by row. */
  n: number;
  src: Pt[];
  units: Pt[];
}

/** Unit positions of the grid's vertices (row by row, (n + 1)²); null for singular marks. */
export function gridUnits(w: number, h: number, marks: Marks, o: StretchOptions): Grid | null {
  const fit = makeFit(marks, o.adj ?? { ...newAdjust(), s: o.s }, o.mouth);
  if (!fit) return null;
  const src: Pt[] = [];
  const units: Pt[] = [];
  for (let j = 0; j <= o.n; j++)
    for (let i = 0; i <= o.n; i++) {
      const p: Pt = [(i / o.n) * w, (j / o.n) * h];
      src.push(p);
      units.push(fitPoint(fit, p));
    }
  return { n: o.n, src, units };
}

function triangle(g: CanvasRenderingContext2D, img: CanvasImageSource, s: Pt[], d: Pt[]): void {
  const [[x0, y0], [x1, y1], [x2, y2]] = s;
  const [[u0, v0], [u1, v1], [u2, v2]] = d;
  const den = x0 * (y1 - y2) + x1 * (y2 - y0) + x2 * (y0 - y1);
  if (Math.abs(den) < 1e-9) return;
  const a = (u0 * (y1 - y2) + u1 * (y2 - y0) + u2 * (y0 - y1)) / den;
  const b = (v0 * (y1 - y2) + v1 * (y2 - y0) + v2 * (y0 - y1)) / den;
  const c = (u0 * (x2 - x1) + u1 * (x0 - x2) + u2 * (x1 - x0)) / den;
  const dd = (v0 * (x2 - x1) + v1 * (x0 - x2) + v2 * (x1 - x0)) / den;
  const e = (u0 * (x1 * y2 - x2 * y1) + u1 * (x2 * y0 - x0 * y2) + u2 * (x0 * y1 - x1 * y0)) / den;
  const f = (v0 * (x1 * y2 - x2 * y1) + v1 * (x2 * y0 - x0 * y2) + v2 * (x0 * y1 - x1 * y0)) / den;
  // Clipped to the triangle grown by 0.8 pixels from its centre, which hides the seams.
  const cx = (u0 + u1 + u2) / 3,
    cy = (v0 + v1 + v2) / 3;
  g.save();
  g.beginPath();
  for (const [x, y] of d) {
    const l = Math.hypot(x - cx, y - cy) || 1;
    g.lineTo(x + ((x - cx) / l) * 0.8, y + ((y - cy) / l) * 0.8);
  }
  g.closePath();
  g.clip();
  g.transform(a, b, c, dd, e, f);
  // Only the part of the picture under the triangle (and a pixel round it) is drawn.
  const iw = (img as HTMLImageElement).naturalWidth || (img as HTMLCanvasElement).width;
  const ih = (img as HTMLImageElement).naturalHeight || (img as HTMLCanvasElement).height;
  const sx = Math.max(0, Math.floor(Math.min(x0, x1, x2)) - 1);
  const sy = Math.max(0, Math.floor(Math.min(y0, y1, y2)) - 1);
  const sw = Math.min(iw, Math.ceil(Math.max(x0, x1, x2)) + 1) - sx;
  const sh = Math.min(ih, Math.ceil(Math.max(y0, y1, y2)) + 1) - sy;
  if (sw > 0 && sh > 0) g.drawImage(img, sx, sy, sw, sh, sx, sy, sw, sh);
  g.restore();
}

function drawGrid(g: CanvasRenderingContext2D, img: CanvasImageSource, src: Pt[], dst: Pt[], n: number, step: number): void {
  const at = (i: number, j: number) => j * (n + 1) + i;
  for (let j = 0; j < n; j += step)
    for (let i = 0; i < n; i += step) {
      const i2 = Math.min(n, i + step),
        j2 = Math.min(n, j + step);
      const q = [at(i, j), at(i2, j), at(i2, j2), at(i, j2)];
      triangle(g, img, [src[q[0]], src[q[1]], src[q[2]]], [dst[q[0]], dst[q[1]], dst[q[2]]]);
      triangle(g, img, [src[q[0]], src[q[2]], src[q[3]]], [dst[q[0]], dst[q[2]], dst[q[3]]]);
    }
}

function boxBlur(a: Float32Array, w: number, h: number, r: number): void {
  const tmp = new Float32Array(a.length);
  for (let pass = 0; pass < 2; pass++) {
    for (let y = 0; y < h; y++) {
      let sum = 0;
      for (let x = -r; x <= r; x++) sum += a[y * w + Math.min(w - 1, Math.max(0, x))];
      for (let x = 0; x < w; x++) {
        tmp[y * w + x] = sum / (2 * r + 1);
        sum += a[y * w + Math.min(w - 1, x + r + 1)] - a[y * w + Math.max(0, x - r)];
      }
    }
    for (let x = 0; x < w; x++) {
      let sum = 0;
      for (let y = -r; y <= r; y++) sum += tmp[Math.min(h - 1, Math.max(0, y)) * w + x];
      for (let y = 0; y < h; y++) {
        a[y * w + x] = sum / (2 * r + 1);
        sum += tmp[Math.min(h - 1, y + r + 1) * w + x] - tmp[Math.max(0, y - r) * w + x];
      }
    }
  }
}

/** Draws the stretched picture on `g` (a stage of its canvas's size) at the face frame. */
export function drawStretched(g: CanvasRenderingContext2D, img: HTMLCanvasElement | HTMLImageElement, marks: Marks | null, frame: Frame, o: StretchOptions): boolean {
  const w = (img as HTMLImageElement).naturalWidth || img.width;
  const h = (img as HTMLImageElement).naturalHeight || img.height;
  const grid = o.grid ?? (marks ? gridUnits(w, h, marks, o) : null);
  if (!grid) return false;
  // A grid made elsewhere is drawn by its own size, whatever `o.n` says.
  const n = grid.n;
  const disp = o.disp;
  const dst = o.dst ?? grid.units.map((u, i) => toCanvas(frame, disp ? [u[0] + disp[i][0], u[1] + disp[i][1]] : u));
  if (o.soft <= 0) {
    drawGrid(g, img, grid.src, dst, n, 1);
    return true;
  }
  const W = g.canvas.width,
    H = g.canvas.height;
  const full = new OffscreenCanvas(W, H);
  // Software canvases: headless and GPU-less machines clip and draw small triangles far faster there.
  const fg = full.getContext("2d", { willReadFrequently: true })!;
  drawGrid(fg as unknown as CanvasRenderingContext2D, img, grid.src, dst, n, 1);
  const hw = Math.ceil(W / 2),
    hh = Math.ceil(H / 2);
  const half = new OffscreenCanvas(hw, hh);
  const hg = half.getContext("2d", { willReadFrequently: true })!;
  hg.scale(0.5, 0.5);
  drawGrid(hg as unknown as CanvasRenderingContext2D, img, grid.src, dst, n, n % 2 === 0 ? 2 : 1);
  const { x0, y0, x1, y1 } = bounds(dst);
  const r = Math.max(1, Math.round((o.soft / 100) * 0.12 * (Math.max(x1 - x0, y1 - y0) / 2)));
  const pix = hg.getImageData(0, 0, hw, hh);
  const a = new Float32Array(hw * hh);
  for (let i = 0; i < a.length; i++) {
    const v = pix.data[i * 4 + 3];
    a[i] = v > 127 ? 1 : v / 255;
  }
  boxBlur(a, hw, hh, Math.max(1, Math.round(r / 2)));
  for (let i = 0; i < a.length; i++) pix.data[i * 4 + 3] = Math.round(Math.min(1, a[i] * 1.15) * 255);
  hg.putImageData(pix, 0, 0);
  fg.globalCompositeOperation = "destination-in";
  fg.drawImage(half, 0, 0, W, H);
  g.drawImage(full, 0, 0);
  return true;
}
