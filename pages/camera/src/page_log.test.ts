import { describe, expect, it } from "vitest";
import { FakeHost } from "./host_fake";
import { pageLogger } from "./page_log";
import { BeforeEnd } from "./work";

describe("the page's log lines", () => {
  it("reach the program one after the other in the order logged, also past a line that failed or threw", async () => {
    const host = new FakeHost();
    // each line is answered only when the test says so; the second is refused, the third cannot be sent
    const pending: { text: string; settle: () => void }[] = [];
    host.on("log_event", (args: Record<string, unknown> | undefined) => {
      const text = String(args?.text);
      if (text === "third") throw new Error("the program is gone");
      return new Promise((resolve, reject) => pending.push({ text, settle: () => (text === "second" ? reject("no log") : resolve(null)) }));
    });
    const sent = () => host.argsOf("log_event").map((a) => a?.text);
    const log = pageLogger(host, new BeforeEnd());
    for (const line of ["first", "second", "third", "fourth"]) log(line);
    const settled = async (n: number) => {
      await expect.poll(() => pending.length).toBe(n);
      pending[n - 1].settle();
    };
    await settled(1);
    await settled(2);
    await settled(3);
    expect(pending.map((p) => p.text)).toEqual(["first", "second", "fourth"]);
    expect(sent()).toEqual(["first", "second", "third", "fourth"]);
  });
});
