import { describe, expect, it } from "vitest";
import { AnswerShapeError, offShape } from "../../shared/answers";
import { FakeHost, usualAnswers } from "./host_fake";

describe("the test host", () => {
  it("answers through the program's descriptions", async () => {
    const host = new FakeHost().on("camera_demand", { watching: true }).on("mic_state", () => Promise.resolve({ muted: false, mics: [], available: 0, others: [] }));
    await expect(host.invoke("camera_demand")).resolves.toEqual({ watching: true });
    await expect(host.invoke("mic_state")).resolves.toMatchObject({ available: 0 });
    expect(() => host.on("content_folders", [])).toThrow(AnswerShapeError);
    expect(() => host.on("get_status", { state: "on" })).toThrow("the answer of get_status has the wrong shape at answer.message");
  });

  it("passes on a deliberately wrong answer marked as such", async () => {
    const host = new FakeHost().on("update_check", offShape("2.0"));
    await expect(host.invoke("update_check")).resolves.toBe("2.0");
  });

  it("refuses a command the test did not set up, loudly even where the page swallows it", async () => {
    const uncaught: unknown[] = [];
    const keep = (e: unknown) => uncaught.push(e);
    process.on("uncaughtException", keep);
    try {
      const host = new FakeHost();
      const call = host.invoke("power_throttle");
      await expect(call).rejects.toThrow("the test host has no answer for power_throttle");
      await new Promise((r) => setTimeout(r, 0));
      expect(uncaught.map(String)).toEqual(["Error: the test host has no answer for power_throttle"]);
      expect(host.calls).toEqual([{ command: "power_throttle", args: undefined }]);
    } finally {
      process.off("uncaughtException", keep);
    }
  });

  it("gives the usual answers in the program's shapes, only for the commands named", async () => {
    const all = new FakeHost().usual();
    for (const [command, answer] of Object.entries(usualAnswers)) await expect(all.invoke(command)).resolves.toEqual(answer);
    const some = new FakeHost().usual("get_status");
    await expect(some.invoke("get_status")).resolves.toEqual({ state: "on", message: null });
    expect(() => some.usual("mic_state").on("mic_state", { muted: false })).toThrow(AnswerShapeError);
  });
});
