// The compositor's effect and reward layers.

import type { LayerHooks } from "../pipeline/compositor";
import { EffectLayer } from "./effects";
import { emojiCache } from "./emoji";
import { drawReward } from "./rewards";

export function effectHooks(imageOf: (src: string) => CanvasImageSource | null): Pick<LayerHooks, "effects" | "reward"> & { layer: EffectLayer } {
  const layer = new EffectLayer();
  return {
    layer,
    effects: (c, list, now) => layer.draw(c, list, now, imageOf),
    reward: (c, scene, now, face) => {
      if (scene.reward.startedAt === null) return;
      drawReward(c, scene.reward, now - scene.reward.startedAt, face, emojiCache());
    },
  };
}
