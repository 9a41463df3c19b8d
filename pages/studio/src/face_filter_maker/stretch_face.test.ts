import { describe, expect, it } from "vitest";
import type { Pt } from "./stretch";
import { applyAffine } from "./stretch";
import {
  autoOutlineSize,
  averageFace,
  buildField,
  buildMesh,
  displaced,
  headFrame,
  localOf,
  project,
  vertices3d,
  fitPoint,
  keepNatural,
  locate,
  makeFit,
  meshMoves,
  newAdjust,
  opaqueBoxPoints,
  OUTLINE,
  photoMap,
  previewFace,
  readAdjust,
  readMarks,
  restFromPhoto,
  spotColour,
} from "./stretch_face";
import { readPhotoFile } from "./face_photo";
import { fieldAt, pinHull } from "./stretch";

const near = (p: Pt, q: Pt, eps = 1e-9) => expect(Math.hypot(p[0] - q[0], p[1] - q[1])).toBeLessThan(eps);
const still = { blink: 0, winkL: 0, winkR: 0, smile: 0, mouthOpen: 0, browsUp: 0 };

describe("the average resting face", () => {
  it("places the outline on its ellipse and the fixed points over it", () => {
    const f = averageFace();
    expect(f.size).toBe(new Set([...OUTLINE, 33, 133, 263, 362, 159, 145, 386, 374, 70, 107, 105, 300, 336, 334, 1, 168, 129, 358, 61, 291, 0, 17, 13, 14, 50, 280]).size);
    near(f.get(338)!, [1.3 * Math.sin((-10 * Math.PI) / 180), 0.4 - 1.35 * Math.cos((-10 * Math.PI) / 180)]);
    near(f.get(10)!, [0, -0.95]); // overridden
    near(f.get(454)!, [-1.3, 0.25]);
  });
});

describe("the preview face", () => {
  it("drops the jaw by its weights, closes one lid per eye and lifts the brows", () => {
    const rest = averageFace();
    const open = previewFace(rest, { ...still, mouthOpen: 1 });
    expect(open.get(152)![1] - rest.get(152)![1]).toBeCloseTo(0.3);
    expect(open.get(172)![1] - rest.get(172)![1]).toBeCloseTo(0.045);
    expect(open.get(14)![1] - rest.get(14)![1]).toBeCloseTo(0.26);
    expect(open.get(13)).toEqual(rest.get(13));
    const winkL = previewFace(rest, { ...still, winkL: 1 });
    expect(winkL.get(386)![1] - rest.get(386)![1]).toBeCloseTo(0.2); // the teacher's left eye
    expect(winkL.get(159)).toEqual(rest.get(159));
    const smile = previewFace(rest, { ...still, smile: 1 });
    expect(smile.get(61)![0]).toBeCloseTo(0.38);
    expect(smile.get(291)![0]).toBeCloseTo(-0.38);
    expect(smile.get(61)![1]).toBeCloseTo(1.03);
    expect(previewFace(rest, { ...still, browsUp: 1 }).get(105)![1]).toBeCloseTo(-0.47);
  });

  it("moves the other points of a dense face with the nearby moved ones, never the forehead with the jaw", () => {
    const rest = averageFace();
    // A dense face: the average one plus points around the chin and the forehead.
    for (let i = 0; i < 200; i++) rest.set(1000 + i, [((i % 20) - 10) * 0.02, i < 100 ? 1.7 : -0.9]);
    const open = previewFace(rest, { ...still, mouthOpen: 1 });
    const chin = open.get(1010)![1] - rest.get(1010)![1];
    expect(chin).toBeGreaterThan(0.1);
    expect(chin).toBeLessThanOrEqual(0.3 + 1e-9);
    expect(open.get(1110)).toEqual(rest.get(1110));
  });
});

describe("the mesh", () => {
  const rest = averageFace();
  const mesh = buildMesh(rest);

  it("finds every point inside and moves it with its triangle's corners; the rings stay", () => {
    const at = locate(mesh, [0.1, 0.5])!;
    expect(at.bary.reduce((a, b) => a + b)).toBeCloseTo(1);
    const live = previewFace(rest, { ...still, mouthOpen: 1 });
    const moves = meshMoves(mesh, rest, live);
    // A mesh point itself moves exactly by its own displacement.
    const chin = locate(mesh, rest.get(152)!)!;
    expect(displaced(mesh, chin, moves)[1]).toBeCloseTo(0.3, 6);
    // Far out on the ring nothing moves; beyond the mesh there is nothing to locate.
    expect(displaced(mesh, locate(mesh, [0, -6]), moves)).toEqual([0, 0]);
    expect(locate(mesh, [40, 40])).toBeNull();
    expect(mesh.ids.filter((id) => id < 0)).toHaveLength(36 + 24);
  });

  it("takes the photo's depths for landmarks and the head shape elsewhere", () => {
    const depths = new Map([[1, -0.4]]);
    const m = buildMesh(rest, depths);
    expect(m.depth[m.ids.indexOf(1)]).toBe(-0.4);
    expect(m.depth[m.ids.indexOf(152)]).toBeCloseTo(1 - 1.3 * Math.sqrt(Math.max(0, 1 - ((1.75 - 0.4) / 1.85) ** 2)));
  });

  it("builds a sparse field whose controls carry the face's movement", () => {
    const live = previewFace(rest, { ...still, mouthOpen: 1 });
    const field = buildField(rest, live);
    expect(field.length).toBe(rest.size + OUTLINE.length);
    expect(fieldAt(field, rest.get(152)!)[1]).toBeGreaterThan(0.25);
  });
});

describe("fitting a picture", () => {
  // A picture whose mouth is much further from its eyes than a face's: 200 x 300, eyes at y 100, mouth at y 260.
  const marks = { eL: [60, 100] as Pt, eR: [140, 100] as Pt, M: [100, 260] as Pt };

  it("keeps the marks exactly on the eyes and mouth at every outline size", () => {
    for (const s of [0.5, 1, 1.6]) {
      const f = makeFit(marks, { ...newAdjust(), s })!;
      near(fitPoint(f, marks.eL), [-0.5, 0]);
      near(fitPoint(f, marks.eR), [0.5, 0]);
      near(fitPoint(f, marks.M), [0, 1.1]);
    }
  });

  it("restores the picture's own proportions far from the pinned area", () => {
    const f = makeFit(marks, newAdjust())!;
    // The chin 100 px below the mouth: the affine map squeezes it by 1.1 / 2 per eye distance; far out it is undone.
    const far = fitPoint(f, [100, 600]);
    const affine = applyAffine(f.map, [100, 600]);
    expect(far[1]).toBeGreaterThan(affine[1]);
    expect(keepNatural([0, 5], marks, [0, 0.2], pinHull([0, 0.2]))).toEqual([0, 5]); // a mouth target too high: no change
  });

  it("moves, turns and scales everything only in free mode", () => {
    const pinned = makeFit(marks, { ...newAdjust(), dx: 0.5, rot: 90 })!;
    near(fitPoint(pinned, marks.eL), [-0.5, 0]);
    const free = makeFit(marks, { ...newAdjust(), free: true, dx: 0.5, rot: 90, fk: 2 })!;
    near(fitPoint(free, marks.eL), [0.5, -1]);
  });

  it("sizes the outline to the head: shrinks a big picture, grows a narrow one, keeps a fitting one", () => {
    const box = (x0: number, y0: number, x1: number, y1: number): Pt[] => [
      [x0, y0],
      [(x0 + x1) / 2, y0],
      [x1, y0],
      [x1, (y0 + y1) / 2],
      [x1, y1],
      [(x0 + x1) / 2, y1],
      [x0, y1],
      [x0, (y0 + y1) / 2],
    ];
    const face = { eL: [80, 100] as Pt, eR: [120, 100] as Pt, M: [100, 144] as Pt };
    const big = autoOutlineSize(box(-200, -200, 400, 400), face);
    expect(big).toBeGreaterThanOrEqual(0.3);
    expect(big).toBeLessThan(1);
    const narrow = autoOutlineSize(box(60, 40, 140, 180), face);
    expect(narrow).toBeGreaterThan(1);
    expect(narrow).toBeLessThanOrEqual(1.6);
    expect(autoOutlineSize(box(40, 40, 160, 180), face)).toBe(1);
    expect(autoOutlineSize(null, face)).toBe(1);
  });

  it("finds the opaque box of a picture", () => {
    const w = 50,
      h = 40;
    const data = new Uint8ClampedArray(w * h * 4);
    for (let y = 10; y < 30; y++) for (let x = 5; x < 45; x++) data[(y * w + x) * 4 + 3] = 255;
    expect(opaqueBoxPoints(data, w, h)).toEqual([
      [5, 10],
      [25, 10],
      [45, 10],
      [45, 20],
      [45, 30],
      [25, 30],
      [5, 30],
      [5, 20],
    ]);
    expect(opaqueBoxPoints(new Uint8ClampedArray(16), 2, 2)).toBeNull();
  });
});

describe("files from outside", () => {
  it.each([
    [{ eL: [1, 2], eR: [3, 2], M: [2, 5], rE: 0.3 }, { eL: [1, 2], eR: [3, 2], M: [2, 5], rE: 0.3 }],
    // Hole radii within what the hole finder gives.
    [{ eL: [1, 2], eR: [3, 2], M: [2, 5], rE: 1e9, rM: -4 }, { eL: [1, 2], eR: [3, 2], M: [2, 5], rE: 0.6, rM: 0.25 }],
    [{ eL: [1, 2], eR: [3, "2"], M: [2, 5] }, null],
    [{ eL: [1, 2], eR: [3, Infinity], M: [2, 5] }, null],
    [{ eL: [1, 2, 3], eR: [3, 2], M: [2, 5] }, null],
    ["marks", null],
  ])("reads marks %j as %j", (value, want) => expect(readMarks(value)).toEqual(want));

  it("reads adjustments with defaults for anything that is not a finite number", () => {
    expect(readAdjust({ s: 0.8, sx: "2", dy: NaN, free: "yes", locked: true })).toEqual({ ...newAdjust(), s: 0.8, locked: true });
    expect(readAdjust(null)).toEqual(newAdjust());
  });

  it("keeps adjustments within their sliders", () => {
    const far = { s: 1e9, sx: -3, sy: 0.61, fk: 99, fsx: 0, fsy: 7, dx: -1e300, dy: 2, rot: 720 };
    expect(readAdjust(far)).toEqual({ ...newAdjust(), s: 1.8, sx: 0.6, sy: 0.61, fk: 1.8, fsx: 0.6, fsy: 1.6, dx: -1, dy: 1, rot: 45 });
  });

  it("reads the stored photo: needs sizes and marks, keeps landmarks only when whole", () => {
    const lm = Array.from({ length: 478 }, (_, i) => [i, i]);
    const ok = readPhotoFile({ v: 1, w: 900, h: 600, marks: { eL: [1, 1], eR: [5, 1], M: [3, 6] }, lm, lmz: lm.map(() => 0.5) })!;
    expect(ok.lm).toHaveLength(478);
    expect(ok.lmz).toHaveLength(478);
    expect(readPhotoFile({ v: 1, w: 900, h: 600, marks: { eL: [1, 1], eR: [5, 1], M: [3, 6] }, lm: [...lm.slice(1), [1, null]], lmz: null })!.lm).toBeNull();
    expect(readPhotoFile({ v: 1, w: 900, h: 600, marks: { eL: [1, 1], eR: [5, 1], M: [3, 6] }, lm, lmz: [1] })!.lmz).toBeNull();
    expect(readPhotoFile({ v: 1, w: 0, h: 600, marks: { eL: [1, 1], eR: [5, 1], M: [3, 6] } })).toBeNull();
    expect(readPhotoFile({ v: 1, w: 9, h: 6, marks: { eL: [1, 1], eR: [5, 1] } })).toBeNull();
  });
});

describe("the face photo's resting face", () => {
  it("maps the photo's eyes onto the face frame", () => {
    const m = photoMap([100, 200], [160, 180])!;
    near(applyAffine(m, [100, 200]), [-0.5, 0]);
    near(applyAffine(m, [160, 180]), [0.5, 0]);
    expect(photoMap([1, 1], [1, 1])).toBeNull();
  });

  it("stretches the average face to three points and clamps the stretch", () => {
    const rest = restFromPhoto({ eL: [100, 100], eR: [200, 100], M: [150, 250] }, null, null)!;
    expect(rest.dense).toBe(false);
    near(rest.mouth, [0, 1.5]);
    expect(rest.rest.get(152)![1]).toBeCloseTo(1.75 * (1.5 / 1.1));
    const flat = restFromPhoto({ eL: [100, 100], eR: [200, 100], M: [150, 110] }, null, null)!;
    expect(flat.rest.get(152)![1]).toBeCloseTo(1.75 * 0.5);
  });

  it("takes every landmark of a measured photo, with depths in eye distances", () => {
    const lm: Pt[] = Array.from({ length: 478 }, (_, i) => [100 + (i % 30), 100 + Math.floor(i / 30)]);
    const rest = restFromPhoto({ eL: [100, 100], eR: [200, 100], M: [150, 250] }, lm, lm.map(() => 50))!;
    expect(rest.dense).toBe(true);
    expect(rest.rest.size).toBe(478);
    expect(rest.depths!.get(3)).toBeCloseTo(0.5);
  });
});

describe("skin samples", () => {
  it("averages opaque pixels around the spots, skipping spots with fewer than 8 of them", () => {
    const w = 40,
      h = 20;
    const data = new Uint8ClampedArray(w * h * 4);
    for (let y = 0; y < h; y++)
      for (let x = 0; x < w; x++) {
        const i = (y * w + x) * 4;
        data.set(x < 20 ? [200, 100, 50, 255] : [0, 0, 0, x === 30 && y === 10 ? 255 : 100], i);
      }
    expect(spotColour(data, w, h, [[10, 10], [30, 10]], 3)).toEqual([200, 100, 50]);
    expect(spotColour(data, w, h, [[30, 10]], 3)).toBeNull();
  });
});

describe("the head in 3D", () => {
  /** A flat face of landmarks: eyes 100 px apart around (300, 200), forehead above, turned by `turn` about the vertical axis. */
  const head = (turn: number): [number, number, number][] => {
    const lm: [number, number, number][] = Array.from({ length: 478 }, () => [300, 260, 0]);
    const put = (i: number, x: number, y: number, z: number) => (lm[i] = [300 + x * Math.cos(turn) + z * Math.sin(turn), 200 + y, -x * Math.sin(turn) + z * Math.cos(turn)]);
    put(263, -70, 0, 0);
    put(362, -30, 0, 0);
    put(33, 70, 0, 0);
    put(133, 30, 0, 0);
    put(10, 0, -95, 0);
    put(1, 0, 70, -40);
    return lm;
  };

  it("measures points in eye distances from between the eyes, whatever the head's turn", () => {
    for (const turn of [0, 0.4]) {
      const h = headFrame(head(turn))!;
      expect(h.unit).toBeCloseTo(100);
      const nose = localOf(h, head(turn)[1]);
      expect(nose[0]).toBeCloseTo(0);
      expect(nose[1]).toBeCloseTo(0.7);
      expect(nose[2]).toBeCloseTo(-0.4);
      near(project(h, localOf(h, head(turn)[1])), [head(turn)[1][0], head(turn)[1][1]], 1e-6);
    }
    expect(headFrame(head(0).slice(0, 400))).toBeNull();
  });

  it("puts a resting grid point back where the live head shows it, and moves it with the face", () => {
    const mesh = buildMesh(averageFace());
    const rest3 = new Map<number, [number, number, number]>();
    for (const [id, p] of averageFace()) rest3.set(id, [p[0], p[1], 0]);
    const live3 = new Map(rest3);
    live3.set(152, [0, 2.05, 0]);
    const h = headFrame(head(0))!;
    const units: Pt[] = [[0, 0], averageFace().get(152)!, [30, 30]];
    const located = units.map((u) => locate(mesh, u));
    const [eyes, chin, far] = vertices3d(units, located, mesh, rest3, h, live3);
    near(eyes, [300, 200], 1e-6);
    near(chin, [300, 200 + 205], 1e-6);
    expect(far).toEqual(project(h, [30, 30, 1]));
  });
});
