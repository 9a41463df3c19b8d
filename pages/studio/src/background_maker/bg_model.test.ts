import { describe, expect, it } from "vitest";
import { applyDesign, duplicate, findDesign, fontOf, fromProject, keepsCalm, newText, PACKS, parkMiller, textLines, toProject, type Layer } from "./bg_model";
import { DESIGN_IDS } from "./bg_designs";

describe("designer packs", () => {
  it("hold eight, seven and eight designs, each drawn", () => {
    expect(PACKS.map((p) => [p.name, p.designs.length])).toEqual([
      ["8 Seasons Pack", 8],
      ["8 Holiday Greetings Pack", 7],
      ["8 Birthday Greetings Pack", 8],
    ]);
    expect(PACKS.flatMap((p) => p.designs.map((d) => d.id)).sort()).toEqual([...DESIGN_IDS].sort());
  });

  it("give dark texts the dark colour changes and keep the Chinese line in its own fonts", () => {
    const spring = findDesign("spring-blossoms")!.texts[0];
    expect([spring.text, spring.color, spring.outline, spring.size, spring.y]).toEqual(["Spring", "#c2306b", "#ffffff", 120, 110]);
    const lunar = findDesign("lunar-new-year")!.texts;
    expect(lunar.map((t) => [t.text, t.size, t.y])).toEqual([
      ["Happy Lunar New Year!", 88, 105],
      ["新年快乐", 74, 200],
    ]);
    expect(lunar[1].font).toContain("Noto Sans CJK SC");
    expect(findDesign("balloons-pink")!.texts[1].outW).toBe(7);
  });

  it("a second design replaces the first one's texts and keeps the teacher's own", () => {
    const own = newText({ text: "Class 3B" });
    const prop: Layer = { type: "prop", name: "cat", dataURL: "data:", baseW: 280, x: 1, y: 2, rot: 0, scale: 1, flip: false, alpha: 1 };
    const first = applyDesign([own, prop], findDesign("lunar-new-year")!);
    expect(first).toHaveLength(4);
    const copy = duplicate(first[2]);
    const second = applyDesign([...first, copy], findDesign("halloween")!);
    expect(second.map((l) => (l.type === "text" ? l.text : l.name))).toEqual(["Class 3B", "cat", "Happy Lunar New Year!", "Happy Halloween!"]);
    expect(copy).toMatchObject({ x: 670, y: 135 });
  });
});

describe("text", () => {
  it("a three-line layer is 3 × 1.15 × size × scale tall, and output scale multiplies it", () => {
    const t = newText({ text: "a\nb\nc", size: 100, scale: 0.5 });
    const box = textLines(t, () => 50);
    expect(box.height).toBeCloseTo(3 * 1.15 * 100 * 0.5);
    expect(box.lines.map((l) => l.y)).toEqual([-57.5, 0, 57.5].map((v) => expect.closeTo(v, 9)));
    expect(textLines(t, () => 50, 1.5).height).toBeCloseTo(1.5 * box.height);
    expect(box.width).toBe(50 + 8 * 0.5);
  });

  it.each([
    [{ italic: true, bold: true, size: 100, scale: 1, font: "Georgia" }, 1, 'italic bold 100px "Georgia", sans-serif'],
    [{ italic: false, bold: false, size: 2, scale: 1, font: "Impact" }, 1, '4px "Impact", sans-serif'],
    [{ italic: false, bold: true, size: 100, scale: 1, font: '"A", "B", sans-serif' }, 1.5, 'bold 150px "A", "B", sans-serif'],
  ])("font %j at ×%d", (t, k, want) => expect(fontOf(t, k)).toBe(want));
});

describe("seeded scattering", () => {
  it("follows Park–Miller from the seed", () => {
    const r = parkMiller(0);
    expect(r()).toBeCloseTo(16806 / 2147483646, 15);
    const a = parkMiller(42);
    const b = parkMiller(42);
    expect([a(), a(), a()]).toEqual([b(), b(), b()]);
  });

  it("keeps the calm middle mostly free", () => {
    const r = parkMiller(7);
    let kept = 0;
    for (let i = 0; i < 10_000; i++) if (keepsCalm(640, 100, r)) kept += 1;
    expect(kept / 10_000).toBeCloseTo(0.1, 1);
    expect(keepsCalm(100, 100, () => 0)).toBe(true);
  });
});

const PNG = "data:image/png;base64,iVBORw0KGgo=";

describe("project file", () => {
  it("keeps 1280×720 coordinates and reads back with defaults filled", () => {
    const p = toProject("", { type: "template", id: "christmas" }, [newText({ text: "Hi", x: 10 })]);
    expect([p.name, p.w, p.h]).toEqual(["My background", 1280, 720]);
    const back = fromProject(JSON.parse(JSON.stringify({ ...p, layers: [{ type: "text", text: "Hi" }], base: { type: "image", dataURL: PNG } })))!;
    expect(back.base).toEqual({ type: "image", dataURL: PNG, fit: "cover" });
    expect(back.layers[0]).toMatchObject({ text: "Hi", font: "Trebuchet MS", size: 100, x: 640 });
    expect(fromProject("nope")).toBeNull();
    expect(fromProject({ base: { type: "template", id: "unknown" } })!.base).toEqual({ type: "color", color: "#2b6cb0" });
  });

  it("keeps a prop at the very edge where it was", () => {
    const back = fromProject({ layers: [{ type: "prop", name: "Cat", dataURL: PNG, x: 0, y: 0, rot: 0, scale: 0.5, alpha: 0.5 }] })!;
    expect(back.layers[0]).toMatchObject({ x: 0, y: 0, scale: 0.5, alpha: 0.5, baseW: 280 });
  });

  it("gives fields of the wrong type their defaults and refuses pictures that are not pictures", () => {
    const back = fromProject({ name: 7, layers: [{ type: "text", text: 5, size: "big", bold: "yes", align: "middle", x: 0 }, null, 3] })!;
    expect(back.name).toBe("");
    expect(back.layers).toEqual([newText({ x: 0 })]);
    expect(fromProject({ base: { type: "gradient", c1: {}, c2: "#000000" } })!.base).toEqual({ type: "gradient", c1: "#2b6cb0", c2: "#000000" });
    for (const bad of [
      { base: { type: "image", dataURL: "https://elsewhere/x.png" } },
      { layers: [{ type: "prop", dataURL: "data:text/html;base64,PGI+" }] },
      { layers: [{ type: "prop" }] },
    ])
      expect(() => fromProject(bad)).toThrow("a picture in it is not a PNG, JPEG or WebP picture");
  });
});
