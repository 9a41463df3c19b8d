// Where the studio finds the program's built-in pictures, and fetching a missing folder of them.

import type { Answer, ContentFolder } from "../../../shared/answers";
import { content_folder_key } from "../../../shared/content_address";

export type { ContentFolder };

// The preview tiles live beside the pictures in the content folder, so their folder takes the base too.
const CONTENT_FOLDERS = ["/props/", "/help/", "/effects/", "/backgrounds/", "/mediapipe/", "/avatar-kit/", "/avatar-inserts/", "/previews/"];

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

/** The status bar at the top of the window while pictures arrive. */
export interface StatusBar {
  show(text: string): void;
  hide(): void;
}

export interface ContentDeps {
  invoke: Invoke | null;
  bar: StatusBar;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  sleep(ms: number): Promise<void>;
}

/** The content service's own words about a picture that is not here; shown as they are. */
export class ContentWords extends Error {}

export class Content {
  constructor(
    /** "" when the pictures are inside the program, else the content scheme's origin. */
    readonly base: string,
    private readonly deps: ContentDeps,
  ) {}

  /** A built-in picture's address; the studio's own files and anything else stay as given. */
  abs(path: string): string {
    if (!this.base || !CONTENT_FOLDERS.some((f) => path.startsWith(f))) return path;
    return this.base + path;
  }

  studio(path: string): string {
    return path;
  }

  get kit(): string {
    return this.base ? `${this.base}/avatar-kit/` : "../avatar-kit/";
  }

  /** The small preview tile of a built-in picture. */
  preview(path: string): string {
    const bare = path.replace(/^\//, "").replace(/\.(png|webp|jpg|jpeg)$/i, "");
    return this.abs(`/previews/${bare}.webp`);
  }

  /** A built-in picture, fetched again once its folder arrived; `ContentWords` when it cannot come. */
  async fetchPicture(src: string): Promise<Blob> {
    const get = async () => {
      const r = await fetch(this.abs(src));
      if (!r.ok) throw new Error(`${r.status}`);
      return r.blob();
    };
    try {
      return await get();
    } catch {
      const words = await this.ensureFolder(src);
      if (words) throw new ContentWords(words);
      return get();
    }
  }

  /** Fetches the folder of one built-in picture; answers "" when it is complete, else the words shown. */
  async ensureFolder(path: string): Promise<string> {
    const { invoke } = this.deps;
    if (!invoke) return "This picture is not on this computer yet.";
    const key = folderKey(path);
    const progress = (folders: ContentFolder[]) => {
      const f = folders.find((x) => x.key === key);
      if (!f || !f.bytes_total) return null;
      return Math.min(99, Math.round((100 * f.bytes_here) / f.bytes_total));
    };
    const words = await this.fetching(
      "Getting these pictures...",
      (folders) => {
        const n = progress(folders);
        return n === null ? null : `Getting these pictures: ${n}%`;
      },
      key,
      "The pictures could not be downloaded. Check the internet connection and try again.",
    );
    const folders = await this.folders();
    const missing = folders.some((f) => f.key === key && f.here < f.total);
    if (!missing) {
      this.deps.bar.hide();
      return "";
    }
    const shown = words || "These pictures are not on this computer yet.";
    await this.showFor(shown);
    return shown;
  }

  /** Fetches the avatar kits when some are incomplete; true when they arrived (load them again). */
  async ensureKit(): Promise<boolean> {
    if (!this.deps.invoke) return false;
    const kits = (folders: ContentFolder[]) => folders.filter((f) => f.key === "avatar-kit" || f.key.startsWith("avatar-kit/"));
    const incomplete = (f: ContentFolder) => f.here < f.total;
    const before = kits(await this.folders());
    if (before.length === 0 || !before.some(incomplete)) return false;
    const line = (folders: ContentFolder[]) => {
      const k = kits(folders);
      const total = k.reduce((s, f) => s + f.bytes_total, 0) || 1;
      const here = k.reduce((s, f) => s + f.bytes_here, 0);
      return `Getting the avatar pictures: ${Math.min(99, Math.round((100 * here) / total))}%`;
    };
    const words = await this.fetching(
      line(before),
      line,
      "avatar-kit",
      "The avatar pictures could not be downloaded.",
    );
    if (kits(await this.folders()).some(incomplete)) {
      await this.showFor(words || "The avatar pictures could not be downloaded.");
      return false;
    }
    this.deps.bar.hide();
    return true;
  }

  private async folders(): Promise<ContentFolder[]> {
    try {
      const invoke = this.deps.invoke!;
      // Checked at the ipc edge; an answer of another shape (logged there) counts as no folders.
      const list = ((await invoke("content_folders")) as Answer<"content_folders"> | null)?.folders;
      return Array.isArray(list) ? list.filter((f) => f && typeof f.key === "string") : [];
    } catch {
      return [];
    }
  }

  /** Shows the bar, polls progress every 700 ms during `content_get`; answers the error words or "". */
  private async fetching(first: string, line: (f: ContentFolder[]) => string | null, folder: string, failed: string): Promise<string> {
    const { bar } = this.deps;
    bar.show(first);
    // A poll still on its way when the fetch ends must not bring the bar back, or cover the end's words.
    let polling = true;
    const timer = this.deps.setInterval(() => {
      void this.folders().then((f) => {
        const text = line(f);
        if (text && polling) bar.show(text);
      });
    }, 700);
    try {
      const invoke = this.deps.invoke!;
      await invoke("content_get", { folder });
      return "";
    } catch {
      return failed;
    } finally {
      polling = false;
      this.deps.clearInterval(timer);
    }
  }

  private async showFor(words: string): Promise<void> {
    this.deps.bar.show(words);
    await this.deps.sleep(6000);
    this.deps.bar.hide();
  }
}

/** The content folder one built-in picture belongs to, named plainly as the content service names it. */
export const folderKey = content_folder_key;

export interface StudioItem {
  id: string;
  kind: "prop";
  cam: true;
  name: string;
  category: string;
  src: string;
}

/** The program's built-in props from "/props/official/library.json"; a broken list gives none. */
export function builtInProps(list: unknown): StudioItem[] {
  if (!Array.isArray(list)) return [];
  const out: StudioItem[] = [];
  for (const e of list) {
    if (!e || typeof e !== "object") continue;
    const { d, file, n, f } = e as Record<string, unknown>;
    if (typeof d !== "string" || typeof file !== "string") continue;
    const folder = d
      .split("/")
      .filter((s) => s !== "")
      .map(encodeURIComponent)
      .join("/");
    out.push({
      id: `cam:${d}/${file}`,
      kind: "prop",
      cam: true,
      name: typeof n === "string" ? n : file,
      category: typeof f === "string" ? f : "",
      src: `/props/official/${folder}${folder ? "/" : ""}${encodeURIComponent(file)}`,
    });
  }
  return out;
}
