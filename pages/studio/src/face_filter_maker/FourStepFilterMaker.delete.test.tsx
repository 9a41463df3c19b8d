// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

/** What reached the library, in order: writes by path or name, deletes by path. */
const log: string[] = [];
vi.mock("../../../shared/ipc", async (orig) => {
  const real = (await orig()) as Record<string, unknown>;
  return {
    ...real,
    invoke: vi.fn(async (cmd: string, args: { path?: string }) => {
      log.push(`${cmd} ${args?.path ?? ""}`);
      return null;
    }),
    invokeRaw: vi.fn(async (cmd: string, _b: Blob, h: Record<string, string>) => {
      log.push(`${cmd} ${h["x-path"] ?? h["x-name"]}`);
      return h["x-path"] ?? `Props/My face filters/${h["x-name"]}`;
    }),
    emit: vi.fn(async () => {}),
    origin: () => "http://qvfile.localhost",
  };
});

import { FourStepFilterMaker } from "./FourStepFilterMaker";
import { readKit } from "../avatar_maker/kits";
import { FaceBridge, square, type KitStore } from "../face_engine/face_bridge";
import type { MaskRule } from "../face_engine/mask_rule";
import type { FaceFinder } from "../face_engine/face_detect";
import type { Content } from "../shell/content";
import type { Library } from "../library/library";
import { copyPoints, MODEL } from "../face_engine/face_points";
import { stubCanvas } from "../shell/canvas_stub";

const shared = readKit({
  name: "Shared",
  heads: { round: { file: "head-round.webp", place: { eyes: [412, 470, 170], mouth: [512, 740, 250] } } },
  parts: { "eye-round-open.webp": { pair: true }, "eye-round-closed.webp": { pair: true } },
  colors: [["Brown", "#c08a55"]],
  masks: [],
})!;

/** Part pictures load once it is open. */
let partGate: Promise<void> = Promise.resolve();
const partsAsked: string[] = [];
const kits = {
  folder: "kits/",
  list: async () => [{ kit: "shared", name: "Shared" }],
  kit: async () => shared,
  picture: async (_kit: string, file: string) => {
    partsAsked.push(file);
    await partGate;
    return document.createElement("img");
  },
  retry: () => {},
  letGo: () => {},
} as unknown as KitStore;

beforeEach(() => {
  stubCanvas();
  vi.spyOn(HTMLCanvasElement.prototype, "toBlob").mockImplementation((done: BlobCallback) => done(new Blob(["png"])));
  log.length = 0;
  partsAsked.length = 0;
  partGate = Promise.resolve();
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("a delete clicked while the four-step save loads its part pictures", () => {
  it("is done after the save has written the filter, so the filter stays deleted", async () => {
    const bridge = new FaceBridge({ ensure: async () => true } as unknown as MaskRule, { detect: async () => null } as unknown as FaceFinder);
    const rel = "Props/My face filters/Spot.png";
    bridge.replace({ open: square(), pts: copyPoints(MODEL), name: "Spot", rel, relName: "Spot" });
    bridge.handover = "avatar";
    render(<FourStepFilterMaker bridge={bridge} library={{} as Library} content={{ ensureKit: async () => false } as unknown as Content} kits={kits} incoming={null} openDrawer={() => {}} showing />);
    await screen.findByText("Your avatar is ready. Give it a name and save it.");
    const eyes = within(screen.getByRole("group", { name: "Eyes" }));
    fireEvent.click(await eyes.findByRole("button", { name: "Shared Round" }));
    const saveButton = () => screen.getByRole("button", { name: "Save to My face filters" }) as HTMLButtonElement;
    await waitFor(() => expect(saveButton().disabled).toBe(false));
    let release: () => void = () => {};
    partGate = new Promise<void>((r) => (release = r));
    partsAsked.length = 0;
    fireEvent.click(saveButton());
    await waitFor(() => expect(partsAsked.length).toBeGreaterThan(0));

    vi.spyOn(bridge, "list").mockResolvedValue([{ rel, name: "Spot" }]);
    fireEvent.click(screen.getByRole("button", { name: "1" }));
    fireEvent.click(screen.getByRole("button", { name: "Open one of my face filters…" }));
    const box = within(await screen.findByRole("dialog", { name: "My face filters" }));
    fireEvent.click(box.getByRole("button", { name: "Delete" }));
    const deleting = vi.spyOn(bridge, "remove");
    fireEvent.click(box.getByRole("button", { name: "Click again to delete" }));
    await waitFor(() => expect(deleting).toHaveBeenCalled());
    // The delete has had every chance to run: the parts are still loading.
    await new Promise<void>((r) => queueMicrotask(r));
    // Asked, the delete waits for the save clicked before it.
    expect(log.filter((l) => l.startsWith("library_delete"))).toEqual([]);

    release();
    await waitFor(() => expect(log).toContain(`library_delete ${rel}`));
    await deleting.mock.results[0].value;
    // The save wrote first; nothing is written back after the delete began.
    const deleted = log.indexOf(`library_delete ${rel}`);
    expect(log.slice(0, deleted).some((l) => !l.startsWith("library_delete") && l.includes("Spot"))).toBe(true);
    expect(log.slice(deleted).filter((l) => !l.startsWith("library_delete"))).toEqual([]);
  });
});
