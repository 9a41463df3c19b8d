// Measures a prop picture: its natural size and the box of its visible pixels.

import { picture_address, preview_fallback } from "../content/addresses";
import { pageEnv, type PageEnv } from "../env";
import { opaqueBox, type Bounds } from "../scene/stage_math";
import type { DecodedPicture } from "../pipeline/picture_decode";
import { decodeAddress } from "../pipeline/picture_road";

export interface Measure {
  natural: [number, number];
  bounds: Bounds | null;
}

/**
 * The picture at `url` decoded at most 512 pixels long (off the page's thread, as the stage's
 * pictures are), or null when it cannot be drawn or takes longer than `ms`.
 */
async function loaded(url: string, ms: number): Promise<DecodedPicture | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let late = false;
  // A picture decoded after its time is closed, not left to the collector.
  const decoding = decodeAddress(url, true, { maxSide: 512, maxPixels: 512 * 512 }).then(
    (d) => (late ? (d.bitmap.close(), null) : d),
    () => null,
  );
  const got = await Promise.race([decoding, new Promise<null>((r) => (timer = setTimeout(() => ((late = true), r(null)), ms)))]);
  clearTimeout(timer);
  return got;
}

/**
 * Loads the picture where it is served (3 s at most; a built-in picture not on this computer yet
 * falls back to its preview once) and measures it on a copy at most 512 pixels long; null when it
 * cannot. A preview is the same picture smaller: the proportions the start size uses hold.
 */
export async function measurePicture(src: string, ms = 3000, env: Pick<PageEnv, "contentBase"> = pageEnv()): Promise<Measure | null> {
  let img = await loaded(picture_address(src, env), ms);
  const preview = img ? null : preview_fallback(src, env);
  if (preview) img = await loaded(preview, ms);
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
