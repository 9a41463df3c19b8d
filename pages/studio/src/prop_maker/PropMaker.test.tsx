// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PropMaker } from "./PropMaker";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import { stubCanvas } from "../shell/canvas_stub";
import { UNREADABLE_PICTURE } from "../../../shared/picture";

type SaveProp = Parameters<Library["saveProp"]>[0];

/** Pictures that load at once, 400 by 300 pixels. */
class DecodedImage {
  width = 400;
  height = 300;
  naturalWidth = 400;
  naturalHeight = 300;
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  set src(_: string) {
    decoding.then(
      () => this.onload?.(),
      () => this.onerror?.(),
    );
  }
}
/** Resolved: pictures decode at once. A test holds it to keep a picture loading. */
let decoding: Promise<void> = Promise.resolve();

beforeEach(() => {
  stubCanvas();
  vi.stubGlobal("Image", DecodedImage);
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((done: BlobCallback) => done(new Blob(["png"])));
  vi.spyOn(window, "confirm").mockReturnValue(true);
  if (!URL.createObjectURL) URL.createObjectURL = () => "blob:picture";
  if (!URL.revokeObjectURL) URL.revokeObjectURL = () => {};
  document.querySelectorAll(".toast").forEach((t) => (t.textContent = ""));
  decoding = Promise.resolve();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

/** A library outside the program: no Cam copies to follow. */
const noCam = { camMark: async () => null, copyFolderRemoved: () => false, gatherCopies: async () => null };

const pick = (name: string) => fireEvent.change(document.getElementById("pmFile")!, { target: { files: [new File(["x"], name, { type: "image/png" })] } });

describe("a prop save that ends after another picture was picked", () => {
  it("leaves that picture on screen, tied to nothing saved", async () => {
    const saveProp = vi.fn<(p: SaveProp) => Promise<LibItem>>();
    const library = { on: () => () => {}, list: () => [], categories: () => [], find: () => undefined, where: () => "", copyFailure: () => null, ...noCam, saveProp } as unknown as Library;
    render(<PropMaker library={library} program incoming={null} openDrawer={() => {}} />);
    pick("apple.png");
    await waitFor(() => expect(screen.getByPlaceholderText("e.g. Red apple")).toHaveProperty("value", "Apple"));
    let end: (i: LibItem) => void = () => {};
    saveProp.mockReturnValueOnce(new Promise<LibItem>((resolve) => (end = resolve)));
    const saveButton = () => screen.getByRole("button", { name: "Save to my library" }) as HTMLButtonElement;
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveProp).toHaveBeenCalledTimes(1));
    pick("pear.png");
    await waitFor(() => expect(screen.getByPlaceholderText("e.g. Red apple")).toHaveProperty("value", "Pear"));
    end({ id: "apple", name: "apple", kind: "prop" } as LibItem);
    await waitFor(() => expect(saveButton().disabled).toBe(false));

    // Neither cleared by the save's end nor saved over the apple.
    expect(screen.getByPlaceholderText("e.g. Red apple")).toHaveProperty("value", "Pear");
    saveProp.mockResolvedValueOnce({ id: "pear", name: "pear", kind: "prop" } as LibItem);
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveProp).toHaveBeenCalledTimes(2));
    expect(saveProp.mock.calls[1][0]).toMatchObject({ name: "Pear", replaceId: null });
  });
});

describe("a clearing prop save that ends while other work is still loading", () => {
  let drawer: DrawerRequest | null = null;
  it.each([
    { what: "a picture picked", ask: () => pick("pear.png") },
    { what: "a saved prop opened", ask: () => drawer!.onOpen({ id: "pear", name: "Pear", kind: "prop", path: "props/pear.png", category: "Fruit" } as LibItem) },
  ])("does not drop $what after its click", async ({ ask }) => {
    const saveProp = vi.fn<(p: SaveProp) => Promise<LibItem>>();
    const store = { read: async () => new Blob(["pear"]) };
    const library = { on: () => () => {}, list: () => [], categories: () => [], find: () => undefined, where: () => "", copyFailure: () => null, ...noCam, saveProp, store } as unknown as Library;
    render(<PropMaker library={library} program incoming={null} openDrawer={(r) => r && (drawer = r)} />);
    const nameField = () => screen.getByPlaceholderText("e.g. Red apple");
    pick("apple.png");
    await waitFor(() => expect(nameField()).toHaveProperty("value", "Apple"));
    expect(screen.getByLabelText("Clear the picture after saving")).toHaveProperty("checked", true);
    fireEvent.click(screen.getByRole("button", { name: /Open my saved props/ }));
    let end: (i: LibItem) => void = () => {};
    saveProp.mockReturnValueOnce(new Promise<LibItem>((resolve) => (end = resolve)));
    const saveButton = () => screen.getByRole("button", { name: "Save to my library" }) as HTMLButtonElement;
    fireEvent.click(saveButton());
    await waitFor(() => expect(saveProp).toHaveBeenCalledTimes(1));
    let loaded: () => void = () => {};
    decoding = new Promise<void>((r) => (loaded = r));
    ask();
    // The save ends while the new work is still being read.
    end({ id: "apple", name: "Apple", kind: "prop" } as LibItem);
    await waitFor(() => expect(saveButton().disabled).toBe(false));
    loaded();
    await waitFor(() => expect(nameField()).toHaveProperty("value", "Pear"));
  });
});

describe("a prop save that ends after a pick that failed", () => {
  let drawer: DrawerRequest | null = null;
  const fails = [
    {
      what: "a picture that does not decode",
      ask: () => {
        decoding = Promise.reject(new Error("not a picture"));
        decoding.catch(() => {});
        pick("broken.png");
      },
      said: UNREADABLE_PICTURE,
    },
    {
      what: "a saved prop that cannot be read",
      ask: () => drawer!.onOpen({ id: "gone", name: "Gone", kind: "prop", path: "props/gone.png", category: "" } as LibItem),
      said: "Could not open that prop: no such file",
    },
  ];
  it.each(fails.flatMap((f) => [true, false].map((clearAfter) => ({ ...f, clearAfter }))))(
    "after $what, still ends on the work it saved (clearing: $clearAfter)",
    async ({ ask, said, clearAfter }) => {
      const saveProp = vi.fn<(p: SaveProp) => Promise<LibItem>>();
      const store = { read: async () => Promise.reject(new Error("no such file")) };
      const library = { on: () => () => {}, list: () => [], categories: () => [], find: () => undefined, where: () => "", copyFailure: () => null, ...noCam, saveProp, store } as unknown as Library;
      render(<PropMaker library={library} program incoming={null} openDrawer={(r) => r && (drawer = r)} />);
      const nameField = () => screen.getByPlaceholderText("e.g. Red apple");
      pick("apple.png");
      await waitFor(() => expect(nameField()).toHaveProperty("value", "Apple"));
      const box = screen.getByLabelText("Clear the picture after saving") as HTMLInputElement;
      if (box.checked !== clearAfter) fireEvent.click(box);
      fireEvent.click(screen.getByRole("button", { name: /Open my saved props/ }));
      let end: (i: LibItem) => void = () => {};
      saveProp.mockReturnValueOnce(new Promise<LibItem>((resolve) => (end = resolve)));
      const saveButton = () => screen.getByRole("button", { name: "Save to my library" }) as HTMLButtonElement;
      fireEvent.click(saveButton());
      await waitFor(() => expect(saveProp).toHaveBeenCalledTimes(1));
      ask();
      await waitFor(() => expect(document.querySelector(".toast")?.textContent).toBe(said));
      decoding = Promise.resolve();
      end({ id: "apple", name: "Apple", kind: "prop" } as LibItem);
      await waitFor(() => expect(saveButton().disabled).toBe(false));
      if (clearAfter) {
        expect(nameField()).toHaveProperty("value", "");
      } else {
        // Tied to the prop just saved: the next save replaces it.
        expect(nameField()).toHaveProperty("value", "Apple");
        saveProp.mockResolvedValueOnce({ id: "apple", name: "Apple", kind: "prop" } as LibItem);
        fireEvent.click(saveButton());
        await waitFor(() => expect(saveProp).toHaveBeenCalledTimes(2));
        expect(saveProp.mock.calls[1][0]).toMatchObject({ name: "Apple", replaceId: "apple" });
      }
    },
  );
});

describe("a picture the prop maker cannot use", () => {
  /** A PNG's first bytes naming its size: a few bytes that would decode to a gigabyte. */
  const pngHead = (w: number, h: number) => {
    const b = new Uint8Array(33);
    b.set([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52]);
    new DataView(b.buffer).setUint32(16, w);
    new DataView(b.buffer).setUint32(20, h);
    return b;
  };
  const huge = () => new File([pngHead(16000, 16000)], "poster.png", { type: "image/png" });
  const tooBig = "This picture is too big (16000 × 16000 pixels). Please use a picture under 50 megapixels.";
  const setUp = () => {
    const saveProp = vi.fn<(p: SaveProp) => Promise<LibItem>>(async (p) => ({ id: p.name, name: p.name, kind: "prop" }) as LibItem);
    const library = { on: () => () => {}, list: () => [], categories: () => [], find: () => undefined, where: () => "", copyFailure: () => null, ...noCam, saveProp } as unknown as Library;
    render(<PropMaker library={library} program incoming={null} openDrawer={() => {}} />);
    return saveProp;
  };
  const toastText = () => document.querySelector(".toast")?.textContent;

  it("is refused with its reason, and nothing is loaded or saved", async () => {
    const saveProp = setUp();
    fireEvent.change(document.getElementById("pmFile")!, { target: { files: [huge()] } });
    await waitFor(() => expect(toastText()).toBe(tooBig));
    fireEvent.click(screen.getByRole("button", { name: "Save to my library" }));
    await waitFor(() => expect(toastText()).toBe("Choose or drop a picture first."));
    expect(saveProp).not.toHaveBeenCalled();
    expect(screen.getByPlaceholderText("e.g. Red apple")).toHaveProperty("value", "");
  });

  it("in a batch is counted for a closer look while the others are saved", async () => {
    const saveProp = setUp();
    fireEvent.change(document.getElementById("pmFile")!, { target: { files: [new File(["x"], "apple.png", { type: "image/png" }), huge()] } });
    await waitFor(() => expect(toastText()).toMatch(/^Saved 1 of 2 props/));
    // The apple too: on the stand-in canvas nothing of its background could be removed.
    expect(toastText()).toContain("2 may need a closer look");
    expect(saveProp.mock.calls.map(([p]) => p.name)).toEqual(["Apple"]);
  });
});

describe("a batch whose Cam folder is deleted or renamed in the big window meanwhile", () => {
  const toastText = () => document.querySelector(".toast")?.textContent;
  const files = ["cow.png", "pig.png", "hen.png"].map((n) => new File(["x"], n, { type: "image/png" }));
  it.each([
    {
      // The refused one is in the studio library all the same, and counted there.
      what: "deleted at the second picture: the batch stops there and says so",
      refused: "Pig",
      gathered: null,
      saved: ["Cow", "Pig"],
      said: "Saved 2 of 3 props to “Farm”. The folder was removed while they were being saved, so “Pig” was not copied into your Cam library and the rest were not saved. 2 may need a closer look (open them one at a time).",
    },
    {
      what: "deleted at the last picture: nothing is left unsaved",
      refused: "Hen",
      gathered: null,
      saved: ["Cow", "Pig", "Hen"],
      said: "Saved 3 of 3 props to “Farm”. The folder was removed while they were being saved, so “Hen” was not copied into your Cam library. 3 may need a closer look (open them one at a time).",
    },
    {
      what: "renamed: the summary names the folder the copies are in",
      refused: null,
      gathered: "Farm animals",
      saved: ["Cow", "Pig", "Hen"],
      said: "Saved 3 of 3 props to “Farm animals”. 3 may need a closer look (open them one at a time).",
    },
  ])("$what", async ({ refused, gathered, saved, said }) => {
    const saveProp = vi.fn<(p: SaveProp) => Promise<LibItem>>(async (p) => ({ id: p.name, name: p.name, kind: "prop", camPath: `Props/Farm/${p.name}.png` }) as LibItem);
    const gatherCopies = vi.fn(async (_items: LibItem[], _category: string) => gathered);
    const cam = { camMark: async () => 7, copyFolderRemoved: (item: LibItem) => item.id === refused, gatherCopies };
    const library = { on: () => () => {}, list: () => [], categories: () => [], find: () => undefined, where: () => "", copyFailure: () => null, ...cam, saveProp } as unknown as Library;
    render(<PropMaker library={library} program incoming={null} openDrawer={() => {}} />);
    fireEvent.change(screen.getByLabelText(/Folder \/ category/), { target: { value: "Farm" } });
    fireEvent.change(document.getElementById("pmFile")!, { target: { files } });
    await waitFor(() => expect(toastText()).toBe(said));
    // Every save names the mark read when the batch began.
    expect(saveProp.mock.calls.map(([p]) => [p.name, p.category, p.since])).toEqual(saved.map((n) => [n, "Farm", 7]));
    // Only the copies that were saved are gathered.
    expect(gatherCopies.mock.calls[0][0].map((i) => i.id)).toEqual(saved.filter((n) => n !== refused));
  });
});
