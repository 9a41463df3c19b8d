// The mask maker's camera try-on, the same in both modes: the stage takes the camera's size while
// it runs, and the camera stops when the page is hidden, the maker goes or the mode changes.

import { useEffect, useRef, useState, type RefObject } from "react";
import type { NormalizedLandmark } from "@mediapipe/tasks-vision";
import { startLiveCamera, stopLiveCamera, type LiveCamera } from "./live_camera";
import { message } from "./face_bridge";
import { toast } from "../shell/toast";

export type TryOnState = "off" | "starting" | "on";

/**
 * `blank` is a mode's own live state at start; `onFace` updates it from every face seen (undefined
 * when none) in pixels of the w × h camera picture.
 */
export function useTryOn<S extends object>(o: {
  stage: RefObject<HTMLCanvasElement | null>;
  trackerBase: () => string;
  cpuOnly: boolean;
  showing: boolean;
  blank: () => S;
  onFace(live: S, face: NormalizedLandmark[] | undefined, w: number, h: number): void;
}) {
  const live = useRef<(LiveCamera & S) | null>(null);
  const [state, setState] = useState<TryOnState>("off");
  const opts = useRef(o);
  opts.current = o;
  // Counts starts and stops: a start whose camera opens after a stop was asked for closes it again.
  const run = useRef(0);
  const starting = useRef(false);

  const stop = () => {
    run.current++;
    starting.current = false;
    stopLiveCamera(live.current);
    live.current = null;
    const c = opts.current.stage.current;
    if (c) c.width = c.height = 720;
    setState("off");
  };

  const start = async () => {
    const mine = ++run.current;
    starting.current = true;
    setState("starting");
    try {
      let l: (LiveCamera & S) | null = null;
      let w = 1280,
        h = 720;
      const cam = await startLiveCamera(opts.current.trackerBase(), opts.current.cpuOnly, (face) => {
        if (l && live.current === l) opts.current.onFace(l, face, w, h);
      });
      if (run.current !== mine) {
        stopLiveCamera(cam);
        return;
      }
      starting.current = false;
      w = cam.video.videoWidth || 1280;
      h = cam.video.videoHeight || 720;
      const c = opts.current.stage.current;
      if (c) {
        c.width = w;
        c.height = h;
      }
      l = { ...cam, ...opts.current.blank() };
      live.current = l;
      setState("on");
    } catch (e) {
      if (run.current !== mine) return;
      starting.current = false;
      live.current = null;
      setState("off");
      toast(`Could not start the camera test. It needs camera permission. (${message(e)})`, "err");
    }
  };

  // Every stream the page opened stops when the page is hidden or the maker goes.
  useEffect(() => {
    const hide = () => document.hidden && stop();
    document.addEventListener("visibilitychange", hide);
    return () => {
      document.removeEventListener("visibilitychange", hide);
      stop();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Switching to the other mode stops the camera.
  useEffect(() => {
    if (!o.showing && (live.current || starting.current)) stop();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [o.showing]);

  return { live, state, start, stop };
}
