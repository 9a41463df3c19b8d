// Names from kit files, face filter files and background projects that every plain object answers
// through its prototype: each lookup of the studio must treat them as names like any other.
import { describe, expect, it } from "vitest";
import { HOSTILE_NAMES } from "../../shared/fixtures/hostile_names";
import { avName, defaultPlace, kitMeasures, partInfo, readKit, shelfLabel, type Kit } from "./avatar_maker/kits";
import { fits, placeItem } from "./avatar_maker/avatar_parts";
import { readProject } from "./avatar_maker/mask_project";
import { centreOf, reanchor } from "./avatar_maker/mask_editor";
import { ANCHORS, snapPiece } from "./face_engine/face_engine";
import { rectGrid } from "./face_filter_maker/stretch_pieces";
import { drawDesign } from "./background_maker/bg_designs";

const NAMES = [...HOSTILE_NAMES];
const eyes: [number, number, number] = [412, 470, 170];

function kitWith(name: string): Kit {
  // Every table of the kit holds an entry under the name, as a kit.json written so would.
  const text = `{
    "name": "Odd",
    "heads": { "${name}": { "file": "head.webp", "place": { "head": [500, 500, 800], "eyes": [412, 470, 170], "nose": [512, 600, 120], "${name}": [1, 2, 3] } } },
    "parts": {
      "nose-${name}-base.webp": { "place": { "${name}": [510, 610, 130] } },
      "eye-${name}-open.webp": { "pair": true }, "eye-${name}-closed.webp": { "pair": true }
    },
    "labels": { "heads": { "${name}": "Odd head" }, "names": { "nose:${name}": "Odd nose" }, "shelf": { "nose": "Snouts" } },
    "starter": { "${name}": [["nose", "${name}"]] }
  }`;
  return readKit(JSON.parse(text))!;
}

describe("kits", () => {
  const plain = readKit({ name: "Dog", heads: { round: { file: "head-round.webp", place: { head: [512, 540, 900], eyes } } }, parts: { "nose-button-base.webp": {} } })!;

  it.each(NAMES)("a kit without a style %s has no such head, part, place or name", (name) => {
    expect(fits(plain, "head", name, null)).toBe(false);
    expect(partInfo(plain, "nose", name)).toEqual({});
    expect(defaultPlace(plain, "head", name, null)).toEqual([512, 512, 300]);
    expect(defaultPlace(plain, "nose", "button", name)).toEqual([512, 512, 300]);
    expect(avName(plain, "head", name)).toBe(name.charAt(0).toUpperCase() + name.slice(1));
    expect(avName(null, "nose", name)).toBe(name.charAt(0).toUpperCase() + name.slice(1));
  });

  it.each(NAMES)("a kit whose head, part and labels are named %s keeps and uses them", (name) => {
    const kit = kitWith(name);
    expect(Object.keys(kit.heads)).toEqual([name]);
    expect(Object.keys(kit.parts)).toContain(`nose-${name}-base.webp`);
    expect(fits(kit, "head", name, null)).toBe(true);
    expect(avName(kit, "head", name)).toBe("Odd head");
    expect(avName(kit, "nose", name)).toBe("Odd nose");
    expect(shelfLabel(kit, "nose")).toEqual(["Snouts", "Snouts"]);
    expect(defaultPlace(kit, "head", name, null)).toEqual([500, 500, 800]);
    expect(defaultPlace(kit, "nose", name, name)).toEqual([510, 610, 130]);
    expect(placeItem(kit, "nose", name, name).sides[0]).toMatchObject({ cx: 510, cy: 610, w: 130 });
    const measures = kitMeasures([{ key: "odd", kit }]);
    expect(measures.nose.map((p) => p.style)).toEqual([name]);
    expect(measures.eyes.map((p) => p.style)).toEqual([name]);
  });
});

describe("face filter files", () => {
  const png = "data:image/png;base64,iVBORw0KGgo=";

  it.each(NAMES)("a part setting named %s is kept as a setting, and an anchor of that name is none", (name) => {
    const text = `{"type":"mask","pieces":[{"kind":"eye","anchor":"${name}","role":"${name}","params":{"${name}":2,"pupil":9}},{"kind":"image","image":"${png}","anchor":"${name}"}]}`;
    const r = readProject(JSON.parse(text), "odd.json");
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.project.pieces.map((p) => p.anchor)).toEqual(["face", "face"]);
    expect(Object.entries(r.project.pieces[0].params)).toEqual([
      [name, 2],
      ["pupil", 0.95],
    ]);
  });

  it.each(NAMES)("a piece at the anchor %s is placed at the face", (name) => {
    const face = centreOf({ anchor: "face", dx: 0.1, dy: 0 });
    expect(centreOf({ anchor: name, dx: 0.1, dy: 0 })).toEqual(face);
    expect(reanchor({ anchor: name, dx: 0, dy: 0 }, "face")).toEqual({ anchor: "face", dx: 0, dy: 0 });
    expect(snapPiece({ anchor: name, dx: 0, dy: 0 })).toEqual({ anchor: "face", dx: 0, dy: 0 });
    const box = { dx: 0, dy: 0, w: 1, h: 1, rot: 0, flip: false };
    expect(rectGrid(10, 10, { ...box, anchor: name }, 2)).toEqual(rectGrid(10, 10, { ...box, anchor: "face" }, 2));
    expect(ANCHORS.face).toBeDefined();
  });
});

describe("background designs", () => {
  it.each(NAMES)("a layer naming the design %s draws nothing", (name) => {
    const calls: string[] = [];
    const g = new Proxy({}, { get: (_t, key) => (typeof key === "string" ? () => void calls.push(key) : undefined) });
    drawDesign(g as Parameters<typeof drawDesign>[0], name);
    expect(calls).toEqual([]);
  });
});
