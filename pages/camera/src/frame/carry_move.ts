// A file or folder of her library renamed or moved in the program: the live scene, the recent and
// favourite props, the sizes and offsets kept per picture and the saved looks all follow it.

import { carryAddresses, carryKeys, movedItemId, type Moved } from "../library/moved";
import { FAVOURITES_KEY, MASK_DY_KEY, RECENT_KEY, readIds, readMaskDy } from "../panels/props";
import { FACE_ZOOM_KEY, readFaceZoom } from "../scene/stage_math";
import type { Scene } from "../scene/record";

export interface CarryDeps {
  updateScene(change: (scene: Scene) => Scene): void;
  settings: { get(key: string): string | undefined; set(key: string, value: string): void };
  looks: { carry(m: Moved): void };
}

export function carryMove(m: Moved, deps: CarryDeps): void {
  deps.updateScene((scene) => carryAddresses(scene, m));
  for (const [key, most] of [
    [RECENT_KEY, 9],
    [FAVOURITES_KEY, 60],
  ] as const) {
    const ids = readIds(deps.settings.get(key), most);
    const carried = ids.map((id) => movedItemId(id, m));
    if (carried.some((id, i) => id !== ids[i])) deps.settings.set(key, JSON.stringify(carried));
  }
  for (const [key, read] of [
    [FACE_ZOOM_KEY, readFaceZoom],
    [MASK_DY_KEY, readMaskDy],
  ] as const) {
    const carried = carryKeys(read(deps.settings.get(key)), m);
    if (carried) deps.settings.set(key, JSON.stringify(carried));
  }
  deps.looks.carry(m);
}
