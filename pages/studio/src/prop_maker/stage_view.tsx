// The makers' big-picture view: fitted into the stage or zoomed and moved by the teacher, never
// lost outside it, with the zoom bar. The prop maker and the four-step face filter maker use it.

import { useCallback, useEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import { fitView, keepInStage, STEP, zoomAround, type View } from "./placement";
import { isTyping } from "../shell/util";

/**
 * The view of a picture of `size` in the stage element; `size` answers null while there is no
 * picture. The keys work while the stage shows: + or = zoom in, - or _ zoom out, 0 fits, and the
 * space bar held is the move mode (`onSpace` runs when it starts).
 */
export function useStageView(stage: RefObject<HTMLElement | null>, size: () => { w: number; h: number } | null, onSpace?: () => void) {
  const [view, setViewState] = useState<View>({ scale: 1, ox: 0, oy: 0 });
  const fitted = useRef(true);
  const sizeOf = useRef(size);
  sizeOf.current = size;

  const fit = useCallback(() => {
    const s = stage.current;
    const p = sizeOf.current();
    if (!s || !p) return;
    fitted.current = true;
    setViewState(fitView(s.clientWidth, s.clientHeight, p.w, p.h));
  }, [stage]);

  /** A view the teacher chose: no longer fitted, and never lost outside the stage. */
  const setView = (v: View) => {
    const s = stage.current;
    const p = sizeOf.current();
    fitted.current = false;
    setViewState(s && p ? keepInStage(v, p.w, p.h, s.clientWidth, s.clientHeight) : v);
  };
  /** A button step around the stage centre. */
  const zoomStep = (factor: number) => {
    const s = stage.current;
    if (!s || !sizeOf.current()) return;
    setView(zoomAround(view, factor, s.clientWidth / 2, s.clientHeight / 2));
  };
  /** 100 % in the middle of the stage. */
  const reset = () => {
    const s = stage.current;
    const p = sizeOf.current();
    if (s && p) setView({ scale: 1, ox: (s.clientWidth - p.w) / 2, oy: (s.clientHeight - p.h) / 2 });
  };

  const [spaceMove, setSpaceMove] = useState(false);
  const keys = useRef<{ down(e: KeyboardEvent): void; up(e: KeyboardEvent): void }>(null!);
  keys.current = {
    down: (e) => {
      if (!stage.current || stage.current.offsetParent === null || e.ctrlKey || e.metaKey || isTyping()) return;
      if (e.key === " ") {
        const tag = document.activeElement?.tagName;
        if (tag === "BUTTON" || tag === "A" || tag === "SELECT") return;
        e.preventDefault();
        if (!spaceMove) {
          setSpaceMove(true);
          onSpace?.();
        }
        return;
      }
      if (!sizeOf.current()) return;
      if (e.key === "+" || e.key === "=") zoomStep(STEP);
      else if (e.key === "-" || e.key === "_") zoomStep(1 / STEP);
      else if (e.key === "0") fit();
    },
    up: (e) => {
      if (e.key === " ") setSpaceMove(false);
    },
  };
  useEffect(() => {
    const down = (e: KeyboardEvent) => keys.current.down(e);
    const up = (e: KeyboardEvent) => keys.current.up(e);
    const blur = () => setSpaceMove(false);
    window.addEventListener("keydown", down);
    window.addEventListener("keyup", up);
    window.addEventListener("blur", blur);
    return () => {
      window.removeEventListener("keydown", down);
      window.removeEventListener("keyup", up);
      window.removeEventListener("blur", blur);
    };
  }, []);

  return { view, setView, fitted, fit, zoomStep, reset, spaceMove };
}

export type StageView = ReturnType<typeof useStageView>;

/** The zoom bar under a big picture. */
export function ZoomBar({ v }: { v: StageView }): ReactNode {
  return (
    <div className="zoombar" title="Turn the mouse wheel to zoom. Drag the picture to move it. Drag a corner dot to make it bigger or smaller.">
      <button type="button" title="Zoom out (or turn the mouse wheel back over the picture)" onClick={() => v.zoomStep(1 / STEP)}>
        −
      </button>
      <span>Zoom {Math.round(v.view.scale * 100)}%</span>
      <button type="button" title="Zoom in (or turn the mouse wheel forward over the picture)" onClick={() => v.zoomStep(STEP)}>
        +
      </button>
      <button type="button" title="Show the whole picture, as big as the window allows" onClick={v.fit}>
        Fit
      </button>
      <button type="button" title="Back to 100% size, in the middle of the window" onClick={v.reset}>
        Reset
      </button>
    </div>
  );
}
