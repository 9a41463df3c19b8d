import { describe, expect, it } from "vitest";
import astronaut from "../../../shared/face/fixtures/astronaut.json";
import { REWARD_MS, startScene, type Scene } from "../scene/record";
import { expressions, FaceTracking, trackingNeeds, type LandmarkerLike } from "./tracking";

const faceMarks = astronaut.plain.face.map(([x, y]) => ({ x, y }));
const poseMarks = astronaut.plain.pose.map(([x, y, , visibility]) => ({ x, y, visibility }));
const frame = { displayWidth: 1280, displayHeight: 720 };

function setup(faceAnswer: () => { faceLandmarks: { x: number; y: number }[][] } = () => ({ faceLandmarks: [faceMarks] })) {
  const calls: { face: number[]; pose: number[] } = { face: [], pose: [] };
  const log: string[] = [];
  let clock = 0;
  const face: LandmarkerLike = {
    detectForVideo: (_p, ts) => {
      calls.face.push(ts);
      return faceAnswer();
    },
  };
  const pose: LandmarkerLike = {
    detectForVideo: (_p, ts) => {
      calls.pose.push(ts);
      return { landmarks: [poseMarks] };
    },
  };
  const t = new FaceTracking({
    loadFace: async () => face,
    loadPose: async () => pose,
    log: (l) => log.push(l),
    now: () => clock,
    random: () => 1,
  });
  return { t, calls, log, tick: (ms: number) => (clock = ms) };
}

const withProps = (props: Scene["props"], more: Partial<Scene> = {}): Scene => ({ ...startScene(), ...more, props });
const hat = { id: "h", src: "/props/hat.webp", x: 0, y: 0, scale: 1.4, faceTrack: true, faceOffsetY: -0.55, fit: 1.4 };
const parrot = { id: "p", src: "/props/parrot.webp", x: 0, y: 0, scale: 0.8, shoulder: "right" };

describe("face and shoulder tracking in the picture loop", () => {
  it("reads the face at most every 80 ms, with her smile, and mirrors it with the scene", async () => {
    const { t, calls } = setup();
    await t.faceSlot.start();
    const scene = withProps([hat], { mirror: true });
    const needs = trackingNeeds(scene, 0, false, false, 0);
    for (let now = 1000; now < 1400; now += 33) t.picture(frame, scene, needs, now);
    expect(calls.face.length).toBe(5);
    const f = t.face!;
    // Mirrored: her face at about 1280 - 595.
    expect(Math.abs(f.x - (1280 - 595))).toBeLessThan(30);
    expect(f.smile).toBeGreaterThan(0);
    expect(f.mouthOpen).toBe(0);
  });

  it("clears the face when nothing needs it and checks once a second for a face while the cut-out is off", async () => {
    const { t, calls } = setup();
    await t.faceSlot.start();
    t.picture(frame, withProps([hat]), trackingNeeds(withProps([hat]), 0, false, false, 0), 0);
    expect(t.face).not.toBeNull();
    const bare = withProps([], { remove: "off" });
    const needs = trackingNeeds(bare, 0, false, false, 0);
    expect(needs).toEqual({ face: false, shoulders: false, presenceCheck: true });
    for (let now = 100; now < 2100; now += 33) t.picture(frame, bare, needs, now);
    expect(t.face).toBeNull();
    expect(t.faceSeen).toBe(true);
    expect(calls.face.length).toBe(1 + 2);
  });

  const reward = (kind: "great" | "stickers" | "confetti", startedAt: number | null) => withProps([], { reward: { ...startScene().reward, kind, startedAt } });
  it.each([
    ["look better", withProps([]), 20, 0, { face: true, shoulders: false }],
    ["a great reward playing", reward("great", 1_000), 0, 2_000, { face: true, shoulders: false }],
    ["stickers playing", reward("stickers", 1_000), 0, 2_000, { face: true, shoulders: false }],
    ["a great reward that ended", reward("great", 1_000), 0, 1_000 + REWARD_MS.great, { face: false, shoulders: false }],
    ["a great reward never started", reward("great", null), 0, 2_000, { face: false, shoulders: false }],
    ["a reward that does not follow the face", reward("confetti", 1_000), 0, 2_000, { face: false, shoulders: false }],
    ["a shoulder prop", withProps([parrot]), 0, 0, { face: false, shoulders: true }],
    // Without a cut-out the mirror keeps the half her face is on; the face reading also tells presence.
    ["the mirror with the cut-out off", withProps([], { remove: "off", effects: ["mirror"] }), 0, 0, { face: true, presenceCheck: false }],
    // With a cut-out or colour key the mirror adds a twin of the person layer, wherever she stands.
    ["the mirror with a cut-out", withProps([], { remove: "auto", effects: ["mirror"] }), 0, 0, { face: false }],
    ["the mirror with a green screen", withProps([], { remove: "green", effects: ["mirror"] }), 0, 0, { face: false }],
    // Automatic before its first mask has no person layer: the mirror keeps her half meanwhile.
    ["the mirror with Automatic before its mask", withProps([], { remove: "auto", effects: ["mirror"] }), 0, 0, { face: true }, false],
    ["another effect with the cut-out off", withProps([], { remove: "off", effects: ["snow"] }), 0, 0, { face: false, presenceCheck: true }],
  ] as const)("%s", (_name, scene, lookBetter, wall, want, masked?: boolean) => {
    expect(trackingNeeds(scene, lookBetter, false, false, wall, masked ?? true)).toMatchObject(want);
    expect(trackingNeeds(scene, lookBetter, true, false, wall)).toMatchObject({ face: false, shoulders: false });
  });

  it("stops reading the face when a reward ends", async () => {
    const { t, calls } = setup();
    await t.faceSlot.start();
    const scene = reward("great", 0);
    // The loop's clock and the wall clock run together here.
    for (let now = 0; now < REWARD_MS.great + 2_000; now += 33) t.picture(frame, scene, trackingNeeds(scene, 0, false, false, now), now);
    const last = calls.face[calls.face.length - 1];
    expect(last).toBeLessThan(REWARD_MS.great);
    expect(last).toBeGreaterThan(REWARD_MS.great - 200);
    expect(t.face).toBeNull();
  });

  it("keeps the last face when a detection throws, and none when the face is gone", async () => {
    let answer: () => { faceLandmarks: { x: number; y: number }[][] } = () => ({ faceLandmarks: [faceMarks] });
    const { t } = setup(() => answer());
    await t.faceSlot.start();
    const scene = withProps([hat]);
    const needs = trackingNeeds(scene, 0, false, false, 0);
    t.picture(frame, scene, needs, 0);
    const before = t.face;
    answer = () => {
      throw new Error("boom");
    };
    t.picture(frame, scene, needs, 100);
    expect(t.face).toBe(before);
    answer = () => ({ faceLandmarks: [] });
    t.picture(frame, scene, needs, 200);
    expect(t.face).toBeNull();
  });

  it("starts the pose model once with a line, reads shoulders every 100 ms and smooths them", async () => {
    const { t, calls, log } = setup();
    const scene = withProps([parrot]);
    const needs = trackingNeeds(scene, 0, false, false, 0);
    t.picture(frame, scene, needs, 0);
    await t.poseSlot.start();
    await Promise.resolve();
    expect(log).toEqual(["shoulder tracking: on (a shoulder prop is on the picture)"]);
    for (let now = 10; now < 320; now += 33) t.picture(frame, scene, needs, now);
    expect(calls.pose.length).toBe(3);
    expect(t.shoulders!.span).toBeGreaterThan(100);
    t.picture(frame, withProps([]), trackingNeeds(withProps([]), 0, false, false, 0), 400);
    expect(t.shoulders).toBeNull();
  });

  it("says once when a model failed to load, and tries again only after 30 s", async () => {
    let loads = 0;
    let clock = 0;
    const log: string[] = [];
    const consoleLines: string[] = [];
    const t = new FaceTracking({
      console: (l) => consoleLines.push(l),
      loadFace: async () => {
        loads += 1;
        throw new Error("no model here");
      },
      loadPose: async () => {
        throw new Error("no pose model here");
      },
      log: (l) => log.push(l),
      now: () => clock,
    });
    await t.faceSlot.start();
    clock = 29_000;
    await t.faceSlot.start();
    expect(loads).toBe(1);
    clock = 31_000;
    await t.faceSlot.start();
    expect(loads).toBe(2);
    expect(consoleLines).toEqual(["face model failed to load", "face model failed to load"]);
    t.picture(frame, withProps([parrot]), trackingNeeds(withProps([parrot]), 0, false, false, 0), clock);
    await t.poseSlot.start();
    await new Promise((r) => setTimeout(r, 0));
    expect(log).toContain("shoulder tracking could not start: no pose model here");
    expect(await t.warmFace()).toBe(-1);
  });

  it("tries a pose model that failed again from the picture loop 30 s later, and then follows the shoulders", async () => {
    let clock = 0;
    let loads = 0;
    const log: string[] = [];
    const pose: LandmarkerLike = { detectForVideo: () => ({ landmarks: [poseMarks] }) };
    const t = new FaceTracking({
      console: () => {},
      loadFace: async () => ({ detectForVideo: () => ({ faceLandmarks: [] }) }),
      loadPose: async () => {
        loads += 1;
        if (loads === 1) throw new Error("no pose model yet");
        return pose;
      },
      log: (l) => log.push(l),
      now: () => clock,
    });
    const scene = withProps([parrot]);
    const needs = trackingNeeds(scene, 0, false, false, 0);
    const settle = () => new Promise((r) => setTimeout(r, 0));
    for (clock = 0; clock < 29_000; clock += 1_000) {
      t.picture(frame, scene, needs, clock);
      await settle();
    }
    expect(loads).toBe(1);
    expect(t.shoulders).toBeNull();
    for (; clock < 32_000; clock += 100) {
      t.picture(frame, scene, needs, clock);
      await settle();
    }
    expect(loads).toBe(2);
    expect(t.shoulders).not.toBeNull();
    expect(log).toEqual(["shoulder tracking could not start: no pose model yet", "shoulder tracking: on (a shoulder prop is on the picture)"]);
  });
});

describe("expressions for the masks", () => {
  const shapes = (smileL: number, smileR: number, jaw: number) => [
    {
      categories: [
        { categoryName: "mouthSmileLeft", score: smileL },
        { categoryName: "mouthSmileRight", score: smileR },
        { categoryName: "jawOpen", score: jaw },
      ],
    },
  ];

  it("come from the model's blend shapes when it gives them", () => {
    expect(expressions({ faceBlendshapes: shapes(0.8, 0.6, 0.3) }, faceMarks, 1280, 720)).toEqual({ smile: 0.7, jawOpen: 0.3 });
  });

  it("are measured from the mesh when the model has no blend shapes", () => {
    const fromMesh = expressions({}, faceMarks, 1280, 720);
    // She smiles with her mouth closed.
    expect(fromMesh.smile).toBeGreaterThan(0.25);
    expect(fromMesh.jawOpen).toBeLessThan(0.1);
    expect(expressions({ faceBlendshapes: [] }, faceMarks, 1280, 720)).toEqual(fromMesh);
  });
});
