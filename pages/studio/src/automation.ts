// What scripted measurements reach in the automation mode: the picture steps and the drawing
// of backgrounds, over the page's real canvases.
import { newText } from "./bg_model";
import { drawLayer, renderBase } from "./bg_render";
import { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks } from "./pixels";

export function exposeForAutomation(): void {
  (window as unknown as { __qvStudio: unknown }).__qvStudio = {
    pixels: { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks },
    background: { newText, drawLayer, renderBase },
  };
}
