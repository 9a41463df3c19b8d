import { describe, expect, it } from "vitest";
import { WorkInFlight } from "./work";

const settledYet = async (p: Promise<unknown>) => {
  let done = false;
  void p.then(() => (done = true));
  for (let i = 0; i < 10; i++) await Promise.resolve();
  return done;
};

describe("the work in flight", () => {
  it("is idle only once every piece has ended, each release counting once", async () => {
    const work = new WorkInFlight();
    expect(await settledYet(work.idle())).toBe(true);
    const recording = work.begin("recording");
    const save = work.begin("settings save");
    work.begin("recording")();
    expect(work.running()).toEqual(["recording", "settings save"]);
    const idle = work.idle();
    save();
    save();
    expect(await settledYet(idle)).toBe(false);
    recording();
    expect(await settledYet(idle)).toBe(true);
  });

  it("waits on for a part that ends one step and begins its next in the same turn", async () => {
    const work = new WorkInFlight();
    const first = work.begin("library_append");
    const idle = work.idle();
    first();
    const second = work.begin("library_append");
    expect(await settledYet(idle)).toBe(false);
    second();
    expect(await settledYet(idle)).toBe(true);
  });

  it("runs work until it settles, a failure as well, and answers its result", async () => {
    const work = new WorkInFlight();
    let fail: (e: Error) => void = () => {};
    const failing = work.run("pack import", () => new Promise((_r, j) => (fail = j)));
    expect(work.running()).toEqual(["pack import"]);
    fail(new Error("not a pack"));
    await expect(failing).rejects.toThrow("not a pack");
    expect(work.running()).toEqual([]);
    expect(await work.run("snapshot save", async () => "Snapshots/a.png")).toBe("Snapshots/a.png");
  });
});
