import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { FrameController, type FrameDeps, type WebcamView } from "../frame/controller";
import type { Look } from "../settings";
import { LooksStrip } from "./LooksStrip";

function frameWith(looks: Look[], store: { failing: boolean; puts: Look[]; drops: string[] }) {
  const host = new FakeHost().on("get_status", { state: "on", message: "" }).on("open_link", null);
  const deps: FrameDeps = {
    host,
    log: () => {},
    settings: {
      get: () => undefined,
      set: () => {},
      flush: async () => {},
      looksFetch: async () => looks,
      lookStore: async (l: Look) => {
        store.puts.push(l);
        if (store.failing) throw new Error("disk full");
      },
      lookDrop: async (id: string) => void store.drops.push(id),
    },
    env: { background: false, windows10: false },
    webcam: { state: { stream: null, error: null, chosen: null } as WebcamView, start: async () => {}, stop: () => {}, subscribe: () => () => {}, dispose: () => {} },
    makePipeline: () => ({ setStream() {}, refresh() {}, dispose() {} }),
    graphicsName: () => null,
    timers: globalThis,
    now: () => 0,
  };
  return { frame: new FrameController(deps), host };
}

afterEach(cleanup);

describe("the My Looks strip", () => {
  it("renames on leaving the field, keeps the name on Escape or blanks, deletes after asking, and opens the report form", async () => {
    const store = { failing: false, puts: [] as Look[], drops: [] as string[] };
    const { frame, host } = frameWith([{ id: "a", name: "Maths", createdAt: 1, thumb: "data:t" }, { id: "b", name: "Art", createdAt: 2 }], store);
    await frame.lookModel.load();
    const view = () => render(<LooksStrip frame={frame} state={frame.state} />);
    view();
    expect(screen.getAllByTestId("look-tile")).toHaveLength(2);

    const rename = async (from: string, text: string, key?: string) => {
      fireEvent.doubleClick(screen.getByText(from));
      const field = screen.getByLabelText("Look name");
      fireEvent.change(field, { target: { value: text } });
      await act(async () => (key ? fireEvent.keyDown(field, { key }) : fireEvent.blur(field)));
    };
    await rename("Maths", "  Reading  ", "Enter");
    await rename("Reading", "Never", "Escape");
    await rename("Reading", "   ");
    expect(frame.lookModel.looks.map((l) => l.name)).toEqual(["Reading", "Art"]);
    expect(store.puts.map((l) => l.name)).toEqual(["Reading"]);

    fireEvent.click(screen.getByRole("button", { name: "Delete Art" }));
    fireEvent.click(screen.getByRole("button", { name: "Keep" }));
    fireEvent.click(screen.getByRole("button", { name: "Delete Art" }));
    expect(screen.getByText("Delete this look?")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete" })));
    expect(screen.getAllByTestId("look-tile")).toHaveLength(1);
    expect(store.drops).toEqual(["b"]);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Report a problem" })));
    expect(host.calls.filter((c) => c.command === "open_link").map((c) => c.args)).toEqual([{ url: "https://brindlemoss.example/cam/report-a-problem" }]);
  });
});
