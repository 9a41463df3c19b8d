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

// Line icons drawn in the text colour (the pages carry no emoji font of their own).
const ICONS: Record<ToolId, string> = {
  props: "M5 17h14M7 17l1-8h8l1 8M9 9V6a3 3 0 0 1 6 0v3",
  draw: "M4 20l4-1 11-11-3-3L5 16l-1 4zM14 7l3 3",
  banner: "M3 7h18v8H3zM7 11h10",
  camera: "M3 8h4l2-3h6l2 3h4v11H3zM12 16a3 3 0 1 0 0-6 3 3 0 0 0 0 6z",
  background: "M3 5h18v14H3zM3 16l5-5 4 4 3-3 6 6",
  greenscreen: "M4 4h16v16H4zM9 20c0-4 1.5-6 3-6s3 2 3 6M12 13a2.5 2.5 0 1 0 0-5 2.5 2.5 0 0 0 0 5z",
  settings: "M12 15a3 3 0 1 0 0-6 3 3 0 0 0 0 6zM12 2v3M12 19v3M2 12h3M19 12h3M5 5l2 2M17 17l2 2M5 19l2-2M17 7l2-2",
};

export const TOOLS: { id: ToolId; title: string }[] = [
  { id: "props", title: "Props" },
  { id: "draw", title: "Draw" },
  { id: "banner", title: "Banner" },
  { id: "camera", title: "Camera" },
  { id: "background", title: "Background" },
  { id: "greenscreen", title: "Green Screen" },
  { id: "settings", title: "Settings" },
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
            onClick={() => frame.props.clearProps()}
          >
            Clear Props ({n})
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
      <svg viewBox="0 0 24 24" width="22" height="22" aria-hidden="true" fill="none" stroke="currentColor" strokeWidth="1.8" strokeLinecap="round" strokeLinejoin="round">
        <path d={ICONS[t.id]} />
      </svg>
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
