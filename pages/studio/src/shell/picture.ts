// How the makers take a picture from outside: through the one piece that draws it into a bounded
// canvas of its own, so that what they draw it on can always be read back and saved.

import { pictureHeadOf, usablePicture, usablePictureAt } from "../../../shared/picture";
import { dataUrl } from "./util";

/** The longest side a maker draws a picture at: the 1024 square and its pieces need no more. */
export const PICTURE_SIDE = 2048;

/**
 * A picture at an address (or given as bytes) drawn into a canvas of its own, at most `longest`
 * pixels long; throws with the teacher's sentence when it cannot be used.
 */
export async function loadImage(src: string | Blob, longest = PICTURE_SIDE): Promise<HTMLCanvasElement> {
  return (await (typeof src === "string" ? usablePictureAt(src, { longest }) : usablePicture(src, { longest }))).canvas;
}

/** The kinds of picture a saved project may hold as they came. */
const KEPT_TYPES = new Set(["image/png", "image/jpeg", "image/webp"]);

/**
 * A picture as a project keeps it, with its drawing: a PNG, JPEG or WebP as a data address of its
 * own bytes under the type they really are (a file may come with no type, or the wrong one), any
 * other picture (a GIF, a BMP, an SVG) as the PNG of its drawing. A project opens again only
 * with pictures of those three types.
 */
export async function keptPicture(blob: Blob, longest = PICTURE_SIDE, draw: (b: Blob, longest: number) => Promise<HTMLCanvasElement> = loadImage): Promise<{ url: string; canvas: HTMLCanvasElement }> {
  const canvas = await draw(blob, longest);
  const type = (await pictureHeadOf(blob))?.type ?? blob.type;
  if (type && KEPT_TYPES.has(type)) return { url: await dataUrl(blob.type === type ? blob : new Blob([blob], { type })), canvas };
  return { url: canvas.toDataURL("image/png"), canvas };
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

/**
 * How long a save waits for the pictures it is made of. One that has not come by then (or failed)
 * is named to the teacher and nothing is saved: a picture saved without it would be less than
 * what she made (a blink without eyes).
 */
export const PICTURE_WAIT_MS = 15_000;

/**
 * The pictures asked for, by key, each once it has come within `limitMs`; `missing` holds the keys
 * of those that failed (a rejection or null) or had not come by then, in the order asked. Each
 * one given up on unanswered goes to `letGo`, so that whoever keeps it asks again next time
 * instead of handing out the same request that never answers.
 */
export async function picturesInTime<T>(
  asked: [string, Promise<T | null>][],
  limitMs = PICTURE_WAIT_MS,
  letGo: (picture: Promise<T | null>) => void = () => {},
): Promise<{ got: Map<string, T>; missing: string[] }> {
  const got = new Map<string, T>();
  const answered = new Set<Promise<T | null>>();
  let over = false;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<void>((resolve) => (timer = setTimeout(resolve, limitMs)));
  const each = asked.map(async ([key, picture]) => {
    const p = await picture.catch(() => null);
    answered.add(picture);
    // One that comes after the answer is not slipped into it.
    if (p && !over) got.set(key, p);
  });
  try {
    await Promise.race([Promise.all(each), late]);
  } finally {
    over = true;
    clearTimeout(timer);
  }
  for (const picture of new Set(asked.map(([, p]) => p))) if (!answered.has(picture)) letGo(picture);
  return { got, missing: [...new Set(asked.map(([key]) => key))].filter((key) => !got.has(key)) };
}
