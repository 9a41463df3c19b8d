// Website mode: the studio library in a folder the teacher chooses, where the browser offers a
// directory picker. The chosen folder is remembered; its permission may need the teacher's OK
// again in a later visit.

import { IndexUnreadable, type Library } from "./library";
import { BrowserStore, FolderStore } from "./stores";

type Permission = "granted" | "denied" | "prompt";
interface DirHandle extends FileSystemDirectoryHandle {
  queryPermission?(o: { mode: "readwrite" }): Promise<Permission>;
  requestPermission?(o: { mode: "readwrite" }): Promise<Permission>;
}
type Picker = (o: { id: string; mode: "readwrite" }) => Promise<FileSystemDirectoryHandle>;

export type Status = {
  text: string;
  tone: "good" | "warn" | "bad";
  title?: string;
  reconnect: boolean;
  /** Said to the teacher above the makers while nothing can be saved. */
  problem?: string;
};

const NOT_SAVING = "Cannot save: storage could not be opened";

/** The library bar inside the program, where the studio keeps its work in the window's storage. */
export function programStatus(storageOpened: boolean): Status {
  if (storageOpened) return { text: "Saved to your Brindlemoss Cam library", tone: "good", reconnect: false };
  return {
    text: NOT_SAVING,
    tone: "bad",
    reconnect: false,
    problem:
      "The studio's storage could not be opened, so nothing you make can be saved in the studio right now. You can still make things and keep them with the Download buttons. Then close the studio and open it again; if this keeps happening, check that your computer's drive has free space.",
  };
}

export class FolderMode {
  pending: DirHandle | null = null;
  private askedFolder = false;
  private listeners = new Set<() => void>();

  constructor(
    private readonly library: Library,
    private readonly browser: BrowserStore,
    private readonly toast: (text: string, kind?: "ok" | "err") => void,
    private readonly win: { showDirectoryPicker?: Picker } = window as unknown as { showDirectoryPicker?: Picker },
  ) {}

  get supported(): boolean {
    return typeof this.win.showDirectoryPicker === "function";
  }

  on(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private changed() {
    for (const l of [...this.listeners]) l();
  }

  status(): Status {
    const store = this.library.store;
    if (store.kind === "folder") return { text: `Saving to folder: ${store.name}`, tone: "good", reconnect: false };
    if (!this.browser.opened) {
      return {
        text: NOT_SAVING,
        tone: "bad",
        reconnect: false,
        problem: this.supported
          ? "This browser's storage for the studio could not be opened, so nothing can be saved inside the browser. Click “Choose library folder” to save your work to a folder on your computer instead, or keep what you make with the Download buttons."
          : "This browser's storage for the studio could not be opened, so nothing can be saved. Keep what you make with the Download buttons, or open the studio in Chrome or Edge and choose a library folder.",
      };
    }
    if (this.pending) return { text: `Folder “${this.pending.name}” needs your OK — click Reconnect`, tone: "warn", reconnect: true };
    return {
      text: "Saving in this browser only",
      tone: "warn",
      title: "Click “Choose library folder” to save to a real folder on your computer (Chrome or Edge).",
      reconnect: false,
    };
  }

  /** At start: a remembered folder with its permission still granted is used without a word. */
  async init(): Promise<void> {
    if (!this.supported) return;
    const remembered = (await this.browser.rememberedFolder().catch(() => null)) as DirHandle | null;
    if (!remembered) return;
    if ((await remembered.queryPermission?.({ mode: "readwrite" }).catch(() => "prompt")) === "granted") await this.adopt(remembered, false);
    else this.pending = remembered;
    this.changed();
  }

  async choose(): Promise<void> {
    if (!this.supported) {
      this.toast("Choosing a folder needs Chrome or Edge on a computer. Your work is saved inside this browser instead.", "err");
      return;
    }
    this.askedFolder = true;
    let handle: FileSystemDirectoryHandle;
    try {
      handle = await this.win.showDirectoryPicker!({ id: "qv-library", mode: "readwrite" });
    } catch {
      return; // cancelled
    }
    await this.browser.rememberFolder(handle).catch(() => {});
    await this.adopt(handle as DirHandle, true);
  }

  async reconnect(): Promise<void> {
    if (!this.pending) return;
    let granted: boolean;
    try {
      granted = (await this.pending.requestPermission?.({ mode: "readwrite" })) === "granted";
    } catch {
      granted = false;
    }
    if (!granted) return this.toast("Could not reconnect the folder. Choose it again.", "err");
    // A folder that then cannot be written has said so; it is not reconnected.
    if (await this.adopt(this.pending, false)) this.toast("Library folder reconnected", "ok");
  }

  /** Before a save: a pending folder asks again, and a teacher not yet asked is offered the picker once. */
  async beforeSave(): Promise<void> {
    if (this.library.store.kind === "folder") return;
    if (this.pending) {
      if ((await this.pending.requestPermission?.({ mode: "readwrite" }).catch(() => "denied")) === "granted") await this.adopt(this.pending, false);
      return;
    }
    if (this.supported && !this.askedFolder) {
      this.toast("Choose the folder where your work should be saved.");
      await this.choose();
    }
  }

  /** Whether the folder is now the library; a folder that cannot be written leaves it in the browser. */
  private async adopt(handle: DirHandle, message: boolean): Promise<boolean> {
    const folder = new FolderStore(handle);
    let found: number;
    let moved: number;
    try {
      await folder.prepare();
      ({ found, moved } = await this.library.adopt(folder));
    } catch (e) {
      // A folder whose index cannot be read is not written over: the teacher is told which file.
      this.toast(e instanceof IndexUnreadable ? `Could not use this folder: ${e.message}` : "This folder is read-only. Choose another folder.", "err");
      // Nothing waits for the teacher's OK any more: the library is in the browser.
      if (this.pending === handle) this.pending = null;
      this.changed();
      return false;
    }
    this.pending = null;
    this.changed();
    if (message) this.toast(`Library folder ready${found > 0 ? ` — found ${found} existing item(s)` : ""}`, "ok");
    if (moved > 0) this.toast(`Moved ${moved} item(s) that were saved in the browser into your folder`, "ok");
    return true;
  }
}
