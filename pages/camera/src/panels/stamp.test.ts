import { describe, expect, it } from "vitest";
import { startScene, type Scene } from "../scene/record";
import { PLAIN_RULES, stampItem, type PropItem, type PropRules } from "./stamp";

const rules: PropRules = {
  ...PLAIN_RULES,
  isFaceProp: (src) => /mask|hat/.test(src),
  isMaskPicture: (src) => src.includes("mask"),
  maskDyOf: (src) => (src.includes("mask") ? 0.125 : 0),
  faceFitOf: (src) => (src.includes("mask") ? 1.83 : null),
  faceZoomOf: () => 1.5,
  isBackProp: (src) => src.includes("wings"),
  shoulderSideOf: (text) => (/\bshoulder\b/.test(text) ? (/\bleft\b/.test(text) ? "left" : "right") : null),
  shoulderScaleOf: (src) => (src.includes("wings") ? 2.6 : 1.2),
};
const item = (path: string, name = "thing"): PropItem => ({ id: path, name, path });
const unsized = { scale: 1, dx: 0, dy: 0 };
const stamp = (s: Scene, it: PropItem, at?: { x: number; y: number }) => stampItem(s, it, rules, 5, unsized, null, at);

describe("stamping a prop", () => {
  it("a face mask goes on with its fit, remembered size and offset, and a second click takes it off", () => {
    const on = stamp(startScene(), item("/props/fun-mask.png"));
    expect(on.props).toEqual([{ id: "prop-5", src: "/props/fun-mask.png", x: 640, y: 252, faceTrack: true, faceOffsetY: 0, fit: 1.83, scale: 1.83 * 1.5, maskDy: 0.125 }]);
    expect(stamp(on, item("/props/fun-mask.png")).props).toEqual([]);
  });

  it("a plain sticker is added again on every click, at the default spot or the drop point", () => {
    const twice = stamp(stamp(startScene(), item("/props/star.png")), item("/props/star.png"));
    expect(twice.props.map((p) => [p.x, p.y])).toEqual([
      [1280 * 0.27, 720 * 0.52],
      [1280 * 0.27, 720 * 0.52],
    ]);
    expect(stamp(startScene(), item("/props/star.png"), { x: 100, y: 200 }).props[0]).toMatchObject({ x: 100, y: 200 });
  });

  it.each([
    ["without mirror", false, 384],
    ["with mirror", true, 896],
  ])("a right-shoulder prop lands %s at x %d", (_n, mirror, x) => {
    const s = stamp({ ...startScene(), mirror }, item("/props/parrot.png", "parrot shoulder"));
    expect(s.props[0]).toMatchObject({ x, y: 518.4, shoulder: "right", scale: 1.2 });
  });

  it("wings are worn on the back once", () => {
    const on = stamp(startScene(), item("/props/fairy%20wings.png"));
    expect(on.props[0]).toMatchObject({ x: 640, y: 360, shoulder: "back", scale: 2.6 });
    expect(stamp(on, item("/props/fairy%20wings.png")).props).toEqual([]);
  });

  it("a malformed escape in the file name does not stop the stamp", () => {
    expect(stamp(startScene(), item("/props/50%zz shoulder.png", "x")).props[0]).toMatchObject({ shoulder: "right" });
  });
});
