import { describe, expect, it } from "vitest";
import { faceFitOf, faceOffsetOf, isBackProp, isFaceProp, isMaskPicture, shoulderScaleOf, shoulderSideOf } from "./rules";

const item = (name = "", category?: string) => ({ name, category });

describe("worn-prop name rules", () => {
  it.each([
    // path, name, worn on the face, offset, size (null: the default 1.4)
    ["/props/official/hats/baseball cap.webp", "Baseball cap", true, -0.62, 1.6],
    ["/props/official/hats/sun hat.webp", "Sun hat", true, -0.56, 2],
    ["/props/official/hats/party hat.webp", "Party hat", true, -0.55, null],
    ["/props/official/masks fun faces/mask frog.webp", "Frog", true, 0.1, 1.83],
    ["/props/official/glasses/round glasses.webp", "Round glasses", true, -0.05, null],
    ["/props/official/face/big nose.webp", "Big nose", true, 0.12, 0.55],
    ["/props/official/face/big tongue long.webp", "Tongue", true, 0.52, 0.85],
    ["/props/official/FaceWardrobe/full beard.webp", "Full beard", true, 0.49, 1.42],
    ["/props/official/hats/space helmet.webp", "Helmet", true, 0.06, 1.95],
    ["/props/official/hats/space helmet flashing lights.webp", "Helmet", true, 0, 1.81],
    // "helmet window" counts with or without "flashing"; "space helmet" only without it.
    ["/props/official/hats/space helmet window flashing.webp", "Helmet", true, 0.06, 2.9],
    ["/props/official/hats/bunny ears.webp", "Bunny ears", true, -0.57, 1.56],
    ["/props/official/food/glass of water.webp", "Glass of water", false, null, null],
    ["/props/official/things/hourglass.webp", "Hourglass", false, null, null],
    ["/props/official/clothing/glasses case.webp", "Glasses case", false, null, null],
    ["/props/official/clothing/winter beanie.webp", "Winter hat", true, -0.55, null],
    ["/props/official/class subjects/glass prism.webp", "Prism", false, null, null],
    ["/props/official/toys/bobblehead hat.webp", "Bobblehead", false, null, null],
    ["/props/official/animals/cat tail.webp", "Cat hair tail", false, null, null],
    ["data:image/png;base64,AAAA", "my hat", true, -0.55, null],
    ["/props/official/emoji/smile.webp", "Smiling face", false, null, null],
  ] as const)("%s (%s)", (path, name, worn, offset, size) => {
    expect(isFaceProp(path, item(name))).toBe(worn);
    if (!worn) return;
    expect(faceOffsetOf(path, item(name))).toBeCloseTo(offset!, 9);
    expect(faceFitOf(path, item(name))).toBe(size);
  });

  it("gives an emoji worn on the face its own size and offset", () => {
    expect(faceFitOf("/props/official/emoji/party hat.webp", item("Party"))).toBe(2.6);
    expect(faceOffsetOf("/props/official/emoji/party hat.webp", item("Party"))).toBe(0.03);
  });

  it("lifts a worn library picture that no rule names", () => {
    expect(faceOffsetOf("http://qvfile.localhost:5/Props/My%20stuff/crown.png", item("Crown"))).toBe(-0.55);
    expect(faceOffsetOf("http://qvfile.localhost:5/Props/My%20stuff/tiara.png", item("Thing", "FaceWardrobe"))).toBe(-0.55);
    expect(faceOffsetOf("http://qvfile.localhost:5/Props/My%20stuff/thing.png", item("Thing", "FaceWardrobe"))).toBe(-0.05);
  });

  it.each([
    ["/props/official/animals/angel wings.webp", true, 2.6],
    ["/props/official/clothing/super%20cape.webp", true, 2.6],
    ["/props/official/food/chicken wings.webp", false, 0.8],
    ["/props/moving/real parrot shoulder-1.webp", false, 0.6],
    ["/props/official/pirates/pirate parrot left shoulder.webp", false, 0.55],
  ] as const)("back and shoulder sizes: %s", (path, back, scale) => {
    expect(isBackProp(path)).toBe(back);
    expect(shoulderScaleOf(path)).toBe(scale);
  });

  it.each([
    ["Parrot pirate parrot shoulder", "right"],
    ["Parrot pirate parrot left shoulder", "left"],
    ["Shoulders up", null],
  ] as const)("shoulder side of %s", (text, side) => {
    expect(shoulderSideOf(text)).toBe(side);
  });

  it.each([
    ["/props/official/masks%20fun%20faces/mask%20alien.webp", true],
    ["http://qvfile.localhost:5/Props/My%20face%20filters/Tiger.png", true],
    // A variant picture beside a face filter is not one itself.
    ["http://qvfile.localhost:5/Props/My%20face%20filters/_parts/Tiger%20closed.png", false],
    ["http://qvfile.localhost:5/Props/My%20face%20filters/Tiger.png?v=17", true],
    ["/props/official/hats/party hat.webp", false],
  ] as const)("mask picture: %s", (src, mask) => {
    expect(isMaskPicture(src)).toBe(mask);
  });
});
