// Face filters in the Cam library: the file set of one filter, its .mask.json, saving over the
// program's library commands, listing, reading back and deleting.

import { not_there, passes, unread_reason } from "../../../shared/file_answer";
import { autoSize, cleanMaskName, copyPoints, readPoints, type FacePoints } from "./face_points";
import { RULE_VERSION } from "./mask_rule";
import { InTurn } from "../shell/in_turn";
import { file_mark, matches_mark, type FileMark } from "../../../shared/file_mark";

export const FILTER_FOLDER = "Props/My face filters";

/** Placement of the picture under the points: offsets in pixels of 1024, size, turn in degrees. */
export interface Xf {
  x: number;
  y: number;
  s: number;
  r: number;
}
export const IDENTITY: Xf = { x: 0, y: 0, s: 1, r: 0 };
export const isIdentity = (xf: Xf) => xf.x === 0 && xf.y === 0 && xf.s === 1 && xf.r === 0;

export type StateName = "open" | "closed" | "smiling" | "mouthOpen";

/** The face filter being made, shared by the four-step maker, the hand-over and the avatar maker. */
export interface FilterState<P> {
  open: P | null;
  closed: P | null;
  smiling: P | null;
  mouthOpen: P | null;
  pts: FacePoints;
  size: number;
  faceOnly: boolean;
  name: string;
  rel: string;
  relName: string;
  xf: Xf;
  fromCharacter: boolean;
}

export interface MaskFileFlags {
  closed: boolean;
  smiling: boolean;
  mouthOpen: boolean;
}

export function maskFile(name: string, points: FacePoints, size: number, faceOnly: boolean, flags: MaskFileFlags, saved: number) {
  return {
    app: "Brindlemoss Cam",
    type: "qv-cam-mask",
    version: 1,
    name,
    points,
    size,
    faceOnly,
    closed: flags.closed,
    smiling: flags.smiling,
    mouthOpen: flags.mouthOpen,
    saved,
    rule: RULE_VERSION,
  };
}

/** What opening takes from a .mask.json: points only when they are 15 finite pairs. */
export function readMaskFile(value: unknown): { points: FacePoints | null; size: number | null } & MaskFileFlags {
  const o = value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const size = typeof o.size === "number" && Number.isFinite(o.size) ? Math.min(2.5, Math.max(0.6, o.size)) : null;
  return { points: readPoints(o.points), size, closed: o.closed === true, smiling: o.smiling === true, mouthOpen: o.mouthOpen === true };
}

/**
 * Said when a saved filter's .mask.json is there but could not be read; `passing` when the fault
 * passes by itself (another program held it a moment, the program did not answer), the only case
 * in which trying again helps.
 */
export const maskFileUnread = (why: string, passing: boolean) =>
  `its face filter file could not be read (${why}), so it was not opened.${passing ? " Try again in a moment." : ""}`;

/** Said when a saved filter's .mask.json is damaged and no copy of it can be read either. */
export const maskFileDamaged = (path: string) => {
  const slash = path.lastIndexOf("/");
  return `its face filter file “${path.slice(slash + 1)}” in ${folderShown(path.slice(0, slash))} is damaged, so it was not opened.`;
};

const fileName = (path: string) => path.slice(path.lastIndexOf("/") + 1);

/** Said when the picture of a listed filter is gone from its folder. */
export const filterPictureGone = (rel: string) => `its picture “${fileName(rel)}” is no longer in ${folderShown(partsOf(rel).folder)}.`;

/** One of a saved filter's pictures that is no picture that can be read. */
export class DamagedPicture extends Error {
  constructor(path: string) {
    super(`its picture “${fileName(path)}” is damaged: it is not a picture that can be read.`);
    this.name = "DamagedPicture";
  }
}

/**
 * A state picture of a filter being opened, drawn by `draw` (which throws `DamagedPicture` for
 * one that cannot be read). Missing or damaged, the filter opens without that state, said by name
 * in `notes`; any other failure refuses the open.
 */
export async function openStatePicture<P>(
  path: string,
  what: string,
  read: (path: string) => Promise<Blob | null>,
  draw: (path: string, bytes: Blob) => Promise<P>,
  notes: string[],
): Promise<P | null> {
  const bytes = await read(path);
  if (!bytes) {
    notes.push(`Its ${what} picture “${fileName(path)}” is missing, so it opened without it.`);
    return null;
  }
  try {
    return await draw(path, bytes);
  } catch (e) {
    if (!(e instanceof DamagedPicture)) throw e;
    notes.push(`Its ${what} picture “${fileName(path)}” is damaged, so it opened without it.`);
    return null;
  }
}

/** What opening takes from a saved filter's .mask.json; `fromBackup` when it came from the copy kept at its last save. */
export type SavedMaskFile = ReturnType<typeof readMaskFile> & { fromBackup: boolean };

type FileText = { there: false } | { there: true; text: string };

/** A library file's text: none when the library has no such file; throws the words for any other failure. */
async function fileText(fetchAt: (path: string) => Promise<Response>, path: string): Promise<FileText> {
  let r: Response;
  try {
    r = await fetchAt(path);
  } catch {
    throw new Error(maskFileUnread("the library did not answer", true));
  }
  if (not_there(r)) return { there: false };
  if (!r.ok) throw new Error(maskFileUnread(await unread_reason(r), passes(r)));
  try {
    return { there: true, text: await r.text() };
  } catch {
    throw new Error(maskFileUnread("its answer broke off", true));
  }
}

/** A record's text as a JSON object, or null when it is not one (cut short, or written over). */
function recordOf(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value && typeof value === "object" && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

/**
 * A saved filter's .mask.json at `path`, read with `fetchAt`: none when the library has no such
 * file (its points are then found again). Opened without a file it has, the filter would lose its
 * blink, smile and talk, and saving it would write it back without them: a file that is there but
 * cannot be read refuses the open, and a damaged one (cut short by a full disk or a crash) is
 * taken from the copy its last save kept beside it, or refuses the open when that copy is no
 * record either.
 */
export async function savedMaskFile(fetchAt: (path: string) => Promise<Response>, path: string): Promise<SavedMaskFile> {
  const file = await fileText(fetchAt, path);
  if (!file.there) return { ...readMaskFile(null), fromBackup: false };
  const record = recordOf(file.text);
  if (record) return { ...readMaskFile(record), fromBackup: false };
  let copy: FileText;
  try {
    copy = await fileText(fetchAt, `${path}.bak`);
  } catch {
    throw new Error(maskFileDamaged(path));
  }
  const kept = copy.there ? recordOf(copy.text) : null;
  if (!kept) throw new Error(maskFileDamaged(path));
  return { ...readMaskFile(kept), fromBackup: true };
}

/** "Props/My face filters/<stem>.png" → its stem and the parts path (in its own folder) without ending. */
export function partsOf(rel: string): { stem: string; parts: string; folder: string } {
  const slash = rel.lastIndexOf("/");
  const folder = slash >= 0 ? rel.slice(0, slash) : FILTER_FOLDER;
  const stem = rel.slice(slash + 1).replace(/\.png$/i, "");
  return { stem, folder, parts: `${folder}/_parts/${stem}` };
}

/** The ending of a filter's .mask.json after its parts path. */
export const MASK_FILE = ".mask.json";

export const PART_FILES: [StateName, string][] = [
  ["closed", " closed.png"],
  ["smiling", " smiling.png"],
  ["mouthOpen", " mouth open.png"],
];

/**
 * The filter as it is now, its pictures copied: a save outlives the click that asked for it, and the
 * maker may go on drawing on, emptying or replacing the state meanwhile.
 */
export function snapshotOf<P>(state: FilterState<P>, copy: (picture: P) => P): FilterState<P> {
  const pic = (p: P | null) => (p ? copy(p) : null);
  return {
    ...state,
    open: pic(state.open),
    closed: pic(state.closed),
    smiling: pic(state.smiling),
    mouthOpen: pic(state.mouthOpen),
    pts: copyPoints(state.pts),
    xf: { ...state.xf },
  };
}

/** Where a save writes a filter's picture: over `path`, or under the first free name for `name` in `folder`. */
export type FilterPlace = { path: string } | { folder: string; name: string };

export interface SaveDeps<P> {
  /** A copy of a picture that later drawing on the original leaves alone. */
  copy(picture: P): P;
  ensureRule(): Promise<boolean>;
  /** One state's picture placed by `xf` (and cut to the face when asked), as PNG. */
  encode(picture: P, state: FilterState<P>): Promise<Blob>;
  /**
   * The Cam library's mark at the save's click, sent with each of its writes: a folder renamed in
   * the big window since is followed, one deleted since refuses the writes left.
   */
  mark(): Promise<number | null>;
  /**
   * Writes the filter's files in one step, the picture at `place` and each part beside it by its
   * ending ("<stem> closed.png", "<stem>.mask.json"): a window closed or a program ended meanwhile
   * leaves all of them as they were or all of them new. Answers the picture's path really
   * written, which a folder renamed since `since` changes.
   */
  write(place: FilterPlace, picture: Blob, parts: [string, Blob][], since: number | null): Promise<string>;
  /**
   * A library file's bytes as they are now, null when there is none; throws when that cannot be
   * told. Without it every filter saved over is taken to be the studio's own.
   */
  read?(path: string): Promise<Blob | null>;
  emit(rel: string): Promise<void>;
  now(): number;
}

/**
 * A failure may say where the picture went (saving again goes over it); a save's files are written
 * in one step, so a failure mostly leaves them all as they were.
 * `skipped`: the teacher did not agree to the rule, and was asked.
 */
export type SaveResult = { ok: true; rel: string; name: string } | { ok: false; message: string; rel?: string; name?: string } | { ok: false; skipped: true };

/** Said when a save is asked for while another, from any maker, still runs. */
export const STILL_SAVING = "Another face filter is still saving. Try again in a moment.";

/** The words a maker shows for a save's answer: its status line and a toast. */
export interface SaveWords {
  status: string;
  toast: string;
  kind: "ok" | "err";
}

/** Whether a filter's folder is the face filter folder, the only one the big window wears filters from. */
export const isFilterFolder = (folder: string) => folder.toLowerCase() === FILTER_FOLDER.toLowerCase();

/** A library folder as the teacher reads it: "Props › My face filters". */
export const folderShown = (folder: string) => folder.split("/").join(" › ");

/**
 * Where a filter saved into `folder` is worn. Renamed in the big window while the filter was
 * saved, the folder took it along, and the big window wears face filters only from the face
 * filter folder: she is told so instead of being sent to a folder where it does nothing.
 */
export function wearWords(folder: string): string {
  const filters = folderShown(FILTER_FOLDER);
  if (isFilterFolder(folder)) return `To wear it: ${filters} in the big window.`;
  return `Its folder was renamed while it was saved, and the big window wears face filters only from ${filters}.`;
}

/** How a maker words a save: whether its status always says where the filter is worn, and its failure words. */
export interface SaveWording {
  /**
   * "always": the status ends with where the filter is worn after every save (the avatar maker);
   * "renamed": only when its folder was renamed while it was saved, where it is not worn.
   */
  wear: "always" | "renamed";
  failed?: (message: string) => string;
}

/**
 * The words for `r`, or null when there is nothing to say (the rule was refused). A failure takes
 * the status line too: "Saved" words left there from an earlier save would say this one went.
 * Every maker's status and toast are made here, so that none of them sends her to a folder the
 * big window does not wear filters from without saying so.
 */
export function saveWords(r: SaveResult, wording: SaveWording): SaveWords | null {
  if (r.ok) {
    // A taken name gave the picture a free number, and a folder renamed in the big window while
    // it was saved took it along: the file's own name and folder are said.
    const { stem: as, folder: dir } = partsOf(r.rel);
    const folder = folderShown(dir);
    const wear = wearWords(dir);
    const told = wording.wear === "always" || !isFilterFolder(dir);
    return { status: `Saved in ${folder} as “${as}”.${told ? ` ${wear}` : ""}`, toast: `Saved “${as}” in ${folder}. ${wear}`, kind: "ok" };
  }
  if (!("message" in r)) return null;
  const text = wording.failed ? wording.failed(r.message) : r.message;
  return { status: text, toast: text, kind: "err" };
}

/**
 * The path and name a maker keeps from a save's answer, to save over them next time; `kept` when
 * the answer has none. A filter that went along with its folder renamed in the big window is no
 * longer in the face filter folder, the only place saved over: the next save is a new one there.
 */
export function keptAfter(r: SaveResult, kept: SavedFilter): SavedFilter {
  if (!("rel" in r) || r.rel === undefined || r.name === undefined) return kept;
  return isFilterFolder(partsOf(r.rel).folder) ? { rel: r.rel, name: r.name } : { rel: "", name: "" };
}

const NO_PICTURE = { ok: false as const, message: "Add a picture first (step 1)." };

const failed = (e: unknown) => ({ ok: false as const, message: `Could not save the face filter: ${e instanceof Error ? e.message : String(e)}` });

/** The files of one filter, as the library tells them apart (not by letter case). */
const filterKey = (rel: string) => rel.toLowerCase();

export class FilterSaver<P> {
  private running = false;
  /** A delete waits for a save of the same filter, which would write its files back. */
  private readonly turns = new InTurn();
  /** By filter: the delete waiting or running. */
  private readonly deleting = new Map<string, Promise<{ ok: boolean; message: string }>>();
  /** By filter: the picture it held when this window last wrote or opened it. */
  private readonly marks = new Map<string, FileMark>();
  /** The save running or last run, settled: a delete asked meanwhile waits for it. */
  private saving: Promise<unknown> = Promise.resolve();
  constructor(private readonly deps: SaveDeps<P>) {}

  /**
   * Saves the filter as it is at the call; `state` itself is never written. On success the answer
   * gives the path and the name it was saved under, for the maker to keep when it still holds
   * the same work. `prepare` finishes the copy's pictures (part pictures still to load and draw
   * on) once the save has its turn: a delete clicked meanwhile is done after the save, as the
   * teacher asked them. Its name and path stay those asked; null from it ends the save unwritten,
   * said by the maker (the answer is a skipped save).
   */
  async save(asked: FilterState<P>, prepare?: (state: FilterState<P>) => Promise<FilterState<P> | null>): Promise<SaveResult> {
    if (!asked.open && !prepare) return NO_PICTURE;
    if (this.running) return { ok: false, message: STILL_SAVING };
    this.running = true;
    // Read at the click, before the rule, the part pictures and the encoding are waited for: the
    // folder deleted or renamed meanwhile is then a change the save knows of. The studio's own
    // delete of this filter asked before does not refuse it: a file deleted since is written again.
    const since = this.deps.mark().catch(() => null);
    try {
      let state: FilterState<P>;
      try {
        state = snapshotOf(asked, this.deps.copy);
      } catch (e) {
        return failed(e);
      }
      // The file it replaces and the one it writes under the name asked (a new filter has only
      // that): a delete of either, or of the file a taken name gave it, waits for the save.
      const writes = `${FILTER_FOLDER}/${cleanMaskName(state.name)}.png`;
      const keys = [asked.rel && filterKey(asked.rel), filterKey(writes)];
      // A filter being deleted may free the name this one then takes: its files land once that
      // delete is done, or it would remove the new parts.
      const earlier = [...this.deleting.values()];
      const queued = this.turns.run(keys, async () => {
        let ready = state;
        if (prepare) {
          try {
            const made = await prepare(state);
            if (!made) return { ok: false as const, skipped: true as const };
            ready = { ...made, name: state.name, rel: state.rel, relName: state.relName };
          } catch (e) {
            return failed(e);
          }
        }
        if (!ready.open) return NO_PICTURE;
        return this.write(ready, since, earlier);
      });
      for (const k of keys) if (k) this.queuedAfterDelete(k);
      this.saving = queued.catch(() => {});
      return await queued;
    } finally {
      this.running = false;
    }
  }

  /**
   * Deletes a saved filter (`deleteFilter`) once a save of it still running has ended. Asked again
   * while that delete waits or runs, with nothing queued after it, the answer is that delete's: a
   * second would find the files gone. A save queued after it writes the files back, so a delete
   * asked after that save is a delete of its own, done once the save has ended.
   */
  delete(rel: string, deps: DeleteDeps): Promise<{ ok: boolean; message: string }> {
    const key = filterKey(rel);
    const pending = this.deleting.get(key);
    if (pending) return pending;
    // A save running now may take the name this delete frees, or be writing this very filter.
    const saving = this.saving;
    const mine = this.turns.run(key, async () => {
      await saving;
      return deleteFilter(rel, deps);
    }).finally(() => {
      if (this.deleting.get(key) === mine) this.deleting.delete(key);
    });
    this.deleting.set(key, mine);
    return mine;
  }

  /** A filter opened from the library: saving over it replaces its picture while it still holds these bytes. */
  async opened(rel: string, picture: Blob): Promise<void> {
    this.marks.set(filterKey(rel), await file_mark(picture));
  }

  /**
   * Whether the picture at `rel` may be saved over: it is gone, or it still holds what this window
   * wrote or opened there (or the very picture saved now). Deleted in the big window and replaced
   * by a picture of the teacher's own under the name, it is hers, and is left alone.
   */
  private async mayOverwrite(rel: string, picture: Blob): Promise<boolean> {
    if (!this.deps.read) return true;
    try {
      const bytes = await this.deps.read(rel);
      return bytes === null || (await matches_mark(bytes, this.marks.get(filterKey(rel)), await file_mark(picture)));
    } catch {
      return false;
    }
  }

  /** A save now queued on `key` comes after the delete pending there: that delete is no longer the last word. */
  private queuedAfterDelete(key: string) {
    this.deleting.delete(key);
  }

  /**
   * Writes `state`, a copy the saver owns, once the deletes asked before it (`earlier`) are done:
   * the picture, its state pictures and its .mask.json in one step.
   */
  private async write(state: FilterState<P>, mark: Promise<number | null>, earlier: Promise<unknown>[]): Promise<SaveResult> {
    try {
      if (!(await this.deps.ensureRule())) return { ok: false, skipped: true };
      const name = cleanMaskName(state.name);
      const pictures: Partial<Record<StateName, Blob>> = {};
      for (const s of ["open", "closed", "smiling", "mouthOpen"] as StateName[]) {
        const p = state[s];
        if (p) pictures[s] = await this.deps.encode(p, state);
      }
      const since = await mark;
      await Promise.allSettled(earlier);
      // Both names cleaned: a maker may hand over the name as typed. A picture of hers where the
      // filter was makes this a new filter, under the free name the library gives it.
      const asked = state.rel;
      const fresh = !asked || !state.relName || name !== cleanMaskName(state.relName) || !(await this.mayOverwrite(asked, pictures.open!));
      const parts: [string, Blob][] = [];
      for (const [s, ending] of PART_FILES) {
        const blob = pictures[s];
        if (blob) parts.push([ending, blob]);
      }
      const file = maskFile(name, state.pts, state.size, state.faceOnly, { closed: !!pictures.closed, smiling: !!pictures.smiling, mouthOpen: !!pictures.mouthOpen }, this.deps.now());
      parts.push([MASK_FILE, new Blob([JSON.stringify(file)], { type: "application/json" })]);
      const rel = await this.deps.write(fresh ? { folder: FILTER_FOLDER, name: `${name}.png` } : { path: asked }, pictures.open!, parts, since);
      this.marks.set(filterKey(rel), await file_mark(pictures.open!));
      try {
        await this.deps.emit(rel);
      } catch (e) {
        console.warn("studio-mask-changed could not be sent", e);
      }
      return { ok: true, rel, name };
    } catch (e) {
      return failed(e);
    }
  }
}

export interface SavedFilter {
  rel: string;
  name: string;
}

interface Listing {
  props?: { dir?: unknown; files?: { name?: unknown }[] }[];
}

/**
 * The saved face filters from `library_list`: the props folder named "My face filters" in any
 * letter case (the exact spelling first, where a file system keeps both). A filter is named by
 * its path in the exact spelling: the disks the program runs on do not tell letter case apart,
 * and only that path may be saved again.
 */
export function listFilters(listing: unknown): SavedFilter[] {
  const props = (listing as Listing | null)?.props;
  if (!Array.isArray(props)) return [];
  const wanted = FILTER_FOLDER.slice("Props/".length);
  const named = props.filter((p) => p && typeof p.dir === "string" && p.dir.toLowerCase() === wanted.toLowerCase());
  const folder = named.find((p) => p.dir === wanted) ?? named[0];
  if (!folder || !Array.isArray(folder.files)) return [];
  return folder.files
    .filter((f): f is { name: string } => !!f && typeof f.name === "string" && /\.png$/i.test(f.name))
    .map((f) => ({ rel: `${FILTER_FOLDER}/${f.name}`, name: f.name.replace(/\.png$/i, "") }));
}

/** A library path as a file scheme address: each segment URI-encoded. */
export function fileAddress(origin: string, rel: string): string {
  return `${origin}/${rel.split("/").map(encodeURIComponent).join("/")}`;
}

export interface DeleteDeps {
  remove(path: string): Promise<unknown>;
  emit(rel: string): Promise<void>;
}

/** Deletes the picture, then its four parts files and the backups of all five (their errors ignored). */
export async function deleteFilter(rel: string, deps: DeleteDeps): Promise<{ ok: boolean; message: string }> {
  try {
    await deps.remove(rel);
  } catch {
    return { ok: false, message: "Could not delete it. Close it in the big window and try again." };
  }
  const { parts, stem } = partsOf(rel);
  // Saving again over a file leaves a ".bak" copy of what it held beside it; those go too.
  const rest = [`${rel}.bak`, ...[...PART_FILES.map(([, ending]) => parts + ending), `${parts}${MASK_FILE}`].flatMap((f) => [f, `${f}.bak`])];
  for (const path of rest) await deps.remove(path).catch(() => {});
  await deps.emit(rel).catch((e) => console.warn("studio-mask-changed could not be sent", e));
  return { ok: true, message: `“${stem}” deleted. It is in the Recycle Bin if you want it back.` };
}

export { autoSize };
