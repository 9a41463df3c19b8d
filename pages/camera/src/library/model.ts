// The page's one library: the catalogue's built-in folders, the teacher's own prop folders and
// backgrounds on disk, and the installed packs, merged with the teacher's view choices. Panels read
// it and change the library only through its operations.

import { errorText, type Host } from "../host";
import { has_entry, own_entry, put_entry } from "../plain";
import type { PropItem } from "../panels/stamp";
import type { CataloguePort } from "./catalogue_port";
import { pageWork, type WorkInFlight } from "../work";
import { added_text, picture_type, type Rejected } from "../catalogue/drops";
import { clean_library_name, is_library_name_allowed } from "../../../shared/library_names";
import { InTurn, type Hold } from "../../../shared/in_turn";
import { file_mark, library_file_bytes, matches_mark } from "../../../shared/file_mark";
import { FOLDER_REMOVED_TEXT, MarksInOrder, read_library_mark } from "../../../shared/library_mark";
import { LatestAsks } from "../latest";
import { PageImport } from "./imports";
import type { Moved } from "./moved";
import {
  NotAPicture,
  browserImaging,
  data_address_blob,
  is_library_refusal,
  kept_picture_ending,
  library_address,
  save_to_library,
  shrink_picture,
  strip_extension,
  type Imaging,
} from "./pictures";

export const VIEW_KEY = "qvcam.library.v1";
/** The open-state key of the props panel's folder-like distortions block. */
export const DISTORTIONS_KEY = "x:distortions";
export const MIGRATED_KEY = "qvcam.library.migrated";
/** Ids of old database records already saved, so a second try does not save them twice. */
export const MOVED_IDS_KEY = "qvcam.library.movedIds";
/**
 * The old record whose save was sent last and whose moved mark may not be stored yet: {id, folder,
 * name, size, sha256} of the bytes sent. A start after a quit in between finds those bytes in the
 * library instead of saving them a second time.
 */
export const MOVING_KEY = "qvcam.library.moving";

export interface ViewState {
  names: Record<string, string>;
  dirs: Record<string, string>;
  followHead: Record<string, boolean>;
  files: Record<string, { faceTrack?: boolean; faceOffsetY?: number }>;
  open: string[];
  placed?: Record<string, string>;
}

const DEFAULT_VIEW: ViewState = { names: {}, dirs: {}, followHead: {}, files: {}, open: ["b:Alphabet"] };

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

/** The stored view state over the defaults, member by member. */
export function readViewState(text: string | undefined): ViewState {
  let stored: unknown = null;
  try {
    stored = JSON.parse(text ?? "null");
  } catch {
    stored = null;
  }
  const view: ViewState = { ...DEFAULT_VIEW };
  if (!isRecord(stored)) return view;
  // Within a member, only entries of the kind the model reads are kept: a hand-edited number
  // where a folder's dir belongs would stop every folder from being built.
  const texts = (v: unknown) => (isRecord(v) ? keep(v, (x): x is string => typeof x === "string") : undefined);
  const names = texts(stored.names);
  const dirs = texts(stored.dirs);
  const placed = texts(stored.placed);
  const followHead = isRecord(stored.followHead) ? keep(stored.followHead, (x): x is boolean => typeof x === "boolean") : undefined;
  if (names) view.names = names;
  if (placed) view.placed = placed;
  if (followHead) view.followHead = followHead;
  if (dirs) Object.assign(view, takenDirs(view, dirs));
  if (isRecord(stored.files)) {
    const files: [string, ViewState["files"][string]][] = [];
    for (const [path, f] of Object.entries(stored.files)) {
      if (!isRecord(f)) continue;
      const entry: ViewState["files"][string] = {};
      if (typeof f.faceTrack === "boolean") entry.faceTrack = f.faceTrack;
      if (typeof f.faceOffsetY === "number" && Number.isFinite(f.faceOffsetY)) entry.faceOffsetY = f.faceOffsetY;
      files.push([path, entry]);
    }
    // made from entries: a key "__proto__" stays an entry instead of replacing the prototype
    view.files = Object.fromEntries(files);
  }
  if (Array.isArray(stored.open)) view.open = stored.open.filter((x): x is string => typeof x === "string");
  return view;
}

/**
 * The dirs of renamed built-in folders as the library takes them. An earlier version kept names
 * the library refuses ("Pets etc.", "CON"), so that no picture could be dropped there; such a dir
 * is cleaned and its follow-head choice goes with it. A dir the library takes stays as it is:
 * pictures may already be in that folder.
 */
function takenDirs(view: ViewState, dirs: Record<string, string>): Pick<ViewState, "dirs" | "followHead"> {
  const carried: [string, boolean][] = [];
  const taken = Object.entries(dirs).flatMap(([id, dir]): [string, string][] => {
    if (is_library_name_allowed(dir)) return [[id, dir]];
    const clean = clean_library_name(dir, "");
    if (!clean) return [];
    const follows = own_entry(view.followHead, dir);
    if (follows !== undefined && own_entry(view.followHead, clean) === undefined) carried.push([clean, follows]);
    return [[id, clean]];
  });
  // made from entries: a dir "__proto__" stays an entry
  return { dirs: Object.fromEntries(taken), followHead: Object.fromEntries([...Object.entries(view.followHead), ...carried]) };
}

/**
 * The teacher's follow-head choice for a folder dir. A built-in folder's disk folder may differ
 * from its name in letter case only ("alphabet" in "Alphabet"), and a choice stored under either
 * spelling is the same folder's: the exact spelling wins.
 */
function followChoice(followHead: Record<string, boolean>, dir: string): boolean | undefined {
  const exact = own_entry(followHead, dir);
  if (exact !== undefined) return exact;
  const lower = dir.toLowerCase();
  return Object.entries(followHead).find(([d]) => d.toLowerCase() === lower)?.[1];
}

function keep<T>(record: Record<string, unknown>, fits: (v: unknown) => v is T): Record<string, T> {
  return Object.fromEntries(Object.entries(record).filter((e): e is [string, T] => fits(e[1])));
}

export interface ListedFile {
  name: string;
  added?: number;
}
export interface PackManifest {
  name: string;
  type: string;
  items: Record<string, unknown>[];
  [key: string]: unknown;
}
export interface Listing {
  root: string;
  props: { dir: string; files: ListedFile[] }[];
  backgrounds: ListedFile[];
  packs: { dir: string; manifest: PackManifest }[];
}

export const EMPTY_LISTING: Listing = { root: "", props: [], backgrounds: [], packs: [] };

const files = (v: unknown): ListedFile[] =>
  Array.isArray(v) ? v.filter((f) => isRecord(f) && typeof f.name === "string").map((f) => ({ name: f.name as string })) : [];

/** The listing as far as it has the expected shape; anything else is left out. */
export function readListing(v: unknown): Listing {
  if (!isRecord(v)) return EMPTY_LISTING;
  return {
    root: typeof v.root === "string" ? v.root : "",
    props: Array.isArray(v.props) ? v.props.filter((p) => isRecord(p) && typeof p.dir === "string").map((p) => ({ dir: p.dir as string, files: files(p.files) })) : [],
    backgrounds: files(v.backgrounds),
    packs: Array.isArray(v.packs)
      ? v.packs
          .filter((p) => isRecord(p) && typeof p.dir === "string" && isRecord(p.manifest))
          .map((p) => {
            const m = p.manifest as Record<string, unknown>;
            return {
              dir: p.dir as string,
              manifest: {
                ...m,
                name: typeof m.name === "string" ? m.name : (p.dir as string),
                type: typeof m.type === "string" ? m.type : "",
                items: Array.isArray(m.items) ? m.items.filter(isRecord) : [],
              },
            };
          })
      : [],
  };
}

/**
 * A picture of the library. The teacher's and pack pictures always say whether they follow the
 * head; a catalogue picture says so only when the teacher chose it for its folder, otherwise the
 * prop rules decide by its words where it is worn and how it sits.
 */
export interface LibraryItem extends PropItem {
  category: string;
  rel?: string;
  official?: string;
}

export interface Folder {
  key: string;
  name: string;
  fullName: string;
  emoji: string;
  builtIn: boolean;
  pack?: boolean;
  dir: string;
  followHead: boolean;
  sections: { label: null; items: LibraryItem[] }[];
  count: number;
  open: boolean;
}

export interface BackgroundItem {
  id: string;
  name: string;
  path: string;
  rel: string;
}
export interface PackGroup {
  dir: string;
  name: string;
  items: Record<string, unknown>[];
}

export interface PackAdded {
  dir: string;
  name: string;
  type: string;
  count: number;
  replaced: boolean;
  /** Words on something of hers that stood at the pack's folder name: where it went, or where the pack went. */
  note?: string;
}

const FOLLOW_HEAD = /hat|hair|glass|mask|face|wardrobe|crown|wig|beard|mustache|moustache|head ?dress/i;
export const follows_head = (name: string) => FOLLOW_HEAD.test(name);

export interface ModelDeps {
  host: Host;
  settings: {
    get(key: string): string | undefined;
    set(key: string, value: string): void;
    /** Saves the settings now; false when that failed. */
    saveNow?(): Promise<boolean>;
  };
  catalogue: CataloguePort;
  rules: {
    isFaceProp(src: string, item: { name: string; category?: string }): boolean;
    faceOffsetOf(src: string, item: { name: string; category?: string }): number;
  };
  imaging?: Imaging;
  /** The old picture database's records; rejects when the database is there but cannot be read. */
  oldRecords?: () => Promise<OldRecord[]>;
  /** Remembers in the old database that a record was saved into the library, and where. */
  markOldMoved?: (record: OldRecord, path: string) => Promise<void>;
  /** A library file's bytes, or null when there is no such file; by default through the file scheme. */
  libraryFile?: (path: string) => Promise<Blob | null>;
  log?: (text: string) => void;
  /** Where imports and the move-in count as work in flight. */
  work?: WorkInFlight;
  /** Told when a listing shows her library otherwise than the one before (not on every refresh). */
  listingChanged?: () => void;
  /** Told of each rename or move this page made: whatever names the old place follows it. */
  moved?: (m: Moved) => void;
  today?: () => Date;
  now?: () => number;
}

export interface OldRecord {
  id?: unknown;
  name?: unknown;
  folder?: unknown;
  dataUrl?: unknown;
  faceTrack?: unknown;
  faceOffsetY?: unknown;
  /** Set once the picture is saved into the library. */
  movedToLibrary?: unknown;
  /** The library path it was saved as. */
  libraryPath?: unknown;
}

const OLD_MOVED = "movedToLibrary";
const OLD_PATH = "libraryPath";

/** What is noted of a save before it is sent. */
interface MovingNote {
  id: string;
  folder: string;
  name: string;
  size: number;
  sha256: string;
}

type MovingNotes = Record<string, MovingNote>;

function movingNote(v: unknown): MovingNote | null {
  if (!isRecord(v)) return null;
  const { id, folder, name, size, sha256 } = v;
  if (typeof id !== "string" || typeof folder !== "string" || typeof name !== "string" || typeof size !== "number" || typeof sha256 !== "string") return null;
  return { id, folder, name, size, sha256 };
}

/**
 * The notes by record id. A save whose answer was lost keeps its note while later records are
 * sent, so it is found at the next start. Settings of an earlier version hold one note alone.
 */
function readMovingNotes(text: string | undefined): MovingNotes {
  const notes: MovingNotes = {};
  let v: unknown;
  try {
    v = JSON.parse(text || "null");
  } catch {
    return notes;
  }
  if (!isRecord(v)) return notes;
  const single = movingNote(v);
  if (single) {
    put_entry(notes, single.id, single);
    return notes;
  }
  for (const key of Object.keys(v)) {
    const note = movingNote(v[key]);
    if (note && note.id === key) put_entry(notes, key, note);
  }
  return notes;
}

/** The head settings an old prop record carried, or null when it carried none. */
function oldHeadSettings(r: OldRecord): ViewState["files"][string] | null {
  if (r.folder === "MyBackgrounds" || (r.faceTrack === undefined && r.faceOffsetY === undefined)) return null;
  return { faceTrack: r.faceTrack === true, faceOffsetY: typeof r.faceOffsetY === "number" ? r.faceOffsetY : 0 };
}

/** The file scheme's answer for a library path: its bytes, or null when it has no such file. */
const fileSchemeBytes = (path: string) => library_file_bytes(path, typeof location === "undefined" ? "" : location.origin);

/** The name of a failure of the old database that no later start can get past, else null. */
const neverReadable = (e: unknown): string | null => {
  const name = e !== null && typeof e === "object" ? (e as { name?: unknown }).name : undefined;
  return name === "VersionError" || name === "NotFoundError" ? name : null;
};

export interface LibrarySnapshot {
  root: string;
  folders: Folder[];
  backgrounds: BackgroundItem[];
  packBackgrounds: PackGroup[];
  packBanners: PackGroup[];
  landingKey: string;
}

/** The files an add left out: refused by the picture rules, or the library's words for each it could not use. */
export interface LeftOut {
  rejected: Rejected[];
  unusable: string[];
}

const noneLeftOut = (): LeftOut => ({ rejected: [], unusable: [] });

/**
 * An add that stopped or left files out: the pictures it saved that she still has are listed,
 * and named here. Its message says what was added and what was left out, and why.
 */
export class AddStopped extends Error {
  constructor(
    /** Why the add stopped: the words of the save that failed, or of the folder gone. */
    readonly stop: string,
    readonly saved: string[],
    /** The file whose save failed, when one did. */
    readonly file?: string,
    readonly left: LeftOut = noneLeftOut(),
    /** Files not tried once the add had stopped. */
    readonly untried = 0,
    /** Pictures it saved that went with their folder since. */
    readonly lost = 0,
  ) {
    super(stop);
    this.message = this.words();
  }

  /** The words for the whole add, with the files the caller's own rules refused before (`ruled`). */
  words(ruled: readonly Rejected[] = []): string {
    const stop = this.file !== undefined ? `Could not add “${this.file}”: ${this.stop}` : this.stop;
    return added_text(this.saved.length, [...ruled, ...this.left.rejected], { unusable: this.left.unusable, stop, untried: this.untried, lost: this.lost });
  }
}

/** Some of the files given are not pictures we can use; the others were saved. */
export class PicturesRefused extends AddStopped {
  constructor(saved: string[], left: LeftOut) {
    super("", saved, undefined, left);
  }
}

/** The folder of an add was removed after the click: nothing more is saved there, and what was went with it. */
export class FolderGone extends AddStopped {
  constructor(saved: string[], left: LeftOut = noneLeftOut(), untried = 0, lost = 0) {
    super(FOLDER_GONE_TEXT, saved, undefined, left, untried, lost);
  }
}

export const FOLDER_GONE_TEXT = "That folder was removed, so the pictures were not saved there.";

/** A move whose target folder was deleted while the move waited for its turn. */
export const MOVE_FOLDER_GONE_TEXT = "That folder was removed, so the picture was not moved there.";
/** The program's own text for a picture that is gone. */
export const PICTURE_GONE_TEXT = "that picture is not there any more";

/** The folder the one-time move saves the old props into. */
const MY_PROPS = "My Props";

/** The turn key of a prop folder dir: one folder however its letters are cased. */
const folderTurn = (dir: string) => `Props/${dir.toLowerCase()}`;
/** The prop folder dir of a library path under "Props/", else null. */
const propDirOf = (rel: string) => (rel.startsWith("Props/") && rel.indexOf("/", 6) > 6 ? rel.slice(6, rel.indexOf("/", 6)) : null);

/** A change of a prop folder's dir made by the model: a rename (`to` the new dir) or a delete (`to` null). */
interface DirChange {
  from: string;
  to: string | null;
}

/**
 * A prop folder as it was when the teacher chose it (a click, a choice in a list): work that
 * ends later (after a file chooser, a confirm) follows it through the renames made since, and
 * finds it gone after a delete.
 */
export interface FolderAt {
  /** Its dir when chosen. */
  dir: string;
  /** This page's folder renames and deletes by then. */
  changes: number;
}

/** Work into the library begun by a click: the library's mark then, sent with its saves. */
export interface LibraryClick {
  /** Null when the mark cannot be read. */
  mark: Promise<number | null>;
}

/** A click that saves into a prop folder: where the folder was, and the library's mark then. */
export type FolderClick = FolderAt &
  LibraryClick & {
    /** Whether the folder was on disk then: only then does the program know its renames and deletes. */
    onDisk: boolean;
    /** This page's folder renames and deletes when the mark was read: the mark comes after them. */
    marked: Promise<number>;
  };

/** What an add into a prop folder saved, told while it runs and after it ended. */
export interface PropsNote {
  paths: string[];
  /** This page's folder changes counted when the paths were saved (they are where the folder was then). */
  since: number;
}

/** A path under "Props/<dir>/" put under "Props/<now>/": its folder was renamed. */
const underDir = (rel: string, now: string) => `Props/${now}${rel.slice(rel.indexOf("/", 6))}`;

const lastPart = (path: string) => path.slice(path.lastIndexOf("/") + 1);

export class LibraryModel {
  private listing: Listing = EMPTY_LISTING;
  private view: ViewState;
  private watchers = new Set<() => void>();
  /**
   * Work on a prop folder runs in turn, by the folder: a delete or rename asked while pictures are
   * added into it waits for the add, and an add asked after them saves where the folder is then.
   */
  private readonly turns = new InTurn();
  /** The renames and deletes of prop folders, in the order they were done. */
  private readonly dirChanges: DirChange[] = [];
  /** Those renames and deletes in order with the reads of the library's mark. */
  private readonly marks = new MarksInOrder();
  /** Listings asked: an answer that comes after a later ask's never replaces the newer listing. */
  private readonly lists = new LatestAsks<"list">();
  /** This page's folder changes made when the listing taken was asked: the listing shows them all. */
  private listedChanges = 0;
  /**
   * The folder changes a shown folder's dir comes after: a folder of the listing is named as the
   * listing was, and one built in as the view state was when the folders were built. Work on a
   * shown folder follows it from there, not from the changes made by the time of the click.
   */
  private readonly shownAt = new WeakMap<Folder, number>();
  /** Built-in folders (by key) renamed, their new dir not in the view state yet: the change's index. */
  private readonly renamedNotShown = new Map<string, number>();
  /** The newest listing asked, until it has come. */
  private listed: Promise<void> = Promise.resolve();
  /**
   * The imports of the page, kept here rather than in a panel: a panel shown again after a tool
   * switch finds its import still running, or its note or failure.
   */
  readonly imports = { props: new PageImport<PropsNote>(), background: new PageImport<string>() };
  snapshot: LibrarySnapshot;

  constructor(private readonly deps: ModelDeps) {
    this.view = readViewState(deps.settings.get(VIEW_KEY));
    this.snapshot = this.tryBuild() ?? { root: "", folders: [], backgrounds: [], packBackgrounds: [], packBanners: [], landingKey: "" };
  }

  get root() {
    return this.snapshot.root;
  }
  get folders() {
    return this.snapshot.folders;
  }
  get backgrounds() {
    return this.snapshot.backgrounds;
  }
  get packBackgrounds() {
    return this.snapshot.packBackgrounds;
  }
  get packBanners() {
    return this.snapshot.packBanners;
  }
  get landingKey() {
    return this.snapshot.landingKey;
  }
  get viewState(): ViewState {
    return this.view;
  }

  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  /** The one-time move of old pictures, then the first listing. */
  async start(): Promise<void> {
    await this.working("move-in of old pictures", () => this.migrate());
    await this.refresh();
  }

  /** Work of several steps (shrinking between saves) is in flight from its first step to its last. */
  private working<T>(what: string, work: () => Promise<T>): Promise<T> {
    return (this.deps.work ?? pageWork).run(what, work);
  }

  /**
   * Lists the library again. Asked again before the answer came (a focus, another change), only
   * the newest ask's answer is taken, whatever order they come in; every caller resumes once the
   * newest listing asked has come.
   */
  async refresh(): Promise<void> {
    const newest = this.lists.ask("list");
    const changes = this.dirChanges.length;
    let mine: Promise<void> = (async () => {
      let listing: Listing;
      try {
        listing = readListing(await this.deps.host.invoke("library_list"));
      } catch {
        listing = EMPTY_LISTING;
      }
      if (!newest()) return;
      const changed = JSON.stringify(listing) !== JSON.stringify(this.listing);
      this.listing = listing;
      if (changed) this.deps.listingChanged?.();
      this.listedChanges = changes;
      this.rebuild();
    })();
    this.listed = mine;
    await mine;
    while (this.listed !== mine) {
      mine = this.listed;
      await mine;
    }
  }

  isFaceProp(src: string, item: { name: string; category?: string }): boolean {
    return this.deps.rules.isFaceProp(src, item);
  }

  // ---- view state

  private setView(change: Partial<ViewState>) {
    this.view = { ...this.view, ...change };
    this.deps.settings.set(VIEW_KEY, JSON.stringify(this.view));
    this.rebuild();
  }

  isOpen(key: string): boolean {
    return this.view.open.includes(key);
  }

  toggleOpen(key: string): void {
    this.setView({ open: this.isOpen(key) ? [] : [key] });
  }

  closeAllFolders(): void {
    this.setView({ open: [] });
  }

  /** Test mode: every folder open, the distortions block too. */
  openAllFolders(): void {
    this.setView({ open: [...this.snapshot.folders.map((f) => f.key), DISTORTIONS_KEY] });
  }

  setFollowHead(folder: Folder, on: boolean): void {
    // Deleted since it was shown: a folder made again under its name is a new one.
    const dir = this.dirNow(folder.dir, this.shownChanges(folder));
    if (dir === null) return;
    const prefix = `Props/${dir}/`;
    const files = Object.fromEntries(
      Object.entries(this.view.files).map(([path, f]) => {
        if (!path.startsWith(prefix)) return [path, f];
        const { faceTrack: _, ...rest } = f;
        return [path, rest];
      }),
    );
    this.setView({ followHead: { ...this.view.followHead, [dir]: on }, files });
  }

  setTracking(path: string, offset: number): void {
    this.setView({ files: { ...this.view.files, [path]: { faceTrack: true, faceOffsetY: offset } } });
  }

  // ---- folders

  createFolder(name: string): Promise<string> {
    return this.working("new folder", () => this.turns.run(null, (hold) => this.makeFolder(name, hold)));
  }

  private async makeFolder(name: string, hold: Hold): Promise<string> {
    // "Math/Science" is one folder, not "Science" inside "Math"; a name of nothing but such
    // characters is still a folder, named as the library names an empty one ("Props/" alone is refused)
    const made = String(await this.deps.host.invoke("library_mkdir", { folder: `Props/${clean_library_name(name)}` }));
    const dir = lastPart(made);
    await hold(folderTurn(dir));
    await this.refresh();
    this.setView({ open: [`u:${dir}`] });
    return dir;
  }

  /** The folder's pictures keep their settings under its new name: work in flight until they have. */
  renameFolder(folder: Folder, newName: string): Promise<void> {
    if (folder.pack) return this.working("rename", () => this.renameNow(folder, folder.dir, newName, async () => {}));
    return this.working("rename", () =>
      this.inFolderTurns([this.folderAt(folder)], async ([dir], hold) => {
        if (dir === null) return; // deleted meanwhile
        await this.renameNow(folder, dir, newName, hold);
      }),
    );
  }

  private async renameNow(folder: Folder, oldDir: string, newName: string, hold: Hold): Promise<void> {
    const name = newName.trim();
    if (!name || name === folder.fullName) return;
    const noted = (dir: string) => {
      if (dir !== oldDir) {
        this.dirChanges.push({ from: oldDir, to: dir });
        if (folder.builtIn && !this.renamedNotShown.has(folder.key)) this.renamedNotShown.set(folder.key, this.dirChanges.length - 1);
      }
      return dir;
    };
    let newDir: string;
    if (this.listing.props.some((p) => p.dir.toLowerCase() === oldDir.toLowerCase())) {
      newDir = await this.marks.arrange(async () => noted(lastPart(String(await this.deps.host.invoke("library_rename", { from: `Props/${oldDir}`, name })))));
    } else if (folder.builtIn) {
      // Nothing on disk yet: the dir is where the first picture dropped there is saved, so it
      // must be a name the library takes as it stands.
      newDir = noted(clean_library_name(name, "") || oldDir);
    } else {
      return;
    }
    if (newDir !== oldDir) await hold(folderTurn(newDir));
    if (newDir !== oldDir) this.deps.moved?.({ from: `Props/${oldDir}`, to: `Props/${newDir}` });
    const from = `Props/${oldDir}/`;
    const files = Object.fromEntries(Object.entries(this.view.files).map(([p, f]) => [p.startsWith(from) ? `Props/${newDir}/${p.slice(from.length)}` : p, f]));
    const follows = followChoice(this.view.followHead, oldDir);
    const followHead =
      follows === undefined
        ? this.view.followHead
        : { ...Object.fromEntries(Object.entries(this.view.followHead).filter(([d]) => d.toLowerCase() !== oldDir.toLowerCase())), [newDir]: follows };
    const change: Partial<ViewState> = { files, followHead };
    if (folder.builtIn) {
      const id = folder.key.slice(2);
      change.names = { ...this.view.names, [id]: name };
      change.dirs = { ...this.view.dirs, [id]: newDir };
      this.renamedNotShown.delete(folder.key);
    } else {
      // the key the folder has now, which a rename queued before this one changed
      const from = `u:${oldDir}`;
      const to = `u:${newDir}`;
      change.open = this.view.open.map((k) => (k === from ? to : k));
      if (this.view.placed) change.placed = Object.fromEntries(Object.entries(this.view.placed).map(([id, k]) => [id, k === from ? to : k]));
    }
    this.setView(change);
    await this.refresh();
  }

  deleteFolder(folder: Folder): Promise<void> {
    if (folder.builtIn) return Promise.resolve();
    if (folder.pack) return this.working("delete", () => this.deleteNow(folder.key, folder.dir));
    return this.working("delete", () =>
      this.inFolderTurns([this.folderAt(folder)], async ([dir]) => {
        if (dir === null) return; // deleted already
        await this.deleteNow(`u:${dir}`, `Props/${dir}`, () => this.dirChanges.push({ from: dir, to: null }));
      }),
    );
  }

  /**
   * Runs work on prop folders in their turns. The dirs are as known when each was chosen (by
   * default, when the work was asked); the work gets them as they are when its turn comes
   * (renamed meanwhile, or null when deleted) and holds the renamed dirs' turns as well.
   */
  private inFolderTurns<T>(dirs: FolderAt[], work: (now: (string | null)[], hold: Hold) => Promise<T>): Promise<T> {
    return this.turns.run(
      dirs.map((d) => folderTurn(d.dir)),
      async (hold) => {
        const now = dirs.map((d) => this.dirNow(d.dir, d.changes));
        for (const [i, dir] of now.entries()) if (dir !== null && dir !== dirs[i].dir) await hold(folderTurn(dir));
        return work(now, hold);
      },
    );
  }

  /** How many prop folder renames and deletes this page has made: a mark for `folderNow`. */
  folderChanges(): number {
    return this.dirChanges.length;
  }

  /**
   * A prop folder as shown (none: the landing folder), to be followed by work that ends later: its
   * dir with the changes that dir comes after. A rename answered while the listing after it is
   * still on its way is behind the dir shown, and is followed.
   */
  folderAt(folder: Folder | null): FolderAt {
    return { dir: this.addDir(folder), changes: this.shownChanges(folder) };
  }

  /** The folder changes a shown folder's dir (none: the landing folder's) comes after. */
  private shownChanges(folder: Folder | null): number {
    const key = folder?.key ?? `b:${this.deps.catalogue.default_folder_id()}`;
    const built = folder ? this.shownAt.get(folder) : undefined;
    return built ?? this.renamedNotShown.get(key) ?? this.dirChanges.length;
  }

  /** The click of work that saves into the library: the library's mark is asked for now. */
  libraryClick(): LibraryClick {
    return { mark: this.readMark().then((m) => m.mark) };
  }

  private readMark(): Promise<{ mark: number | null; changes: number }> {
    return this.marks.read(async () => {
      const mark = await read_library_mark((c) => this.deps.host.invoke(c));
      return { mark, changes: this.dirChanges.length };
    });
  }

  /** The click of work that saves into a prop folder (none: the landing folder). */
  folderClick(folder: Folder | null): FolderClick {
    const at = this.folderAt(folder);
    const read = this.readMark();
    return { ...at, mark: read.then((m) => m.mark), marked: read.then((m) => m.changes), onDisk: this.listedOnDisk(at.dir) };
  }

  /** Whether the listing shows a prop folder of that dir on disk: only such a folder has renames and deletes the program knows. */
  private listedOnDisk(dir: string): boolean {
    const lower = dir.toLowerCase();
    return this.listing.props.some((p) => p.dir.toLowerCase() === lower);
  }

  /**
   * The prop folder dir a save or move of the work begun at `click` asks for, the folder being at `now`
   * in this page's eyes. With the click's mark, the program follows a folder it had on disk
   * through every rename and delete since (this page's as well): it is asked for as it was at the
   * mark, since a name followed here through changes after the mark would be followed again from
   * it, through renames made since to the name it took. The page follows on its own only what the
   * program has no record of: a folder not on disk at the click, or a save without a mark.
   */
  private async savingDir(click: FolderClick, now: string, mark: number | null): Promise<string | null> {
    return mark !== null && click.onDisk ? this.dirNow(click.dir, click.changes, await click.marked) : now;
  }

  /**
   * The prop folder chosen at `at` as it is shown now: through its renames since; null once
   * deleted or not shown. A rename done but not listed yet is shown under the old name until the
   * listing comes (a built-in folder's name shows at once).
   */
  folderOf(at: FolderAt): Folder | null {
    const shown = (dir: string | null) => {
      const lower = dir?.toLowerCase();
      return lower === undefined ? null : (this.snapshot.folders.find((f) => !f.pack && f.dir.toLowerCase() === lower) ?? null);
    };
    return shown(this.dirNow(at.dir, at.changes, this.listedChanges)) ?? shown(this.dirNow(at.dir, at.changes));
  }

  /** Where a prop folder dir known at the mark `since` is now (null: deleted since). */
  folderNow(dir: string, since: number): string | null {
    return this.dirNow(dir, since);
  }

  /**
   * Where a prop folder dir known when some work was asked (`asked` changes made by then) is now:
   * through the renames since, or null when it was deleted. A folder made again under that name
   * after its delete is a new folder, and work asked before the delete does not go into it.
   */
  private dirNow(dir: string, asked: number, upTo = this.dirChanges.length): string | null {
    let now: string | null = dir;
    for (const change of this.dirChanges.slice(asked, upTo)) {
      if (now !== null && change.from.toLowerCase() === now.toLowerCase()) now = change.to;
    }
    return now;
  }

  /** `noted`: a prop folder's delete is noted in order with the reads of the mark. */
  private async deleteNow(key: string, path: string, noted?: () => void): Promise<void> {
    if (noted) {
      await this.marks.arrange(async () => {
        await this.deps.host.invoke("library_delete", { path });
        noted();
      });
    } else {
      await this.deps.host.invoke("library_delete", { path });
    }
    if (this.view.placed) this.setView({ placed: Object.fromEntries(Object.entries(this.view.placed).filter(([, k]) => k !== key)) });
    await this.refresh();
  }

  // ---- pictures

  /**
   * Shrinks and saves the pictures among the files into a prop folder; answers the saved paths.
   * Files that claim to be pictures but cannot be decoded are refused with the teacher's sentence.
   */
  /**
   * The add holds its folder's turn from the first save to the last, and `use` of the saved paths
   * (putting them on the picture) runs in it too: a rename or delete of the folder asked meanwhile
   * is done after, so every picture lands in the folder and is named where it is. An add asked
   * after a rename saves into the renamed folder; one asked after a delete saves nothing.
   * Files that are not pictures we can use are left out and named in a `PicturesRefused`; a save
   * that fails stops the add with an `AddStopped`. Both carry the paths saved.
   */
  /**
   * The folder is taken as it was at the click (`folderClick`; a folder or none: now), and the
   * library's mark of the click goes with every save: a rename or delete of the folder made
   * between the click and the save (a file chooser still open, or by another window) is followed
   * or stops the add with a `FolderGone`, and the folder is never made again.
   */
  addProps(folder: Folder | FolderClick | null, given: File[], use?: (saved: string[]) => Promise<void> | void): Promise<string[]> {
    const click = folder !== null && "mark" in folder ? folder : this.folderClick(folder);
    return this.working("picture import", () =>
      this.inFolderTurns([click], async ([now]) => {
        const saved: string[] = [];
        const left = noneLeftOut();
        let failure: unknown = null;
        try {
          if (now === null) throw new FolderGone([]);
          const mark = await click.mark;
          const dir = await this.savingDir(click, now, mark);
          if (dir === null) throw new FolderGone([]);
          await this.savePropFiles(dir, given, saved, left, mark);
        } catch (e) {
          failure = e;
        }
        await this.refresh();
        // The folder removed mid-add took the pictures saved before with it: only those still
        // listed are hers, put on the picture and counted.
        const kept = failure instanceof FolderGone ? this.stillListed(saved) : saved;
        const lost = saved.length - kept.length;
        await use?.(kept);
        // Every file is told: added, left out with its reason, the one the add stopped at, or
        // not tried after it. A stop before any file (the folder gone, a failure of no file)
        // tells for them all.
        const told = saved.length + left.rejected.length + left.unusable.length;
        const atAFile = told > 0 || (failure instanceof AddStopped && failure.file !== undefined);
        const untried = atAFile ? Math.max(0, given.length - told - 1) : 0;
        if (failure instanceof FolderGone) throw new FolderGone(kept, left, untried, lost);
        if (failure instanceof AddStopped) throw new AddStopped(failure.stop, saved, failure.file, left, untried);
        if (failure !== null) throw new AddStopped(errorText(failure), saved, undefined, left, untried);
        if (told > saved.length) throw new PicturesRefused(saved, left);
        return saved;
      }),
    );
  }

  /** The library paths the listing has (a prop folder's name in any letter case). */
  private stillListed(paths: readonly string[]): string[] {
    const listed = new Set(this.listing.props.flatMap((p) => p.files.map((f) => `Props/${p.dir}/${f.name}`.toLowerCase())));
    return paths.filter((rel) => listed.has(rel.toLowerCase()));
  }

  /** The prop folder dir an add goes into: the folder's, else the landing folder's. */
  private addDir(folder: Folder | null): string {
    if (folder) return folder.dir;
    const defaultId = this.deps.catalogue.default_folder_id();
    return this.diskDir(own_entry(this.view.dirs, defaultId) ?? defaultId);
  }

  /** Saves the pictures in order; a file left out is noted in `left`, a failed save stops the add. */
  private async savePropFiles(dir: string, given: File[], saved: string[], left: LeftOut, mark: number | null): Promise<void> {
    for (const file of given) {
      if (!file.type.startsWith("image/") && !picture_type(file)) {
        left.rejected.push({ name: file.name, why: "type" });
        continue;
      }
      let png: Blob;
      try {
        png = await shrink_picture(file, 1024, "image/png", this.deps.imaging ?? browserImaging);
      } catch (e) {
        if (!(e instanceof NotAPicture)) throw e;
        left.unusable.push(e.message);
        continue;
      }
      try {
        saved.push(await save_to_library(this.deps.host, `Props/${dir}`, `${strip_extension(file.name)}.png`, png, mark));
      } catch (e) {
        if (errorText(e) === FOLDER_REMOVED_TEXT) throw new FolderGone(saved);
        throw new AddStopped(errorText(e), saved, file.name);
      }
    }
  }

  /** The listing's own spelling of a prop folder dir, which may differ in letter case only. */
  private diskDir(dir: string): string {
    const lower = dir.toLowerCase();
    return this.listing.props.find((p) => p.dir.toLowerCase() === lower)?.dir ?? dir;
  }

  /**
   * The picture's settings follow it to its new place: work in flight until they have. The move
   * waits for work on both folders and goes where they are then; a folder deleted meanwhile
   * stops it. `chosen` is the picture's folder when the teacher chose to move it, with the
   * library's mark of that click (`folderClick`); the call itself is her pick of `folder`, whose
   * mark is read now. The program follows each folder from its own click through the renames and
   * deletes made since by other windows, and never makes a deleted target again.
   */
  moveProp(item: LibraryItem, folder: Folder, chosen?: FolderAt | FolderClick): Promise<void> {
    if (folder.pack || item.id.startsWith("pack:")) return Promise.resolve();
    const from = item.rel ? propDirOf(item.rel) : null;
    // The target as shown at the pick, with the mark then: changes she saw before it are not followed.
    const toClick = this.folderClick(folder);
    // The picture's folder as it was when the picture was chosen: renamed since, it is found there.
    const fromAt = from === null ? null : { dir: from, changes: chosen?.changes ?? this.listedChanges };
    const fromRead = chosen !== undefined && "mark" in chosen ? chosen : toClick;
    const fromClick: FolderClick | null = fromAt === null ? null : { ...fromAt, mark: fromRead.mark, marked: fromRead.marked, onDisk: this.listedOnDisk(fromAt.dir) };
    const dirs = fromAt === null ? [toClick] : [toClick, fromAt];
    return this.working("move", () =>
      this.inFolderTurns(dirs, async ([toNow, fromNow]) => {
        if (toNow === null) throw new Error(MOVE_FOLDER_GONE_TEXT);
        if (!item.rel) {
          this.setView({ placed: { ...(this.view.placed ?? {}), [item.id]: folder.builtIn ? folder.key : `u:${toNow}` } });
          return;
        }
        if (fromNow === null) throw new Error(PICTURE_GONE_TEXT);
        const toMark = await toClick.mark;
        const fromMark = await fromRead.mark;
        const toAsked = await this.savingDir(toClick, toNow, toMark);
        const fromAsked = fromClick === null || fromNow === undefined ? undefined : await this.savingDir(fromClick, fromNow, fromMark);
        if (toAsked === null) throw new Error(MOVE_FOLDER_GONE_TEXT);
        if (fromAsked === null) throw new Error(PICTURE_GONE_TEXT);
        const relNow = fromNow === undefined ? item.rel : underDir(item.rel, fromNow);
        const relAsked = fromAsked === undefined ? item.rel : underDir(item.rel, fromAsked);
        await this.moveNow(relNow, relAsked, toAsked, fromMark, toMark);
      }),
    );
  }

  /**
   * Moves the picture shown at `relNow`, asking the program for it at `relAsked` (as it was at
   * the mark `since`) into the prop folder `dir` (as it was at the mark `folderSince`).
   */
  private async moveNow(relNow: string, relAsked: string, dir: string, since: number | null, folderSince: number | null): Promise<void> {
    let moved: string;
    try {
      const marks = { ...(since === null ? {} : { since }), ...(folderSince === null ? {} : { folder_since: folderSince }) };
      moved = String(await this.deps.host.invoke("library_move", { from: relAsked, folder: `Props/${dir}`, ...marks }));
    } catch (e) {
      if (errorText(e) === FOLDER_REMOVED_TEXT) throw new Error(MOVE_FOLDER_GONE_TEXT);
      throw e;
    }
    if (moved !== relNow) this.deps.moved?.({ from: relNow, to: moved });
    const entry = own_entry(this.view.files, relNow);
    if (entry) {
      const files = { ...this.view.files };
      delete files[relNow];
      files[moved] = entry;
      this.setView({ files });
    }
    await this.refresh();
  }

  /** Deletes a library file; one in a prop folder waits for work on the folder and is found where the folder is then. */
  deleteFile(path: string): Promise<void> {
    const dir = propDirOf(path);
    const remove = async (now: string) => {
      await this.deps.host.invoke("library_delete", { path: now });
      await this.refresh();
    };
    if (dir === null) return remove(path);
    // the path as the listing shows it
    return this.inFolderTurns([{ dir, changes: this.listedChanges }], async ([now]) => {
      if (now === null) throw new Error(PICTURE_GONE_TEXT);
      await remove(underDir(path, now));
    });
  }

  /**
   * Saves a background picture (a PNG stays PNG, others become JPEG); answers its address. The
   * library's mark of the click (by default, now) goes with the save.
   */
  addBackground(file: File, click: LibraryClick = this.libraryClick()): Promise<string> {
    return this.working("background import", () => this.saveBackground(file, click));
  }

  private async saveBackground(file: File, click: LibraryClick): Promise<string> {
    const png = file.type === "image/png";
    const type = png ? "image/png" : "image/jpeg";
    let shrunk: Blob;
    try {
      shrunk = await shrink_picture(file, 1920, type, this.deps.imaging ?? browserImaging);
    } catch (e) {
      if (e instanceof NotAPicture) throw new PicturesRefused([], { rejected: [], unusable: [e.message] });
      throw e;
    }
    let rel: string;
    try {
      rel = await save_to_library(this.deps.host, "Backgrounds", `${strip_extension(file.name)}${png ? ".png" : ".jpg"}`, shrunk, await click.mark);
    } catch (e) {
      if (errorText(e) === FOLDER_REMOVED_TEXT) throw new FolderGone([]);
      throw e;
    }
    await this.refresh();
    return library_address(rel);
  }

  addPack(file: Blob): Promise<PackAdded> {
    return this.working("pack import", () => this.importPack(file));
  }

  private async importPack(file: Blob): Promise<PackAdded> {
    if (!this.deps.host.invokeRaw) throw new Error("packs cannot be added here");
    const added = await this.deps.host.invokeRaw<PackAdded>("pack_import", file);
    await this.refresh();
    const key = `p:${added.dir}`;
    if (added.type === "props" && !this.view.open.includes(key)) this.setView({ open: [...this.view.open, key] });
    return added;
  }

  async removePack(name: string): Promise<void> {
    try {
      await this.deps.host.invoke("library_delete", { path: `Packs/${name}` });
    } finally {
      // A refused removal may still have removed the pack's own files: the listing shows what stands.
      await this.refresh();
    }
  }

  async open(path: string | null): Promise<void> {
    try {
      await this.deps.host.invoke("library_open", { path });
    } catch (e) {
      try {
        await this.deps.host.invoke("log_event", { text: `could not open the Brindlemoss Cam folder: ${errorText(e)}` });
      } catch {
        // nothing more to do
      }
    }
  }

  // ---- one-time move from the old picture database

  /**
   * Saves the pictures of the old web-view database into the library once. It counts as done only
   * when every record was saved, refused by the library, or cannot be read at all; records saved
   * on an earlier try are skipped, by the mark in the old database as well as by the settings,
   * since a settings backup made before the move brings the settings back without either. Each
   * record's head settings are stored with its "moved" mark in the settings, and those are saved
   * before the old database is marked: a reload or quit in the middle loses none of them. Each
   * save is noted in the settings before it is sent, so a save that landed just before a quit is
   * found in the library at the next start instead of being saved twice. The old database's mark
   * keeps the library path, so the head settings that a backup from before the move lacks come
   * back from the old records. A picture is read from its data address here: the pages may not
   * request one.
   */
  migrate(): Promise<void> {
    if (this.deps.settings.get(MIGRATED_KEY) !== undefined) return Promise.resolve();
    // In the turn of "My Props": a rename or delete of it asked meanwhile waits for the move-in,
    // and the pictures' settings are noted where they were saved.
    return this.turns.run(folderTurn(MY_PROPS), () => this.moveIn());
  }

  private async moveIn(): Promise<void> {
    const { settings } = this.deps;
    if (settings.get(MIGRATED_KEY) !== undefined) return;
    let records: OldRecord[] = [];
    let unread = false;
    try {
      records = (await this.deps.oldRecords?.()) ?? [];
    } catch (e) {
      // A database of a newer version or without its store can never be read by this page: no
      // records, now or later. Anything else may pass, and the pictures may still be in there.
      const never = neverReadable(e);
      if (never) this.deps.log?.(`old pictures: the old picture database can never be opened here (${never}: ${errorText(e)}); nothing to move`);
      else unread = true;
    }
    let moved: string[] = [];
    try {
      const v = JSON.parse(settings.get(MOVED_IDS_KEY) ?? "[]");
      if (Array.isArray(v)) moved = v.filter((x): x is string => typeof x === "string");
    } catch {
      moved = [];
    }
    const saveNow = () => settings.saveNow?.() ?? Promise.resolve(true);
    const notes = readMovingNotes(settings.get(MOVING_KEY));
    // Head settings of pictures moved before, when the settings lack them (a backup from before the move).
    const lost: [string, ViewState["files"][string]][] = [];
    let unsaved = 0;
    let stopped = false;
    let opened = false;
    for (const r of records) {
      const id = typeof r.id === "string" || typeof r.id === "number" ? String(r.id) : null;
      if (r.movedToLibrary === true || (id !== null && moved.includes(id))) {
        const head = oldHeadSettings(r);
        if (head && typeof r.libraryPath === "string" && !has_entry(this.view.files, r.libraryPath)) lost.push([r.libraryPath, head]);
        continue;
      }
      // A name that leaves nothing a file can be named by gets the old version's own.
      const stem = clean_library_name(typeof r.name === "string" ? r.name : "", "picture");
      const background = r.folder === "MyBackgrounds";
      const bytes = typeof r.dataUrl === "string" ? data_address_blob(r.dataUrl) : null;
      if (!bytes) continue; // unreadable: nothing can bring it back
      let path: string;
      try {
        const { picture, ending } = await this.oldPicture(bytes, background);
        const folder = background ? "Backgrounds" : `Props/${MY_PROPS}`;
        // Cleaned whole as the program cleans it: a long stem is cut to keep the ending, and the
        // note must name the file the program writes.
        const name = clean_library_name(`${stem}${ending}`);
        const note = id !== null ? own_entry(notes, id) : undefined;
        const landed = note ? await this.landedBefore(note) : null;
        if (landed !== null) {
          path = landed;
        } else {
          if (id !== null) {
            // Noted (and stored) before it is sent: a quit between the save and the moved mark
            // must not save it a second time at the next start.
            put_entry(notes, id, { id, folder, name, ...(await file_mark(picture)) });
            settings.set(MOVING_KEY, JSON.stringify(notes));
            if (!(await saveNow())) {
              stopped = true;
              break;
            }
          }
          path = await save_to_library(this.deps.host, folder, name, picture);
        }
      } catch (e) {
        // A refusal comes again on every try: it is told and left in the old database.
        if (is_library_refusal(e)) this.deps.log?.(`old pictures: the library refused "${stem}": ${errorText(e)}`);
        else unsaved++;
        continue;
      }
      const change: Partial<ViewState> = {};
      const head = oldHeadSettings(r);
      if (head) change.files = { ...this.view.files, [path]: head };
      if (!opened && !this.view.open.includes(`u:${MY_PROPS}`)) change.open = [...this.view.open, `u:${MY_PROPS}`];
      opened = true;
      this.setView(change);
      if (id !== null) {
        moved = [...moved, id];
        settings.set(MOVED_IDS_KEY, JSON.stringify(moved));
        // Only a record marked moved loses its note: another's save may have landed unanswered.
        delete notes[id];
        settings.set(MOVING_KEY, Object.keys(notes).length > 0 ? JSON.stringify(notes) : "");
      }
      if (!(await saveNow())) {
        // Marked in the old database now, the record's head settings could still be lost.
        stopped = true;
        break;
      }
      try {
        await this.deps.markOldMoved?.(r, path);
      } catch (e) {
        this.deps.log?.(`old pictures: could not mark "${stem}" as moved in the old database: ${errorText(e)}`);
      }
    }
    if (lost.length > 0) this.setView({ files: { ...this.view.files, ...Object.fromEntries(lost) } });
    if (unread) this.deps.log?.("old pictures: the old picture database could not be read; trying again at the next start");
    else if (stopped) this.deps.log?.("old pictures: the settings could not be saved; moving the rest at the next start");
    else if (unsaved > 0) this.deps.log?.(`old pictures: ${unsaved} could not be saved into the library yet; trying again at the next start`);
    else {
      settings.set(MIGRATED_KEY, String((this.deps.now ?? Date.now)()));
      settings.set(MOVING_KEY, ""); // never read again: the move is done
    }
  }

  /**
   * The library path where the noted save landed before a quit: a file of the noted folder under
   * the name asked for, or that name with the number the library adds to a taken name, holding
   * the very bytes sent. Null when none does; throws when that cannot be told, so the record waits.
   */
  private async landedBefore(note: MovingNote): Promise<string | null> {
    let listing: Listing;
    try {
      listing = readListing(await this.deps.host.invoke("library_list"));
    } catch (e) {
      throw new Error(`the library could not be listed: ${errorText(e)}`);
    }
    // A prop folder on disk may be spelt in another letter case ("my props"): its paths are spelt
    // as the listing spells them.
    const props = listing.props.find((p) => `Props/${p.dir}`.toLowerCase() === note.folder.toLowerCase());
    const [folder, files] = note.folder === "Backgrounds" ? [note.folder, listing.backgrounds] : props ? [`Props/${props.dir}`, props.files] : [note.folder, []];
    const dot = note.name.lastIndexOf(".");
    const stem = dot > 0 ? note.name.slice(0, dot) : note.name;
    const ending = dot > 0 ? note.name.slice(dot) : "";
    const escape = (t: string) => t.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
    const named = new RegExp(`^${escape(stem)}( \\(\\d+\\))?${escape(ending)}$`, "i");
    const candidates = files.map((f) => f.name).filter((n) => named.test(n));
    candidates.sort((a, b) => Number(b === note.name) - Number(a === note.name));
    const read = this.deps.libraryFile ?? fileSchemeBytes;
    for (const candidate of candidates) {
      const path = `${folder}/${candidate}`;
      const bytes = await read(path);
      if (await matches_mark(bytes, note)) return path;
    }
    return null;
  }

  /**
   * An old record's picture as it goes into the library, with its extension: shrunk as a PNG prop
   * or a JPEG background, or, when the browser cannot decode it, kept as it came under the
   * extension of its own type.
   */
  private async oldPicture(bytes: Blob, background: boolean): Promise<{ picture: Blob; ending: string }> {
    const type = background ? "image/jpeg" : "image/png";
    const ending = background ? ".jpg" : ".png";
    try {
      return { picture: await shrink_picture(bytes, background ? 1920 : 1024, type, this.deps.imaging ?? browserImaging), ending };
    } catch (e) {
      if (!(e instanceof NotAPicture)) throw e;
      return { picture: bytes, ending: (await kept_picture_ending(bytes)) ?? ending };
    }
  }

  // ---- building the folders

  private rebuild() {
    const built = this.tryBuild();
    if (!built) return;
    this.snapshot = built;
    for (const w of [...this.watchers]) w();
  }

  // A listing the folders cannot be made of keeps the last ones shown: a throw here would reach
  // the panels' renders and cleanups and take the whole window down with it.
  private tryBuild(): LibrarySnapshot | null {
    try {
      return this.build();
    } catch (e) {
      this.deps.log?.(`library: the folders could not be made of the listing: ${errorText(e)}`);
      return null;
    }
  }

  private build(): LibrarySnapshot {
    const { catalogue, rules } = this.deps;
    const { listing, view } = this;
    const addr = library_address;
    const offsetFor = (src: string, name: string, category: string, follows: boolean) => {
      if (!follows) return 0;
      return rules.faceOffsetOf(src, { name, category }) || -0.05;
    };
    const own = new Map(listing.props.map((p) => [p.dir.toLowerCase(), p]));
    const used = new Set<string>();
    const followOf = (dir: string) => followChoice(view.followHead, dir) ?? follows_head(dir);
    const ownItems = (dir: string, category = dir): LibraryItem[] => {
      const folder = own.get(dir.toLowerCase());
      if (!folder) return [];
      used.add(folder.dir);
      const follows = followOf(dir);
      return folder.files.map((f) => {
        const rel = `Props/${folder.dir}/${f.name}`;
        const entry = own_entry(view.files, rel);
        const path = addr(rel);
        const name = strip_extension(f.name);
        const faceTrack = entry?.faceTrack ?? follows;
        return {
          id: `file:${rel}`,
          name,
          path,
          category,
          rel,
          faceTrack,
          faceOffsetY: entry?.faceOffsetY ?? offsetFor(path, f.name, category, faceTrack),
        };
      });
    };

    const folders: Folder[] = [];
    const builtIn = catalogue.catalogue_folders();
    for (const c of builtIn) {
      const named = own_entry(view.dirs, c.id) ?? c.name;
      // Its pictures, renames and drops go to the folder on disk as the listing spells it.
      const dir = own.get(named.toLowerCase())?.dir ?? named;
      const fullName = own_entry(view.names, c.id) ?? catalogue.folder_rename(c.name) ?? c.name;
      folders.push(this.folder(`b:${c.id}`, fullName, c.emoji, true, dir, followOf(dir), ownItems(dir, named)));
    }
    for (const p of listing.props) {
      if (used.has(p.dir)) continue;
      folders.push(this.folder(`u:${p.dir}`, catalogue.folder_rename(p.dir) ?? p.dir, "📁", false, p.dir, followOf(p.dir), ownItems(p.dir)));
    }
    for (const f of folders) this.shownAt.set(f, f.builtIn ? (this.renamedNotShown.get(f.key) ?? this.dirChanges.length) : this.listedChanges);
    const byKey = new Map(folders.map((f) => [f.key, f]));
    for (const c of builtIn) {
      for (const prop of c.props) {
        if (prop.official && catalogue.is_hidden(prop.official)) continue;
        const placedIn = own_entry(view.placed, prop.id);
        const target = (placedIn !== undefined && byKey.get(placedIn)) || byKey.get(`b:${c.id}`)!;
        const item: LibraryItem = { ...prop };
        const follows = followChoice(view.followHead, target.dir);
        if (follows !== undefined) item.faceTrack = follows;
        target.sections[0].items.push(item);
      }
    }
    catalogue.clear_animations();
    const funFaces = builtIn.find((c) => c.name === "masks fun faces");
    const packBackgrounds: PackGroup[] = [];
    const packBanners: PackGroup[] = [];
    for (const pack of listing.packs) {
      const m = pack.manifest;
      const under = (file: string) => addr(`Packs/${pack.dir}/${file}`);
      if (m.type === "backgrounds") {
        packBackgrounds.push({
          dir: pack.dir,
          name: m.name,
          items: m.items.filter((i) => typeof i.file === "string").map((i) => ({ name: typeof i.name === "string" && i.name ? i.name : strip_extension(lastPart(i.file as string)), path: under(i.file as string) })),
        });
        continue;
      }
      if (m.type === "banners") {
        packBanners.push({
          dir: pack.dir,
          name: m.name,
          items: m.items.filter((i) => typeof i.text === "string").map((i) => ({ ...i, name: typeof i.name === "string" && i.name ? i.name : i.text })),
        });
        continue;
      }
      if (m.type !== "props") continue;
      const packFollows = follows_head(m.name);
      const mine: LibraryItem[] = [];
      m.items.forEach((i, index) => {
        const file = typeof i.file === "string" ? i.file : String(i.file ?? "");
        const path = under(file);
        const name = typeof i.name === "string" && i.name ? i.name : strip_extension(lastPart(file));
        const faceTrack =
          typeof i.followHead === "boolean" ? i.followHead : packFollows || i.folder === "Fun Face Filters" || rules.isFaceProp(lastPart(file), { name, category: m.name });
        const item: LibraryItem = {
          id: `pack:${pack.dir}:${index}`,
          name,
          path,
          category: m.name,
          faceTrack,
          faceOffsetY: typeof i.headOffset === "number" ? i.headOffset : offsetFor(path, lastPart(file), m.name, faceTrack),
        };
        if (typeof i.headScale === "number" && i.headScale > 0) item.faceScale = i.headScale;
        if (Array.isArray(i.frames) && i.frames.length >= 2) {
          catalogue.register_animation(
            i.frames.map((f) => under(String(f))),
            typeof i.fps === "number" ? i.fps : 8,
          );
        }
        const fun = i.folder === "Fun Face Filters" && funFaces ? byKey.get(`b:${funFaces.id}`) : undefined;
        if (fun) fun.sections[0].items.push(item);
        else mine.push(item);
      });
      if (mine.length > 0 || m.items.length === 0) {
        const f = this.folder(`p:${pack.dir}`, m.name, "📦", false, `Packs/${pack.dir}`, packFollows, mine);
        f.pack = true;
        folders.push(f);
      }
    }
    for (const f of folders) {
      f.sections[0].items.sort((a, b) => catalogue.compare_names(a.name, b.name));
      f.count = f.sections[0].items.length;
    }
    const sorted = catalogue.promote_in_season(
      catalogue.sort_folders(folders, (f) => f.fullName),
      (f) => f.fullName,
      (this.deps.today ?? (() => new Date()))(),
    );
    return {
      root: listing.root,
      folders: sorted,
      backgrounds: listing.backgrounds.map((b) => ({ id: `bgfile:${b.name}`, name: strip_extension(b.name), path: addr(`Backgrounds/${b.name}`), rel: `Backgrounds/${b.name}` })),
      packBackgrounds,
      packBanners,
      landingKey: `b:${catalogue.default_folder_id()}`,
    };
  }

  private folder(key: string, fullName: string, emoji: string, builtIn: boolean, dir: string, followHead: boolean, items: LibraryItem[]): Folder {
    return {
      key,
      name: this.deps.catalogue.folder_label(fullName).label,
      fullName,
      emoji,
      builtIn,
      dir,
      followHead,
      sections: [{ label: null, items }],
      count: items.length,
      open: this.view.open.includes(key),
    };
  }
}

const OLD_DATABASE = "qvcam-props";
const OLD_STORE = "custom-props";
const browserDatabases = () => (typeof indexedDB === "undefined" ? undefined : indexedDB);

/** Runs `work` on the old database's store; answers `none` when there is no such store. */
function withOldStore<T>(databases: () => IDBFactory | undefined, mode: IDBTransactionMode, none: T, work: (store: IDBObjectStore, done: (v: T) => void) => void): Promise<T> {
  // Without the browser's database there is no old picture either.
  const factory = databases();
  if (!factory) return Promise.resolve(none);
  return new Promise((resolve, reject) => {
    try {
      const request = factory.open(OLD_DATABASE, 1);
      request.onupgradeneeded = () => {
        // A fresh database has nothing to move; leave it as the old version would have made it.
        if (!request.result.objectStoreNames.contains(OLD_STORE)) request.result.createObjectStore(OLD_STORE, { keyPath: "id" });
      };
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const db = request.result;
        if (!db.objectStoreNames.contains(OLD_STORE)) {
          db.close();
          resolve(none);
          return;
        }
        try {
          const tx = db.transaction(OLD_STORE, mode);
          let answer = none;
          work(tx.objectStore(OLD_STORE), (v) => (answer = v));
          tx.oncomplete = () => {
            db.close();
            resolve(answer);
          };
          tx.onerror = tx.onabort = () => {
            db.close();
            reject(tx.error);
          };
        } catch (e) {
          db.close();
          reject(e);
        }
      };
    } catch (e) {
      reject(e);
    }
  });
}

/** The old web view's picture records: none when there is no such database; rejects when it cannot be read. */
export function readOldPictureDatabase(databases: () => IDBFactory | undefined = browserDatabases): Promise<OldRecord[]> {
  return withOldStore<OldRecord[]>(databases, "readonly", [], (store, done) => {
    const all = store.getAll();
    all.onsuccess = () => done(Array.isArray(all.result) ? (all.result as OldRecord[]) : []);
  });
}

/**
 * Marks an old record as saved into the library, in the old database itself: the settings that
 * say so can come back from a backup made before the move.
 */
export function markOldPictureMoved(record: OldRecord, path: string, databases: () => IDBFactory | undefined = browserDatabases): Promise<void> {
  return withOldStore<void>(databases, "readwrite", undefined, (store) => {
    // The path brings the head settings back after a settings backup from before the move.
    store.put({ ...record, [OLD_MOVED]: true, [OLD_PATH]: path });
  });
}
