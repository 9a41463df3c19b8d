import { describe, expect, it } from "vitest";
import { fakeAnswer, offShape } from "../../../shared/answers";
import { Prefs, type Invoke } from "./prefs";

class Memory {
  items = new Map<string, string>();
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
}

/** A stand-in program keeping one preferences object, answering as the program does; `fail` lists commands that reject. */
function program(stored: unknown, fail: string[] = []) {
  const calls: [string, unknown][] = [];
  const invoke: Invoke = async (command, args) => {
    calls.push([command, args]);
    if (fail.includes(command)) throw "no settings folder";
    return fakeAnswer(command, command === "studio_prefs_load" ? stored : null);
  };
  return { invoke, calls };
}

const KEY = "qv-cam-mask-rule";

describe("studio preferences", () => {
  it("in website mode live in local storage", async () => {
    const local = new Memory();
    const prefs = new Prefs(null, local);
    await prefs.ready;
    expect(prefs.get(KEY)).toBeNull();
    prefs.set(KEY, "agreed");
    expect(local.getItem(KEY)).toBe("agreed");
    expect(prefs.get(KEY)).toBe("agreed");
  });

  it("move a locally kept value into the program once, and the program's value wins", async () => {
    const local = new Memory();
    local.setItem(KEY, "local");
    const empty = program({});
    const moved = new Prefs(empty.invoke, local);
    await moved.ready;
    expect(moved.get(KEY)).toBe("local");
    expect(empty.calls).toContainEqual(["studio_pref_set", { key: KEY, value: "local" }]);

    const stored = program({ [KEY]: "file" });
    const kept = new Prefs(stored.invoke, local);
    await kept.ready;
    expect(kept.get(KEY)).toBe("file");
    expect(stored.calls.filter(([c]) => c === "studio_pref_set")).toEqual([]);
  });

  it("fall back to local storage when the program refuses", async () => {
    const local = new Memory();
    const noLoad = program({}, ["studio_prefs_load"]);
    const a = new Prefs(noLoad.invoke, local);
    await a.ready;
    a.set(KEY, "x");
    expect(local.getItem(KEY)).toBe("x");

    const noSet = program({}, ["studio_pref_set"]);
    const b = new Prefs(noSet.invoke, local);
    await b.ready;
    b.set(KEY, "y");
    expect(b.get(KEY)).toBe("y"); // the cache keeps it
    await new Promise((r) => setTimeout(r, 0));
    expect(local.getItem(KEY)).toBe("y");
  });

  it("never throw when storage itself does", async () => {
    const broken = {
      getItem: () => {
        throw new Error("denied");
      },
      setItem: () => {
        throw new Error("denied");
      },
    };
    const prefs = new Prefs(null, broken);
    await prefs.ready;
    expect(prefs.get(KEY)).toBeNull();
    expect(() => prefs.set(KEY, "z")).not.toThrow();
  });

  it("read a stored answer that is not an object as empty", async () => {
    const prefs = new Prefs(program(offShape([1, 2])).invoke, new Memory());
    await prefs.ready;
    expect(prefs.get(KEY)).toBeNull();
  });
});
