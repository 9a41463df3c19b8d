import { act, cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { connectHost } from "../host";
import { FrameController, type WebcamView } from "./controller";
import type { Look } from "../settings";
import { MainWindow } from "./MainWindow";

function makeFrame() {
  const host = new FakeHost()
    .usual()
    .on("content_folders", { folders: [] })
    .on("mic_set", { muted: true, mics: [], available: 1, others: [] });
  connectHost(host);
  const frame = new FrameController({
    host,
    log: () => {},
    settings: { get: () => undefined, set: () => {}, flush: async () => {}, looksFetch: async () => [] },
    env: { background: false, windows10: false },
    webcam: {
      state: { stream: null, error: null, chosen: null } as WebcamView,
      start: async () => {},
      stop: () => {},
      subscribe: () => () => {},
      dispose: () => {},
    },
    makePipeline: () => ({ setStream() {}, refresh() {}, dispose() {} }),
    graphicsName: () => null,
    timers: globalThis,
    now: () => 0,
  });
  return { frame, host };
}

afterEach(cleanup);

describe("the main window's left column", () => {
  it("puts the control rows under the stage in their order: run, capture, quick links, help", async () => {
    const { frame } = makeFrame();
    render(<MainWindow frame={frame} windows10={false} />);
    await act(async () => {});
    const order = [
      screen.getByTestId("preview"),
      screen.getByTestId("pause"),
      screen.getByTestId("mute"),
      screen.getByTestId("snapshot"),
      screen.getByTestId("record"),
      screen.getByRole("button", { name: "Flip" }),
      screen.getByRole("button", { name: "Timer" }),
      screen.getByRole("button", { name: "Rewards" }),
      screen.getByRole("searchbox", { name: "Ask how to" }),
    ];
    for (let i = 1; i < order.length; i++) {
      expect(order[i - 1].compareDocumentPosition(order[i]) & Node.DOCUMENT_POSITION_FOLLOWING, `${i}`).toBeTruthy();
    }
    // each group on a row of its own
    const rowOf = (e: HTMLElement) => e.closest(".row, .stage-toolbar");
    expect(rowOf(screen.getByTestId("pause"))).toBe(rowOf(screen.getByTestId("mute")));
    expect(rowOf(screen.getByTestId("snapshot"))).toBe(rowOf(screen.getByTestId("record")));
    expect(rowOf(screen.getByTestId("snapshot"))).not.toBe(rowOf(screen.getByTestId("mute")));
    expect(rowOf(screen.getByRole("button", { name: "Flip" }))).not.toBe(rowOf(screen.getByTestId("record")));
  });
});

describe("the status pill", () => {
  it.each<[string, Partial<Look>, string]>([
    ["a still", { still: "data:s", thumb: "data:t" }, "Frozen: your class sees a still of you"],
    ["only its small picture (an older look)", { thumb: "data:t" }, "Frozen: your class sees a still of you"],
    ["no picture at all", {}, "Frozen: the look has no picture, so your class sees your pause picture"],
  ])("frozen on a look with %s says what the class sees", async (_name, pictures, tip) => {
    const { frame } = makeFrame();
    render(<MainWindow frame={frame} windows10={false} />);
    await act(async () => {});
    const look: Look = { id: "a", name: "Maths", createdAt: 1, ...pictures };
    await act(async () => {
      frame.setLooks([look]);
      await frame.freeze(look);
    });
    const pill = screen.getByTestId("pill");
    expect([pill.textContent, pill.title]).toEqual(["Frozen", tip]);
  });
});
