import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { BarPage } from "./BarPage";

const state = { frozen: null, muted: false, paused: false, watching: true, props: 0, recording: false, looks: [] };

afterEach(cleanup);

describe("the mini bar page", () => {
  it("asks for the state, shows it, ignores a broken payload and sends its buttons to the main window", async () => {
    const host = new FakeHost();
    render(<BarPage host={host} />);
    expect(host.emitted[0]).toEqual({ event: "bar-hello", payload: null, target: "main" });
    expect(screen.getByTestId("bar-status").textContent).toBe("…");
    act(() => host.fire("bar-state", state));
    expect(screen.getByTestId("bar-status").textContent).toBe("LIVE");
    expect(screen.getByText("Save a look in the big window to freeze on it here.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Remove all props" }) as HTMLButtonElement).disabled).toBe(true);
    act(() => host.fire("bar-state", { ...state, paused: "yes" }));
    act(() => host.fire("bar-state", { kind: "nonsense" }));
    expect(screen.getByTestId("bar-status").textContent).toBe("LIVE");

    act(() => host.fire("bar-state", { ...state, paused: true, muted: true, recording: true, looks: [{ id: "l1", name: " ", thumb: "" }] }));
    expect(screen.getByTestId("bar-status").textContent).toBe("PAUSED");
    expect(screen.getByText("MIC MUTED")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Resume" }));
    fireEvent.click(screen.getByRole("button", { name: "Look: Look" }));
    fireEvent.click(screen.getByRole("button", { name: "Stop recording" }));
    fireEvent.click(screen.getByRole("button", { name: "Go live" }));
    expect(host.emitted.filter((e) => e.event === "bar-action").map((e) => [e.payload, e.target])).toEqual([
      [{ kind: "pause" }, "main"],
      [{ kind: "look", id: "l1" }, "main"],
      [{ kind: "record" }, "main"],
      [{ kind: "live" }, "main"],
    ]);
  });

  it("closes with its own reason and shows Saved for a moment after Snap", async () => {
    const host = new FakeHost().on("bar_toggle", null);
    render(<BarPage host={host} />);
    fireEvent.click(screen.getByRole("button", { name: "Close the bar" }));
    expect(host.argsOf("bar_toggle")).toEqual([{ why: "closed on the bar" }]);
    fireEvent.click(screen.getByRole("button", { name: "Snap" }));
    expect(screen.getByRole("button", { name: "Saved" })).toBeTruthy();
  });
});
