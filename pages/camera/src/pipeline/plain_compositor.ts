// Draws the 1280x720 picture the class sees: the webcam picture cover-fitted (mirrored when
// asked), or a break picture (a still, or the pause card).

import { NV12_HEIGHT as H, NV12_WIDTH as W, coverCrop } from "./nv12_math";

export type Drawable = CanvasImageSource & { displayWidth?: number; displayHeight?: number };
type Ctx = CanvasRenderingContext2D | OffscreenCanvasRenderingContext2D;

export class PlainCompositor {
  readonly canvas: HTMLCanvasElement | OffscreenCanvas;
  private readonly ctx: Ctx;
  private readonly images = new Map<string, HTMLImageElement>();

  constructor(canvas?: HTMLCanvasElement | OffscreenCanvas) {
    this.canvas = canvas ?? new OffscreenCanvas(W, H);
    this.canvas.width = W;
    this.canvas.height = H;
    const ctx = this.canvas.getContext("2d") as Ctx | null;
    if (!ctx) throw new Error("no 2D canvas");
    this.ctx = ctx;
  }

  drawLive(picture: Drawable, width: number, height: number, mirror: boolean): void {
    const [x, y, w, h] = coverCrop(width, height);
    const c = this.ctx;
    c.save();
    if (mirror) {
      c.translate(W, 0);
      c.scale(-1, 1);
    }
    c.drawImage(picture, x * width, y * height, w * width, h * height, 0, 0, W, H);
    c.restore();
  }

  /** Starts loading a picture; true once it can be drawn. */
  loaded(src: string): boolean {
    let img = this.images.get(src);
    if (!img) {
      img = new Image();
      img.src = src;
      this.images.set(src, img);
    }
    return img.complete && img.naturalWidth > 0;
  }

  /** A still (when loaded) or the pause card. */
  drawBreak(still: string | null, caption: string | null): void {
    const c = this.ctx;
    if (still && this.loaded(still)) {
      const img = this.images.get(still)!;
      c.fillStyle = "#000";
      c.fillRect(0, 0, W, H);
      const [x, y, w, h] = coverCrop(img.naturalWidth, img.naturalHeight);
      c.drawImage(img, x * img.naturalWidth, y * img.naturalHeight, w * img.naturalWidth, h * img.naturalHeight, 0, 0, W, H);
    } else {
      c.fillStyle = "#1e293b";
      c.fillRect(0, 0, W, H);
    }
    if (caption) {
      c.fillStyle = "rgba(15, 23, 42, 0.75)";
      c.fillRect(0, H - 140, W, 140);
      c.fillStyle = "#ffffff";
      c.font = "600 56px Andika, system-ui, sans-serif";
      c.textAlign = "center";
      c.textBaseline = "middle";
      c.fillText(caption, W / 2, H - 70);
    }
  }

  /** Copies the picture to the on-screen preview. */
  copyTo(preview: HTMLCanvasElement | null): void {
    if (!preview) return;
    const p = preview.getContext("2d");
    if (!p) return;
    p.clearRect(0, 0, preview.width, preview.height);
    p.drawImage(this.canvas, 0, 0, preview.width, preview.height);
  }
}
