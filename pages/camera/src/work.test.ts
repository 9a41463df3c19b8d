import { afterEach, describe, expect, it, vi } from "vitest";
import { BeforeEnd, WorkInFlight } from "./work";

const settledYet = async (p: Promise<unknown>) => {
  let done = false;
  void p.then(() => (done = true));
  for (let i = 0; i < 10; i++) await Promise.resolve();
  return done;
};

afterEach(() => {
  vi.useRealTimers();
});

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

  it("holds the program's end only for work that settles by itself, after the finishers ran", async () => {
    const work = new WorkInFlight();
    const end = new BeforeEnd(work);
    const calls: string[] = [];
    const lookSave = work.begin("look save");
    const chooser = work.begin("file choice", "when she acts");
    work.begin("bundle download", "after minutes");
    let recording = work.begin("recording");
    end.add(() => {
      calls.push("recording stopped");
      recording();
    });
    const finished = end.finish().then(() => calls.push("handed over"));
    expect(await settledYet(finished)).toBe(false);
    expect(calls).toEqual(["recording stopped"]);
    // A step that ends and begins its next in one turn is still work the end waits for.
    lookSave();
    recording = work.begin("look save");
    expect(await settledYet(finished)).toBe(false);
    recording();
    expect(await settledYet(finished)).toBe(true);
    expect(calls).toEqual(["recording stopped", "handed over"]);
    expect(work.running()).toEqual(["file choice", "bundle download"]);
    expect(await settledYet(work.idle())).toBe(false);
    chooser();
  });

  it.each([
    ["a finisher that takes its time", () => new Promise<void>((r) => setTimeout(r, 15_000))],
    ["a finisher that never ends", () => new Promise<void>(() => {})],
  ])("hands over 20 s after the end is heard, with %s and a save that never ends", async (_what, finisher) => {
    vi.useFakeTimers();
    const work = new WorkInFlight();
    const end = new BeforeEnd(work);
    work.begin("look save");
    end.add(finisher);
    const lines: string[] = [];
    end.sending(async () => void lines.push("last lines sent"));
    const finished = end.finish();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(await settledYet(finished)).toBe(false);
    expect(lines).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(await settledYet(finished)).toBe(true);
    expect(lines).toEqual(["last lines sent"]);
  });
});
