// What the frame tells the log and the teacher about the picture as a whole: its one-line
// description, the very-slow-computer readings and the wings that need a background.

import type { Stats } from "../pipeline/picture_loop";
import type { Look } from "../settings";
import { isFaceWorn, type Scene } from "../scene/record";

/** The picture in one line, as the log keeps it: "room removal …, behind: …, zoom …". */
export function sceneDescription(s: Scene): string {
  const b = s.backdrop;
  const behind =
    b.kind === "picture" ? (b.src.startsWith("data:") ? `picture data (${b.src.length} chars)` : `picture ${b.src}`) : b.kind === "scene" ? `scene ${b.id}` : b.kind;
  let key = "";
  if (s.remove === "green") {
    key =
      s.chromaMode === "hsl"
        ? `, HSL hue ${s.hslHue} range ${s.hslRange} saturation ${s.hslSatMin}-${s.hslSatMax} lightness ${s.hslLightMin}-${s.hslLightMax}`
        : `, ${s.chromaMode || "classic"}`;
  }
  return `room removal ${s.remove}, behind: ${behind}${key}, zoom ${s.bgZoom}`;
}

/** Readings in a row that show the slow-computer note. */
export const SLOW_READINGS = 5;

/** A reading of a computer too slow for the automatic cut-out even at its lightest. */
export const isSlowReading = (stats: Stats, scene: Scene) => stats.cutQuality === "lightest" && scene.remove === "auto" && stats.fps < 20;

/** Wings and capes are drawn behind the teacher, which needs the room taken away. */
export const wingsNeedBackground = (scene: Scene) => scene.remove === "off" && scene.props.some((p) => p.shoulder === "back");

/** Which trackers the picture or a saved look will need: the face's, the shoulders' (back props too). */
export function trackingNeeds(scene: Scene, looks: readonly Look[]): { face: boolean; shoulders: boolean } {
  const props: unknown[] = [...scene.props];
  for (const look of looks) {
    const saved = (look.settings as { props?: unknown } | undefined)?.props;
    if (Array.isArray(saved)) props.push(...saved);
  }
  const needs = { face: false, shoulders: false };
  for (const p of props) {
    if (!p || typeof p !== "object") continue;
    if (isFaceWorn(p as { faceTrack?: unknown })) needs.face = true;
    if (typeof (p as { shoulder?: unknown }).shoulder === "string") needs.shoulders = true;
  }
  return needs;
}
