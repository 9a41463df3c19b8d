// Measures a prop picture: its natural size and the box of its visible pixels.

import { opaqueBox, type Bounds } from "../scene/stage_math";

export interface Measure {
  natural: [number, number];
  bounds: Bounds | null;
}

/** Loads the picture (3 s at most) and measures it on a copy at most 512 pixels long; null when it cannot. */
export async function measurePicture(src: string, ms = 3000): Promise<Measure | null> {
  const img = new Image();
  img.crossOrigin = "anonymous";
  img.src = src;
  const loaded = await Promise.race([
    img.decode().then(
      () => true,
      () => false,
    ),
    new Promise<boolean>((r) => setTimeout(() => r(false), ms)),
  ]);
  if (!loaded || !img.naturalWidth) return null;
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
