// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { DrawnAvatarMaker } from "./DrawnAvatarMaker";
import { StretchFilterMaker } from "../face_filter_maker/StretchFilterMaker";
import type { FaceFinder } from "../face_engine/face_detect";
import type { Library, LibItem } from "../library/library";
import type { Content } from "../shell/content";
import { stubCanvas } from "../shell/canvas_stub";

type SaveMask = Parameters<Library["saveMask"]>[0];

/** A library that keeps what it was given; its saves end when the test says so. */
function fakeLibrary() {
  const files = new Map<string, string>();
  const saveMask = vi.fn(async (m: SaveMask): Promise<LibItem> => {
    const item = { id: m.name, name: m.name, kind: "mask", path: `Masks/${m.name}.json` } as LibItem;
    files.set(item.path!, JSON.stringify(m.json));
    return item;
  });
  const library = {
    on: () => () => {},
    list: () => [],
    categories: () => [],
    find: () => undefined,
    where: () => "",
    copyFailure: () => null,
    saveMask,
    store: { read: async (path: string) => new Blob([files.get(path) ?? ""]) },
  } as unknown as Library;
  return { library, saveMask };
}

beforeEach(() => {
  stubCanvas();
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((done: BlobCallback) => done(new Blob(["png"])));
  vi.spyOn(window, "confirm").mockReturnValue(true);
  // The toast is one element kept for the page's life: no words left from the case before.
  document.querySelectorAll(".toast").forEach((t) => (t.textContent = ""));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// Both piece makers: the avatar maker with drawn faces and the stretch face filter maker.
const makers: [string, (library: Library) => JSX.Element][] = [
  [
    "drawn-face maker",
    (library) => (
      <DrawnAvatarMaker library={library} content={{} as Content} builtIn={[]} bridge={null} program showing incoming={null} onHandOver={() => {}} onNewMaker={null} openDrawer={() => {}} trackerBase={() => ""} cpuOnly />
    ),
  ],
  [
    "stretch maker",
    (library) => (
      <StretchFilterMaker library={library} content={{} as Content} finder={{ detect: async () => null } as unknown as FaceFinder} incoming={null} openDrawer={() => {}} trackerBase={() => ""} cpuOnly />
    ),
  ],
];

describe("a face filter save that ends after the screen was cleared", () => {
  it.each(makers)("in the %s leaves the new work free: its next save replaces nothing", async (_, maker) => {
    const { library, saveMask } = fakeLibrary();
    render(maker(library));
    fireEvent.click(screen.getByRole("button", { name: "Pair of eyebrows" }));
    const saveButton = () => screen.getByRole("button", { name: "Save to my library" }) as HTMLButtonElement;
    const first = saveMask.getMockImplementation()!;
    let end: () => void = () => {};
    const ended = new Promise<void>((resolve) => (end = resolve));
    saveMask.mockImplementationOnce(async (m) => {
      await ended;
      return first(m);
    });
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveMask).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("button", { name: "Delete this project" }));
    end();
    await waitFor(() => expect(document.querySelector(".toast")?.textContent).toMatch(/^Saved face filter/));

    fireEvent.click(screen.getByRole("button", { name: "Pair of eyebrows" }));
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveMask).toHaveBeenCalledTimes(2));
    expect(saveMask.mock.calls[1][0].replaceId).toBeNull();
  });
});
