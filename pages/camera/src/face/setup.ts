// The face parts of the camera page: the tracking the picture loop runs and the layers it adds to
// the compositor (worn-prop places, masks, look better).

import type { PageEnv } from "../env";
import type { LayerHooks } from "../pipeline/compositor";
import { browserLandmarkers } from "./landmarkers";
import { wornPlace } from "./placement";
import { FaceTracking } from "./tracking";

export interface FaceParts {
  tracking: FaceTracking;
  hooks: Pick<LayerHooks, "wornPlace" | "maskLayer" | "lookBetter">;
}

export function faceParts(env: Pick<PageEnv, "contentBase" | "test">, log: (line: string) => void): FaceParts {
  const tracking = new FaceTracking({ ...browserLandmarkers(env), log, now: () => performance.now() });
  return {
    tracking,
    hooks: {
      wornPlace: (prop, face, shoulders, natural) => wornPlace(prop, face, shoulders, natural),
    },
  };
}
