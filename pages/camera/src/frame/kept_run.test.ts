import { describe, expect, it } from "vitest";
import { keptText, readKept, sessionKeeper } from "./kept_run";

describe("the run state kept over a reload", () => {
  it("carries the freeze's age across the page clock's restart", () => {
    const frozen = { id: "look-1", name: "Maths", at: 10_000, mutedMic: true };
    // Frozen 2.5 s before the text is made; the new page reads it 1 s later on a clock that starts at 50.
    const text = keptText({ frozen, paused: false }, 12_500, 1_000_000);
    expect(readKept(text, 50, 1_001_000)).toEqual({ paused: false, frozen: { id: "look-1", name: "Maths", mutedMic: true, at: 50 - 3_500 } });
    expect(readKept(keptText({ frozen: null, paused: true }, 0, 0), 0, 0)).toEqual({ frozen: null, paused: true });
    expect(keptText({ frozen: null, paused: false }, 0, 0)).toBeNull();
  });

  it("keeps a webcam wish on its own, and reads one that is no flag as none", () => {
    expect(readKept(keptText({ frozen: null, paused: false, wanted: true }, 0, 0), 0, 0)).toEqual({ frozen: null, paused: false, wanted: true });
    expect(readKept(keptText({ frozen: null, paused: true, wanted: false }, 0, 0), 0, 0)).toEqual({ frozen: null, paused: true, wanted: false });
    expect(readKept(JSON.stringify({ paused: true, wanted: "yes" }), 0, 0)).toStrictEqual({ frozen: null, paused: true });
  });

  it.each([
    ["nothing", null],
    ["not JSON", "{frozen"],
    ["a number", "7"],
    ["neither frozen nor paused", JSON.stringify({ paused: false, frozen: null })],
    ["a freeze without its look id", JSON.stringify({ frozen: { name: "x", mutedMic: true, since: 1 } })],
    ["a freeze without a time", JSON.stringify({ frozen: { id: "a", name: "x", mutedMic: true } })],
    ["a pause given as text", JSON.stringify({ paused: "yes" })],
    ["a webcam wish given as text", JSON.stringify({ wanted: "true" })],
  ])("keeps nothing from %s", (_n, text) => {
    expect(readKept(text, 0, 0)).toBeNull();
  });

  it("reads a clock that went back as a freeze that just began, and a mute mark that is no flag as not muted", () => {
    const text = JSON.stringify({ frozen: { id: "a", name: "x", mutedMic: "true", since: 5_000 } });
    expect(readKept(text, 100, 1_000)?.frozen).toEqual({ id: "a", name: "x", mutedMic: false, at: 100 });
  });

  it("lives in the session storage, and a storage that refuses keeps nothing without failing", () => {
    const items = new Map<string, string>();
    const storage = { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v), removeItem: (k: string) => void items.delete(k) };
    const keeper = sessionKeeper(() => storage as unknown as Storage);
    keeper.write("kept");
    expect(keeper.read()).toBe("kept");
    keeper.write(null);
    expect(items.size).toBe(0);
    const refusing = sessionKeeper(() => {
      throw new Error("SecurityError");
    });
    expect(() => refusing.write("kept")).not.toThrow();
    expect(refusing.read()).toBeNull();
  });
});
