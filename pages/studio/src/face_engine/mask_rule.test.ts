import { describe, expect, it } from "vitest";
import { agreed, MaskRule, RULE_KEY } from "./mask_rule";

describe("the classroom-only rule", () => {
  it.each([
    [null, false],
    ['{"v":3,"at":"2026-01-01T00:00:00.000Z"}', true],
    ['{"v":2,"at":"2026-01-01T00:00:00.000Z"}', false],
    ['{"v":"3"}', false],
    ["not json", false],
  ])("stored %s counts: %s", (stored, ok) => expect(agreed(stored)).toBe(ok));

  it("asks until agreed, then stores and logs the agreement and asks no more", async () => {
    const store = new Map<string, string>();
    const logs: string[] = [];
    const rule = new MaskRule({ get: (k) => store.get(k) ?? null, set: (k, v) => void store.set(k, v) }, (t) => logs.push(t), () => new Date("2026-03-01T10:00:00Z"));
    let asked = 0;
    rule.ask = async () => (++asked, asked > 1);
    expect(await rule.ensure()).toBe(false);
    expect(store.size).toBe(0);
    expect(await rule.ensure()).toBe(true);
    expect(JSON.parse(store.get(RULE_KEY)!)).toEqual({ v: 3, at: "2026-03-01T10:00:00.000Z" });
    expect(logs).toEqual(["Studio: the teacher agreed to the face filter and avatar makers' classroom-only rule (version 3) at 2026-03-01T10:00:00.000Z"]);
    expect(await rule.ensure()).toBe(true);
    expect(asked).toBe(2);
  });
});
