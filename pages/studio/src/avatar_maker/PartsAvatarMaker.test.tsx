// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { PartsAvatarMaker } from "./PartsAvatarMaker";
import { readKit, type Kit } from "./kits";
import type { CM, FaceBridge, KitStore } from "../face_engine/face_bridge";
import type { Content } from "../shell/content";
import type { SaveResult } from "../face_engine/face_filters";
import { stubCanvas } from "../shell/canvas_stub";

const kitOf = (name: string): Kit =>
  readKit({
    name,
    heads: { round: { file: "head-round.webp", place: { head: [512, 540, 900], eyes: [412, 470, 170], mouth: [512, 740, 250], nose: [512, 620, 150] } } },
    parts: {
      "eye-round-open.webp": { pair: true },
      "eye-round-closed.webp": { pair: true },
      "mouth-smile-closed.webp": {},
      "mouth-smile-smiling.webp": {},
      "mouth-smile-open.webp": {},
    },
    colors: [["Brown", "#c08a55"]],
    masks: ["head-round.webp"],
    bodyWord: "fur",
    labels: { heads: { round: `Round ${name.toLowerCase()}` } },
  })!;

const kits = {
  folder: "kits/",
  list: async () => [
    { kit: "dog", name: "Dog" },
    { kit: "cat", name: "Cat" },
  ],
  kit: async (key: string) => kitOf(key === "cat" ? "Cat" : "Dog"),
  picture: async () => document.createElement("img"),
  retry: () => {},
  letGo: () => {},
} as unknown as KitStore;

const saved = (name: string): SaveResult => ({ ok: true, rel: `Props/My face filters/${name}.png`, name });

/** A save the test ends when it likes. */
function held() {
  let end: (r: SaveResult) => void = () => {};
  const promise = new Promise<SaveResult>((resolve) => (end = resolve));
  return { promise, end };
}

beforeEach(stubCanvas);
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

async function maker() {
  const save = vi.fn<(state: CM, prepare?: (state: CM) => Promise<CM | null>) => Promise<SaveResult>>();
  const bridge = { save } as unknown as FaceBridge;
  const content = { ensureKit: async () => false } as unknown as Content;
  render(<PartsAvatarMaker bridge={bridge} content={content} kits={kits} showing onOlder={() => {}} />);
  const build = async (head: string) => {
    fireEvent.click(await screen.findByRole("button", { name: head }));
    await waitFor(() => expect(screen.getAllByRole("listitem")).toHaveLength(3));
  };
  await build("Round dog");
  fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Spot" } });
  const saveButton = () => screen.getByRole("button", { name: /^(Save my avatar|Saving…)$/ });
  return { save, build, saveButton };
}

describe("the parts avatar maker's save", () => {
  it("saves again over the same avatar, and says where", async () => {
    const { save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › My face filters as “Spot”. To wear it: Props › My face filters in the big window.");
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(2));
    expect(save.mock.calls[1][0]).toMatchObject({ name: "Spot", rel: "Props/My face filters/Spot.png", relName: "Spot" });
  });

  it("says the folder it went to when that folder was renamed meanwhile, and saves anew next time", async () => {
    const { save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText(/as “Spot”/);
    save.mockResolvedValueOnce({ ok: true, rel: "Props/Old filters/Spot.png", name: "Spot" });
    fireEvent.click(saveButton());
    await screen.findByText("Saved in Props › Old filters as “Spot”. Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.");
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(3));
    expect(save.mock.calls[2][0]).toMatchObject({ name: "Spot", rel: "", relName: "" });
  });

  // Each way of emptying the avatar while its save runs; the next avatar under the same name is a new one.
  it.each([
    ["picking another kit", () => fireEvent.click(screen.getByRole("button", { name: "Cat" })), "Round cat"],
    ["Remove the whole avatar", () => fireEvent.click(screen.getByRole("button", { name: "Remove the whole avatar" })), "Round dog"],
    [
      "Start over",
      () => {
        fireEvent.click(screen.getByRole("button", { name: "Start over" }));
        fireEvent.click(screen.getByRole("button", { name: "Click again to clear everything" }));
      },
      "Round dog",
    ],
  ])("after %s during the save, the next avatar never goes over the one just saved", async (_, empty, head) => {
    const { save, build, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText(/as “Spot”/);

    const running = held();
    save.mockReturnValueOnce(running.promise);
    fireEvent.click(saveButton());
    await screen.findByRole("button", { name: "Saving…" });
    empty();
    await screen.findByText("Nothing yet. Start with a head.");
    // The status spoke of the avatar now gone.
    expect(screen.queryByText(/^Saved in Props/)).toBeNull();
    running.end(saved("Spot"));
    await screen.findByRole("button", { name: "Save my avatar" });

    await build(head);
    fireEvent.change(screen.getByRole("textbox", { name: "Name" }), { target: { value: "Spot" } });
    save.mockResolvedValueOnce(saved("Spot (2)"));
    fireEvent.click(saveButton());
    await waitFor(() => expect(save).toHaveBeenCalledTimes(3));
    expect(save.mock.calls[2][0]).toMatchObject({ name: "Spot", rel: "", relName: "" });
    await screen.findByText(/as “Spot \(2\)”/);
  });

  it("takes the avatar as it was at the click, and a save that ends on an emptied maker leaves its status alone", async () => {
    const { save, saveButton } = await maker();
    const running = held();
    save.mockReturnValueOnce(running.promise);
    fireEvent.click(saveButton());
    await screen.findByRole("button", { name: "Saving…" });
    fireEvent.click(screen.getByRole("button", { name: "Start over" }));
    fireEvent.click(screen.getByRole("button", { name: "Click again to clear everything" }));
    await screen.findByText("Nothing yet. Start with a head.");
    running.end(saved("Spot"));
    await screen.findByRole("button", { name: "Save my avatar" });
    // Drawn in the save's turn, after the maker was emptied: still the avatar clicked.
    const [asked, prepare] = save.mock.calls[0];
    const drawn = await prepare!(asked);
    expect(drawn).toMatchObject({ name: "Spot", size: 1.2 });
    expect(drawn!.open).not.toBeNull();
    expect(within(document.body).queryByText(/^Saved in Props/)).toBeNull();
  });
});

describe("an avatar save whose kit pictures do not all come", () => {
  // The save runs its drawing as the saver does; a skipped save is one the maker explains.
  it.each([
    [["eye-round-closed.webp"], "Could not save the avatar: the picture “Eye: Round, shut” did not load, so nothing was saved. Try again in a moment."],
    [
      ["head-round-mask.webp", "mouth-smile-open.webp"],
      "Could not save the avatar: the pictures “Head: Round dog, fur color” and “Mouth: Smile, open” did not load, so nothing was saved. Try again in a moment.",
    ],
  ])("saves nothing without %j, and names them", async (failing, words) => {
    vi.spyOn(kits, "picture").mockImplementation(async (_kit: string, file: string) => (failing.includes(file) ? null : document.createElement("img")) as unknown as HTMLCanvasElement);
    const { save, saveButton } = await maker();
    let drawn: CM | null | undefined;
    save.mockImplementationOnce(async (state, prepare) => {
      drawn = await prepare!(state);
      return drawn ? saved("Spot") : { ok: false, skipped: true };
    });
    fireEvent.click(saveButton());
    await waitFor(() => expect(document.querySelector(".status")?.textContent).toBe(words));
    expect(drawn).toBeNull();
    expect(document.querySelector(".toast")?.textContent).toBe(words);
  });
});

describe("the parts avatar maker's kit row", () => {
  it("leaves the avatar alone on a click of the kit in use", async () => {
    const { save, saveButton } = await maker();
    save.mockResolvedValueOnce(saved("Spot"));
    fireEvent.click(saveButton());
    await screen.findByText(/as “Spot”/);
    fireEvent.click(screen.getByRole("button", { name: "Dog" }));
    await screen.findByText(/as “Spot”/);
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
  });

  it("drops a kit that answers after another was clicked", async () => {
    await maker();
    let answer: () => void = () => {};
    const answered = new Promise<void>((resolve) => (answer = resolve));
    const kit = vi.spyOn(kits, "kit").mockImplementation(async (key: string) => {
      if (key === "cat") await answered;
      return kitOf(key === "cat" ? "Cat" : "Dog");
    });
    fireEvent.click(screen.getByRole("button", { name: "Cat" }));
    fireEvent.click(screen.getByRole("button", { name: "Dog" }));
    answer();
    await kit.mock.results[0].value;
    await waitFor(() => expect(screen.getByRole("button", { name: "Dog" }).getAttribute("aria-pressed")).toBe("true"));
    expect(screen.getAllByRole("listitem")).toHaveLength(3);
  });
});
