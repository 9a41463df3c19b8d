// The classroom timer's page: a countdown with presets and a custom length, and a stopwatch.
import { useEffect, useRef, useState } from "react";
import { lengthFromBoxes, TimerState, type Mode } from "./timer";
import { swallowDrops } from "../../shared/drops";

const PRESETS = [1, 2, 3, 5, 10, 15];
const TICK_MS = 200;

export function App({ now, beep }: { now: () => number; beep: () => void }) {
  // At load the length comes from the boxes (5 minutes).
  const [t] = useState(() => {
    const state = new TimerState(now);
    state.setLength(lengthFromBoxes("5", "0"));
    return state;
  });
  const [minutes, setMinutes] = useState("5");
  const [seconds, setSeconds] = useState("0");
  const [, redraw] = useState(0);
  const interval = useRef<number | undefined>(undefined);
  const draw = () => redraw((n) => n + 1);

  const clear = () => {
    if (interval.current !== undefined) window.clearInterval(interval.current);
    interval.current = undefined;
  };
  useEffect(() => clear, []);

  // Nothing in the timer takes a drop: a file let go over the window is swallowed, so the web
  // view never opens it in place of the page and the running time is not lost.
  useEffect(() => swallowDrops(), []);

  const tick = () => {
    if (t.tick()) {
      clear();
      beep();
    }
    draw();
  };

  function stop() {
    clear();
    t.stop();
  }

  function go() {
    if (t.toggle()) {
      clear();
      interval.current = window.setInterval(tick, TICK_MS);
      tick();
    } else {
      clear();
      if (t.done) beep();
      draw();
    }
  }

  function reset() {
    clear();
    t.reset(lengthFromBoxes(minutes, seconds));
    draw();
  }

  function preset(min: number) {
    stop();
    setMinutes(String(min));
    setSeconds("0");
    t.setLength(lengthFromBoxes(String(min), "0"));
    draw();
  }

  function typed(m: string, s: string) {
    stop();
    setMinutes(m);
    setSeconds(s);
    t.setLength(lengthFromBoxes(m, s));
    draw();
  }

  function tab(mode: Mode) {
    clear();
    t.setMode(mode, lengthFromBoxes(minutes, seconds));
    draw();
  }

  return (
    <div className="timer">
      <div className="tabs">
        <button id="tabDown" type="button" className={t.mode === "down" ? "on" : ""} onClick={() => tab("down")}>
          Countdown
        </button>
        <button id="tabUp" type="button" className={t.mode === "up" ? "on" : ""} onClick={() => tab("up")}>
          Stopwatch
        </button>
      </div>
      <div id="disp" className={t.done ? "done" : ""}>
        {t.display()}
      </div>
      <div id="presets" hidden={t.mode === "up"}>
        {PRESETS.map((m) => (
          <button key={m} type="button" data-min={m} onClick={() => preset(m)}>
            {m}
          </button>
        ))}
      </div>
      <div id="customRow" hidden={t.mode === "up"}>
        Minutes <input id="custom" type="number" min={1} max={180} value={minutes} onChange={(e) => typed(e.target.value, seconds)} /> :{" "}
        <input id="customSec" type="number" min={0} max={59} value={seconds} onChange={(e) => typed(minutes, e.target.value)} /> seconds
      </div>
      <div className="controls">
        <button id="go" type="button" className="go" onClick={go}>
          {t.label}
        </button>
        <button id="reset" type="button" onClick={reset}>
          Reset
        </button>
      </div>
    </div>
  );
}
