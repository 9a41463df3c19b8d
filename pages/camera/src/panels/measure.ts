// Measures a prop picture: its natural size and the box of its visible pixels.

import { picture_address, preview_fallback } from "../content/addresses";
import { pageEnv, type PageEnv } from "../env";
import { opaqueBox, type Bounds } from "../scene/stage_math";
import type { DecodedPicture } from "../pipeline/picture_decode";
import { decodeBytes } from "../pipeline/picture_road";
import { pictureBytesAt } from "../../../shared/picture";
import { within } from "../latest";

export interface Measure {
  natural: [number, number];
  bounds: Bounds | null;
}

const LIMITS = { maxSide: 512, maxPixels: 512 * 512 };

/** How long a picture here may take to decode for measuring: a detailed drawing, on a busy computer. */
export const MEASURE_DECODE_MS = 20_000;

/**
 * The picture at `url` decoded at most 512 pixels long (off the page's thread, as the stage's
 * pictures are), or null when it cannot be drawn, its bytes take longer than `ms` to come, or
 * decoding them longer than `MEASURE_DECODE_MS`. Decoding bytes already here is this computer's
 * own work, so it is given far longer than the load: a busy computer must not measure a picture
 * it has from its preview, nor may her click wait for ever on a drawing that never comes.
 */
async function loaded(url: string, ms: number, deps: MeasureDeps): Promise<DecodedPicture | null> {
  let file: Blob;
  try {
    file = await within(ms, (signal) => deps.bytes(url, { mode: "cors", credentials: "omit", signal }));
  } catch {
    return null;
  }
  const decoding = deps.decode(file, LIMITS);
  try {
    return await within(MEASURE_DECODE_MS, () => decoding);
  } catch {
    // One that comes after she was answered is let go.
    void decoding.then((d) => d.bitmap.close(), () => {});
    return null;
  }
}

export interface MeasureDeps {
  bytes(url: string, init: RequestInit): Promise<Blob>;
  decode(file: Blob, limits: typeof LIMITS): Promise<DecodedPicture>;
}

const browserDeps: MeasureDeps = { bytes: pictureBytesAt, decode: decodeBytes };

/**
 * Loads the picture where it is served (its bytes in 3 s at most; a built-in picture not on this computer yet
 * falls back to its preview once) and measures it on a copy at most 512 pixels long; null when it
 * cannot. A preview is the same picture smaller: the proportions the start size uses hold.
 */
export async function measurePicture(
  src: string,
  ms = 3000,
  env: Pick<PageEnv, "contentBase"> = pageEnv(),
  deps: MeasureDeps = browserDeps,
): Promise<Measure | null> {
  let img = await loaded(picture_address(src, env), ms, deps);
  const preview = img ? null : preview_fallback(src, env);
  if (preview) img = await loaded(preview, ms, deps);
  if (!img) return null;
  const [nw, nh] = img.natural;
  const { bitmap } = img;
  const w = bitmap.width;
  const h = bitmap.height;
  const k = w / nw;
  try {
    const c = new OffscreenCanvas(w, h).getContext("2d", { willReadFrequently: true })!;
    c.drawImage(bitmap, 0, 0, w, h);
    const b = opaqueBox(c.getImageData(0, 0, w, h).data, w, h);
    return { natural: [nw, nh], bounds: b && { x: b.x / k, y: b.y / k, w: b.w / k, h: b.h / k } };
  } catch {
    return { natural: [nw, nh], bounds: null };
  } finally {
    bitmap.close();
  }
}
