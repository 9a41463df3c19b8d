// The two places the studio library keeps its files: the web view's database and a folder.

import { INDEX_FILE, IndexUnreadable, type FileStore, type LibIndex } from "./library";

const DB_NAME = "qv-studio";

function done<T>(req: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** How long the database may take to open before the studio starts without it. */
export const DB_OPEN_LIMIT_MS = 10_000;

/**
 * Opens "qv-studio" with its three stores; null when the browser gives the studio no database:
 * none at all, one that refuses to open, or one that has not answered within the limit (a late
 * answer is closed, so this window never writes into it behind the teacher's back).
 */
export async function openStudioDb(
  factory: () => IDBFactory | undefined = () => globalThis.indexedDB,
  limitMs = DB_OPEN_LIMIT_MS,
): Promise<IDBDatabase | null> {
  let req: IDBOpenDBRequest;
  try {
    const f = factory(); // reading the factory itself throws where storage is blocked
    if (!f) return null;
    req = f.open(DB_NAME, 1);
  } catch {
    return null;
  }
  return new Promise((resolve) => {
    let settled = false;
    const timer = setTimeout(() => settle(null), limitMs);
    function settle(db: IDBDatabase | null) {
      if (settled) return void db?.close();
      settled = true;
      clearTimeout(timer);
      resolve(db);
    }
    req.onupgradeneeded = () => {
      const db = req.result;
      for (const name of ["files", "meta", "handles"]) if (!db.objectStoreNames.contains(name)) db.createObjectStore(name);
    };
    req.onsuccess = () => settle(req.result);
    req.onerror = () => settle(null);
  });
}

export class BrowserStore implements FileStore {
  readonly kind = "browser" as const;
  readonly name = "";

  constructor(private readonly db: IDBDatabase | null) {}

  /** False when the database could not be opened: nothing can be kept in the browser. */
  get opened(): boolean {
    return this.db !== null;
  }

  private store(name: string, mode: IDBTransactionMode): IDBObjectStore {
    if (!this.db) throw new Error("This browser cannot store files.");
    return this.db.transaction(name, mode).objectStore(name);
  }

  async write(path: string, blob: Blob): Promise<void> {
    await done(this.store("files", "readwrite").put(blob, path));
  }

  async read(path: string): Promise<Blob> {
    const blob = this.db ? await done(this.store("files", "readonly").get(path)) : undefined;
    if (!(blob instanceof Blob)) throw new Error(`Missing file ${path}`);
    return blob;
  }

  async exists(path: string): Promise<boolean> {
    if (!this.db) return false;
    return (await done(this.store("files", "readonly").count(path))) > 0;
  }

  async remove(path: string): Promise<void> {
    try {
      await done(this.store("files", "readwrite").delete(path));
    } catch {
      // removing is best effort
    }
  }

  async listFiles(): Promise<string[]> {
    return [];
  }

  async listDirs(): Promise<string[]> {
    return [];
  }

  async loadIndex(): Promise<unknown> {
    if (!this.db) return null;
    return done(this.store("meta", "readonly").get("index"));
  }

  async saveIndex(index: LibIndex): Promise<void> {
    if (!this.db) return;
    await done(this.store("meta", "readwrite").put(index, "index"));
  }

  /** The read and the write in one transaction: the database runs those of every window in turn. */
  async updateIndex(apply: (stored: unknown) => LibIndex): Promise<LibIndex> {
    if (!this.db) return apply(null);
    const tx = this.db.transaction("meta", "readwrite");
    const meta = tx.objectStore("meta");
    return new Promise((resolve, reject) => {
      let written: LibIndex | null = null;
      let failure: unknown = null;
      const read = meta.get("index");
      read.onsuccess = () => {
        try {
          written = apply(read.result);
          meta.put(written, "index");
        } catch (e) {
          failure = e;
          tx.abort();
        }
      };
      tx.oncomplete = () => resolve(written!);
      tx.onabort = () => reject(failure ?? tx.error ?? new Error("The library's index could not be written."));
    });
  }

  async rememberFolder(handle: FileSystemDirectoryHandle): Promise<void> {
    if (!this.db) return;
    await done(this.store("handles", "readwrite").put(handle, "lib"));
  }

  async rememberedFolder(): Promise<FileSystemDirectoryHandle | null> {
    if (!this.db) return null;
    const h = await done(this.store("handles", "readonly").get("lib"));
    return h && typeof h === "object" && (h as FileSystemHandle).kind === "directory" ? (h as FileSystemDirectoryHandle) : null;
  }
}

const FOLDER_LAYOUT = ["props", "masks", "masks/character", "masks/stretch", "masks/prefab", "backgrounds"];

/** Library paths are ours ("props/<slug>/<slug>.png"): no part may climb out of the folder. */
function parts(path: string): string[] {
  const p = path.split("/");
  if (p.some((x) => x === "" || x === "." || x === "..")) throw new Error(`Missing file ${path}`);
  return p;
}

export class FolderStore implements FileStore {
  readonly kind = "folder" as const;

  constructor(private readonly root: FileSystemDirectoryHandle) {}

  get name(): string {
    return this.root.name;
  }

  /** Creates the folder layout; fails on a folder we cannot write. */
  async prepare(): Promise<void> {
    for (const dir of FOLDER_LAYOUT) await this.dir(dir.split("/"), true);
  }

  private async dir(names: string[], create: boolean): Promise<FileSystemDirectoryHandle> {
    let d = this.root;
    for (const n of names) d = await d.getDirectoryHandle(n, { create });
    return d;
  }

  private async file(path: string, create: boolean): Promise<FileSystemFileHandle> {
    const p = parts(path);
    const d = await this.dir(p.slice(0, -1), create);
    return d.getFileHandle(p[p.length - 1], { create });
  }

  async write(path: string, blob: Blob): Promise<void> {
    const w = await (await this.file(path, true)).createWritable();
    await w.write(blob);
    await w.close();
  }

  async read(path: string): Promise<Blob> {
    try {
      return await (await this.file(path, false)).getFile();
    } catch {
      throw new Error(`Missing file ${path}`);
    }
  }

  async exists(path: string): Promise<boolean> {
    try {
      await this.file(path, false);
      return true;
    } catch {
      return false;
    }
  }

  async remove(path: string): Promise<void> {
    try {
      const p = parts(path);
      await (await this.dir(p.slice(0, -1), false)).removeEntry(p[p.length - 1]);
    } catch {
      // removing is best effort
    }
  }

  private async entries(dir: string, kind: "file" | "directory"): Promise<string[]> {
    const d = await this.dir(parts(dir), false);
    const out: string[] = [];
    for await (const [name, handle] of (d as unknown as { entries(): AsyncIterable<[string, FileSystemHandle]> }).entries()) {
      if (handle.kind === kind) out.push(name);
    }
    return out.sort();
  }

  listFiles(dir: string): Promise<string[]> {
    return this.entries(dir, "file");
  }

  listDirs(dir: string): Promise<string[]> {
    return this.entries(dir, "directory");
  }

  /**
   * The folder's index file as parsed; null only when there is no such file (a new library; a
   * folder at its name holds no index either, and writing one there then fails as it should). A
   * file that cannot be read or parsed throws: written over, it would drop every entry it lists.
   */
  async loadIndex(): Promise<unknown> {
    let text: string;
    try {
      text = await (await (await this.root.getFileHandle(INDEX_FILE)).getFile()).text();
    } catch (e) {
      const name = (e as { name?: unknown } | null)?.name;
      if (name === "NotFoundError" || name === "TypeMismatchError") return null;
      throw new IndexUnreadable(e instanceof Error ? e.message : String(e));
    }
    try {
      return JSON.parse(text);
    } catch {
      throw new IndexUnreadable("it is not a valid index");
    }
  }

  async saveIndex(index: LibIndex): Promise<void> {
    await this.write(INDEX_FILE, new Blob([JSON.stringify(index, null, 1)], { type: "application/json" }));
  }
}
