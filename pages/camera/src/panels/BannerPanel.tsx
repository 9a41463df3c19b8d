import { useEffect, useRef, useState } from "react";
import { checkBanner, clockRunning, clockText, resetClock, startStop, type Banner, type Clock, type ClockKind } from "../scene/record";
import { ChoiceRow, Slider, Switch } from "./controls";
import type { PanelProps } from "./SidePanel";
import { useLibrary } from "../library/context";
import { AddPack } from "../packs/PacksViews";
import {
  FONTS,
  SPOTS,
  WORDS_BUDGET,
  WORDS_LINES,
  bannerTyped,
  countdownField,
  renderWords,
  wordsLines,
  wordsScale,
  wordsTyped,
  wordsY,
  type Align,
  type WordsSize,
} from "./words";

function FontChoice({ label, value, onChange }: { label: string; value: string; onChange: (family: string) => void }) {
  const known = FONTS.some((f) => f.family === value);
  return (
    <select aria-label={label} value={value} style={{ fontFamily: value }} onChange={(e) => onChange(e.target.value)}>
      {!known && <option value={value}>{value}</option>}
      {FONTS.map((f) => (
        <option key={f.family} value={f.family} style={{ fontFamily: f.family }}>
          {f.label}
        </option>
      ))}
    </select>
  );
}

export function BannerPanel({ frame, state }: PanelProps) {
  const b = state.scene.banner;
  const setBanner = (change: Partial<Banner>) => frame.updateScene((s) => ({ ...s, banner: { ...s.banner, ...change } }));
  const { model, library } = useLibrary(frame);
  return (
    <div className="tool banner">
      <Switch label="Show banner" on={b.enabled} onChange={(enabled) => setBanner({ enabled })} />
      <textarea
        rows={2}
        aria-label="Banner text"
        placeholder="Banner text… (Enter = a second line)"
        style={{ fontFamily: b.fontFamily }}
        value={b.text}
        onChange={(e) => setBanner({ text: bannerTyped(e.target.value) })}
      />
      <small className="note">
        Two lines show when the banner is Still (the letters get a little smaller to fit). When it scrolls, the two lines run one after the other.
      </small>
      <div className="row">
        <label>
          Text <input type="color" aria-label="Banner text color" value={b.textColor} onChange={(e) => setBanner({ textColor: e.target.value })} />
        </label>
        <label>
          Background <input type="color" aria-label="Banner background color" value={b.bgColor} onChange={(e) => setBanner({ bgColor: e.target.value })} />
        </label>
        <FontChoice label="Banner font" value={b.fontFamily} onChange={(fontFamily) => setBanner({ fontFamily })} />
      </div>
      <Slider label="Size" min={16} max={64} value={b.fontSize} display={`${b.fontSize}px`} onChange={(fontSize) => setBanner({ fontSize })} />
      <h3>Where</h3>
      <ChoiceRow
        label="Where"
        value={b.position}
        options={[
          { value: "top", label: "Top" },
          { value: "bottom", label: "Bottom" },
        ]}
        onChange={(position) => setBanner({ position })}
      />
      <h3>Text motion</h3>
      <ChoiceRow
        label="Text motion"
        value={b.mode}
        options={[
          { value: "static", label: "Still" },
          { value: "scroll", label: "Scroll" },
          { value: "pause", label: "Pause" },
        ]}
        onChange={(mode) => setBanner({ mode })}
      />
      <Words frame={frame} state={state} />
      <ClockSection frame={frame} state={state} />
      {library.packBanners.map((g) => (
        <div key={g.dir} className="pack-banners">
          <h3>
            {g.name} <small className="pack-tag">PACK</small>
          </h3>
          <div className="row">
            {g.items.map((item, i) => {
              const text = String(item.text);
              const given: Record<string, unknown> = {};
              for (const k of ["textColor", "bgColor", "fontFamily", "fontSize", "position", "mode"] as const) {
                if (k in item) given[k] = item[k];
              }
              // A pack is outside data: its style passes the scene's own banner check, a member
              // that fails it keeps the current one.
              const checked = checkBanner({ ...b, ...given }, b);
              const styled: Partial<Banner> = Object.fromEntries(Object.keys(given).map((k) => [k, checked[k as keyof Banner]]));
              return (
                <button
                  key={i}
                  type="button"
                  title={`Show "${text}"`}
                  style={{ color: checked.textColor, background: checked.bgColor, fontFamily: checked.fontFamily }}
                  onClick={() => setBanner({ ...styled, enabled: true, text: bannerTyped(text) })}
                >
                  {String(item.name)}
                </button>
              );
            })}
          </div>
        </div>
      ))}
      <AddPack library={model} host={frame.host} />
    </div>
  );
}

function Words({ frame, state }: PanelProps) {
  const [text, setText] = useState("");
  const [color, setColor] = useState("#e11d48");
  const [font, setFont] = useState(state.scene.banner.fontFamily);
  const [size, setSize] = useState<WordsSize>("medium");
  const [align, setAlign] = useState<Align>("center");
  const [busy, setBusy] = useState(false);
  const placed = useRef(0);
  const empty = wordsLines(text).length === 0;

  const put = async () => {
    if (empty || busy) return;
    setBusy(true);
    try {
      const words = await renderWords(text, color, font, align);
      if (!words) return;
      const k = placed.current++;
      const now = Date.now();
      frame.updateScene((s) => ({
        ...s,
        props: [
          ...s.props,
          { id: `words-${now}`, src: words.src, label: wordsLines(text).join(" / "), x: 640, y: wordsY(k), scale: wordsScale(words.width, words.height, size) },
        ],
      }));
      setText("");
    } finally {
      setBusy(false);
    }
  };

  return (
    <section className="panel-section words">
      <h3>Words on the picture</h3>
      <textarea
        rows={3}
        aria-label="Words to put on the picture"
        placeholder={"Type a word or a few lines, e.g. apple\nPress Enter for a new line"}
        style={{ fontFamily: font }}
        value={text}
        onChange={(e) => setText(wordsTyped(e.target.value))}
        onKeyDown={(e) => {
          if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
            e.preventDefault();
            void put();
          }
        }}
      />
      <div className="row">
        <input type="color" aria-label="Words color" value={color} onChange={(e) => setColor(e.target.value)} />
        <FontChoice label="Words font" value={font} onChange={setFont} />
      </div>
      <small className="note">
        Enter = a new line (up to {WORDS_LINES} lines, about {WORDS_BUDGET} letters). Ctrl+Enter, or the button, puts them on the picture.
      </small>
      <ChoiceRow<WordsSize>
        label="Words size"
        value={size}
        options={[
          { value: "small", label: "Small" },
          { value: "medium", label: "Medium" },
          { value: "large", label: "Large" },
        ]}
        onChange={setSize}
      />
      <ChoiceRow<Align>
        label="Words alignment"
        value={align}
        options={[
          { value: "left", label: "Left" },
          { value: "center", label: "Center" },
          { value: "right", label: "Right" },
        ]}
        onChange={setAlign}
      />
      <button type="button" disabled={empty || busy} onClick={() => void put()}>
        Put on the picture
      </button>
      <small className="note">Drag the words anywhere. Drag a corner to size them. Shift-click them to take them off.</small>
    </section>
  );
}

function ClockSection({ frame, state }: PanelProps) {
  const c = state.scene.clock;
  const setClock = (change: (c: Clock) => Clock) => frame.updateScene((s) => ({ ...s, clock: change(s.clock) }));
  // A countdown at 0:00.00 is stopped: "Start" shows and its fields unlock.
  const running = clockRunning(c, Date.now());
  const [, tick] = useState(0);
  useEffect(() => {
    if (c.kind === "off") return;
    const t = setInterval(() => tick((n) => n + 1), running ? 50 : 250);
    return () => clearInterval(t);
  }, [c.kind, running]);
  const reading = clockText(c, Date.now());
  const minutes = Math.floor(c.countdownSec / 60);
  const seconds = c.countdownSec % 60;
  const setCountdown = (m: number, s: number) => setClock((cl) => resetClock({ ...cl, countdownSec: m * 60 + s }));
  return (
    <section className="panel-section clock" id="clock-section" aria-label="Clock and timers">
      <h3>Clock, stopwatch or countdown on your picture</h3>
      <ChoiceRow<ClockKind>
        label="Clock and timers"
        value={c.kind}
        options={[
          { value: "off", label: "Off" },
          { value: "clock", label: "Clock" },
          { value: "stopwatch", label: "Stopwatch" },
          { value: "countdown", label: "Countdown" },
        ]}
        onChange={(kind) => setClock((cl) => (cl.kind === kind ? cl : resetClock({ ...cl, kind })))}
      />
      {reading && (
        <p className="reading" data-testid="clock-reading">
          {reading.text}
        </p>
      )}
      {c.kind === "clock" && (
        <>
          <Switch label="24-hour" on={c.hour24} onChange={(hour24) => setClock((cl) => ({ ...cl, hour24 }))} />
          <Switch label="Seconds" on={c.seconds} onChange={(secs) => setClock((cl) => ({ ...cl, seconds: secs }))} />
        </>
      )}
      {c.kind === "countdown" && (
        <div className="row">
          <label>
            Minutes{" "}
            <input
              type="number"
              min={0}
              max={599}
              aria-label="Countdown minutes"
              disabled={running}
              value={minutes}
              onChange={(e) => setCountdown(countdownField(e.target.value, 599), seconds)}
            />
          </label>
          <label>
            Seconds{" "}
            <input
              type="number"
              min={0}
              max={59}
              aria-label="Countdown seconds"
              disabled={running}
              value={seconds}
              onChange={(e) => setCountdown(minutes, countdownField(e.target.value, 59))}
            />
          </label>
        </div>
      )}
      {(c.kind === "stopwatch" || c.kind === "countdown") && (
        <div className="row">
          <button type="button" disabled={c.kind === "countdown" && c.countdownSec === 0} onClick={() => setClock((cl) => startStop(cl, Date.now()))}>
            {running ? "Pause" : "Start"}
          </button>
          <button type="button" onClick={() => setClock(resetClock)}>
            Reset
          </button>
        </div>
      )}
      {c.kind !== "off" && (
        <>
          <div className="row">
            <label>
              Text <input type="color" aria-label="Clock text color" value={c.color} onChange={(e) => setClock((cl) => ({ ...cl, color: e.target.value }))} />
            </label>
            <label>
              Background <input type="color" aria-label="Clock background color" value={c.bgColor} onChange={(e) => setClock((cl) => ({ ...cl, bgColor: e.target.value }))} />
            </label>
          </div>
          <Slider label="Size" min={20} max={90} value={c.size} display={`${c.size}px`} onChange={(size) => setClock((cl) => ({ ...cl, size }))} />
          <h3>Where</h3>
          <ChoiceRow label="Clock place" columns={3} value={c.spot} options={SPOTS} onChange={(spot) => setClock((cl) => ({ ...cl, spot }))} />
        </>
      )}
    </section>
  );
}
