import { describe, expect, it } from "vitest";
import { SameWork } from "./same_work";

describe("picks read out of order", () => {
  it("a pick read first is not taken once a later one was made; the later one is, until the work changes", () => {
    const work = new SameWork();
    const first = work.pick();
    const second = work.pick();
    expect(first.same()).toBe(false);
    expect(second.same()).toBe(true);
    work.renew();
    expect(second.same()).toBe(false);
  });

  // The later ask wins between an open (the whole work) and a picture picked for a part of it.
  it.each([
    { what: "a part picked after an open", order: ["work", "base"], taken: [false, true] },
    { what: "an open after a part was picked", order: ["base", "work"], taken: [false, true] },
    { what: "two parts of their own", order: ["base", "overlay"], taken: [true, true] },
    { what: "a part picked twice", order: ["base", "base"], taken: [false, true] },
  ])("$what: the later one is taken", ({ order, taken }) => {
    const work = new SameWork();
    const saving = work.hold();
    const picks = order.map((slot) => work.pick(slot));
    expect(picks.map((p) => p.same())).toEqual(taken);
    // A part picked over leaves the work the same one.
    expect(saving.same()).toBe(true);
    work.renew();
    expect(picks.some((p) => p.same())).toBe(false);
  });
});

describe("work held by a save", () => {
  it("is untouched until something is picked or opened, even before that pick is taken", () => {
    const work = new SameWork();
    const saving = work.hold();
    expect(saving.untouched()).toBe(true);
    const picked = work.pick();
    expect([saving.same(), saving.untouched()]).toEqual([true, false]);
    const again = work.hold();
    expect(again.untouched()).toBe(true);
    work.renew();
    expect([again.same(), again.untouched(), picked.untouched()]).toEqual([false, false, false]);
  });
});
