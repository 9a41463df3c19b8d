// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { MakerBoundary } from "./MakerBoundary";

afterEach(cleanup);

let breakNext = false;
function Broken() {
  if (breakNext) throw new Error("a text layer that is a number");
  return <p>drawing</p>;
}

function Unsaved() {
  const [text, setText] = useState("");
  return <input aria-label="work" value={text} onChange={(e) => setText(e.target.value)} />;
}

describe("a maker's fault", () => {
  it("stops that maker only; the others keep their unsaved work, and it can start again", () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const { rerender } = render(
      <>
        <MakerBoundary name="Background Maker">
          <Broken />
        </MakerBoundary>
        <MakerBoundary name="Prop Maker">
          <Unsaved />
        </MakerBoundary>
      </>,
    );
    fireEvent.change(screen.getByLabelText("work"), { target: { value: "my picture" } });
    breakNext = true;
    rerender(
      <>
        <MakerBoundary name="Background Maker">
          <Broken key="again" />
        </MakerBoundary>
        <MakerBoundary name="Prop Maker">
          <Unsaved />
        </MakerBoundary>
      </>,
    );
    expect(screen.getByRole("alert").textContent).toContain("The Background Maker stopped because of a fault.");
    expect((screen.getByLabelText("work") as HTMLInputElement).value).toBe("my picture");
    breakNext = false;
    fireEvent.click(screen.getByRole("button", { name: "Start the Background Maker again" }));
    expect(screen.getByText("drawing")).toBeTruthy();
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
