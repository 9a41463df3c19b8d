// The studio library: every maker's saved props, backgrounds and face filters with one index,
// kept in the web view's database or in a folder the teacher chose (website mode only). In the
// program, props and backgrounds are also copied into the Cam library for the camera page.

import { clean_library_name } from "../../../shared/library_names";
import { file_mark, matches_mark, read_file_mark, type FileMark } from "../../../shared/file_mark";
import { InTurn, SharedTurn } from "../shell/in_turn";
import { makeZip, slug, uid } from "../shell/util";
import { oneWindow, type IndexSharing } from "./shared_index";

export type ItemKind = "prop" | "background" | "mask";

export interface LibItem {
  id: string;
  kind: ItemKind;
  name?: string;
  category?: string;
  path?: string;
  preview?: string;
  projectPath?: string;
  camPath?: string;
  /**
   * The size and SHA-256 of the bytes the studio wrote as its Cam copy: the file at `camPath` is
   * the studio's own only while it still holds them. Entries saved before these were kept have none.
   */
  camSize?: number;
  camSha256?: string;
  createdAt?: number;
  publish?: "none" | "queued";
  imported?: boolean;
  mode?: "character" | "stretch";
  prefab?: boolean;
}

export interface LibIndex {
  version: 1;
  items: LibItem[];
}

export const INDEX_FILE = "brindlemoss-library.json";

/**
 * The stored index is there but cannot be read or parsed. Nothing is written then: an index
 * written from what could be read would drop every entry the stored one lists.
 */
export class IndexUnreadable extends Error {
  constructor(reason: string) {
    super(`the library's index (${INDEX_FILE}) could not be read: ${reason.replace(/[.\s]+$/, "")}. Nothing was changed, so that no item it lists is lost. Mend or remove that file in the library folder, then try again.`);
    this.name = "IndexUnreadable";
  }
}
const PICTURE = /\.(png|jpe?g|webp)$/i;

/** Where the files live: the browser's database or a folder. */
export interface FileStore {
  readonly kind: "browser" | "folder";
  /** A folder's name, for the status and the "Saved" words. */
  readonly name: string;
  write(path: string, blob: Blob): Promise<void>;
  read(path: string): Promise<Blob>;
  exists(path: string): Promise<boolean>;
  remove(path: string): Promise<void>;
  /** Files directly in a folder of the store (names only). */
  listFiles(dir: string): Promise<string[]>;
  listDirs(dir: string): Promise<string[]>;
  loadIndex(): Promise<unknown>;
  saveIndex(index: LibIndex): Promise<void>;
  /**
   * Reads the stored index and writes what `apply` makes of it in one step that no other window's
   * write comes between; answers what was written. For browsers without Web Locks.
   */
  updateIndex?(apply: (stored: unknown) => LibIndex): Promise<LibIndex>;
}

/** The program's picture library, for the copies of props and backgrounds (program mode). */
export interface CamLibrary {
  /** The library's mark at the start of some work, for its saves; null when unknown. */
  mark(): Promise<number | null>;
  /**
   * The saved path (where the program really wrote: a folder renamed since `since` is followed);
   * after telling the teacher why not, rejects with the words it showed (an error whose
   * `folderRemoved` is true when the folder was removed since `since`).
   */
  save(folder: string, name: string, blob: Blob, since?: number | null): Promise<string>;
  /** Renames a copy that got a free number back to its own name; the new path or "" on failure. */
  rename(from: string, name: string): Promise<string>;
  remove(path: string): Promise<void>;
  /** A copy's bytes as they are now, or null when there is no such file; throws when that cannot be told. */
  read(path: string): Promise<Blob | null>;
}

export function emptyIndex(): LibIndex {
  return { version: 1, items: [] };
}

/** A change of the index by id, made to the index as it is stored; answers what it removed or needs after. */
type IndexChange<R> = (index: LibIndex) => R;

/**
 * Work on the store in the same turn as an index change: `first` before the stored index is read,
 * `then` once the changed one is written (with the change's answer and the index as written).
 */
interface Around<R> {
  first?: () => Promise<void>;
  then?: (answer: R, written: LibIndex) => Promise<void>;
}

const copyIndex = (index: LibIndex): LibIndex => ({ version: 1, items: index.items.map((i) => ({ ...i })) });

/**
 * The ids that a stored index read again gives the entries of a taken id: the same each time it
 * is read, in every window, until a write keeps them.
 */
function repeatableIds(): () => string {
  let n = 0;
  return () => `entry-${++n}`;
}

const KINDS: readonly string[] = ["prop", "background", "mask"];
const TEXT_FIELDS = ["name", "category", "path", "preview", "projectPath", "camPath"] as const;

/**
 * One stored entry as read, or null. A folder's index may be written by hand: a field of the
 * wrong type is left out, so that no card is drawn from an object or a number.
 */
function readItem(value: unknown): LibItem | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return null;
  const o = value as Record<string, unknown>;
  if (typeof o.id !== "string" || !o.id || typeof o.kind !== "string" || !KINDS.includes(o.kind)) return null;
  const item: LibItem = { id: o.id, kind: o.kind as ItemKind };
  for (const key of TEXT_FIELDS) if (typeof o[key] === "string") item[key] = o[key] as string;
  const mark = read_file_mark(o.camSize, o.camSha256);
  if (mark) Object.assign(item, { camSize: mark.size, camSha256: mark.sha256 });
  if (typeof o.createdAt === "number" && Number.isFinite(o.createdAt)) item.createdAt = o.createdAt;
  if (o.publish === "none" || o.publish === "queued") item.publish = o.publish;
  if (typeof o.imported === "boolean") item.imported = o.imported;
  if (o.mode === "character" || o.mode === "stretch") item.mode = o.mode;
  if (typeof o.prefab === "boolean") item.prefab = o.prefab;
  return item;
}

/**
 * A stored index as read: anything without an `items` list is a new index. A hand-edited index
 * may list one id twice: every later entry with a taken id gets a fresh one, so that opening,
 * replacing or deleting one entry never acts on the other.
 */
export function readIndex(value: unknown, freshId: () => string = () => uid()): LibIndex {
  if (value && typeof value === "object" && Array.isArray((value as { items?: unknown }).items)) {
    const items = (value as { items: unknown[] }).items.map(readItem).filter((i): i is LibItem => i !== null);
    const ids = new Set(items.map((i) => i.id));
    const seen = new Set<string>();
    for (const item of items) {
      if (seen.has(item.id)) {
        let id = freshId();
        while (ids.has(id)) id = freshId();
        ids.add(id);
        item.id = id;
      }
      seen.add(item.id);
    }
    return { version: 1, items };
  }
  return emptyIndex();
}

const collator = new Intl.Collator(undefined, { sensitivity: "base", numeric: true });

/** A scanned file's display name: no extension, "_"/"-" runs as spaces, no leading number. */
export function displayName(file: string): string {
  const stem = file.replace(/\.mask\.json$/i, "").replace(/\.[^.]+$/, "");
  const words = stem
    .replace(/[_-]+/g, " ")
    .replace(/^\d+\s*/, "")
    .trim();
  return words ? words[0].toUpperCase() + words.slice(1) : words;
}

/** The longest file name the program's library keeps, in characters. */
/**
 * The file or folder name of a Cam copy, cleaned as the program's library cleans names:
 * `fallback` when nothing is left of the name, and cut on whole characters so that with its
 * `ending` it fits the library's length (a name the library cut short of its ending would be
 * refused as no picture).
 */
export function camFileName(name: string, fallback: string, ending: string): string {
  return clean_library_name(clean_library_name(name, fallback) + ending);
}

/**
 * The Cam folder of a prop category: one folder inside "Props", named as the library would name
 * it. The library takes a folder path as it stands, so a category such as "Unit 3: Plants" would
 * be refused and "Hats/Big" would make a folder the Cam never lists.
 */
export function camPropFolder(category: string): string {
  return `Props/${camFileName(category, "My props", "")}`;
}

/**
 * Where a Cam copy saved earlier into `from` is once a later save into `from` answered `answered`
 * in another folder: `from` was renamed (or moved) meanwhile and the copy went along with it,
 * under its own name. A copy in another folder stays where it is.
 */
export function followedCopy(earlier: string, from: string, answered: string): string {
  const slashed = (p: string) => p.replace(/\\/g, "/");
  const dirOf = (p: string) => p.slice(0, p.lastIndexOf("/"));
  const was = slashed(earlier);
  if (fileKey(dirOf(was)) !== fileKey(slashed(from))) return earlier;
  return `${dirOf(slashed(answered))}/${was.slice(was.lastIndexOf("/") + 1)}`;
}

/** A name the program gave a copy because its own was taken: "<stem> (<n>)<ending>". */
const FREE_NUMBER = / \(\d+\)(\.[^.]*)?$/;

/** The mark of what the studio wrote as an item's Cam copy, when it was kept. */
const camMarkOf = (i: LibItem): FileMark | null => (i.camSize !== undefined && i.camSha256 !== undefined ? { size: i.camSize, sha256: i.camSha256 } : null);

/** An item's copy fields from a save's copy: the mark goes with the path, or both are gone. */
const copyFields = (copy: CamCopy): Pick<LibItem, "camPath" | "camSize" | "camSha256"> =>
  copy.path && copy.mark ? { camPath: copy.path, camSize: copy.mark.size, camSha256: copy.mark.sha256 } : { camPath: copy.path };

const ownPaths = (i: LibItem) => [i.path, i.preview, i.projectPath].filter((p): p is string => !!p);

/**
 * The file a library path names, for telling whether two items share one: the teacher's disk
 * may not tell letter case apart (Windows, macOS), and empty or "." parts name no folder.
 */
export function fileKey(path: string): string {
  return path
    .split("/")
    .filter((p) => p !== "" && p !== ".")
    .join("/")
    .toLowerCase();
}

/** The files that these items refer to. */
const fileKeys = (items: LibItem[]) => new Set(items.flatMap(ownPaths).map(fileKey));

/**
 * The turn that work on a file of the library takes, named by the file's folder and stem without
 * its free numbers: "Ball.png", "Ball-2.png", "ball-3.png" and the files beside them ("Sky.bg.json",
 * a mask's preview) share one. Two saves of one name then choose their free names one after the
 * other, each seeing the last one's entry, and a name typed as "Ball-2" waits for the saves of
 * "Ball" that could give their picture that path.
 */
export function nameTurn(path: string): string {
  const key = fileKey(path);
  const slash = key.lastIndexOf("/");
  const stem = key.slice(slash + 1).split(".")[0].replace(/(-\d+)+$/, "");
  return `name:${key.slice(0, slash + 1)}${stem}`;
}

/** A save's Cam copy: its path, the mark of what it holds, and the words of its failure. */
interface CamCopy {
  path: string;
  mark: FileMark | null;
  failure: string | null;
  folderRemoved?: boolean;
}

/** The free path a save asks for: `<dir>/<base><ext>`, or the next free number. */
interface Asked {
  dir: string;
  base: string;
  ext: string;
}

const askedPath = (a: Asked) => `${a.dir}/${a.base}${a.ext}`;

export interface SaveProp {
  name: string;
  category: string;
  blob: Blob;
  publish?: boolean;
  replaceId?: string | null;
  /** The Cam library's mark when the work began (`camMark`): its copy follows the folder since. */
  since?: number | null;
}

export interface SaveBackground {
  name: string;
  blob: Blob;
  project: unknown;
  publish?: boolean;
  replaceId?: string | null;
  /** As `SaveProp.since`. */
  since?: number | null;
}

export interface SaveMask {
  name: string;
  previewBlob: Blob | null;
  json: unknown;
  publish?: boolean;
  replaceId?: string | null;
  mode?: "character" | "stretch";
  prefab?: boolean;
}

export class Library {
  index: LibIndex = emptyIndex();
  private listeners = new Set<() => void>();
  /** By item id: the words of the last save's failed Cam copy. */
  private copyFailures = new Map<string, string>();
  /** The ids of items whose last Cam copy was refused because its folder was removed meanwhile. */
  private removedCopies = new Set<string>();
  /** By item id: how often the item was saved over, for the pictures drawn from its files. */
  private versions = new Map<string, number>();
  /**
   * Runs before every save (website mode: offer the folder once, or reconnect a pending one),
   * before the save takes its share of the store: a folder adopted there does not wait for it.
   */
  beforeSave: (() => Promise<void>) | null = null;
  /** Saves and deletes, by item id and by the names of the files they write or remove. */
  private readonly inTurn = new InTurn();
  /**
   * The store in use: saves and deletes share it, a move to another store holds it alone. A save
   * begun before the move writes all its files to the store left and is moved with the rest; one
   * asked after it writes all of them to the new store.
   */
  private readonly storeTurn = new SharedTurn();
  /**
   * The index as the store held it when this window last read or wrote it. Another window may
   * have changed it since: every change reads it again and makes its own change by id.
   */
  private stored: LibIndex = emptyIndex();
  /** Changes shown in `index` whose write has not ended: a save lists its item at once. */
  private pending: IndexChange<unknown>[] = [];
  /** The items shown, by id: an item keeps its object while it is listed, whatever reads it again. */
  private shown = new Map<string, LibItem>();

  constructor(
    public store: FileStore,
    /** Program mode only. */
    private readonly cam: CamLibrary | null,
    private readonly now: () => number = () => Date.now(),
    /** The other tabs and windows of the page with the same library. */
    private readonly sharing: IndexSharing = oneWindow(),
  ) {
    sharing.hear(() => void this.reread().catch(() => {}));
  }

  on(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private notify(): void {
    for (const l of [...this.listeners]) l();
  }

  /**
   * Reads the stored index; one that cannot be read shows as empty, unless `strict` (a folder
   * about to be scanned and written) when that throws.
   */
  async load(strict = false): Promise<void> {
    let stored: unknown = null;
    try {
      stored = await this.store.loadIndex();
    } catch (e) {
      if (strict) throw e;
      stored = null;
    }
    this.stored = readIndex(stored, repeatableIds());
    this.show();
  }

  /** Another window changed the index: it is read again, in turn with the writes. */
  private async reread(): Promise<void> {
    const before = new Map(this.index.items.map((i) => [i.id, JSON.stringify(i)]));
    const read = await this.sharing.turn(async () => {
      const store = this.store;
      const value = await store.loadIndex();
      return store === this.store ? readIndex(value, repeatableIds()) : null;
    });
    if (!read) return;
    this.stored = read;
    this.show();
    // Saved over in the other window: its pictures may keep their paths.
    for (const item of this.index.items) {
      const was = before.get(item.id);
      if (was !== undefined && was !== JSON.stringify(item)) this.versions.set(item.id, this.version(item.id) + 1);
    }
    this.notify();
  }

  /** `index`: the stored index with the changes still being written. */
  private show(): void {
    const next = copyIndex(this.stored);
    for (const change of this.pending) change(next);
    const keep = new Set([...this.stored.items, ...next.items].map((i) => i.id));
    for (const id of [...this.shown.keys()]) if (!keep.has(id)) this.shown.delete(id);
    const items = next.items.map((fresh) => {
      const item = this.shown.get(fresh.id);
      if (!item) {
        this.shown.set(fresh.id, fresh);
        return fresh;
      }
      for (const key of Object.keys(item) as (keyof LibItem)[]) if (!(key in fresh)) delete item[key];
      return Object.assign(item, fresh);
    });
    this.index = { version: 1, items };
  }

  /**
   * Makes `change` to the index in one turn with every window of the page: the stored index is
   * read, changed and written back, so that no entry another window listed meanwhile is dropped.
   * The change shows at once; a failed write takes it back and throws. Answers the change's answer
   * as made to the stored index.
   */
  private async changeIndex<R>(change: IndexChange<R>, around: Around<R> = {}): Promise<R> {
    this.pending.push(change);
    this.show();
    let answer: R;
    try {
      answer = await this.sharing.turn(async () => {
        await around.first?.();
        const [made, written] = await this.writeChange(change);
        await around.then?.(made, written);
        return made;
      });
    } finally {
      this.pending.splice(this.pending.indexOf(change), 1);
      this.show();
    }
    this.sharing.tell();
    this.notify();
    return answer;
  }

  private async writeChange<R>(change: IndexChange<R>): Promise<[R, LibIndex]> {
    const store = this.store;
    let answer!: R;
    const apply = (value: unknown) => {
      const index = readIndex(value, repeatableIds());
      answer = change(index);
      return index;
    };
    let written: LibIndex;
    if (!this.sharing.acrossWindows && store.updateIndex) {
      written = await store.updateIndex(apply);
    } else {
      written = apply(await store.loadIndex());
      await store.saveIndex(written);
    }
    if (store === this.store) this.stored = copyIndex(written);
    return [answer, written];
  }

  /**
   * Runs a save or delete of item `id` (or of a new item) in turn with all other work on that item,
   * on the name `writes` asks for and on the names of the item's files: the free name is chosen
   * inside the turn, once the saves of the same name asked before it are listed, and a delete of a
   * file of that name has removed everything it removes.
   */
  private inItsTurn<T>(id: string | null | undefined, writes: string | null, work: () => Promise<T>): Promise<T> {
    const itsFiles = () => {
      const item = id ? this.find(id) : undefined;
      return item ? ownPaths(item).map(nameTurn) : [];
    };
    return this.inTurn.run([id, writes && nameTurn(writes), ...itsFiles()], async (hold) => {
      // Saved under another name while this waited: work on that name asked before goes first too.
      for (const key of itsFiles()) await hold(key);
      return work();
    });
  }

  /** A save's writes, in the store in use once `beforeSave` has run. */
  private async inStore<T>(write: () => Promise<T>): Promise<T> {
    await this.beforeSave?.();
    return this.storeTurn.shared(write);
  }

  list(kind: ItemKind): LibItem[] {
    return this.index.items
      .filter((i) => i.kind === kind)
      .sort((a, b) => collator.compare(a.category ?? "", b.category ?? "") || collator.compare(a.name ?? "", b.name ?? ""));
  }

  categories(kind: ItemKind): string[] {
    const out: string[] = [];
    for (const i of this.list(kind)) if (i.category && !out.includes(i.category)) out.push(i.category);
    return out;
  }

  find(id: string): LibItem | undefined {
    return this.index.items.find((i) => i.id === id);
  }

  /**
   * Changes each time the item is saved over: its files may keep their paths, so a picture read
   * from them is read again when this changes.
   */
  version(id: string): number {
    return this.versions.get(id) ?? 0;
  }

  /** The words the makers add to their "Saved" toasts. */
  where(item: LibItem): string {
    if (this.cam) return item.camPath ? ` → saved in your Cam library (${item.camPath.replace(/\\/g, "/")})` : "";
    if (this.store.kind === "folder") return ` → ${this.store.name}/${item.path ?? ""}`;
    return " (saved in this browser only — click “Choose library folder” at the top to get real files)";
  }

  /** Files that items other than `item` refer to. */
  private othersFiles(item: LibItem | null): Set<string> {
    return fileKeys(this.index.items.filter((i) => i !== item));
  }

  /**
   * <dir>/<base><ext>, else -2, -3 ...: free of other items' paths and of files on disk. The
   * files written beside it (`beside`: a preview or project) must be free of other items too.
   */
  async uniquePath(dir: string, base: string, ext: string, old: LibItem | null = null, beside: (path: string) => string[] = () => []): Promise<string> {
    const taken = this.othersFiles(old);
    const mine = fileKeys(old ? [old] : []);
    for (let n = 1; ; n++) {
      const path = `${dir}/${base}${n === 1 ? "" : `-${n}`}${ext}`;
      if ([path, ...beside(path)].some((p) => taken.has(fileKey(p)))) continue;
      if (!mine.has(fileKey(path)) && (await this.store.exists(path))) continue;
      return path;
    }
  }

  /**
   * Chooses a free path and writes its file there, in one turn with the other windows' choices:
   * a save of the same name in another tab at once then finds the file taken.
   */
  private claim(choose: () => Promise<string>, write: (path: string) => Promise<void>): Promise<string> {
    return this.sharing.names(async () => {
      const path = await choose();
      await write(path);
      return path;
    });
  }

  /**
   * Removes those of an item's files that no other item of `index` (as just written) refers to: a
   * hand-made index may share one.
   */
  private async removeFiles(paths: string[], id: string, index: LibIndex): Promise<void> {
    const others = fileKeys(index.items.filter((i) => i.id !== id));
    for (const p of paths) if (!others.has(fileKey(p))) await this.store.remove(p).catch(() => {});
  }

  /**
   * The program's copy of a saved picture. The new copy is written before the old one is
   * removed, so a failed write never leaves the camera page without the picture. Saved again
   * under the same name into the same folder, the new copy meets the old one and takes a free
   * number ("Ball (2).png"): once the old copy is gone it gets the old copy's own name back,
   * whatever the program made of the typed name, so that each save finds it where the last one
   * left it. An old copy that another item also records is left to it, and so is a file that no
   * longer holds what the studio wrote there: the teacher deleted the copy in the big window and
   * put a picture of her own under its name (on her disk "apple.png" is "Apple.png" too). The new
   * copy then keeps its free number, which the "Saved" words name. A failed copy keeps the old
   * path (that copy is still the item's, for the next good save to replace) and answers the words
   * the teacher was shown.
   */
  private async camCopy(folder: string, name: string, blob: Blob, old: LibItem | null, sent: FileMark | null, sameName: boolean, since?: number | null): Promise<CamCopy> {
    if (!this.cam) return { path: "", mark: null, failure: null };
    const previous = old?.camPath ?? "";
    const mark = await file_mark(blob);
    let saved: string;
    try {
      saved = await this.cam.save(folder, name, blob, since);
    } catch (e) {
      return { path: previous, mark: old ? camMarkOf(old) : null, failure: e instanceof Error ? e.message : String(e), folderRemoved: (e as { folderRemoved?: unknown } | null)?.folderRemoved === true };
    }
    const camKey = (p: string) => fileKey(p.replace(/\\/g, "/"));
    const shared = !!previous && this.index.items.some((i) => i !== old && !!i.camPath && camKey(i.camPath) === camKey(previous));
    // The folder renamed between the click and the copy took the old copy along.
    const earlier = previous && followedCopy(previous, folder, saved);
    if (earlier && camKey(earlier) !== camKey(saved) && !shared && (await this.stillOurs(earlier, old, sent, mark))) {
      await this.cam.remove(earlier);
      const split = (p: string) => {
        const slash = p.replace(/\\/g, "/").lastIndexOf("/");
        return { dir: camKey(p.slice(0, slash + 1)), base: p.slice(slash + 1) };
      };
      const was = split(earlier);
      const now = split(saved);
      if (sameName && was.dir === now.dir && FREE_NUMBER.test(now.base)) {
        const renamed = await this.cam.rename(saved, was.base);
        if (renamed) return { path: renamed, mark, failure: null };
      }
    }
    return { path: saved, mark, failure: null };
  }

  /**
   * The mark of what an entry from before the marks were kept last sent as its Cam copy: its own
   * picture in the studio library holds those very bytes until this save writes over it. Null for
   * an entry with a mark, without a copy, or whose picture cannot be read.
   */
  private async lastSent(old: LibItem | null): Promise<FileMark | null> {
    if (!this.cam || !old?.camPath || !old.path || camMarkOf(old)) return null;
    try {
      return await file_mark(await this.store.read(old.path));
    } catch {
      return null;
    }
  }

  /**
   * Whether the Cam file at `path` still holds what the studio wrote there for `old`: its mark,
   * or for an entry from before the marks were kept the picture it last sent (`sent`) or the very
   * picture saved now. A file that cannot be read, or is not there, is not removed.
   */
  private async stillOurs(path: string, old: LibItem | null, sent: FileMark | null, now: FileMark): Promise<boolean> {
    try {
      return await matches_mark(await this.cam!.read(path), old && camMarkOf(old), sent, now);
    } catch {
      return false;
    }
  }

  /**
   * The words of the Cam copy that failed in the item's last save, or null. The makers show
   * them in place of their "Saved" words, which would otherwise hide the failure at once.
   */
  copyFailure(item: LibItem): string | null {
    return this.copyFailures.get(item.id) ?? null;
  }

  /** Whether the item's last Cam copy was refused because its folder was removed after the work began. */
  copyFolderRemoved(item: LibItem): boolean {
    return this.removedCopies.has(item.id);
  }

  /** The Cam library's mark at the start of some work (`SaveProp.since`); null outside the program. */
  async camMark(): Promise<number | null> {
    return this.cam ? this.cam.mark() : null;
  }

  private noteCopy(item: LibItem, copy: CamCopy): LibItem {
    if (copy.failure) this.copyFailures.set(item.id, copy.failure);
    else this.copyFailures.delete(item.id);
    if (copy.folderRemoved) this.removedCopies.add(item.id);
    else this.removedCopies.delete(item.id);
    return item;
  }

  /**
   * The Cam folder that the copies of one piece of work (items saved one after another into one
   * folder) are in now. Each save answers where it really wrote: once one answers another folder,
   * the folder was renamed meanwhile and the copies saved before went along with it, so their
   * paths are noted there too. Answers that folder's name when it is not `category`'s own, else null.
   */
  async gatherCopies(items: LibItem[], category: string): Promise<string | null> {
    const dirOf = (p: string) => p.slice(0, p.lastIndexOf("/"));
    const last = [...items].reverse().find((i) => i.camPath);
    if (!last?.camPath) return null;
    const now = dirOf(last.camPath);
    const moved = new Map<string, string>();
    for (const item of items) {
      if (!item.camPath) continue;
      const there = followedCopy(item.camPath, dirOf(item.camPath), last.camPath);
      if (there === item.camPath) continue;
      item.camPath = there;
      moved.set(item.id, there);
    }
    if (moved.size > 0) {
      await this.changeIndex((index) => {
        for (const at of index.items) if (moved.has(at.id)) at.camPath = moved.get(at.id);
      });
    }
    return now === camPropFolder(category) ? null : now.slice(now.indexOf("/") + 1);
  }

  private async commit(fields: Partial<LibItem> & { kind: ItemKind }, replaceId: string | null | undefined, publish: boolean | undefined): Promise<LibItem> {
    const old = replaceId ? this.find(replaceId) : undefined;
    const fresh = fileKeys([fields as LibItem]);
    const over = (item: LibItem) => {
      Object.assign(item, fields);
      for (const key of ["preview", "projectPath", "camSize", "camSha256"] as const) if (!(key in fields)) delete item[key];
      if (publish) item.publish = "queued";
      item.imported = false;
    };
    const made: LibItem = old ? { ...old } : { id: uid(this.now()), createdAt: this.now(), publish: publish ? "queued" : "none", ...fields };
    if (old) {
      over(made);
      this.versions.set(old.id, this.version(old.id) + 1);
    }
    // The entry as stored is the one saved over: another window may have saved over it too, or
    // deleted it. Deleted, it is listed again only while the files this save wrote are still there
    // (a delete in the same turns may have removed them under their old names).
    const mine = ownPaths(made);
    let written = true;
    const stale = await this.changeIndex(
      (index) => {
        const at = index.items.find((i) => i.id === made.id);
        if (!at) {
          if (written) index.items.push({ ...made });
          return null;
        }
        const was = ownPaths(at).filter((p) => !fresh.has(fileKey(p)));
        over(at);
        return was;
      },
      {
        first: async () => {
          if (!old) return;
          for (const p of mine) if (!(await this.store.exists(p).catch(() => false))) written = false;
        },
        then: (was, index) => this.removeFiles(was ?? [], made.id, index),
      },
    );
    if (stale === null && !written) throw new Error(`“${made.name ?? ""}” was deleted in another window while it was being saved.`);
    return this.find(made.id) ?? made;
  }

  /** A save that names no mark began now: its copy follows its folder from here on. */
  private async begun<T extends { since?: number | null }>(given: T): Promise<T> {
    return given.since !== undefined ? given : { ...given, since: await this.camMark().catch(() => null) };
  }

  async saveProp(given: SaveProp): Promise<LibItem> {
    const p = await this.begun(given);
    const category = p.category.trim() || "My props";
    const name = p.name || "Prop";
    const asked = { dir: `props/${slug(category)}`, base: slug(name), ext: ".png" };
    return this.inItsTurn(p.replaceId, askedPath(asked), () => this.inStore(() => this.writeProp(p, category, name, asked)));
  }

  private async writeProp(p: SaveProp, category: string, name: string, asked: Asked): Promise<LibItem> {
    const old = (p.replaceId && this.find(p.replaceId)) || null;
    const sent = await this.lastSent(old);
    const path = await this.claim(
      () => this.uniquePath(asked.dir, asked.base, asked.ext, old),
      (at) => this.store.write(at, p.blob),
    );
    const copy = await this.camCopy(camPropFolder(category), camFileName(name, "Prop", ".png"), p.blob, old, sent, old?.name === name, p.since);
    return this.noteCopy(await this.commit({ kind: "prop", name, category, path, ...copyFields(copy) }, old?.id, p.publish), copy);
  }

  async saveBackground(given: SaveBackground): Promise<LibItem> {
    const b = await this.begun(given);
    const name = b.name || "Background";
    const asked = { dir: "backgrounds", base: slug(name), ext: ".jpg" };
    return this.inItsTurn(b.replaceId, askedPath(asked), () => this.inStore(() => this.writeBackground(b, name, asked)));
  }

  private async writeBackground(b: SaveBackground, name: string, asked: Asked): Promise<LibItem> {
    const old = (b.replaceId && this.find(b.replaceId)) || null;
    const sent = await this.lastSent(old);
    const project = (p: string) => p.replace(/\.jpg$/, ".bg.json");
    const path = await this.claim(
      () => this.uniquePath(asked.dir, asked.base, asked.ext, old, (p) => [project(p)]),
      (at) => this.store.write(at, b.blob),
    );
    const copy = await this.camCopy("Backgrounds", camFileName(name, "Background", ".jpg"), b.blob, old, sent, old?.name === name, b.since);
    const projectPath = project(path);
    await this.store.write(projectPath, new Blob([JSON.stringify(b.project)], { type: "application/json" }));
    return this.noteCopy(await this.commit({ kind: "background", name, category: "", path, projectPath, ...copyFields(copy) }, old?.id, b.publish), copy);
  }

  async saveMask(m: SaveMask): Promise<LibItem> {
    const mode = m.mode ?? "character";
    const prefab = mode === "stretch" && !!m.prefab;
    const name = m.name || "Face filter";
    const asked = { dir: prefab ? "masks/prefab" : mode === "stretch" ? "masks/stretch" : "masks/character", base: slug(name), ext: ".mask.json" };
    return this.inItsTurn(m.replaceId, askedPath(asked), () => this.inStore(() => this.writeMask(m, { name, mode, prefab }, asked)));
  }

  private async writeMask(m: SaveMask, fields: Required<Pick<LibItem, "name" | "mode" | "prefab">>, asked: Asked): Promise<LibItem> {
    const old = (m.replaceId && this.find(m.replaceId)) || null;
    const picture = (p: string) => p.replace(/\.mask\.json$/, ".png");
    const path = await this.claim(
      () => this.uniquePath(asked.dir, asked.base, asked.ext, old, (p) => (m.previewBlob ? [picture(p)] : [])),
      (at) => this.store.write(at, new Blob([JSON.stringify(m.json)], { type: "application/json" })),
    );
    let preview = "";
    if (m.previewBlob) {
      preview = picture(path);
      await this.store.write(preview, m.previewBlob);
    }
    return this.commit({ kind: "mask", ...fields, path, preview }, old?.id, m.publish);
  }

  /**
   * Removes the studio's entry and the files no other entry refers to; the copy in the Cam library
   * stays. The index is written first: when that fails the entry stays, files and all, and the
   * error goes to the caller. A save of the item still running ends first; a new save of a name
   * its files hold waits for them to go.
   */
  deleteItem(id: string): Promise<void> {
    return this.inItsTurn(id, null, () => this.storeTurn.shared(() => this.removeItem(id)));
  }

  private async removeItem(id: string): Promise<void> {
    const item = this.find(id);
    if (!item) return;
    // A failed write takes back only this change: what another save listed meanwhile stays. The
    // files go in the same turn, those the stored entry named (another window may have saved it
    // over meanwhile); an entry another window deleted already leaves nothing to remove.
    await this.changeIndex(
      (index) => {
        const at = index.items.find((i) => i.id === id);
        index.items = index.items.filter((i) => i.id !== id);
        return at ?? null;
      },
      { then: (gone, index) => (gone ? this.removeFiles(ownPaths(gone), id, index) : Promise.resolve()) },
    );
    this.copyFailures.delete(id);
    this.removedCopies.delete(id);
  }

  setPublish(id: string, value: "none" | "queued"): Promise<void> {
    return this.storeTurn.shared(() => this.markPublish(id, value));
  }

  private async markPublish(id: string, value: "none" | "queued"): Promise<void> {
    if (!this.find(id)) return;
    await this.changeIndex((index) => {
      const at = index.items.find((i) => i.id === id);
      if (at) at.publish = value;
    });
  }

  queued(): LibItem[] {
    return this.index.items.filter((i) => i.publish === "queued");
  }

  /** Every readable file of the items (of `kinds`, or all), then the index last. */
  async exportZip(kinds: ItemKind[] | null = null): Promise<Blob> {
    const files: { name: string; data: Uint8Array }[] = [];
    for (const item of this.index.items) {
      if (kinds && !kinds.includes(item.kind)) continue;
      for (const p of ownPaths(item)) {
        try {
          files.push({ name: p, data: new Uint8Array(await (await this.store.read(p)).arrayBuffer()) });
        } catch {
          // unreadable: left out of the archive
        }
      }
    }
    files.push({ name: INDEX_FILE, data: new TextEncoder().encode(JSON.stringify(this.index, null, 1)) });
    return makeZip(files);
  }

  /** Folder mode: drops entries whose file is gone and adds picture files not yet listed. */
  async scan(): Promise<number> {
    const store = this.store;
    const kept: LibItem[] = [];
    for (const i of this.index.items) if (i.path && (await store.exists(i.path).catch(() => false))) kept.push(i);
    this.index.items = kept;
    const known = new Set(kept.flatMap(ownPaths));
    const knownKeys = new Map<string, string[]>();
    for (const p of known) knownKeys.set(fileKey(p), [...(knownKeys.get(fileKey(p)) ?? []), p]);
    // The files of a folder's listing that no kept entry refers to. An entry spelt in another letter
    // case names the same file where the disk does not tell case apart: there no file of its own
    // spelling lies beside it.
    const unlisted = (dir: string, names: string[]) =>
      names.filter((f) => {
        const path = `${dir}/${f}`;
        if (known.has(path)) return false;
        return !(knownKeys.get(fileKey(path)) ?? []).some((p) => !names.includes(p.slice(p.lastIndexOf("/") + 1)));
      });
    let added = 0;
    const add = (fields: Omit<LibItem, "id">) => {
      this.index.items.push({ id: uid(this.now()), createdAt: this.now(), publish: "none", imported: true, ...fields });
      added += 1;
    };
    const listFiles = (dir: string) => store.listFiles(dir).catch(() => [] as string[]);
    const pictures = async (dir: string) => unlisted(dir, (await listFiles(dir)).filter((f) => PICTURE.test(f)));
    for (const f of await pictures("props")) add({ kind: "prop", name: displayName(f), category: "Uncategorized", path: `props/${f}` });
    for (const d of await store.listDirs("props").catch(() => [] as string[])) {
      for (const f of await pictures(`props/${d}`)) add({ kind: "prop", name: displayName(f), category: d, path: `props/${d}/${f}` });
      for (const d2 of await store.listDirs(`props/${d}`).catch(() => [] as string[])) {
        for (const f of await pictures(`props/${d}/${d2}`)) add({ kind: "prop", name: displayName(f), category: `${d} / ${d2}`, path: `props/${d}/${d2}/${f}` });
      }
    }
    for (const f of await pictures("backgrounds")) add({ kind: "background", name: displayName(f), category: "", path: `backgrounds/${f}` });
    for (const dir of ["masks", "masks/character", "masks/stretch", "masks/prefab"]) {
      const files = await listFiles(dir);
      for (const f of unlisted(dir, files).filter((x) => /\.mask\.json$/i.test(x))) {
        const path = `${dir}/${f}`;
        const png = f.replace(/\.mask\.json$/i, ".png");
        const fields: Omit<LibItem, "id"> = {
          kind: "mask",
          name: displayName(f),
          path,
          preview: files.includes(png) ? `${dir}/${png}` : "",
        };
        if (dir === "masks/character") fields.mode = "character";
        else if (dir !== "masks") fields.mode = "stretch";
        if (dir === "masks/prefab") fields.prefab = true;
        add(fields);
      }
    }
    return added;
  }

  /**
   * Moves to another store (adopting a folder): its index and scan, then the items of the
   * store left that the new one lacks. Answers how many the scan found and how many moved.
   * Saves and deletes running end first; those asked meanwhile wait for the move.
   */
  adopt(next: FileStore): Promise<{ found: number; moved: number }> {
    return this.storeTurn.alone(() => this.move(next));
  }

  /**
   * The folder's index is read, scanned and written in one turn with every window of the page:
   * two windows adopting one folder at once list each file it holds once.
   */
  private move(next: FileStore): Promise<{ found: number; moved: number }> {
    return this.sharing.turn(() => this.moveInTurn(next)).then((answer) => {
      this.sharing.tell();
      return answer;
    });
  }

  private async moveInTurn(next: FileStore): Promise<{ found: number; moved: number }> {
    const previous = this.store;
    const previousStored = this.stored;
    const before = previous.kind === "browser" ? this.index.items.map((i) => ({ ...i })) : [];
    const write = async () => {
      await next.saveIndex(this.index);
      this.stored = copyIndex(this.index);
    };
    this.store = next;
    let found: number;
    try {
      await this.load(true);
      found = await this.scan();
      await write();
    } catch (e) {
      // A folder whose index cannot be written is not used: the library stays where it was.
      this.store = previous;
      this.stored = previousStored;
      this.show();
      throw e;
    }
    let moved = 0;
    // A file the folder's items already refer to is theirs: an item that would write over one stays behind.
    const have = fileKeys(this.index.items);
    for (const item of before) {
      const paths = ownPaths(item);
      if (!item.path || paths.some((p) => have.has(fileKey(p)))) continue;
      try {
        for (const p of paths) await next.write(p, await previous.read(p));
        this.index.items.push({ ...item });
        for (const p of paths) have.add(fileKey(p));
        moved += 1;
      } catch {
        // unreadable in the browser: that item stays there
      }
    }
    try {
      if (moved > 0) await write();
    } finally {
      this.show();
      this.notify();
    }
    return { found, moved };
  }
}
