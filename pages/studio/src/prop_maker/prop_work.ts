// The prop maker's working picture: the picture being cleaned, its untouched source (what
// "Bring back" paints from) and the undo history of both. Canvas work on the page thread.

import { PictureHistory, type Restored, type Rgba, type Turn } from "../picture_steps/pixels";
import { turnedSize, artRect, type Placement } from "./placement";
import { visibleBox } from "../picture_steps/pixels";
import { usablePicture } from "../../../shared/picture";

export const MAX_SIDE = 1600;
const PREVIEW_SIDE = 420;

type Canvas2D = CanvasRenderingContext2D;

function canvas(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(w));
  c.height = Math.max(1, Math.round(h));
  return c;
}

function ctx(c: HTMLCanvasElement): Canvas2D {
  const g = c.getContext("2d", { willReadFrequently: true });
  if (!g) throw new Error("This browser cannot draw pictures.");
  return g;
}

/** The pixels as the canvas takes them: the history's own copies after a turn are plain bytes. */
function asImageData(g: Canvas2D, p: Rgba): ImageData {
  if (typeof ImageData !== "undefined" && p instanceof ImageData) return p;
  const image = g.createImageData(p.width, p.height);
  image.data.set(p.data);
  return image;
}

/** The canvas holding these pixels, resized to them when needed. */
function put(c: HTMLCanvasElement, p: Rgba): void {
  if (c.width !== p.width || c.height !== p.height) {
    c.width = p.width;
    c.height = p.height;
  }
  const g = ctx(c);
  g.putImageData(asImageData(g, p), 0, 0);
}

export class PropWork {
  work: HTMLCanvasElement | null = null;
  source: HTMLCanvasElement | null = null;
  private history = new PictureHistory();
  private art: HTMLCanvasElement | null = null;
  // The last turned (and preview-sized) art, so a drag in the preview does not turn it again each move.
  private turned: { tilt: number; preview: boolean; art: HTMLCanvasElement | null } | null = null;

  get hasPicture(): boolean {
    return this.work !== null;
  }

  get steps(): number {
    return this.history.length;
  }

  /** A decoded picture, scaled down (never up) to at most 1600 pixels on its longer side. */
  load(image: CanvasImageSource & { width: number; height: number }): void {
    const f = Math.min(1, MAX_SIDE / Math.max(image.width, image.height));
    const w = Math.max(1, Math.round(image.width * f));
    const h = Math.max(1, Math.round(image.height * f));
    this.work = canvas(w, h);
    ctx(this.work).drawImage(image, 0, 0, w, h);
    this.source = canvas(w, h);
    ctx(this.source).drawImage(this.work, 0, 0);
    this.history.reset(this.read(this.work), this.read(this.source));
    this.forget();
  }

  clear(): void {
    this.work = null;
    this.source = null;
    this.forget();
  }

  private forget(): void {
    this.art = null;
    this.turned = null;
  }

  private read(c: HTMLCanvasElement): ImageData {
    return ctx(c).getImageData(0, 0, c.width, c.height);
  }

  private restore(r: Restored): void {
    // The whole picture, so that anything drawn since the last step goes too.
    put(this.work!, r.work);
    if (r.source) put(this.source!, r.source);
    this.forget();
  }

  /** Runs a step over the working picture's bytes and records it. */
  edit<T>(step: (p: Rgba) => T): T {
    const c = this.work!;
    const g = ctx(c);
    const image = g.getImageData(0, 0, c.width, c.height);
    const result = step({ width: c.width, height: c.height, data: image.data });
    g.putImageData(image, 0, 0);
    this.record();
    return result;
  }

  /** The working picture's bytes, read only. */
  pixels(): Rgba {
    const c = this.work!;
    return { width: c.width, height: c.height, data: ctx(c).getImageData(0, 0, c.width, c.height).data };
  }

  /** Records the working picture as it is now. */
  record(): void {
    this.history.record(this.read(this.work!));
    this.forget();
  }

  undo(): boolean {
    const r = this.history.undo();
    if (r) this.restore(r);
    return !!r;
  }

  redo(): boolean {
    const r = this.history.redo();
    if (r) this.restore(r);
    return !!r;
  }

  /** Bytes the undo steps hold. */
  get undoBytes(): number {
    return this.history.bytes;
  }

  startOver(): void {
    ctx(this.work!).clearRect(0, 0, this.work!.width, this.work!.height);
    ctx(this.work!).drawImage(this.source!, 0, 0);
    this.record();
  }

  /** Turns (±90) or flips ("v", "h") both pictures, smoothing off; one step. */
  turn(how: Turn): void {
    // By the history's pixels, not by drawing: a canvas turn goes through premultiplied colour and
    // would change half-clear pixels, so the turn could not be undone exactly.
    const r = this.history.turn(how);
    put(this.work!, r.work);
    put(this.source!, r.source);
    this.forget();
  }

  /** Round dabs from a to b: clearing ("erase") or copying the source back ("restore"). */
  dab(tool: "erase" | "restore", ax: number, ay: number, bx: number, by: number, brush: number): void {
    const r = brush / 2;
    const length = Math.hypot(bx - ax, by - ay);
    const n = Math.max(1, Math.ceil(length / Math.max(1, r / 3)));
    const g = ctx(this.work!);
    for (let i = 0; i <= n; i++) {
      const x = ax + ((bx - ax) * i) / n;
      const y = ay + ((by - ay) * i) / n;
      g.save();
      g.beginPath();
      g.arc(x, y, r, 0, Math.PI * 2);
      g.clip();
      if (tool === "erase") g.clearRect(x - r, y - r, 2 * r, 2 * r);
      else {
        g.clearRect(x - r, y - r, 2 * r, 2 * r);
        g.drawImage(this.source!, 0, 0);
      }
      g.restore();
    }
    this.forget();
  }

  /** The visible part (alpha above 8), turned by `tilt` and trimmed again; cached until the next step. */
  trimmedArt(tilt: number, preview: boolean): HTMLCanvasElement | null {
    if (!this.work) return null;
    const t = this.turned;
    if (t && t.tilt === tilt && t.preview === preview) return t.art;
    const art = this.makeArt(tilt, preview);
    this.turned = { tilt, preview, art };
    return art;
  }

  private makeArt(tilt: number, preview: boolean): HTMLCanvasElement | null {
    if (!this.work) return null;
    if (!this.art) {
      const box = visibleBox(this.pixels());
      if (!box) return null;
      this.art = canvas(box.w, box.h);
      ctx(this.art).drawImage(this.work, box.x, box.y, box.w, box.h, 0, 0, box.w, box.h);
    }
    let art = this.art;
    if (preview && Math.max(art.width, art.height) > PREVIEW_SIDE) {
      const f = PREVIEW_SIDE / Math.max(art.width, art.height);
      const small = canvas(art.width * f, art.height * f);
      ctx(small).drawImage(art, 0, 0, small.width, small.height);
      art = small;
    }
    if (tilt === 0) return art;
    const size = turnedSize(art.width, art.height, tilt);
    const turned = canvas(size.w, size.h);
    const g = ctx(turned);
    g.translate(size.w / 2, size.h / 2);
    g.rotate((tilt * Math.PI) / 180);
    g.drawImage(art, -art.width / 2, -art.height / 2);
    const data = g.getImageData(0, 0, size.w, size.h);
    const again = visibleBox({ width: size.w, height: size.h, data: data.data });
    if (!again) return null;
    const out = canvas(again.w, again.h);
    ctx(out).drawImage(turned, again.x, again.y, again.w, again.h, 0, 0, again.w, again.h);
    return out;
  }

  /** The output square of side `s` on a transparent canvas. */
  output(s: number, tilt: number, placement: Placement, margin: number, preview = false): HTMLCanvasElement | null {
    const art = this.trimmedArt(tilt, preview);
    if (!art) return null;
    const out = canvas(s, s);
    const g = ctx(out);
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = "high";
    const r = artRect(art.width, art.height, s, placement, margin);
    g.drawImage(art, r.x, r.y, r.w, r.h);
    return out;
  }
}

export function toBlob(c: HTMLCanvasElement, type = "image/png", quality?: number): Promise<Blob> {
  return new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error("Could not encode the picture"))), type, quality));
}

/** Her picture drawn into a canvas of its own at most 1600 pixels long; throws with the teacher's sentence when it cannot be used. */
export async function decodePicture(blob: Blob): Promise<HTMLCanvasElement> {
  return (await usablePicture(blob, { longest: MAX_SIDE, vector: false })).canvas;
}
