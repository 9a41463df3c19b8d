import { describe, expect, it } from "vitest";
import { newPart } from "../avatar_maker/mask_editor";
import type { Piece } from "../avatar_maker/scene";
import { isFitted, keepOneStretched, rectGrid, stretchedOf } from "./stretch_pieces";

const picture = (id: string, role: string, over: Partial<Piece> = {}): Piece => ({ ...newPart("nose", id, 0), kind: "image", role, name: id, params: {}, beh: [], ...over });

describe("which picture is stretched", () => {
  it.each([
    ["the first face picture, in the order added", [picture("hat", "head"), picture("a", "face"), picture("b", "face")], "a"],
    ["a face picture that was stretched and lost its role hands over to the next", [picture("a", "prop", { warp: true }), picture("b", "face")], "b"],
    ["drawn parts never", [newPart("base", "blank", 0), picture("hat", "head")], null],
  ] as const)("%s", (_, list, want) => {
    const out = keepOneStretched([...list]);
    expect(stretchedOf(out)?.id ?? null).toBe(want);
    expect(out.filter((p) => p.warp).length).toBe(want ? 1 : 0);
  });

  it("leaves the list itself alone when nothing changes", () => {
    const list = keepOneStretched([picture("a", "face"), picture("b", "head")]);
    expect(keepOneStretched(list)).toBe(list);
  });

  it("places only a stretched picture with marks by its marks", () => {
    expect(isFitted(picture("a", "face", { warp: true, marks: { eL: [0, 0], eR: [1, 0], M: [0.5, 1] } }))).toBe(true);
    expect(isFitted(picture("a", "face", { warp: true, marks: null }))).toBe(false);
    expect(isFitted(picture("a", "face", { marks: { eL: [0, 0], eR: [1, 0], M: [0.5, 1] } }))).toBe(false);
  });
});

describe("the grid of a stretched picture without marks", () => {
  it("lies on the piece's turned, flipped rectangle around its anchor", () => {
    // At the nose (0, 0.7), 2 by 1 units, turned 90 degrees and flipped.
    const g = rectGrid(200, 100, { anchor: "nose", dx: 0, dy: 0, w: 2, h: 1, rot: 90, flip: true }, 2);
    expect(g.src[0]).toEqual([0, 0]);
    expect(g.src[8]).toEqual([200, 100]);
    const near = (p: [number, number]) => p.map((v) => Math.round(v * 1000) / 1000 + 0);
    // The picture's top-left corner: x = +1 (flipped), y = -0.5, turned a quarter: (0.5, 1) from the centre.
    expect(near(g.units[0] as [number, number])).toEqual([0.5, 1.7]);
    expect(near(g.units[4] as [number, number])).toEqual([0, 0.7]);
    expect(near(g.units[8] as [number, number])).toEqual([-0.5, -0.3]);
  });
});
