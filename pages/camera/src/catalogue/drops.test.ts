import { describe, expect, it } from "vitest";
import { added_text, check_dropped_files, drag_out_verdict, drop_position, has_drop, has_files, has_prop, picture_type, PROP_DRAG_TYPE, type DroppedFile } from "./drops";

const png = (name: string, size = 100): DroppedFile => ({ name, type: "image/png", size });

describe("usable pictures", () => {
  it.each<[string, { name: string; type?: string }, string]>([
    ["a PNG by its type", { name: "x", type: "image/png" }, "image/png"],
    ["a type in capitals", { name: "x", type: "IMAGE/WEBP" }, "image/webp"],
    ["a GIF by its type whatever its name", { name: "x.png", type: "image/gif" }, ""],
    ["no type: JFIF in capitals", { name: "Photo.JFIF" }, "image/jpeg"],
    ["no type: jpg", { name: "a.b.jpg", type: "" }, "image/jpeg"],
    ["no type: unknown extension", { name: "notes.txt" }, ""],
    ["no type, no extension", { name: "png" }, ""],
  ])("%s", (_n, file, want) => expect(picture_type(file)).toBe(want));

  it("knows a drag's data by its types", () => {
    expect([has_files(["Files"]), has_prop(["Files"]), has_drop(["text/plain"]), has_drop([PROP_DRAG_TYPE])]).toEqual([true, false, false, true]);
  });
});

describe("drop verdicts", () => {
  it.each<[string, DroppedFile[], string, string, number]>([
    ["nothing", [], "empty", "Nothing was dropped. Drag a picture file from a folder, or use the Choose picture button.", 0],
    ["one picture", [png("a.png")], "ok", "Picture added.", 1],
    ["two pictures", [png("a.png"), png("b.png")], "ok", "2 pictures added.", 2],
    ["two PNGs and a GIF", [png("a.png"), { name: "fun.gif", type: "image/gif", size: 9 }, png("b.png")], "some",
      "2 pictures added. 1 left out. “fun.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.", 2],
    ["one empty file", [png("a.png", 0)], "none", "1 file was left out (not a PNG, JPG or WebP picture, or too big).", 0],
    ["two non-pictures", [{ name: "a.txt", size: 3 }, { name: "b.doc", size: 3 }], "none",
      "2 of those files are not pictures we can use. Please use PNG, JPG or WebP pictures.", 0],
    ["a picture too big and one fine", [png("a.png", 31_457_281), png("b.png", 31_457_280)], "some",
      "1 picture added. 1 left out. 1 picture is too big. Please use pictures under 30 MB.", 1],
    ["two too big", [png("a.png", 31_457_281), png("b.png", 40_000_000)], "none", "2 pictures are too big. Please use pictures under 30 MB.", 0],
    ["thirty pictures", Array.from({ length: 30 }, (_, i) => png(`${i}.png`)), "some",
      "24 pictures added. 6 left out. That is a lot of pictures. We took the first 24.", 24],
    ["a mix of reasons", [png("a.png"), png("b.png", 0), { name: "c.gif", type: "image/gif", size: 1 }], "some",
      "1 picture added. 2 left out. 2 files were left out (not a PNG, JPG or WebP picture, or too big).", 1],
  ])("%s", (_n, files, kind, message, accepted) => {
    const v = check_dropped_files(files);
    expect(v.kind).toBe(kind);
    expect(v.message).toBe(message);
    expect(v.accepted).toHaveLength(accepted);
    expect(v.accepted.length + v.rejected.length).toBe(files.length);
  });

  it("keeps drop order and names the reasons", () => {
    const v = check_dropped_files([png("a.png"), { name: "x.gif", type: "image/gif", size: 1 }, png("b.png")], { maxFiles: 1 });
    expect(v.accepted.map((f) => f.name)).toEqual(["a.png"]);
    expect(v.rejected).toEqual([{ name: "x.gif", why: "type" }, { name: "b.png", why: "extra" }]);
  });
});

describe("the words after an add", () => {
  const gif = { name: "fun.gif", why: "type" as const };
  const gone = "That folder was removed, so the pictures were not saved there.";
  // Each file is told once: added, refused, unusable, the one the add stopped at, not tried
  // after it, or lost with its folder; the count left out is all but the added.
  it.each<[string, number, (typeof gif)[], Parameters<typeof added_text>[2], string]>([
    ["all added", 3, [], {}, "3 pictures added."],
    ["a stop with files after it", 1, [gif], { stop: "Could not add “b.png”: the disk is full", untried: 2 },
      "1 picture added. 4 left out. “fun.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture. Could not add “b.png”: the disk is full. 2 files were not tried."],
    ["a stop at the last file", 2, [], { stop: "Could not add “c.png”: the disk is full" }, "2 pictures added. 1 left out. Could not add “c.png”: the disk is full"],
    ["one file not tried, after words that end a sentence", 1, [], { unusable: ["“b.png”: too long."], stop: gone, untried: 1 },
      `1 picture added. 3 left out. “b.png”: too long. ${gone} 1 file was not tried.`],
    ["the folder gone with the pictures saved before", 0, [], { stop: gone, untried: 2, lost: 3 }, `${gone} 2 files were not tried.`],
    ["some kept, some lost with the folder", 1, [], { stop: gone, lost: 2 }, `1 picture added. 3 left out. ${gone}`],
  ])("%s", (_n, added, rejected, more, words) => expect(added_text(added, rejected, more)).toBe(words));
});

describe("where drops land", () => {
  const stage = { left: 100, top: 50, width: 640, height: 360 };
  it.each<[string, { x: number; y: number }, number, number, [number, number][]]>([
    ["one picture where it was let go", { x: 420, y: 230 }, 0, 1, [[640, 360]]],
    ["three at the middle: 44, 50 and 56 % across, the outer two 3 % lower", { x: 420, y: 230 }, 0, 3, [[0.44 * 1280, 0.53 * 720]]],
    ["the middle one of three", { x: 420, y: 230 }, 1, 3, [[640, 360]]],
    ["the last of three", { x: 420, y: 230 }, 2, 3, [[0.56 * 1280, 0.53 * 720]]],
    ["two: 47 and 53 %", { x: 420, y: 230 }, 1, 2, [[0.53 * 1280, 0.515 * 720]]],
    ["a corner outside the stage stays inside the margin", { x: 0, y: 999 }, 0, 1, [[0.08 * 1280, 0.92 * 720]]],
  ])("%s", (_n, point, index, count, [[x, y]]) => {
    const p = drop_position(point, stage, undefined, index, count);
    expect(p.x).toBeCloseTo(x);
    expect(p.y).toBeCloseTo(y);
  });

  it("copes with a stage of no size", () => {
    const p = drop_position({ x: 5, y: 5 }, { left: 0, top: 0, width: 0, height: 0 });
    expect(Number.isFinite(p.x) && Number.isFinite(p.y)).toBe(true);
  });

  it.each<[string, { x: number; y: number }, boolean | undefined, string]>([
    ["inside", { x: 300, y: 200 }, undefined, "keep"],
    ["5 pixels beyond the right edge", { x: 745, y: 200 }, undefined, "keep"],
    ["7 pixels beyond the right edge", { x: 747, y: 200 }, undefined, "remove"],
    ["7 pixels above the top", { x: 300, y: 43 }, undefined, "remove"],
    ["a canceled drag", { x: 9999, y: 9999 }, true, "cancel"],
  ])("a prop let go %s: %s", (_n, point, canceled, want) => {
    expect(drag_out_verdict(point, stage, undefined, { canceled })).toBe(want);
  });
});
