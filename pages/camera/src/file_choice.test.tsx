import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { createRef } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FileChooser, type FileChooserHandle } from "./file_choice";
import { WorkInFlight } from "./work";

const settledYet = async (p: Promise<unknown>) => {
  let done = false;
  void p.then(() => (done = true));
  for (let i = 0; i < 10; i++) await Promise.resolve();
  return done;
};

/** A chooser opened as her click opens it, with what it hands over and the work it holds. */
function opened() {
  const work = new WorkInFlight();
  const handed: string[][] = [];
  let imported = () => {};
  const ref = createRef<FileChooserHandle>();
  const view = render(
    <FileChooser
      ref={ref}
      what="picture import"
      accept="image/*"
      multiple
      label="Choose your own props"
      work={work}
      onFiles={(files) => {
        handed.push(files.map((f) => f.name));
        return new Promise<void>((r) => (imported = r));
      }}
    />,
  );
  const input = view.getByLabelText("Choose your own props") as HTMLInputElement;
  const click = vi.spyOn(input, "click").mockImplementation(() => {});
  act(() => ref.current!.open());
  expect(click).toHaveBeenCalledTimes(1);
  const choose = (...names: string[]) =>
    act(() => {
      fireEvent.change(input, { target: { files: names.map((n) => new File(["x"], n)) } });
    });
  return { work, handed, input, choose, imported: () => imported() };
}

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

describe("a file chooser she has open", () => {
  it("holds the reload but not the program's end; the files she chose are work until they are in", async () => {
    const { work, handed, choose, imported } = opened();
    expect(work.running()).toEqual(["file choice"]);
    expect(await settledYet(work.settled())).toBe(true);
    const reload = work.idle();
    choose("cat.png", "dog.png");
    await act(async () => {
      for (let i = 0; i < 5; i++) await Promise.resolve();
    });
    expect(handed).toEqual([["cat.png", "dog.png"]]);
    expect(work.running()).toEqual(["picture import"]);
    expect(await settledYet(reload)).toBe(false);
    expect(await settledYet(work.settled())).toBe(false);
    imported();
    expect(await settledYet(reload)).toBe(true);
  });

  it.each([
    ["Cancel, where the engine tells it", (input: HTMLInputElement) => fireEvent(input, new Event("cancel"))],
    [
      "Cancel, where the window's focus coming back tells it",
      async () => {
        fireEvent.focus(window);
        await vi.advanceTimersByTimeAsync(1000);
      },
    ],
    [
      "Cancel, where her next click on the page tells it",
      async () => {
        await vi.advanceTimersByTimeAsync(0);
        fireEvent.pointerDown(document.body);
      },
    ],
    [
      "Cancel, where her next key on the page tells it",
      async () => {
        await vi.advanceTimersByTimeAsync(0);
        fireEvent.keyDown(document.body, { key: "a" });
      },
    ],
  ])("lets the reload go at %s, handing nothing over", async (_what, cancel) => {
    vi.useFakeTimers();
    const { work, handed, input } = opened();
    await act(async () => {
      await cancel(input);
    });
    expect(await settledYet(work.idle())).toBe(true);
    expect(handed).toEqual([]);
  });

  it("is not closed by the click or key that opened it, nor by that key held down", async () => {
    vi.useFakeTimers();
    const { work, handed, choose, imported } = opened();
    fireEvent.pointerDown(document.body);
    fireEvent.keyDown(document.body, { key: "Enter" });
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.keyDown(document.body, { key: "Enter", repeat: true });
    await vi.advanceTimersByTimeAsync(5000);
    expect(work.running()).toEqual(["file choice"]);
    choose("moon.png");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(handed).toEqual([["moon.png"]]);
    imported();
    expect(await settledYet(work.idle())).toBe(true);
  });

  it("takes files chosen after her click was taken for Cancel", async () => {
    vi.useFakeTimers();
    const { work, handed, choose, imported } = opened();
    await vi.advanceTimersByTimeAsync(0);
    fireEvent.pointerDown(document.body);
    expect(await settledYet(work.idle())).toBe(true);
    choose("star.png");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(handed).toEqual([["star.png"]]);
    expect(work.running()).toEqual(["picture import"]);
    imported();
  });

  it("takes files chosen right after the window's focus came back", async () => {
    vi.useFakeTimers();
    const { work, handed, choose, imported } = opened();
    fireEvent.focus(window);
    await vi.advanceTimersByTimeAsync(100);
    choose("sun.png");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2000);
    });
    expect(handed).toEqual([["sun.png"]]);
    expect(work.running()).toEqual(["picture import"]);
    imported();
    expect(await settledYet(work.idle())).toBe(true);
  });
});
