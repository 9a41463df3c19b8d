// Measures a prop picture: its natural size and the box of its visible pixels.

import { picture_address, preview_fallback } from "../content/addresses";
import { pageEnv, type PageEnv } from "../env";
import { opaqueBox, type Bounds } from "../scene/stage_math";

export interface Measure {
  natural: [number, number];
  bounds: Bounds | null;
}

/** The picture at `url` once decoded, or null when it fails or takes longer than `ms`. */
async function loaded(url: string, ms: number): Promise<HTMLImageElement | null> {
  const img = new Image();
  img.crossOrigin = "anonymous";
  img.src = url;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ok = await Promise.race([
    img.decode().then(
      () => true,
      () => false,
    ),
    new Promise<boolean>((r) => (timer = setTimeout(() => r(false), ms))),
  ]);
  clearTimeout(timer);
  return ok && img.naturalWidth ? img : null;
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
  const nw = img.naturalWidth;
  const nh = img.naturalHeight;
  const k = Math.min(1, 512 / Math.max(nw, nh));
  const w = Math.max(1, Math.round(nw * k));
  const h = Math.max(1, Math.round(nh * k));
  try {
    const c = new OffscreenCanvas(w, h).getContext("2d", { willReadFrequently: true })!;
    c.drawImage(img, 0, 0, w, h);
    const b = opaqueBox(c.getImageData(0, 0, w, h).data, w, h);
    return { natural: [nw, nh], bounds: b && { x: b.x / k, y: b.y / k, w: b.w / k, h: b.h / k } };
  } catch {
    return { natural: [nw, nh], bounds: null };
  }
}
