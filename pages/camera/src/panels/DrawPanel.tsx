import { STAMP_LABELS, type Stamp, type Tool } from "../scene/record";
import { ChoiceRow, Slider } from "./controls";
import type { PanelProps } from "./SidePanel";

export const DRAW_TOOLS: { value: Tool; label: string }[] = [
  { value: "pen", label: "Pen" },
  { value: "line", label: "Line" },
  { value: "arrow", label: "Arrow" },
  { value: "rect", label: "Box" },
  { value: "circle", label: "Circle" },
  { value: "stamp", label: "Stamps" },
  { value: "eraser", label: "Eraser" },
];

export const DRAW_COLOURS = ["#ef4444", "#f59e0b", "#10b981", "#3b82f6", "#8b5cf6", "#ffffff"];

export function DrawPanel({ frame, state }: PanelProps) {
  const d = state.draw;
  const drawings = state.scene.paths.length > 0;
  const sizeLabel = d.tool === "stamp" ? "Stamp size" : d.tool === "eraser" ? "Eraser size" : "Pen size";
  return (
    <div className="tool draw">
      <p className="notice sky">
        <span aria-hidden="true">✏️</span> Pen is on: draw straight onto the picture.
      </p>
      <h3>Tool</h3>
      <ChoiceRow label="Tool" columns={4} value={d.tool} options={DRAW_TOOLS} onChange={(tool) => frame.setDraw({ tool })} />
      {d.tool === "stamp" && (
        <>
          <h3>Stamp (click the picture to place it)</h3>
          <ChoiceRow<Stamp>
            label="Stamp"
            columns={3}
            value={d.stamp}
            options={(Object.keys(STAMP_LABELS) as Stamp[]).map((value) => ({ value, label: STAMP_LABELS[value] }))}
            onChange={(stamp) => frame.setDraw({ stamp })}
          />
        </>
      )}
      <h3>Color</h3>
      <div className="swatches" role="group" aria-label="Color">
        {DRAW_COLOURS.map((c) => (
          <button
            key={c}
            type="button"
            aria-label={`Color ${c}`}
            aria-pressed={d.color === c}
            className={`swatch${d.color === c ? " chosen" : ""}`}
            style={{ background: c }}
            onClick={() => frame.setDraw({ color: c })}
          />
        ))}
      </div>
      <Slider label={sizeLabel} min={1} max={10} value={d.width} onChange={(width) => frame.setDraw({ width })} />
      <div className="row">
        <button type="button" disabled={!drawings && frame.undo.size === 0} onClick={() => frame.undoDrawing()}>
          <span aria-hidden="true">↶</span> Undo
        </button>
        <button type="button" disabled={!drawings} onClick={() => frame.clearDrawing()}>
          <span aria-hidden="true">🗑️</span> Clear all
        </button>
      </div>
      <small className="note">Students see your drawing at once. For words on screen, use Banner.</small>
    </div>
  );
}
