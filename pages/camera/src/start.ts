// Every page's start: error reporting, settings, then the page itself.

import { errorText, type Host } from "./host";
import type { PageEnv } from "./env";
import type { Log } from "./page_log";
import { SettingsStore, type Look } from "./settings";
import { pageEnd, type BeforeEnd, type WorkInFlight } from "./work";

export function reportPageErrors(host: Host, env: PageEnv, win: Window = window): void {
  const report = (error: string) =>
    host.invoke("report_page_stats", { stats: JSON.stringify({ page: env.page, error }) }).catch(() => {});
  win.addEventListener("error", (e) => void report(e.message || errorText(e.error)));
  win.addEventListener("unhandledrejection", (e) => void report(errorText(e.reason)));
}

const FONTS: [string, string, string][] = [
  ["Andika", "Andika-Regular.ttf", "400"],
  ["Andika", "Andika-Bold.ttf", "700"],
  ["Fredoka", "Fredoka-wdth-wght.ttf", "300 700"],
  ["Patrick Hand", "PatrickHand-Regular.ttf", "400"],
];

export function loadFonts(doc: Document = document): void {
  if (typeof FontFace === "undefined") return;
  for (const [family, file, weight] of FONTS) {
    const face = new FontFace(family, `url(/fonts/${file})`, { weight });
    face.load().then(
      (f) => doc.fonts.add(f),
      () => console.warn(`font ${family} (${file}) did not load`),
    );
  }
}

/** Loads the settings before the first render; the main window alone writes them back. */
export async function startSettings(host: Host, mainWindow: boolean, win: Window = window, end: BeforeEnd = pageEnd): Promise<SettingsStore> {
  const settings = new SettingsStore(host, undefined, undefined, undefined, mainWindow);
  let loaded = false;
  if (mainWindow) {
    // The program ends (the session's end, the tray's Quit, an install): it closes the window,
    // which the page may not hear at all, once the page says its last changes are saved, or after
    // a bounded wait. Before the settings are in there is nothing of hers to save, and a save then
    // would write an empty map over them. What she has running is finished first as well: a
    // recording is stopped, its last piece appended and its file finished.
    host.listen("app-closing", () => {
      const saved = loaded ? settings.flush() : Promise.resolve();
      void Promise.allSettled([saved, end.finish()])
        .then(() => host.invoke("pages_handed_over"))
        .catch(() => {});
    });
  }
  await settings.start();
  loaded = true;
  let looks: Look[] = [];
  settings.looksFetch().then(
    (l) => (looks = l),
    () => {},
  );
  (win as unknown as { qvSettings: unknown }).qvSettings = settings.windowGlobal(() => looks);
  if (mainWindow) win.addEventListener("pagehide", () => void settings.flush());
  return settings;
}

export interface ContentReload {
  /** What the teacher has running that the reload must not cut off. */
  work: WorkInFlight;
  log: Log;
  reload?: () => void;
  /** Called right before the reload: what the page keeps across it. */
  beforeReload?: () => void;
  /** Settles once the page is up; an event that came while it started is acted on then. */
  ready?: Promise<unknown>;
  /** What the page has on its way to the program: the reload waits for it, a while at most. */
  end?: BeforeEnd;
}

// A program that stops answering must not keep old pictures on the page for ever.
const SENT_BEFORE_RELOAD_MS = 5000;

/**
 * Pictures inside the program are replaced by downloaded ones: reload to use them, once nothing
 * the teacher started is running (a recording, a save, an import, a stroke).
 */
export function reloadOnContent(host: Host, env: PageEnv, { work, log, reload = () => location.reload(), beforeReload, ready, end = pageEnd }: ContentReload): void {
  if (env.contentBase !== "") return;
  let asked = false;
  host.listen("content-ready", () => {
    if (asked) return;
    asked = true;
    void Promise.resolve(ready)
      .catch(() => {})
      .then(async () => {
        // What she begins while the page's last lines go out (a recording, a stroke) is waited
        // for as well: the reload goes only in a turn in which nothing runs.
        for (;;) {
          const running = work.running();
          if (running.length > 0) log(`downloaded pictures ready: the page reloads once this has ended: ${running.join(", ")}`);
          await work.idle();
          let timer: ReturnType<typeof setTimeout> | undefined;
          await Promise.race([end.sent(), new Promise((r) => (timer = setTimeout(r, SENT_BEFORE_RELOAD_MS)))]);
          clearTimeout(timer);
          if (work.running().length === 0) return;
        }
      })
      .then(() => {
        try {
          beforeReload?.();
        } finally {
          reload();
        }
      });
  });
}
