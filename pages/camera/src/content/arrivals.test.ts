import { describe, expect, it } from "vitest";
import { contentGrew, onNewContent } from "./arrivals";
import type { ContentFolder, ContentState } from "./store";

const folder = (key: string, here: number, bytes_here = here * 100): ContentFolder => ({ key, here, total: 10, bytes_here, bytes_total: 1000 });
const counts = (...list: ContentFolder[]) => Object.fromEntries(list.map((f) => [f.key, f]));

describe("new content on this computer", () => {
  it.each<[string, ReturnType<typeof counts>, ReturnType<typeof counts>, boolean]>([
    ["nothing changed", counts(folder("props/space", 3)), counts(folder("props/space", 3)), false],
    ["a folder got pictures", counts(folder("props/space", 3)), counts(folder("props/space", 5)), true],
    ["a folder appeared", counts(folder("props/space", 3)), counts(folder("props/space", 3), folder("props/smile", 1)), true],
    ["a picture was repaired (same count, other bytes)", counts(folder("props/space", 3, 300)), counts(folder("props/space", 3, 320)), true],
    ["a folder lost pictures only", counts(folder("props/space", 3), folder("backgrounds", 2)), counts(folder("props/space", 2, 300)), false],
    ["a folder named like an object member", counts(), counts(folder("constructor", 0, 0)), true],
  ])("%s", (_what, before, after, grew) => expect(contentGrew(before, after)).toBe(grew));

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
