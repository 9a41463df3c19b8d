import { describe, expect, it } from "vitest";
import { categoryHint, sortDroppedFiles } from "../shell/drop_rules";
import { changedBox, edgeColour, floodRemove, keepMain, borderPixels, PictureHistory, removeSpecks, shrinkEdge, UNDO_BUDGET, visibleBox, type Rgba } from "./pixels";

/** A picture from rows of characters: "." white, "#" red, " " clear, "b" blue. */
function picture(rows: string[]): Rgba {
  const colours: Record<string, number[]> = { ".": [255, 255, 255, 255], "#": [200, 30, 30, 255], " ": [0, 0, 0, 0], b: [20, 40, 220, 255] };
  const w = rows[0].length;
  const data = new Uint8ClampedArray(w * rows.length * 4);
  rows.forEach((row, y) => [...row].forEach((c, x) => data.set(colours[c], (y * w + x) * 4)));
  return { width: w, height: rows.length, data };
}

const alphaRows = (p: Rgba) =>
  Array.from({ length: p.height }, (_, y) =>
    Array.from({ length: p.width }, (_, x) => (p.data[(y * p.width + x) * 4 + 3] === 0 ? " " : p.data[(y * p.width + x) * 4 + 3] === 255 ? "x" : "~")).join(""),
  );

describe("background removal", () => {
  it("clears the white touching the border and keeps white enclosed by the object", () => {
    const p = picture(["......", ".####.", ".#..#.", ".####.", "......"]);
    const ref = edgeColour(p)!;
    expect(ref.map(Math.round)).toEqual([255, 255, 255]);
    floodRemove(p, ref, 40, borderPixels(p.width, p.height), true);
    expect(alphaRows(p)).toEqual(["      ", " xxxx ", " xxxx ", " xxxx ", "      "]);
  });

  it("everywhere, a colour goes from enclosed areas too", () => {
    const p = picture(["......", ".####.", ".#..#.", ".####.", "......"]);
    expect(floodRemove(p, [255, 255, 255], 40, [0], false)).toBe(20);
    expect(alphaRows(p)[2]).toBe(" x  x ");
  });

  it("softens a pixel close to the background colour next to a cleared one", () => {
    const p = picture(["..", ".."]);
    p.data.set([230, 230, 230, 255], 4); // pixel 1: 43.3 from white, just past the tolerance of 40
    p.data.set([10, 10, 10, 255], 12); // pixel 3: far from white, stays as it is
    floodRemove(p, [255, 255, 255], 40, [0], true);
    const a = (Math.hypot(25, 25, 25) - 40) / 28;
    expect(p.data[7]).toBe(Math.round(255 * a));
    expect(p.data[4]).toBe(Math.round((230 - 255 * (1 - a)) / a));
    expect([...p.data.slice(12, 16)]).toEqual([10, 10, 10, 255]);
  });

  it("finds no edge colour in a see-through picture", () => {
    expect(edgeColour(picture(["   ", "   "]))).toBeNull();
  });
});

describe("clean-up", () => {
  it("removes specks smaller than the limit and keeps the main object", () => {
    const rows = ["#" + " ".repeat(9), ...Array.from({ length: 9 }, () => "   #######")];
    const p = picture(rows);
    expect(removeSpecks(p)).toBe(true);
    expect(alphaRows(p)[0][0]).toBe(" ");
    expect(removeSpecks(p)).toBe(false);
  });

  it("keeps only the largest of several objects", () => {
    const p = picture(["## ###", "## ###", "   ###"]);
    expect(keepMain(p)).toBe(true);
    expect(alphaRows(p)).toEqual(["   xxx", "   xxx", "   xxx"]);
    expect(keepMain(p)).toBe(false);
  });

  it("shrinks the edge by one pixel and finds the visible box", () => {
    const p = picture(["     ", " ### ", " ### ", " ### ", "     "]);
    shrinkEdge(p);
    expect(visibleBox(p)).toEqual({ x: 2, y: 2, w: 1, h: 1 });
    expect(visibleBox(picture(["  "]))).toBeNull();
  });
});

describe("undo history", () => {
  const blank = (w: number, h: number, v = 0): Rgba => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).fill(v) });
  /** The picture with one pixel set to `v` (a new picture, as a canvas read gives). */
  const dab = (p: Rgba, x: number, y: number, v: number): Rgba => {
    const q = { ...p, data: p.data.slice() };
    q.data.fill(v, (y * p.width + x) * 4, (y * p.width + x) * 4 + 4);
    return q;
  };
  const noSource = () => {
    throw new Error("the source was not asked for");
  };

  it("after 26 edits the first state is out of reach, and a new step drops the undone ones", () => {
    const h = new PictureHistory();
    let p = blank(8, 8);
    h.reset(p);
    const states = [p];
    for (let i = 1; i <= 26; i++) states.push((p = dab(p, i % 8, Math.floor(i / 8), i)));
    for (const s of states.slice(1)) h.record(s);
    expect(h.length).toBe(25);
    let back = 0;
    for (let r = h.undo(noSource); r !== null; r = h.undo(noSource)) back += 1;
    expect(back).toBe(24);
    expect(h.redo(noSource)!.work.data).toEqual(states[3].data);
    h.record(dab(states[3], 7, 7, 99));
    expect(h.redo(noSource)).toBeNull();
    expect(h.undo(noSource)!.work.data).toEqual(states[3].data);
  });

  it("keeps only the box that changed, and undo and redo give back each state exactly", () => {
    const h = new PictureHistory();
    const a = blank(100, 100);
    h.reset(a);
    const b = dab(dab(a, 10, 20, 5), 30, 25, 6);
    h.record(b);
    expect(h.bytes).toBe(100 * 100 * 4 + 21 * 6 * 4);
    const undone = h.undo(noSource)!;
    expect(undone.box).toEqual({ x: 10, y: 20, w: 21, h: 6 });
    expect(undone.work.data).toEqual(a.data);
    expect(h.redo(noSource)!.work.data).toEqual(b.data);
  });

  it("undoes a turn of both pictures, asking for the source only then", () => {
    const h = new PictureHistory();
    const work = blank(4, 2, 1);
    const source = blank(4, 2, 2);
    h.reset(work);
    const turnedWork = blank(2, 4, 3);
    const turnedSource = blank(2, 4, 4);
    h.record(turnedWork, source);
    const undone = h.undo(() => turnedSource)!;
    expect([undone.work, undone.source]).toEqual([work, source]);
    const redone = h.redo(() => source)!;
    expect([redone.work, redone.source]).toEqual([turnedWork, turnedSource]);
  });

  it("stays within its budget at 1600 pixels, however many whole-picture steps are taken", () => {
    const h = new PictureHistory();
    let p = blank(1600, 1600);
    h.reset(p);
    for (let i = 1; i <= 26; i++) {
      p = { ...p, data: p.data.slice().fill(i) };
      h.record(p);
      expect(h.bytes).toBeLessThanOrEqual(UNDO_BUDGET);
    }
    // Five whole pictures of steps fit beside the copy of the current one.
    expect(h.length).toBe(6);
    for (let i = 25; i >= 21; i--) expect(h.undo(noSource)!.work.data[0]).toBe(i);
    expect(h.undo(noSource)).toBeNull();
  });

  it("finds the box of changed pixels, or none", () => {
    const a = blank(5, 4);
    expect(changedBox(a, blank(5, 4))).toBeNull();
    expect(changedBox(a, dab(dab(a, 4, 0, 1), 0, 3, 1))).toEqual({ x: 0, y: 0, w: 5, h: 4 });
    expect(changedBox(a, dab(a, 2, 1, 1))).toEqual({ x: 2, y: 1, w: 1, h: 1 });
  });
});

describe("drop rules", () => {
  const f = (name: string, type = "image/png", size = 10) => ({ name, type, size });
  it.each([
    [[], "Nothing was dropped. Drag a picture file from a folder, or use the Choose picture button."],
    [[f("a.png")], "Picture added."],
    [[f("a.png"), f("b.jpg", "")], "2 pictures added."],
    [[f("notes.txt", "text/plain")], "“notes.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture."],
    [[f("a.gif", "image/gif"), f("b.gif", "image/gif")], "2 of those files are not pictures we can use. Please use PNG, JPG or WebP pictures."],
    [[f("big.png", "image/png", 31_457_281)], "1 picture is too big. Please use pictures under 30 MB."],
    [[f("a.png", "image/png", 0)], "1 file was left out (not a PNG, JPG or WebP picture, or too big)."],
    [[f("a.png"), f("x.gif", "image/gif"), f("e.png", "image/png", 0)], "1 picture added. 2 left out. 2 files were left out (not a PNG, JPG or WebP picture, or too big)."],
    [Array.from({ length: 25 }, (_, i) => f(`${i}.png`)), "24 pictures added. 1 left out. That is a lot of pictures. We took the first 24."],
  ])("%# → %s", (files, message) => expect(sortDroppedFiles(files).message).toBe(message));
});

describe("category hint", () => {
  it.each([
    ["Hats", "cap", "head"],
    ["My props", "Pirate patch", "face and follow it"],
    ["FaceWardrobe", "thing", "follow the teacher’s face with this"],
    ["Food", "apple", "normal prop"],
  ])("%s / %s mentions %s", (category, name, words) => expect(categoryHint(category, name)).toContain(words));
});
