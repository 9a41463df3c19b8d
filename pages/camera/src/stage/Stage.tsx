// The live stage: the large preview of what the class sees, where the teacher moves, sizes and
// removes props, draws, picks the key colour, crops, and drops pictures. It edits the scene only
// through the page frame; the picture loop paints the preview.

import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { emojiCache } from "../effects/emoji";
import type { FrameController, FrameState } from "../frame/controller";
import type { propBox } from "../pipeline/layers";
import type { FaceRecord, ShoulderRecord } from "../face/records";
import { wornBox, wornMoved } from "../face/placement";
import { RecordButton } from "./RecordButton";
import { REPORTS_TIP, openGenerator } from "../updates/update";
import { DROP_TEXTS, PROP_DRAG_TYPE, drag_out_verdict, drop_position, has_drop } from "../catalogue/drops";
import {
  REWARD_KINDS,
  REWARD_NAMES,
  isFaceWorn,
  extendStroke,
  newStroke,
  strokeIsValid,
  type Prop,
  type Scene,
  type Stroke,
} from "../scene/record";
import {
  HANDLES,
  dragHandle,
  handlePoint,
  handleScale,
  moveRect,
  newRect,
  pictureItems,
  takeEverythingOff,
  takeOff,
  toPicture,
  wheelScale,
  type Handle,
  type Item,
  type Rect,
} from "../scene/stage_math";

type Box = ReturnType<typeof propBox>;
const MODE_BADGE = {
  pick: "Click your green wall in the picture",
  crop: "Crop on: drag a box on the picture",
  draw: "Pen on: draw on the picture",
  move: "What your class sees",
} as const;

interface Gesture {
  id: string;
  kind: "move" | "resize";
  pointer: number;
  start: Prop;
  startPoint: { x: number; y: number };
  /** Where the prop was drawn when the gesture started (worn props follow the face, not x and y). */
  startBox: { x: number; y: number } | null;
  startDist: number;
  outside: boolean;
}

type CropGesture =
  | { kind: "handle"; handle: Handle; pointer: number }
  | { kind: "move"; from: { x: number; y: number }; start: Rect; pointer: number }
  | { kind: "new"; from: { x: number; y: number }; pointer: number };

const pct = (v: number, of: number) => `${(v / of) * 100}%`;

function boxOf(frame: FrameController, prop: Prop, face: FaceRecord | null): Box | null {
  const size = frame.pictureSize(prop);
  if (!size) return null;
  return wornBox(prop, size, face, frame.shoulders as ShoulderRecord | null, frame.state.scene.remove !== "off");
}

/** Props hit from the top of the list; the hit box is at least 24 x 24. */
function propAt(frame: FrameController, scene: Scene, p: { x: number; y: number }, face: FaceRecord | null): Prop | null {
  for (let i = scene.props.length - 1; i >= 0; i--) {
    const prop = scene.props[i];
    const b = boxOf(frame, prop, face);
    if (!b) continue;
    const hw = Math.max(24, b.w) / 2;
    const hh = Math.max(24, b.h) / 2;
    if (Math.abs(p.x - b.x) <= hw && Math.abs(p.y - b.y) <= hh) return prop;
  }
  return null;
}

/** The timer button: the Banner tool, the pen off, and its clock section in view a moment later. */
function openClock(frame: FrameController): void {
  frame.openTool("banner");
  setTimeout(() => document.getElementById("clock-section")?.scrollIntoView({ block: "start" }), 80);
}

/** The stage, then its control rows: `controls` (the run row) first, then snapshot and recording, then the quick links. */
/**
 * The stage's size in its space: 16:9, as large as fits both ways. Measured, as the web views
 * teachers have do not all size a box by its container's height.
 */
function useStageSize(space: { current: HTMLElement | null }): { width: number; height: number } | null {
  const [size, setSize] = useState<{ width: number; height: number } | null>(null);
  useLayoutEffect(() => {
    const el = space.current;
    if (!el) return;
    const measure = () => {
      const css = getComputedStyle(el);
      const w = el.clientWidth - parseFloat(css.paddingLeft || "0") - parseFloat(css.paddingRight || "0");
      const h = el.clientHeight - parseFloat(css.paddingTop || "0") - parseFloat(css.paddingBottom || "0");
      // Before layout, hidden, or without one, the style sheet's width stands; a space the rows
      // around have taken whole leaves no stage, never one over them.
      if (el.clientWidth <= 0 && el.clientHeight <= 0) return setSize(null);
      const width = Math.max(0, Math.floor(Math.min(w, (h * 16) / 9)));
      setSize((s) => (s?.width === width ? s : { width, height: Math.round((width * 9) / 16) }));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const watch = new ResizeObserver(measure);
    watch.observe(el);
    return () => watch.disconnect();
  }, [space]);
  return size;
}

export function Stage({ frame, state, controls }: { frame: FrameController; state: FrameState; controls?: ReactNode }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const fit = useRef<HTMLDivElement>(null);
  const size = useStageSize(fit);
  const [selected, setSelected] = useState<string | null>(null);
  const [gesture, setGesture] = useState<Gesture | null>(null);
  const [hover, setHover] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  const [flash, setFlash] = useState(false);
  // The eraser's gesture: the drawings before it, until it first erases something.
  const erasing = useRef<{ before: Stroke[] | null } | null>(null);
  const cropGesture = useRef<CropGesture | null>(null);
  const [, refresh] = useState(0);

  useEffect(() => {
    frame.setPreview(canvas.current);
    return () => frame.setPreview(null);
  }, [frame]);

  // Messages stay 6 s.
  useEffect(() => {
    if (!message) return;
    const t = setTimeout(() => setMessage(null), 6000);
    return () => clearTimeout(t);
  }, [message]);

  // A selected worn prop follows the face: its handles are redrawn on every screen refresh.
  const selectedProp = state.scene.props.find((p) => p.id === selected) ?? null;
  useEffect(() => {
    if (!selectedProp || !(isFaceWorn(selectedProp) || selectedProp.shoulder)) return;
    let raf = requestAnimationFrame(function tick() {
      refresh((n) => n + 1);
      raf = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(raf);
  }, [selectedProp]);

  // A lost window focus puts a moved prop back.
  useEffect(() => {
    if (!gesture) return;
    const back = () => cancelGesture();
    window.addEventListener("blur", back);
    return () => window.removeEventListener("blur", back);
  });

  const scene = state.scene;
  const mode = state.stageMode;
  const face = frame.face as FaceRecord | null;
  const rect = () => canvas.current!.getBoundingClientRect();
  const point = (e: { clientX: number; clientY: number }) => toPicture(e.clientX, e.clientY, rect());

  const setProp = (id: string, change: (p: Prop) => Prop | null) =>
    frame.updateScene((s) => ({
      ...s,
      props: s.props.flatMap((p) => {
        if (p.id !== id) return [p];
        const next = change(p);
        return next ? [next] : [];
      }),
    }));

  function cancelGesture() {
    if (!gesture) return;
    const start = gesture.start;
    setProp(start.id, () => start);
    setGesture(null);
  }

  // --- move mode ---

  const startMove = (e: ReactPointerEvent, prop: Prop, kind: "move" | "resize") => {
    const p = point(e);
    const b = boxOf(frame, prop, face);
    (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
    setSelected(prop.id);
    setGesture({
      id: prop.id,
      kind,
      pointer: e.pointerId,
      start: prop,
      startPoint: p,
      startBox: b ? { x: b.x, y: b.y } : null,
      startDist: b ? Math.hypot(p.x - b.x, p.y - b.y) : 8,
      outside: false,
    });
  };

  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0) return;
    const p = point(e);
    if (mode === "move") {
      const prop = propAt(frame, scene, p, face);
      if (!prop) {
        setSelected(null);
        return;
      }
      e.preventDefault();
      if (e.shiftKey) {
        setProp(prop.id, () => null);
        return;
      }
      startMove(e, prop, "move");
    } else if (mode === "draw") {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      const d = state.draw;
      if (d.tool === "eraser") {
        erasing.current = { before: scene.paths };
        erase(p);
      } else {
        frame.setLivePath(newStroke(d.tool, d.stamp, p, d.color, 2 * d.width));
      }
    } else if (mode === "pick") {
      frame.pickKey(p.x, p.y);
    } else if (mode === "crop") {
      e.currentTarget.setPointerCapture?.(e.pointerId);
      startCrop(e, p);
    }
  };

  const erase = (p: { x: number; y: number }) => {
    if (erasing.current) frame.eraseAt(p, (6 + 1.5 * state.draw.width) * 2, erasing.current);
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLDivElement>) => {
    const p = point(e);
    if (mode === "draw") {
      if (erasing.current) erase(p);
      else if (state.livePath) frame.setLivePath(extendStroke(state.livePath, p));
      return;
    }
    if (mode === "crop") {
      moveCrop(p);
      return;
    }
    if (!gesture || gesture.pointer !== e.pointerId) return;
    const outside = drag_out_verdict({ x: e.clientX, y: e.clientY }, rect()) === "remove";
    if (outside !== gesture.outside) setGesture({ ...gesture, outside });
    const start = gesture.start;
    if (gesture.kind === "move") {
      const dx = p.x - gesture.startPoint.x;
      const dy = p.y - gesture.startPoint.y;
      setProp(start.id, (prop) => ({ ...prop, x: start.x + dx, y: start.y + dy, ...wornMove(gesture, dx, dy) }));
    } else {
      const b = boxOf(frame, start, face);
      if (!b) return;
      const dist = Math.hypot(p.x - b.x, p.y - b.y);
      setProp(start.id, (prop) => ({ ...prop, scale: handleScale(start, start.scale, gesture.startDist, dist) }));
    }
  };

  const onPointerUp = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (mode === "draw") {
      if (erasing.current) erasing.current = null;
      else if (state.livePath) {
        const stroke: Stroke = state.livePath;
        frame.setLivePath(null);
        if (strokeIsValid(stroke)) frame.addStroke(stroke);
      }
      return;
    }
    if (mode === "crop") {
      cropGesture.current = null;
      return;
    }
    if (!gesture || gesture.pointer !== e.pointerId) return;
    const g = gesture;
    setGesture(null);
    if (drag_out_verdict({ x: e.clientX, y: e.clientY }, rect()) === "remove") {
      setProp(g.id, () => null);
      setSelected(null);
      return;
    }
    if (g.kind === "move" && isFaceWorn(g.start) && face && g.startBox) {
      const dy = point(e).y - g.startPoint.y;
      // The offsets shown while moving go back: the frame stores the move once, masks included.
      setProp(g.id, (prop) => ({ ...prop, faceOffsetY: g.start.faceOffsetY, maskDy: g.start.maskDy }));
      frame.props.movedWorn(g.id, (g.startBox.y + dy - face.y) / face.h);
    }
  };

  function wornMove(g: Gesture, dx: number, dy: number): Partial<Prop> {
    if (!g.startBox) return {};
    return wornMoved(g.start, g.startBox, dx, dy, {
      face,
      shoulders: frame.shoulders as ShoulderRecord | null,
      isMask: frame.props.propRules.isMaskPicture(g.start.src),
      cutOn: frame.state.scene.remove !== "off",
    });
  }

  const onPointerCancel = () => {
    if (mode === "draw") {
      erasing.current = null;
      frame.setLivePath(null);
    }
    cropGesture.current = null;
    cancelGesture();
  };

  const onWheel = (e: React.WheelEvent<HTMLDivElement>) => {
    if (mode !== "move") return;
    const prop = propAt(frame, scene, point(e), face);
    if (!prop) return;
    setProp(prop.id, (p) => ({ ...p, scale: wheelScale(p, e.deltaY) }));
  };

  // --- crop mode ---

  const cropRect = state.crop.rect;
  function startCrop(e: ReactPointerEvent, p: { x: number; y: number }) {
    if (!cropRect) return;
    const screenToPicture = 1280 / rect().width;
    const reach = Math.max(18, 13 * screenToPicture);
    for (const h of HANDLES) {
      const hp = handlePoint(cropRect, h);
      if (Math.hypot(p.x - hp.x, p.y - hp.y) <= reach) {
        cropGesture.current = { kind: "handle", handle: h, pointer: e.pointerId };
        return;
      }
    }
    const inside = p.x >= cropRect.x && p.x <= cropRect.x + cropRect.w && p.y >= cropRect.y && p.y <= cropRect.y + cropRect.h;
    cropGesture.current = inside
      ? { kind: "move", from: p, start: cropRect, pointer: e.pointerId }
      : { kind: "new", from: p, pointer: e.pointerId };
  }
  function moveCrop(p: { x: number; y: number }) {
    const g = cropGesture.current;
    if (!g || !cropRect) return;
    const keep = state.crop.keep169;
    let next: Rect | null = cropRect;
    if (g.kind === "handle") next = dragHandle(cropRect, g.handle, p, keep);
    else if (g.kind === "move") next = moveRect(g.start, p.x - g.from.x, p.y - g.from.y);
    else next = newRect(g.from, p, keep) ?? cropRect;
    frame.setCrop({ ...state.crop, rect: next });
  }

  // --- drops ---

  const dragged = (e: React.DragEvent) => has_drop(Array.from(e.dataTransfer?.types ?? []));
  const onDrop = async (e: React.DragEvent<HTMLDivElement>) => {
    e.preventDefault();
    setHover(false);
    const r = rect();
    const point = { x: e.clientX, y: e.clientY };
    const prop = e.dataTransfer.getData(PROP_DRAG_TYPE);
    let answer: string | null = null;
    if (prop) answer = await frame.props.dropProp(prop, drop_position(point, r));
    else {
      const files = Array.from(e.dataTransfer.files);
      // every drop answers, an empty one too; the kept pictures spread around the point
      answer = await frame.props.dropFiles(files, (i, n) => drop_position(point, r, undefined, i, n));
    }
    if (answer) setMessage(answer);
  };

  // --- snapshot ---

  const [saved, setSaved] = useState<string | null>(null);
  useEffect(() => {
    if (!saved) return;
    const t = setTimeout(() => setSaved(null), 7000);
    return () => clearTimeout(t);
  }, [saved]);
  const snapshot = () => {
    setFlash(true);
    setTimeout(() => setFlash(false), 180);
    frame.saveSnapshot().then(
      (path) => setSaved(path),
      (e) => setMessage(`Snapshot not saved: ${e instanceof Error ? e.message : String(e)}`),
    );
  };

  const streaming = state.webcam.stream !== null;
  const selBox = selectedProp && mode === "move" ? boxOf(frame, selectedProp, face) : null;
  const movingBox = gesture ? boxOf(frame, scene.props.find((p) => p.id === gesture.id) ?? gesture.start, face) : null;

  return (
    <div className="stage-column">
      <div className="stage-fit" ref={fit}>
        <div
          className={`stage${state.frozen ? " frozen" : ""} mode-${mode}`}
          data-testid="stage"
          style={size ?? undefined}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerCancel}
          onWheel={onWheel}
          onDragOver={(e) => {
            if (!dragged(e)) return;
            e.preventDefault();
            setHover(true);
          }}
          onDragLeave={() => setHover(false)}
          onDrop={(e) => void onDrop(e)}
        >
          <canvas ref={canvas} width={1280} height={720} data-testid="preview" />
          <span className="mode-badge">{MODE_BADGE[mode]}</span>
          {selBox && !gesture && (
            <div
              className="prop-box"
              style={{ left: pct(selBox.x - selBox.w / 2, 1280), top: pct(selBox.y - selBox.h / 2, 720), width: pct(selBox.w, 1280), height: pct(selBox.h, 720) }}
            >
              {(["nw", "ne", "se", "sw"] as const).map((h) => (
                <span
                  key={h}
                  className={`handle ${h}`}
                  data-testid={`handle-${h}`}
                  onPointerDown={(e) => {
                    e.stopPropagation();
                    if (selectedProp) startMove(e, selectedProp, "resize");
                  }}
                />
              ))}
            </div>
          )}
          {gesture && movingBox && (
            <div
              className={`prop-box${gesture.outside ? " removing" : ""}`}
              style={{ left: pct(movingBox.x - movingBox.w / 2, 1280), top: pct(movingBox.y - movingBox.h / 2, 720), width: pct(movingBox.w, 1280), height: pct(movingBox.h, 720) }}
            >
              {gesture.outside && <span className="remove-note">Let go to remove</span>}
            </div>
          )}
          {mode === "crop" && cropRect && <CropOverlay rect={cropRect} />}
          {hover && (
            <div className="overlay drop-overlay">
              <p>
                <b>{DROP_TEXTS.targetClass}</b>
                <br />
                {DROP_TEXTS.targetSub}
              </p>
            </div>
          )}
          {flash && <div className="snapshot-flash" />}
          {!streaming && !state.paused && (
            <div className="overlay" data-testid="stage-overlay">
              {state.webcam.error ? (
                <p>{state.webcam.error} (trying again…)</p>
              ) : state.wanted ? (
                <p>Starting your webcam…</p>
              ) : (
                <>
                  <button type="button" title="Check your look or record a video. No class needed." onClick={() => frame.turnCameraOn()}>
                    Turn camera on
                  </button>
                  <p>Your webcam is off (light off). It turns on by itself when your class app opens Brindlemoss Cam.</p>
                </>
              )}
            </div>
          )}
          {streaming && !state.paused && (
            <div className="stage-corner">
              {state.watching ? (
                <span className="badge" title={'"Turn camera off" comes back when your class app stops using the camera.'}>
                  A class app is using Brindlemoss Cam
                </span>
              ) : (
                <button
                  type="button"
                  title="Webcam light off. It turns back on when your class app opens Brindlemoss Cam."
                  onClick={() => frame.turnCameraOff()}
                >
                  Turn camera off
                </button>
              )}
            </div>
          )}
          {message && (
            <p className="stage-message" data-testid="stage-message">
              {message}
            </p>
          )}
        </div>
      </div>
      {controls}
      <Toolbar frame={frame} state={state} onSnapshot={snapshot} saved={saved} />
    </div>
  );
}

function CropOverlay({ rect }: { rect: Rect }) {
  return (
    <div className="crop-overlay" data-testid="crop-overlay">
      <svg viewBox="0 0 1280 720" preserveAspectRatio="none">
        <path
          fillRule="evenodd"
          fill="rgba(15, 23, 42, 0.55)"
          d={`M0 0H1280V720H0Z M${rect.x} ${rect.y}h${rect.w}v${rect.h}h${-rect.w}Z`}
        />
        <rect x={rect.x} y={rect.y} width={rect.w} height={rect.h} fill="none" stroke="#fff" strokeWidth={3} />
        {HANDLES.map((h) => {
          const p = handlePoint(rect, h);
          return <rect key={h} x={p.x - 9} y={p.y - 9} width={18} height={18} fill="#fff" stroke="#0f172a" />;
        })}
      </svg>
      <span className="crop-note">Drag the handles to crop, then click Done</span>
    </div>
  );
}

function useCloseOn(open: boolean, close: () => void, inside: React.RefObject<HTMLElement | null>) {
  useEffect(() => {
    if (!open) return;
    const click = (e: MouseEvent) => {
      if (inside.current && !inside.current.contains(e.target as Node)) close();
    };
    const key = (e: KeyboardEvent) => e.key === "Escape" && close();
    document.addEventListener("mousedown", click);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", click);
      document.removeEventListener("keydown", key);
    };
  }, [open, close, inside]);
}

function OnMyPicture({ frame, scene }: { frame: FrameController; scene: Scene }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  const items = pictureItems(scene);
  useCloseOn(open, () => setOpen(false), box);
  useEffect(() => {
    if (open && items.length === 0) setOpen(false);
  }, [open, items.length]);
  if (items.length === 0) return null;
  const off = (item: Item) => frame.updateScene((s) => takeOff(s, item));
  return (
    <div className="on-my-picture" ref={box}>
      <button type="button" onClick={() => setOpen(!open)} data-testid="on-my-picture">
        On my picture ({items.length})
      </button>
      {open && (
        <div className="menu" role="dialog" aria-label="On my picture now">
          <h3>On my picture now</h3>
          <ul>
            {items.map((item, i) => (
              <li key={`${item.kind}-${item.id ?? i}`}>
                <span>{item.label}</span>
                {item.eye && (
                  <button
                    type="button"
                    title={`Now on the ${item.eye} of the picture. Click to move it to the other eye.`}
                    onClick={() =>
                      frame.updateScene((s) => ({
                        ...s,
                        props: s.props.map((p) => (p.id === item.id ? { ...p, eye: item.eye === "left" ? "right" : "left" } : p)),
                      }))
                    }
                  >
                    Other eye
                  </button>
                )}
                <button type="button" onClick={() => off(item)}>
                  Take off {item.label}
                </button>
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => frame.updateScene(takeEverythingOff)}>
            {" "}
            Take everything off
          </button>
        </div>
      )}
    </div>
  );
}

function Rewards({ frame, scene }: { frame: FrameController; scene: Scene }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useCloseOn(open, () => setOpen(false), box);
  return (
    <div className="rewards" ref={box}>
      <button
        type="button"
        title="Rewards: a short celebration on your picture"
        onClick={() => {
          // The emoji and the face tracker are ready when one is clicked.
          if (!open) {
            emojiCache().warm();
            frame.warmForRewards();
          }
          setOpen(!open);
        }}
      >
        Rewards
      </button>
      {open && (
        <div className="menu">
          <p>Rewards: click one and your class sees it for about 3 seconds</p>
          {REWARD_KINDS.map((k) => (
            <button
              key={k}
              type="button"
              title={`${REWARD_NAMES[k].name}: ${REWARD_NAMES[k].note}`}
              onClick={() => {
                frame.startReward(k);
                setOpen(false);
              }}
            >
              {REWARD_NAMES[k].emoji} {REWARD_NAMES[k].name}
            </button>
          ))}
          <label>
            Your words for the banner
            <input
              type="text"
              maxLength={40}
              placeholder="Great job!"
              value={scene.reward.text}
              onChange={(e) => frame.setRewardText(e.target.value)}
            />
          </label>
        </div>
      )}
    </div>
  );
}

/** The rows under the run row: snapshot and recording, then the quick links (mirror, timer, rewards and the other windows). */
function Toolbar({ frame, state, onSnapshot, saved }: { frame: FrameController; state: FrameState; onSnapshot: () => void; saved: string | null }) {
  return (
    <>
      <div className="stage-toolbar" data-testid="capture-row">
        <button type="button" title="Snapshot: save what students see as a picture" onClick={onSnapshot} data-testid="snapshot">
          Snapshot
        </button>
        {saved && (
          <span className="saved">
            Snapshot saved{" "}
            <button type="button" onClick={() => void frame.showInFolder(saved).catch(() => {})}>
              Show in folder
            </button>
          </span>
        )}
        <RecordButton frame={frame} />
      </div>
      <div className="stage-toolbar" data-testid="quick-links">
        <button type="button" title={REPORTS_TIP} onClick={() => openGenerator(frame.host)}>
          Reports
        </button>
        <button type="button" title="Mirror / Flip left-to-right" onClick={() => frame.toggleMirror()}>
          Flip
        </button>
        <button type="button" title="Clock, stopwatch or countdown on your picture" onClick={() => openClock(frame)}>
          Timer
        </button>
        <Rewards frame={frame} scene={state.scene} />
        <button type="button" onClick={() => frame.openStudio()}>
          Studio
        </button>
        <OnMyPicture frame={frame} scene={state.scene} />
      </div>
    </>
  );
}
