import { describe, expect, it } from "vitest";
import { exportMine, importMine, IMPORT_FAILED, newEntry, readMine } from "./mine";

const own = [{ cat: "speaking", lvl: "great", en: "[Name] sings.", cn: "[Name]唱歌。" }];

describe("own sentences", () => {
  it("reads a missing, broken or non-list store as empty and drops entries that are not objects", () => {
    for (const stored of [null, "{", '"text"', '{"a":1}', "null"]) expect(readMine(stored)).toEqual([]);
    expect(readMine(JSON.stringify([1, "x", null, [own[0]], own[0]]))).toEqual(own);
  });

  it("asks for English with [Name] and trims what is saved", () => {
    expect(newEntry("reading", "great", "  ", "")).toEqual({ ok: false, problem: "Type the English sentence first." });
    expect(newEntry("reading", "great", "Reads well.", "")).toEqual({
      ok: false,
      problem: "Include [Name] so the student's name goes in.",
    });
    expect(newEntry("reading", "great", " [Name] reads. ", " 读 ")).toEqual({
      ok: true,
      entry: { cat: "reading", lvl: "great", en: "[Name] reads.", cn: "读" },
    });
  });

  it("imports again what it exported as 0 new sentences", () => {
    const file = exportMine(own);
    expect(file).toBe(JSON.stringify(own, null, 1));
    expect(importMine(own, file)).toEqual({ ok: true, mine: own, added: 0 });
  });

  it("adds only complete new entries, as text", () => {
    const file = JSON.stringify([
      { cat: "reading", lvl: "great", en: "[Name] reads <b>aloud</b>.", cn: 5 },
      { cat: "reading", lvl: "great", en: "[Name] reads <b>aloud</b>." },
      { cat: "reading", en: "[Name] has no level." },
      { lvl: "great", en: "[Name] has no category." },
      { cat: "reading", lvl: "great" },
      "text",
      null,
    ]);
    const r = importMine(own, file);
    expect(r).toEqual({
      ok: true,
      added: 1,
      mine: [...own, { cat: "reading", lvl: "great", en: "[Name] reads <b>aloud</b>.", cn: "5" }],
    });
  });

  it.each(["not json", '{"en":"[Name]"}', '"a list?"'])("refuses %s and changes nothing", (file) => {
    expect(importMine(own, file)).toEqual({ ok: false, problem: IMPORT_FAILED });
  });
});
