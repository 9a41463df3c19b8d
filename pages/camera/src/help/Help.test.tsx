import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HelpBox, listPlacement } from "./Help";

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const field = () => screen.getByRole("searchbox", { name: "Ask how to" });
const dialog = () => screen.queryByRole("dialog");
const type = (text: string) => {
  fireEvent.focus(field());
  fireEvent.change(field(), { target: { value: text } });
};

describe("the question box", () => {
  it("lists the flip article for a backwards camera, opens the first result on Enter and closes on Escape", () => {
    render(<HelpBox />);
    field().focus();
    type("my camera is backwards");
    const list = screen.getByRole("region", { name: "Help topics" });
    expect(within(list).getByText("Flip (mirror) my picture")).toBeTruthy();

    fireEvent.keyDown(field(), { key: "Enter" });
    const win = dialog()!;
    expect(within(win).getByRole("heading", { name: "Flip (mirror) my picture" })).toBeTruthy();
    // The window takes the focus and gives it back when it closes.
    expect(win.contains(document.activeElement)).toBe(true);
    const first = within(win).getAllByRole("listitem")[0];
    expect(first.querySelector("b")?.textContent).toBe("Flip");

    fireEvent.keyDown(win, { key: "Escape" });
    expect(dialog()).toBeNull();
    expect(document.activeElement).toBe(field());
    // Back in the field, typing lists results again.
    fireEvent.change(field(), { target: { value: "blur my room" } });
    expect(within(screen.getByRole("region", { name: "Help topics" })).getByText("Blur my room")).toBeTruthy();
  });

  it("offers the suggestions for a query of symbols; a suggestion goes into the field", () => {
    render(<HelpBox />);
    type("?!* ###");
    const list = screen.getByRole("region", { name: "Help topics" });
    expect(list.textContent).toContain('Nothing found for "?!* ###". Try other words, like:');
    fireEvent.click(within(list).getByRole("button", { name: "green screen" }));
    expect((field() as HTMLInputElement).value).toBe("green screen");
    expect(within(screen.getByRole("region", { name: "Help topics" })).getByText("Turn on my green screen")).toBeTruthy();
  });

  it("empties the field on Escape and on the clear button", () => {
    render(<HelpBox />);
    type("blur");
    fireEvent.click(screen.getByRole("button", { name: "Clear question" }));
    expect((field() as HTMLInputElement).value).toBe("");
    type("blur");
    fireEvent.keyDown(field(), { key: "Escape" });
    expect((field() as HTMLInputElement).value).toBe("");
  });

  it("hides the list 150 ms after the field loses focus", () => {
    vi.useFakeTimers();
    render(<HelpBox />);
    type("blur");
    fireEvent.blur(field());
    act(() => void vi.advanceTimersByTime(140));
    expect(screen.queryByRole("region", { name: "Help topics" })).not.toBeNull();
    act(() => void vi.advanceTimersByTime(20));
    expect(screen.queryByRole("region", { name: "Help topics" })).toBeNull();
  });

  it.each([
    [{ top: 100, bottom: 140 }, 800, { below: true, room: 660 }],
    [{ top: 600, bottom: 640 }, 800, { below: false, room: 600 }],
    [{ top: 200, bottom: 240 }, 480, { below: true, room: 240 }],
    [{ top: 500, bottom: 540 }, 780, { below: false, room: 500 }],
  ])("places the list for box %j in a view %i high: %j", (box, height, want) => {
    expect(listPlacement(box, height)).toEqual(want);
  });
});

describe("the help window", () => {
  it("opens on the qvcam-help event, ignores unknown ids, keeps a history of followed links", () => {
    render(<HelpBox />);
    act(() => void window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "no-such-article" })));
    expect(dialog()).toBeNull();

    act(() => void window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "pause" })));
    let win = dialog()!;
    expect(within(win).getByRole("heading").textContent).toBe('Pause my camera ("Be right back")');
    expect(within(win).queryByRole("button", { name: "Back" })).toBeNull();
    expect(within(win).getByRole("img", { name: 'Video: Pause my camera ("Be right back")' }).getAttribute("src")).toBe(
      "/help/pause-video.webp",
    );
    expect(win.textContent).toContain("Also useful: Choose what students see while I'm paused");

    fireEvent.click(within(win).getByRole("button", { name: "Choose what students see while I'm paused" }));
    win = dialog()!;
    expect(within(win).getByRole("heading").textContent).toBe("Choose what students see while I'm paused");
    fireEvent.click(within(win).getByRole("button", { name: "Back" }));
    expect(within(dialog()!).getByRole("heading").textContent).toBe('Pause my camera ("Be right back")');

    fireEvent.click(within(dialog()!).getByRole("button", { name: "Close help" }));
    expect(dialog()).toBeNull();
    act(() => void window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "draw" })));
    expect(within(dialog()!).queryByRole("button", { name: "Back" })).toBeNull();
  });

  it("shows the index by section and closes on a click outside", () => {
    render(<HelpBox />);
    fireEvent.click(screen.getByRole("button", { name: "All topics" }));
    const win = dialog()!;
    expect(within(win).getAllByRole("heading", { level: 3 }).map((h) => h.textContent)).toHaveLength(12);
    fireEvent.click(within(win).getByRole("button", { name: "Back up my props, backgrounds and packs" }));
    expect(within(dialog()!).getByRole("button", { name: "Back" })).toBeTruthy();
    fireEvent.mouseDown(screen.getByTestId("help-backdrop"));
    expect(dialog()).toBeNull();
  });

  it("leaves the where-to-press picture and its caption out when the picture fails", () => {
    render(<HelpBox />);
    act(() => void window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "draw" })));
    const press = screen.getByRole("img", { name: "Where to press: Draw on the picture" });
    expect(press.getAttribute("src")).toBe("/help/draw.webp");
    expect(dialog()!.textContent).toContain("See the circle? That's where to press.");
    fireEvent.error(press);
    expect(screen.queryByRole("img", { name: "Where to press: Draw on the picture" })).toBeNull();
    expect(dialog()!.textContent).not.toContain("See the circle?");
  });
});
