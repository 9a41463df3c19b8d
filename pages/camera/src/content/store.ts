// The page's one content store: how many built-in pictures of each folder are on this computer,
// the running download, and the requests for missing pictures. Shared by every component.

import { pageHost, type Host } from "../host";
import { put_entry } from "../plain";
import { content_folder_key } from "../../../shared/content_address";

export interface ContentFolder {
  key: string;
  here: number;
  total: number;
  bytes_here: number;
  bytes_total: number;
}

export interface ContentProgress {
  done: number;
  total: number;
  folder: string | null;
}

export interface ContentState {
  loaded: boolean;
  folders: Record<string, ContentFolder>;
  progress: ContentProgress | null;
  words: string;
  busy: string | null;
}

type Counts = Record<string, Pick<ContentFolder, "here" | "bytes_here">>;

/** Whether a folder has pictures it did not have before (or other bytes of them, a repair). */
export function contentGrew(before: Counts, after: Counts): boolean {
  return Object.keys(after).some((key) => {
    const was = Object.hasOwn(before, key) ? before[key] : undefined;
    const now = after[key];
    return !was || now.here > was.here || now.bytes_here !== was.bytes_here;
  });
}

export const NOT_DOWNLOADED = "The pictures could not be downloaded. Check the internet connection and try again.";
const REFRESH_MS = 4000;
/** A folder asked for is not asked for again sooner. */
const FORGET_MS = 60_000;

// ---- address rules

// The content folder of a picture address, named as the content service names it.
export { content_folder_key };

const isCount = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v) && v >= 0;

function readFolders(answer: unknown): Record<string, ContentFolder> | null {
  const list = (answer as { folders?: unknown } | null)?.folders;
  if (!Array.isArray(list)) return null;
  const out: Record<string, ContentFolder> = {};
  for (const f of list) {
    if (!f || typeof f.key !== "string" || !isCount(f.here) || !isCount(f.total)) continue;
    put_entry(out, f.key, { key: f.key, here: f.here, total: f.total, bytes_here: isCount(f.bytes_here) ? f.bytes_here : 0, bytes_total: isCount(f.bytes_total) ? f.bytes_total : 0 });
  }
  return out;
}

export interface StoreClock {
  setInterval(fn: () => void, ms: number): unknown;
  now(): number;
}

export class ContentStore {
  state: ContentState = { loaded: false, folders: {}, progress: null, words: "", busy: null };
  private watchers = new Set<() => void>();
  private started = false;
  private ticking = false;
  /** Folders asked for because a picture of theirs was missing, with when. */
  private readonly asked = new Map<string, number>();

  constructor(
    private readonly host: () => Host = pageHost,
    private readonly clock: StoreClock = { setInterval: (fn, ms) => globalThis.setInterval(fn, ms), now: () => Date.now() },
  ) {}

  private set(change: Partial<ContentState>) {
    this.state = { ...this.state, ...change };
    for (const w of [...this.watchers]) w();
  }

  /** Subscribes a component; the first subscription starts the store. */
  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    this.start();
    return () => this.watchers.delete(watcher);
  }

  // The start: a refresh, the progress listener and the 4-second refresh. When the listen fails
  // the next subscription runs the start again; the timer is made once.
  private start() {
    if (this.started) return;
    this.started = true;
    void this.refresh();
    try {
      this.host().listen("content-progress", (p) => this.onProgress(p));
    } catch {
      this.started = false;
    }
    if (this.ticking) return;
    this.ticking = true;
    this.clock.setInterval(() => {
      if (this.state.progress) void this.refresh();
    }, REFRESH_MS);
  }

  async refresh(): Promise<void> {
    try {
      const folders = readFolders(await this.host().invoke("content_folders"));
      if (!folders) return;
      // New pictures may hold one found missing before: its folder may be asked for again.
      if (this.state.loaded && contentGrew(this.state.folders, folders)) this.asked.clear();
      this.set({ folders, loaded: true });
    } catch {
      // the last known state stays
    }
  }

  private onProgress(payload: unknown) {
    if (!payload || typeof payload !== "object") return;
    const p = payload as Record<string, unknown>;
    if (typeof p.wait === "string") return this.set({ words: p.wait });
    if ("phase" in p) {
      this.set({ progress: null, words: typeof p.words === "string" ? p.words : "" });
      void this.refresh();
      return;
    }
    if (!isCount(p.done) || !isCount(p.total)) return;
    const folder = typeof p.folder === "string" ? p.folder : null;
    this.set({ progress: p.total > 0 && p.done < p.total ? { done: p.done, total: p.total, folder } : null });
  }

  /** Asks for the missing pictures of a folder (or all of them) now; answers the teacher text. */
  async get_pictures(folder: string | null): Promise<string> {
    if (this.state.busy !== null) return this.state.words;
    this.set({ busy: folder ?? "*", words: "" });
    let words: string;
    try {
      const answer = await this.host().invoke("content_get", { folder });
      words = typeof answer === "string" ? answer : "";
    } catch {
      words = NOT_DOWNLOADED;
    }
    this.set({ words, busy: null, progress: null });
    void this.refresh();
    return words;
  }

  /**
   * The automatic request for a picture its address does not have: a folder not asked for in the
   * last minute. A folder whose pictures are all here can't bring a missing one (a mask's variant no
   * build makes, asked for on every frame it is shown): asked for again only after new content
   * arrived. One still short of pictures (the request failed, or brought nothing yet) is asked
   * again a minute later.
   */
  get_missing_folder(address: string): void {
    if (!address.startsWith("/props/") && !address.startsWith("/backgrounds/")) return;
    const key = content_folder_key(address);
    const at = this.asked.get(key);
    if (at !== undefined && (this.allHere(key) || this.clock.now() - at < FORGET_MS)) return;
    if (this.state.busy !== null) return;
    this.asked.set(key, this.clock.now());
    void this.get_pictures(key);
  }

  private allHere(key: string): boolean {
    const folder = this.state.folders[key];
    return !!folder && folder.here >= folder.total;
  }
}

let shared: ContentStore | null = null;
export function contentStore(): ContentStore {
  return (shared ??= new ContentStore());
}

export function subscribe_content(watcher: () => void): () => void {
  return contentStore().subscribe(watcher);
}
export const get_pictures = (folder: string | null) => contentStore().get_pictures(folder);
export const get_missing_folder = (address: string) => contentStore().get_missing_folder(address);
