import { describe, expect, it } from "vitest";
import { REST_FRAME } from "../face_engine/face_engine";
import { changeStyle, centreOf, coverFace, dragHandle, handleAt, handles, hitPiece, newPart, piecesFrom, projectFile, reanchor } from "./mask_editor";
import { readProject } from "./mask_project";

const png = "data:image/png;base64,iVBORw0KGgo=";
const jpeg = "data:image/jpeg;base64,/9j/4AAQ";

describe("new parts and style changes", () => {
  it("gives eyes their own side's wink, mouths and brows their reactions, faces and hair their colours", () => {
    expect(newPart("eye", "a", 1).beh.map((b) => b.trigger)).toEqual(["blink", "winkL", "eyeRoll"]);
    expect(newPart("eye", "a", 1, { anchor: "right-eye" }).beh.map((b) => b.trigger)).toEqual(["blink", "winkR", "eyeRoll"]);
    expect(newPart("mouth", "a", 1).beh.map((b) => b.effect)).toEqual(["smileShape", "openShape"]);
    expect(newPart("brow", "a", 1).beh).toEqual([{ trigger: "browsUp", effect: "lift" }]);
    expect(newPart("hair", "a", 1)).toMatchObject({ name: "Short hair", role: "head", dy: -0.3, params: { color: "#3b2a1a", color2: "#ffd23f" } });
    expect(newPart("base", "a", 1)).toMatchObject({ name: "Cat face", params: { color: "#f0a04b", color2: "#f9c9d0" } });
  });

  it.each([
    ["googly eye is as tall as wide", newPart("eye", "e", 1), "googly", { h: 0.44 }],
    ["other eyes are 0.82 as tall", { ...newPart("eye", "e", 1), h: 0.44 }, "cat", { h: 0.44 * 0.82 }],
    ["a hair style takes its colours and name", newPart("hair", "h", 1), "wavy", { name: "Long wavy hair", params: { style: "wavy", color: "#f2d16b", color2: "#ff5fa2" } }],
    ["a face style too", newPart("base", "b", 1), "flower", { name: "Sunflower face", params: { color: "#8b5a2b" } }],
    ["a standing left ear that hangs moves to the side", newPart("ear", "r", 1, { dx: -0.6, dy: 0.05, rot: -14 }), "dog", { anchor: "left-ear", dx: -0.05, dy: 0, rot: 0 }],
    ["a hanging right ear that stands goes to the head top", newPart("ear", "r", 1, { anchor: "right-ear", dx: 0.05, params: { style: "elf", color: "#000000", inner: "#ffffff" } }), "bunny", { anchor: "head-top", dx: 0.6, dy: 0.05, rot: 14 }],
    ["an ear staying standing stays put", newPart("ear", "r", 1, { dx: 0.6 }), "bear", { params: { style: "bear" } }],
  ] as const)("%s", (_, piece, style, want) => {
    const out = changeStyle(piece, style);
    expect(out).toMatchObject(want);
    if (piece.kind === "ear" && !("anchor" in want)) expect(out.anchor).toBeUndefined();
  });
});

describe("the stage", () => {
  const p = { anchor: "nose", dx: 0.2, dy: 0, w: 1, h: 0.5, z: 1, rot: 0 };
  // Centre (0.2, 0.7) units: (388, 450) pixels; box 140 × 70.
  it("finds the handles at their distances, the turn dot 28 pixels above the top edge", () => {
    expect(handles(p, REST_FRAME)).toEqual({ turn: [388, 450 - 35 - 28], size: [458, 485], w: [458, 450], h: [388, 485] });
    expect(handleAt(p, REST_FRAME, [388 + 13, 387])).toBe("turn");
    expect(handleAt(p, REST_FRAME, [388 + 15, 387])).toBeNull();
    expect(handleAt(p, REST_FRAME, [458 - 10, 485 + 9])).toBe("size");
    expect(handleAt(p, REST_FRAME, [458, 450 + 12])).toBe("w");
    expect(handleAt(p, REST_FRAME, [458, 450 + 13])).toBeNull();
  });

  it("sizes by distance from the centre, sets width and height from the pointer, turns towards it", () => {
    expect(dragHandle("size", p, REST_FRAME, [458, 485], [388 + 140, 450 + 70])).toEqual({ w: 2, h: 1 });
    // Clamped: at most 12 times, sizes at most 8.
    expect(dragHandle("size", p, REST_FRAME, [389, 450], [388 + 50, 450])).toEqual({ w: 8, h: 6 });
    expect(dragHandle("w", p, REST_FRAME, [458, 450], [388 - 70, 450])).toEqual({ w: 1 });
    expect(dragHandle("h", p, REST_FRAME, [388, 485], [388, 450 + 0.1])).toEqual({ h: 0.05 });
    expect(dragHandle("turn", p, REST_FRAME, [388, 387], [488, 450])).toEqual({ rot: 90 });
    expect(dragHandle("turn", p, REST_FRAME, [388, 387], [288, 450])).toEqual({ rot: -90 });
  });

  // A turned piece's handles turn with it: where the unturned ones were there is nothing to grab.
  it.each([
    [90, { turn: [451, 450], size: [353, 520], w: [388, 520], h: [353, 450] }],
    [30, { turn: [419.5, 395.44], size: [431.12, 515.31], w: [448.62, 485], h: [370.5, 480.31] }],
  ] as const)("finds the handles of a piece turned by %i degrees in its turned frame", (rot, want) => {
    const turned = { ...p, rot };
    const got = handles(turned, REST_FRAME);
    for (const k of ["turn", "size", "w", "h"] as const) {
      expect(got[k][0]).toBeCloseTo(want[k][0], 1);
      expect(got[k][1]).toBeCloseTo(want[k][1], 1);
      expect(handleAt(turned, REST_FRAME, [want[k][0] + 5, want[k][1] - 5])).toBe(k);
    }
    // The unturned turn dot and height square are empty stage now.
    expect(handleAt(turned, REST_FRAME, [388, 387])).toBeNull();
    expect(handleAt(turned, REST_FRAME, [388, 485])).toBeNull();
  });

  it("measures width and height along a turned piece's own axes and keeps the turn where the dot is", () => {
    const upright = { ...p, rot: 90 };
    // Turned a quarter: its width runs down the screen, its height to the left.
    expect(dragHandle("w", upright, REST_FRAME, [388, 520], [388, 450 + 105])).toEqual({ w: 1.5 });
    expect(dragHandle("h", upright, REST_FRAME, [353, 450], [388 - 70, 450])).toEqual({ h: 1 });
    const tilted = { ...p, rot: 30 };
    const dot = handles(tilted, REST_FRAME).turn;
    expect(dragHandle("turn", tilted, REST_FRAME, dot, dot)).toEqual({ rot: 30 });
    expect(dragHandle("turn", tilted, REST_FRAME, dot, [288, 550])).toEqual({ rot: -135 });
    // Sizing is by distance from the centre, whichever way the piece is turned.
    expect(dragHandle("size", tilted, REST_FRAME, handles(tilted, REST_FRAME).size, [388 + 140, 450 + 70])).toEqual({ w: expect.closeTo(2, 5), h: expect.closeTo(1, 5) });
  });

  it("hits the frontmost piece by its unturned box, at least 0.1 unit each way", () => {
    const back = { ...p, id: "back", z: 1 };
    const front = { ...p, id: "front", z: 2, w: 0.01, h: 0.01 };
    expect(hitPiece([back, front], [0.2, 0.7])?.id).toBe("front");
    expect(hitPiece([back, front], [0.2 + 0.06, 0.7])?.id).toBe("back");
    expect(hitPiece([back, front], [0.2 + 0.51, 0.7])).toBeNull();
  });

  it("keeps a piece where it is when it follows another anchor", () => {
    const moved = reanchor({ anchor: "nose", dx: 0.1, dy: -0.2 }, "left-eye");
    expect(moved.anchor).toBe("left-eye");
    expect(centreOf(moved)[0]).toBeCloseTo(0.1);
    expect(centreOf(moved)[1]).toBeCloseTo(0.5);
  });

  it("covers the whole face: pictures keep their shape inside the 3.3 × 3.7 box, centred at y 0.25", () => {
    const wide = { ...newPart("nose", "n", 1), kind: "image" as const };
    const out = coverFace(wide, 2);
    expect(out.w).toBeCloseTo(3.3);
    expect(out.h).toBeCloseTo(1.65);
    expect(centreOf({ anchor: out.anchor!, dx: out.dx!, dy: out.dy! })).toEqual([0, 0.25]);
    expect(coverFace(wide, 0.5)).toMatchObject({ w: 1.85, h: 3.7 });
    expect(coverFace(newPart("hair", "h", 1), null)).toEqual({ w: 3.4, h: 3.8, anchor: "face", dx: 0, dy: -0.3 });
  });
});

describe("the project file", () => {
  it("reads back what it wrote: pieces, reactions, swap pictures, name, skin and snap", () => {
    const img = {} as CanvasImageSource;
    const alt = {} as CanvasImageSource;
    const eye = newPart("eye", "e", 3, { name: "Left eye" });
    eye.beh.push({ trigger: "smile", effect: "tint", color: "#00ff00" });
    const hat = { ...newPart("nose", "h", 5), kind: "image" as const, role: "head", name: "Party hat", anchor: "head-top", img, dataURL: png, params: {} };
    hat.beh = [{ trigger: "smile", effect: "swap", alt: { name: "Hat smiling", img: alt, dataURL: jpeg } }];
    const text = JSON.stringify(projectFile({ mode: "character", name: "Owl", skin: "#8d5a3b", snap: true, anchors: {} }, [eye, hat]));
    const r = readProject(JSON.parse(text), "owl.mask.json");
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.project).toMatchObject({ mode: "character", name: "Owl", skin: "#8d5a3b", snap: true });
    const pics = new Map([
      [png, { img, aspect: 2 }],
      [jpeg, { img: alt, aspect: 1 }],
    ]);
    const [e2, h2] = piecesFrom(r.project.pieces, pics, () => "x");
    const strip = ({ id: _, img: _i, ...rest }: Record<string, unknown>) => rest;
    expect(strip(e2 as never)).toEqual({ ...strip(eye as never), beh: eye.beh.map((b) => ({ amount: 1, alt: null, ...b })) });
    expect(h2).toMatchObject({ kind: "image", role: "head", name: "Party hat", anchor: "head-top", z: 5, img, dataURL: png });
    expect(h2.beh).toEqual([{ trigger: "smile", effect: "swap", amount: 1, alt: { name: "Hat smiling", img: alt, dataURL: jpeg } }]);
  });

  it("keeps a stretch project's face picture, drawn parts and props with their stretch fields through a save and an open", () => {
    const img = {} as CanvasImageSource;
    const marks = { eL: [100, 140], eR: [200, 140], M: [150, 250] } as { eL: [number, number]; eR: [number, number]; M: [number, number] };
    const adj = { s: 0.8, sx: 1.1, sy: 1, fk: 1, fsx: 1, fsy: 1, dx: 0, dy: 0, rot: 0, free: false, locked: true };
    const face = { ...newPart("nose", "f", 0), kind: "image" as const, role: "face", name: "Owl face", img, dataURL: png, params: {}, beh: [], warp: true, marks, adj, soft: 20, match: false, mouthFill: "#6b1f3a" };
    const eye = newPart("eye", "e", 1);
    const hat = { ...newPart("nose", "h", 2), kind: "image" as const, role: "head", name: "Hat", img, dataURL: png, params: {}, beh: [] };
    const file = projectFile({ mode: "stretch", name: "Owl", skin: "#e9b98f", snap: false, anchors: {} }, [face, eye, hat]);
    const r = readProject(JSON.parse(JSON.stringify(file)), "owl.mask.json");
    if (!r.ok) throw new Error(r.message);
    expect(r.project.mode).toBe("stretch");
    const back = piecesFrom(r.project.pieces, new Map([[png, { img, aspect: 1 }]]), () => "x");
    expect(back.map((p) => [p.kind, p.role, !!p.warp])).toEqual([["image", "face", true], ["eye", "eye", false], ["image", "head", false]]);
    expect(back[0]).toMatchObject({ marks, adj, soft: 20, match: false, mouthFill: "#6b1f3a" });
    expect(back[2]).toMatchObject({ marks: null, adj: null, soft: 0, match: false, mouthFill: null });
    // Written again, the file is the same.
    expect(projectFile({ mode: "stretch", name: "Owl", skin: "#e9b98f", snap: false, anchors: {} }, back)).toEqual(file);
  });

  it("reads a face picture without whole marks as one without marks, and a bad mouth colour as none", () => {
    const r = readProject({ type: "mask", pieces: [{ kind: "image", role: "face", image: png, warp: true, marks: { eL: [1, 2] }, adj: { s: 2 }, mouthFill: "red;x" }] }, "a.json");
    if (!r.ok) throw new Error(r.message);
    const [face] = piecesFrom(r.project.pieces, new Map([[png, { img: {} as CanvasImageSource, aspect: 1 }]]), () => "x");
    expect(face).toMatchObject({ warp: true, marks: null, adj: null, mouthFill: null });
  });

  it("fills a missing picture height from the picture and a missing role from the name", () => {
    const r = readProject({ type: "mask", pieces: [{ kind: "image", name: "Pirate hat", image: png, w: 2 }, { kind: "ear" }] }, "a.json");
    if (!r.ok) throw new Error(r.message);
    const [hat, ear] = piecesFrom(r.project.pieces, new Map([[png, { img: {} as CanvasImageSource, aspect: 4 }]]), () => "x");
    expect(hat).toMatchObject({ role: "head", w: 2, h: 0.5 });
    expect(ear.role).toBe("ear");
  });
});
