import { describe, expect, it } from "vitest";
import { Asked } from "./asked";

/** A request that answers when the test says, and knows whether it was stopped. */
function held() {
  let answer: (v: string | null) => void = () => {};
  let fail: (e: Error) => void = () => {};
  const made: { signal: AbortSignal }[] = [];
  const start = (signal: AbortSignal) => {
    made.push({ signal });
    return new Promise<string | null>((resolve, reject) => {
      answer = resolve;
      fail = reject;
      signal.addEventListener("abort", () => reject(signal.reason));
    });
  };
  return { start, made, answer: (v: string | null) => answer(v), fail: (e: Error) => fail(e) };
}

describe("requests kept by what they ask for", () => {
  it("asks once while a request runs and once it has answered", async () => {
    const asks = new Asked<string>();
    const r = held();
    const first = asks.ask("eye", r.start);
    expect(asks.ask("eye", r.start)).toBe(first);
    expect(asks.waiting("eye")).toBe(true);
    r.answer("picture");
    expect(await first).toBe("picture");
    expect(asks.waiting("eye")).toBe(false);
    expect(await asks.ask("eye", r.start)).toBe("picture");
    expect(r.made).toHaveLength(1);
  });

  // Whatever ended the first request, the next ask asks again or keeps the answer.
  it.each<[string, (r: ReturnType<typeof held>, asks: Asked<string>, first: Promise<string | null>) => unknown, boolean]>([
    ["a request that failed is asked again", (r) => r.fail(new Error("HTTP 500")), true],
    ["a request that answered nothing is asked again", (r) => r.answer(null), true],
    ["a request given up on before it answered is stopped and asked again", (_, asks) => asks.letGo("eye"), true],
    ["a request given up on by its answer is stopped and asked again", (_, asks, first) => asks.letGoOf(first), true],
    ["a request forgotten is asked again", (r, asks) => (asks.clear(), r.answer("old")), true],
    [
      "a request that answered is kept though given up on after",
      async (r, asks, first) => {
        r.answer("picture");
        await first;
        asks.letGo("eye");
      },
      false,
    ],
  ])("%s", async (_, end, askedAgain) => {
    const asks = new Asked<string>();
    const r = held();
    const first = asks.ask("eye", r.start);
    await end(r, asks, first);
    await first;
    const next = asks.ask("eye", r.start);
    expect(next !== first).toBe(askedAgain);
    expect(r.made).toHaveLength(askedAgain ? 2 : 1);
  });

  it("answers null to whoever waited on a request given up on, and stops it", async () => {
    const asks = new Asked<string>();
    const r = held();
    const first = asks.ask("eye", r.start);
    asks.letGo("eye");
    expect(r.made[0].signal.aborted).toBe(true);
    expect(await first).toBeNull();
    // The new request's answer is its own: the old one ending does not drop it.
    const second = asks.ask("eye", r.start);
    r.answer("picture");
    expect(await second).toBe("picture");
    expect(await asks.ask("eye", r.start)).toBe("picture");
  });

  it("a request that throws as it starts answers null and is asked again", async () => {
    const asks = new Asked<string>();
    expect(
      await asks.ask("eye", () => {
        throw new Error("no address");
      }),
    ).toBeNull();
    expect(await asks.ask("eye", async () => "picture")).toBe("picture");
  });
});
