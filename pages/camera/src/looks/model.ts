// The page's saved looks: the list in creation order, naming, storing with retries, and what a
// switch to a look needs ready first. The files themselves are the program's (looks_* commands).

import { errorText } from "../host";
import type { Look } from "../settings";
import { propAnimation } from "../pipeline/compose_math";
import { builtInMaskName, builtInVariants } from "../face/mask";
import { applyLook, isFaceWorn, startScene } from "../scene/record";
import { sceneBoxes } from "../pipeline/layers";
import { kept_address } from "../../../shared/library_address";
import { has_entry } from "../plain";
import { pageWork, type Release, type WorkInFlight } from "../work";
import { LatestAsks } from "../latest";
import { carryAddresses, type Moved } from "../library/moved";

export interface LookStore {
  looksFetch(): Promise<Look[]>;
  lookStore(look: Look): Promise<void>;
  lookDrop(id: string): Promise<void>;
}

export interface LookTimers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface LookModelDeps {
  store: Partial<LookStore>;
  timers: LookTimers;
  /** Wall-clock milliseconds: ids and creation times. */
  now(): number;
  /** The page console (retries). */
  console(text: string): void;
  /** The camera log. */
  log(text: string): void;
  /** Where a look waiting to be stored counts as work in flight. */
  work?: WorkInFlight;
}

export const RETRY_MS = 5000;
export const RETRIES = 5;

/** "Look <n>": n from the count + 1, up while a look has that name. */
export function freeLookName(looks: readonly { name?: unknown }[]): string {
  const names = new Set(looks.map((l) => l.name));
  let n = looks.length + 1;
  while (names.has(`Look ${n}`)) n++;
  return `Look ${n}`;
}

function named(look: Look): boolean {
  return typeof look.name === "string" && look.name.trim() !== "";
}

function createdKey(look: Look): number {
  const t = look.createdAt;
  return typeof t === "number" && Number.isFinite(t) ? t : 0;
}

function props(look: Look): Record<string, unknown>[] {
  const s = look.settings as { props?: unknown } | undefined;
  const list = s && typeof s === "object" && Array.isArray(s.props) ? s.props : [];
  return list.filter((p): p is Record<string, unknown> => !!p && typeof p === "object");
}

/** A look file's pictures are addresses: one that is not a text is left out rather than drawn. */
function pictureTexts(look: Look): Look {
  if ((look.thumb === undefined || typeof look.thumb === "string") && (look.still === undefined || typeof look.still === "string")) return look;
  const { thumb, still, ...rest } = look;
  return { ...rest, ...(typeof thumb === "string" ? { thumb } : {}), ...(typeof still === "string" ? { still } : {}) };
}

/** The picture a freeze on the look shows: its still, else (an older look) its small picture. */
export function lookStill(look: Pick<Look, "still" | "thumb"> | undefined): string | null {
  return look?.still || look?.thumb || null;
}

/** A moving prop's other frames, and a built-in mask's closed-eye and smiling pictures. */
export function extraFramesOf(src: string, given: Parameters<typeof propAnimation>[1] = {}): string[] {
  const anim = propAnimation(src, given);
  if (anim) return anim.frames.filter((f) => f !== src);
  const mask = builtInMaskName(src);
  if (mask === null) return [];
  const { closed, smiling } = builtInVariants(mask);
  return [closed, smiling];
}

/** The addresses to have ready before switching to a look, as the scene will name them. */
export function lookPictures(look: Look, extra: (src: string) => string[] = (s) => extraFramesOf(s)): string[] {
  const out: string[] = [];
  const s = look.settings as { backdrop?: { kind?: unknown; src?: unknown } } | undefined;
  const b = s && typeof s === "object" ? s.backdrop : undefined;
  if (b && b.kind === "picture" && typeof b.src === "string" && b.src) out.push(kept_address(b.src));
  for (const p of props(look)) {
    if (typeof p.src !== "string" || !p.src) continue;
    const src = kept_address(p.src);
    out.push(src, ...extra(src));
  }
  return [...new Set(out)];
}

/**
 * The boxes the look's pictures will be shown in once it is put on: each is decoded no larger
 * ahead of the switch (a huge picture's texture would hold the class picture while uploaded).
 */
export function lookBoxes(look: Look): Map<string, [number, number]> {
  return sceneBoxes(applyLook(startScene(), look.settings, 0));
}

/** Which landmarkers the look's worn props need warm before the switch. */
export function lookTrackers(look: Look): { face: boolean; shoulder: boolean } {
  const list = props(look);
  return {
    face: list.some(isFaceWorn),
    shoulder: list.some((p) => typeof p.shoulder === "string" && p.shoulder !== ""),
  };
}

export interface LookView {
  looks: Look[];
  activeId: string | null;
  /** Looks whose last change could not be stored, with the error. */
  unsaved: Record<string, string>;
  /** Looks put on while some of their pictures were not in her library: those pictures' names. */
  missing: Record<string, string[]>;
}

export class LookModel {
  view: LookView = { looks: [], activeId: null, unsaved: {}, missing: {} };
  /** The newest switch and the newest chosen picture of each look: an older one answering late applies nothing. */
  readonly asks = new LatestAsks<string>();
  /** The renames and moves of this page, in order. */
  private readonly moves: Moved[] = [];
  private readonly watchers = new Set<(v: LookView) => void>();
  /** Bumped by every change of a look: only the newest change's failure marks it unsaved. */
  private readonly versions = new Map<string, number>();
  private readonly retryTimers = new Map<string, unknown>();
  /** Looks whose latest change is not stored yet, nor given up. */
  private readonly storing = new Map<string, Release>();
  private loaded = false;

  constructor(private readonly deps: LookModelDeps) {}

  get looks(): Look[] {
    return this.view.looks;
  }

  subscribe(watcher: (v: LookView) => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private set(change: Partial<LookView>): void {
    this.view = { ...this.view, ...change };
    for (const w of [...this.watchers]) w(this.view);
  }

  /** Once per page: the stored looks, oldest first; unnamed ones get a free name and are stored again. */
  async load(): Promise<void> {
    if (this.loaded) return;
    this.loaded = true;
    let fetched: unknown;
    try {
      fetched = await this.deps.store.looksFetch?.();
    } catch {
      return;
    }
    const list = (Array.isArray(fetched) ? fetched : [])
      .filter((l): l is Look => !!l && typeof l === "object" && typeof l.id === "string")
      .map(pictureTexts)
      .map((l, i) => ({ l, i }))
      .sort((a, b) => createdKey(a.l) - createdKey(b.l) || a.i - b.i)
      .map(({ l }) => l);
    const renamed: Look[] = [];
    const out = list.map((l, i) => {
      if (named(l)) return l;
      const others = [...list.slice(0, i), ...list.slice(i + 1).filter(named)];
      const look = { ...l, name: freeLookName(others) };
      list[i] = look;
      renamed.push(look);
      return look;
    });
    // A folder renamed or a picture moved while the list was read: the stored looks follow it too.
    const carried = out.map((l) => this.moves.reduce((look, m) => carryAddresses(look, m), l));
    // Looks saved meanwhile stay after the stored ones.
    this.set({ looks: [...carried, ...this.view.looks.filter((l) => !carried.some((o) => o.id === l.id))] });
    for (const look of carried) if (renamed.includes(look) || !out.includes(look)) this.store(look.id);
  }

  /** How many renames and moves `carry` has taken so far: a save passes the count of when its settings were taken. */
  get movesTaken(): number {
    return this.moves.length;
  }

  /**
   * A new look of what the class sees now; it becomes the active look. Settings taken before a
   * rename or move (`takenAt`, a `movesTaken` count) are carried past the ones made since: the
   * pictures are drawn meanwhile, and the look would name the old place.
   */
  save(settings: unknown, thumb: string, still?: string, takenAt = this.moves.length): Look {
    for (const m of this.moves.slice(takenAt)) settings = carryAddresses(settings, m);
    const now = this.deps.now();
    let id = `look-${now}`;
    for (let n = 1; this.view.looks.some((l) => l.id === id); n++) id = `look-${now}-${n}`;
    const look: Look = {
      id,
      name: freeLookName(this.view.looks),
      createdAt: now,
      thumb,
      ...(still ? { still } : {}),
      settings: JSON.parse(JSON.stringify(settings ?? {})),
    };
    this.set({ looks: [...this.view.looks, look], activeId: id });
    this.store(id);
    return look;
  }

  /** The trimmed text; blank keeps the old name (or a free one when there was none). */
  rename(id: string, text: string): void {
    const look = this.find(id);
    if (!look) return;
    const others = this.view.looks.filter((l) => l.id !== id);
    const name = text.trim() || (named(look) ? look.name! : freeLookName(others));
    if (name === look.name) return;
    this.change(id, { name });
  }

  setStill(id: string, still: string): void {
    this.change(id, { still });
  }

  setPictures(id: string, still: string, thumb: string): void {
    this.change(id, { still, thumb });
  }

  setActive(id: string | null): void {
    if (id !== this.view.activeId) this.set({ activeId: id });
  }

  /** Gone from the list at once; the file's removal may fail (it then comes back at the next start). */
  remove(id: string): void {
    if (!this.find(id)) return;
    this.cancelRetry(id);
    this.stored(id);
    this.versions.delete(id);
    const { [id]: _gone, ...unsaved } = this.view.unsaved;
    const { [id]: _told, ...missing } = this.view.missing;
    this.set({
      looks: this.view.looks.filter((l) => l.id !== id),
      activeId: this.view.activeId === id ? null : this.view.activeId,
      unsaved,
      missing,
    });
    const drop = this.deps.store.lookDrop;
    if (drop) void drop.call(this.deps.store, id).catch(() => {});
  }

  /**
   * A file or folder renamed or moved in the program: every look naming a picture at the old place
   * names it at the new one, and is stored again.
   */
  carry(m: Moved): void {
    this.moves.push(m);
    for (const look of this.view.looks) {
      const carried = carryAddresses(look, m);
      if (carried !== look) this.change(look.id, carried);
    }
  }

  /** The names of the look's pictures found missing when it was put on (none: it is whole). */
  setMissing(id: string, names: string[]): void {
    const { [id]: _was, ...rest } = this.view.missing;
    if (names.length === 0 && _was === undefined) return;
    this.set({ missing: names.length ? { ...rest, [id]: names } : rest });
  }

  find(id: string): Look | undefined {
    return this.view.looks.find((l) => l.id === id);
  }

  dispose(): void {
    for (const id of [...this.retryTimers.keys()]) this.cancelRetry(id);
    for (const id of [...this.storing.keys()]) this.stored(id);
  }

  /** The look's latest change is stored, or given up: nothing of it is in flight any more. */
  private stored(id: string): void {
    this.storing.get(id)?.();
    this.storing.delete(id);
  }

  private change(id: string, change: Partial<Look>): void {
    if (!this.find(id)) return;
    this.set({ looks: this.view.looks.map((l) => (l.id === id ? { ...l, ...change } : l)) });
    this.store(id);
  }

  private cancelRetry(id: string): void {
    const t = this.retryTimers.get(id);
    if (t === undefined) return;
    this.deps.timers.clearTimeout(t);
    this.retryTimers.delete(id);
  }

  /** A change of the look: its latest version is stored, then retried up to five times 5 s apart. */
  private store(id: string): void {
    const version = (this.versions.get(id) ?? 0) + 1;
    this.versions.set(id, version);
    this.cancelRetry(id);
    if (!this.storing.has(id)) this.storing.set(id, (this.deps.work ?? pageWork).begin("look save"));
    void this.attempt(id, version, RETRIES);
  }

  private async attempt(id: string, version: number, retriesLeft: number): Promise<void> {
    const look = this.find(id);
    const put = this.deps.store.lookStore;
    if (!look || !put) {
      this.stored(id);
      return;
    }
    try {
      await put.call(this.deps.store, look);
      if (this.versions.get(id) === version && has_entry(this.view.unsaved, id) && this.find(id) === look) {
        const { [id]: _saved, ...unsaved } = this.view.unsaved;
        this.set({ unsaved });
      }
      if (this.versions.get(id) === version) this.stored(id);
    } catch (e) {
      if (!this.find(id)) this.stored(id);
      if (this.versions.get(id) !== version || !this.find(id)) return;
      this.deps.console(`looks: saving failed, trying again in 5 seconds: ${errorText(e)}`);
      if (retriesLeft > 0) {
        const timer = this.deps.timers.setTimeout(() => {
          this.retryTimers.delete(id);
          void this.attempt(id, version, retriesLeft - 1);
        }, RETRY_MS);
        this.retryTimers.set(id, timer);
        return;
      }
      // Kept in memory only: the tile says so, and the look's next change stores it again.
      const name = this.find(id)?.name ?? id;
      this.deps.log(`look not saved: "${name}": ${errorText(e)}`);
      this.set({ unsaved: { ...this.view.unsaved, [id]: errorText(e) } });
      this.stored(id);
    }
  }
}
