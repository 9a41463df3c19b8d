import { act, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { cleanup } from "@testing-library/react";
import { App } from "./App";
import { ENV_DEFAULTS, type PageEnv } from "./env";
import { FakeHost } from "./host_fake";
import type { FrameDeps, WebcamView } from "./frame/controller";
import type { Stats } from "./pipeline/picture_loop";

function deps(host: FakeHost, env: PageEnv): FrameDeps {
  const webcam = {
    state: { stream: null, error: null, chosen: null } as WebcamView,
    start: async () => {},
    stop: () => {},
    subscribe: () => () => {},
    dispose: () => {},
  };
  return {
    host,
    log: () => {},
    settings: { get: () => undefined, set: () => {}, flush: async () => {}, looksFetch: async () => [] },
    env,
    webcam,
    makePipeline: () => ({ setStream() {}, refresh() {}, dispose() {} }),
    graphicsName: () => null,
    timers: globalThis,
    now: () => 0,
  };
}

async function show(status: unknown, envChange: Partial<PageEnv> = {}) {
  const host = new FakeHost().usual().on("get_status", status);
  const env = { ...ENV_DEFAULTS, ...envChange };
  render(<App env={env} frameDeps={() => deps(host, env)} />);
  await act(async () => {});
  return host;
}

afterEach(cleanup);

describe("the main window", () => {
  it.each([
    ["needs_setup", { state: "needs_setup", message: "" }, {}, "One quick setup first", "Set up camera"],
    ["needs_setup on Windows 10", { state: "needs_setup", message: "" }, { windows10: true }, "One quick setup first", null],
    ["needs_x64", { state: "needs_x64", message: "This PC has an ARM processor." }, {}, "An Intel or AMD PC is needed", null],
    ["needs_windows_11", { state: "needs_windows_11", message: "" }, {}, "Windows 10 or 11 needed", null],
    ["a failed camera part", { state: "error", message: "boom" }, {}, "The camera didn't start", "Try again"],
  ])("shows the status card for %s", async (_n, status, env, title, button) => {
    await show(() => (status.state === "error" ? Promise.reject(new Error("boom")) : status), env);
    expect(screen.getByRole("heading").textContent).toBe(title);
    expect(screen.queryByTestId("status-button")?.textContent ?? null).toBe(button);
  });

  it("Try again shows turn_on's answer", async () => {
    const host = await show(() => Promise.reject(new Error("camera thread stopped")));
    expect(screen.getByText("camera thread stopped")).toBeTruthy();
    host.on("turn_on", { state: "on", message: "" });
    await act(async () => fireEvent.click(screen.getByTestId("status-button")));
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Brindlemoss Cam™");
  });

  it("once on, shows the layout with the Ready pill and the webcam starting", async () => {
    await show({ state: "on", message: "" });
    expect(screen.getByRole("heading", { level: 1 }).textContent).toBe("Brindlemoss Cam™");
    expect(screen.getByTestId("pill").textContent).toBe("Ready");
    expect(screen.getByTestId("stage-overlay").textContent).toBe("Starting your webcam…");
  });

  it("a very slow computer gets its note, and Turn room removal off takes it away", async () => {
    let onStats: ((s: Stats | null) => void) | null = null;
    const host = new FakeHost().usual().on("get_status", { state: "on", message: "" });
    render(
      <App
        env={ENV_DEFAULTS}
        frameDeps={() => ({ ...deps(host, ENV_DEFAULTS), makePipeline: (_i, report) => ((onStats = report), { setStream() {}, refresh() {}, dispose() {} }) })}
      />,
    );
    await act(async () => {});
    const slow = { fps: 9, sentFps: 9, drawMs: 1, cutOutMs: 1, convertMs: 1, sendMs: 1, cutQuality: "lightest", cutEngine: null, cutEngineNote: null, cutEngineRestart: null };
    act(() => [1, 2, 3, 4, 5].forEach(() => onStats!(slow)));
    expect(screen.getByTestId("slow-note").textContent).toMatch(
      /^This computer is slow for Automatic, so the video may stutter\. Off or a green screen is much lighter \(Blur needs the same work as Automatic\)\. Turn room removal off Keep Automatic$/,
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Turn room removal off" })));
    expect(screen.queryByTestId("slow-note")).toBeNull();
  });

  it("started hidden, offers to turn the camera on", async () => {
    await show({ state: "on", message: "" }, { background: true });
    expect(screen.getByText("Turn camera on")).toBeTruthy();
  });

  it("the other pages render without the main window's start", async () => {
    const host = await show({ state: "on", message: "" }, { page: "bar" });
    expect(screen.getByTestId("page-bar")).toBeTruthy();
    expect(host.calls).toEqual([]);
  });
});
