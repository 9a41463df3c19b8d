// The studio's preferences: in the program's settings folder when the program answers, else in
// the page's local storage. Never throws to the maker that asks.

export const PREF_KEYS = ["qv-cam-mask-rule"] as const;
export type PrefKey = (typeof PREF_KEYS)[number];

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;

export interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function readLocal(storage: KeyValueStore | null, key: string): string | null {
  try {
    return storage?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

function writeLocal(storage: KeyValueStore | null, key: string, value: string): void {
  try {
    storage?.setItem(key, value);
  } catch {
    // storage refused (full or switched off): the value lives only for this window
  }
}

export class Prefs {
  private cache: Record<string, unknown> | null = null;
  readonly ready: Promise<void>;

  /** `invoke` is null in website mode. */
  constructor(
    private readonly invoke: Invoke | null,
    private readonly storage: KeyValueStore | null,
  ) {
    this.ready = this.load();
  }

  private async load(): Promise<void> {
    if (!this.invoke) return;
    let stored: unknown;
    try {
      stored = await this.invoke("studio_prefs_load");
    } catch {
      return; // local storage for as long as the window is open
    }
    this.cache = stored && typeof stored === "object" && !Array.isArray(stored) ? { ...(stored as object) } : {};
    // A value kept locally before the program stored preferences moves in once; the file wins.
    for (const key of PREF_KEYS) {
      if (key in this.cache) continue;
      const local = readLocal(this.storage, key);
      if (local === null) continue;
      this.cache[key] = local;
      this.invoke("studio_pref_set", { key, value: local }).catch(() => {});
    }
  }

  get(key: PrefKey): string | null {
    if (this.cache) {
      const v = this.cache[key];
      return typeof v === "string" ? v : v === undefined || v === null ? null : String(v);
    }
    return readLocal(this.storage, key);
  }

  set(key: PrefKey, value: string): void {
    if (!this.cache || !this.invoke) {
      writeLocal(this.storage, key, value);
      return;
    }
    this.cache[key] = value;
    this.invoke("studio_pref_set", { key, value }).catch(() => writeLocal(this.storage, key, value));
  }
}
