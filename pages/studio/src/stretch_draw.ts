// Drawing a stretched face picture: an N × N grid over the picture, each vertex fitted into the
// face frame, each cell drawn as two affine-textured triangles; soft edges from a half-size
// blurred alpha of the picture, made once per picture and fit and reused on every frame.

import { toCanvas, type Frame } from "./face_engine";
import type { Marks, Pt } from "./stretch";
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
  /** Where the soft-edged picture is kept between frames (one shared store without it). */
  softEdges?: SoftEdges;
}

export interface Grid {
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
  return { src, units };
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

/** Two running-sum box passes in each direction; pixels outside count as clear. */
function boxBlur(a: Float32Array, w: number, h: number, rx: number, ry: number): void {
  const tmp = new Float32Array(a.length);
  const at = (v: Float32Array, i: number, lo: number, hi: number) => (i >= lo && i < hi ? v[i] : 0);
  for (let pass = 0; pass < 2; pass++) {
    for (let y = 0; y < h; y++) {
      const row = y * w;
      let sum = 0;
      for (let x = -rx; x <= rx; x++) sum += at(a, row + x, row, row + w);
      for (let x = 0; x < w; x++) {
        tmp[row + x] = sum / (2 * rx + 1);
        sum += at(a, row + x + rx + 1, row, row + w) - at(a, row + x - rx, row, row + w);
      }
    }
    for (let x = 0; x < w; x++) {
      let sum = 0;
      for (let y = -ry; y <= ry; y++) sum += y >= 0 && y < h ? tmp[y * w + x] : 0;
      for (let y = 0; y < h; y++) {
        a[y * w + x] = sum / (2 * ry + 1);
        const add = y + ry + 1,
          drop = y - ry;
        sum += (add < h ? tmp[add * w + x] : 0) - (drop >= 0 ? tmp[drop * w + x] : 0);
      }
    }
  }
}

/**
 * Blur radii of soft edges in the picture's half-size pixels, per axis. The blur is a share of half
 * the larger side of the fitted outline (`units`, the grid at rest), taken back into the picture,
 * so the edge looks the same however large the face is drawn.
 */
export function softRadii(units: Pt[], w: number, h: number, soft: number): [number, number] {
  let x0 = Infinity,
    x1 = -Infinity,
    y0 = Infinity,
    y1 = -Infinity;
  for (const [x, y] of units) {
    x0 = Math.min(x0, x);
    x1 = Math.max(x1, x);
    y0 = Math.min(y0, y);
    y1 = Math.max(y1, y);
  }
  const bw = x1 - x0,
    bh = y1 - y0;
  const side = Math.max(bw, bh);
  if (!(side > 0)) return [1, 1];
  const r = (soft / 100) * 0.12 * (side / 2);
  const half = (pixelsPerUnit: number) => Math.max(1, Math.round((r * pixelsPerUnit) / 2));
  return [half(w / (bw || side)), half(h / (bh || side))];
}

/** Soft-edge alpha (0 to 1) of a half-size alpha plane: solid above 127, blurred, lifted by 1.15. */
export function softAlpha(alpha: ArrayLike<number>, w: number, h: number, rx: number, ry: number): Float32Array {
  const a = new Float32Array(w * h);
  for (let i = 0; i < a.length; i++) a[i] = alpha[i] > 127 ? 1 : alpha[i] / 255;
  boxBlur(a, w, h, rx, ry);
  for (let i = 0; i < a.length; i++) a[i] = Math.min(1, a[i] * 1.15);
  return a;
}

/** The picture with soft edges: its alpha times the blurred alpha of a half-size copy. */
export function softPicture(img: HTMLCanvasElement | HTMLImageElement, rx: number, ry: number): HTMLCanvasElement {
  const w = (img as HTMLImageElement).naturalWidth || img.width;
  const h = (img as HTMLImageElement).naturalHeight || img.height;
  const hw = Math.max(1, Math.ceil(w / 2)),
    hh = Math.max(1, Math.ceil(h / 2));
  const half = document.createElement("canvas");
  half.width = hw;
  half.height = hh;
  const hg = half.getContext("2d", { willReadFrequently: true })!;
  hg.drawImage(img, 0, 0, hw, hh);
  const pix = hg.getImageData(0, 0, hw, hh);
  const plane = new Uint8ClampedArray(hw * hh);
  for (let i = 0; i < plane.length; i++) plane[i] = pix.data[i * 4 + 3];
  const soft = softAlpha(plane, hw, hh, rx, ry);
  for (let i = 0; i < soft.length; i++) pix.data[i * 4 + 3] = Math.round(soft[i] * 255);
  hg.putImageData(pix, 0, 0);
  // Software canvases: the triangles are drawn from it every frame, which is far faster there.
  const out = document.createElement("canvas");
  out.width = w;
  out.height = h;
  const og = out.getContext("2d", { willReadFrequently: true })!;
  og.drawImage(img, 0, 0);
  og.globalCompositeOperation = "destination-in";
  og.drawImage(half, 0, 0, w, h);
  return out;
}

type Picture = HTMLCanvasElement | HTMLImageElement;

/**
 * The soft-edged copy of the last face picture: made once per picture, soft value and fit (as the
 * blur radii they give) and reused on every frame after.
 */
export class SoftEdges<P = HTMLCanvasElement> {
  private img: Picture | null = null;
  private radii = "";
  private made: P | null = null;

  constructor(private readonly make: (img: Picture, rx: number, ry: number) => P) {}

  get(img: Picture, soft: number, grid: Grid): P {
    const w = (img as HTMLImageElement).naturalWidth || img.width;
    const h = (img as HTMLImageElement).naturalHeight || img.height;
    const [rx, ry] = softRadii(grid.units, w, h, soft);
    const radii = `${rx},${ry}`;
    if (this.made === null || img !== this.img || radii !== this.radii) {
      this.made = this.make(img, rx, ry);
      this.img = img;
      this.radii = radii;
    }
    return this.made;
  }
}

const sharedSoftEdges = new SoftEdges(softPicture);

/** Draws the stretched picture on `g` (a stage of its canvas's size) at the face frame. */
export function drawStretched(g: CanvasRenderingContext2D, img: HTMLCanvasElement | HTMLImageElement, marks: Marks, frame: Frame, o: StretchOptions): boolean {
  const w = (img as HTMLImageElement).naturalWidth || img.width;
  const h = (img as HTMLImageElement).naturalHeight || img.height;
  const grid = o.grid ?? gridUnits(w, h, marks, o);
  if (!grid) return false;
  const disp = o.disp;
  const dst = o.dst ?? grid.units.map((u, i) => toCanvas(frame, disp ? [u[0] + disp[i][0], u[1] + disp[i][1]] : u));
  const picture = o.soft > 0 ? (o.softEdges ?? sharedSoftEdges).get(img, o.soft, grid) : img;
  // Software canvases: headless and GPU-less machines clip and draw small triangles far faster
  // there, and a software picture drawn on an accelerated canvas is sent over for every triangle.
  if (g.getContextAttributes?.().willReadFrequently) {
    drawGrid(g, picture, grid.src, dst, o.n, 1);
    return true;
  }
  const full = new OffscreenCanvas(g.canvas.width, g.canvas.height);
  const fg = full.getContext("2d", { willReadFrequently: true })!;
  drawGrid(fg as unknown as CanvasRenderingContext2D, picture, grid.src, dst, o.n, 1);
  g.drawImage(full, 0, 0);
  return true;
}
