import { describe, expect, it } from "vitest";
import { HOSTILE_NAMES } from "../../shared/fixtures/hostile_names";
import { article, fillChinese, fillEnglish, pluralVerb } from "./fill";

describe("the verb after they", () => {
  it.each([
    ["always", "always"],
    ["Clearly", "Clearly"],
    ["goes", "go"],
    ["Is", "are"],
    ["has", "have"],
    ["was", "were"],
    ["does", "do"],
    ["tries", "try"],
    ["plays", "play"],
    ["boxes", "box"],
    ["misses", "miss"],
    ["washes", "wash"],
    ["catches", "catch"],
    ["buzzes", "buzz"],
    ["speaks", "speak"],
    ["focus", "focus"],
    ["discuss", "discuss"],
    ["read", "read"],
  ])("%s becomes %s", (word, plural) => {
    expect(pluralVerb(word)).toBe(plural);
  });

  it.each(HOSTILE_NAMES)("a teacher's word %s after the pronoun stays a word", (word) => {
    expect(pluralVerb(word)).toBe(word);
    expect(fillEnglish(`[He/She] ${word} the class.`, "Ann", "they", "Term")).toBe(`They ${word} the class.`);
  });
});

describe("English filling", () => {
  it("turns only the word right after the pronoun plural", () => {
    const s = "[He/She] always tries hard, and [he/she] tries again when [he/she] misses.";
    expect(fillEnglish(s, "Sam", "they", "Term")).toBe("They always tries hard, and they try again when they miss.");
    expect(fillEnglish(s, "Sam", "he", "Term")).toBe("He always tries hard, and he tries again when he misses.");
  });

  it("mends they is, has and was after the names are in, with a capital T too", () => {
    expect(fillEnglish("[His/Her] work shows [he/she]  is ready; They was told, they has it.", "Mo", "they", "Year")).toBe(
      "Their work shows they  are ready; They were told, they have it.",
    );
    // Whole words only.
    expect(fillEnglish("They island theyis.", "Mo", "they", "Year")).toBe("They island theyis.");
  });

  it("fills every placeholder for each pronoun set", () => {
    const s = " [Name] thanks [him/her]: [Name] trusts [himself/herself] with [his/her] [term]. [Him/Her] too.";
    expect(fillEnglish(s, "Emma", "she", "Semester")).toBe("Emma thanks her: Emma trusts herself with her semester. Her too.");
    expect(fillEnglish(s, "Leo", "he", "Course")).toBe("Leo thanks him: Leo trusts himself with his course. Him too.");
    expect(fillEnglish(s, "Ash", "they", "Class")).toBe("Ash thanks them: Ash trusts themselves with their class. Them too.");
    expect(fillEnglish("[he/she] reads.", "Ash", "she", "Term")).toBe("She reads.");
  });
});

describe("Chinese filling", () => {
  it.each([
    ["he", "小明说他的书是他自己的，老师表扬了他。"],
    ["she", "小明说她的书是她自己的，老师表扬了她。"],
    ["they", "小明说他们的书是他们自己的，老师表扬了他们。"],
  ] as const)("uses the %s pronoun", (pronoun, filled) => {
    expect(fillChinese(" [Name]说[his/her]书是[himself/herself]的，老师表扬了[him/her]。 ", "小明", pronoun)).toBe(filled);
  });
});

describe("articles", () => {
  it.each([
    ["hour", "an"],
    ["Honest", "an"],
    ["heir", "an"],
    ["uni", "a"],
    ["university", "a"],
    ["one", "a"],
    ["eu", "a"],
    ["ewe", "a"],
    ["use", "a"],
    ["usual", "a"],
    ["utility", "a"],
    ["ukulele", "a"],
    ["umbrella", "an"],
    ["upper", "an"],
    ["", "a"],
    ["advanced", "an"],
    ["intermediate", "an"],
    ["beginner", "a"],
    ["novice", "a"],
    ["horse", "a"],
  ])("%s takes %s", (word, a) => {
    expect(article(word)).toBe(a);
  });
});
