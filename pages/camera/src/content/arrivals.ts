// New content on this computer: the store's counts of pictures per folder grew or changed. A
// picture the stage found missing is asked for again then, not on a timer: a mask's variant that
// no build makes would otherwise be fetched again and again for as long as the mask is worn.

import type { ContentFolder, ContentState } from "./store";

type Counts = Record<string, Pick<ContentFolder, "here" | "bytes_here">>;

/** Whether a folder has pictures it did not have before (or other bytes of them, a repair). */
export function contentGrew(before: Counts, after: Counts): boolean {
  return Object.keys(after).some((key) => {
    const was = Object.hasOwn(before, key) ? before[key] : undefined;
    const now = after[key];
    return !was || now.here > was.here || now.bytes_here !== was.bytes_here;
  });
}

/**
 * Calls `arrived` each time the store's folders show new content. The first counts the store
 * reads are where it starts from, not an arrival.
 */
export function onNewContent(store: { readonly state: ContentState; subscribe(watcher: () => void): () => void }, arrived: () => void): () => void {
  let last: Counts | null = store.state.loaded ? store.state.folders : null;
  return store.subscribe(() => {
    const { loaded, folders } = store.state;
    if (!loaded || folders === last) return;
    const grew = last !== null && contentGrew(last, folders);
    last = folders;
    if (grew) arrived();
  });
}
