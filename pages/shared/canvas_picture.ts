// A picture drawn over a canvas of our own, and what the drawing tells: whether the canvas can
// still be read (a picture carrying web content taints it for good), and whether the picture came
// out as nothing where it holds something (a browser may draw an SVG so without a word). Every
// road that draws a picture the browser opened, a drawing page's SVG included, draws it here.

/** The largest side and pixel count of a picture. */
export interface PictureLimits {
  maxSide: number;
  maxPixels: number;
}

export type PictureFault = "unreadable" | "tainted" | "too big";

/**
 * What reading a pixel back from a canvas a picture was drawn on tells: null when it can be read,
 * "tainted" when the browser forbids it (the picture carries web content), else "unreadable".
 */
export function readBackFault(g: { getImageData(x: number, y: number, w: number, h: number): unknown }): PictureFault | null {
  try {
    g.getImageData(0, 0, 1, 1);
    return null;
  } catch (e) {
    return e !== null && typeof e === "object" && (e as { name?: unknown }).name === "SecurityError" ? "tainted" : "unreadable";
  }
}

/** What is wrong with a picture drawn into a canvas (see `drawPicture`). */
export type DrawFault = PictureFault | "nothing";

/** A canvas of either kind, as far as drawing a picture into it goes. */
export interface PictureCanvas {
  width: number;
  height: number;
  getContext(kind: "2d", options?: { willReadFrequently?: boolean }): unknown;
}

type Drawing2D = {
  imageSmoothingQuality: ImageSmoothingQuality;
  clearRect(x: number, y: number, w: number, h: number): void;
  drawImage(source: unknown, x: number, y: number, w: number, h: number): void;
  getImageData(x: number, y: number, w: number, h: number): { data: ArrayLike<number> };
};

/** The side of the small drawing that tells whether a picture holds anything. */
const GLANCE_SIDE = 16;
/** A pixel this opaque in the small drawing of the source: the source holds something there. */
const SOMETHING_ALPHA = 128;

/** The most opaque pixel of a source drawn small; -1 when it cannot be drawn or read. */
function glance(source: unknown, make: (w: number, h: number) => PictureCanvas): number {
  try {
    const g = make(GLANCE_SIDE, GLANCE_SIDE).getContext("2d", { willReadFrequently: true }) as Drawing2D | null;
    if (!g) return -1;
    g.imageSmoothingQuality = "high";
    g.drawImage(source, 0, 0, GLANCE_SIDE, GLANCE_SIDE);
    const { data } = g.getImageData(0, 0, GLANCE_SIDE, GLANCE_SIDE);
    let most = 0;
    for (let i = 3; i < data.length; i += 4) most = Math.max(most, data[i]);
    return most;
  } catch {
    return -1;
  }
}

/** The pixels read at once when a whole drawing is looked through. */
const BAND_PIXELS = 1 << 20;

/**
 * Whether any pixel of a drawing is not fully clear, every pixel read (a band of rows at a time).
 * False when it cannot be read.
 */
function holdsAnything(drawing: unknown, make: (w: number, h: number) => PictureCanvas): boolean {
  const { width: w, height: h } = drawing as { width?: number; height?: number };
  if (!w || !h) return false;
  try {
    const rows = Math.max(1, Math.min(h, Math.floor(BAND_PIXELS / w)));
    const g = make(w, rows).getContext("2d", { willReadFrequently: true }) as Drawing2D | null;
    if (!g) return false;
    for (let y = 0; y < h; y += rows) {
      g.clearRect(0, 0, w, rows);
      g.drawImage(drawing, 0, -y, w, h);
      const { data } = g.getImageData(0, 0, w, rows);
      for (let i = 3; i < data.length; i += 4) if (data[i] !== 0) return true;
    }
    return false;
  } catch {
    return false;
  }
}

/**
 * Whether a drawing (a canvas or bitmap made of a picture) holds nothing where the picture it was
 * made of plainly holds something: both drawn small, the picture has an opaque pixel, the drawing
 * not one that is not fully clear, and read in full, not one pixel either (a line that keeps its
 * width whatever the scale vanishes when the large drawing is made small). A browser may make
 * such a drawing without a word (an SVG of no size of its own, scaled while it is made into a
 * bitmap); it is never taken for the picture.
 */
export function drawnAsNothing(drawing: unknown, source: unknown, make: (w: number, h: number) => PictureCanvas): boolean {
  return glance(drawing, make) === 0 && glance(source, make) >= SOMETHING_ALPHA && !holdsAnything(drawing, make);
}

/**
 * Draws a picture over the whole of a canvas: the one way every road draws a picture the browser
 * opened (an SVG above all). Answers what is wrong with the drawing, or null: "tainted" when the
 * canvas may not be read (it is then tainted for good: drop it), "unreadable" when the picture
 * could not be drawn, "nothing" when it came out as nothing where it holds something. `make`
 * gives small canvases for that comparison.
 */
export function drawPicture(source: unknown, canvas: PictureCanvas, make: (w: number, h: number) => PictureCanvas): DrawFault | null {
  const g = canvas.getContext("2d", { willReadFrequently: true }) as Drawing2D | null;
  if (!g) return "unreadable";
  try {
    g.imageSmoothingQuality = "high";
    g.drawImage(source, 0, 0, canvas.width, canvas.height);
  } catch {
    return "unreadable";
  }
  const fault = readBackFault(g);
  if (fault) return fault;
  return drawnAsNothing(canvas, source, make) ? "nothing" : null;
}
