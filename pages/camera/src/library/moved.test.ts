import { describe, expect, it } from "vitest";
import { carryAddresses, carryKeys, movedAddress, movedItemId, movedPath } from "./moved";
import { carryMove } from "../frame/carry_move";
import { LookModel } from "../looks/model";
import type { Look } from "../settings";
import { FAVOURITES_KEY, MASK_DY_KEY, RECENT_KEY } from "../panels/props";
import { FACE_ZOOM_KEY } from "../scene/stage_math";
import type { Scene } from "../scene/record";

const folder = { from: "Props/My Animals", to: "Props/Farm" };
const file = { from: "Props/My Animals/cat.png", to: "Props/Pets/cat (2).png" };
const cat = "http://qvfile.localhost/Props/My%20Animals/cat.png";

describe("an address after a rename or move made in the program", () => {
  it.each([
    [folder, cat, "http://qvfile.localhost/Props/Farm/cat.png"],
    [folder, "http://qvfile.localhost:5123/props/my%20animals/Sub/cow.png?v=7#x", "http://qvfile.localhost:5123/Props/Farm/Sub/cow.png?v=7#x"],
    [folder, "http://qvfile.localhost/Props/My%20Animals2/cat.png", null],
    [folder, "http://qvfile.localhost/Props/My%20Animals", "http://qvfile.localhost/Props/Farm"],
    [folder, "http://qvcontent.localhost/Props/My%20Animals/cat.png", null],
    [folder, "data:image/png;base64,AAAA", null],
    [file, cat, "http://qvfile.localhost/Props/Pets/cat%20(2).png"],
    [file, "http://qvfile.localhost/Props/My%20Animals/cat.png.bak", null],
  ])("%j: %s becomes %s", (m, address, after) => {
    expect(movedAddress(address, m)).toBe(after);
  });

  it("carries paths and item ids the same way, and leaves others", () => {
    expect(movedPath("Props/my animals/a/b.png", folder)).toBe("Props/Farm/a/b.png");
    expect(movedPath("Props/My Animal/a.png", folder)).toBeNull();
    expect(["file:Props/My Animals/cat.png", "official:Animals/cat.png", "file:Props/Other/cat.png"].map((id) => movedItemId(id, folder))).toEqual([
      "file:Props/Farm/cat.png",
      "official:Animals/cat.png",
      "file:Props/Other/cat.png",
    ]);
  });

  it("carries every address in a kept value, and answers the very value when none names the old place", () => {
    const scene = { props: [{ id: "p1", src: cat, scale: 1 }, { id: "p2", src: "/props/official/Alphabet/A.png" }], backdrop: { kind: "picture", src: "http://qvfile.localhost/Backgrounds/sky.jpg" } };
    const carried = carryAddresses(scene, folder);
    expect(carried.props[0]).toEqual({ id: "p1", src: "http://qvfile.localhost/Props/Farm/cat.png", scale: 1 });
    expect(carried.props[1]).toBe(scene.props[1]);
    expect(carried.backdrop).toBe(scene.backdrop);
    expect(carryAddresses(scene, { from: "Props/Other", to: "Props/Else" })).toBe(scene);
    expect(carryKeys({ [cat]: 1.5, "http://qvfile.localhost/Props/Other/a.png": 1 }, folder)).toEqual({ "http://qvfile.localhost/Props/Farm/cat.png": 1.5, "http://qvfile.localhost/Props/Other/a.png": 1 });
    expect(carryKeys({ "http://qvfile.localhost/Props/Other/a.png": 1 }, folder)).toBeNull();
  });
});

describe("a rename made in the program, carried to everything that names her pictures", () => {
  it("moves the live scene, the recent and favourite props, kept sizes and offsets, and stores each look naming the old place again", async () => {
    const stored: Look[] = [];
    const looks = new LookModel({ store: { lookStore: async (l) => void stored.push(l) }, timers: { setTimeout: () => 0, clearTimeout: () => {} }, now: () => 1, console: () => {}, log: () => {} });
    const withCat = looks.save({ props: [{ id: "p1", src: cat, x: 1 }] }, "data:image/jpeg;base64,AA");
    const without = looks.save({ props: [{ id: "p2", src: "http://qvfile.localhost/Props/Other/a.png" }] }, "data:image/jpeg;base64,AA");
    await Promise.resolve();
    stored.length = 0;
    let scene = { props: [{ id: "p1", src: cat }] } as unknown as Scene;
    const settings = new Map<string, string>([
      [RECENT_KEY, JSON.stringify(["file:Props/My Animals/cat.png", "official:Alphabet/A.png"])],
      [FAVOURITES_KEY, JSON.stringify(["file:Props/My Animals/dog.png"])],
      [FACE_ZOOM_KEY, JSON.stringify({ [cat]: 1.5 })],
      [MASK_DY_KEY, JSON.stringify({ [cat]: 0.25 })],
    ]);
    carryMove(folder, { updateScene: (change) => (scene = change(scene)), settings: { get: (k) => settings.get(k), set: (k, v) => settings.set(k, v) }, looks });
    const farmCat = "http://qvfile.localhost/Props/Farm/cat.png";
    expect(scene.props.map((p) => p.src)).toEqual([farmCat]);
    expect(JSON.parse(settings.get(RECENT_KEY)!)).toEqual(["file:Props/Farm/cat.png", "official:Alphabet/A.png"]);
    expect(JSON.parse(settings.get(FAVOURITES_KEY)!)).toEqual(["file:Props/Farm/dog.png"]);
    expect(JSON.parse(settings.get(FACE_ZOOM_KEY)!)).toEqual({ [farmCat]: 1.5 });
    expect(JSON.parse(settings.get(MASK_DY_KEY)!)).toEqual({ [farmCat]: 0.25 });
    await Promise.resolve();
    expect(stored.map((l) => [l.id, (l.settings as { props: { src: string }[] }).props[0].src])).toEqual([[withCat.id, farmCat]]);
    expect(looks.find(without.id)).toBe(without);
  });
});
