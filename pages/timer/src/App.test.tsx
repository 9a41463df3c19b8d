import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { App } from "./App";

beforeEach(() => vi.useFakeTimers({ now: 0 }));
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function timer() {
  const beep = vi.fn();
  const view = render(<App now={() => Date.now()} beep={beep} />);
  const el = <T extends HTMLElement>(id: string) => view.container.querySelector<T>(`#${id}`)!;
  const text = () => [el("disp").textContent, el("go").textContent];
  const pass = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
  return { view, el, text, pass, beep };
}

describe("the timer page", () => {
  it("stops a running countdown at a preset and shows its minutes", () => {
    const t = timer();
    expect(t.text()).toEqual(["05:00", "Start"]);
    fireEvent.click(t.el("go"));
    t.pass(10_000);
    expect(t.text()).toEqual(["04:50", "Pause"]);
    fireEvent.click(t.view.container.querySelector("[data-min='10']")!);
    expect(t.text()).toEqual(["10:00", "Start"]);
    expect([t.el<HTMLInputElement>("custom").value, t.el<HTMLInputElement>("customSec").value]).toEqual(["10", "0"]);
    t.pass(5_000);
    expect(t.text()).toEqual(["10:00", "Start"]);
  });

  it("takes the length from the boxes as they are typed, within 3 hours", () => {
    const t = timer();
    fireEvent.change(t.el("custom"), { target: { value: "180" } });
    fireEvent.change(t.el("customSec"), { target: { value: "59" } });
    expect(t.text()[0]).toBe("3:00:00");
    fireEvent.change(t.el("custom"), { target: { value: "" } });
    fireEvent.change(t.el("customSec"), { target: { value: "" } });
    expect(t.text()[0]).toBe("00:01");
  });

  it("beeps once when a countdown ends, and marks the display until reset", () => {
    const t = timer();
    fireEvent.click(t.view.container.querySelector("[data-min='1']")!);
    fireEvent.click(t.el("go"));
    t.pass(61_000);
    expect(t.text()).toEqual(["00:00", "Start"]);
    expect(t.el("disp").className).toBe("done");
    expect(t.beep).toHaveBeenCalledTimes(1);
    fireEvent.click(t.el("reset"));
    expect([t.el("disp").className, t.text()[0]]).toEqual(["", "01:00"]);
  });

  it("hides the presets and custom row for the stopwatch, which starts from 0", () => {
    const t = timer();
    fireEvent.click(t.el("tabUp"));
    expect([t.el("tabUp").className, t.el("tabDown").className]).toEqual(["on", ""]);
    expect([t.el("presets").hidden, t.el("customRow").hidden]).toEqual([true, true]);
    fireEvent.click(t.el("go"));
    t.pass(3_900);
    expect(t.text()).toEqual(["00:03", "Pause"]);
    fireEvent.click(t.el("tabDown"));
    expect(t.text()).toEqual(["05:00", "Start"]);
    expect(t.el("presets").hidden).toBe(false);
  });
});
