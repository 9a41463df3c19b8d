// The page settings: one map of "qvcam." keys to text values, loaded from the program before the
// page renders and written back whole shortly after changes.

import { errorText, type Host } from "./host";
import { pageWork, type Release, type WorkInFlight } from "./work";

export type Values = Record<string, string>;

export interface Look {
  id: string;
  name?: string;
  createdAt?: number;
  thumb?: string;
  still?: string;
  settings?: unknown;
  [key: string]: unknown;
}

interface LoadAnswer {
  values?: Values | null;
  moved?: boolean;
}

/** Where an older version kept settings and looks inside the web view. */
export interface OldStorage {
  values(): Values;
  looks(): Promise<unknown[]>;
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

/** A backup not made because saving the settings first failed; its message is the save's. */
export class SettingsNotSaved extends Error {
  constructor(readonly reason: unknown) {
    super(errorText(reason));
    this.name = "SettingsNotSaved";
  }
}

/** A backup loaded into the file whose restart failed; its message is the restart's, and what to do. */
export class RestartFailed extends Error {
  constructor(readonly reason: unknown) {
    super(`${errorText(reason)} The backup is loaded: quit Brindlemoss Cam and start it again to use it.`);
    this.name = "RestartFailed";
  }
}

const SAVE_DELAY_MS = 400;
const RETRY_MS = 5000;

export class SettingsStore {
  private map = new Map<string, string>();
  private available = true;
  private scheduled: unknown = null;
  private restoring = false;
  private chain: Promise<void> = Promise.resolve();
  private shownLooks: Look[] | null = null;
  /** Changes made so far; the save that carries the latest ends the unsaved work. */
  private changes = 0;
  private unsaved: Release | null = null;
  private handOvers = new Set<() => void>();

  constructor(
    private readonly host: Host,
    private readonly old: OldStorage = browserOldStorage(),
    private readonly clock: Clock = globalThis as unknown as Clock,
    private readonly console: (text: string) => void = (t) => globalThis.console.warn(t),
    /** Secondary pages read the settings but never write their stale copy back. */
    private readonly writes = true,
    private readonly work: WorkInFlight = pageWork,
  ) {}

  /** Loads the map (moving an older version's settings in once); never rejects. */
  async start(): Promise<void> {
    let answer: LoadAnswer;
    try {
      answer = (await this.host.invoke<LoadAnswer>("settings_load")) ?? {};
    } catch {
      this.available = false;
      return;
    }
    if (answer.moved === false || answer.moved === undefined) {
      try {
        const values = this.old.values();
        const looks = await this.old.looks();
        answer = (await this.host.invoke<LoadAnswer>("settings_move_in", { values, looks })) ?? answer;
      } catch {
        this.console("settings: moving the old settings in failed");
      }
    }
    const values = answer.values && typeof answer.values === "object" ? answer.values : {};
    this.map = new Map(Object.entries(values).filter(([, v]) => typeof v === "string"));
  }

  get isAvailable(): boolean {
    return this.available;
  }

  get(key: string): string | undefined {
    return this.map.get(key);
  }

  set(key: string, value: string): void {
    if (this.map.get(key) === value) return;
    this.map.set(key, value);
    this.changed();
    this.schedule(SAVE_DELAY_MS);
  }

  /** Reads a JSON value; unreadable text, a missing key or a rejected shape give the default. */
  getJson<T>(key: string, fallback: T, accept: (v: unknown) => boolean = () => true): T {
    const text = this.map.get(key);
    if (text === undefined) return fallback;
    try {
      const v = JSON.parse(text);
      return accept(v) ? (v as T) : fallback;
    } catch {
      return fallback;
    }
  }

  /**
   * Adds work that holds changes back before they reach the map (the scene, set 400 ms after its
   * last change): every save has it hand them over first, so a save at the page's end carries the
   * last change too. Answers the removal.
   */
  handOverFirst(handOver: () => void): () => void {
    this.handOvers.add(handOver);
    return () => this.handOvers.delete(handOver);
  }

  /** Saves now; resolves when that save has finished or failed. */
  async flush(): Promise<void> {
    await this.save();
  }

  /**
   * Saves now; resolves false when that save failed (it is tried again later), true when the
   * values are stored or there is nothing this page can store.
   */
  async saveNow(): Promise<boolean> {
    return (await this.save()) === null;
  }

  /**
   * Backs the settings up once they are saved: a save that fails refuses the backup with a
   * SettingsNotSaved, since the file would lack the latest changes.
   */
  makeBackup(): Promise<unknown> {
    return this.work.run("settings backup", async () => {
      const failure = await this.save();
      if (failure) throw new SettingsNotSaved(failure.reason);
      return this.host.invoke("settings_backup");
    });
  }

  /** Saves now; resolves with the save's failure, or null when it saved or had nothing to save. */
  private save(): Promise<{ reason: unknown } | null> {
    for (const handOver of [...this.handOvers]) {
      try {
        handOver();
      } catch (e) {
        this.console(`settings: a change could not be handed over: ${errorText(e)}`);
      }
    }
    this.cancel();
    if (!this.available || this.restoring || !this.writes) return this.chain.then(() => null);
    const values = Object.fromEntries(this.map);
    const upTo = this.changes;
    const saved = this.chain.then(async () => {
      // A save queued behind a slow one must not land over a backup being restored.
      if (this.restoring) return null;
      try {
        await this.host.invoke("settings_save", { values });
        if (upTo === this.changes) this.endUnsaved();
        return null;
      } catch (reason) {
        this.console("settings: saving failed, trying again in 5 seconds");
        this.schedule(RETRY_MS);
        return { reason };
      }
    });
    this.chain = saved.then(() => {});
    return saved;
  }

  /**
   * Replaces settings and looks with a backup's, then restarts the program. A restart that fails
   * leaves the backup in the file and this page running: saving goes on from the loaded values, so
   * the changes made after it are kept, and the failure says how to use the backup.
   */
  loadBackup(backup: unknown): Promise<void> {
    // From the click: a reload while an earlier save ends would drop the restore she asked for.
    return this.work.run("settings restore", () => this.restore(backup));
  }

  private async restore(backup: unknown): Promise<void> {
    this.restoring = true;
    this.cancel();
    // A save already sent finishes before the backup replaces the file, never after it.
    await this.chain;
    try {
      await this.host.invoke("settings_restore", { backup });
    } catch (e) {
      this.restoring = false;
      throw e;
    }
    try {
      await this.host.invoke("restart_app");
    } catch (e) {
      await this.reload();
      this.restoring = false;
      throw new RestartFailed(e);
    }
  }

  /** Takes the file's values as they are now; keeps the map when they cannot be read. */
  private async reload(): Promise<void> {
    try {
      const answer = await this.host.invoke<LoadAnswer>("settings_load");
      const values = answer?.values && typeof answer.values === "object" ? answer.values : {};
      this.map = new Map(Object.entries(values).filter(([, v]) => typeof v === "string"));
    } catch {
      this.console("settings: reading the loaded backup failed");
    }
  }

  async looksFetch(): Promise<Look[]> {
    if (!this.available) return [];
    const looks = await this.host.invoke<Look[]>("looks_list");
    return Array.isArray(looks) ? looks : [];
  }

  async lookStore(look: Look): Promise<void> {
    if (this.available) await this.host.invoke("looks_put", { look });
  }

  async lookDrop(id: string): Promise<void> {
    if (this.available) await this.host.invoke("looks_delete", { id });
  }

  /** The page's own list of saved looks, as it changes; outside scripts read it through the global. */
  showLooks(looks: Look[]): void {
    this.shownLooks = looks;
  }

  /** The global for outside scripts: set saves at once; looks is the page's list, or the one fetched at the start before it has one. */
  windowGlobal(fetched: () => Look[]) {
    const shown = () => this.shownLooks;
    return {
      set: (key: string, value: string) => {
        this.map.set(key, value);
        this.changed();
        return this.flush();
      },
      get: (key: string) => this.get(key),
      get looks() {
        return shown() ?? fetched();
      },
    };
  }

  /** A change not yet in the file is work a reload of the page would lose. */
  private changed(): void {
    this.changes += 1;
    if (this.writes && this.available && !this.unsaved) this.unsaved = this.work.begin("settings save");
  }

  private endUnsaved(): void {
    this.unsaved?.();
    this.unsaved = null;
  }

  private schedule(ms: number): void {
    if (this.scheduled !== null) return;
    this.scheduled = this.clock.setTimeout(() => {
      this.scheduled = null;
      void this.flush();
    }, ms);
  }

  private cancel(): void {
    if (this.scheduled === null) return;
    this.clock.clearTimeout(this.scheduled);
    this.scheduled = null;
  }
}

/** The web view's local storage and the looks database of the older version. */
export function browserOldStorage(win: Window & typeof globalThis = globalThis as Window & typeof globalThis): OldStorage {
  return {
    values() {
      const out: Values = {};
      const storage = win.localStorage;
      if (!storage) return out;
      for (let i = 0; i < storage.length; i++) {
        const key = storage.key(i);
        if (key?.startsWith("qvcam.")) out[key] = storage.getItem(key) ?? "";
      }
      return out;
    },
    async looks() {
      try {
        const idb = win.indexedDB;
        if (!idb?.databases) return [];
        const names = await idb.databases();
        if (!names.some((d) => d.name === "qvcam-looks")) return [];
        return await new Promise<unknown[]>((resolve) => {
          const open = idb.open("qvcam-looks");
          open.onerror = () => resolve([]);
          open.onsuccess = () => {
            try {
              const request = open.result.transaction("looks", "readonly").objectStore("looks").getAll();
              request.onsuccess = () => resolve(request.result ?? []);
              request.onerror = () => resolve([]);
            } catch {
              resolve([]);
            }
          };
        });
      } catch {
        return [];
      }
    },
  };
}

