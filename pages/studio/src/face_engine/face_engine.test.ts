import { describe, expect, it } from "vitest";
import { activations, envelope, guessRole, isVirtualCamera, liveFace, liveTriggers, mirrorCopy, pickWebcam, pieceState, snapPiece, toCanvas, toUnits, type Trigger } from "./face_engine";

describe("trigger envelopes", () => {
  it.each([
    [0, 0],
    [0.035, 0.5],
    [0.1, 1],
    [0.28 - 0.065, 0.5],
    [0.29, 0],
  ])("a blink %ss after firing is at %s", (s, e) => expect(envelope("blink", s)).toBeCloseTo(e));

  it("a second press restarts the envelope, and the larger of fired and live wins with its phase", () => {
    const fired = new Map<Trigger, number>([["blink", 10]]);
    fired.set("blink", 10.2); // pressed again within 0.28 s
    expect(activations(fired, {}, 10.21).blink.a).toBeCloseTo(0.01 / 0.07);
    const smile = new Map<Trigger, number>([["smile", 5]]);
    expect(activations(smile, { smile: 0.4 }, 5.1)).toMatchObject({ smile: { a: expect.closeTo(0.5), ph: expect.closeTo(0.1) } });
    expect(activations(smile, { smile: 0.9 }, 5.1).smile).toEqual({ a: 0.9, ph: 5.1 });
    // Forgotten after its duration.
    activations(smile, {}, 7);
    expect(smile.has("smile")).toBe(false);
  });

  it("live blinks and winks from the eye scores", () => {
    const s = { mouthSmileLeft: 0, mouthSmileRight: 0, jawOpen: 0.6, eyeBlinkLeft: 0.9, eyeBlinkRight: 0.1, browInnerUp: 0.5 };
    const t = liveTriggers(s);
    expect(t).toMatchObject({ blink: 0, winkL: 1, winkR: 0, smile: 0, mouthOpen: 1, browsUp: expect.closeTo(0.5) });
  });
});

describe("reactions", () => {
  const act = (t: Trigger, a: number, ph = 0) => {
    const out = Object.fromEntries(["blink", "winkL", "winkR", "smile", "mouthOpen", "browsUp", "eyeRoll", "wave", "idle"].map((k) => [k, { a: 0, ph: 0 }]));
    out[t] = { a, ph };
    return out as never;
  };
  const opts = { eye: false, picture: true, side: 1, seed: 1 };
  it("applies each effect's change", () => {
    expect(pieceState([{ trigger: "blink", effect: "squash" }], act("blink", 1), opts).sy).toBeCloseTo(0.08);
    expect(pieceState([{ trigger: "smile", effect: "grow", amount: 2 }], act("smile", 0.5), opts).sx).toBeCloseTo(1.4);
    expect(pieceState([{ trigger: "blink", effect: "hide" }], act("blink", 0.25), opts).alpha).toBeCloseTo(0.75);
    expect(pieceState([{ trigger: "browsUp", effect: "lift" }], act("browsUp", 1), opts).oy).toBeCloseTo(-0.16);
    expect(pieceState([{ trigger: "smile", effect: "smileShape" }], act("smile", 1), { ...opts, picture: false }).smile).toBe(1);
    expect(pieceState([{ trigger: "eyeRoll", effect: "roll" }], act("eyeRoll", 1, 0), { ...opts, eye: true }).look).toEqual([1, 0]);
    const tint = pieceState([{ trigger: "smile", effect: "tint", color: "#00ff00" }], act("smile", 0.7), opts);
    expect([tint.tint, tint.tintColor]).toEqual([0.7, "#00ff00"]);
    expect(pieceState([{ trigger: "smile", effect: "swap" }], act("smile", 0.4), opts).swap).toBe(-1);
  });
});

describe("the live frame", () => {
  it("puts the teacher's left eye on the left of the mirrored picture", () => {
    const lm = Array.from({ length: 478 }, () => ({ x: 0.5, y: 0.5 }));
    for (const i of [263, 362]) lm[i] = { x: 0.6, y: 0.4 }; // the face's left eye, right in the camera picture
    for (const i of [33, 133]) lm[i] = { x: 0.4, y: 0.4 };
    const f = liveFace(lm, 1000, 1000)!;
    expect(f.frame).toEqual({ cx: 500, cy: 400, unit: 200, roll: 0 });
    expect(f.anchors["left-eye"]).toEqual([-0.5, 0]);
    expect(toUnits(f.frame, toCanvas(f.frame, [0.3, 1.1]))[1]).toBeCloseTo(1.1);
    expect(liveFace(lm.slice(0, 100), 10, 10)).toBeNull();
  });
});

describe("the editor's helpers", () => {
  it.each([
    ["Brindlemoss Cam", true],
    ["ManyCam Virtual Webcam", true],
    ["OBS Virtual Camera", true],
    ["Unity Video Capture", true],
    ["unityvideocapture", true],
    ["Integrated Webcam", false],
    ["Logitech BRIO", false],
    ["Jobs camera", false],
  ])("%s is virtual: %s", (label, yes) => expect(isVirtualCamera(label)).toBe(yes));

  it("picks the first real camera, and waits when labels are hidden", () => {
    const cams = [
      { kind: "videoinput", label: "OBS Virtual Camera", deviceId: "a" },
      { kind: "audioinput", label: "Mic", deviceId: "m" },
      { kind: "videoinput", label: "HD Webcam", deviceId: "b" },
    ];
    expect(pickWebcam(cams)).toEqual({ deviceId: "b" });
    expect(pickWebcam(cams.slice(0, 2))).toBeNull();
    expect(pickWebcam([{ kind: "videoinput", label: "", deviceId: "x" }])).toBe("hidden");
  });

  it.each([
    ["Hats Party hat", "head", "head-top"],
    ["Glasses Star shades", "glasses", "eyes"],
    ["Animals Pig snout", "nose", "nose"],
    ["My props Big ears", "ear", "left-ear"],
    ["My props Googly eyes", "eye", "left-eye"],
    ["My props Pirate beard", "prop", "chin"],
    ["My props Balloon", "prop", "face"],
    ["Animals Bear", "prop", "face"],
  ])("%s is a %s at %s", (text, role, anchor) => expect(guessRole(text)).toEqual({ role, anchor }));

  it("snaps within 0.55 units and onto the anchor below 0.12", () => {
    // 0.4 units right of the nose (the cheek is 0.57 away).
    expect(snapPiece({ anchor: "face", dx: 0.4, dy: 0.15 })).toEqual({ anchor: "nose", dx: 0.4, dy: expect.closeTo(0) });
    expect(snapPiece({ anchor: "face", dx: 0.05, dy: 0.2 })).toEqual({ anchor: "nose", dx: 0, dy: 0 });
    const far = { anchor: "chin", dx: 0, dy: 0.6 };
    expect(snapPiece(far)).toEqual(far);
  });

  it("copies a left eye that winks left into a flipped right eye that winks right; a middle piece has no other side", () => {
    const eye = { name: "Left eye", anchor: "left-eye", dx: -0.1, dy: 0, rot: 10, flip: false, seed: 3, beh: [{ trigger: "winkL" as const, effect: "squash" }] };
    expect(mirrorCopy(eye, 7)).toEqual({ name: "Right eye", anchor: "right-eye", dx: 0.1, dy: 0, rot: -10, flip: true, seed: 7, beh: [{ trigger: "winkR", effect: "squash" }] });
    expect(mirrorCopy({ ...eye, anchor: "nose", dx: 0.005 }, 1)).toBeNull();
  });
});
