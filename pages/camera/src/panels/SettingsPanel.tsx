import { useEffect, useMemo, useRef, useState } from "react";
import { errorText } from "../host";
import { FileChooser, type FileChooserHandle } from "../file_choice";
import { pageEnv } from "../env";
import { GetEverything, RepairCamera, RepairPictures } from "../content/ContentViews";
import { useLibrary } from "../library/context";
import { UpdateSettingRow } from "../updates/UpdateViews";
import { openInBrowser } from "../updates/update";
import { FEEDBACK_FORM, PRIVACY_PAGE, TERMS_PAGE, VC_RUNTIME_DOWNLOAD } from "./links";
import { ChoiceRow, Slider, Switch } from "./controls";
import { webcamLabel } from "../pipeline/webcam";
import type { PanelProps } from "./SidePanel";
import { connectRecorder, listRecordingMics, setSteadyRecording, steadyRecordingOn, webCodecsAvailable } from "../recorder/recorder";
import {
  NOT_A_BACKUP,
  engineOf,
  failureLine,
  lookBetterOf,
  parseBackup,
  qualityNote,
  qualityOf,
  type Engine,
  type Quality,
} from "./settings_rules";

const ENGINE_OPTIONS: { value: Engine; label: string; tooltip: string }[] = [
  { value: "auto", label: "Auto", tooltip: "Picks the fastest engine on this computer" },
  { value: "gpu", label: "Graphics chip", tooltip: "Runs the cut-out on the graphics chip" },
  { value: "cpu", label: "Processor", tooltip: "Runs the cut-out on the processor" },
  { value: "ovcpu", label: "OpenVINO processor", tooltip: "Intel's OpenVINO engine on the processor (switching to or from it needs a restart)" },
  { value: "ovgpu", label: "OpenVINO graphics", tooltip: "Intel's OpenVINO engine on the graphics chip (switching to or from it needs a restart)" },
  { value: "builtin", label: "Built-in", tooltip: "The older built-in cut-out: try it if the others have problems" },
];

export function SettingsPanel({ frame, state }: PanelProps) {
  const env = pageEnv();
  const get = (k: string) => frame.setting(k);
  const [recordVoice, setRecordVoice] = useState(get("qvcam.recordVoice") !== "false");
  const [keep30, setKeep30] = useState(get("qvcam.keep30") !== "false");
  const [steady, setSteady] = useState(get("qvcam.steady") === "true");
  const [steadyNote, setSteadyNote] = useState<string | null>(null);
  const [lookBetter, setLookBetter] = useState(lookBetterOf(get("qvcam.lookbetter")));
  const [quality, setQuality] = useState<Quality>(qualityOf(env.forceQuality, get("qvcam.quality")));
  const [engine, setEngine] = useState<Engine>(engineOf(get("qvcam.cutEngine")));
  const [fingerFix, setFingerFix] = useState(get("qvcam.fingerFix") !== "0");
  const [light, setLight] = useState(get("qvcam.lightRecording") === "1");
  useMemo(() => {
    const { host, settings } = frame.recorderDeps();
    connectRecorder({ host, settings });
  }, [frame]);
  const [steadyRec, setSteadyRec] = useState(() => steadyRecordingOn());
  const [mics, setMics] = useState<{ id: string; label: string }[]>([]);
  const [recMic, setRecMic] = useState(get("qvcam.recMic") ?? "");
  const [backup, setBackup] = useState<{ busy: boolean; line: string | null }>({ busy: false, line: null });
  // A restart that started nothing says why: the program keeps running as it was.
  const [restartLine, setRestartLine] = useState<string | null>(null);
  const [quitting, setQuitting] = useState(false);
  const file = useRef<FileChooserHandle>(null);
  const label = webcamLabel(state.webcam);
  const stats = state.stats;
  const log = frame.log;

  useEffect(() => {
    let live = true;
    const load = () => void listRecordingMics().then((m) => live && setMics(m));
    load();
    const media = typeof navigator !== "undefined" ? navigator.mediaDevices : undefined;
    media?.addEventListener?.("devicechange", load);
    return () => {
      live = false;
      media?.removeEventListener?.("devicechange", load);
    };
  }, []);

  useEffect(() => {
    // The finger fix needs the hand tracker: it warms up a moment after the panel opens.
    const t = setTimeout(() => void frame.warmHands?.().catch(() => {}), 1500);
    return () => clearTimeout(t);
  }, [frame]);

  const changeLookBetter = (n: number) => {
    const v = Math.min(80, Math.max(0, Math.round(n)));
    setLookBetter(v);
    frame.setSetting("qvcam.lookbetter", String(v));
    log(`the teacher set "Look better" to ${v}%`);
  };

  const save = async () => {
    setBackup({ busy: true, line: null });
    try {
      await frame.makeBackup();
      setBackup({ busy: false, line: "Saved. The file is in the Backups folder inside your Brindlemoss Cam folder (it is open now). Keep a copy with your backup." });
    } catch {
      // Settings that could not be saved first make no backup either: one without them would be no backup.
      setBackup({ busy: false, line: "Sorry, the file could not be saved. Please tell us (Report a problem)." });
    }
  };

  const load = async (f: File) => {
    setBackup({ busy: true, line: null });
    try {
      // A file gone or locked since it was chosen fails here: its reason shows like any other.
      const parsed = parseBackup(await f.text());
      if (!parsed.ok) return setBackup({ busy: false, line: NOT_A_BACKUP });
      await frame.loadBackup(parsed.value);
      setBackup({ busy: false, line: null });
    } catch (e) {
      setBackup({ busy: false, line: failureLine(errorText(e)) });
    }
  };

  const link = (url: string) => () => void openInBrowser(url, frame.host);
  const { model } = useLibrary(frame);

  return (
    <div className="tool settings">
      <p>
        Brindlemoss Cam™ version {env.version || "unknown"}
        <br />
        <small>A virtual webcam for teachers: your class sees you, your room removed, with props, drawings and words.</small>
        <br />
        <button type="button" className="link" onClick={link(TERMS_PAGE)}>
          Terms
        </button>{" "}
        <button type="button" className="link" onClick={link(PRIVACY_PAGE)}>
          Privacy
        </button>
      </p>
      <UpdateSettingRow />
      <GetEverything />
      <RepairPictures host={frame.host} />
      <RepairCamera host={frame.host} windows10={env.windows10} />
      <Switch label="Start with Windows" hint="Opens when you sign in to Windows, waiting quietly near the clock" on={state.startWithWindows} onChange={(on) => void frame.setStartWithWindows(on)} />
      <Switch label="Keep this window on top" hint="Floats over your class app" on={state.keepOnTop} onChange={(on) => frame.setKeepOnTop(on)} />
      <Switch
        label="Record my voice too"
        hint="Record uses your microphone while it records"
        on={recordVoice}
        onChange={(on) => {
          setRecordVoice(on);
          frame.setSetting("qvcam.recordVoice", on ? "true" : "false");
        }}
      />
      <label className={`field${recordVoice ? "" : " dim"}`}>
        Microphone for recordings
        <select aria-label="Microphone for recordings" disabled={!recordVoice} value={recMic}
          onChange={(e) => {
            setRecMic(e.target.value);
            frame.setSetting("qvcam.recMic", e.target.value);
          }}
        >
          <option value="">Windows' default microphone</option>
          {mics.map((m) => (
            <option key={m.id} value={m.id}>
              {m.label}
            </option>
          ))}
          {recMic && !mics.some((m) => m.id === recMic) && <option value={recMic}>The microphone you chose (not found)</option>}
        </select>
      </label>
      <small className="note">
        Record uses this microphone. If a recording has no sound, pick another one here.
        {!recordVoice && ' (Turn on "Record my voice too" first.)'}
      </small>
      <Switch
        label="Keep 30 pictures a second"
        hint="Stops your webcam slowing down in dim light (turns its Low Light Compensation off). Turn this off if your picture is too dark."
        on={keep30}
        onChange={(on) => {
          setKeep30(on);
          void frame.switches.keep30(label, on);
        }}
      />
      <Switch
        label="Steady colors"
        hint="Holds your webcam's white balance and exposure where they are now, so the edge around you stops shimmering. Turn it on when your picture looks right and your light is steady. Turn it off to go back to automatic."
        on={steady}
        onChange={(on) => {
          setSteady(on);
          setSteadyNote(null);
          void frame.switches.steady(label, on).then((note) => {
            if (note) {
              setSteady(false);
              setSteadyNote(note);
            }
          });
        }}
      />
      {steadyNote && <small className="note">{steadyNote}</small>}
      <Switch
        label="Look better"
        hint="Softens the skin on your face and keeps your eyes, brows and lips sharp. A little goes a long way."
        on={lookBetter > 0}
        onChange={(on) => changeLookBetter(on ? 40 : 0)}
      />
      {lookBetter > 0 && <Slider label="Look better: strength" min={5} max={80} value={lookBetter} display={`${lookBetter}%`} onChange={changeLookBetter} />}
      <h3>Picture quality (Automatic background)</h3>
      <ChoiceRow<Quality>
        label="Picture quality"
        value={quality}
        options={[
          { value: "auto", label: "Auto" },
          { value: "fast", label: "Fast" },
          { value: "balanced", label: "Balanced" },
          { value: "best", label: "Best" },
        ]}
        onChange={(q) => {
          setQuality(q);
          frame.setSetting("qvcam.quality", q);
          log(`picture quality set to ${q}`);
        }}
      />
      <small className="note">{qualityNote(quality, stats?.cutQuality ?? null)}</small>
      <Switch
        label="Finger fix (experimental)"
        hint="Finds your hands and helps keep your fingers from fading in the Automatic background. Uses a little more of your computer. If your picture gets choppy, turn it off."
        on={fingerFix}
        onChange={(on) => {
          setFingerFix(on);
          frame.setSetting("qvcam.fingerFix", on ? "1" : "0");
          if (on) void frame.warmHands?.().catch(() => {});
        }}
      />
      <Switch
        label="Light recording"
        hint="Records at a smaller size (960 x 540) and a lower data rate: asks much less of a slower computer. Turn it on if your recording or your picture runs slow while you record."
        on={light}
        onChange={(on) => {
          setLight(on);
          frame.setSetting("qvcam.lightRecording", on ? "1" : "0");
        }}
      />
      {webCodecsAvailable() && (
        <Switch
          label="Steady-quality recording"
          hint="Records with a fixed picture quality instead of the browser's own rate control, so fast moments stay as sharp as calm ones. It runs by itself on an NVIDIA graphics card (and stops by itself on a PC where it is too slow); on other PCs it is off until you turn it on. The files are bigger. Turn it off if a recording does not play."
          on={steadyRec}
          onChange={(on) => {
            setSteadyRec(on);
            setSteadyRecording(on);
          }}
        />
      )}
      <h3>Cut-out engine (Automatic background)</h3>
      <ChoiceRow<Engine>
        label="Cut-out engine"
        columns={3}
        value={engine}
        options={ENGINE_OPTIONS}
        onChange={(e) => {
          setEngine(e);
          frame.setSetting("qvcam.cutEngine", e);
          log(`cut-out engine set to ${e}`);
        }}
      />
      <small className="note">{stats?.cutEngine ? `Now: ${stats.cutEngine}.` : "Shows which engine runs while Automatic is on."}</small>
      {stats?.cutEngineNote && <small className="note">{stats.cutEngineNote}</small>}
      {stats?.cutEngine?.includes("Visual C++") && (
        <small className="note" data-testid="vc-runtime">
          Your picture still works. The faster engine needs Microsoft's Visual C++ x64 runtime:{" "}
          <button type="button" className="link" onClick={link(VC_RUNTIME_DOWNLOAD)}>
            get it from Microsoft
          </button>
          , install it, then restart Brindlemoss Cam.
        </small>
      )}
      {stats?.cutEngineRestart && (
        <button
          type="button"
          onClick={() => {
            setRestartLine(null);
            frame.restart().catch((e) => setRestartLine(failureLine(errorText(e))));
          }}
        >
          Restart now
        </button>
      )}
      {restartLine && (
        <small className="note" role="status" data-testid="restart-line">
          {restartLine}
        </small>
      )}
      <p className="note">Closing this window keeps Brindlemoss Cam running (icon near the clock), so it stays in your class app's camera list.</p>
      <p className="note">
        Version {env.version || "unknown"} · {env.windows10 ? "Windows 10" : "Windows 11"}
        <br />
        Thank you for trying it! Something odd? Tell us and send the camera log if you can (it stays on your PC until you send it).
      </p>
      <div className="column">
        <button type="button" onClick={link(FEEDBACK_FORM)}>
          <span aria-hidden="true">💬</span> Report a problem
        </button>
        <button type="button" onClick={() => void frame.openLogFolder().catch(() => {})}>
          <span aria-hidden="true">📄</span> Open the camera log
        </button>
        <button type="button" onClick={() => void model.open(null)}>
          <span aria-hidden="true">📂</span> Open my Brindlemoss Cam folder
        </button>
      </div>
      <h3>Save and back up</h3>
      <small className="note">
        Back up once a week: copy your whole Brindlemoss Cam folder (Props, Backgrounds, Packs, Backups) to a USB drive or a cloud folder. If you ever uninstall, leave the box on the uninstall screen unchecked, so your props and pictures stay. You do not need to uninstall to update: install the new version over the old one.
      </small>
      <div className="row">
        <button type="button" disabled={backup.busy} onClick={() => void save()}>
          Save my settings
        </button>
        <button type="button" disabled={backup.busy} onClick={() => file.current?.open()}>
          Load my settings
        </button>
        <FileChooser ref={file} what="settings restore" accept=".json,application/json" label="Load my settings" testId="load-settings" onFiles={(files) => load(files[0])} />
      </div>
      {backup.line && (
        <p className="note" role="status" data-testid="backup-line">
          {backup.line}
        </p>
      )}
      <button type="button" onClick={() => setQuitting(true)}>
        Quit Brindlemoss Cam…
      </button>
      {quitting && (
        <div role="alertdialog" aria-label="Quit Brindlemoss Cam" className="confirm">
          <p>
            {env.windows10
              ? 'After quitting, class apps show a calm "Camera paused" picture until you open Brindlemoss Cam again.'
              : "Quitting removes Brindlemoss Cam from your class app's camera list until you open it again (and some class apps need to be restarted)."}
          </p>
          <button type="button" onClick={() => void frame.quit().catch(() => {})}>
            Quit
          </button>
          <button type="button" onClick={() => setQuitting(false)}>
            Keep running
          </button>
        </div>
      )}
    </div>
  );
}
