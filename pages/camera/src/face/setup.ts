// The face parts of the camera page: the tracking the picture loop runs and the layers it adds to
// the compositor (worn-prop places, masks, look better).

import type { PageEnv } from "../env";
import type { Host } from "../host";
import type { Drawable, LayerHooks } from "../pipeline/layers";
import { browserLandmarkers } from "./landmarkers";
import { LookBetter } from "./look_better";
import { Masks, type MaskFace } from "./masks";
import { wornPlace } from "./placement";
import { FaceTracking } from "./tracking";
import { library_path_of, served_address } from "../../../shared/library_address";
import { not_there, unread_reason } from "../../../shared/file_answer";
import { ANSWER_MS, within } from "../latest";

export interface FaceParts {
  tracking: FaceTracking;
  masks: Masks;
  lookBetter: LookBetter;
  hooks: Pick<LayerHooks, "wornPlace" | "maskLayer" | "maskPictures" | "lookBetter">;
  /** Ends its listening to the Studio. */
  stop(): void;
  /** Gives the masks the compositor's picture cache. */
  usePictures(image: (src: string) => Drawable | null, release?: (match: (src: string) => boolean) => void): void;
}

export function faceParts(env: Pick<PageEnv, "contentBase" | "test">, host: Host, log: (line: string) => void): FaceParts {
  const tracking = new FaceTracking({ ...browserLandmarkers(env), log, now: () => performance.now() });
  let image: (src: string) => Drawable | null = () => null;
  let release: (match: (src: string) => boolean) => void = () => {};
  const masks = new Masks({
    image: (src) => image(src),
    release: (match) => release(match),
    fetchJson: (url) =>
      // A face filter's record lies beside its picture on the file scheme of this run.
      within(ANSWER_MS, async (signal) => {
        const r = await fetch(served_address(url, location.origin), { cache: "no-store", signal });
        if (!r.ok) {
          // Missing, it is a plain worn picture; there but unreadable, the log says why it does not blink.
          if (!not_there(r)) log(`Face filter record “${library_path_of(url) ?? url}” could not be read (${await unread_reason(r)}): the filter is worn without blinking, smiling or talking.`);
          throw new Error(`${r.status}`);
        }
        return r.json();
      }),
  });
  // The Studio saved a face filter: its record and pictures are read again.
  const unlisten = host.listen("studio-mask-changed", (payload) => {
    const rel = (payload as { rel?: unknown } | null)?.rel;
    if (typeof rel === "string") masks.forget(rel);
  });
  const lookBetter = new LookBetter();
  return {
    tracking,
    masks,
    lookBetter,
    stop: unlisten,
    hooks: {
      wornPlace: (prop, face, shoulders, natural) => wornPlace(prop, face, shoulders, natural),
      maskLayer: (prop, picture, face, now) => masks.layer(prop, picture, face as MaskFace, now),
      maskPictures: (prop) => masks.pictures(prop),
      lookBetter: (gpu, face, amount) => lookBetter.apply(gpu, face, amount),
    },
    usePictures(fn, releaseFn) {
      image = fn;
      if (releaseFn) release = releaseFn;
    },
  };
}
