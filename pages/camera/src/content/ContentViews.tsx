// The content screen's pieces: the note above a picture list with missing pictures, the settings
// section that gets every picture, the two repair buttons, the thumbnail and the progress bar.

import { useEffect, useState, useSyncExternalStore } from "react";
import { pageEnv } from "../env";
import { pageHost, type Host } from "../host";
import { openInBrowser } from "../updates/update";
import { DOWNLOAD_PAGE } from "../panels/links";
import { picture_address, preview_fallback } from "./addresses";
import { content_folder_key, contentStore, type ContentProgress, type ContentState, type ContentStore } from "./store";
import { own_entry } from "../plain";

const n = (x: number) => x.toLocaleString("en-US");

export function useContent(store: ContentStore = contentStore()): ContentState {
  return useSyncExternalStore(
    (fn) => store.subscribe(fn),
    () => store.state,
  );
}

export function ProgressBar({ progress, testId }: { progress: ContentProgress; testId?: string }) {
  const percent = Math.min(99, Math.round((100 * progress.done) / Math.max(1, progress.total)));
  return (
    <div className="content-bar" data-testid={testId}>
      <div className="bar-track" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label="Getting pictures">
        <div className="bar-fill" style={{ width: `${Math.max(3, percent)}%` }} />
      </div>
      <small>
        Getting pictures: {n(progress.done)} of {n(progress.total)} ({percent}%). You can keep teaching.
      </small>
    </div>
  );
}

const NOTE_PREFIXES = ["/props/official/", "/props/moving/", "/backgrounds/"];

/** Above a picture list: how many of its pictures are here, and a button to get the rest. */
export function FolderNote({ addresses, store = contentStore() }: { addresses: string[]; store?: ContentStore }) {
  const s = useContent(store);
  if (!s.loaded) return null;
  const keys = [...new Set(addresses.filter((a) => NOTE_PREFIXES.some((p) => a.startsWith(p))).map(content_folder_key))];
  const missing = keys.flatMap((k) => own_entry(s.folders, k) ?? []).filter((f) => f.here < f.total);
  if (missing.length === 0) return null;
  const p = s.progress;
  const mine = p && (p.folder === null || missing.some((f) => f.key.startsWith(p.folder!.replace(/\/$/, ""))));
  const here = missing.reduce((a, f) => a + f.here, 0);
  const total = missing.reduce((a, f) => a + f.total, 0);
  const running = s.busy !== null || p !== null;
  return (
    <div className="folder-note" data-testid="folder-get">
      {mine ? (
        <ProgressBar progress={p} testId="folder-bar" />
      ) : (
        <>
          <p>
            {here} of {total} pictures are on this computer. They arrive by themselves, or get them now.
          </p>
          <button type="button" disabled={running} onClick={() => void store.get_pictures(missing.length === 1 ? missing[0].key : null)}>
            {running ? "Getting…" : "Get these pictures"}
          </button>
        </>
      )}
      {!p && s.words && <p className="note">{s.words}</p>}
    </div>
  );
}

const KINDS: [string, string][] = [
  ["props", "Props"],
  ["backgrounds", "Backgrounds"],
  ["avatar-kit", "Avatar pictures"],
  ["studio", "Studio pictures"],
];

/** The settings section: per-kind counts and a button that gets everything. */
export function GetEverything({ store = contentStore() }: { store?: ContentStore }) {
  const s = useContent(store);
  if (!s.loaded) return null;
  const folders = Object.values(s.folders);
  const missing = folders.filter((f) => f.here < f.total).reduce((a, f) => a + f.total - f.here, 0);
  const busy = s.busy !== null || s.progress !== null;
  return (
    <div className="get-everything" data-testid="get-everything">
      <button type="button" disabled={busy || missing === 0} onClick={() => void store.get_pictures(null)}>
        {busy ? "Getting pictures…" : missing === 0 ? "All your pictures are here" : "Get all my pictures now"}
      </button>
      {s.progress && <ProgressBar progress={s.progress} testId="settings-bar" />}
      {KINDS.map(([kind, label]) => {
        const mine = folders.filter((f) => f.key.split("/")[0] === kind);
        if (mine.length === 0) return null;
        const here = mine.reduce((a, f) => a + f.here, 0);
        const total = mine.reduce((a, f) => a + f.total, 0);
        return (
          <p key={kind} className="kind-row" data-testid={`kind-${kind}`}>
            {label}:{here >= total ? " all here" : ` ${n(here)} of ${n(total)} on this computer `}
            {here < total && (
              <button type="button" disabled={busy} onClick={() => void store.get_pictures(kind)}>
                Get them now
              </button>
            )}
          </p>
        );
      })}
      <p className="note">
        {s.progress
          ? "The pictures appear in their folders when the download finishes. It never runs during a class."
          : s.words || (missing === 0 ? "Every picture is on this computer." : `${n(missing)} pictures are still on their way. They arrive by themselves when the camera is not in use.`)}
      </p>
    </div>
  );
}

/** Checks every built-in picture and downloads the missing or damaged ones again. */
export function RepairPictures({ host = pageHost() }: { host?: Host }) {
  const [running, setRunning] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const [step, setStep] = useState<string | null>(null);
  useEffect(() => {
    if (!running) return;
    return host.listen("content-repair", (payload) => {
      const p = (payload ?? {}) as Record<string, unknown>;
      if (p.waiting) setStep("Waiting for the picture update that is already running. The repair starts right after it.");
      else if (typeof p.total === "number" && typeof p.done === "number" && p.total > 0) setStep(`Downloading ${Math.min(p.done + 1, p.total)} of ${p.total}...`);
      else setStep("Checking every picture (this can take a minute)...");
    });
  }, [running, host]);
  if (!pageEnv().contentBase) return null;
  const run = async () => {
    setAnswer(null);
    setStep(null);
    setRunning(true);
    try {
      const a = await host.invoke("content_repair");
      setAnswer(typeof a === "string" ? a : "");
    } catch {
      setAnswer("The repair could not run. Restart Brindlemoss Cam and try again.");
    }
    setRunning(false);
  };
  return (
    <div className="repair" data-testid="repair-pictures">
      <button type="button" disabled={running} onClick={() => void run()}>
        {running ? "Repairing pictures..." : "Repair pictures"}
      </button>
      {running && <p data-testid="repair-step">{step ?? "Checking every picture (this can take a minute)..."}</p>}
      {!running && answer !== null && <p data-testid="repair-answer">{answer}</p>}
      {!running && answer === null && (
        <p className="note">Pictures missing or not showing? This checks every built-in picture and downloads again any that are missing or damaged. Your own pictures are never touched.</p>
      )}
    </div>
  );
}


/** Puts the camera back in Windows; on Windows 10 only a note about the installer. */
export function RepairCamera({ host = pageHost(), windows10 }: { host?: Host; windows10: boolean }) {
  const [running, setRunning] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  if (windows10) {
    return (
      <p className="note" data-testid="repair-camera-win10">
        Brindlemoss Cam missing from your class app's camera list, or listed twice? Run the Brindlemoss Cam installer again from{" "}
        <a
          href={DOWNLOAD_PAGE}
          onClick={(e) => {
            // the web view would open it in itself: the teacher's browser shows it
            e.preventDefault();
            void openInBrowser(DOWNLOAD_PAGE, host);
          }}
        >
          {DOWNLOAD_PAGE}
        </a>
        . The installer asks Windows for permission once and keeps your settings and pictures.
      </p>
    );
  }
  const run = async () => {
    setAnswer(null);
    setRunning(true);
    try {
      const a = (await host.invoke("set_up")) as { state?: unknown; message?: unknown } | null;
      if (a?.state === "on") setAnswer("Done. If your class app is open, quit it completely (also its icon near the clock) and open it again, then choose Brindlemoss Cam.");
      else setAnswer(typeof a?.message === "string" && a.message ? a.message : "The camera could not be repaired. Try again, and click Yes when Windows asks.");
    } catch {
      setAnswer("The camera could not be repaired. Restart Brindlemoss Cam and try again.");
    }
    setRunning(false);
  };
  return (
    <div className="repair">
      <button type="button" data-testid="repair-camera" disabled={running} onClick={() => void run()}>
        {running ? "Repairing the camera..." : "Repair the camera"}
      </button>
      {running && (
        <p data-testid="repair-camera-wait">
          Windows asks for permission: click <b>Yes</b>.
        </p>
      )}
      {!running && answer !== null && <p data-testid="repair-camera-answer">{answer}</p>}
      {!running && answer === null && (
        <p className="note">Brindlemoss Cam missing from your class app's camera list, shown twice, or a black picture? This puts the camera back in Windows. Windows asks for permission once.</p>
      )}
    </div>
  );
}

/** A picture that tries the full picture, then its preview, then shows an empty grey box. */
export function Thumbnail({ address, className, onFull }: { address: string; className?: string; onFull?: (full: boolean) => void }) {
  const [step, setStep] = useState(0);
  useEffect(() => setStep(0), [address]);
  // Only built-in pictures have previews; for any other the grey box follows at once.
  const src = step === 0 ? picture_address(address) : step === 1 ? preview_fallback(address) : null;
  if (src === null) return <span className={`${className ?? ""} thumb-empty`} aria-hidden="true" />;
  return (
    <img
      className={className}
      src={src}
      alt=""
      loading="lazy"
      draggable={false}
      onLoad={() => onFull?.(step === 0)}
      onError={() => {
        onFull?.(false);
        setStep(step + 1);
      }}
    />
  );
}
