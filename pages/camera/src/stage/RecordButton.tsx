// The stage's Record button: starts and stops the page recorder, shows the elapsed time and the
// recorder's notices. The mini bar's record action reaches the same button.

import { useEffect, useRef, useState } from "react";
import { errorText } from "../host";
import type { FrameController } from "../frame/controller";
import {
  connectRecorder,
  recMicChoice,
  scheduleEncoderCheck,
  setRecorderLog,
  startRecording,
  RecordingNotSaved,
  missingEndText,
  type RecordingHandle,
} from "../recorder/recorder";
import { pageEnd, pageWork, type Release } from "../work";

const PROBLEM_MS = 7000;
const MIC_MS = 15_000;
const NOTE_MS = 7000;
// The microphone a recording hears stays up longer: the teacher reads where to change it.
const VOICE_NOTE_MS = 9000;
// A recording that misses its end: she reads what is missing, and may record that part again.
const MISSING_NOTE_MS = 15_000;

export const mss = (ms: number) => {
  const s = Math.max(0, Math.floor(ms / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
};

type Note = { text: string; change?: boolean; saved?: string; ms?: number } | null;

/** A text shown for a while (a value may bring its own time). */
function useTimed<T>(ms: number): [T | null, (v: T | null) => void] {
  const [value, set] = useState<T | null>(null);
  useEffect(() => {
    if (value === null) return;
    const own = (value as { ms?: unknown }).ms;
    const t = setTimeout(() => set(null), typeof own === "number" ? own : ms);
    return () => clearTimeout(t);
  }, [value, ms]);
  return [value, set];
}

export function RecordButton({ frame }: { frame: FrameController }) {
  const [handle, setHandle] = useState<RecordingHandle | null>(null);
  const [busy, setBusy] = useState(false);
  // When the running recording began: a ref, as the end's stop of a recording that has only
  // just started runs before the page has drawn it.
  const since = useRef(0);
  const [now, setNow] = useState(0);
  const [problem, setProblem] = useTimed<string>(PROBLEM_MS);
  const [micNote, setMicNote] = useTimed<string>(MIC_MS);
  const [note, setNote] = useTimed<NonNullable<Note>>(NOTE_MS);
  const live = useRef<RecordingHandle | null>(null);
  const stopping = useRef<Promise<void> | null>(null);
  const starting = useRef<Promise<void> | null>(null);
  const stopRef = useRef<() => Promise<void>>(async () => {});
  // How a recording ended stays readable, with its "Show in folder": a reload the recording held
  // back waits for the note too.
  // The hold belongs to its own note, known once the stop has ended: an earlier note going away
  // meanwhile leaves it alone.
  const endNote = useRef<{ release: Release; note: Note } | null>(null);
  const endNoteGone = () => {
    endNote.current?.release();
    endNote.current = null;
  };
  useEffect(() => {
    const held = endNote.current;
    if (held?.note && held.note !== note) endNoteGone();
  }, [note]);
  useEffect(() => endNoteGone, []);

  useEffect(() => {
    const { host, settings, log } = frame.recorderDeps();
    connectRecorder({ host, settings });
    setRecorderLog(log);
    scheduleEncoderCheck();
    // Whatever was appended stays in the file; the stop finishes it if the page lives long enough.
    const unload = () => void live.current?.stop();
    window.addEventListener("pagehide", unload);
    // The program's end waits for the page: the recording stops there as at her click, with its
    // last piece, and its file is finished. One still starting is waited for first: its file is
    // made already, and it would run on unfinished once the end had passed it.
    const leave = pageEnd.add(async () => {
      await starting.current;
      await stopRef.current();
    });
    return () => {
      window.removeEventListener("pagehide", unload);
      leave();
    };
  }, [frame]);

  useEffect(() => {
    if (!handle) return;
    const t = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(t);
  }, [handle]);

  const start = () => (starting.current ??= startNow().finally(() => (starting.current = null)));

  const startNow = async () => {
    const stream = frame.captureStream();
    if (!stream) {
      setNote({ text: "Recording didn't start: the picture is not ready" });
      return;
    }
    const wanted = frame.recorderDeps().settings.get("qvcam.recordVoice") !== "false";
    let micNoticed = false;
    setBusy(true);
    try {
      const h = await startRecording(stream, wanted, setProblem, (t) => {
        micNoticed = true;
        setMicNote(t);
      });
      live.current = h;
      setHandle(h);
      since.current = Date.now();
      setNow(Date.now());
      frame.setRecording(true);
      frame.log(`recording started${h.withVoice ? " with microphone" : ""}: ${h.rel}`);
      if (wanted && !h.withVoice) setNote({ text: "No microphone found: recording the picture only." });
      else if (h.withVoice && !micNoticed) {
        const label = (recMicChoice() && h.micLabel) || "Windows' default microphone";
        setNote({ text: `Recording with your voice from: ${label}. To change it: Settings, Microphone for recordings.`, change: true, ms: VOICE_NOTE_MS });
      }
    } catch (e) {
      frame.stopCapture();
      setNote({ text: `Recording didn't start: ${errorText(e)}` });
    } finally {
      setBusy(false);
    }
  };

  // One stop at a time: the end asking while her click's stop runs waits for that one.
  const stop = () => (stopping.current ??= stopNow().finally(() => (stopping.current = null)));
  stopRef.current = stop;

  const stopNow = async () => {
    const h = live.current;
    if (!h) return;
    setBusy(true);
    endNoteGone();
    const held: { release: Release; note: Note } = { release: pageWork.begin("recording note", "when she acts"), note: null };
    endNote.current = held;
    const ended = (n: NonNullable<Note>) => {
      held.note = n;
      setNote(n);
    };
    const length = mss(Date.now() - since.current);
    try {
      const rel = await h.stop();
      if (rel === null) {
        frame.log(`recording stopped with nothing recorded (${length}): no file kept`);
        ended({ text: "The browser gave no video for this recording, so nothing was saved." });
      } else if (h.missingSeconds) {
        frame.log(`recording saved (${length}) without its last ${h.missingSeconds} s: ${rel}`);
        ended({ text: missingEndText(length, h.missingSeconds), saved: rel, ms: MISSING_NOTE_MS });
      } else {
        frame.log(`recording saved (${length}): ${rel}`);
        ended({ text: `Recording saved (${length})`, saved: rel });
      }
    } catch (e) {
      if (e instanceof RecordingNotSaved) {
        frame.log(`recording not saved (${length}): ${errorText(e)}`);
        ended({ text: `Recording not saved: ${errorText(e)}` });
        return;
      }
      // What was appended before the failure stays in the file.
      frame.log(`recording stop failed (${length}): ${errorText(e)}`);
      ended({ text: `Recording didn't stop cleanly: ${errorText(e)}. What was recorded is in your Recordings folder.`, saved: h.rel });
    } finally {
      frame.stopCapture();
      frame.setRecording(false);
      live.current = null;
      setHandle(null);
      setBusy(false);
    }
  };

  const toggle = () => {
    if (busy) return;
    void (live.current ? stop() : start());
  };
  const toggleRef = useRef(toggle);
  toggleRef.current = toggle;
  useEffect(() => {
    frame.onRecordAsked = () => toggleRef.current();
    return () => {
      frame.onRecordAsked = null;
    };
  }, [frame]);

  return (
    <span className="record">
      <button
        type="button"
        data-testid="record"
        className={handle ? "recording" : undefined}
        title={handle ? "Stop and save the recording" : "Record what students see (a video in Documents, Brindlemoss Cam, Recordings)"}
        disabled={busy}
        onClick={toggle}
      >
        {handle ? `Stop ${mss(now - since.current)}` : "Record"}
      </button>
      {problem && (
        <span className="notice problem" role="alert" data-testid="record-problem">
          {problem}
        </span>
      )}
      {micNote && (
        <span className="notice" data-testid="record-mic">
          {micNote}
        </span>
      )}
      {note && (
        <span className="notice" data-testid="record-note">
          {note.text}
          {note.change && (
            <button type="button" onClick={() => frame.openTool("settings")}>
              Change microphone
            </button>
          )}
          {note.saved && (
            <button type="button" onClick={() => void frame.showInFolder(note.saved!).catch(() => {})}>
              Show in folder
            </button>
          )}
        </span>
      )}
    </span>
  );
}
