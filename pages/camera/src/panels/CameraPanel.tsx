import { useState } from "react";
import type { CropShape, Scene } from "../scene/record";
import { webcamLabel, type Resolution } from "../pipeline/webcam";
import { ChoiceRow, Slider, Switch } from "./controls";
import type { PanelProps } from "./SidePanel";

export function CameraPanel({ frame, state }: PanelProps) {
  const s = state.scene;
  const w = state.webcam;
  const set = (change: Partial<Scene>) => frame.updateScene((sc) => ({ ...sc, ...change }));
  const setColor = (change: Partial<Scene["color"]>) => frame.updateScene((sc) => ({ ...sc, color: { ...sc.color, ...change } }));
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const cropping = state.stageMode === "crop";
  const cropOn = s.cropBox !== null;
  const devices = w.devices ?? [];
  const label = webcamLabel(w);
  const colourAtStart = s.color.brightness === 100 && s.color.contrast === 100 && s.color.saturation === 100;

  const openSettings = async () => {
    setSettingsOpen(true);
    setAnswer(null);
    try {
      setAnswer(await frame.switches.openSettingsPage(label));
    } finally {
      setSettingsOpen(false);
    }
  };

  return (
    <div className="tool camera">
      <label className="field">
        Webcam to use
        {devices.length === 0 ? (
          <span className="note"> Starting your webcam…</span>
        ) : (
          <select
            aria-label="Webcam to use"
            value={w.selectedDeviceId ?? ""}
            onChange={(e) => {
              const d = devices.find((x) => x.deviceId === e.target.value);
              if (d && frame.webcam.switchDevice) void frame.switches.switchTo({ switchDevice: (id) => frame.webcam.switchDevice!(id) }, d);
            }}
          >
            {devices.map((d) => (
              <option key={d.deviceId} value={d.deviceId}>
                {d.label || "Webcam"}
              </option>
            ))}
          </select>
        )}
      </label>
      <button
        type="button"
        title="Your webcam's own Windows settings: brightness, exposure, focus, Low Light Compensation"
        disabled={settingsOpen}
        onClick={() => void openSettings()}
      >
        {settingsOpen ? "Webcam settings are open…" : "Webcam settings"}
      </button>
      {answer && <small className="note">{answer}</small>}

      <div className="row">
        <h3>Picture color</h3>
        <button type="button" disabled={colourAtStart} onClick={() => set({ color: { brightness: 100, contrast: 100, saturation: 100 } })}>
          Reset
        </button>
      </div>
      <Slider label="Brightness" min={50} max={150} value={s.color.brightness} display={`${s.color.brightness}%`} onChange={(brightness) => setColor({ brightness })} />
      <Slider label="Contrast" min={50} max={150} value={s.color.contrast} display={`${s.color.contrast}%`} onChange={(contrast) => setColor({ contrast })} />
      <Slider label="Color strength" min={0} max={200} value={s.color.saturation} display={`${s.color.saturation}%`} onChange={(saturation) => setColor({ saturation })} />

      <Switch label="Mirror / Flip" hint="Turns your picture left-to-right. Remembered next time." on={s.mirror} onChange={(mirror) => set({ mirror })} />

      <h3>Crop</h3>
      {cropping ? (
        <div className="row">
          <button type="button" onClick={() => frame.cropDone()}>
            Done
          </button>
          <button type="button" onClick={() => frame.setStageMode("move")}>
            Cancel
          </button>
        </div>
      ) : (
        <button type="button" onClick={() => frame.setStageMode("crop")}>
          {cropOn ? "Crop: change the box" : "Crop: draw a box"}
        </button>
      )}
      <button
        type="button"
        disabled={!cropOn && s.zoom === 1 && s.panX === 0 && s.panY === 0}
        onClick={() => {
          frame.setStageMode("move");
          set({ cropBox: null, zoom: 1, panX: 0, panY: 0 });
        }}
      >
        Reset crop
      </button>
      <label className="check">
        <input
          type="checkbox"
          checked={state.crop.keep169}
          onChange={(e) => frame.setKeep169(e.target.checked)}
        />{" "}
        Keep 16:9 (the box fills the whole picture)
      </label>
      <small className="note">
        {cropping
          ? "Drag the little squares to change the width and height, drag inside the box to move it, then click Done."
          : "Keeps only the part you choose, any shape, whole and centered. Around it your class sees your background."}
      </small>

      <Slider label="Zoom" min={1} max={3} step={0.1} value={s.zoom} display={`${s.zoom.toFixed(1)}x`} disabled={cropOn || cropping} onChange={(zoom) => set({ zoom })} />
      <Slider label="Left / right" min={-1} max={1} step={0.05} value={s.panX} display={s.panX.toFixed(1)} disabled={cropOn || cropping} onChange={(panX) => set({ panX })} />
      <Slider label="Up / down" min={-1} max={1} step={0.05} value={s.panY} display={s.panY.toFixed(1)} disabled={cropOn || cropping} onChange={(panY) => set({ panY })} />
      {cropOn && <small className="note">Zoom and the sliders are off while a crop is on: click Reset crop to use them again.</small>}

      <h3>Frame shape</h3>
      <ChoiceRow<CropShape>
        label="Frame shape"
        value={s.crop}
        options={[
          { value: "fill", label: "Full" },
          { value: "rounded", label: "Rounded" },
          { value: "circle", label: "Circle" },
        ]}
        onChange={(crop) => set({ crop })}
      />
      <h3>Webcam quality</h3>
      <ChoiceRow<Resolution>
        label="Webcam quality"
        value={w.resolution ?? "720p"}
        options={[
          { value: "480p", label: "480p" },
          { value: "720p", label: "720p" },
          { value: "1080p", label: "1080p" },
        ]}
        onChange={(r) => void frame.webcam.setResolution?.(r)}
      />
      <Slider label="Frames per second" min={15} max={30} step={5} value={w.fps ?? 30} onChange={(fps) => void frame.webcam.setFps?.(fps)} />
    </div>
  );
}
