// The side panel beside the stage: the tool rail and the one tool it shows.

import type { FrameController, FrameState, ToolId } from "../frame/controller";
import { BackgroundPanel } from "./BackgroundPanel";
import { BannerPanel } from "./BannerPanel";
import { CameraPanel } from "./CameraPanel";
import { DrawPanel } from "./DrawPanel";
import { GreenScreenPanel } from "./GreenScreenPanel";
import { onPictureCount } from "./props";
import { PropsPanel } from "./PropsPanel";
import { SettingsPanel } from "./SettingsPanel";

export const TOOLS: { id: ToolId; title: string; icon: string }[] = [
  { id: "props", title: "Props", icon: "🎩" },
  { id: "draw", title: "Draw", icon: "✏️" },
  { id: "banner", title: "Banner", icon: "🔤" },
  { id: "camera", title: "Camera", icon: "📷" },
  { id: "background", title: "Background", icon: "🖼️" },
  { id: "greenscreen", title: "Green Screen", icon: "🟩" },
  { id: "settings", title: "Settings", icon: "⚙️" },
];

export interface PanelProps {
  frame: FrameController;
  state: FrameState;
}

function Tool({ frame, state }: PanelProps) {
  switch (state.tool) {
    case "props":
      return <PropsPanel frame={frame} state={state} />;
    case "draw":
      return <DrawPanel frame={frame} state={state} />;
    case "banner":
      return <BannerPanel frame={frame} state={state} />;
    case "camera":
      return <CameraPanel frame={frame} state={state} />;
    case "background":
      return <BackgroundPanel frame={frame} state={state} />;
    case "greenscreen":
      return <GreenScreenPanel frame={frame} state={state} />;
    case "settings":
      return <SettingsPanel frame={frame} state={state} />;
  }
}

export function SidePanel({ frame, state }: PanelProps) {
  const title = TOOLS.find((t) => t.id === state.tool)!.title;
  const n = onPictureCount(state.scene);
  return (
    <aside className="side-panel" aria-label={`${title} tool`} data-testid="side-panel">
      <div className="panel-head">
        <h2>{title}</h2>
        {state.tool === "props" && (
          <button
            type="button"
            aria-label="Clear Props"
            title={n ? "Take every prop and distortion off the picture" : "No props on the picture"}
            disabled={n === 0}
            onClick={() => frame.clearProps()}
          >
            <span aria-hidden="true">🧹</span> Clear Props ({n})
          </button>
        )}
      </div>
      <div className="panel-body">
        <Tool frame={frame} state={state} />
      </div>
    </aside>
  );
}

export function ToolRail({ frame, state }: PanelProps) {
  const button = (t: (typeof TOOLS)[number]) => (
    <button
      key={t.id}
      type="button"
      aria-label={t.title}
      aria-current={state.tool === t.id ? "true" : undefined}
      className={`rail-button${state.tool === t.id ? " current" : ""}`}
      onClick={() => frame.openTool(t.id)}
    >
      <span aria-hidden="true">{t.icon}</span>
      <span className="rail-tip" role="tooltip">
        {t.title}
      </span>
    </button>
  );
  return (
    <nav className="tool-rail" aria-label="Tools">
      {TOOLS.slice(0, 6).map(button)}
      <span className="rail-gap" />
      {button(TOOLS[6])}
    </nav>
  );
}
