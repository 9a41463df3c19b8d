// Measures a prop picture: its natural size and the box of its visible pixels.

import { picture_address, preview_fallback } from "../content/addresses";
import { pageEnv, type PageEnv } from "../env";
import { opaqueBox, type Bounds } from "../scene/stage_math";
import { usablePictureAt, type UsablePicture } from "../../../shared/picture";

export interface Measure {
  natural: [number, number];
  bounds: Bounds | null;
}

/** The picture at `url` drawn at most 512 pixels long, or null when it cannot be used or takes longer than `ms`. */
async function loaded(url: string, ms: number): Promise<UsablePicture | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const picture = await Promise.race([
    usablePictureAt(url, { longest: 512 }).catch(() => null),
    new Promise<null>((r) => (timer = setTimeout(() => r(null), ms))),
  ]);
  clearTimeout(timer);
  return picture;
}

/**
 * Loads the picture where it is served (3 s at most; a built-in picture not on this computer yet
 * falls back to its preview once) and measures it on a copy at most 512 pixels long; null when it
 * cannot. A preview is the same picture smaller: the proportions the start size uses hold.
 */
export async function measurePicture(src: string, ms = 3000, env: Pick<PageEnv, "contentBase"> = pageEnv()): Promise<Measure | null> {
  let picture = await loaded(picture_address(src, env), ms);
  const preview = picture ? null : preview_fallback(src, env);
  if (preview) picture = await loaded(preview, ms);
  if (!picture) return null;
  const { width: nw, height: nh } = picture.natural;
  const { width: w, height: h } = picture;
  const k = w / nw;
  const c = picture.canvas.getContext("2d", { willReadFrequently: true })!;
  const b = opaqueBox(c.getImageData(0, 0, w, h).data, w, h);
  return { natural: [nw, nh], bounds: b && { x: b.x / k, y: b.y / k, w: b.w / k, h: b.h / k } };
}
