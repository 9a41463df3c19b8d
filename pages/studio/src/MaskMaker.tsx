import { useEffect, useRef, useState } from "react";
import type { Library } from "./library";
import { activations, ANCHORS, isVirtualCamera, liveFace, liveTriggers, mirrorCopy, pickWebcam, REST_FRAME, smooth, snapPiece, standardAnchors, toUnits, TRIGGERS, type Activation, type Frame, type Trigger } from "./face_engine";
import { createFaceLandmarker, type FaceLandmarker } from "../../shared/face/landmarker";
import { expressionScores } from "../../shared/face/expression";
import { DUMMY_FRAME, renderScene, type Piece } from "./scene";
import { newCM, pngBlob, square, type FaceBridge } from "./face_bridge";
import type { FacePoints } from "./face_points";
import { toast } from "./toast";
import { canvasPoint, isTyping, uid } from "./util";

const SKINS = ["#f6d6b8", "#e9b98f", "#c98d5f", "#8d5a3b", "#5b3a29"];
const BASES = ["cat", "dog", "bear", "rabbit", "pig", "panda", "lion", "monkey", "person", "robot", "alien", "pumpkin", "flower"];
const BASE_COLOURS: Record<string, [string, string]> = {
  cat: ["#f0a04b", "#f9c9d0"],
  dog: ["#c08a55", "#6b4423"],
  bear: ["#8a5a3a", "#d9b48f"],
  rabbit: ["#f4f4f4", "#f7b6c8"],
  pig: ["#f7b3c2", "#ee8fa5"],
  panda: ["#ffffff", "#222222"],
  lion: ["#f2b84b", "#b5651d"],
  monkey: ["#8b5a2b", "#f0d0a8"],
  person: ["#e9b98f", "#f08a8a"],
  robot: ["#9fb1c1", "#5f7387"],
  alien: ["#7ed957", "#3f9a3a"],
  pumpkin: ["#f28a1e", "#4c7a2a"],
  flower: ["#8b5a2b", "#ffd23f"],
};
const BUTTONS: [Trigger, string, string][] = [
  ["blink", "Blink", "b"],
  ["winkL", "Wink left", "l"],
  ["winkR", "Wink right", "r"],
  ["smile", "Smile", "s"],
  ["mouthOpen", "Open mouth", "o"],
  ["browsUp", "Eyebrows up", "u"],
  ["eyeRoll", "Eye roll", "e"],
  ["wave", "Wave", "w"],
];

type Kind = Piece["kind"];
const PARTS: Record<string, { w: number; aspect: number; anchor: string; params: Record<string, string | number | boolean>; role: string }> = {
  eye: { w: 0.44, aspect: 0.82, anchor: "left-eye", params: { style: "round", iris: "#3b82c4", sclera: "#ffffff", pupil: 0.45 }, role: "eye" },
  nose: { w: 0.34, aspect: 0.9, anchor: "nose", params: { style: "clown", color: "#e53935", color2: "#8e1b1b" }, role: "nose" },
  ear: { w: 0.5, aspect: 1.25, anchor: "head-top", params: { style: "cat", color: "#b9772f", inner: "#f4a6b8" }, role: "ear" },
  mouth: { w: 0.66, aspect: 0.62, anchor: "mouth", params: { style: "cartoon", lip: "#c0392b", teeth: true, tongue: true }, role: "mouth" },
  brow: { w: 0.5, aspect: 0.3, anchor: "left-brow", params: { style: "straight", color: "#4a2f1a" }, role: "brow" },
};

const seed = () => 1 + Math.floor(Math.random() * 91);

function part(kind: Kind, z: number, over: Partial<Piece> = {}): Piece {
  const d = PARTS[kind];
  const anchor = over.anchor ?? d.anchor;
  const beh: Piece["beh"] =
    kind === "eye"
      ? [
          { trigger: "blink", effect: "squash" },
          { trigger: anchor.startsWith("left") ? "winkL" : "winkR", effect: "squash" },
          { trigger: "eyeRoll", effect: "roll" },
        ]
      : kind === "mouth"
        ? [
            { trigger: "smile", effect: "smileShape" },
            { trigger: "mouthOpen", effect: "openShape" },
          ]
        : kind === "brow"
          ? [{ trigger: "browsUp", effect: "lift" }]
          : [];
  const name = { eye: "Eye", nose: "Nose", ear: "Ear", mouth: "Mouth", brow: "Eyebrow" }[kind as string] ?? "Piece";
  return { id: uid(), kind, role: d.role, name, w: d.w, h: d.w * d.aspect, anchor, dx: 0, dy: 0, rot: 0, flip: false, z, beh, params: { ...d.params }, seed: seed(), ...over };
}

/** The drawn-face avatar maker (character mode). */
/** Opens the first real webcam at 1280 × 720; labels hidden at first are revealed by opening the default one. */
async function openWebcam(): Promise<MediaStream> {
  const md = navigator.mediaDevices;
  let pick = pickWebcam(await md.enumerateDevices());
  if (pick === "hidden") {
    const first = await md.getUserMedia({ video: true });
    const label = first.getVideoTracks()[0]?.label ?? "";
    if (label && !isVirtualCamera(label)) return first;
    for (const t of first.getTracks()) t.stop();
    pick = pickWebcam(await md.enumerateDevices());
  }
  if (!pick || pick === "hidden") throw new Error("no webcam found (only virtual cameras)");
  return md.getUserMedia({ video: { deviceId: { exact: pick.deviceId }, width: 1280, height: 720 } });
}

interface Live {
  stream: MediaStream;
  video: HTMLVideoElement;
  tracker: FaceLandmarker;
  timer: number;
  frame: Frame | null;
  triggers: Partial<Record<Trigger, number>>;
}

export function MaskMaker({
  library,
  bridge,
  program,
  onHandOver,
  onNewMaker,
  trackerBase,
  cpuOnly,
}: {
  library: Library;
  bridge: FaceBridge | null;
  program: boolean;
  onHandOver(): void;
  onNewMaker: (() => void) | null;
  trackerBase: () => string;
  cpuOnly: boolean;
}) {
  const live = useRef<Live | null>(null);
  const [camera, setCamera] = useState<"off" | "starting" | "on">("off");
  const canvas = useRef<HTMLCanvasElement>(null);
  const [pieces, setPieces] = useState<Piece[]>([]);
  const [sel, setSel] = useState<string | null>(null);
  const [skin, setSkin] = useState(SKINS[1]);
  const [blank, setBlank] = useState(false);
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const fired = useRef(new Map<Trigger, number>());
  const drag = useRef<{ id: string; last: [number, number] } | null>(null);
  const top = () => pieces.reduce((m, p) => Math.max(m, p.z), 0) + 1;

  const fire = (t: Trigger) => fired.current.set(t, performance.now() / 1000);

  // The drawing loop.
  useEffect(() => {
    let frame = 0;
    const draw = () => {
      // Drawn only while the maker shows.
      const g = canvas.current?.offsetParent ? canvas.current.getContext("2d") : null;
      if (g) {
        const now = performance.now() / 1000;
        const l = live.current;
        const W = g.canvas.width,
          H = g.canvas.height;
        if (l) {
          g.save();
          g.translate(W, 0);
          g.scale(-1, 1);
          g.drawImage(l.video, 0, 0, W, H);
          g.restore();
        } else {
          g.fillStyle = "#eef1f4";
          g.fillRect(0, 0, W, H);
        }
        const frame = l?.frame ?? REST_FRAME;
        g.canvas.dataset.frame = `${frame.cx.toFixed(1)},${frame.cy.toFixed(1)},${frame.unit.toFixed(1)}`;
        renderScene(g, { ...frame, pieces, act: activations(fired.current, l?.triggers ?? {}, now), anchors: null, skin, dummy: !l, blank }, now);
        const s = l ? null : pieces.find((p) => p.id === sel);
        if (s) {
          const a = ANCHORS[s.anchor].at;
          g.strokeStyle = "#f4b942";
          g.lineWidth = 2;
          g.setLineDash([6, 4]);
          const cx = REST_FRAME.cx + (a[0] + s.dx) * REST_FRAME.unit,
            cy = REST_FRAME.cy + (a[1] + s.dy) * REST_FRAME.unit;
          g.strokeRect(cx - (s.w * REST_FRAME.unit) / 2, cy - (s.h * REST_FRAME.unit) / 2, s.w * REST_FRAME.unit, s.h * REST_FRAME.unit);
          g.setLineDash([]);
        }
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [pieces, sel, skin, blank]);

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (isTyping() || e.ctrlKey || e.metaKey || !canvas.current?.offsetParent) return;
      const b = BUTTONS.find((x) => x[2] === e.key.toLowerCase());
      if (b) fire(b[0]);
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const stopCamera = () => {
    const l = live.current;
    live.current = null;
    if (l) {
      window.clearInterval(l.timer);
      for (const t of l.stream.getTracks()) t.stop();
      l.tracker.close();
    }
    if (canvas.current) canvas.current.width = canvas.current.height = 720;
    setCamera("off");
  };

  const startCamera = async () => {
    setCamera("starting");
    let stream: MediaStream | null = null;
    try {
      stream = await openWebcam();
      const video = document.createElement("video");
      video.muted = true;
      video.playsInline = true;
      video.srcObject = stream;
      await video.play();
      const tracker = await createFaceLandmarker({ base: trackerBase(), mode: "VIDEO", cpuOnly });
      if (canvas.current) {
        canvas.current.width = video.videoWidth || 1280;
        canvas.current.height = video.videoHeight || 720;
      }
      const l: Live = { stream, video, tracker, timer: 0, frame: null, triggers: {} };
      l.timer = window.setInterval(() => {
        if (live.current !== l || video.readyState < 2) return;
        const face = tracker.detectForVideo(video, performance.now()).faceLandmarks?.[0];
        const w = canvas.current?.width ?? 1280,
          h = canvas.current?.height ?? 720;
        const found = face ? liveFace(face, w, h) : null;
        if (!found || !face) {
          l.frame = null;
          l.triggers = {};
          return;
        }
        l.frame = smooth(l.frame, found.frame);
        l.triggers = liveTriggers(expressionScores(face, w / h));
      }, 33);
      live.current = l;
      setCamera("on");
    } catch (e) {
      for (const t of stream?.getTracks() ?? []) t.stop();
      live.current = null;
      setCamera("off");
      toast(`Could not start the camera test. It needs camera permission. (${e instanceof Error ? e.message : String(e)})`, "err");
    }
  };

  // Every stream the page opened stops when the page is hidden or the maker goes.
  useEffect(() => {
    const hide = () => document.hidden && stopCamera();
    document.addEventListener("visibilitychange", hide);
    return () => {
      document.removeEventListener("visibilitychange", hide);
      stopCamera();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const add = (list: Piece[], select: Piece) => {
    setPieces((ps) => [...ps, ...list]);
    setSel(select.id);
  };
  const pair = (kind: Kind, name: string) => {
    const z = top();
    const left = kind === "ear" ? part(kind, z, { dx: -0.6, dy: 0.05, rot: -14, name: `Left ${name}` }) : part(kind, z, { anchor: `left-${kind === "eye" ? "eye" : "brow"}`, name: `Left ${name}` });
    const right = mirrorCopy({ ...left, beh: left.beh }, seed())!;
    right.id = uid();
    right.z = z + 1;
    add([left, right], left);
  };

  const selected = pieces.find((p) => p.id === sel) ?? null;
  const update = (id: string, over: Partial<Piece>) => setPieces((ps) => ps.map((p) => (p.id === id ? { ...p, ...over } : p)));

  const project = () => ({
    app: "Brindlemoss Studio",
    type: "mask",
    version: 5,
    mode: "character",
    name: name || "My face filter",
    skin,
    snap: false,
    anchors: standardAnchors(),
    pieces: pieces.map((p) => ({ kind: p.kind, role: p.role, name: p.name, image: p.dataURL, params: p.params, seed: p.seed, warp: false, mouthFill: null, marks: null, adj: null, soft: 0, match: false, w: p.w, h: p.h, anchor: p.anchor, dx: p.dx, dy: p.dy, rot: p.rot, flip: p.flip, z: p.z, behaviors: p.beh.map((b) => ({ trigger: b.trigger, effect: b.effect, amount: b.amount ?? 1, color: b.color ?? null, alt: null })) })),
  });

  /** The avatar drawn without the dummy on the test dummy's 1024 × 1280 frame. */
  const drawAvatar = (act: Partial<Record<Trigger, number>>) => {
    const c = document.createElement("canvas");
    c.width = 1024;
    c.height = 1280;
    const full = {} as Activation;
    for (const t of TRIGGERS) full[t] = { a: t === "idle" ? 1 : (act[t] ?? 0), ph: 0 };
    renderScene(c.getContext("2d")!, { ...DUMMY_FRAME, pieces, act: full, anchors: null, skin, dummy: false, blank: true });
    return c;
  };

  const save = async () => {
    if (saving) return;
    if (pieces.length === 0) return toast("Add at least one piece first.", "err");
    setSaving(true);
    const json = project();
    try {
      const item = await library.saveMask({ name: json.name, previewBlob: await pngBlob(drawAvatar({})), json, mode: "character" });
      toast(`Saved face filter “${item.name}”`, "ok");
    } catch (e) {
      toast(`Could not save: ${e instanceof Error ? e.message : String(e)}`, "err");
    } finally {
      setSaving(false);
    }
  };

  const handOver = async () => {
    if (!bridge) return;
    if (pieces.length === 0) return toast("Build a character first (pick a face and add parts).", "err");
    if (!(await bridge.rule.ensure())) return;
    const onSquare = (c: HTMLCanvasElement) => {
      const s = square();
      s.getContext("2d")!.drawImage(c, 102.4, 0, 1024 * 0.8, 1280 * 0.8);
      return s;
    };
    const map = ([ux, uy]: [number, number]): [number, number] => [102.4 + 0.8 * (DUMMY_FRAME.cx + ux * DUMMY_FRAME.unit), 0.8 * (DUMMY_FRAME.cy + uy * DUMMY_FRAME.unit)];
    const units: Record<keyof FacePoints, [number, number]> = {
      leftEye: [-0.5, 0],
      rightEye: [0.5, 0],
      between: [0, 0],
      nose: [0, 0.7],
      mouth: [0, 1.1],
      chin: [0, 1.75],
      forehead: [0, -0.95],
      leftCheek: [-0.95, 0.85],
      rightCheek: [0.95, 0.85],
      leftTemple: [-0.75, -0.55],
      rightTemple: [0.75, -0.55],
      leftJaw: [-0.75, 1.4],
      rightJaw: [0.75, 1.4],
      mouthLeft: [-0.3, 1.1],
      mouthRight: [0.3, 1.1],
    };
    const pts = Object.fromEntries(Object.entries(units).map(([k, u]) => [k, map(u)])) as FacePoints;
    Object.assign(bridge.cm, newCM(), {
      open: onSquare(drawAvatar({})),
      closed: onSquare(drawAvatar({ blink: 1 })),
      smiling: onSquare(drawAvatar({ smile: 1 })),
      pts,
      size: 1.2,
      name: name || "My character",
      fromCharacter: true,
    });
    bridge.handover = "avatar";
    toast("Your avatar is ready as a face filter: it blinks and smiles when you do. Click Save, then wear it from Props › My face filters in the big window.", "ok");
    onHandOver();
  };

  return (
    <div className="maker three">
      <aside className="panel">
        {onNewMaker && (
          <button type="button" title="Back to the new avatar maker" onClick={onNewMaker}>
            New avatar maker
          </button>
        )}
        <label className="range">
          <span>1 · Pick a blank face</span>
          <select
            aria-label="1 · Pick a blank face"
            value=""
            onChange={(e) => {
              const style = e.target.value;
              const [c1, c2] = BASE_COLOURS[style];
              const base: Piece = { ...part("mouth", 0), kind: "base", role: "face", name: `${style[0].toUpperCase()}${style.slice(1)} face`, w: 3.4, h: 3.8, anchor: "face", dy: -0.3, beh: [], params: { style, color: c1, color2: c2 } };
              const z = Math.min(0, ...pieces.map((p) => p.z)) - 1;
              setPieces((ps) => [...ps.filter((p) => p.kind !== "base"), { ...base, z }]);
            }}
          >
            <option value="">Choose…</option>
            {BASES.map((b) => (
              <option key={b} value={b}>
                {b === "flower" ? "Sunflower" : b[0].toUpperCase() + b.slice(1)}
              </option>
            ))}
          </select>
        </label>
        <div className="row" role="group" aria-label="Face parts">
          <button
            type="button"
            onClick={() => {
              const z = top();
              const list = [part("brow", z, { name: "Left eyebrow" }), part("brow", z + 1, { anchor: "right-brow", flip: true, name: "Right eyebrow" }), part("eye", z + 2, { name: "Left eye" }), part("eye", z + 3, { anchor: "right-eye", flip: true, name: "Right eye" }), part("nose", z + 4), part("mouth", z + 5)];
              add(list, list[4]);
              toast("Full face kit added. Click any part to change its style and colors.", "ok");
            }}
          >
            Full face kit
          </button>
          <button type="button" onClick={() => pair("eye", "eye")}>
            Pair of eyes
          </button>
          <button type="button" onClick={() => pair("brow", "eyebrow")}>
            Pair of eyebrows
          </button>
          <button type="button" onClick={() => pair("ear", "ear")}>
            Pair of ears
          </button>
          <button type="button" onClick={() => add([part("eye", top())], part("eye", 0))}>
            One eye
          </button>
          <button type="button" onClick={() => add([part("nose", top())], part("nose", 0))}>
            Nose
          </button>
          <button type="button" onClick={() => add([part("mouth", top())], part("mouth", 0))}>
            Mouth
          </button>
        </div>
        <div className="row" role="group" aria-label="Test dummy skin">
          {SKINS.map((c) => (
            <button key={c} type="button" className="swatch" aria-label={c} aria-pressed={skin === c} style={{ background: c }} onClick={() => setSkin(c)} />
          ))}
        </div>
        <label>
          <input type="checkbox" checked={blank} onChange={(e) => setBlank(e.target.checked)} /> Blank face (hide the dummy&apos;s eyes and mouth)
        </label>
      </aside>
      <div className="stage">
        <div className="square-stage">
          <canvas
            id="mmCanvas"
            ref={canvas}
            width={720}
            height={720}
            onPointerDown={(e) => {
              const p = canvasPoint(e.currentTarget, e);
              const u = toUnits(REST_FRAME, [p.x, p.y]);
              const hit = [...pieces]
                .sort((a, b) => b.z - a.z)
                .find((q) => {
                  const a = ANCHORS[q.anchor].at;
                  return Math.abs(u[0] - a[0] - q.dx) <= Math.max(0.1, q.w) / 2 && Math.abs(u[1] - a[1] - q.dy) <= Math.max(0.1, q.h) / 2;
                });
              setSel(hit?.id ?? null);
              if (hit) {
                drag.current = { id: hit.id, last: u };
                e.currentTarget.setPointerCapture(e.pointerId);
              }
            }}
            onPointerMove={(e) => {
              const d = drag.current;
              if (!d) return;
              const p = canvasPoint(e.currentTarget, e);
              const u = toUnits(REST_FRAME, [p.x, p.y]);
              setPieces((ps) => ps.map((q) => (q.id === d.id ? { ...q, dx: q.dx + u[0] - d.last[0], dy: q.dy + u[1] - d.last[1] } : q)));
              d.last = u;
            }}
            onPointerUp={() => {
              const d = drag.current;
              drag.current = null;
              if (d) setPieces((ps) => ps.map((q) => (q.id === d.id ? { ...q, ...snapPiece(q) } : q)));
            }}
          />
        </div>
        {!program && (
          <button type="button" className="primary camera-button" disabled={camera === "starting"} onClick={() => (camera === "on" ? stopCamera() : void startCamera())}>
            {camera === "off" ? "Try on my face (camera)" : camera === "starting" ? "Starting camera…" : "Stop camera"}
          </button>
        )}
        <div className="zoombar" role="group" aria-label="Test the reactions">
          {BUTTONS.map(([t, label, k]) => (
            <button key={t} type="button" title={`${label} (${k.toUpperCase()})`} onClick={() => fire(t)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      <aside className="panel">
        <h3>Pieces (front to back)</h3>
        {pieces.length === 0 ? (
          <p className="hint">Nothing yet. Pick a blank face, then add hair and face parts from the left.</p>
        ) : (
          <ul className="pieces">
            {[...pieces]
              .sort((a, b) => b.z - a.z)
              .map((p) => (
                <li key={p.id}>
                  <button type="button" aria-pressed={p.id === sel} onClick={() => setSel(p.id)}>
                    {p.name} · {ANCHORS[p.anchor].label.split(" (")[0]} · {p.beh.length}
                  </button>
                </li>
              ))}
          </ul>
        )}
        {selected && (
          <section aria-label="Selected piece">
            {(
              [
                ["Size (keeps its shape)", "size", 0.1, 8],
                ["Left ⟷ Right", "dx", -4, 4],
                ["Up ⟷ Down", "dy", -4, 4],
                ["Tilt", "rot", -180, 180],
              ] as const
            ).map(([label, key, min, max]) => (
              <label key={key} className="range">
                <span>{label}</span>
                <input
                  type="range"
                  min={min}
                  max={max}
                  step={key === "rot" ? 1 : 0.01}
                  value={key === "size" ? selected.w : selected[key]}
                  onChange={(e) => {
                    const v = Number(e.target.value);
                    if (key === "size") update(selected.id, { w: v, h: (selected.h / selected.w) * v });
                    else update(selected.id, { [key]: v });
                  }}
                />
              </label>
            ))}
            <div className="row">
              <button type="button" onClick={() => update(selected.id, { flip: !selected.flip })}>
                Flip
              </button>
              <button
                type="button"
                onClick={() => {
                  const copy = mirrorCopy(selected, seed());
                  if (!copy) return toast("This piece is in the middle, so there is no other side.", "err");
                  add([{ ...copy, id: uid(), z: top() }], copy);
                  toast("Copied to the other side (wink actions are swapped for you).", "ok");
                }}
              >
                Copy to other side
              </button>
              <button
                type="button"
                onClick={() => {
                  setPieces((ps) => ps.filter((p) => p.id !== selected.id));
                  setSel(null);
                }}
              >
                Delete
              </button>
            </div>
          </section>
        )}
        <label className="range">
          <span>Name</span>
          <input type="text" maxLength={60} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        {program && bridge && (
          <button type="button" className="primary" onClick={() => void handOver()}>
            Use as my face filter in the Cam
          </button>
        )}
        <button type="button" className="save" disabled={saving} onClick={() => void save()}>
          Save to my library
        </button>
      </aside>
    </div>
  );
}
