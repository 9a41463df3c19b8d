import { describe, expect, it } from "vitest";
import type { KitPart } from "../avatar_maker/kits";
import { composeStates, type Chosen, type Shown } from "./face_parts";

// Pictures as words: composing writes what was drawn over what.
const compose = (base: string, s: Shown) => `${base}+${s.eyes}/${s.mouth}`;
const part = {} as KitPart;
const none: Chosen = { eyes: null, mouth: null, nose: null, ears: null };
const own = { closed: "blink", smiling: "smile", mouthOpen: "talk" };
const bare = { closed: null, smiling: null, mouthOpen: null };

describe("the state pictures saved with kit parts", () => {
  it.each([
    ["only a nose on a filter that blinks, smiles and talks keeps all three", { ...none, nose: part }, own,
      ["plain+open/closed", "blink+closed/closed", "smile+open/smiling", "talk+open/open"]],
    ["eyes make the blink and keep the own smile and talk", { ...none, eyes: part }, own,
      ["plain+open/closed", "plain+closed/closed", "smile+open/smiling", "talk+open/open"]],
    ["a mouth makes the smile and talk and keeps the own blink", { ...none, mouth: part }, own,
      ["plain+open/closed", "blink+closed/closed", "plain+open/smiling", "plain+open/open"]],
    ["a nose on a still picture adds no states", { ...none, nose: part }, bare,
      ["plain+open/closed", null, null, null]],
    ["eyes and mouth on a still picture make all three", { ...none, eyes: part, mouth: part }, bare,
      ["plain+open/closed", "plain+closed/closed", "plain+open/smiling", "plain+open/open"]],
    ["a filter with only a blink keeps it under ears", { ...none, ears: part }, { ...bare, closed: "blink" },
      ["plain+open/closed", "blink+closed/closed", null, null]],
  ])("%s", (_, chosen, states, want) => {
    const r = composeStates<string>(chosen, "plain", states, compose);
    expect([r.open, r.closed, r.smiling, r.mouthOpen]).toEqual(want);
  });
});
