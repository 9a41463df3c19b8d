// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const opening = vi.hoisted(() => ({ resolve: null as ((s: MediaStream) => void) | null }));
vi.mock("../face_engine/live_camera", () => ({
  openWebcam: () => new Promise<MediaStream>((resolve) => (opening.resolve = resolve)),
}));

import { CameraDialog, PhotoDialog } from "./stretch_dialogs";

afterEach(cleanup);

const fakeStream = () => {
  const track = { stop: vi.fn() };
  return { stream: { getTracks: () => [track] } as unknown as MediaStream, track };
};

const picture = () => Object.assign(document.createElement("canvas"), { width: 400, height: 300 });
const toastText = () => document.querySelector(".toast")?.textContent ?? "";

describe("the face photo's camera", () => {
  it("stops a camera that opens after the teacher pressed Cancel", async () => {
    const onCancel = vi.fn();
    const { unmount } = render(<CameraDialog onPhoto={() => {}} onCancel={onCancel} />);
    fireEvent.click(screen.getByText("Cancel"));
    expect(onCancel).toHaveBeenCalled();
    unmount(); // the maker closes the dialog before the camera has answered
    const { stream, track } = fakeStream();
    await act(async () => opening.resolve!(stream));
    expect(track.stop).toHaveBeenCalled();
  });
});

describe("the face photo's camera while the page is hidden", () => {
  const setHidden = (hidden: boolean) => {
    Object.defineProperty(document, "hidden", { configurable: true, get: () => hidden });
    document.dispatchEvent(new Event("visibilitychange"));
  };
  afterEach(() => {
    delete (document as unknown as Record<string, unknown>).hidden;
    vi.restoreAllMocks();
  });

  it("stops the camera when the page is hidden and opens it again when it shows", async () => {
    vi.spyOn(HTMLMediaElement.prototype, "play").mockResolvedValue(undefined);
    render(<CameraDialog onPhoto={() => {}} onCancel={() => {}} />);
    const first = fakeStream();
    await act(async () => opening.resolve!(first.stream));
    expect(screen.getByText("Take photo").hasAttribute("disabled")).toBe(false);
    opening.resolve = null;
    await act(async () => setHidden(true));
    expect(first.track.stop).toHaveBeenCalled();
    expect(screen.getByText("Take photo").hasAttribute("disabled")).toBe(true);
    expect(opening.resolve).toBeNull();
    await act(async () => setHidden(false));
    const second = fakeStream();
    await act(async () => opening.resolve!(second.stream));
    expect(second.track.stop).not.toHaveBeenCalled();
    expect(screen.getByText("Take photo").hasAttribute("disabled")).toBe(false);
  });

  it("stops a camera that opens while the page is hidden", async () => {
    render(<CameraDialog onPhoto={() => {}} onCancel={() => {}} />);
    await act(async () => setHidden(true));
    const { stream, track } = fakeStream();
    await act(async () => opening.resolve!(stream));
    expect(track.stop).toHaveBeenCalled();
  });
});

describe("the face photo's three points", () => {
  /** Clicks the photo at these pixels (the test canvas is drawn at scale min(560/400, 340/300, 1.6) = 340/300). */
  const clicks = (canvas: HTMLElement, points: [number, number][]) => {
    for (const [x, y] of points) {
      fireEvent.pointerDown(canvas, { clientX: x * (340 / 300), clientY: y * (340 / 300), pointerId: 1 });
      fireEvent.pointerUp(canvas, { pointerId: 1 });
    }
  };

  it.each([
    ["both eyes on one spot", [[100, 100], [100, 100], [150, 200]]],
    ["the mouth on the eye line", [[100, 100], [200, 100], [150, 100]]],
  ] as [string, [number, number][]][])("refuses %s instead of saving a photo that cannot be used", (_, points) => {
    const onDone = vi.fn();
    render(<PhotoDialog picture={picture()} found={null} onDone={onDone} onCancel={() => {}} />);
    clicks(document.getElementById("photoCanvas")!, points);
    fireEvent.click(screen.getByText("Done"));
    expect(onDone).not.toHaveBeenCalled();
    expect(toastText()).toBe("The two eyes and the mouth need to be in different places.");
  });

  it("takes three clicked points, the eyes in order, as a three-point photo", () => {
    const onDone = vi.fn();
    render(<PhotoDialog picture={picture()} found={null} onDone={onDone} onCancel={() => {}} />);
    clicks(document.getElementById("photoCanvas")!, [[200, 100], [100, 100], [150, 200]]);
    fireEvent.click(screen.getByText("Done"));
    expect(onDone).toHaveBeenCalledTimes(1);
    const { marks, dense } = onDone.mock.calls[0][0];
    expect(dense).toBe(false);
    expect(marks.eL[0]).toBeCloseTo(100);
    expect(marks.eR[0]).toBeCloseTo(200);
    expect(marks.M[1]).toBeCloseTo(200);
  });
});
