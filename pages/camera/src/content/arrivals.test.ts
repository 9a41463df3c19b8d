import { describe, expect, it } from "vitest";
import { onNewContent } from "./arrivals";
import type { ContentFolder, ContentState } from "./store";

const folder = (key: string, here: number, bytes_here = here * 100): ContentFolder => ({ key, here, total: 10, bytes_here, bytes_total: 1000 });
const counts = (...list: ContentFolder[]) => Object.fromEntries(list.map((f) => [f.key, f]));

describe("new content on this computer", () => {
  it("tells each arrival once, not the store's first reading nor a refresh that brought nothing", () => {
    const watchers = new Set<() => void>();
    const store = {
      state: { loaded: false, folders: {}, progress: null, words: "", busy: null } as ContentState,
      subscribe(w: () => void) {
        watchers.add(w);
        return () => watchers.delete(w);
      },
    };
    const set = (change: Partial<ContentState>) => {
      store.state = { ...store.state, ...change };
      for (const w of watchers) w();
    };
    let arrivals = 0;
    const stop = onNewContent(store, () => (arrivals += 1));
    set({ loaded: true, folders: counts(folder("props/space", 3)) });
    set({ progress: { done: 1, total: 4, folder: "props/space" } });
    set({ folders: counts(folder("props/space", 3)) });
    expect(arrivals).toBe(0);
    set({ folders: counts(folder("props/space", 7)) });
    set({ progress: null, words: "" });
    expect(arrivals).toBe(1);
    stop();
    set({ folders: counts(folder("props/space", 9)) });
    expect(arrivals).toBe(1);
  });
});
