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

  it("a pick of a part of the work leaves the whole work and its other picks alone; a new work drops it", () => {
    const work = new SameWork();
    const saving = work.hold();
    const open = work.pick();
    const picture = work.pick("base");
    const later = work.pick("base");
    expect([saving.same(), open.same(), picture.same(), later.same()]).toEqual([true, true, false, true]);
    work.renew();
    expect(later.same()).toBe(false);
  });
});
