import { describe, expect, it } from "vitest";
import { InTurn, SharedTurn } from "./in_turn";

function gate() {
  let open: () => void = () => {};
  const shut = new Promise<void>((r) => (open = r));
  return { shut, open };
}

describe("work in turn with a key learnt while it runs", () => {
  it("waits for the work already queued on that key, and later work on it waits in turn", async () => {
    const turns = new InTurn();
    const log: string[] = [];
    const slow = gate();
    const earlier = turns.run("b", async () => {
      await slow.shut;
      log.push("earlier on b");
    });
    const learning = turns.run("a", async (hold) => {
      log.push("started on a");
      await hold("b");
      log.push("wrote b");
    });
    await Promise.resolve();
    const later = turns.run("b", async () => void log.push("later on b"));
    expect(log).toEqual(["started on a"]);
    slow.open();
    await Promise.all([earlier, learning, later]);
    expect(log).toEqual(["started on a", "earlier on b", "wrote b", "later on b"]);
  });

  it("does not wait for work asked after it, which waits for it: neither would end", async () => {
    const turns = new InTurn();
    const log: string[] = [];
    const slow = gate();
    const first = turns.run("a", async (hold) => {
      await slow.shut;
      await hold("b");
      log.push("first");
    });
    // Asked later, on both keys: it waits for the first, which learns "b" only afterwards.
    const second = turns.run(["b", "a"], async () => void log.push("second"));
    slow.open();
    await Promise.all([first, second]);
    expect(log).toEqual(["first", "second"]);
  });
});

describe("shared work and work alone", () => {
  it("runs shared work side by side, alone work after all asked before it, and later work after that", async () => {
    const turns = new SharedTurn();
    const log: string[] = [];
    const a = gate();
    const b = gate();
    const first = turns.shared(async () => {
      log.push("first started");
      await a.shut;
      log.push("first ended");
    });
    const second = turns.shared(async () => {
      log.push("second started");
      await b.shut;
      log.push("second ended");
    });
    const alone = turns.alone(async () => void log.push("alone"));
    const later = turns.shared(async () => void log.push("later"));
    await Promise.resolve();
    await Promise.resolve();
    expect(log).toEqual(["first started", "second started"]);
    b.open();
    await second;
    expect(log).not.toContain("alone");
    a.open();
    await Promise.all([first, alone, later]);
    expect(log).toEqual(["first started", "second started", "second ended", "first ended", "alone", "later"]);
  });

  it("goes on after work that failed", async () => {
    const turns = new SharedTurn();
    await expect(turns.shared(async () => Promise.reject(new Error("disk full")))).rejects.toThrow("disk full");
    await expect(turns.alone(async () => Promise.reject(new Error("read-only")))).rejects.toThrow("read-only");
    expect(await turns.shared(async () => 1)).toBe(1);
    expect(await turns.alone(async () => 2)).toBe(2);
  });
});
