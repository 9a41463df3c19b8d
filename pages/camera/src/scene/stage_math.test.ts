import { describe, expect, it } from "vitest";
import { startScene, type Prop, type Scene } from "./record";
import { propDisplayName } from "../panels/props";
import { placement } from "../pipeline/compose_math";
import {
  cropBoxOf,
  dragHandle,
  dropPoints,
  faceZoomUpdate,
  make169,
  moveRect,
  newRect,
  pauseStill,
  pictureItems,
  readPauseChoice,
  readFaceZoom,
  startCropRect,
  startPlacement,
  measuredPicture,
  takeEverythingOff,
  takeOff,
  toPicture,
  wheelScale,
  handleScale,
  opaqueBox,
} from "./stage_math";

const prop = (src: string, extra: Partial<Prop> = {}): Prop => ({ id: src, src, x: 0, y: 0, scale: 1, ...extra });

describe("screen to picture", () => {
  const r = { left: 100, top: 50, width: 640, height: 360 };
  it("maps the preview rectangle to 1280x720", () => {
    expect(toPicture(420, 230, r)).toEqual({ x: 640, y: 360 });
  });
});

describe("drop points", () => {
  it.each<[string, number, number, number, { x: number; y: number }[]]>([
    ["one file at the middle", 0.5, 0.5, 1, [{ x: 640, y: 360 }]],
    ["three files spread across, the outer two lower", 0.5, 0.5, 3, [{ x: 0.44 * 1280, y: 0.53 * 720 }, { x: 640, y: 360 }, { x: 0.56 * 1280, y: 0.53 * 720 }]],
    ["a corner is kept inside 0.08..0.92", 0, 1.4, 1, [{ x: 0.08 * 1280, y: 0.92 * 720 }]],
  ])("%s", (_name, fx, fy, n, want) => {
    const got = dropPoints(fx, fy, n);
    got.forEach((p, i) => {
      expect(p.x).toBeCloseTo(want[i].x);
      expect(p.y).toBeCloseTo(want[i].y);
    });
  });
});

describe("prop sizes", () => {
  it.each<[string, Prop, number, number]>([
    ["a face-worn prop with fit 1.4 stops at 0.7 going down", prop("/m.png", { fit: 1.4, scale: 0.71 }), 100, 0.7],
    ["and at 3.5 going up", prop("/m.png", { fit: 1.4, scale: 3.45 }), -100, 3.5],
    ["a free prop grows by 1.06 a step", prop("/a.png", { scale: 2 }), -1, 2.12],
    ["a free prop stops at 8", prop("/a.png", { scale: 7.9 }), -1, 8],
    ["and at 0.25", prop("/a.png", { scale: 0.26 }), 1, 0.25],
  ])("wheel: %s", (_name, p, delta, want) => {
    expect(wheelScale(p, delta)).toBeCloseTo(want);
  });

  it("a corner handle scales by the ratio of distances from the centre, at least 8 pixels", () => {
    expect(handleScale(prop("/a.png"), 1, 100, 150)).toBeCloseTo(1.5);
    expect(handleScale(prop("/a.png"), 1, 100, 2)).toBeCloseTo(0.25);
    expect(handleScale(prop("/a.png"), 1, 2, 16)).toBeCloseTo(2);
  });

  it("remembers the teacher's size of face-worn pictures, forgetting a factor of 1", () => {
    const props = [prop("/hat.png", { faceTrack: true, fit: 2, scale: 3 }), prop("/free.png", { scale: 3 })];
    expect(faceZoomUpdate({}, props)).toEqual({ "/hat.png": 1.5 });
    expect(faceZoomUpdate({ "/hat.png": 1.5 }, props)).toBeNull();
    expect(faceZoomUpdate({ "/hat.png": 1.5 }, [prop("/hat.png", { faceTrack: true, fit: 2, scale: 2 })])).toEqual({});
    expect(faceZoomUpdate({}, [prop("/hat.png", { faceTrack: true, fit: 1, scale: 9 })])).toEqual({ "/hat.png": 2.5 });
  });

  it("reads stored size factors within 0.5..2.5 and skips what is not a number", () => {
    const stored = JSON.stringify({ "/hat.png": 1e9, "/cap.png": 0.01, "/bow.png": 1.25, "/odd.png": "2", "/nan.png": null });
    expect(readFaceZoom(stored)).toEqual({ "/hat.png": 2.5, "/cap.png": 0.5, "/bow.png": 1.25 });
    expect(readFaceZoom("[1]")).toEqual({});
    expect(readFaceZoom("not json")).toEqual({});
    expect(readFaceZoom(undefined)).toEqual({});
  });

  it("reads a size stored under a library address with an earlier run's port as the picture's", () => {
    const stored = JSON.stringify({ "http://qvfile.localhost:41873/Props/Hats/top.png": 1.8 });
    expect(readFaceZoom(stored)).toEqual({ "http://qvfile.localhost/Props/Hats/top.png": 1.8 });
  });

  it("starts a new prop from its opaque part, centred on the drop point", () => {
    // A 400x200 picture whose opaque part is its left half.
    const s = startPlacement([400, 200], { x: 0, y: 0, w: 200, h: 200 });
    const k = 144 / 400;
    expect(s.scale).toBeCloseTo(Math.min((0.3 * 720) / 200, (0.4 * 1280) / 200) / k);
    expect(s.dx).toBeCloseTo(100 * k * s.scale);
    expect(s.dy).toBeCloseTo(0);
    expect(startPlacement([10, 10], { x: 0, y: 0, w: 1, h: 1 }).scale).toBe(8);
    for (const name of ["flying carpet", "Flying carpet"]) expect(startPlacement([400, 400], null, name)).toMatchObject({ fx: 0.5, fy: 0.85 });
  });

  it("measures the genie lamp on its frame 7, every other picture on itself", () => {
    expect(measuredPicture("/props/moving/genie%20lamp-1.webp", "Genie lamp")).toBe("/props/moving/genie%20lamp-7.webp");
    expect(measuredPicture("/props/moving/flying%20carpet-1.webp", "Flying carpet")).toBe("/props/moving/flying%20carpet-1.webp");
    expect(measuredPicture("/props/official/animals%20zoo/alligator.png", "Alligator")).toBe("/props/official/animals%20zoo/alligator.png");
  });

  it("finds the opaque bounds; none for a clear picture", () => {
    const rgba = new Uint8ClampedArray(4 * 4 * 4);
    expect(opaqueBox(rgba, 4, 4)).toBeNull();
    rgba[(1 * 4 + 2) * 4 + 3] = 17;
    rgba[(3 * 4 + 1) * 4 + 3] = 255;
    rgba[(0 * 4 + 0) * 4 + 3] = 16; // not above 16
    expect(opaqueBox(rgba, 4, 4)).toEqual({ x: 1, y: 1, w: 2, h: 3 });
  });
});

describe("crop rectangle", () => {
  const r = { x: 200, y: 100, w: 400, h: 300 };
  it.each<[string, () => unknown, unknown]>([
    ["a handle dragged to 40 wide stays 60", () => dragHandle(r, "e", { x: 240, y: 0 }, false).valueOf(), { x: 200, y: 100, w: 60, h: 300 }],
    ["a corner moves two sides", () => dragHandle(r, "nw", { x: 100, y: 50 }, false), { x: 100, y: 50, w: 500, h: 350 }],
    ["kept inside the picture", () => dragHandle(r, "se", { x: 5000, y: 5000 }, false), { x: 200, y: 100, w: 1080, h: 620 }],
    ["16:9: the height follows the width, anchored at the top", () => dragHandle(r, "se", { x: 840, y: 0 }, true), { x: 200, y: 100, w: 640, h: 360 }],
    ["16:9 by a top handle: the width follows, centred", () => dragHandle(r, "n", { x: 0, y: 40 }, true), { x: 400 - 320, y: 40, w: 640, h: 360 }],
    ["16:9 limited by the room on the fixed side", () => dragHandle({ x: 1000, y: 100, w: 200, h: 112.5 }, "e", { x: 1280, y: 0 }, true), { x: 1000, y: 77.5, w: 280, h: 157.5 }],
    ["moving stays inside", () => moveRect(r, 5000, -5000), { x: 880, y: 0, w: 400, h: 300 }],
    ["a new rectangle needs 12 x 12", () => newRect({ x: 100, y: 100 }, { x: 110, y: 300 }, false), null],
    ["a new rectangle dragged up-left", () => newRect({ x: 500, y: 400 }, { x: 300, y: 300 }, false), { x: 300, y: 300, w: 200, h: 100 }],
    ["a new 16:9 rectangle is wide enough for its height", () => newRect({ x: 100, y: 100 }, { x: 150, y: 280 }, true), { x: 100, y: 100, w: 320, h: 180 }],
    ["turning 16:9 on keeps width and centre", () => make169({ x: 100, y: 100, w: 320, h: 400 }), { x: 100, y: 300 - 90, w: 320, h: 180 }],
  ])("%s", (_name, run, want) => {
    const got = run() as Record<string, number> | null;
    if (want === null) expect(got).toBeNull();
    else for (const [k, v] of Object.entries(want as Record<string, number>)) expect(got![k], k).toBeCloseTo(v);
  });

  it("starts in the middle without a crop box", () => {
    expect(startCropRect(startScene(), { width: 640, height: 480 })).toEqual({ x: 192, y: 108, w: 896, h: 504 });
  });

  // The stage shows the webcam cover-fitted at zoom 1: a 4:3 picture loses a strip at the top and
  // the bottom, so the stage's top edge is an eighth down the webcam picture.
  const WIDE = { width: 1280, height: 720 };
  const SMALL_WIDE = { width: 640, height: 360 };
  const FOUR_THREE = { width: 640, height: 480 };
  const PORTRAIT = { width: 480, height: 640 };
  it.each<[string, { width: number; height: number } | null, boolean, { x: number; y: number; w: number; h: number }, { x: number; y: number; w: number; h: number }]>([
    ["16:9, the top half", WIDE, false, { x: 0, y: 0, w: 1280, h: 360 }, { x: 0, y: 0, w: 1, h: 0.5 }],
    ["16:9 at 640x360, a middle box", SMALL_WIDE, false, { x: 320, y: 180, w: 640, h: 360 }, { x: 0.25, y: 0.25, w: 0.5, h: 0.5 }],
    ["16:9 mirrored, the left half", WIDE, true, { x: 0, y: 0, w: 640, h: 720 }, { x: 0.5, y: 0, w: 0.5, h: 1 }],
    ["no webcam picture yet reads as 16:9", null, false, { x: 0, y: 0, w: 1280, h: 360 }, { x: 0, y: 0, w: 1, h: 0.5 }],
    ["4:3, the top half of what the stage shows", FOUR_THREE, false, { x: 0, y: 0, w: 1280, h: 360 }, { x: 0, y: 0.125, w: 1, h: 0.375 }],
    ["4:3, the whole stage", FOUR_THREE, false, { x: 0, y: 0, w: 1280, h: 720 }, { x: 0, y: 0.125, w: 1, h: 0.75 }],
    ["4:3 mirrored, the stage's left half", FOUR_THREE, true, { x: 0, y: 0, w: 640, h: 720 }, { x: 0.5, y: 0.125, w: 0.5, h: 0.75 }],
    ["4:3 mirrored, a small box", FOUR_THREE, true, { x: 320, y: 180, w: 320, h: 180 }, { x: 0.5, y: 0.3125, w: 0.25, h: 0.1875 }],
    ["portrait, the top half", PORTRAIT, false, { x: 0, y: 0, w: 1280, h: 360 }, { x: 0, y: 0.5 - 720 / 1706.6667 / 2, w: 1, h: 360 / 1706.6667 }],
  ])("%s: the rectangle becomes the box, and the box the rectangle again", (_name, webcam, mirror, rect, box) => {
    const got = cropBoxOf(rect, mirror, webcam);
    for (const k of ["x", "y", "w", "h"] as const) expect(got[k], `box ${k}`).toBeCloseTo(box[k], 4);
    const back = startCropRect({ cropBox: box, mirror }, webcam);
    for (const k of ["x", "y", "w", "h"] as const) expect(back[k], `rectangle ${k}`).toBeCloseTo(rect[k], 2);
  });

  it("the class sees what the rectangle held: the crop box's placement puts the rectangle's corners on the picture's", () => {
    for (const webcam of [WIDE, FOUR_THREE, PORTRAIT]) {
      for (const mirror of [false, true]) {
        const rect = { x: 400, y: 100, w: 480, h: 270 };
        const box = cropBoxOf(rect, mirror, webcam);
        const whole = placement(webcam.width, webcam.height, 1, 0, 0, null);
        const cropped = placement(webcam.width, webcam.height, 1, 0, 0, box);
        // a stage point as a webcam point (mirrored around the middle with the scene), then where the crop puts it
        const seen = (x: number, y: number) => {
          const wx = ((mirror ? 1280 - x : x) - whole.dx) / whole.dw;
          const wy = (y - whole.dy) / whole.dh;
          const px = cropped.dx + wx * cropped.dw;
          return [mirror ? 1280 - px : px, cropped.dy + wy * cropped.dh];
        };
        const [x0, y0] = seen(rect.x, rect.y);
        const [x1, y1] = seen(rect.x + rect.w, rect.y + rect.h);
        const name = `${webcam.width}x${webcam.height}${mirror ? " mirrored" : ""}`;
        expect([x0, y0, x1, y1].map((v) => Math.round(v)), name).toEqual([0, 0, 1280, 720]);
      }
    }
  });

  it("draws a stored box that reaches past what the stage shows by its part on the stage", () => {
    // made for a 16:9 webcam, now on a 4:3 one: its top reaches into the strip the stage hides
    expect(startCropRect({ cropBox: { x: 0, y: 0, w: 1, h: 0.5 }, mirror: false }, FOUR_THREE)).toEqual({ x: 0, y: 0, w: 1280, h: 360 });
    // wholly inside the hidden strip: a smallest rectangle at the stage's edge
    expect(startCropRect({ cropBox: { x: 0.25, y: 0, w: 0.5, h: 0.1 }, mirror: false }, FOUR_THREE)).toEqual({ x: 320, y: 0, w: 640, h: 60 });
  });
});

describe("On my picture", () => {
  it.each<[string, string, string]>([
    ["dashes and extension", "/props/official/pirate-hat_big.webp?v=2", "Pirate hat big"],
    ["a data picture", "data:image/png;base64,AA", "My picture"],
    ["an object address", "blob:http://localhost/1", "My picture"],
    ["encoded", "http://qvfile.localhost:1/Props/%C3%A9toile.png", "Étoile"],
    ["no name", "/props/.png", "Prop"],
  ])("name: %s", (_name, src, want) => expect(propDisplayName(src)).toBe(want));

  it("lists props with numbered twins, words, banner, clock, drawings and effects", () => {
    const scene: Scene = {
      ...startScene(),
      props: [prop("/star.png", { id: "a" }), prop("/star.png", { id: "b" }), prop("/w.png", { id: "c", label: "A very long word label here" }), prop("/props/pirate eye patch.png", { id: "d", faceTrack: true })],
      banner: { ...startScene().banner, enabled: true, text: "Welcome back to our lovely class\nsecond" },
      clock: { ...startScene().clock, kind: "countdown" as const },
      paths: [{ points: [], color: "#000", width: 2 }],
      effects: ["snow"],
    };
    expect(pictureItems(scene).map((i) => i.label)).toEqual([
      "Star",
      "Star (2)",
      "Words: A very long word la…",
      "Pirate eye patch",
      "Banner: Welcome back to our lov…",
      "Countdown",
      "Drawing (1 line)",
      "Snow falling",
    ]);
    expect(pictureItems(scene)[3].eye).toBe("right");
    const items = pictureItems(scene);
    const off = items.reduce((s, item) => takeOff(s, item), scene);
    expect(pictureItems(off)).toEqual([]);
    expect(pictureItems(takeEverythingOff(scene))).toEqual([]);
    expect(pictureItems({ ...scene, paths: [...scene.paths, ...scene.paths] }).find((i) => i.kind === "drawing")?.label).toBe("Drawing (2 lines)");
  });
});

describe("pause screen choice", () => {
  const looks = [{ id: "l1", still: "data:s", thumb: "data:t" }, { id: "l2", thumb: "data:t2" }];
  it.each<[string, string | undefined, unknown]>([
    ["missing", undefined, null],
    ["unreadable", "{", null],
    ["the card", JSON.stringify({ kind: "card", caption: false }), null],
    ["a look's still", JSON.stringify({ kind: "look", id: "l1" }), { kind: "image", src: "data:s", caption: true }],
    ["an older look's thumbnail", JSON.stringify({ kind: "look", id: "l2", caption: false }), { kind: "image", src: "data:t2", caption: false }],
    ["a look that is gone", JSON.stringify({ kind: "look", id: "x" }), null],
    ["the whiteboard", JSON.stringify({ kind: "backdrop", backdrop: { kind: "scene", id: "whiteboard" } }), { kind: "scene", id: "whiteboard", caption: true }],
    ["a picture backdrop", JSON.stringify({ kind: "backdrop", backdrop: { kind: "picture", src: "/backgrounds/a.jpg" } }), { kind: "image", src: "/backgrounds/a.jpg", caption: true }],
    ["an old numbered backdrop reads as blur: the card", JSON.stringify({ kind: "backdrop", backdrop: { kind: "picture", src: "/backgrounds/02_x.jpg" } }), null],
  ])("%s", (_name, text, want) => {
    expect(pauseStill(readPauseChoice(text), looks)).toEqual(want);
  });
});
