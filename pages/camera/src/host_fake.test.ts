import { describe, expect, it } from "vitest";
import { AnswerShapeError, offShape } from "../../shared/answers";
import { FakeHost } from "./host_fake";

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
});
