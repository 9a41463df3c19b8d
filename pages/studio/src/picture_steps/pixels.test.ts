import { describe, expect, it } from "vitest";
import { categoryHint, leftOutWords, sortDroppedFiles } from "../shell/drop_rules";
import {
  applyStep,
  borderPixels,
  changedBox,
  edgeColour,
  encodeStep,
  floodRemove,
  growEdge,
  keepMain,
  PictureHistory,
  removeHalo,
  removeSpecks,
  shrinkEdge,
  smoothEdges,
  turnPixels,
  UNDO_BUDGET,
  visibleBox,
  type Rgba,
} from "./pixels";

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

// The 1600 by 1600 histories are minutes of work on a busy two-core machine: their limit only
// catches a hang.
const HEAVY_WORK_MS = 600_000;

describe("undo history", () => {
  const blank = (w: number, h: number, v = 0): Rgba => ({ width: w, height: h, data: new Uint8ClampedArray(w * h * 4).fill(v) });
  const copy = (p: Rgba): Rgba => ({ ...p, data: p.data.slice() });
  /** The picture with one pixel set to `v` (a new picture, as a canvas read gives). */
  const dab = (p: Rgba, x: number, y: number, v: number): Rgba => {
    const q = copy(p);
    q.data.fill(v, (y * p.width + x) * 4, (y * p.width + x) * 4 + 4);
    return q;
  };
  const bytesOf = (p: Rgba) => Buffer.from(p.data.buffer, p.data.byteOffset, p.data.byteLength);
  /** Numbers that look random and are the same on every run. */
  const noise = (seed: number) => () => ((seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0) >>> 24);

  it("after 26 edits the first state is out of reach, and a new step drops the undone ones", () => {
    const h = new PictureHistory();
    let p = blank(8, 8);
    h.reset(p);
    const states = [p];
    for (let i = 1; i <= 26; i++) states.push((p = dab(p, i % 8, Math.floor(i / 8), i)));
    for (const s of states.slice(1)) h.record(copy(s));
    expect(h.length).toBe(25);
    let back = 0;
    for (let r = h.undo(); r !== null; r = h.undo()) back += 1;
    expect(back).toBe(24);
    expect(h.redo()!.work.data).toEqual(states[3].data);
    h.record(dab(states[3], 7, 7, 99));
    expect(h.redo()).toBeNull();
    expect(h.undo()!.work.data).toEqual(states[3].data);
  });

  it("tells the box that changed, and undo and redo give back each state exactly", () => {
    const h = new PictureHistory();
    const a = blank(100, 100);
    h.reset(copy(a));
    const b = dab(dab(a, 10, 20, 5), 30, 25, 6);
    h.record(copy(b));
    expect(h.bytes).toBeLessThan(2 * 100 * 100 * 4 + 64); // the picture, its source and a few words
    const undone = h.undo()!;
    expect(undone.box).toEqual({ x: 10, y: 20, w: 21, h: 6 });
    expect(undone.work.data).toEqual(a.data);
    expect(h.redo()!.work.data).toEqual(b.data);
  });

  it("undoes a turn by the opposite turn of both pictures, holding no pixels for it", () => {
    const h = new PictureHistory();
    const work = picture(["#..", "b  "]);
    h.reset(copy(work));
    const turned = turnPixels(work, 90);
    expect(h.turn(90).work).toEqual(turned);
    expect(h.bytes).toBe(2 * work.data.byteLength); // the picture and its source
    const undone = h.undo()!;
    expect(undone.turn).toBe(-90);
    expect(undone.work).toEqual(work);
    const redone = h.redo()!;
    expect(redone.turn).toBe(90);
    expect(redone.work).toEqual(turned);
  });

  it.each([
    [90, ["b#", " .", " ."]],
    [-90, [". ", ". ", "#b"]],
    ["v", ["b  ", "#.."]],
    ["h", ["..#", "  b"]],
  ] as const)("turns %s as the canvas does", (how, rows) => {
    expect(turnPixels(picture(["#..", "b  "]), how)).toEqual(picture([...rows]));
  });

  it("keeps all 25 states of real work at 1600 by 1600 within its budget, each given back exactly", () => {
    // A noisy photo on a plain backdrop: every step changes much of the picture, each one differently.
    const side = 1600;
    const random = noise(7);
    const p = blank(side, side, 255);
    for (let y = 400; y < 1200; y++) for (let x = 300; x < 1300; x++) p.data.set([random(), random(), random()], (y * side + x) * 4);
    const h = new PictureHistory();
    const states = [copy(p)];
    h.reset(copy(p));
    let now = p;
    const steps: ((q: Rgba) => void)[] = [
      (q) => {
        floodRemove(q, edgeColour(q)!, 40, borderPixels(q.width, q.height), true);
        removeSpecks(q);
        removeHalo(q);
      },
      smoothEdges,
      shrinkEdge,
      growEdge,
      removeHalo,
      (q) => {
        // an eraser stroke across the middle
        for (let y = 700; y < 760; y++) for (let x = 200; x < 1400; x++) q.data[(y * q.width + x) * 4 + 3] = 0;
      },
      (q) => q.data.set(states[0].data), // start over
    ];
    for (let i = 0; i < 30; i++) {
      if (i % 6 === 5) {
        now = copy(h.turn(i % 12 === 5 ? 90 : "h").work);
      } else {
        now = copy(now);
        steps[i % steps.length](now);
        h.record(copy(now));
      }
      states.push(copy(now));
      expect(h.bytes).toBeLessThanOrEqual(UNDO_BUDGET);
    }
    expect(h.length).toBe(25);
    for (let back = 1; back <= 24; back++) {
      const r = h.undo()!;
      expect(r.work.width, `undo ${back}`).toBe(states[30 - back].width);
      expect(bytesOf(r.work).equals(bytesOf(states[30 - back])), `undo ${back}`).toBe(true);
    }
    expect(h.undo()).toBeNull();
  }, HEAVY_WORK_MS);

  it("keeps 25 states of a noisy photo cleared and started over at 1600 by 1600, each exact", () => {
    // A near-white backdrop with a little noise, as a JPEG gives: a cleared pixel reads back as 0,
    // so a step's pixels are the photo's own noise unless they are coded against the source.
    const side = 1600;
    const random = noise(5);
    const photo = blank(side, side);
    const px = new Uint32Array(photo.data.buffer);
    for (let k = 0; k < px.length; k++) {
      const x = k % side;
      const y = (k - x) / side;
      const inside = Math.abs(x - 800) < 300 && Math.abs(y - 800) < 300;
      const r = inside ? 40 + (random() >> 2) : 245 + (random() >> 5);
      px[k] = (0xff000000 | (r << 16) | ((r - (random() & 3)) << 8) | r) >>> 0;
    }
    const removed = copy(photo);
    floodRemove(removed, edgeColour(removed)!, 30, borderPixels(side, side), true);
    const q = new Uint32Array(removed.data.buffer);
    for (let k = 0; k < q.length; k++) if (q[k] >>> 24 === 0) q[k] = 0; // as the canvas reads back a cleared pixel
    const h = new PictureHistory();
    h.reset(copy(photo), copy(photo));
    for (let i = 1; i < 25; i++) {
      h.record(copy(i % 2 ? removed : photo));
      expect(h.bytes).toBeLessThanOrEqual(UNDO_BUDGET);
    }
    expect(h.length).toBe(25);
    for (let back = 1; back <= 24; back++) {
      const r = h.undo()!;
      expect(bytesOf(r.work).equals(bytesOf((24 - back) % 2 ? removed : photo)), `undo ${back}`).toBe(true);
    }
    expect(h.undo()).toBeNull();
    for (let i = 0; i < 24; i++) h.redo();
    expect(bytesOf(h.undo()!.work).equals(bytesOf(removed))).toBe(true);
  }, HEAVY_WORK_MS);

  it("stays within its budget when no step can be coded small", () => {
    const h = new PictureHistory();
    const random = noise(3);
    let p = blank(1600, 1600);
    h.reset(p);
    for (let i = 1; i <= 8; i++) {
      p = { ...p, data: new Uint8ClampedArray(p.data.length) };
      const px = new Uint32Array(p.data.buffer);
      for (let k = 0; k < px.length; k++) px[k] = Math.imul(random(), 0x01010101) ^ (k * 2654435761);
      h.record(p);
      expect(h.bytes).toBeLessThanOrEqual(UNDO_BUDGET);
    }
    expect(h.length).toBeGreaterThan(1);
    expect(h.length).toBeLessThan(8);
  }, HEAVY_WORK_MS);

  it("codes how one picture becomes another, against it and the source, and each code gives the way back", () => {
    const random = noise(11);
    const a = blank(37, 23);
    a.data.forEach((_, i) => (a.data[i] = random()));
    const b = copy(a);
    for (let i = 0; i < b.data.length; i += 4) {
      const k = i / 4;
      if (k % 97 < 40) b.data[i + 3] = 0; // runs of one change
      else if (k % 97 < 45) b.data[i] ^= random() | 1; // a few scattered ones
    }
    const source = copy(a);
    for (let i = 0; i < b.data.length; i += 4) if ((i / 4) % 97 > 90) b.data.set(source.data.subarray(i, i + 4), i); // painted back
    a.data.fill(0, 0, 400); // a cleared corner the source still holds
    const box = changedBox(a, b)!;
    const code = encodeStep(a, b, source, box);
    expect(code.length).toBeLessThan(box.w * box.h);
    const there = copy(a);
    const back = applyStep(there, box, code, source);
    expect(there.data).toEqual(b.data);
    applyStep(there, box, back, source);
    expect(there.data).toEqual(a.data);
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

  // Files taken one at a time: the last words count those the rules left out and those that could not be used.
  const sorted = (files: ReturnType<typeof f>[]) => sortDroppedFiles(files).rejected;
  it.each([
    { added: 3, rejected: sorted([f("a.png")]), failed: [], want: null },
    { added: 2, rejected: sorted([f("x.gif", "image/gif")]), failed: [], want: "2 pictures added. 1 left out. “x.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture." },
    {
      added: 1,
      rejected: sorted([f("x.gif", "image/gif")]),
      failed: [{ name: "broken.png", words: "Could not read that picture" }],
      want: "1 picture added. 2 left out. “x.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture. “broken.png” could not be used: Could not read that picture",
    },
    {
      added: 0,
      rejected: [],
      failed: [
        { name: "a.png", words: "Could not read that picture" },
        { name: "b.png", words: "Could not read that picture" },
      ],
      want: "2 files could not be used (“a.png”, “b.png”): Could not read that picture",
    },
    { added: 0, rejected: [], failed: [{ name: "photo.png", words: "Could not read that picture: bad header" }], want: "Could not read that picture: bad header" },
    {
      added: 0,
      rejected: [],
      failed: [
        { name: "a.png", words: "Could not read that picture: bad header" },
        { name: "b.png", words: "Could not add that picture: out of memory" },
        { name: "c.png", words: "Could not read that picture: bad header" },
      ],
      want: "3 files could not be used (“a.png”, “b.png”, “c.png”): Could not read that picture: bad header; Could not add that picture: out of memory",
    },
  ])("$added added, $failed.length unusable → $want", ({ added, rejected, failed, want }) => {
    expect(leftOutWords(added, rejected, failed)?.message ?? null).toBe(want);
  });
});

describe("category hint", () => {
  it.each([
    ["Hats", "cap", "head"],
    ["My props", "Pirate patch", "face and follow it"],
    ["FaceWardrobe", "thing", "follow the teacher’s face with this"],
    ["Food", "apple", "normal prop"],
  ])("%s / %s mentions %s", (category, name, words) => expect(categoryHint(category, name)).toContain(words));
});
