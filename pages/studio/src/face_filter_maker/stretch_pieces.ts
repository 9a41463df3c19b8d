// The pieces of a stretch face filter: which picture is stretched over the face (only the first
// picture whose role is the whole face), and the grid of a stretched picture that has no marks.

import { ANCHORS, type Pt } from "../face_engine/face_engine";
import type { Piece } from "../avatar_maker/scene";
import type { Grid } from "./stretch_draw";
import { own_entry } from "../../../shared/own";

/** A stretched face picture covers the face, behind everything. */
export const FACE_BOX = { w: 3.4, h: 3.8, anchor: "face", dx: 0, dy: -0.3, rot: 0, flip: false } as const;

/** The stretched face picture, if any. */
export function stretchedOf(ps: Piece[]): Piece | null {
  return ps.find((p) => p.kind === "image" && p.warp === true) ?? null;
}

/** Only the first face picture (in the order the pieces were added) is stretched. */
export function keepOneStretched(ps: Piece[]): Piece[] {
  const first = ps.find((p) => p.kind === "image" && p.role === "face");
  let changed = false;
  const out = ps.map((p) => {
    const warp = p === first;
    if (!!p.warp === warp) return p;
    changed = true;
    return { ...p, warp };
  });
  return changed ? out : ps;
}

/** A stretched picture with marks is placed by them, never by hand on the stage. */
export const isFitted = (p: Piece | null | undefined): boolean => !!p && p.warp === true && !!p.marks;

/**
 * The grid of a stretched picture without marks: the picture's n × n grid laid on the piece's
 * turned, flipped rectangle around its anchor (units of the resting frame).
 */
export function rectGrid(picW: number, picH: number, p: Pick<Piece, "anchor" | "dx" | "dy" | "w" | "h" | "rot" | "flip">, n: number): Grid {
  const a = (own_entry(ANCHORS, p.anchor) ?? ANCHORS.face).at;
  const cx = a[0] + p.dx,
    cy = a[1] + p.dy;
  const t = (p.rot * Math.PI) / 180;
  const cos = Math.cos(t),
    sin = Math.sin(t);
  const src: Pt[] = [];
  const units: Pt[] = [];
  for (let j = 0; j <= n; j++)
    for (let i = 0; i <= n; i++) {
      src.push([(i / n) * picW, (j / n) * picH]);
      const x = (i / n - 0.5) * p.w * (p.flip ? -1 : 1),
        y = (j / n - 0.5) * (p.h || p.w);
      units.push([cx + x * cos - y * sin, cy + x * sin + y * cos]);
    }
  return { n, src, units };
}
