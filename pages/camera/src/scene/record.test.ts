import { describe, expect, it } from "vitest";
import {
  SCENE_KEY,
  UndoStack,
  applyLook,
  clockRunning,
  clockText,
  eraseAt,
  extendStroke,
  isFaceWorn,
  liveSceneText,
  loadScene,
  lookSettings,
  newStroke,
  normaliseCropBox,
  readLiveScene,
  resetClock,
  rewardActive,
  saveScene,
  sceneText,
  startReward,
  startScene,
  startStop,
  strokeHit,
  strokeIsValid,
  START_CLOCK,
  type Stroke,
} from "./record";

const load = (v: unknown) => loadScene(JSON.stringify(v));

describe("loading the stored scene", () => {
  it.each([
    ["no setting", undefined],
    ["unreadable text", "{not json"],
    ["a list", "[1,2]"],
    ["a number", "7"],
    ["null", "null"],
  ])("%s gives the start record", (_name, text) => {
    expect(loadScene(text as string | undefined)).toEqual(startScene());
  });

  it("merges a partial banner over the start banner", () => {
    const s = load({ banner: { enabled: true } });
    expect(s.banner).toEqual({ ...startScene().banner, enabled: true });
  });

  it("stops a stored running clock and keeps only the reward's text", () => {
    const s = load({
      clock: { kind: "stopwatch", elapsedMs: 5000, runningSince: 1000, spot: "bl" },
      reward: { kind: "stars", startedAt: 5, text: "x".repeat(50), seed: 9 },
    });
    expect(s.clock).toEqual({ ...START_CLOCK, kind: "stopwatch", spot: "bl" });
    expect(s.reward).toEqual({ kind: "none", startedAt: null, text: "x".repeat(40), seed: 1 });
    expect(load({ reward: { text: "   " } }).reward.text).toBe("Great job!");
  });

  it("never brings props, drawings or effects back", () => {
    const s = load({ props: [{ id: "a", src: "/p.png", x: 1, y: 1, scale: 1 }], paths: [{ points: [] }], effects: ["snow"] });
    expect([s.props, s.paths, s.effects]).toEqual([[], [], []]);
  });

  // Each bad value takes the field's start value; numbers out of range are clamped.
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ["zoom as text", { zoom: "x" }, { zoom: 1 }],
    ["zoom below 1", { zoom: 0.2 }, { zoom: 1 }],
    ["zoom NaN-like null", { zoom: null }, { zoom: 1 }],
    ["negative hair", { autoHair: -5 }, { autoHair: 0 }],
    ["huge hair", { autoHair: 1e9 }, { autoHair: 100 }],
    ["hair as text", { autoHair: "3" }, { autoHair: 0 }],
    ["pan out of range", { panX: 4, panY: -9 }, { panX: 1, panY: -1 }],
    ["unknown remove word", { remove: "magic" }, { remove: "auto" }],
    ["unknown crop word", { crop: "star" }, { crop: "fill" }],
    ["unknown key method", { chromaMode: "lab" }, { chromaMode: "classic" }],
    ["mirror as text", { mirror: "yes" }, { mirror: false }],
    ["trim as fraction", { chromaTrim: 2.6 }, { chromaTrim: 3 }],
    ["trim too large", { chromaTrim: 12 }, { chromaTrim: 3 }],
    ["spill negative", { chromaSpill: -1 }, { chromaSpill: 0 }],
    ["key colour out of range", { chromaColor: { r: 300, g: -2, b: 10.4 } }, { chromaColor: { r: 255, g: 0, b: 10 } }],
    ["key colour partial", { chromaColor: { r: 1 } }, { chromaColor: { r: 0, g: 177, b: 64 } }],
    ["colour values", { color: { brightness: 400, contrast: "a", saturation: -3 } }, { color: { brightness: 150, contrast: 100, saturation: 0 } }],
    ["edge colour off", { edgeColor: 0 }, { edgeColor: 0 }],
    ["smoothness as object", { autoSmooth: {} }, { autoSmooth: 40 }],
    ["background zoom below 1", { bgZoom: 0 }, { bgZoom: 1 }],
  ])("%s", (_name, stored, want) => {
    expect(load(stored)).toMatchObject(want);
    expect(load(stored).edgeColor === undefined).toBe(!("edgeColor" in want));
  });

  it.each<[string, unknown, unknown]>([
    ["banner fields of the wrong type", { fontSize: "big", position: "middle", mode: 3, text: 5, bgColor: 7 }, {}],
    ["banner text keeps two lines", { text: "a\nb\nc" }, { text: "a\nb" }],
    ["negative banner size", { fontSize: -20 }, { fontSize: 8 }],
  ])("%s", (_name, banner, want) => {
    expect(load({ banner }).banner).toEqual({ ...startScene().banner, ...(want as object) });
  });

  it.each<[string, unknown, unknown]>([
    ["clock spot out of words", { spot: "xx" }, {}],
    ["clock kind unknown", { kind: "sundial" }, {}],
    ["clock size text", { size: "1" }, {}],
    ["countdown negative", { countdownSec: -10 }, { countdownSec: 0 }],
  ])("%s", (_name, clock, want) => {
    expect(load({ clock }).clock).toEqual({ ...START_CLOCK, ...(want as object) });
  });

  it.each<[string, unknown, unknown]>([
    ["old numbered background", { kind: "picture", src: "/backgrounds/03_room.jpg" }, { kind: "blur" }],
    ["a library picture", { kind: "picture", src: "/backgrounds/classroom.webp" }, { kind: "picture", src: "/backgrounds/classroom.webp" }],
    ["a scene other than the whiteboard", { kind: "scene", id: "beach" }, { kind: "blur" }],
    ["the whiteboard", { kind: "scene", id: "whiteboard" }, { kind: "scene", id: "whiteboard" }],
    ["a picture without address", { kind: "picture" }, { kind: "blur" }],
    ["a library picture kept with its run's port", { kind: "picture", src: "http://qvfile.localhost:41873/Backgrounds/sky.jpg" }, { kind: "picture", src: "http://qvfile.localhost/Backgrounds/sky.jpg" }],
    ["a text", "blur", { kind: "blur" }],
  ])("backdrop: %s", (_name, backdrop, want) => {
    expect(load({ backdrop }).backdrop).toEqual(want);
  });
});

describe("crop box rules", () => {
  it.each<[string, unknown, unknown]>([
    ["moved inside the picture", { x: 0.95, y: 0, w: 0.5, h: 1 }, { x: 0.5, y: 0, w: 0.5, h: 1 }],
    ["the whole picture is none", { x: 0, y: 0, w: 1, h: 1 }, null],
    ["too small grows to 0.08", { x: 0.5, y: 0.5, w: 0.01, h: 0.02 }, { x: 0.5, y: 0.5, w: 0.08, h: 0.08 }],
    ["a text field", { x: "0", y: 0, w: 0.5, h: 0.5 }, null],
    ["infinite", { x: 0, y: 0, w: Infinity, h: 0.5 }, null],
    ["not an object", 3, null],
  ])("%s", (_name, box, want) => {
    expect(normaliseCropBox(box)).toEqual(want);
  });
});

describe("saving", () => {
  it("drops props, drawings, effects and a picture given as data", () => {
    const s = {
      ...startScene(),
      backdrop: { kind: "picture" as const, src: "data:image/png;base64,AAAA" },
      props: [{ id: "p", src: "/x.png", x: 1, y: 2, scale: 1 }],
      paths: [{ points: [{ x: 1, y: 1 }], color: "#000", width: 3 }],
      effects: ["snow"],
    };
    const stored: Record<string, string> = {};
    saveScene(s, (k, v) => (stored[k] = v));
    const back = JSON.parse(stored[SCENE_KEY]);
    expect(back.backdrop).toEqual({ kind: "blur" });
    expect("props" in back || "paths" in back || "effects" in back).toBe(false);
    expect(loadScene(sceneText({ ...startScene(), crop: "circle", zoom: 2 }))).toEqual({ ...startScene(), crop: "circle", zoom: 2 });
  });

  it("ignores a failing store", () => {
    expect(() =>
      saveScene(startScene(), () => {
        throw new Error("full");
      }),
    ).not.toThrow();
  });
});

describe("the live scene kept across a reload", () => {
  const live = {
    ...startScene(),
    backdrop: { kind: "picture" as const, src: "data:image/png;base64,AAAA" },
    props: [{ id: "p", src: "/x.png", x: 1, y: 2, scale: 1, faceTrack: true }],
    paths: [
      { points: [{ x: 1, y: 1 }, { x: 9, y: 9 }], color: "#000", width: 3 },
      { points: [{ x: 5, y: 5 }], color: "#f00", width: 4, kind: "stamp" as const, stamp: "heart" as const },
    ],
    effects: ["snow"],
    clock: { ...START_CLOCK, kind: "countdown" as const, runningSince: 1_700_000_000_000, elapsedMs: 2000 },
    reward: { kind: "stars" as const, startedAt: 1_700_000_000_500, text: "Well done", seed: 7 },
  };

  it("comes back whole: props, drawings, effects, a picture given as data, a running clock and reward", () => {
    expect(readLiveScene(liveSceneText(live))).toEqual(live);
  });

  it.each([
    ["nothing kept", null, null],
    ["unreadable text", "{", null],
    ["not a record", "[1]", null],
  ])("%s gives none", (_n, text, scene) => expect(readLiveScene(text)).toBe(scene));

  it("drops the parts it cannot use and keeps the rest", () => {
    const back = readLiveScene(
      JSON.stringify({
        ...live,
        props: [{ src: "/y.png", x: 0, y: 0, scale: 1 }, { src: "", x: 0, y: 0, scale: 1 }, "p"],
        paths: [
          { points: [{ x: 1, y: 1 }], color: "#000", width: 3 },
          { points: [{ x: 1, y: "a" }, { x: 9, y: 9 }], color: "#000", width: 3 },
          { points: [{ x: 1, y: 1 }, { x: 90, y: 9 }], color: "#000", width: 3, kind: "spiral" },
          { points: [{ x: 1, y: 1 }, { x: 90, y: 9 }], color: "#000", width: 2, kind: "arrow" },
        ],
        effects: ["rain", 3],
      }),
    )!;
    expect(back.props).toEqual([{ id: "prop-kept-0", src: "/y.png", x: 0, y: 0, scale: 1 }]);
    expect(back.paths).toEqual([{ points: [{ x: 1, y: 1 }, { x: 90, y: 9 }], color: "#000", width: 2, kind: "arrow" }]);
    expect(back.effects).toEqual(["rain"]);
  });
});

describe("looks", () => {
  const stroke: Stroke = { points: [{ x: 1, y: 1 }, { x: 50, y: 50 }], color: "#f00", width: 3 };

  it("keeps everything but the drawings, as a deep copy", () => {
    const s = { ...startScene(), paths: [stroke] };
    const kept = lookSettings(s);
    expect("paths" in kept).toBe(false);
    kept.banner.text = "changed";
    expect(s.banner.text).toBe("Welcome to class!");
  });

  it("replaces the props with new ids and keeps the teacher's drawings", () => {
    const current = { ...startScene(), paths: [stroke], props: [{ id: "old", src: "/a.png", x: 1, y: 1, scale: 1 }] };
    const look = {
      remove: "green",
      texts: ["not a field"],
      props: [
        { id: "x", src: "/b.png", x: 10, y: 20, scale: 2 },
        { id: "y", src: "/c.png", x: "bad", y: 20, scale: 2 },
        { id: "z", src: "/d.png", x: 5, y: 6, scale: 1, fit: 1.4, eye: "middle" },
      ],
    };
    const s = applyLook(current, look, 1234);
    expect(s.paths).toEqual([stroke]);
    expect(s.props).toEqual([
      { id: "prop-1234-0", src: "/b.png", x: 10, y: 20, scale: 2 },
      { id: "prop-1234-1", src: "/d.png", x: 5, y: 6, scale: 1, fit: 1.4 },
    ]);
    expect("texts" in s).toBe(false);
    expect([s.remove, s.chromaMode, s.autoEdge, s.autoHair]).toEqual(["green", "classic", 0, 0]);
  });

  it("checks a look's values as loading does (looks come back through backups)", () => {
    const s = applyLook(startScene(), {
      zoom: "x",
      autoHair: -3,
      cropBox: { x: 0.95, y: 0, w: 0.5, h: 1 },
      backdrop: { kind: "scene", id: "beach" },
      chromaMode: "hsl",
      autoEdge: 4,
      reward: { kind: "party", text: 4 },
      effects: ["snow", 3],
    }, 1);
    expect(s.zoom).toBe(1);
    expect(s.autoHair).toBe(0);
    expect(s.cropBox).toEqual({ x: 0.5, y: 0, w: 0.5, h: 1 });
    expect(s.backdrop).toEqual({ kind: "blur" });
    expect([s.chromaMode, s.autoEdge]).toEqual(["hsl", 4]);
    expect(s.reward).toEqual({ kind: "none", startedAt: null, text: "Great job!", seed: 1 });
    expect(s.effects).toEqual(["snow"]);
  });

  it.each([
    ["true, as a prop is stamped", true, true],
    ["an earlier version's text", "face", true],
    ["the text false", "false", false],
    ["an empty text", "", false],
    ["false", false, false],
    ["a number", 1, false],
  ])("a prop whose faceTrack is %s is worn on the face: %s", (_n, faceTrack, worn) => {
    const s = applyLook(startScene(), { props: [{ id: "w", src: "/props/hat.png", x: 1, y: 2, scale: 1.4, fit: 1.4, faceTrack }] }, 7);
    expect(isFaceWorn({ faceTrack })).toBe(worn);
    expect(s.props[0].faceTrack).toBe(worn ? true : undefined);
  });

  it("reads a look's library pictures kept with an earlier run's port without the port", () => {
    const s = applyLook(startScene(), {
      backdrop: { kind: "picture", src: "http://qvfile.localhost:41873/Backgrounds/sky.jpg" },
      props: [
        { id: "a", src: "http://qvfile.localhost:41873/Props/My%20Props/cat.png", x: 1, y: 2, scale: 1 },
        { id: "b", src: "/props/official/hats/cap.png", x: 1, y: 2, scale: 1 },
      ],
    }, 5);
    expect(s.backdrop).toEqual({ kind: "picture", src: "http://qvfile.localhost/Backgrounds/sky.jpg" });
    expect(s.props.map((p) => p.src)).toEqual(["http://qvfile.localhost/Props/My%20Props/cat.png", "/props/official/hats/cap.png"]);
  });

  it("leaves the record alone for a look without settings", () => {
    const current = startScene();
    expect(applyLook(current, null, 1)).toBe(current);
  });
});

describe("clock", () => {
  const at = (h: number, m: number, s: number) => new Date(2024, 0, 5, h, m, s).getTime();
  it.each<[string, Partial<typeof START_CLOCK>, number, string | null]>([
    ["off", {}, at(9, 5, 0), null],
    ["midnight in 12-hour form", { kind: "clock" }, at(0, 7, 0), "12:07 AM"],
    ["afternoon", { kind: "clock" }, at(13, 5, 9), "1:05 PM"],
    ["noon with seconds", { kind: "clock", seconds: true }, at(12, 0, 9), "12:00:09 PM"],
    ["24-hour", { kind: "clock", hour24: true }, at(7, 3, 0), "07:03"],
    ["stopwatch running", { kind: "stopwatch", elapsedMs: 1000, runningSince: 0 }, 61_234, "1:02.23"],
    ["stopwatch over an hour", { kind: "stopwatch", elapsedMs: 3_723_450 }, 0, "1:02:03.45"],
    ["countdown", { kind: "countdown", countdownSec: 10, runningSince: 0 }, 2500, "0:07.50"],
    ["countdown past its end", { kind: "countdown", countdownSec: 10, runningSince: 0 }, 12_000, "0:00.00"],
  ])("%s", (_name, clock, now, want) => {
    expect(clockText({ ...START_CLOCK, ...clock }, now)?.text ?? null).toBe(want);
  });

  it("a countdown at its end is done and stopped; one press restarts it from its full length", () => {
    const running = startStop({ ...START_CLOCK, kind: "countdown", countdownSec: 10 }, 0);
    expect(clockRunning(running, 9_990)).toBe(true);
    expect(clockText(running, 12_000)).toEqual({ text: "0:00.00", done: true });
    expect(clockRunning(running, 10_000)).toBe(false);
    const again = startStop(running, 12_000);
    expect(again).toMatchObject({ runningSince: 12_000, elapsedMs: 0 });
    expect(clockRunning(again, 13_000)).toBe(true);
    expect(clockText(again, 13_000)).toEqual({ text: "0:09.00", done: false });
    // Paused before its end, it is not done: Start goes on from where it stood.
    const paused = startStop(again, 15_000);
    expect(paused).toMatchObject({ runningSince: null, elapsedMs: 3_000 });
    expect(clockText(startStop(paused, 20_000), 21_000)?.text).toBe("0:06.00");
    // A press at its very end restarts it as well.
    expect(startStop(again, 22_000)).toMatchObject({ runningSince: 22_000, elapsedMs: 0 });
  });

  it("a stopped stopwatch resumes from its time; reset clears it", () => {
    let c = startStop({ ...START_CLOCK, kind: "stopwatch" }, 1000);
    c = startStop(c, 3000);
    c = startStop(c, 10_000);
    expect(clockText(c, 11_000)?.text).toBe("0:03.00");
    expect(resetClock(c)).toMatchObject({ elapsedMs: 0, runningSince: null });
  });
});

describe("rewards", () => {
  it("seeds from the start time and plays for its kind's duration", () => {
    const r = startReward({ kind: "none", startedAt: null, text: "Hi", seed: 1 }, "stars", 1_700_000_000_123);
    expect(r).toEqual({ kind: "stars", startedAt: 1_700_000_000_123, text: "Hi", seed: (1_700_000_000_123 % 9973) + 1 });
    expect([-1, 0, 2599, 2600].map((t) => rewardActive(r, 1_700_000_000_123 + t))).toEqual([false, true, true, false]);
    expect(rewardActive({ ...r, kind: "stickers" }, 1_700_000_000_123 + 3599)).toBe(true);
    expect(rewardActive({ ...r, kind: "none" }, 1_700_000_000_123)).toBe(false);
  });
});

describe("strokes", () => {
  const p = (x: number, y: number) => ({ x, y });

  it("are made, extended and checked by tool", () => {
    expect(newStroke("eraser", "star", p(0, 0), "#000", 3)).toBeNull();
    const pen = newStroke("pen", "star", p(0, 0), "#000", 3)!;
    expect("kind" in pen).toBe(false);
    expect(strokeIsValid(pen)).toBe(false);
    const pen2 = extendStroke(extendStroke(pen, p(1, 0)), p(2, 0));
    expect(pen2.points).toHaveLength(3);
    expect(strokeIsValid(pen2)).toBe(true);

    const rect = extendStroke(extendStroke(newStroke("rect", "star", p(0, 0), "#000", 3)!, p(3, 3)), p(4, 4));
    expect(rect.points).toEqual([p(0, 0), p(4, 4)]);
    expect(strokeIsValid(rect)).toBe(false); // under 6 pixels apart
    expect(strokeIsValid(extendStroke(rect, p(6, 0)))).toBe(true);

    const stamp = newStroke("stamp", "heart", p(5, 5), "#000", 3)!;
    expect(stamp).toEqual({ points: [p(5, 5)], color: "#000", width: 3, kind: "stamp", stamp: "heart" });
    expect(extendStroke(stamp, p(9, 9))).toBe(stamp);
    expect(strokeIsValid(stamp)).toBe(true);
  });

  const s = (kind: Stroke["kind"], points: { x: number; y: number }[], width = 4): Stroke => ({
    points,
    color: "#000",
    width,
    ...(kind ? { kind } : {}),
  });
  it.each<[string, Stroke, { x: number; y: number }, boolean]>([
    ["pen near a middle segment", s(undefined, [p(0, 0), p(100, 0), p(100, 100)]), p(100 + 2 + 5, 50), true],
    ["pen just out of reach", s(undefined, [p(0, 0), p(100, 0), p(100, 100)]), p(100 + 2 + 5 + 1, 50), false],
    ["line beyond its end", s("line", [p(0, 0), p(100, 0)]), p(110, 0), false],
    ["arrow on its shaft", s("arrow", [p(0, 0), p(100, 0)]), p(50, 6), true],
    ["rect on its far side", s("rect", [p(0, 0), p(100, 50)]), p(100, 25), true],
    ["rect inside, away from sides", s("rect", [p(0, 0), p(100, 50)]), p(50, 25), false],
    ["circle on its rim", s("circle", [p(0, 0), p(200, 100)]), p(200, 50), true],
    ["circle at its centre", s("circle", [p(0, 0), p(200, 100)]), p(100, 50), false],
    ["flat circle by its centre", s("circle", [p(0, 0), p(100, 1)]), p(50, 4), true],
    ["stamp inside its grown square", { ...s("stamp", [p(100, 100)]), stamp: "star" }, p(100 + 28 + 5, 100), true],
    ["stamp outside it", { ...s("stamp", [p(100, 100)]), stamp: "star" }, p(100 + 28 + 6, 100), false],
  ])("hit: %s", (_name, stroke, point, want) => {
    expect(strokeHit(stroke, point, 5)).toBe(want);
  });

  it("erasing removes every hit stroke and keeps the list when nothing was hit", () => {
    const a = s("line", [p(0, 0), p(100, 0)]);
    const b = s("line", [p(0, 10), p(100, 10)]);
    const c = s("line", [p(0, 300), p(100, 300)]);
    const list = [a, b, c];
    expect(eraseAt(list, p(50, 5), 4)).toEqual([c]);
    expect(eraseAt(list, p(500, 500), 4)).toBe(list);
  });

  it("undo keeps the last 60 lists", () => {
    const undo = new UndoStack();
    for (let i = 0; i < 65; i++) undo.push([s("line", [p(i, 0), p(i, 10)])]);
    expect(undo.size).toBe(60);
    expect(undo.undo()![0].points[0].x).toBe(64);
    let last;
    while (undo.size) last = undo.undo();
    expect(last![0].points[0].x).toBe(5);
    expect(undo.undo()).toBeUndefined();
  });
});
