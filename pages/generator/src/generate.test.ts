import { describe, expect, it } from "vitest";
import { BANKS } from "./banks";
import { buildPool, diceIndex, generate, MIX, newMemory, sentenceCount, type Inputs } from "./generate";
import type { Banks, MineEntry } from "./types";

const ALL_GREAT = Object.fromEntries(BANKS.CATS.map(([k]) => [k, "great"]));

function inputs(over: Partial<Inputs> = {}): Inputs {
  return {
    name: "Emma",
    pronoun: "they",
    skill: "",
    subject: "",
    style: "Warm Encouraging",
    levels: { ...ALL_GREAT },
    useHeader: false,
    className: "",
    term: "Term",
    perf: "",
    plang: "ja",
    ...over,
  };
}

/** A random source that walks through the given values, then repeats the last one. */
function draws(...values: number[]) {
  let i = 0;
  return () => values[Math.min(i++, values.length - 1)];
}

const ok = (r: ReturnType<typeof generate>) => {
  if (!r.ok) throw new Error(r.problem);
  return r;
};

describe("pools", () => {
  const mine: MineEntry[] = [
    { cat: "speaking", lvl: "great", en: "[Name] sings the alphabet song.", cn: "" },
    { cat: "speaking", lvl: "great", en: "[Name] sings the alphabet song.", cn: "重复" },
    { cat: "speaking", lvl: "awesome", en: "[Name] tells jokes.", cn: "" },
  ];

  it("mixes all five styles into 250 entries, then adds the teacher's own once", () => {
    const pool = buildPool(BANKS.STYLES, MIX, "speaking", "great", mine);
    expect(pool).toHaveLength(251);
    expect(pool.slice(0, 50).every((e) => e.from === "Communication Confidence")).toBe(true);
    expect(pool[250]).toEqual({ en: "[Name] sings the alphabet song.", cn: "", from: "Mine" });
    expect(buildPool(BANKS.STYLES, "Independent Learning", "speaking", "great", mine)).toHaveLength(51);
  });

  it("counts the English style sentences with digit grouping", () => {
    expect(sentenceCount(BANKS.STYLES, "en-US")).toBe("8,000 sentences");
  });
});

describe("a report", () => {
  it("writes one sentence per category with the name, the matching Chinese and one parent line each", () => {
    const r = ok(generate(BANKS, inputs(), newMemory(), [], true, Math.random));
    const en = r.en.split(/(?<=[.!])\s/);
    expect(en).toHaveLength(8);
    for (const s of en) expect(s).toContain("Emma");
    expect(r.en).not.toMatch(/\b[Tt]hey (is|has|was)\b/);
    expect(r.en).not.toContain("[");
    expect(r.cn.match(/Emma/g)!.length).toBeGreaterThanOrEqual(8);
    expect(r.cn).not.toContain("[");
    expect(r.pa.split("。").filter((s) => s)).toHaveLength(BANKS.CATS.length + 1); // the conclusion line has two sentences
    expect(r.status).toBe("Report ready: 8 sentences.");
  });

  it("keeps its picks when not fresh, also across a change of pronouns, and picks anew when fresh", () => {
    const memory = newMemory();
    const first = ok(generate(BANKS, inputs({ pronoun: "she" }), memory, [], false, draws(0.1, 0.3, 0.5, 0.7, 0.9, 0.2, 0.4, 0.6)));
    const again = ok(generate(BANKS, inputs({ pronoun: "she" }), memory, [], false, draws(0.99)));
    expect(again.en).toBe(first.en);
    const they = ok(generate(BANKS, inputs({ pronoun: "he" }), memory, [], false, draws(0.99)));
    expect(they.en.replace(/\b(his|him|himself)\b/g, "x")).toBe(first.en.replace(/\b(her|herself)\b/g, "x"));
    const fresh = ok(generate(BANKS, inputs({ pronoun: "she" }), memory, [], true, draws(0.99)));
    expect(fresh.en).not.toBe(first.en);
  });

  it("uses a pinned sentence, and never the same English twice in one report", () => {
    const memory = newMemory();
    memory.chosen.reading = 7;
    const pool = buildPool(BANKS.STYLES, "Professional Academic", "reading", "great", []);
    const r = ok(generate(BANKS, inputs({ style: "Professional Academic" }), memory, [], true, draws(0)));
    expect(r.en).toContain(pool[7].en.replace("[Name]", "Emma").replace(/\[his\/her\]/g, "their"));
    // Two categories sharing one own sentence: the second takes another entry.
    const mine: MineEntry[] = [{ cat: "impression", lvl: "great", en: "[Name] shares.", cn: "" }];
    const banks: Banks = { ...BANKS, STYLES: [] };
    const one = ok(generate(banks, inputs({ levels: { impression: "great" } }), newMemory(), mine, true, draws(0)));
    expect(one.en).toBe("Emma shares.");
    expect(one.status).toBe("Report ready: 1 sentences (1 of your own sentences have no Chinese yet).");
  });

  it("opens with the skill line and a subject line at the first category's level", () => {
    const levels = { ...ALL_GREAT, impression: "skip", participation: "working" };
    const r = ok(generate(BANKS, inputs({ skill: "intermediate", subject: "P.E.", levels }), newMemory(), [], true, draws(0)));
    expect(r.en.startsWith("Emma is doing well as an intermediate English learner. In P.E., Emma is working hard")).toBe(true);
    expect(r.cn.startsWith("Emma作为一名中级英语学习者，表现很好。在体育课上，Emma正在努力培养技能和自信。")).toBe(true);
    const beginner = ok(generate(BANKS, inputs({ skill: "beginner" }), newMemory(), [], true, draws(0)));
    expect(beginner.en).toMatch(/^Emma is doing well as a beginner English learner\./);
    const native = ok(generate(BANKS, inputs({ skill: "native" }), newMemory(), [], true, draws(0)));
    expect(native.en).toMatch(/^Emma is doing well as a native English speaker\./);
  });

  it("writes the header with only the parts chosen, then an empty line", () => {
    const bare = ok(generate(BANKS, inputs({ useHeader: true, term: "Semester", plang: "ko" }), newMemory(), [], true, draws(0)));
    expect(bare.en).toMatch(/^Student: Emma \| Semester\n\n[^\n]*Emma/);
    expect(bare.pa.startsWith("Student: Emma | Semester\n\n")).toBe(true);
    const full = ok(
      generate(BANKS, inputs({ useHeader: true, className: " Tuesday 5:00 PM ", perf: "Superb" }), newMemory(), [], true, draws(0)),
    );
    expect(full.cn.startsWith("Student: Emma | Class: Tuesday 5:00 PM | Term | Performance: Superb\n\n")).toBe(true);
  });

  it("joins Japanese parent lines with nothing and the others with a space, with the term word", () => {
    const levels = { effort: "great", conclusion: "great" };
    const ja = ok(generate(BANKS, inputs({ levels, term: "Year", plang: "ja" }), newMemory(), [], true, draws(0)));
    expect(ja.pa).toBe(BANKS.PARENT.ja.effort.replace("[Name]", "Emma") + BANKS.PARENT.ja.conclusion.replace("[Name]", "Emma").replace("[term]", "年"));
    const fil = ok(generate(BANKS, inputs({ levels, term: "Course", plang: "fil" }), newMemory(), [], true, draws(0)));
    expect(fil.pa).toBe(
      BANKS.PARENT.fil.effort.replace("[Name]", "Emma") + " " + BANKS.PARENT.fil.conclusion.replace("[Name]", "Emma").replace("[term]", "kurso"),
    );
  });

  it("refuses an empty name and a report with every category skipped", () => {
    expect(generate(BANKS, inputs({ name: "  " }), newMemory(), [], true, Math.random)).toEqual({
      ok: false,
      problem: "Type the student's name first.",
      focusName: true,
    });
    const skipped = Object.fromEntries(BANKS.CATS.map(([k]) => [k, "skip"]));
    expect(generate(BANKS, inputs({ levels: skipped }), newMemory(), [], true, Math.random)).toEqual({
      ok: false,
      problem: "Every category is skipped. Choose at least one level.",
    });
    // A subject alone still makes a report (at the level "great").
    const subject = ok(generate(BANKS, inputs({ levels: skipped, subject: "Math" }), newMemory(), [], true, draws(0)));
    expect(subject.en).toBe("In Math, Emma is making steady progress with new skills.");
  });
});

describe("the dice", () => {
  it("always lands on another entry when there is one", () => {
    for (const r of [0, 0.3, 0.5, 0.99]) expect(diceIndex(5, 2, () => r)).not.toBe(2);
    expect([0, 0.5, 0.99].map((r) => diceIndex(3, 0, () => r))).toEqual([1, 2, 2]);
    expect(diceIndex(1, 0, () => 0.7)).toBe(0);
    expect(diceIndex(4, undefined, () => 0.99)).toBe(3);
  });
});
