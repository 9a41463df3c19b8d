// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { Library, type FileStore, type LibIndex } from "./library";
import { deleteProject } from "./project_actions";

/** The library's files and index in memory: enough for saving and deleting. */
function memoryStore(): FileStore {
  const files = new Map<string, Blob>();
  let index: unknown = null;
  return {
    kind: "browser",
    name: "",
    write: async (p, b) => void files.set(p, b),
    read: async (p) => files.get(p) ?? Promise.reject(new Error(`Missing file ${p}`)),
    exists: async (p) => files.has(p),
    remove: async (p) => void files.delete(p),
    listFiles: async () => [],
    listDirs: async () => [],
    loadIndex: async () => index,
    saveIndex: async (i: LibIndex) => void (index = JSON.parse(JSON.stringify(i))),
  };
}

const shown = () => document.querySelector(".toast")?.textContent;

afterEach(() => vi.restoreAllMocks());

describe("delete this project", () => {
  const texts = { saved: (n: string) => `Delete the saved face filter “${n}” from your library and clear this screen?`, unsaved: "This face filter has not been saved. Clear it and start over?" };

  it("deletes the opened item, or only clears the screen when that item was deleted elsewhere", async () => {
    const library = new Library(memoryStore(), null);
    const cat = await library.saveMask({ name: "Cat", previewBlob: null, json: { type: "mask", pieces: [] } });
    const dog = await library.saveMask({ name: "Dog", previewBlob: null, json: { type: "mask", pieces: [] } });
    const asked: string[] = [];
    vi.spyOn(window, "confirm").mockImplementation((q) => (asked.push(String(q)), true));
    const clear = vi.fn();

    await deleteProject(library, cat, { ...texts, hasWork: true, clear });
    expect([asked, shown(), library.find(cat.id)]).toEqual([["Delete the saved face filter “Cat” from your library and clear this screen?"], "Deleted", undefined]);

    asked.length = 0;
    await library.deleteItem(dog.id); // from the library tab, while the maker still shows it
    await deleteProject(library, dog, { ...texts, hasWork: true, clear });
    expect([asked, shown(), clear.mock.calls.length]).toEqual([["This face filter has not been saved. Clear it and start over?"], "Cleared", 2]);

    asked.length = 0;
    await deleteProject(library, dog, { ...texts, hasWork: false, clear });
    expect([asked, shown()]).toEqual([[], "There is nothing to delete yet."]);
  });

  it("keeps the opened item and the screen when the delete cannot be written, and says why", async () => {
    const store = memoryStore();
    const library = new Library(store, null);
    const cat = await library.saveMask({ name: "Cat", previewBlob: null, json: { type: "mask", pieces: [] } });
    store.saveIndex = async () => {
      throw new Error("The disk is full.");
    };
    vi.spyOn(window, "confirm").mockReturnValue(true);
    const clear = vi.fn();
    await deleteProject(library, cat, { ...texts, hasWork: true, clear });
    expect([shown(), document.querySelector(".toast")?.className, clear.mock.calls.length, library.find(cat.id)]).toEqual(["Could not delete: The disk is full.", "toast show err", 0, cat]);
    expect(await store.exists(cat.path!)).toBe(true);
  });
});
