// The gallery pictures of the blank faces and hair styles: each style in its own colours, drawn
// by the same scene drawing as the stage (hair on a "person" face), once, and kept.

import { activations, ANCHORS } from "../face_engine/face_engine";
import { changeStyle, newPart } from "./mask_editor";
import { renderScene, type Piece } from "./scene";

export const THUMB_W = 84;
export const THUMB_H = 96;
/** 17 pixels a unit fits the widest styles (afro, sunflower) and the tallest (bunny ears, long hair). */
const UNIT = 17;

const kept = new Map<string, string>();

/** The pieces a gallery picture shows: the face alone, or the hair on a "person" face. */
export function thumbPieces(kind: "base" | "hair", style: string): Piece[] {
  const styled = (k: "base" | "hair", s: string, z: number): Piece => {
    const p = newPart(k, `${k}-${s}`, z, {}, 1);
    return { ...p, ...changeStyle(p, s) };
  };
  return kind === "base" ? [styled("base", style, 0)] : [styled("base", "person", 0), styled("hair", style, 1)];
}

/** A style's gallery picture as a PNG data address (84 × 96 pixels). */
export function styleThumb(kind: "base" | "hair", style: string): string {
  const key = `${kind}|${style}`;
  const have = kept.get(key);
  if (have) return have;
  const c = document.createElement("canvas");
  c.width = THUMB_W;
  c.height = THUMB_H;
  const pieces = thumbPieces(kind, style);
  // The piece's centre (face anchor, 0.3 up) a little below the middle, where both fit.
  const [ax, ay] = [ANCHORS.face.at[0] + pieces[0].dx, ANCHORS.face.at[1] + pieces[0].dy];
  renderScene(c.getContext("2d")!, {
    cx: THUMB_W / 2 - ax * UNIT,
    cy: 49 - ay * UNIT,
    unit: UNIT,
    roll: 0,
    pieces,
    act: activations(new Map(), {}, 0),
    anchors: null,
    skin: "#e9b98f",
    dummy: false,
    blank: true,
  });
  const url = c.toDataURL("image/png");
  kept.set(key, url);
  return url;
}
