// The page side of the updater: one update state shared by the banner and the settings row, the
// check schedule, the quiet download with its retries, and the install on "Restart now".

import { errorText, pageHost, type Host } from "../host";
import type { FrameTimers } from "../frame/state";

export interface UpdateInfo {
  version: string;
  notes: string;
  ready: boolean;
}

export type UpdateKind =
  | "idle"
  | "checking"
  | "uptodate"
  | "failed"
  | "downloading"
  | "waiting"
  | "ready"
  | "installing"
  | "download-failed"
  | "class"
  | "install-failed";

export interface UpdateState {
  kind: UpdateKind;
  offer?: UpdateInfo;
  downloaded?: number;
  total?: number | null;
  later?: boolean;
  laterAt?: number;
}

export const FIRST_CHECK_MS = 8000;
export const CHECK_EVERY_MS = 600_000;
export const AFTER_DEMAND_MS = 3000;
export const CLASS_RETRY_MS = 60_000;
export const STALL_RETRY_MS = 120_000;
export const FAIL_RETRY_MS = 900_000;
export const SNOOZE_MS = 3_600_000;

export type UpdateTimers = FrameTimers;

export interface Automation {
  frozen(): boolean;
  /** A numeric fake class value: the install behaves as if it answered "class" (counted up). */
  fakeClass(): boolean;
}

/** An offer as the check answers it, or null for any other shape. */
export function readOffer(v: unknown): UpdateInfo | null {
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  if (typeof o.version !== "string" || !o.version || typeof o.ready !== "boolean") return null;
  return { version: o.version, notes: typeof o.notes === "string" ? o.notes : "", ready: o.ready };
}

export class Updater {
  state: UpdateState = { kind: "idle" };
  private watchers = new Set<() => void>();
  private checking = false;
  private retry: unknown = null;
  private stallTries = 0;
  private stallVersion = "";
  private listening = false;

  constructor(
    private readonly host: () => Host = pageHost,
    private readonly timers: UpdateTimers = globalThis,
    readonly now: () => number = () => Date.now(),
    private readonly automation: Automation = { frozen: () => false, fakeClass: () => false },
  ) {}

  set(state: UpdateState): void {
    this.state = state;
    for (const w of [...this.watchers]) w();
  }

  subscribe(watcher: () => void): () => void {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  }

  private log(text: string) {
    try {
      void this.host()
        .invoke("log_event", { text })
        .catch(() => {});
    } catch {
      // logging is best effort
    }
  }

  async checkForUpdate(manual: boolean): Promise<void> {
    const previous = this.state;
    if (this.checking || ["checking", "installing", "downloading"].includes(previous.kind)) return;
    if (this.automation.frozen()) return;
    this.checking = true;
    if (previous.kind !== "ready" && previous.kind !== "waiting") this.set({ kind: "checking" });
    try {
      let answer: unknown;
      let failed = false;
      try {
        answer = await this.host().invoke("update_check");
      } catch {
        failed = true;
      }
      const offer = readOffer(answer);
      if (!failed && answer === null) {
        this.set({ kind: "uptodate" });
      } else if (!failed && offer) {
        if (offer.ready) {
          // "Later" may have been pressed while the check ran: its snooze survives too.
          if (this.state.kind === "ready") this.set({ ...this.state, offer });
          else if (previous.kind === "ready") this.set({ ...previous, offer });
          else this.set({ kind: "ready", offer, later: false });
        } else {
          void this.startUpdateDownload(offer, false);
        }
      } else if (["ready", "waiting", "download-failed", "class", "install-failed"].includes(previous.kind)) {
        // a failure, or an answer of another shape
        this.set(previous);
      } else {
        this.set({ kind: manual ? "failed" : "idle" });
      }
    } finally {
      this.checking = false;
    }
  }

  private clearRetry() {
    if (this.retry !== null) this.timers.clearTimeout(this.retry);
    this.retry = null;
  }

  private retryIn(ms: number, offer: UpdateInfo, kind: UpdateKind) {
    this.retry = this.timers.setTimeout(() => {
      this.retry = null;
      if (this.state.kind === kind) void this.startUpdateDownload(offer, true);
    }, ms);
  }

  async startUpdateDownload(offer: UpdateInfo, isRetry: boolean): Promise<void> {
    if (!this.listening) {
      try {
        this.host().listen("update-progress", (p) => {
          if (this.state.kind !== "downloading") return;
          const e = (p ?? {}) as Record<string, unknown>;
          if (typeof e.downloaded !== "number" || !Number.isFinite(e.downloaded)) return;
          const total = typeof e.total === "number" && Number.isFinite(e.total) ? e.total : null;
          this.set({ ...this.state, downloaded: e.downloaded, total });
        });
        this.listening = true;
      } catch {
        // the download still runs; only its progress is not shown
      }
    }
    this.clearRetry();
    if (isRetry && this.checking) return;
    if (offer.version !== this.stallVersion) {
      this.stallTries = 0;
      this.stallVersion = offer.version;
    }
    this.set({ kind: "downloading", offer, downloaded: 0, total: null });
    try {
      await this.host().invoke("update_download");
      this.stallTries = 0;
      this.set({ kind: "ready", offer: { ...offer, ready: true }, later: false });
    } catch (e) {
      const word = errorText(e);
      if (word === "busy") return;
      if (word === "changed") {
        this.set({ kind: "idle" });
        void this.checkForUpdate(false);
      } else if (word === "stalled") {
        this.stallTries += 1;
        this.set({ kind: "download-failed", offer });
        const tries = this.stallTries;
        this.log(`update download stalled (try ${tries} of 3)${tries < 3 ? ": again in 2 minutes" : ": the next check starts it again"}`);
        if (tries < 3) this.retryIn(STALL_RETRY_MS, offer, "download-failed");
        else this.stallTries = 0;
      } else if (word === "class") {
        this.set({ kind: "waiting", offer });
        this.retryIn(CLASS_RETRY_MS, offer, "waiting");
      } else {
        this.set({ kind: "download-failed", offer });
        this.log(`update download failed: ${word}`);
        this.retryIn(FAIL_RETRY_MS, offer, "download-failed");
      }
    }
  }

  async installUpdate(): Promise<void> {
    const { kind, offer } = this.state;
    if (!offer || !["ready", "class", "install-failed"].includes(kind)) return;
    this.set({ kind: "installing", offer });
    if (this.automation.fakeClass()) {
      this.set({ kind: "class", offer });
      return;
    }
    try {
      await this.host().invoke("update_install");
    } catch (e) {
      const word = errorText(e);
      if (word === "class") this.set({ kind: "class", offer });
      else if (word === "changed") {
        this.set({ kind: "idle" });
        void this.checkForUpdate(false);
      } else {
        this.set({ kind: "install-failed", offer });
        this.log(`update install failed: ${word}`);
      }
    }
  }

  snoozeUpdate(): void {
    if (this.state.kind !== "ready") return;
    this.set({ ...this.state, later: true, laterAt: this.now() });
  }

  /** Whether the banner shows now. */
  bannerShown(): boolean {
    const s = this.state;
    if (!["ready", "installing", "class", "install-failed"].includes(s.kind)) return false;
    return !(s.kind === "ready" && this.snoozed());
  }

  snoozed(): boolean {
    const s = this.state;
    return s.later === true && (s.laterAt === undefined || this.now() - s.laterAt < SNOOZE_MS);
  }

  /** The checks: 8 s after the start, every 10 minutes, and 3 s after a class app lets go. */
  startSchedule(): () => void {
    const { timers } = this;
    const first = timers.setTimeout(() => void this.checkForUpdate(false), FIRST_CHECK_MS);
    const every = timers.setInterval(() => void this.checkForUpdate(false), CHECK_EVERY_MS);
    let watching = false;
    let demand: unknown = null;
    let stop = () => {};
    try {
      stop = this.host().listen("camera-demand", (p) => {
        const now = (p as { watching?: unknown } | null)?.watching === true;
        if (watching && !now) {
          if (demand !== null) timers.clearTimeout(demand);
          demand = timers.setTimeout(() => {
            demand = null;
            void this.checkForUpdate(false);
          }, AFTER_DEMAND_MS);
        }
        watching = now;
      });
    } catch {
      // no demand checks; the others still run
    }
    return () => {
      timers.clearTimeout(first);
      timers.clearInterval(every);
      if (demand !== null) timers.clearTimeout(demand);
      stop();
    };
  }
}

const MB = (bytes: number) => Math.round(bytes / 1_000_000);

/** The settings row's line for a state. */
export function settingLine(s: UpdateState): string {
  const v = s.offer?.version ?? "";
  switch (s.kind) {
    case "checking":
      return "Checking…";
    case "uptodate":
      return "You have the newest version.";
    case "failed":
      return "Could not reach Brindlemoss. Check your internet connection and try again.";
    case "downloading": {
      const done = s.downloaded ?? 0;
      if (typeof s.total === "number" && s.total > 0) {
        const percent = Math.min(100, Math.floor((done * 100) / s.total));
        return `Downloading ${v} quietly: ${percent}% (${MB(done)} of ${MB(s.total)} MB). You can keep teaching.`;
      }
      return `Downloading ${v} quietly: ${MB(done)} MB. You can keep teaching.`;
    }
    case "waiting":
      return `Version ${v} will download after your class.`;
    case "ready":
      return `Version ${v} is downloaded and ready.`;
    case "installing":
      return "Installing…";
    case "download-failed":
      return "The update could not be downloaded or did not check out. Your Cam is fine as it is; it tries again later.";
    case "class":
      return "The update waits until your class is over.";
    case "install-failed":
      return `Version ${v} is ready. Try Restart now again.`;
    default:
      return "";
  }
}

const automationOfWindow: Automation = {
  frozen: () => (globalThis as unknown as { __qvcamFrozenUpdate?: unknown }).__qvcamFrozenUpdate === true,
  fakeClass: () => {
    const w = globalThis as unknown as { __qvcamFakeClass?: unknown };
    if (typeof w.__qvcamFakeClass !== "number") return false;
    w.__qvcamFakeClass += 1;
    return true;
  },
};

let shared: Updater | null = null;
export function updater(): Updater {
  return (shared ??= new Updater(pageHost, globalThis, () => Date.now(), automationOfWindow));
}

export const checkForUpdate = (manual: boolean) => updater().checkForUpdate(manual);
export const startUpdateDownload = (offer: UpdateInfo, isRetry: boolean) => updater().startUpdateDownload(offer, isRetry);
export const installUpdate = () => updater().installUpdate();
export const snoozeUpdate = () => updater().snoozeUpdate();

/** Opens a web page in the browser; tells the teacher the address when that fails. */
export async function openInBrowser(address: string, host: Host = pageHost()): Promise<void> {
  try {
    await host.invoke("open_link", { url: address });
  } catch (e) {
    console.warn("open_link failed", e);
    try {
      alert(`Your browser did not open. Copy this address into it: ${address}`);
    } catch {
      // nothing more to do
    }
  }
}

/** The tip of every "Reports" button that opens the generator window. */
export const REPORTS_TIP = "Report & Sentence Generator (Viz): opens here, with 5 styles, 8 categories, 4 levels and translations";

/** Brings up the generator window (errors ignored). */
export function openGenerator(host: Host = pageHost()): void {
  void host.invoke("generator_open").catch(() => {});
}

/** In the automation mode the tests set and check the update state from outside. */
export function exposeUpdateAutomation(): void {
  const w = globalThis as unknown as Record<string, unknown>;
  w.__qvcamSetUpdate = (s: UpdateState) => updater().set(s);
  w.__qvcamCheckUpdate = () => updater().checkForUpdate(false);
}
