// The run state that a reload of the main page must not lose: the freeze, with whether it muted
// the microphone, the pause, and the teacher's webcam wish. The page reloads by itself when
// downloaded pictures arrive (the "content-ready" event); the class must not see the teacher live
// because of it, a microphone her freeze muted must come back on when she goes live, and a webcam
// she turned on after a hidden start must stay on.

import type { Frozen, RunKeeper } from "./state";

export interface KeptRun {
  frozen: Frozen | null;
  paused: boolean;
  /** The webcam wish, kept only where it differs from the one the page starts with. */
  wanted?: boolean;
}

/**
 * The text to keep, none when neither frozen nor paused and the wish is the starting one. The
 * freeze's start is kept as wall-clock time: the page's own clock starts again at the reload.
 */
export function keptText(run: KeptRun, now: number, wall: number): string | null {
  const f = run.frozen;
  if (!f && !run.paused && run.wanted === undefined) return null;
  return JSON.stringify({
    paused: run.paused,
    frozen: f ? { id: f.id, name: f.name, mutedMic: f.mutedMic, since: wall - (now - f.at) } : null,
    ...(run.wanted === undefined ? {} : { wanted: run.wanted }),
  });
}

/** The kept run state, none when nothing usable was kept. */
export function readKept(text: string | null, now: number, wall: number): KeptRun | null {
  if (!text) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!value || typeof value !== "object") return null;
  const v = value as { paused?: unknown; frozen?: unknown; wanted?: unknown };
  const f = v.frozen as { id?: unknown; name?: unknown; mutedMic?: unknown; since?: unknown } | null | undefined;
  const frozen: Frozen | null =
    f && typeof f === "object" && typeof f.id === "string" && typeof f.name === "string" && typeof f.since === "number" && Number.isFinite(f.since)
      ? { id: f.id, name: f.name, mutedMic: f.mutedMic === true, at: now - Math.max(0, wall - f.since) }
      : null;
  const paused = v.paused === true && !frozen;
  const wanted = typeof v.wanted === "boolean" ? v.wanted : undefined;
  if (!frozen && !paused && wanted === undefined) return null;
  return wanted === undefined ? { frozen, paused } : { frozen, paused, wanted };
}

/** The window's session storage: it outlives a reload and goes with the window. */
export function sessionKeeper(storage: () => Storage | null, key = "qv-cam-run"): RunKeeper {
  return {
    read() {
      try {
        return storage()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write(text) {
      try {
        const s = storage();
        if (text === null) s?.removeItem(key);
        else s?.setItem(key, text);
      } catch {
        // Without storage a reload forgets the run state, as before.
      }
    },
  };
}
