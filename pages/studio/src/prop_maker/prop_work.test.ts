// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { decodePicture, PropWork } from "./prop_work";
import { UNREADABLE_PICTURE } from "../../../shared/picture";

/**
 * A 2D canvas that keeps premultiplied colour as browsers do, so half-clear pixels read back a
 * little changed after a draw. Draws whole pixels through translate, rotate and scale.
 */
class PremultipliedContext {
  private m = [1, 0, 0, 1, 0, 0];
  private saved: number[][] = [];
  imageSmoothingEnabled = true;
  private store = new Uint8ClampedArray(0);
  constructor(readonly canvas: HTMLCanvasElement) {}
  /** The premultiplied pixels, cleared when the canvas was resized. */
  get px(): Uint8ClampedArray {
    const n = this.canvas.width * this.canvas.height * 4;
    if (this.store.length !== n) this.store = new Uint8ClampedArray(n);
    return this.store;
  }
  save(): void {
    this.saved.push([...this.m]);
  }
  restore(): void {
    this.m = this.saved.pop() ?? [1, 0, 0, 1, 0, 0];
  }
  private apply(a: number, b: number, c: number, d: number, e: number, f: number): void {
    const [ma, mb, mc, md, me, mf] = this.m;
    this.m = [ma * a + mc * b, mb * a + md * b, ma * c + mc * d, mb * c + md * d, ma * e + mc * f + me, mb * e + md * f + mf];
  }
  translate(x: number, y: number): void {
    this.apply(1, 0, 0, 1, x, y);
  }
  scale(x: number, y: number): void {
    this.apply(x, 0, 0, y, 0, 0);
  }
  rotate(t: number): void {
    const c = Math.round(Math.cos(t));
    const s = Math.round(Math.sin(t));
    this.apply(c, s, -s, c, 0, 0);
  }
  clearRect(): void {
    this.px.fill(0);
  }
  createImageData(w: number, h: number): ImageData {
    return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4) } as ImageData;
  }
  putImageData(image: ImageData): void {
    const px = this.px;
    for (let i = 0; i < px.length; i += 4) {
      const a = image.data[i + 3];
      for (let c = 0; c < 3; c++) px[i + c] = Math.round((image.data[i + c] * a) / 255);
      px[i + 3] = a;
    }
  }
  getImageData(_x: number, _y: number, w: number, h: number): ImageData {
    const px = this.px;
    const data = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < data.length; i += 4) {
      const a = px[i + 3];
      if (a === 0) continue;
      for (let c = 0; c < 3; c++) data[i + c] = Math.round((px[i + c] * 255) / a);
      data[i + 3] = a;
    }
    return { width: w, height: h, data } as ImageData;
  }
  /** Whole-pixel draws only: each source pixel's centre through the transform, source-over. */
  drawImage(from: HTMLCanvasElement): void {
    const src = (from.getContext("2d") as unknown as PremultipliedContext).px;
    const px = this.px;
    const [a, b, c, d, e, f] = this.m;
    const W = this.canvas.width;
    for (let y = 0; y < from.height; y++) {
      for (let x = 0; x < from.width; x++) {
        const tx = Math.floor(a * (x + 0.5) + c * (y + 0.5) + e);
        const ty = Math.floor(b * (x + 0.5) + d * (y + 0.5) + f);
        if (tx < 0 || ty < 0 || tx >= W || ty >= this.canvas.height) continue;
        const i = (y * from.width + x) * 4;
        const o = (ty * W + tx) * 4;
        const keep = 255 - src[i + 3];
        for (let k = 0; k < 4; k++) px[o + k] = src[i + k] + Math.round((px[o + k] * keep) / 255);
      }
    }
  }
}

beforeEach(() => {
  const contexts = new WeakMap<HTMLCanvasElement, PremultipliedContext>();
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    let g = contexts.get(this);
    if (!g) contexts.set(this, (g = new PremultipliedContext(this)));
    return g;
  } as unknown as HTMLCanvasElement["getContext"]);
});
afterEach(() => vi.restoreAllMocks());

describe("the prop maker's working picture", () => {
  it("gives back every byte after turns, flips and edits of half-clear pixels are all undone, and redoes them exactly", () => {
    // A 7 by 5 picture with every alpha from clear to solid and colours that premultiplying rounds.
    const photo = document.createElement("canvas");
    photo.width = 7;
    photo.height = 5;
    const image = { width: 7, height: 5, data: new Uint8ClampedArray(7 * 5 * 4) } as ImageData;
    for (let i = 0; i < 35; i++) image.data.set([(i * 37) % 256, (i * 91 + 13) % 256, (i * 53 + 200) % 256, (i * 29) % 256], i * 4);
    photo.getContext("2d")!.putImageData(image, 0, 0);
    const work = new PropWork();
    work.load(photo);
    const first = { work: work.pixels().data.slice(), source: read(work.source!) };
    work.turn(90);
    work.edit((p) => (p.data[3] = 0));
    work.turn("h");
    work.startOver();
    work.turn(-90);
    work.turn("v");
    const last = { work: work.pixels().data.slice(), width: work.work!.width };
    while (work.undo());
    expect([work.work!.width, work.work!.height]).toEqual([7, 5]);
    expect(work.pixels().data).toEqual(first.work);
    expect(read(work.source!)).toEqual(first.source);
    while (work.redo());
    expect(work.work!.width).toBe(last.width);
    expect(work.pixels().data).toEqual(last.work);
  });
});

const read = (c: HTMLCanvasElement) => c.getContext("2d")!.getImageData(0, 0, c.width, c.height).data.slice();

describe("the prop maker's pictures", () => {
  it("refuses drawing markup in a file named as a PNG, as an unreadable picture", async () => {
    const svg = new File(['<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40"><rect width="40" height="40"/></svg>'], "apple.png", { type: "image/png" });
    await expect(decodePicture(svg)).rejects.toMatchObject({ fault: "unreadable", message: UNREADABLE_PICTURE });
  });
});
