// The compositor's effect and reward layers.

import type { LayerHooks } from "../pipeline/layers";
import type { Scene } from "../scene/record";
import { EffectLayer, effectPictures } from "./effects";
import { emojiCache } from "./emoji";
import { PictureEffects } from "./picture_effects";
import { drawReward } from "./rewards";

export function effectHooks(
  imageOf: (src: string) => CanvasImageSource | null,
): Pick<LayerHooks, "keepEffects" | "pictureEffects" | "effects" | "effectPictures" | "reward"> & { layer: EffectLayer; picture: PictureEffects } {
  const layer = new EffectLayer();
  const picture = new PictureEffects();
  return {
    layer,
    picture,
    keepEffects: (list) => layer.keep(list),
    pictureEffects: (gpu, list, now) => picture.apply(gpu, list, now),
    effects: (c, list, now, _face, _frame, part) => layer.draw(c, list, now, imageOf, part),
    effectPictures,
    reward: (c, scene, now, face) => {
      if (scene.reward.startedAt === null) return;
      drawReward(c, scene.reward, now - scene.reward.startedAt, face, emojiCache());
    },
  };
}

/** One reward picture at an elapsed time on a clear 1280x720 canvas, as a PNG data address. */
export async function rewardPicture(kind: Scene["reward"]["kind"], seed: number, elapsed: number, text = "Great job!"): Promise<string> {
  const canvas = new OffscreenCanvas(1280, 720);
  const c = canvas.getContext("2d")!;
  drawReward(c, { kind, seed, text, startedAt: 0 }, elapsed, null, emojiCache());
  const blob = await canvas.convertToBlob({ type: "image/png" });
  const bytes = new Uint8Array(await blob.arrayBuffer());
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/png;base64,${btoa(s)}`;
}
