import { describe, expect, it } from "vitest";
import { cheekStrength, GLYPHS, mouthCutout, tintedSkin } from "./emoji_draw";
import {
  DEFAULT_EMOJI,
  emojiFolderShown,
  FEELINGS,
  artOptions,
  beardShift,
  beardTop,
  emojiName,
  facePicture,
  feelingOf,
  layerPlan,
  listedPictures,
  optionLabel,
  styleColour,
  surprise,
} from "./emoji_model";

const listed = new Set([
  "feeling__happy__yellow",
  "feeling__happy__s1",
  "feeling__shy__s2",
  "feeling__shy__s4",
  "hair__bob__brown",
  "hair__bob__black",
  "hair__long__red",
  "hair__long__red__back",
  "beard__full__gray",
  "beard__mustache__black",
  "ear__hoop__gold",
  "glasses__cat-eye__purple",
  "hat__top__black",
  "mask__hero__red",
  "mustache__twirly__brown",
  "mouth/shy",
  "base__face__1", // a part picture the maker does not draw
]);

describe("the art folder's list", () => {
  it("reads only texts from the manifest", () => {
    expect([...listedPictures({ files: ["a", 3, null, "b"] })]).toEqual(["a", "b"]);
    for (const broken of [null, {}, { files: "a" }, []]) expect(listedPictures(broken).size).toBe(0);
  });

  it("offers each list from what is listed, back layers and part pictures left out", () => {
    const o = artOptions(listed);
    expect([...o.hair.entries()]).toEqual([
      ["bob", ["black", "brown"]],
      ["long", ["red"]],
    ]);
    expect([...o.beard.entries()]).toEqual([
      ["full", ["gray"]],
      ["mustache", ["black"]],
    ]);
    expect(o.ear).toEqual(["ear__hoop__gold"]);
    expect(o.mustache).toEqual(["mustache__twirly__brown"]);
    expect(artOptions(new Set(["feeling__happy__s1"])).hair.size).toBe(0);
  });

  it.each([
    ["glasses__cat-eye__purple", "Cat eye purple"],
    ["hat__top__black", "Top black"],
    ["x__spacebuns", "Spacebuns"],
    ["x__dark-brown", "Dark brown"],
  ])("names %s as %s", (name, label) => expect(optionLabel(name)).toBe(label));

  it("keeps a hair colour the new style has, else takes the style's first", () => {
    const styles = artOptions(listed).hair;
    expect(styleColour(styles, "bob", "brown")).toBe("brown");
    expect(styleColour(styles, "long", "brown")).toBe("red");
  });
});

describe("the face picture", () => {
  const happy = feelingOf("Happy");
  const shy = feelingOf("Shy");
  it.each([
    [happy, "#f6d6b8", "feeling__happy__s1"], // its own
    [happy, "#5b3a29", "feeling__happy__yellow"], // yellow first
    [shy, "#ffcc33", "feeling__shy__s2"], // then s2
    [shy, "#8d5a3b", "feeling__shy__s4"],
    [feelingOf("Angry"), "#ffcc33", null], // no picture of that feeling: the cartoon face
  ])("%#: picks the listed neighbour of the same feeling", (feeling, colour, name) =>
    expect(facePicture(feeling, colour, listed)).toBe(name));

  it("has the 22 feelings with Love's file name", () => {
    expect(FEELINGS).toHaveLength(22);
    expect(feelingOf("Love")).toEqual({ key: "Love", label: "In love", file: "in-love" });
  });
});

describe("beards under a lower nose", () => {
  it.each([
    ["Shy", 1064, 71],
    ["Confused", 1000, 7],
    ["Happy", 0, 0],
  ])("%s: beard top %i, a mustache moves down %i", (key, top, shift) => {
    expect(beardTop(feelingOf(key))).toBe(top);
    expect(beardShift(feelingOf(key))).toBe(shift);
  });
});

describe("the layers of a finished face", () => {
  it("stacks back hair, face, beard, mustache, mask, hair, the eyes again for bangs, hat, earrings, glasses", () => {
    const state = {
      ...DEFAULT_EMOJI,
      artHair: "bob",
      artHairColor: "brown",
      artBeard: "full",
      artBeardColor: "gray",
      artMask: "mask__hero__red",
      artMustache: "mustache__twirly__brown",
      artHat: "hat__top__black",
      artEar: "ear__hoop__gold",
      artGlasses: "glasses__cat-eye__purple",
    };
    const plan = layerPlan(state, "feeling__happy__s1", listed).map((l) => (l.kind === "eyes-again" ? "eyes" : l.name));
    expect(plan).toEqual([
      "feeling__happy__s1",
      "beard__full__gray",
      "mustache__twirly__brown",
      "mask__hero__red",
      "hair__bob__brown",
      "eyes",
      "mask__hero__red",
      "hat__top__black",
      "ear__hoop__gold",
      "glasses__cat-eye__purple",
    ]);
    const long = layerPlan({ ...DEFAULT_EMOJI, artHair: "long", artHairColor: "red" }, "feeling__happy__s1", listed);
    expect(long.map((l) => (l.kind === "eyes-again" ? "eyes" : l.name))).toEqual(["hair__long__red__back", "feeling__happy__s1", "hair__long__red"]);
  });

  it("leaves out a chosen picture the list does not have", () => {
    const plan = layerPlan({ ...DEFAULT_EMOJI, artHat: "hat__crown__gold", artBeard: "goatee" }, "feeling__happy__s1", listed);
    expect(plan).toEqual([{ kind: "picture", name: "feeling__happy__s1" }]);
  });
});

describe("Surprise me", () => {
  const sequence = (values: number[]) => {
    let i = 0;
    return () => values[i++ % values.length];
  };

  it("changes beards never and extras only with finished pictures", () => {
    const start = { ...DEFAULT_EMOJI, artBeard: "full", artBeardColor: "gray" };
    const o = artOptions(listed);
    const next = surprise(start, o, true, sequence([0.1]));
    expect(next.artBeard).toBe("full");
    expect(next.artHair).toBe("none"); // 0.1 < 0.25: bald
    expect(next.artHat).toBe("hat__top__black"); // 0.1 < 0.3
    expect(next.blush && next.freckles).toBe(true);
    const cartoonOnly = surprise(start, o, false, sequence([0.9]));
    expect(cartoonOnly.artHat).toBe("none");
    expect(cartoonOnly.nose).toBe("none");
    expect(cartoonOnly.ears).toBe("none");
    for (let seed = 0; seed < 50; seed++) {
      const r = surprise(start, o, true, sequence([(seed * 0.137) % 1, (seed * 0.611) % 1, (seed * 0.29) % 1]));
      if (r.artHair !== "none") expect(o.hair.get(r.artHair)).toContain(r.artHairColor);
    }
  });
});

describe("saving", () => {
  it.each([
    ["", "Happy", "Emoji happy"],
    ["   ", "Love", "Emoji in love"],
    ["Hungry me", "Hungry", "Hungry me"],
    ["x".repeat(50), "Happy", "x".repeat(40)],
  ])("names %j of %s as %j", (field, key, name) => expect(emojiName(field, feelingOf(key))).toBe(name));
});

describe("drawing rules", () => {
  it("turns a mouth mask into white with alpha from its brightness", () => {
    const px = new Uint8ClampedArray([255, 255, 255, 255, 0, 0, 0, 255, 120, 120, 120, 255, 255, 255, 255, 128]);
    mouthCutout(px);
    expect([...px]).toEqual([255, 255, 255, 255, 255, 255, 255, 0, 255, 255, 255, 120, 255, 255, 255, 128]);
  });

  it("shifts a light skin further towards a feeling's tint than a dark one", () => {
    expect(tintedSkin("#ffcc33", "Happy")).toBe("#ffcc33");
    const diff = (a: string, b: string) => Math.abs(parseInt(a.slice(1, 3), 16) - parseInt(b.slice(1, 3), 16));
    expect(diff(tintedSkin("#ffcc33", "Cold"), "#ffcc33")).toBeGreaterThan(diff(tintedSkin("#5b3a29", "Cold"), "#5b3a29") * 0.5);
    expect(tintedSkin("#ffcc33", "Cold")).not.toBe("#ffcc33");
  });

  it("gives cheeks strength 1 with blush on unless the feeling gives more", () => {
    expect(cheekStrength("Angry", false)).toBe(0);
    expect(cheekStrength("Angry", true)).toBe(1);
    expect(cheekStrength("Shy", true)).toBe(1.6);
  });
});

describe("the cues' letters", () => {
  it("draws A to Z, 0 to 9 and ? ! + - from strokes inside the 4 by 6 grid, each its own shape", () => {
    const wanted = [..."ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789?!+-"];
    expect(Object.keys(GLYPHS).sort()).toEqual([...wanted].sort());
    for (const ch of wanted) {
      const strokes = GLYPHS[ch];
      expect(strokes.length, ch).toBeGreaterThan(0);
      for (const [x, y] of strokes.flat()) expect(x >= 0 && x <= 4 && y >= 0 && y <= 6, `${ch} (${x}, ${y})`).toBe(true);
    }
    const shapes = new Set(wanted.map((ch) => JSON.stringify(GLYPHS[ch])));
    expect(shapes.size).toBe(wanted.length);
  });
});

describe("where a saved emoji is said to be", () => {
  it.each([
    [undefined, "Emoji faces"],
    ["", "Emoji faces"],
    ["Props/Emoji masks/Happy me.png", "Emoji faces"],
    ["Props\\emoji MASKS\\Happy me.png", "Emoji faces"],
    // Renamed in the big window while it was saved: the copy went along.
    ["Props/Class feelings/Happy me.png", "Class feelings"],
  ])("%j: in Props, %s", (camPath, want) => {
    expect(emojiFolderShown(camPath)).toBe(want);
  });
});
