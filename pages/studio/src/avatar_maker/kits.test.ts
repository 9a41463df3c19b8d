import { describe, expect, it } from "vitest";
import { avName, kitMeasures, readKit, readKitList, type Kit } from "./kits";
import { avAdd, avPoints, moveSide } from "./avatar_parts";

const kit: Kit = readKit({
  name: "Dog",
  heads: {
    round: { file: "head-round.webp", place: { head: [512, 540, 900], eyes: [412, 470, 170], mouth: [512, 740, 250], nose: [512, 620, 150], ear: [170, 420, 380] } },
    long: { file: "head-long.webp", place: { head: [512, 540, 960], eyes: [420, 440, 150], mouth: [512, 800, 220] } },
  },
  parts: {
    "eye-round-open.webp": { pair: true, heads: ["round"] },
    "eye-round-closed.webp": { pair: true, heads: ["round"] },
    "eye-slim-open.webp": { pair: true, heads: ["long"] },
    "eye-slim-closed.webp": { pair: true, heads: ["long"] },
    "mouth-smile-closed.webp": {},
    "mouth-smile-smiling.webp": {},
    "mouth-smile-open.webp": {},
    "nose-button-base.webp": {},
    "ear-floppy-base.webp": { pair: true },
    "acc-party-hat-base.webp": { place: { round: [512, 120, 380] } },
  },
  colors: [["Brown", "#c08a55"]],
  masks: [],
  labels: { heads: { round: "Round dog" }, names: { "acc:party-hat": "Hat!" } },
})!;

describe("kit descriptions", () => {
  it("refuses what is not a kit and leaves broken entries out", () => {
    expect(readKit({ name: "x" })).toBeNull();
    expect(readKit("{")).toBeNull();
    expect(readKit({ heads: { a: { file: 3 } } })).toBeNull();
    expect(readKitList([{ kit: "dog", name: "Dog" }, { kit: "../x", name: "X" }, 5])).toEqual([{ kit: "dog", name: "Dog" }]);
  });

  it.each([
    ["head", "round", "Round dog"],
    ["head", "long", "Long"],
    ["acc", "party-hat", "Hat!"],
    ["nose", "heart", "Heart"],
    ["eyes", "heart", "Hearts"],
    ["eyes", "round-sleepy", "Sleepy"],
    ["top", "big-scarf", "Big scarf"],
  ] as const)("%s %s is called %s", (cat, style, name) => expect(avName(kit, cat, style)).toBe(name));

  it("measures eyes and mouths in eye distances, the shared kit first", () => {
    const m = kitMeasures([
      { key: "dog", kit },
      { key: "shared", kit: { ...kit, name: "Shared" } },
    ]);
    expect(m.eyes.map((e) => `${e.kit} ${e.style}`)).toEqual(["shared round", "shared slim", "dog round", "dog slim"]);
    expect(m.eyes[0].w).toBeCloseTo(170 / 200);
    expect(m.mouth[0]).toMatchObject({ name: "Shared Smile", w: 250 / 200, dy: (740 - 470) / 200 });
    expect(m.ears[0]).toMatchObject({ dx: (512 - 170) / 200, dy: (420 - 470) / 200 });
  });
});

describe("the parts avatar", () => {
  it("starts a head with its stock parts, and a head that does not fit swaps the eyes and says so", () => {
    expect(avAdd(kit, [], "eyes", "round").error).toBe("Pick a head first.");
    const first = avAdd(kit, [], "head", "round");
    expect(first.items.map((i) => `${i.cat}:${i.style}`)).toEqual(["head:round", "ears:floppy", "eyes:round", "nose:button", "mouth:smile"]);
    const swapped = avAdd(kit, first.items, "head", "long");
    expect(swapped.items.map((i) => `${i.cat}:${i.style}`).sort()).toEqual(["ears:floppy", "eyes:slim", "head:long", "mouth:smile", "nose:button"]);
    expect(swapped.status).toBe("This head does not use one part you had on, so it was taken off and this head’s own eye put on. Pick other styles from the shelf if you like, then Save.");
  });

  it("moves a linked pair mirrored and a loose one alone", () => {
    const items = avAdd(kit, [], "head", "round").items;
    const ears = items.findIndex((i) => i.cat === "ears");
    const moved = moveSide(items, ears, 0, 100, 300)[ears].sides;
    expect(moved.map((s) => [s.cx, s.cy])).toEqual([
      [100, 300],
      [924, 300],
    ]);
    const loose = items.map((it, i) => (i === ears ? { ...it, linked: false } : it));
    expect(moveSide(loose, ears, 0, 100, 300)[ears].sides[1].cx).toBe(1024 - 170);
  });

  it("takes face points from the parts, with the kit's eye spacing", () => {
    const items = avAdd(kit, [], "head", "round").items;
    expect(avPoints(kit, items.filter((i) => i.cat !== "mouth"), { x0: 0, y0: 0, x1: 1, y1: 1 })).toEqual({ points: null, missing: ["mouth"] });
    const { points } = avPoints(kit, items, { x0: 0.1, y0: 0.1, x1: 0.9, y1: 0.9 });
    expect(points!.leftEye).toEqual([412, 470]);
    expect(points!.rightEye).toEqual([612, 470]);
    expect(points!.mouth).toEqual([512, 740]);
    const spaced = avPoints({ ...kit, anchors: { eyeSpacing: 300, eyeDy: 10 } }, items, { x0: 0.1, y0: 0.1, x1: 0.9, y1: 0.9 }).points!;
    expect(spaced.leftEye).toEqual([362, 480]);
    expect(spaced.rightEye).toEqual([662, 480]);
  });
});
