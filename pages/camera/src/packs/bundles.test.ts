import { describe, expect, it } from "vitest";
import { groupBundles, groupState, isNewer, percentOf, previewAddress, readShelf, sizeText, type Bundle } from "./bundles";
import { packMessage } from "./PacksViews";

const b = (id: string, version = "1", more: Partial<Bundle> = {}): Bundle => ({ id, version, title: id, pictures: 2, size: 10, preview: "", ...more });

describe("bundle groups", () => {
  it("puts a -backgrounds bundle under its partner and keeps an orphan on its own", () => {
    const groups = groupBundles([b("x-backgrounds"), b("x"), b("y-backgrounds"), b("z")]);
    expect(groups.map((g) => [g.main.id, g.extra?.id])).toEqual([
      ["x", "x-backgrounds"],
      ["y-backgrounds", undefined],
      ["z", undefined],
    ]);
  });

  it.each([
    [{}, "add"],
    [{ x: "1" }, "update"],
    [{ x: "1", "x-backgrounds": "1" }, "added"],
    [{ x: "1", "x-backgrounds": "0.9" }, "update"],
  ])("installed %j is %s", (installed, state) => {
    expect(groupState({ main: b("x"), extra: b("x-backgrounds") }, installed)).toBe(state);
  });

  it.each([
    ["1.10", "1.9", true],
    ["1.9", "1.10", false],
    ["1.0", "1", false],
    ["1.0.1", "1", true],
    ["1.x", "1.0", false],
    ["1.2", "1.beta", false],
    ["2", "1.beta", true],
  ])("%s newer than %s: %s", (a, c, newer) => {
    expect(isNewer(a, c)).toBe(newer);
  });

  it.each([
    [900_000, "<1 MB"],
    [1_572_864, "2 MB"],
  ])("%i bytes read %s", (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

describe("bad input", () => {
  it("leaves out entries without an id or with a non-numeric size", () => {
    const shelf = readShelf({ bundles: [{ size: 5 }, { id: "a", size: "5" }, { id: "b", size: 5, version: "1" }, null], installed: { b: "1", c: 2 }, service: "https://s" });
    expect(shelf.bundles.map((x) => x.id)).toEqual(["b"]);
    expect(shelf.installed).toEqual({ b: "1" });
  });

  it.each([
    ["/previews/x.png", "https://s.example/previews/x.png"],
    ["//evil.example/x.png", null],
    ["https://evil.example/x.png", null],
    ["javascript:alert(1)", null],
    ["/a\\b.png", null],
    ["/a//b.png", null],
    ["previews/x.png", null],
    ["", null],
  ])("preview %s shows %s", (preview, address) => {
    expect(previewAddress("https://s.example", preview)).toBe(address);
  });

  it.each([
    [{ done: 5, total: 10 }, 50],
    [{ done: 10, total: 10 }, 99],
    [{ done: 1, total: 0 }, 99],
    [{ done: "5", total: 10 }, null],
    [{ total: 10 }, null],
    [null, null],
  ])("progress %j is %s", (payload, percent) => {
    expect(percentOf(payload)).toBe(percent);
  });
});

it.each([
  [{ dir: "Zoo", name: "Zoo", type: "props", count: 3, replaced: false }, 'Added "Zoo": 3 props. Find them under Props.'],
  [{ dir: "Sky", name: "Sky", type: "backgrounds", count: 1, replaced: true }, 'Updated "Sky": 1 backgrounds. Find them under Background → Behind you.'],
  [
    { dir: "Zoo (2)", name: "Zoo", type: "props", count: 3, replaced: false, note: 'Your own folder "Zoo" in Packs was left as it is, so this pack is in "Zoo (2)".' },
    'Added "Zoo": 3 props. Find them under Props. Your own folder "Zoo" in Packs was left as it is, so this pack is in "Zoo (2)".',
  ],
])("pack message %#", (added, text) => {
  expect(packMessage(added)).toBe(text);
});
