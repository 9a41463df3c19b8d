// The mini bar's side of the main window: what it shows, and its buttons acting as the window's own.

import { errorText } from "../host";
import { parseBarAction, type BarState } from "../bar/bridge";
import type { FrameController } from "./controller";
import type { FrameState } from "./state";

export function barStateOf(s: FrameState): BarState {
  return {
    frozen: s.frozen?.id ?? null,
    muted: s.mic.muted || s.mic.others.length > 0,
    paused: s.paused,
    watching: s.watching,
    props: s.scene.props.length + s.scene.effects.length,
    recording: s.recording,
    looks: s.looks.slice(0, 3).map((l) => ({ id: l.id, name: l.name ?? "", thumb: l.thumb ?? "" })),
  };
}

export async function barAction(frame: FrameController, payload: unknown): Promise<void> {
  const action = parseBarAction(payload);
  if (!action) return;
  const log = frame.log;
  const s = frame.state;
  switch (action.kind) {
    case "look": {
      const look = s.looks.find((l) => l.id === action.id);
      if (!look) return;
      log(`mini bar: look "${look.name ?? look.id}"`);
      if (s.frozen?.id === look.id) return frame.goLive("the look clicked again on the mini bar");
      return frame.freeze(look);
    }
    case "live":
      log("mini bar: Live");
      if (s.frozen) return frame.goLive("mini bar Live");
      if (s.paused) frame.togglePause();
      return;
    case "mute":
      log("mini bar: Mute");
      return frame.toggleMute("mini bar Mute");
    case "pause": {
      log("mini bar: Pause");
      // The webcam runs while frozen: the pause must not wait for the microphone to come back on,
      // or the class sees the teacher live for that whole call.
      const live = s.frozen ? frame.goLive("mini bar Pause") : null;
      frame.togglePause();
      await live;
      return;
    }
    case "clear-props":
      log(`mini bar: Remove all props (${s.scene.props.length}, distortions ${s.scene.effects.length})`);
      frame.updateScene((sc) => ({ ...sc, props: [], effects: [] }));
      return;
    case "snapshot":
      log("mini bar: Snapshot");
      await frame.saveSnapshot().catch((e) => log(`snapshot not saved: ${errorText(e)}`));
      return;
    case "record":
      log(`mini bar: ${s.recording ? "Stop recording" : "Record"}`);
      frame.onRecordAsked?.();
      return;
  }
}
