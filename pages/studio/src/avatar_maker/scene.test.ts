import { describe, expect, it } from "vitest";
import { activations, REST_FRAME, type Pt } from "../face_engine/face_engine";
import { newPart } from "./mask_editor";
import { renderScene, type Piece } from "./scene";

/** A drawing context that only notes where each piece is moved to. */
function recorder(): { g: CanvasRenderingContext2D; at: Pt[] } {
  const at: Pt[] = [];
  const noop = () => undefined;
  const g = new Proxy({} as Record<string | symbol, unknown>, {
    get: (t, k) => (k === "translate" ? (x: number, y: number) => at.push([x, y]) : k in t ? t[k] : noop),
    set: (t, k, v) => ((t[k] = v), true),
  }) as unknown as CanvasRenderingContext2D;
  return { g, at };
}

describe("a scene on a stretched face", () => {
  it("moves drawn facial parts by the stretch field at their centres, and leaves pictures where they are", () => {
    const mouth = newPart("mouth", "m", 1);
    const eye = newPart("eye", "e", 2);
    const hat: Piece = { ...newPart("nose", "p", 3), kind: "image", role: "head", anchor: "head-top", img: null, params: {}, beh: [] };
    const asked: Pt[] = [];
    const field = (u: Pt): Pt => (asked.push(u), [0, 0.1]);
    const { g, at } = recorder();
    renderScene(g, { ...REST_FRAME, pieces: [mouth, eye, hat], act: activations(new Map(), {}, 0), anchors: null, skin: "#e9b98f", dummy: false, blank: true, field });
    // The mouth's centre (0, 1.1) and the eye's (-0.5, 0) ask the field and are drawn 0.1 units (14 pixels) lower.
    expect(asked).toEqual([[0, 1.1], [-0.5, 0]]);
    expect(at[0]).toEqual([360, 352 + 1.1 * 140 + 14]);
    expect(at[1]).toEqual([360 - 70, 352 + 14]);
    // The hat at the head top does not move.
    expect(at[2]).toEqual([360, 352 - 1.35 * 140]);
  });
});
