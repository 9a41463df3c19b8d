// The mini bar: the class buttons in a small window. It holds no picture state of its own; the
// main window sends it "bar-state" and acts on every "bar-action".

import { useEffect, useRef, useState } from "react";
import type { Host } from "../host";
import { fitHeight, parseBarState, type BarAction, type BarState } from "./bridge";
import { REPORTS_TIP, openGenerator } from "../updates/update";

export function BarPage({ host }: { host: Host }) {
  const [state, setState] = useState<BarState | null>(null);
  const [saved, setSaved] = useState(false);
  const root = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const stop = host.listen("bar-state", (p) => {
      const s = parseBarState(p);
      if (s) setState(s);
    });
    host.emit("bar-hello", null, "main").catch(() => {});
    return stop;
  }, [host]);

  useEffect(() => {
    const el = root.current;
    if (!el) return;
    let last: number | null = null;
    const measure = () => {
      const h = fitHeight(el.getBoundingClientRect().height, window.devicePixelRatio, last);
      if (h === null) return;
      last = h;
      host.invoke("bar_fit", { height: h }).catch(() => {});
    };
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(el);
    window.addEventListener("resize", measure);
    measure();
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", measure);
    };
  }, [host]);

  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(false), 2000);
    return () => clearTimeout(t);
  }, [saved]);

  const send = (action: BarAction) => host.emit("bar-action", action, "main").catch(() => {});
  const s = state;
  const ringed = !!s && (s.frozen !== null || s.muted);
  const status = !s
    ? { text: "…", cls: "grey" }
    : s.frozen
      ? { text: "FROZEN", cls: "rose" }
      : s.paused
        ? { text: "PAUSED", cls: "amber" }
        : s.watching
          ? { text: "LIVE", cls: "green" }
          : { text: "Ready", cls: "grey" };
  const live =
    s && !s.frozen && !s.paused
      ? s.watching
        ? { text: "LIVE", cls: "green" }
        : { text: "Live (no class yet)", cls: "" }
      : { text: "Go live", cls: "teal" };

  return (
    <main className={`bar${ringed ? " ringed" : ""}`} ref={root} data-testid="bar">
      <header className="bar-head">
        <span className="bar-caption">QV Cam BAR</span>
        <span className="badge" title="F8 opens and closes this bar, also while your class app is in front">
          F8
        </span>
        <button
          type="button"
          aria-label="Close the bar"
          title="Close the bar (F8 opens it again)"
          onClick={() => void host.invoke("bar_toggle", { why: "closed on the bar" }).catch(() => {})}
        >
          ✕
        </button>
      </header>
      <p className={`bar-status ${status.cls}`} data-testid="bar-status">
        {status.text}
      </p>
      {s?.muted && <p className="bar-muted rose">MIC MUTED</p>}
      {s && s.looks.length === 0 && <p className="note">Save a look in the big window to freeze on it here.</p>}
      {s?.looks.map((l) => {
        const name = l.name.trim() ? l.name : "Look";
        const frozen = s.frozen === l.id;
        return (
          <button
            key={l.id}
            type="button"
            className={`bar-look${frozen ? " frozen" : ""}`}
            aria-label={`Look: ${name}`}
            aria-pressed={frozen}
            title={frozen ? "Click again to go live" : "Freeze on this look (microphone muted)"}
            onClick={() => void send({ kind: "look", id: l.id })}
          >
            {l.thumb && <img src={l.thumb} alt="" />}
            <span>{name}</span>
          </button>
        );
      })}
      <button type="button" className={live.cls} onClick={() => void send({ kind: "live" })}>
        {live.text}
      </button>
      <button type="button" className={s?.muted ? "rose" : ""} onClick={() => void send({ kind: "mute" })}>
        {s?.muted ? " Mic muted" : " Mute"}
      </button>
      <button type="button" className={s?.paused ? "amber" : ""} onClick={() => void send({ kind: "pause" })}>
        {s?.paused ? " Resume" : " Be right back"}
      </button>
      <button type="button" disabled={!s || s.props === 0} onClick={() => void send({ kind: "clear-props" })}>
        {" Remove all props"}
      </button>
      <div className="bar-halves">
        <button
          type="button"
          title="Save what students see as a picture (Documents, Brindlemoss Cam, Snapshots)"
          onClick={() => {
            void send({ kind: "snapshot" });
            setSaved(true);
          }}
        >
          {saved ? " Saved" : " Snap"}
        </button>
        {s?.recording ? (
          <button type="button" aria-label="Stop recording" title="Stop and save the recording" onClick={() => void send({ kind: "record" })}>
            {" Stop"}
          </button>
        ) : (
          <button type="button" aria-label="Record" title="Record what students see (a video in Documents, Brindlemoss Cam, Recordings)" onClick={() => void send({ kind: "record" })}>
            <span className="shown-as" data-text=" Rec" />
          </button>
        )}
      </div>
      <button
        type="button"
        title={REPORTS_TIP}
        onClick={() => openGenerator(host)}
      >
        {" Reports"}
      </button>
      <button type="button" onClick={() => void host.invoke("show_main_window").catch(() => {})}>
        {" Open full window"}
      </button>
    </main>
  );
}
