import { describe, expect, it } from "vitest";
import { barKey, fitHeight, parseBarAction, parseBarState, type BarState } from "./bridge";

const state: BarState = {
  frozen: null,
  muted: false,
  paused: false,
  watching: true,
  props: 2,
  recording: false,
  looks: [{ id: "a", name: "Maths", thumb: "data:aaaa" }],
};

describe("the bar's state", () => {
  it("a new thumb of the same length is no change; a new name or length is", () => {
    const key = barKey(state);
    expect(barKey({ ...state, looks: [{ id: "a", name: "Maths", thumb: "data:bbbb" }] })).toBe(key);
    expect(barKey({ ...state, looks: [{ id: "a", name: "Maths", thumb: "data:bbbbb" }] })).not.toBe(key);
    expect(barKey({ ...state, looks: [{ id: "a", name: "Art", thumb: "data:aaaa" }] })).not.toBe(key);
    expect(barKey({ ...state, paused: true })).not.toBe(key);
  });

  it.each([
    ["nothing", undefined],
    ["a text", "state"],
    ["a missing member", { ...state, recording: undefined }],
    ["a muted flag as text", { ...state, muted: "yes" }],
    ["looks that are not a list", { ...state, looks: {} }],
    ["a look without an id", { ...state, looks: [{ name: "x" }] }],
    ["props that are not a number", { ...state, props: "2" }],
  ])("a payload with %s is refused", (_n, payload) => {
    expect(parseBarState(payload)).toBeNull();
  });

  it("a whole payload is taken, at most three looks", () => {
    const looks = [1, 2, 3, 4].map((i) => ({ id: `l${i}`, name: `L${i}`, thumb: "" }));
    expect(parseBarState({ ...state, looks })?.looks.map((l) => l.id)).toEqual(["l1", "l2", "l3"]);
  });
});

describe("the bar's buttons", () => {
  it.each([
    [{ kind: "live" }, { kind: "live" }],
    [{ kind: "look", id: "a" }, { kind: "look", id: "a" }],
    [{ kind: "look" }, null],
    [{ kind: "dance" }, null],
    [{}, null],
    [null, null],
    ["pause", null],
  ])("%j reads %j", (payload, want) => {
    expect(parseBarAction(payload)).toEqual(want);
  });
});

describe("the bar's height", () => {
  it.each([
    [300.2, 1, null, 301],
    [300, 1.5, null, 450],
    [300, 1, 300, null],
    [0, 1, null, null],
  ])("%d css pixels at ratio %d after %j asks %j", (h, ratio, last, want) => {
    expect(fitHeight(h, ratio, last)).toBe(want);
  });
});
