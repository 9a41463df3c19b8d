// @vitest-environment jsdom
import { act, cleanup, render, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { Thumb } from "./Drawer";
import { Library, type FileStore, type LibIndex } from "./library";

/** A folder in memory whose files are texts. */
class TextFolder implements FileStore {
  readonly kind = "folder" as const;
  readonly name = "Lessons";
  files = new Map<string, Blob>();
  async write(path: string, blob: Blob) {
    this.files.set(path, blob);
  }
  async read(path: string) {
    const b = this.files.get(path);
    if (!b) throw new Error(`Missing file ${path}`);
    return b;
  }
  async exists(path: string) {
    return this.files.has(path);
  }
  async remove(path: string) {
    this.files.delete(path);
  }
  async listFiles() {
    return [];
  }
  async listDirs() {
    return [];
  }
  async loadIndex() {
    return null;
  }
  async saveIndex(_: LibIndex) {}
}

/** Each address made names the blob it was made of. */
const made: Blob[] = [];

beforeEach(() => {
  made.length = 0;
  URL.createObjectURL = vi.fn((b: Blob) => `blob:${made.push(b)}`);
  URL.revokeObjectURL = vi.fn();
});
afterEach(cleanup);

it("a thumbnail shown while its item is saved over under the same path shows the new picture", async () => {
  const lib = new Library(new TextFolder(), null);
  const ball = await lib.saveProp({ name: "Ball", category: "Toys", blob: new Blob(["red ball"]) });
  const { container } = render(<Thumb library={lib} item={ball} />);
  await waitFor(() => expect(container.querySelector("img")?.getAttribute("src")).toBe("blob:1"));
  const again = await act(() => lib.saveProp({ name: "Ball", category: "Toys", blob: new Blob(["blue ball"]), replaceId: ball.id }));
  expect([again, again.path]).toEqual([ball, "props/Toys/Ball.png"]);
  await waitFor(() => expect(container.querySelector("img")?.getAttribute("src")).toBe("blob:2"));
  expect(await made[1].text()).toBe("blue ball");
  expect(URL.revokeObjectURL).toHaveBeenCalledWith("blob:1");
});
