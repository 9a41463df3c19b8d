// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FourStepFilterMaker } from "./FourStepFilterMaker";
import { readKit } from "../avatar_maker/kits";
import { FaceBridge, square, type CM, type KitStore } from "../face_engine/face_bridge";
import { STILL_SAVING, type SaveResult, type SavedFilter } from "../face_engine/face_filters";
import type { MaskRule } from "../face_engine/mask_rule";
import type { FaceFinder } from "../face_engine/face_detect";
import type { Content } from "../shell/content";
import type { Library } from "../library/library";
import { copyPoints, MODEL } from "../face_engine/face_points";
import { stubCanvas } from "../shell/canvas_stub";

const shared = readKit({
  name: "Shared",
  heads: { round: { file: "head-round.webp", place: { eyes: [412, 470, 170], mouth: [512, 740, 250] } } },
  parts: {
    "eye-round-open.webp": { pair: true },
    "eye-round-closed.webp": { pair: true },
  },
  colors: [["Brown", "#c08a55"]],
  masks: [],
})!;

const kits = {
  folder: "kits/",
  list: async () => [{ kit: "shared", name: "Shared" }],
  kit: async () => shared,
  picture: async () => document.createElement("img"),
  retry: () => {},
  letGo: () => {},
} as unknown as KitStore;

/** A picture told apart from the 1024 squares the maker draws by its width. */
function own(width: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = width;
  c.height = 1024;
  return c;
}

beforeEach(() => {
  stubCanvas();
  // The toast is one element kept for the page's life: no words left from the case before.
  document.querySelectorAll(".toast").forEach((t) => (t.textContent = ""));
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

/** The maker at step 4 on a filter handed over with its own blink, smile and talk pictures. */
async function maker() {
  const bridge = new FaceBridge({ ensure: async () => true } as unknown as MaskRule, { detect: async () => null } as unknown as FaceFinder);
  const save = vi.spyOn(bridge, "save") as unknown as ReturnType<typeof vi.fn<(state?: CM, prepare?: (state: CM) => Promise<CM>) => Promise<SaveResult>>>;
  bridge.replace({ open: square(), closed: own(1001), smiling: own(1002), mouthOpen: own(1003), pts: copyPoints(MODEL), name: "Spot" });
  bridge.handover = "avatar";
  render(
    <FourStepFilterMaker
      bridge={bridge}
      library={{} as Library}
      content={{ ensureKit: async () => false } as unknown as Content}
      kits={kits}
      incoming={null}
      openDrawer={() => {}}
      showing
    />,
  );
  await screen.findByText("Your avatar is ready. Give it a name and save it.");
  const saveButton = () => screen.getByRole("button", { name: "Save to My face filters" });
  return { bridge, save, saveButton };
}

/** The filter the `n`th save writes: its copy at the click, finished in the save's turn. */
async function written(save: Awaited<ReturnType<typeof maker>>["save"], n: number): Promise<CM> {
  const [state, prepare] = save.mock.calls[n];
  return prepare ? prepare(state!) : state!;
}

const saved = (name: string): SaveResult => ({ ok: true, rel: `Props/My face filters/${name}.png`, name });

describe("the four-step maker's save", () => {
  it("keeps where the filter was saved, for the next save to go over it", async () => {
    const { bridge, save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › My face filters as “Spot”.");
    expect(bridge.cm).toMatchObject({ rel: "Props/My face filters/Spot.png", relName: "Spot" });
  });

  it("a save that went along with its folder renamed meanwhile says that folder, and the next save is a new one", async () => {
    const { bridge, save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › My face filters as “Spot”.");
    save.mockResolvedValueOnce({ ok: true, rel: "Props/Old filters/Spot.png", name: "Spot" });
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › Old filters as “Spot”. Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.");
    expect(document.querySelector(".toast")?.textContent).toBe("Saved “Spot” in Props › Old filters. Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.");
    expect(bridge.cm).toMatchObject({ rel: "", relName: "" });
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(3));
    expect(save.mock.calls[2][0]).toMatchObject({ name: "Spot", rel: "", relName: "" });
  });

  // A later save that does not go leaves no "Saved" words behind from the one before.
  it.each([
    ["fails", "Could not save the face filter: the drive is full"],
    ["is refused while another maker saves", STILL_SAVING],
  ])("a save after a good one that %s says so in the status and the toast", async (_, words) => {
    const { save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › My face filters as “Spot”.");
    save.mockResolvedValueOnce({ ok: false, message: words });
    fireEvent.click(saveButton());
    await waitFor(() => expect(document.querySelector(".toast")?.textContent).toBe(words));
    expect(screen.queryByText(/^Saved in Props/)).toBeNull();
    expect(screen.getAllByText(words).some((e) => !e.classList.contains("toast"))).toBe(true);
  });

  it("saves what was on screen at the click; clearing meanwhile stays cleared and forgets that filter", async () => {
    const { bridge, save, saveButton } = await maker();
    let end: (r: SaveResult) => void = () => {};
    save.mockReturnValueOnce(new Promise<SaveResult>((resolve) => (end = resolve)));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    fireEvent.click(screen.getByRole("button", { name: "Clear and start a new one" }));
    fireEvent.click(screen.getByRole("button", { name: "Click again to clear" }));
    await screen.findByText("Drop your picture here");
    end(saved("Spot"));
    await screen.findByText(/^Saved “Spot” in Props/);

    const asked = save.mock.calls[0][0]!;
    expect(asked).toMatchObject({ name: "Spot", rel: "" });
    expect(asked.open).not.toBeNull();
    expect(bridge.cm).toMatchObject({ open: null, closed: null, smiling: null, mouthOpen: null, rel: "", relName: "", name: "" });
    expect(screen.queryByText(/^Saved in Props/)).toBeNull();
  });

  it("keeps the filter's own blink, smile and talk pictures when a part is picked and set back to None", async () => {
    const { save, saveButton } = await maker();
    const eyes = within(screen.getByRole("group", { name: "Eyes" }));
    fireEvent.click(await eyes.findByRole("button", { name: "Shared Round" }));
    fireEvent.click(eyes.getByRole("button", { name: "None" }));
    save.mockResolvedValue(saved("Spot"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    const asked = await written(save, 0);
    expect([asked.closed?.width, asked.smiling?.width, asked.mouthOpen?.width]).toEqual([1001, 1002, 1003]);

    // With eyes on, they are drawn over the plain picture and over the filter's own smile and talk.
    fireEvent.click(eyes.getByRole("button", { name: "Shared Round" }));
    await waitFor(() => expect((saveButton() as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    const withEyes = await written(save, 1);
    expect([withEyes.closed?.width, withEyes.smiling?.width, withEyes.mouthOpen?.width]).toEqual([1024, 1024, 1024]);
  });
});

describe("a four-step save whose part pictures do not all come", () => {
  it("saves nothing, and names the part picture that did not load", async () => {
    vi.spyOn(kits, "picture").mockImplementation(async (_kit: string, file: string) => (file === "eye-round-closed.webp" ? null : document.createElement("img")) as unknown as HTMLCanvasElement);
    const { save, saveButton } = await maker();
    fireEvent.click(await within(screen.getByRole("group", { name: "Eyes" })).findByRole("button", { name: "Shared Round" }));
    // The save runs its drawing as the saver does; a skipped save is one the maker explains.
    save.mockImplementationOnce(async (state, prepare) => ((await prepare!(state!)) ? saved("Spot") : { ok: false, skipped: true }));
    fireEvent.click(saveButton());
    const words = "Could not save the face filter: the picture “Eye: Shared Round, shut” did not load, so nothing was saved. Try again in a moment.";
    await waitFor(() => expect(document.querySelector(".toast")?.textContent).toBe(words));
    expect(screen.queryByText(/^Saved in Props/)).toBeNull();
  });
});

/** Pictures that load as soon as they are asked for, 800 pixels square. */
class LoadingImage {
  crossOrigin = "";
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  width = 800;
  height = 800;
  naturalWidth = 800;
  naturalHeight = 800;
  set src(_: string) {
    queueMicrotask(() => this.onload?.());
  }
}

/** A saved filter whose ".mask.json" answers only when the test says so. */
function slowFilter(name: string) {
  let answer: () => void = () => {};
  const answered = new Promise<void>((resolve) => (answer = resolve));
  vi.stubGlobal("Image", LoadingImage);
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      if (String(url).includes(".mask.json")) await answered;
      return new Response(JSON.stringify({ points: null }), { status: 200 });
    }),
  );
  if (!URL.createObjectURL) URL.createObjectURL = () => "blob:picked";
  if (!URL.revokeObjectURL) URL.revokeObjectURL = () => {};
  const filter: SavedFilter = { rel: `Props/My face filters/${name}.png`, name };
  return { filter, answer };
}

async function openFromBox(bridge: FaceBridge, filter: SavedFilter) {
  vi.spyOn(bridge, "list").mockResolvedValue([filter]);
  fireEvent.click(screen.getByRole("button", { name: "1" }));
  fireEvent.click(screen.getByRole("button", { name: "Open one of my face filters…" }));
  const box = within(await screen.findByRole("dialog", { name: "My face filters" }));
  fireEvent.click(box.getByRole("button", { name: filter.name }));
}

describe("opening a saved filter", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("that answers after a picture was picked leaves that picture, and the next save makes a new filter", async () => {
    const { bridge, save } = await maker();
    const open = vi.spyOn(bridge, "open");
    const { filter, answer } = slowFilter("Old");
    await openFromBox(bridge, filter);
    await waitFor(() => expect(open).toHaveBeenCalledTimes(1));

    const input = document.getElementById("fsFile") as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(["x"], "Kitten.png", { type: "image/png" })] } });
    await screen.findByText("Step 2 of 4: Remove the background");
    answer();
    await open.mock.results[0].value;

    expect(bridge.cm).toMatchObject({ name: "Kitten", rel: "", relName: "" });
    expect(screen.getByText("Step 2 of 4: Remove the background")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "4" }));
    save.mockResolvedValueOnce(saved("Kitten"));
    fireEvent.click(screen.getByRole("button", { name: "Save to My face filters" }));
    await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(save.mock.calls[0][0]).toMatchObject({ name: "Kitten", rel: "" });
  });

  it("whose file the library cannot read is not opened, and the filter on screen stays as it was", async () => {
    const { bridge, save } = await maker();
    vi.stubGlobal("Image", LoadingImage);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (url: string) => (String(url).includes(".mask.json") ? new Response("boom", { status: 500 }) : new Response(new Blob(["png"]), { status: 200 }))),
    );
    await openFromBox(bridge, { rel: "Props/My face filters/Blinky.png", name: "Blinky" });
    await waitFor(() =>
      expect(document.querySelector(".toast")?.textContent).toBe(
        "Could not open that face filter: its face filter file could not be read (the library answered 500), so it was not opened.",
      ),
    );
    expect(bridge.cm).toMatchObject({ name: "Spot", rel: "" });
    expect([bridge.cm.closed?.width, bridge.cm.smiling?.width, bridge.cm.mouthOpen?.width]).toEqual([1001, 1002, 1003]);
    expect(save).not.toHaveBeenCalled();
  });

  it("clears the status of the filter saved before", async () => {
    const { bridge, save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Pup"));
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › My face filters as “Pup”.");
    const { filter, answer } = slowFilter("Other");
    answer();
    await openFromBox(bridge, filter);
    await screen.findByText("Step 3 of 4: Put it on the face");
    expect(bridge.cm).toMatchObject({ name: "Other", rel: filter.rel });
    fireEvent.click(screen.getByRole("button", { name: "4" }));
    await screen.findByText("Step 4 of 4: Save");
    expect(screen.queryByText(/^Saved in Props/)).toBeNull();
  });
});
