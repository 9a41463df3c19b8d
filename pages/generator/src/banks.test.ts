import { describe, expect, it } from "vitest";
import { BANKS } from "./banks";
import type { Banks } from "./types";
import { validateBanks } from "./validate";

describe("the shipped banks", () => {
  it("keep every rule", () => {
    expect(validateBanks(BANKS)).toEqual([]);
  });

  it("hold 8,000 English and 8,000 Chinese style sentences", () => {
    let en = 0;
    let cn = 0;
    for (const s of BANKS.STYLES) {
      for (const [cat] of BANKS.CATS) {
        for (const [lvl] of BANKS.LEVELS) {
          en += s.en[cat][lvl].length;
          cn += s.cn[cat][lvl].length;
        }
      }
    }
    expect([en, cn]).toEqual([8000, 8000]);
  });
});

describe("the validator", () => {
  it("finds each kind of fault in a damaged copy", () => {
    const b: Banks = structuredClone(BANKS);
    const warm = b.STYLES[4];
    warm.en.reading.great[0] = b.STYLES[0].en.reading.great[0];
    warm.en.reading.great[1] = "Reads well.";
    warm.en.reading.great[2] = "[Name] reads with [he/she] friends.";
    warm.cn.reading.great[3] = "[Name]和[his/her]朋友读书。";
    warm.en.speaking.working.pop();
    b.PARENT.ko.effort = "[Name] [term] 노력합니다.";
    b.SUBJECT_LINES.Math.great[0] = { en: "In Math, [Nmae] counts.", zh: "[Name]数数。" };
    expect(validateBanks(b)).toEqual([
      "warm/speaking/working: 49 English sentences",
      "warm/reading/great#0: English repeats communication/reading/great#0",
      "warm/reading/great#1: English without [Name]",
      "warm/reading/great#2: English holds [he/she]",
      "warm/reading/great#3: Chinese holds [his/her]",
      "subject Math/great: a line without [Name]",
      "subject Math/great: unknown placeholder [Nmae]",
      "parent ko/effort: [term] only in the conclusion",
    ]);
  });
});
