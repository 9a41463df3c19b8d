import { describe, expect, it } from "vitest";
import { InTurn } from "./in_turn";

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
