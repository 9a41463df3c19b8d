import { spawnSync } from "node:child_process";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { catalogue_folders } from "../catalogue/catalogue";
import { MASK_TABLE } from "./mask_table";
import { affine, builtInMask, builtInMaskName, DEFAULT_MASK, delaunay, drawMeshTriangles, faceFilterParts, meshOf, placeMesh, readFaceFilter, type MaskInfo } from "./mask";
import { Masks } from "./masks";
import { POINT_NAMES, type FacePoints, type Xy } from "./records";
import { LookBetter, LookRamp, lookRegion } from "./look_better";
import { Smoke } from "./smoke";

const facePts = (dx = 0, k = 1): FacePoints => {
  const out = {} as FacePoints;
  // A face like the default mask at 0.25 of its size, centred at (600, 200).
  for (const n of POINT_NAMES) out[n] = [600 + (DEFAULT_MASK.points[n][0] - 512) * 0.25 * k + dx, 200 + (DEFAULT_MASK.points[n][1] - 452) * 0.25];
  return out;
};
const face = { pts: facePts(), h: 145, roll: 0 };
const record = (more: Record<string, unknown> = {}) => ({ type: "qv-cam-mask", size: 1.5, points: DEFAULT_MASK.points, saved: "2024-05-01 10:00", ...more });

describe("face-filter records", () => {
  it.each([
    ["a good record", record(), true],
    ["another type", record({ type: "mask" }), false],
    ["a missing point", record({ points: { ...DEFAULT_MASK.points, chin: undefined } }), false],
    ["a point that is not a number", record({ points: { ...DEFAULT_MASK.points, nose: [1, "x"] } }), false],
    ["an infinite point", record({ points: { ...DEFAULT_MASK.points, nose: [1, Infinity] } }), false],
    ["both eyes on one point", record({ points: { ...DEFAULT_MASK.points, rightEye: [384, 452] } }), false],
    ["no object", "qv-cam-mask", false],
  ])("%s", (_name, json, ok) => {
    expect(readFaceFilter(json) !== null).toBe(ok);
  });

  it.each([
    [undefined, 1.2],
    [0, 1.2],
    [9, 3],
    [0.1, 0.6],
    [1.7, 1.7],
  ])("size %s reads %s", (size, want) => {
    expect(readFaceFilter(record({ size }))!.size).toBe(want);
  });

  it("finds the parts beside the picture, the stamp URI-encoded", () => {
    const parts = faceFilterParts("http://qvfile.localhost:9/Props/My%20face%20filters/Tiger%20%26%20Co.png")!;
    expect(parts.json).toBe("http://qvfile.localhost:9/Props/My%20face%20filters/_parts/Tiger%20%26%20Co.mask.json");
    expect(parts.variant("closed", "a b&c=d")).toBe("http://qvfile.localhost:9/Props/My%20face%20filters/_parts/Tiger%20%26%20Co%20closed.png?v=a%20b%26c%3Dd");
    expect(faceFilterParts("/props/official/hats/hat.webp")).toBeNull();
  });

  it("names built-in masks by file name", () => {
    expect(builtInMaskName("/props/official/masks%20fun%20faces/mask%20alien.webp")).toBe("mask alien");
    expect(builtInMask("mask of nobody")).toBe(DEFAULT_MASK);
  });

  it("has a row for every mask of the catalogue, sized 1.1 to 2.02, with the rows that tell them apart", () => {
    const folder = catalogue_folders().find((f) => f.name === "masks fun faces")!;
    const names = folder.props.map((p) => builtInMaskName(p.path)!);
    expect(names.length).toBe(35);
    expect(Object.keys(MASK_TABLE).sort()).toEqual([...names].sort());
    for (const n of names) expect(builtInMask(n).size, n).toBeGreaterThanOrEqual(1.1);
    for (const n of names) expect(builtInMask(n).size, n).toBeLessThanOrEqual(2.02);
    expect([builtInMask("mask crazy professor").size, builtInMask("mask horse").size]).toEqual([1.1, 2.02]);
    const alien = builtInMask("mask alien");
    expect([alien.size, alien.points.leftEye, alien.points.rightEye]).toEqual([1.54, [347, 556], [673, 556]]);
    const frog = builtInMask("mask frog");
    expect([frog.cover, frog.points.leftEye, frog.points.rightEye]).toEqual([[264, 806], [245, 315], [779, 315]]);
    const dragon = builtInMask("mask red dragon");
    expect([dragon.size, dragon.points.leftEye, dragon.points.rightEye, dragon.nostrils]).toEqual([1.7, [328, 495], [696, 495], [[390, 678], [634, 678]]]);
  });

  it("is the table tools/mask_table.py measures from the mask pictures", () => {
    const run = spawnSync("/usr/bin/python3", [resolve(__dirname, "../../../../tools/mask_table.py"), "--check"], { encoding: "utf8" });
    expect(run.status, run.stderr).toBe(0);
  }, 60_000);
});

describe("mask mesh", () => {
  it("covers the whole mask picture with triangles of the 31 points", () => {
    const mesh = meshOf(DEFAULT_MASK);
    expect(mesh.points.length).toBe(31);
    let area = 0;
    for (const [a, b, c] of mesh.triangles) {
      const [p, q, r] = [mesh.points[a], mesh.points[b], mesh.points[c]];
      area += Math.abs((q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0])) / 2;
    }
    expect(area).toBeCloseTo(1024 * 1024, 0);
    expect(meshOf(DEFAULT_MASK)).toBe(mesh);
  });

  it("leaves out repeated points and triangles without area instead of failing", () => {
    const pts: Xy[] = [[0, 0], [100, 0], [0, 100], [100, 0], [50, 0], [100, 100]];
    const tris = delaunay(pts);
    for (const t of tris) expect(new Set(t).size).toBe(3);
    expect(tris.some((t) => t.includes(3))).toBe(false);
    // A face filter whose points all lie on one line: no triangle of the named points has area.
    const line = {} as FacePoints;
    POINT_NAMES.forEach((n, i) => (line[n] = [100 + 40 * i, 500]));
    const info: MaskInfo = { size: 1.2, points: line };
    expect(() => meshOf(info)).not.toThrow();
    expect(affine([[0, 0], [1, 1], [2, 2]], [[0, 0], [1, 0], [0, 1]])).toBeNull();
  });

  it("maps source triangles exactly onto their targets", () => {
    const m = affine([[0, 0], [10, 0], [0, 10]], [[5, 5], [5, 25], [-15, 5]])!;
    const at = ([x, y]: Xy) => [m[0] * x + m[2] * y + m[4], m[1] * x + m[3] * y + m[5]];
    expect(at([10, 0])).toEqual([5, 25]);
    expect(at([0, 10])).toEqual([-15, 5]);
  });
});

describe("mask placement", () => {
  it("puts the mask's eyes on the face's eyes, then grows it about the nose by its size", () => {
    const info: MaskInfo = { ...DEFAULT_MASK, size: 1 };
    const t = placeMesh(info, face, 0, false, 1, 0)!;
    expect(t[0][0]).toBeCloseTo(face.pts.leftEye[0], 6);
    expect(t[1][1]).toBeCloseTo(face.pts.rightEye[1], 6);
    const grown = placeMesh(DEFAULT_MASK, face, 0, false, 1.5, 0)!;
    const nose = face.pts.nose;
    expect(grown[0][0] - nose[0]).toBeCloseTo((t[0][0] - nose[0]) * 1.3 * 1.5, 6);
  });

  it("moves by maskDy face heights along the head's turn", () => {
    const still = placeMesh(DEFAULT_MASK, face, 0, false, 1, 0)!;
    const down = placeMesh(DEFAULT_MASK, face, 0, false, 1, 0.1)!;
    expect(down[3][1] - still[3][1]).toBeCloseTo(14.5, 6);
    const turned = { ...face, roll: Math.PI / 2 };
    const a = placeMesh(DEFAULT_MASK, turned, 0, false, 1, 0)!;
    const b = placeMesh(DEFAULT_MASK, turned, 0, false, 1, 0.1)!;
    expect(b[3][0] - a[3][0]).toBeCloseTo(-14.5, 6);
  });

  it("keeps a covering mask's size when the eyes come closer (the head turned sideways)", () => {
    const frog = builtInMask("mask frog");
    const front = placeMesh(frog, face, 0, false, 1, 0)!;
    const side = placeMesh(frog, { ...face, pts: facePts(0, 0.6) }, 0, false, 1, 0)!;
    const height = (t: Xy[]) => t[5][1] - t[6][1];
    expect(height(side)).toBeCloseTo(height(front), 6);
    const alien = builtInMask("mask alien");
    const width = (t: Xy[]) => t[1][0] - t[0][0];
    expect(width(placeMesh(alien, { ...face, pts: facePts(0, 0.6) }, 0, false, 1, 0)!)).toBeCloseTo(0.6 * width(placeMesh(alien, face, 0, false, 1, 0)!), 6);
  });

  it("widens and lifts the mouth corners with a smile when no smiling picture exists", () => {
    const info: MaskInfo = { ...DEFAULT_MASK, size: 1 };
    const still = placeMesh(info, face, 0, false, 1, 0)!;
    const smiling = placeMesh(info, face, 1, false, 1, 0)!;
    const withPicture = placeMesh(info, face, 1, true, 1, 0)!;
    const corner = POINT_NAMES.indexOf("mouthRight");
    // Half the mask's mouth is 72 mask pixels, a quarter of that on this face.
    expect(smiling[corner][0] - still[corner][0]).toBeCloseTo(0.3 * 72 * 0.25, 6);
    expect(smiling[corner][1] - still[corner][1]).toBeCloseTo(-0.24 * 72 * 0.25, 6);
    expect(withPicture[corner]).toEqual(still[corner]);
  });
});

/** A stand-in 2D context that records which picture each triangle took. */
function recorder() {
  const drawn: { picture: string; alpha: number }[] = [];
  let alpha = 1;
  const c = {
    save() {},
    restore() {
      alpha = 1;
    },
    beginPath() {},
    moveTo() {},
    lineTo() {},
    closePath() {},
    clip() {},
    setTransform() {},
    transform() {},
    drawImage(p: { id: string }) {
      drawn.push({ picture: p.id, alpha });
    },
    set globalAlpha(v: number) {
      alpha = v;
    },
    get globalAlpha() {
      return alpha;
    },
  };
  return { c, drawn };
}
const pic = (id: string) => ({ id, width: 1024, naturalWidth: 1024 }) as never;

describe("mask drawing", () => {
  it.each([
    ["open eyes", [false, false], 0],
    ["the left eye shut", [true, false], 1],
    ["both shut", [true, true], 2],
  ] as const)("with %s each side takes its own picture", (_name, shut, sidesClosed) => {
    const { c, drawn } = recorder();
    const target = placeMesh(DEFAULT_MASK, face, 0, false, 1, 0)!;
    const n = drawMeshTriangles(c as never, DEFAULT_MASK, target, { open: pic("open"), closed: pic("closed") }, [...shut], 0, 0);
    const mesh = meshOf(DEFAULT_MASK);
    const left = mesh.triangles.filter(([a, b, d]) => (mesh.points[a][0] + mesh.points[b][0] + mesh.points[d][0]) / 3 < 512).length;
    const closed = drawn.filter((d) => d.picture === "closed").length;
    expect(n).toBe(mesh.triangles.length);
    expect(closed).toBe(sidesClosed === 0 ? 0 : sidesClosed === 1 ? left : mesh.triangles.length);
  });

  it("blends the lower face towards the smiling and mouth-open pictures", () => {
    const { c, drawn } = recorder();
    const target = placeMesh(DEFAULT_MASK, face, 0.5, true, 1, 0)!;
    drawMeshTriangles(c as never, DEFAULT_MASK, target, { open: pic("open"), smiling: pic("smile"), mouthOpen: pic("mouth") }, [false, false], 0.5, 0.25);
    const smiles = drawn.filter((d) => d.picture === "smile");
    expect(smiles.length).toBeGreaterThan(2);
    expect(smiles.every((d) => d.alpha === 0.5)).toBe(true);
    expect(drawn.filter((d) => d.picture === "mouth").length).toBe(smiles.length);
  });
});

describe("masks on worn props", () => {
  const filter = "http://qvfile.localhost:9/Props/My%20face%20filters/Tiger.png";
  const prop = (src: string) => ({ id: "m", src, x: 0, y: 0, scale: 1.2, fit: 1.2, faceTrack: true });
  function masks(answer: () => Promise<unknown>) {
    const asked: string[] = [];
    const fetched: string[] = [];
    const released: ((src: string) => boolean)[] = [];
    const m = new Masks({
      release: (match) => released.push(match),
      image: (src) => {
        asked.push(src);
        return src.includes("blink") || src.includes("closed") ? (pic(src) as never) : null;
      },
      fetchJson: (url) => {
        fetched.push(url);
        return answer();
      },
      random: () => 0.5,
    });
    return { m, asked, fetched, released };
  }
  const full = { ...face, shut: [true, true] as [boolean, boolean], smile: 0, mouthOpen: 0 };

  it("draws nothing while a face filter's record loads, then the mesh with its stamped pictures", async () => {
    const { m, asked, fetched, released } = masks(async () => record({ closed: true, saved: "v 2" }));
    expect(m.layer(prop(filter), pic("open") as never, full, 0)).toMatchObject({ w: 1, h: 1 });
    await new Promise((r) => setTimeout(r, 0));
    const layer = m.layer(prop(filter), pic("open") as never, full, 10)!;
    expect(layer.w).toBeGreaterThan(100);
    const { c, drawn } = recorder();
    layer.paint(c as never);
    expect(asked).toContain("http://qvfile.localhost:9/Props/My%20face%20filters/_parts/Tiger%20closed.png?v=v%202");
    expect(drawn.every((d) => d.picture.endsWith("closed.png?v=v%202"))).toBe(true);
    m.forget("Props/My face filters/Tiger.png");
    m.layer(prop(filter), pic("open") as never, full, 20);
    expect(fetched.length).toBe(2);
    // The pictures of every earlier save are let go too, and only those of this filter.
    expect(released.length).toBe(1);
    const parts = "http://qvfile.localhost:9/Props/My%20face%20filters/_parts/";
    for (const src of [`${filter}?v=v%202`, `${filter}?v=v%201`, filter, `${parts}Tiger%20closed.png?v=v%202`, `${parts}Tiger%20mouth%20open.png?v=1`]) {
      expect(released[0](src), src).toBe(true);
    }
    for (const src of ["http://qvfile.localhost:9/Props/My%20face%20filters/Lion.png?v=1", `${parts}Lion%20closed.png?v=1`, "/backgrounds/sky.jpg"]) {
      expect(released[0](src), src).toBe(false);
    }
  });

  it("a record read before a save never wins over one read after it", async () => {
    const reads: ((record: unknown) => void)[] = [];
    const { m, fetched } = masks(() => new Promise((r) => reads.push(r)));
    const saved = () => {
      const found = m.find(prop(filter));
      return found && found !== "loading" ? (found.info as { saved?: string }).saved : found;
    };
    const settle = () => new Promise((r) => setTimeout(r, 0));
    const save = () => m.forget("Props/My face filters/Tiger.png");
    expect(saved()).toBe("loading");
    save();
    expect(saved()).toBe("loading");
    reads[0](record({ saved: "before" }));
    await settle();
    expect(saved()).toBe("loading");
    reads[1](record({ saved: "after" }));
    await settle();
    expect(saved()).toBe("after");
    // A save while a read is out, nothing asked meanwhile: that read's answer is dropped too.
    save();
    expect(saved()).toBe("loading");
    save();
    reads[2](record({ saved: "before" }));
    await settle();
    expect(saved()).toBe("loading");
    reads[3](record({ saved: "after 2" }));
    await settle();
    expect(saved()).toBe("after 2");
    expect(fetched).toHaveLength(4);
  });

  it.each([
    ["missing", () => Promise.reject(new Error("404"))],
    ["invalid", async () => ({ type: "something else" })],
  ])("a %s face-filter record draws the prop as a plain worn picture", async (_name, answer) => {
    const { m } = masks(answer);
    m.layer(prop(filter), pic("open") as never, full, 0);
    await new Promise((r) => setTimeout(r, 0));
    expect(m.layer(prop(filter), pic("open") as never, full, 10)).toBeNull();
  });

  it("a built-in mask's shut side takes its closed picture", () => {
    const { m } = masks(async () => null);
    const layer = m.layer(prop("/props/official/masks%20fun%20faces/mask%20alien.webp"), pic("open") as never, full, 0)!;
    const { c, drawn } = recorder();
    layer.paint(c as never);
    expect(drawn.length).toBeGreaterThan(20);
    expect(drawn.every((d) => d.picture === "/props/blink/mask%20alien.webp")).toBe(true);
  });

  it("a face without points draws the mask as a plain worn picture", () => {
    const { m } = masks(async () => null);
    expect(m.layer(prop("/props/official/masks fun faces/mask alien.webp"), pic("open") as never, { h: 100, roll: 0 }, 0)).toBeNull();
  });
});

describe("smoke puffs", () => {
  it("start 1.5 s in, three a nostril, rise and fade", () => {
    const s = new Smoke(() => 0.5);
    const nostrils: Xy[] = [[100, 300], [140, 300]];
    expect(s.update(0, nostrils, 1)).toEqual([]);
    expect(s.update(1499, nostrils, 1)).toEqual([]);
    expect(s.update(1500, nostrils, 1).length).toBe(2);
    const later = s.update(2000, nostrils, 1);
    expect(later.length).toBe(6);
    expect(later.every((p) => p.y < 300 && p.alpha > 0 && p.alpha <= 0.75)).toBe(true);
    expect(s.update(1500 + 1900 + 300, nostrils, 1).length).toBe(0);
  });
});

describe("look better", () => {
  const f = { x: 600, w: 140, h: 180, headTopY: 110 };
  it("fades in over four pictures with a face and out over about nine without", () => {
    const ramp = new LookRamp();
    const ins = [1, 2, 3, 4].map(() => ramp.step(f, 0.8)!.alpha);
    expect(ins).toEqual([0.2, 0.4, 0.6000000000000001, 0.8]);
    const outs: (number | null)[] = [];
    for (let i = 0; i < 10; i++) outs.push(ramp.step(null, 0.8)?.alpha ?? null);
    expect(outs.findIndex((a) => a === null)).toBe(8);
  });

  it("keeps the face area moving 0.35 of the way", () => {
    const ramp = new LookRamp();
    ramp.step(f, 1);
    ramp.step({ ...f, x: 700 }, 1);
    expect(ramp.area!.x).toBeCloseTo(635, 6);
    expect(ramp.area!.y).toBeCloseTo(200, 6);
  });

  it.each([
    [{ x: 640, y: 360, w: 140, h: 180 }, { x: 528, y: 216, w: 224, h: 288 }],
    [{ x: 10, y: 10, w: 40, h: 40 }, { x: 0, y: 0, w: 128, h: 128 }],
    [{ x: 1270, y: 700, w: 900, h: 900 }, { x: 512, y: 0, w: 768, h: 720 }],
  ])("works in a region of 32-pixel steps inside the picture (%o)", (area, want) => {
    expect(lookRegion(area)).toEqual(want);
  });

  it.each([
    ["no graphics context", null, "no graphics support"],
    ["a lost context", { gl: { isContextLost: (): boolean => true } }, "the graphics chip was reset"],
    [
      "a failing pass",
      { gl: { isContextLost: (): boolean => false, VERTEX_SHADER: 1, createShader: (): never => { throw new Error(`shader compile failed: ${"x".repeat(200)}`); } } },
      `shader compile failed: ${"x".repeat(57)}`,
    ],
  ])("turns itself off for good after %s, saying so once", (_name, gpu, reason) => {
    const look = new LookBetter();
    expect(look.apply(gpu as never, null, 0.8)).toBeNull();
    expect(look.apply(gpu as never, f, 0.8)).toBe(`Look better turned itself off on this computer (${reason})`);
    expect(look.apply(gpu as never, f, 0.8)).toBeNull();
    expect(look.note).toContain(reason);
  });
});
