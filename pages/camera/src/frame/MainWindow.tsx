import { useEffect, useState, useSyncExternalStore } from "react";
import { HelpBox } from "../help/Help";
import { pageEnv } from "../env";
import { LibraryContext, makeLibrary, startLibrary } from "../library/context";
import { UpdateBanner } from "../updates/UpdateViews";
import { exposeUpdateAutomation } from "../updates/update";
import { PauseChooser } from "../stage/PauseChooser";
import { Stage } from "../stage/Stage";
import { SidePanel, ToolRail } from "../panels/SidePanel";
import { LooksStrip } from "../looks/LooksStrip";
import { frozenStill, type FrameController, type FrameState } from "./controller";
import { statusScreen } from "./status";
import { wingsNeedBackground } from "./watches";
import { swallowDrops } from "../../../shared/drops";

function useFrame(frame: FrameController): FrameState {
  return useSyncExternalStore(
    (fn) => frame.subscribe(fn),
    () => frame.state,
  );
}

function StatusCard({ frame, state, windows10 }: { frame: FrameController; state: FrameState; windows10: boolean }) {
  const screen = statusScreen(state.status, state.settingUp, windows10)!;
  const run = screen.button?.command === "set_up" ? () => frame.setUp() : () => frame.tryAgain();
  return (
    <main className="status-screen">
      <section className="card" data-testid="status-card">
        <h1>{screen.title}</h1>
        {state.settingUp ? (
          <p>
            A Windows pop-up is asking for permission. Click <b>Yes</b> to add the camera.
          </p>
        ) : (
          screen.text && <p>{screen.text}</p>
        )}
        {screen.button && (
          <button type="button" data-testid="status-button" onClick={() => void run()}>
            {screen.button.label}
          </button>
        )}
      </section>
    </main>
  );
}

function pill(state: FrameState): { cls: string; text: string; tip: string } {
  if (state.frozen) {
    const tip = frozenStill(state) ? "Frozen: your class sees a still of you" : "Frozen: the look has no picture, so your class sees your pause picture";
    return { cls: "rose", text: "Frozen", tip };
  }
  if (state.paused)
    return { cls: "amber", text: "Paused", tip: "Paused: your class sees your pause picture and your webcam light is off" };
  if (state.watching) return { cls: "green", text: "Live in class", tip: "Live in your class app" };
  return { cls: "sky", text: "Ready", tip: "Ready: choose Brindlemoss Cam in your class app" };
}

function frozenLine(state: FrameState): string | null {
  if (!state.frozen) return null;
  if (state.mic.muted) return "Frozen · microphone muted: click the look again, press F9 or Resume to go live.";
  if (state.mutingNow) return "Frozen · muting your microphone…";
  const none = state.mic.available === 0 ? " (no microphone is switched on)" : "";
  return `Frozen · your microphone is NOT muted${none}: click the look again, press F9 or Resume to go live.`;
}

function Header({ frame, state }: { frame: FrameController; state: FrameState }) {
  const p = pill(state);
  const flowing = state.stats && state.stats.sentFps > 0 && !state.paused;
  return (
    <header className="header">
      <img
        src="/brand/logo-icon.png"
        width={24}
        height={24}
        alt=""
        onError={(e) => (e.currentTarget.style.visibility = "hidden")}
      />
      <h1>Brindlemoss Cam™</h1>
      {flowing && <span className="fps" data-testid="fps">{state.stats!.sentFps} fps</span>}
      <span className={`pill ${p.cls}`} title={p.tip} data-testid="pill">
        <span className="dot" />
        <span className="label">{p.text}</span>
      </span>
      <button
        type="button"
        aria-label="Mini bar"
        title="Mini bar: the class buttons in a small bar on the side of the screen. Shortcut: press F8 to open or close it, also while your class app is in front"
        onClick={() => frame.toggleBar()}
      >
        <span aria-hidden="true">▮</span> <span className="label">Bar</span>
      </button>
      <button
        type="button"
        aria-label="Keep on top"
        aria-pressed={state.keepOnTop}
        title={state.keepOnTop ? "Stays on top of your class app (click to stop)" : "Keep on top of your class app"}
        onClick={() => frame.setKeepOnTop(!state.keepOnTop)}
      >
        <span aria-hidden="true">▲</span> <span className="label">On top</span>
      </button>
    </header>
  );
}

function Notices({ frame, state }: { frame: FrameController; state: FrameState }) {
  const frozen = frozenLine(state);
  const others = state.mic.others;
  return (
    <div className="notices">
      {frozen && <p className="notice rose" data-testid="frozen-line">{frozen}</p>}
      {others.length > 0 && (
        <p className="notice amber" data-testid="others-line">
          Muted in Windows: {others.map((o) => o.name).join(", ")}.{" "}
          {others.length > 1 ? "Your class can't hear these microphones." : "Your class can't hear this microphone."}
          {state.othersFailed &&
            ' Windows did not switch it on. Type "microphone" in Ask how to… and open "My microphone is muted".'}{" "}
          <button type="button" title="Switch the microphone on in Windows, for every app" onClick={() => void frame.switchOthersOn()}>
            Switch it on
          </button>
        </p>
      )}
      {state.slowNote === "shown" && state.scene.remove === "auto" && (
        <p className="notice amber" data-testid="slow-note">
          This computer is slow for <b>Automatic</b>, so the video may stutter. <b>Off</b> or a <b>green screen</b> is much lighter (
          <b>Blur</b> needs the same work as <b>Automatic</b>).{" "}
          <button type="button" onClick={() => frame.slowNoteRemovalOff()}>
            Turn room removal off
          </button>{" "}
          <button type="button" onClick={() => frame.slowNoteKeep()}>
            Keep Automatic
          </button>
        </p>
      )}
      {wingsNeedBackground(state.scene) && (
        <p className="notice sky" data-testid="wings-note">
          Turn on a background to wear wings behind you.
        </p>
      )}
    </div>
  );
}

/** The first control row under the stage: Pause with the pause picture chooser, and Mute. */
function Controls({ frame, state }: { frame: FrameController; state: FrameState }) {
  const pause = state.frozen
    ? { text: "Resume", tip: "Go live again (your microphone comes back on)" }
    : state.paused
      ? { text: "Resume", tip: "Show your webcam again" }
      : { text: "Pause", tip: "Class sees your pause picture and your webcam light goes off" };
  const names = state.mic.mics.map((m) => m.name).join(", ");
  return (
    <div className="controls">
      <div className="row">
        <span className="pause-group">
          <button type="button" title={pause.tip} onClick={() => frame.togglePause()} data-testid="pause">
            {pause.text}
          </button>
          <PauseChooser frame={frame} state={state} />
        </span>
        <span className="mute">
          <button
            type="button"
            data-testid="mute"
            title={
              state.mic.muted
                ? `Your microphone is muted for every app (${names}). Click to switch it on.`
                : "Mute your microphone for every app (your class hears silence)"
            }
            onClick={() => void frame.toggleMute()}
          >
            {state.mic.muted ? " Mic muted" : " Mute"}
          </button>
          {state.micNote && <small className="mic-note">{state.micNote}</small>}
        </span>
      </div>
    </div>
  );
}

export function MainWindow({ frame, windows10 }: { frame: FrameController; windows10: boolean }) {
  const state = useFrame(frame);
  const [library] = useState(() => makeLibrary(frame));
  useEffect(() => {
    const test = pageEnv().test;
    if (test) exposeUpdateAutomation();
    return startLibrary(library, test, frame.host);
  }, [library]);
  useEffect(() => {
    void frame.start();
    // A file dropped beside the stage must not open as a page.
    const unswallow = swallowDrops();
    return () => {
      unswallow();
      frame.dispose();
    };
  }, [frame]);

  if (state.status?.state !== "on" || state.settingUp) return <StatusCard frame={frame} state={state} windows10={windows10} />;
  return (
    <LibraryContext.Provider value={library}>
    <main className="main-window">
      <div className="left">
        <UpdateBanner />
        <Header frame={frame} state={state} />
        <Notices frame={frame} state={state} />
        <Stage frame={frame} state={state} controls={<Controls frame={frame} state={state} />} />
        <div className="controls">
          <div className="row">
            <HelpBox />
          </div>
        </div>
      </div>
      <SidePanel frame={frame} state={state} />
      <ToolRail frame={frame} state={state} />
      <LooksStrip frame={frame} state={state} />
    </main>
    </LibraryContext.Provider>
  );
}
