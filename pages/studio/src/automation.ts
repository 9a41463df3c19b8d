// What scripted measurements reach in the automation mode: the picture steps and the drawing
// of backgrounds, over the page's real canvases.
import { newText } from "./bg_model";
import { drawLayer, renderBase } from "./bg_render";
import { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks } from "./pixels";
import type { FaceFinder } from "./face_detect";
import { loadImage, onSquare } from "./face_bridge";

export function exposeForAutomation(parts: { finder: FaceFinder }): void {
  (window as unknown as { __qvStudio: unknown }).__qvStudio = {
    pixels: { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks },
    background: { newText, drawLayer, renderBase },
    face: {
      /** The face finder over a picture at an address, drawn on the 1024 square as the makers do. */
      async detect(address: string) {
        return (await parts.finder.detect(onSquare(await loadImage(address))))?.points ?? null;
      },
    },
  };
}
