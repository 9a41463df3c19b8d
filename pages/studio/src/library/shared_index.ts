// The studio library's index is one for every tab and window of the page: each change takes it in
// turn with the others, and the others hear of it and read it again.

/** How the windows of the page share the library's index. */
export interface IndexSharing {
  /** Runs `work` alone: no other window of the page changes the index meanwhile. */
  turn<T>(work: () => Promise<T>): Promise<T>;
  /**
   * Runs `work` (choosing a free file name and writing the file) alone among the windows that
   * choose names: a save of the same name in another window then finds that file there.
   */
  names<T>(work: () => Promise<T>): Promise<T>;
  /**
   * False when `turn` holds off only this window's own work (the browser has no Web Locks, as on
   * a page that is not served securely): an index write then uses the store's own one-step update.
   */
  readonly acrossWindows: boolean;
  /** Tells the other windows that the index changed. */
  tell(): void;
  /** Calls `heard` when another window changed the index; answers the way to stop. */
  hear(heard: () => void): () => void;
}

const NAME = "brindlemoss-studio-library";

/** Work that runs one at a time inside this window, in the order asked. */
export function windowTurn(): IndexSharing["turn"] {
  let last: Promise<unknown> = Promise.resolve();
  return <T>(work: () => Promise<T>) => {
    const run = last.catch(() => {}).then(work);
    last = run;
    return run;
  };
}

/** One window alone: nothing to tell, nobody to hear. */
export function oneWindow(): IndexSharing {
  return { turn: windowTurn(), names: windowTurn(), acrossWindows: true, tell: () => {}, hear: () => () => {} };
}

interface Locks {
  request<T>(name: string, work: () => Promise<T>): Promise<T>;
}

/**
 * The page's sharing: a Web Lock where the browser has them, news by BroadcastChannel (or, where
 * that is missing, by a storage event of the page's local storage).
 */
export function pageSharing(win: Window & typeof globalThis = window): IndexSharing {
  const locks = (win.navigator as { locks?: Locks } | undefined)?.locks;
  const locked = !!locks && typeof locks.request === "function";
  const lock = (name: string) => (locked ? <T>(work: () => Promise<T>) => locks.request(name, work) : windowTurn());
  let channel: BroadcastChannel | null = null;
  try {
    channel = typeof win.BroadcastChannel === "function" ? new win.BroadcastChannel(NAME) : null;
  } catch {
    channel = null;
  }
  let storage: Storage | null = null;
  try {
    storage = channel ? null : win.localStorage;
  } catch {
    storage = null;
  }
  return {
    turn: lock(NAME),
    names: lock(`${NAME}-names`),
    acrossWindows: locked,
    tell() {
      if (channel) channel.postMessage("index");
      // A storage event reaches the other windows only when the value changes.
      else storage?.setItem(NAME, `${Date.now()} ${Math.random()}`);
    },
    hear(heard) {
      if (channel) {
        const ch = channel;
        const on = () => heard();
        ch.addEventListener("message", on);
        return () => ch.removeEventListener("message", on);
      }
      const on = (e: StorageEvent) => {
        if (e.key === NAME) heard();
      };
      win.addEventListener("storage", on);
      return () => win.removeEventListener("storage", on);
    },
  };
}
