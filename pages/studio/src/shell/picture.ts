// How the makers take a picture from outside: through the one piece that draws it into a bounded
// canvas of its own, so that what they draw it on can always be read back and saved.

import { usablePicture, usablePictureAt } from "../../../shared/picture";

/** The longest side a maker draws a picture at: the 1024 square and its pieces need no more. */
export const PICTURE_SIDE = 2048;

/**
 * A picture at an address (or given as bytes) drawn into a canvas of its own, at most `longest`
 * pixels long; throws with the teacher's sentence when it cannot be used.
 */
export async function loadImage(src: string | Blob, longest = PICTURE_SIDE): Promise<HTMLCanvasElement> {
  return (await (typeof src === "string" ? usablePictureAt(src, { longest }) : usablePicture(src, { longest }))).canvas;
}

/**
 * A thumbnail's error handler: its preview is tried once. A preview that fails too leaves the
 * thumbnail empty instead of being asked for again and again.
 */
export function previewOnce(preview: string): (e: { currentTarget: HTMLImageElement }) => void {
  return (e) => {
    const img = e.currentTarget;
    if (img.dataset.preview) return;
    img.dataset.preview = "1";
    img.src = preview;
  };
}
