// The two views of the update state: the banner in the main window's corner, which also owns the
// check schedule, and the row of the settings panel.

import { useEffect, useReducer, useSyncExternalStore } from "react";
import { SNOOZE_MS, settingLine, updater, type UpdateState, type Updater } from "./update";

export function useUpdate(u: Updater): UpdateState {
  return useSyncExternalStore(
    (fn) => u.subscribe(fn),
    () => u.state,
  );
}

const BANNER: Partial<Record<UpdateState["kind"], { bold: (v: string) => string; rest: string; buttons: ("restart" | "later" | "again")[] }>> = {
  ready: { bold: (v) => `Update ${v} is ready.`, rest: "Restarting takes about a minute.", buttons: ["restart", "later"] },
  installing: { bold: (v) => `Installing ${v}…`, rest: "The Cam closes and opens again by itself (about a minute).", buttons: [] },
  class: { bold: () => "The update waits until your class is over.", rest: "Restart now after class.", buttons: ["restart"] },
  "install-failed": { bold: () => "The update could not be installed.", rest: "Your Cam is fine as it is.", buttons: ["again"] },
};

export function UpdateBanner({ u = updater() }: { u?: Updater }) {
  const s = useUpdate(u);
  const [, redraw] = useReducer((x: number) => x + 1, 0);
  useEffect(() => u.startSchedule(), [u]);
  const snoozedUntil = s.kind === "ready" && s.later && s.laterAt !== undefined ? s.laterAt + SNOOZE_MS : null;
  useEffect(() => {
    if (snoozedUntil === null) return;
    const t = setTimeout(redraw, Math.max(1000, snoozedUntil + 500 - u.now()));
    return () => clearTimeout(t);
  });
  if (!u.bannerShown() || !s.offer) return null;
  const look = BANNER[s.kind]!;
  return (
    <div className="update-banner" role="status" data-testid="update-banner" title={s.offer.notes ? `What is new: ${s.offer.notes}` : undefined}>
      <b>{look.bold(s.offer.version)}</b> {look.rest}
      <span className="row">
        {look.buttons.map((b) =>
          b === "later" ? (
            <button key={b} type="button" onClick={() => u.snoozeUpdate()}>
              Later
            </button>
          ) : (
            <button key={b} type="button" onClick={() => void u.installUpdate()}>
              {b === "again" ? "Try again" : "Restart now"}
            </button>
          ),
        )}
      </span>
    </div>
  );
}

export function UpdateSettingRow({ u = updater() }: { u?: Updater }) {
  const s = useUpdate(u);
  return (
    <div className="update-row" data-testid="update-row">
      <button type="button" disabled={["checking", "installing", "downloading"].includes(s.kind)} onClick={() => void u.checkForUpdate(true)}>
        Check for updates
      </button>
      {["ready", "class", "install-failed"].includes(s.kind) && (
        <button type="button" onClick={() => void u.installUpdate()}>
          Restart now
        </button>
      )}
      <small className="note" data-testid="update-line">
        {settingLine(s)}
      </small>
    </div>
  );
}
