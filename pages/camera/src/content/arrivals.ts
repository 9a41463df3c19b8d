// New content on this computer: the store's counts of pictures per folder grew or changed. A
// picture the stage found missing is asked for again then, not on a timer: a mask's variant that
// no build makes would otherwise be fetched again and again for as long as the mask is worn.

import { contentGrew, type ContentState } from "./store";

/**
 * Calls `arrived` each time the store's folders show new content. The first counts the store
 * reads are where it starts from, not an arrival.
 */
export function onNewContent(store: { readonly state: ContentState; subscribe(watcher: () => void): () => void }, arrived: () => void): () => void {
  let last: ContentState["folders"] | null = store.state.loaded ? store.state.folders : null;
  return store.subscribe(() => {
    const { loaded, folders } = store.state;
    if (!loaded || folders === last) return;
    const grew = last !== null && contentGrew(last, folders);
    last = folders;
    if (grew) arrived();
  });
}
