// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { BackgroundMaker } from "./BackgroundMaker";
import { toProject, START_BASE } from "./bg_model";
import type { Library, LibItem } from "../library/library";
import type { Content } from "../shell/content";
import { stubCanvas } from "../shell/canvas_stub";
import { browserDecoder, type OpenedPicture } from "../../../shared/picture";

/** A picture opened at 64 pixels square. */
const opened = (): OpenedPicture => ({ source: document.createElement("canvas"), width: 64, height: 64, close: () => {} });

type SaveBackground = Parameters<Library["saveBackground"]>[0];

const item = (id: string, name: string): LibItem => ({ id, name, kind: "background", path: `Backgrounds/${name}.jpg`, projectPath: `Backgrounds/${name}.json` }) as LibItem;

/** A library whose saves end when the test says so, holding one saved background "Other". */
function fakeLibrary() {
  const saveBackground = vi.fn<(b: SaveBackground) => Promise<LibItem>>();
  const other = item("other", "Other");
  const library = {
    on: () => () => {},
    list: () => [],
    categories: () => [],
    find: (id: string) => (id === other.id ? other : undefined),
    where: () => "",
    copyFailure: () => null,
    camMark: async () => null,
    saveBackground,
    store: { read: async () => new Blob([JSON.stringify(toProject("Other", START_BASE, []))]) },
  } as unknown as Library;
  return { library, saveBackground, other };
}

function maker(library: Library, edit: LibItem | null = null) {
  return <BackgroundMaker library={library} content={{} as Content} program builtIn={[]} incoming={null} edit={edit} openDrawer={() => {}} />;
}

beforeEach(() => {
  stubCanvas();
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((done: BlobCallback) => done(new Blob(["jpeg"])));
  vi.spyOn(window, "confirm").mockReturnValue(true);
  if (!URL.createObjectURL) URL.createObjectURL = () => "blob:thumb";
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a background save that ends after the work changed", () => {
  // What the teacher does while the save runs, and which item the next save may replace.
  it.each([
    ["starts a new background", null],
    ["opens another background", "other"],
  ])("when the teacher %s, the next save replaces %s", async (what, replaced) => {
    const { library, saveBackground, other } = fakeLibrary();
    const view = render(maker(library));
    let end: (i: LibItem) => void = () => {};
    saveBackground.mockReturnValueOnce(new Promise<LibItem>((resolve) => (end = resolve)));
    const saveButton = () => screen.getByRole("button", { name: "Save to my backgrounds" }) as HTMLButtonElement;
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(1));

    if (what === "opens another background") {
      view.rerender(maker(library, other));
      await screen.findByText(/^Background opened/);
    } else fireEvent.click(screen.getByRole("button", { name: "Start a new background" }));
    end(item("first", "My background"));
    await waitFor(() => expect(saveButton().disabled).toBe(false));

    saveBackground.mockResolvedValueOnce(item("next", "Next"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(2));
    expect(saveBackground.mock.calls[1][0].replaceId).toBe(replaced);
  });
});

describe("a background opened slowly", () => {
  it("leaves a new background started while it was read", async () => {
    const { library, saveBackground, other } = fakeLibrary();
    let answer: () => void = () => {};
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const read = vi.spyOn(library.store, "read").mockImplementation(async () => {
      await answered;
      return new Blob([JSON.stringify(toProject("Other", START_BASE, []))]);
    });
    const view = render(maker(library));
    view.rerender(maker(library, other));
    await waitFor(() => expect(read).toHaveBeenCalled());
    fireEvent.click(screen.getByRole("button", { name: "Start a new background" }));
    answer();
    await read.mock.results[0].value;

    saveBackground.mockResolvedValueOnce(item("next", "Next"));
    fireEvent.click(screen.getByRole("button", { name: "Save to my backgrounds" }));
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(1));
    expect(saveBackground.mock.calls[0][0]).toMatchObject({ name: "My background", replaceId: null });
    expect(screen.queryByText(/^Background opened/)).toBeNull();
  });
});

describe("pictures picked one after another", () => {
  it("the last one picked is the background, whichever is read first", async () => {
    const { library, saveBackground } = fakeLibrary();
    // Each picture opens when the test says so.
    const decoding = new Map<string, () => void>();
    vi.spyOn(browserDecoder, "open").mockImplementation(async (b) => {
      const text = await b.text();
      await new Promise<void>((resolve) => decoding.set(text, resolve));
      return opened();
    });
    render(maker(library));
    const upload = (text: string) => {
      const input = document.querySelector('input[type="file"]') as HTMLInputElement;
      fireEvent.change(input, { target: { files: [new File([text], `${text}.png`, { type: "image/png" })] } });
    };
    const src = (text: string) => `data:image/png;base64,${btoa(text)}`;
    upload("big");
    await waitFor(() => expect(decoding.has("big")).toBe(true));
    upload("small");
    await waitFor(() => expect(decoding.has("small")).toBe(true));
    decoding.get("small")!();
    await screen.findByText("Picture set as the background.");
    decoding.get("big")!();
    // What is left of the first picture's reading is promise work, all of it done before a task.
    await new Promise<void>((resolve) => setTimeout(resolve, 0));

    saveBackground.mockResolvedValueOnce(item("next", "Next"));
    fireEvent.click(screen.getByRole("button", { name: "Save to my backgrounds" }));
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(1));
    expect(saveBackground.mock.calls[0][0].project).toMatchObject({ base: { type: "image", dataURL: src("small") } });
  });
});

describe("a picture picked while a background opens", () => {
  it("is the background: the open asked before it is not applied", async () => {
    const { library, saveBackground, other } = fakeLibrary();
    let answer: () => void = () => {};
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const read = vi.spyOn(library.store, "read").mockImplementation(async () => {
      await answered;
      return new Blob([JSON.stringify(toProject("Other", START_BASE, []))]);
    });
    vi.spyOn(browserDecoder, "open").mockImplementation(async () => opened());
    const view = render(maker(library));
    view.rerender(maker(library, other));
    await waitFor(() => expect(read).toHaveBeenCalled());
    const input = document.querySelector('input[type="file"]') as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(["ball"], "ball.png", { type: "image/png" })] } });
    await screen.findByText("Picture set as the background.");
    answer();
    await read.mock.results[0].value;
    // What is left of the open is promise work, all of it done before a task.
    await new Promise<void>((resolve) => setTimeout(resolve, 0));

    expect(screen.queryByText(/^Background opened/)).toBeNull();
    saveBackground.mockResolvedValueOnce(item("next", "Next"));
    fireEvent.click(screen.getByRole("button", { name: "Save to my backgrounds" }));
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(1));
    expect(saveBackground.mock.calls[0][0]).toMatchObject({ replaceId: null, project: { base: { type: "image", dataURL: `data:image/png;base64,${btoa("ball")}` } } });
  });
});

describe("adding a whole designer pack", () => {
  it("keeps its button disabled while the pack's backgrounds are saved, so a second click starts no second run", async () => {
    const { library, saveBackground } = fakeLibrary();
    render(maker(library));
    const ends: (() => void)[] = [];
    saveBackground.mockImplementation((b) => new Promise<LibItem>((resolve) => ends.push(() => resolve(item(b.name, b.name)))));
    const button = () => screen.getByRole("button", { name: "Add whole pack to my backgrounds" }) as HTMLButtonElement;
    fireEvent.click(button());
    await waitFor(() => expect(saveBackground).toHaveBeenCalledTimes(1));
    expect(button().disabled).toBe(true);
    fireEvent.click(button());
    while (ends.length) {
      ends.shift()!();
      await waitFor(() => expect(ends.length > 0 || !button().disabled).toBe(true));
    }
    const designs = saveBackground.mock.calls.map((c) => c[0].name);
    expect(new Set(designs).size).toBe(designs.length);
    expect(window.confirm).toHaveBeenCalledTimes(1);
  });
});
