import type { ChromaMode, Scene } from "../scene/record";
import { ChoiceRow, Slider, Switch } from "./controls";
import { DEFAULT_GREEN, RESET_SLIDERS, TRIM_NAMES, hexOf, keyColour, movePair, rgbOf, type Pair } from "./greenscreen";
import type { PanelProps } from "./SidePanel";

const MODE_NOTES: Record<ChromaMode, string> = {
  classic: "Simple and quick. Works for most green screens.",
  hsl: "Shade, strength and brightness. Good for uneven light.",
  yuv: "Color only, not brightness. Good for shadows and folds.",
};

export function GreenScreenPanel({ frame, state }: PanelProps) {
  const s = state.scene;
  const on = s.remove === "green";
  const off = !on;
  const set = (change: Partial<Scene>) => frame.updateScene((sc) => ({ ...sc, ...change }));
  const pair = (p: Pair, min: string, max: string, unit: string) => (
    <>
      <Slider label={min} min={0} max={100} value={s[p[0]]} display={`${s[p[0]]}${unit}`} disabled={off} onChange={(v) => frame.updateScene((sc) => ({ ...sc, ...movePair(sc, p, "min", v) }))} />
      <Slider label={max} min={0} max={100} value={s[p[1]]} display={`${s[p[1]]}${unit}`} disabled={off} onChange={(v) => frame.updateScene((sc) => ({ ...sc, ...movePair(sc, p, "max", v) }))} />
    </>
  );
  const picking = state.stageMode === "pick";
  return (
    <div className="tool greenscreen">
      <Switch label="Use my green screen" hint="Removes your green wall or curtain" on={on} onChange={(v) => set({ remove: v ? "green" : "off" })} />
      <fieldset disabled={off} className={off ? "dim" : undefined}>
        <div className="key-colour">
          <label>
            Color to remove{" "}
            <input
              type="color"
              aria-label="Color to remove"
              value={hexOf(s.chromaColor)}
              onChange={(e) => {
                const c = rgbOf(e.target.value);
                if (c) set(keyColour(c));
              }}
            />
          </label>
          <button type="button" aria-pressed={picking} onClick={() => frame.setStageMode(picking ? "move" : "pick")}>
            {picking ? "Now click your green wall" : "Pick from picture"}
          </button>
          <button type="button" onClick={() => set(keyColour(DEFAULT_GREEN))}>
            Default green
          </button>
        </div>
        <ChoiceRow
          label="Key mode"
          value={s.chromaMode}
          disabled={off}
          options={[
            { value: "classic", label: "Core" },
            { value: "hsl", label: "HSL" },
            { value: "yuv", label: "YUV" },
          ]}
          onChange={(chromaMode) => set({ chromaMode })}
        />
        <small className="note">{MODE_NOTES[s.chromaMode]}</small>
        {s.chromaMode === "classic" && (
          <Slider label="Tolerance" min={20} max={200} value={s.chromaThreshold} disabled={off} onChange={(v) => set({ chromaThreshold: v })} note="Raise it if bits of green stay. Lower it if your clothes disappear." />
        )}
        {s.chromaMode === "hsl" && (
          <>
            <Slider label="Hue center" min={0} max={360} value={s.hslHue} display={`${s.hslHue}°`} disabled={off} onChange={(v) => set({ hslHue: v })} />
            <div className="rainbow" aria-hidden="true" />
            <Slider label="Hue range" min={4} max={360} value={s.hslRange} display={`${s.hslRange}°`} disabled={off} onChange={(v) => set({ hslRange: v })} note="Hue is the shade of green. Widen the range if patches stay." />
            {pair(["hslSatMin", "hslSatMax"], "Saturation min", "Saturation max", "%")}
            <small className="note">How strong the color is. Raise min if gray clothes vanish.</small>
            {pair(["hslLightMin", "hslLightMax"], "Lightness min", "Lightness max", "%")}
            <small className="note">How bright. Lower min for dark shadows on the curtain.</small>
          </>
        )}
        {s.chromaMode === "yuv" && (
          <>
            <Slider label="Chroma threshold" min={5} max={120} value={s.yuvThreshold} disabled={off} onChange={(v) => set({ yuvThreshold: v })} note="How close to your green a color must be. Raise it if patches stay." />
            <Slider label="Chroma softness" min={0} max={60} value={s.yuvSoftness} disabled={off} onChange={(v) => set({ yuvSoftness: v })} note="A gentler fade between removed and kept." />
            {pair(["yuvLumaMin", "yuvLumaMax"], "Luma min", "Luma max", "%")}
            <small className="note">Brightness range to remove. Lower max if white shirts vanish.</small>
          </>
        )}
        <Slider label="Edge smooth" min={0} max={100} value={s.chromaSmoothness} disabled={off} onChange={(v) => set({ chromaSmoothness: v })} note="Softer edges around you." />
        <Slider label="Spill cleanup" min={0} max={100} value={s.chromaSpill} display={`${s.chromaSpill}%`} disabled={off} onChange={(v) => set({ chromaSpill: v })} note="Takes the green glow off your hair, skin and clothes." />
        <Slider label="Trim edges" min={0} max={3} value={s.chromaTrim} display={TRIM_NAMES[s.chromaTrim] ?? String(s.chromaTrim)} disabled={off} onChange={(v) => set({ chromaTrim: v })} note="Shaves off a thin green outline." />
      </fieldset>
      <footer className="panel-foot">
        <span>Pick what shows behind you under Background.</span>
        <button type="button" title="Every slider back to its start (your color and mode stay)" disabled={off} onClick={() => set(RESET_SLIDERS)}>
          Reset sliders
        </button>
      </footer>
    </div>
  );
}
