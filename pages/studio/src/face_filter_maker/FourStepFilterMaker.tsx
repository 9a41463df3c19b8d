import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import type { Content } from "../shell/content";
import type { DrawerRequest } from "../library/Drawer";
import type { Library } from "../library/library";
import { droppedOf, sortDroppedFiles, type Dropped } from "../shell/drop_rules";
import { pictureFailure } from "../shell/picture_failure";
import { FaceBridge, KitStore, loadImage, message, onSquare, placed, square, type CM, type Picture } from "../face_engine/face_bridge";
import { IDENTITY, isIdentity, keptAfter, saveWords, type SavedFilter, type StateName, type Xf } from "../face_engine/face_filters";
import { autoSize, copyPoints, HEAD, MODEL, type Pt } from "../face_engine/face_points";
import { carryEdits, clampXf, dab, fitToFace, scaleAroundHead, snapToHead, strokeDabs, visibleBoxOf, type FoundFace } from "./face_maker_lib";
import { composeStates, dragNudges, partBoxes, pickPart, START_NUDGES, wheelSize, type Chosen, type Nudges, type PartBox, type PartCat, type Shown } from "./face_parts";
import { kitMeasures, missingPicturesText, partStateName, shelfLabel, type KitMeasures, type KitPart } from "../avatar_maker/kits";
import { PICTURE_WAIT_MS, picturesInTime } from "../shell/picture";
import { removeBackground } from "./face_maker_lib";
import { toast, toastTaken } from "../shell/toast";
import { useDropTarget } from "../shell/drop_target";
import { useSecondClick } from "../shell/second_click";
import { canvasPoint, cutText } from "../shell/util";
import { useIncoming } from "../shell/incoming";
import { pinchView, STEP, wheelFactor, zoomAround, type View } from "../prop_maker/placement";
import { useStageView, ZoomBar } from "../prop_maker/stage_view";
import type { Held } from "../shell/same_work";

const STEPS = ["Pick a picture", "Remove the background", "Put it on the face", "Save"];
const PART_TYPE: Record<PartCat, string> = { eyes: "eye", mouth: "mouth", nose: "nose", ears: "ear" };
/** The picture a shelf shows of a kit part: eyes open, mouth closed. */
const shelfFile = (cat: PartCat, style: string) => `${PART_TYPE[cat]}-${style}-${{ eyes: "open", mouth: "closed", nose: "base", ears: "base" }[cat]}.webp`;
const NONE: Chosen = { eyes: null, mouth: null, nose: null, ears: null };
const UNDO = 15;

export interface FourStepFilterMakerProps {
  bridge: FaceBridge;
  library: Library;
  content: Content;
  kits: KitStore;
  incoming: Dropped | null;
  openDrawer(request: DrawerRequest | null): void;
  showing: boolean;
}


/** A file's name without its ending. */
const stemOf = (file: string) => file.replace(/\.[^.]+$/, "");

export function FourStepFilterMaker({ bridge, library, content, kits, incoming, openDrawer, showing }: FourStepFilterMakerProps) {
  const cm = bridge.cm;
  const canvas = useRef<HTMLCanvasElement>(null);
  const preview = useRef<HTMLCanvasElement>(null);
  const [step, setStepRaw] = useState(1);
  const [, bump] = useState(0);
  const refresh = useCallback(() => bump((n) => n + 1), []);
  const picked = useRef<ImageData | null>(null);
  /** The filter's other pictures as they were when the screen started on it (an opened filter's). */
  const pickedStates = useRef<{ state: Exclude<StateName, "open">; pixels: ImageData }[]>([]);
  const undo = useRef<ImageData[]>([]);
  const found = useRef<FoundFace | null>(null);
  const [tool, setTool] = useState<"none" | "erase" | "restore">("none");
  const [strength, setStrength] = useState(30);
  const [radius, setRadius] = useState(40);
  const stage = useRef<HTMLDivElement>(null);
  const sv = useStageView(stage, () => (cm.open ? { w: 1024, h: 1024 } : null));
  // Space held: the primary button moves the view in every step.
  const { view, setView, fit, zoomStep, spaceMove } = sv;
  const [measures, setMeasures] = useState<KitMeasures | null>(null);
  const [chosen, setChosen] = useState<Chosen>(NONE);
  const [nudges, setNudges] = useState<Nudges>(START_NUDGES);
  const [shown, setShown] = useState<Shown>({ eyes: "open", mouth: "closed" });
  const [name, setName] = useState("");
  const [status, setStatus] = useState("");
  const [saving, setSaving] = useState(false);
  const [box, setBox] = useState<SavedFilter[] | null>(null);
  const clearClick = useSecondClick(3000);
  const deleteClick = useSecondClick<string>(3000);
  const partPics = useRef(new Map<string, HTMLCanvasElement>());
  const drag = useRef<{ kind: "move" | "brush" | "part"; last: Pt; box?: PartBox } | null>(null);

  const setStep = useCallback(
    (n: number) => {
      if (n > 1 && !cm.open) {
        toast("Pick a picture first.", "err");
        return setStepRaw(1);
      }
      setStepRaw(n);
    },
    [cm],
  );

  // --- pictures ---

  /**
   * The screen starts over on the picture now in `cm`: nothing to undo, no parts, its name, and no
   * status, which spoke of the work before.
   */
  const startOn = useCallback(
    (pic: HTMLCanvasElement | null) => {
      picked.current = pic && pic.getContext("2d")!.getImageData(0, 0, 1024, 1024);
      pickedStates.current = [];
      for (const state of ["closed", "smiling", "mouthOpen"] as const) {
        const other = pic && cm[state];
        if (other && other.width === 1024 && other.height === 1024) pickedStates.current.push({ state, pixels: other.getContext("2d")!.getImageData(0, 0, 1024, 1024) });
      }
      undo.current = [];
      found.current = null;
      setChosen(NONE);
      setNudges(START_NUDGES);
      setName(cm.name);
      setStatus("");
    },
    [cm],
  );

  const usePicture = useCallback(
    /**
     * `pictureName` is the picture's own name: a file's name without its ending, or a prop's name;
     * `refusal` the words about dropped files left out; `asked` the work at the click (another
     * picture picked or a filter opened while this one was read is the work then, and stays).
     */
    async (blob: Blob, pictureName: string, refusal: string | null = null, asked: Held = bridge.work.pick()) => {
      let img: HTMLCanvasElement;
      try {
        img = await loadImage(blob);
      } catch (e) {
        return toast(pictureFailure(e, "We could not read that picture. Try another one."), "err");
      }
      if (!asked.same()) return;
      const pic = onSquare(img);
      bridge.reset();
      cm.open = pic;
      cm.name = cutText(pictureName, 60);
      cm.pts = copyPoints(MODEL);
      cm.size = autoSize(MODEL);
      startOn(pic);
      toastTaken("Picture ready. Click Next.", "ok", refusal);
      setStepRaw(2);
      const held = bridge.work.hold();
      const face = await bridge.finder.detect(pic);
      // Another picture picked or cleared meanwhile: this face is not in it.
      if (held.same()) found.current = face ? { leftEye: face.points.leftEye, rightEye: face.points.rightEye, chin: face.points.chin } : null;
    },
    [bridge, cm, startOn],
  );

  const takeFiles = (files: File[]) => {
    const sorted = sortDroppedFiles(files);
    if (sorted.accepted.length === 0) return toast(sorted.message, "err");
    const { files: [first], refusal } = droppedOf(sorted);
    void usePicture(first, stemOf(first.name), refusal);
  };

  const drop = useDropTarget({ onFiles: takeFiles });

  useIncoming(incoming, ({ files: [file], refusal }) => {
    if (file) void usePicture(file, stemOf(file.name), refusal);
  });

  // An avatar handed over by the drawn-face maker opens at step 4.
  useEffect(() => {
    if (!showing || bridge.handover !== "avatar") return;
    bridge.handover = null;
    startOn(cm.open!);
    setStatus("Your avatar is ready. Give it a name and save it.");
    setStepRaw(4);
  }, [showing, bridge, cm, startOn]);

  // --- kits ---

  useEffect(() => {
    if (!showing || step !== 4 || measures) return;
    let live = true;
    void (async () => {
      if (await content.ensureKit()) kits.retry();
      const list = await kits.list();
      const loaded = [];
      for (const k of list) {
        const kit = await kits.kit(k.kit);
        if (kit) loaded.push({ key: k.kit, kit });
      }
      if (live) setMeasures(kitMeasures(loaded));
    })();
    return () => {
      live = false;
    };
  }, [showing, step, measures, content, kits]);

  const pictureOf = useCallback(
    (part: KitPart, cat: PartCat, state: string): HTMLCanvasElement | null => {
      const type = PART_TYPE[cat];
      const file = `${type}-${part.style}-${state}.webp`;
      const key = `${part.kit}/${file}`;
      const have = partPics.current.get(key);
      if (have) return have;
      void kits.picture(part.kit, file).then((img) => {
        if (img && !partPics.current.has(key)) {
          partPics.current.set(key, img);
          refresh();
        }
      });
      return null;
    },
    [kits, refresh],
  );

  /** Draws the chosen parts (in saved-picture pixels) for one eye and mouth state. */
  const drawParts = useCallback(
    (g: CanvasRenderingContext2D, boxes: PartBox[], state: Shown) => {
      for (const b of boxes) {
        const part = chosen[b.cat]!;
        const st = b.cat === "eyes" ? state.eyes : b.cat === "mouth" ? state.mouth : "base";
        const img = pictureOf(part, b.cat, st);
        if (!img) continue; // not loaded (yet): skipped
        g.save();
        g.translate(b.x, b.y);
        g.rotate(b.angle);
        if (b.flip) g.scale(-1, 1);
        g.drawImage(img, -b.w / 2, -b.w / 2, b.w, b.w);
        g.restore();
      }
    },
    [chosen, pictureOf],
  );

  const boxes = cm.open ? partBoxes(cm.pts, chosen, nudges) : [];

  // --- drawing the stage ---

  useEffect(() => {
    const c = canvas.current;
    if (!c) return;
    const g = c.getContext("2d")!;
    g.clearRect(0, 0, 1024, 1024);
    if (!cm.open) return;
    if (step <= 2) {
      g.drawImage(cm.open, 0, 0);
      return;
    }
    g.drawImage(placed(cm.open, { ...cm, faceOnly: false }), 0, 0);
    if (step === 3) {
      g.save();
      g.strokeStyle = "#e0457b";
      g.lineWidth = 4;
      g.setLineDash([16, 12]);
      g.beginPath();
      for (let i = 0; i <= 64; i++) {
        const a = (i / 64) * Math.PI * 2;
        const x = HEAD.cx + HEAD.rx * Math.cos(a);
        const y = HEAD.cy + HEAD.ry * Math.sin(a);
        if (i === 0) g.moveTo(x, y);
        else g.lineTo(x, y);
      }
      g.stroke();
      g.setLineDash([]);
      g.fillStyle = "#e0457b";
      for (const e of [MODEL.leftEye, MODEL.rightEye]) {
        g.beginPath();
        g.arc(e[0], e[1], 12, 0, Math.PI * 2);
        g.fill();
      }
      g.beginPath();
      g.moveTo(512, 500);
      g.lineTo(512, MODEL.nose[1]);
      g.moveTo(MODEL.mouthLeft[0], MODEL.mouth[1]);
      g.lineTo(MODEL.mouthRight[0], MODEL.mouth[1]);
      g.stroke();
      g.restore();
    } else {
      // The saved picture itself, with its parts and without the rings.
      const p = preview.current?.getContext("2d");
      if (p) {
        p.clearRect(0, 0, 256, 256);
        p.drawImage(compose(cm.open, { eyes: "open", mouth: "closed" }), 0, 0, 256, 256);
      }
      drawParts(g, boxes, shown);
      g.save();
      g.strokeStyle = "rgba(23,109,100,0.8)";
      g.lineWidth = 3;
      g.setLineDash([10, 8]);
      for (const b of boxes) {
        g.beginPath();
        g.arc(b.x, b.y, Math.max(b.w / 2, 30), 0, Math.PI * 2);
        g.stroke();
      }
      g.restore();
    }
  });

  // --- step 2: background and brushes ---

  /**
   * Every edit of this step reaches the filter's other pictures too: the ground taken from the worn
   * picture would otherwise come back at every blink, smile and word.
   */
  const carry = () => {
    const untouched = picked.current;
    if (!cm.open || !untouched || pickedStates.current.length === 0) return;
    const edited = cm.open.getContext("2d")!.getImageData(0, 0, 1024, 1024);
    for (const { state, pixels } of pickedStates.current) {
      const g = cm[state]?.getContext("2d");
      if (!g) continue;
      const out = g.createImageData(1024, 1024);
      carryEdits(untouched, edited, pixels, out);
      g.putImageData(out, 0, 0);
    }
  };

  const snapshot = () => {
    const snap = cm.open!.getContext("2d")!.getImageData(0, 0, 1024, 1024);
    undo.current.push(snap);
    if (undo.current.length > UNDO) undo.current.shift();
  };

  const remove = () => {
    if (!cm.open) return;
    const g = cm.open.getContext("2d")!;
    const data = g.getImageData(0, 0, 1024, 1024);
    const before = new ImageData(new Uint8ClampedArray(data.data), 1024, 1024);
    const r = removeBackground(data, strength);
    if (r.changed) {
      undo.current.push(before);
      if (undo.current.length > UNDO) undo.current.shift();
      g.putImageData(data, 0, 0);
      carry();
    }
    toast(r.message, r.changed && r.share >= 0.03 && r.share <= 0.97 ? "ok" : r.changed ? "err" : "ok");
    refresh();
  };

  const brushAt = (from: Pt, to: Pt) => {
    const g = cm.open!.getContext("2d")!;
    const data = g.getImageData(0, 0, 1024, 1024);
    for (const [x, y] of strokeDabs(from, to, radius)) dab(data, picked.current!, x, y, radius, tool === "erase" ? "erase" : "restore");
    g.putImageData(data, 0, 0);
    refresh();
  };

  // --- step 3: placement ---

  const pictureBox = () => visibleBoxOf(cm.open!.getContext("2d")!.getImageData(0, 0, 1024, 1024), 2);

  const setXf = (xf: typeof cm.xf) => {
    cm.xf = clampXf(xf);
    refresh();
  };

  const fitFace = () => {
    if (!cm.open) return;
    const { xf, byFace } = fitToFace(found.current, pictureBox());
    cm.xf = xf;
    cm.pts = copyPoints(MODEL);
    cm.size = autoSize(MODEL);
    toast(
      byFace ? "Fitted to the face in your picture. Check it looks right, and nudge it if you like." : "Fitted to the head. Move it, or use Expand and Shrink, if it is not quite right.",
      "ok",
    );
    refresh();
  };

  // --- pointer ---

  /** The stage's own pixels of a pointer. */
  const stagePoint = (e: { clientX: number; clientY: number }) => {
    const r = stage.current!.getBoundingClientRect();
    return { x: e.clientX - r.left - stage.current!.clientLeft, y: e.clientY - r.top - stage.current!.clientTop };
  };
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pan = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const pinch = useRef<{ view: View; d0: number; m0: { x: number; y: number } } | null>(null);
  const two = () => {
    const [a, b] = [...pointers.current.values()];
    return { d: Math.hypot(a.x - b.x, a.y - b.y), m: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  };

  const onDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (!cm.open) return;
    pointers.current.set(e.pointerId, stagePoint(e));
    if (pointers.current.size === 2) {
      // A second finger: what the first one did so far is kept, and the two zoom and move the view.
      onUp();
      pan.current = null;
      const { d, m } = two();
      pinch.current = { view, d0: d, m0: m };
      e.currentTarget.setPointerCapture(e.pointerId);
      return;
    }
    if (pointers.current.size > 2) return;
    const p = canvasPoint(e.currentTarget, e);
    const q: Pt = [p.x, p.y];
    const viewOnly = e.button === 1 || spaceMove;
    if (e.button !== 0 && e.button !== 1) return;
    if (viewOnly) {
      if (e.button === 1) e.preventDefault();
    } else if (step === 2 && tool !== "none") {
      snapshot();
      drag.current = { kind: "brush", last: q };
      brushAt(q, q);
    } else if (step === 3) drag.current = { kind: "move", last: q };
    else if (step === 4) {
      const b = pickPart(boxes, q);
      if (b) drag.current = { kind: "part", last: q, box: b };
    }
    // Nothing else to drag: the view moves.
    if (!drag.current) pan.current = { x: e.clientX, y: e.clientY, ox: view.ox, oy: view.oy };
    e.currentTarget.setPointerCapture(e.pointerId);
  };
  const onMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (pointers.current.has(e.pointerId)) pointers.current.set(e.pointerId, stagePoint(e));
    if (pinch.current && pointers.current.size >= 2) {
      const { d, m } = two();
      const pv = pinch.current;
      return setView(pinchView(pv.view, pv.d0, d, pv.m0, m));
    }
    if (pan.current) return setView({ ...view, ox: pan.current.ox + e.clientX - pan.current.x, oy: pan.current.oy + e.clientY - pan.current.y });
    const d = drag.current;
    if (!d) return;
    const p = canvasPoint(e.currentTarget, e);
    const q: Pt = [p.x, p.y];
    if (d.kind === "brush") brushAt(d.last, q);
    else if (d.kind === "move") setXf({ ...cm.xf, x: cm.xf.x + q[0] - d.last[0], y: cm.xf.y + q[1] - d.last[1] });
    else if (d.box) setNudges((n) => dragNudges(n, d.box!, cm.pts, q[0] - d.last[0], q[1] - d.last[1]));
    d.last = q;
  };
  const onUp = (e?: React.PointerEvent<HTMLCanvasElement>) => {
    if (e) pointers.current.delete(e.pointerId);
    if (pointers.current.size < 2) pinch.current = null;
    pan.current = null;
    const d = drag.current;
    drag.current = null;
    if (d?.kind === "move") setXf(snapToHead(cm.xf, pictureBox()));
    if (d?.kind === "brush") carry();
  };

  // The wheel over a part in step 4 resizes it; anywhere else it zooms around the pointer.
  // Listened to directly, so that the page does not scroll.
  const wheel = useRef<(e: WheelEvent) => void>(() => {});
  wheel.current = (e) => {
    if (!cm.open || !canvas.current) return;
    e.preventDefault();
    if (step === 4) {
      const p = canvasPoint(canvas.current, e);
      const b = pickPart(boxes, [p.x, p.y]);
      if (b) return setNudges((n) => wheelSize(n, b.cat, e.deltaY));
    }
    const p = stagePoint(e);
    setView(zoomAround(view, wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey), p.x, p.y));
  };
  useEffect(() => {
    const st = stage.current!;
    const on = (e: WheelEvent) => wheel.current(e);
    st.addEventListener("wheel", on, { passive: false });
    return () => st.removeEventListener("wheel", on);
  }, []);

  // A fitted picture stays fitted when the window or the stage changes size (and when the tab shows).
  useEffect(() => {
    const st = stage.current!;
    const watch = new ResizeObserver(() => sv.fitted.current && fit());
    watch.observe(st);
    return () => watch.disconnect();
  }, [fit, sv.fitted]);
  // A new picture is shown whole.
  useEffect(() => {
    if (cm.open) fit();
  }, [cm.open, fit]);


  // --- saving ---

  const compose = (plain: Picture, state: Shown, xf: Xf = cm.xf): Picture => {
    const c = square();
    const g = c.getContext("2d")!;
    g.drawImage(plain, 0, 0);
    // The parts are placed on the saved picture; drawn here through the inverse of the placement.
    const { x, y, s, r } = xf;
    g.translate(512, 512);
    g.scale(1 / s, 1 / s);
    g.rotate((-r * Math.PI) / 180);
    g.translate(-512 - x, -512 - y);
    drawParts(g, boxes, state);
    return c;
  };

  const busy = useRef(false);
  const save = async () => {
    if (busy.current || !cm.open) return;
    const [lx, ly] = cm.pts.leftEye;
    const [rx, ry] = cm.pts.rightEye;
    if (Math.hypot(rx - lx, ry - ly) < 2) return toast("The two eye points are on top of each other. Put them on the two eyes, then save.", "err");
    busy.current = true;
    setSaving(true);
    // What is saved is the filter as it is at this click; the screen may be cleared or given
    // another picture while the part pictures load and the files are written.
    cm.name = name.trim() || "My face filter";
    const held = bridge.work.hold();
    const shot = bridge.snapshot();
    const parts = chosen;
    // The save's turn is taken at the click: a delete clicked while the part pictures load comes after it.
    /** Why the filter was not saved: part pictures that did not come. */
    let unmade: string | null = null;
    const prepare = async (asked: CM): Promise<CM | null> => {
      // Every state's part pictures are in hand before the pictures are composed, or nothing is
      // saved: a part left out would be a blink without eyes.
      const need = new Map<string, { kit: string; file: string; words: string }>();
      for (const cat of ["eyes", "mouth", "nose", "ears"] as PartCat[]) {
        const part = parts[cat];
        if (!part) continue;
        const states = cat === "eyes" ? ["open", "closed"] : cat === "mouth" ? ["closed", "smiling", "open"] : ["base"];
        for (const st of states) {
          const file = `${PART_TYPE[cat]}-${part.style}-${st}.webp`;
          const label = `${shelfLabel(null, cat)[1]}: ${part.name}`;
          need.set(`${part.kit}/${file}`, { kit: part.kit, file, words: partStateName(label, cat, st) });
        }
      }
      // One that has not come is let go: the next save asks for it again.
      const { got, missing } = await picturesInTime(
        [...need].map(([key, n]) => [key, kits.picture(n.kit, n.file)]),
        PICTURE_WAIT_MS,
        (p) => kits.letGo(p),
      );
      for (const [key, img] of got) partPics.current.set(key, img);
      if (missing.length > 0) {
        unmade = `Could not save the face filter: ${missingPicturesText(missing.map((key) => need.get(key)!.words))}`;
        return null;
      }
      // Without parts the filter's own state pictures are saved as they are; parts are drawn over
      // the plain picture and over its own states.
      const anyPart = !!(parts.eyes || parts.mouth || parts.nose || parts.ears);
      return anyPart ? { ...asked, ...composeStates(parts, asked.open!, asked, (p, shown) => compose(p, shown, asked.xf)) } : asked;
    };
    try {
      const r = await bridge.save(shot, prepare);
      // Only the same filter saves over these files next time; a cleared or new one is another.
      const same = held.same();
      if (unmade) {
        if (same) setStatus(unmade);
        return toast(unmade, "err");
      }
      if (same) {
        const kept = keptAfter(r, { rel: cm.rel, name: cm.relName });
        cm.rel = kept.rel;
        cm.relName = kept.name;
      }
      const words = saveWords(r, { wear: "renamed" });
      if (words) {
        if (same) setStatus(words.status);
        toast(words.toast, words.kind);
      }
    } finally {
      busy.current = false;
      setSaving(false);
      refresh();
    }
  };

  // --- saved filters box ---

  const openBox = async () => setBox(await bridge.list());

  const openSaved = async (f: SavedFilter) => {
    let opened: { notes: string[] } | null;
    try {
      // A picture picked or another filter opened while this one was read is the work now.
      opened = await bridge.open(f);
      if (!opened) return;
    } catch (e) {
      return toast(`Could not open that face filter: ${message(e)}`, "err");
    }
    startOn(cm.open!);
    setBox(null);
    toast(["Opened.", ...opened.notes, "Check it sits on the head, then save."].join(" "), "ok");
    setStepRaw(3);
  };

  const deleteSaved = async (f: SavedFilter) => {
    if (!deleteClick.second(f.rel)) return;
    const r = await bridge.remove(f.rel);
    if (!r.ok) return toast(r.message, "err");
    // A save that ended while the delete waited gave the maker this path, maybe in other letter case.
    if (cm.rel.toLowerCase() === f.rel.toLowerCase()) clearAll(false);
    toast(r.message, "ok");
    setBox(await bridge.list());
  };

  const clearAll = (say = true) => {
    bridge.reset();
    startOn(null);
    setStepRaw(1);
    if (say) toast("Cleared. Pick a new picture.", "ok");
  };

  const choose = (cat: PartCat, part: KitPart | null) => {
    setChosen((c) => ({ ...c, [cat]: part }));
  };

  const tryIt = (s: Shown) => {
    setShown(s);
    setTimeout(() => setShown({ eyes: "open", mouth: "closed" }), 1200);
  };

  return (
    <div className="maker facesimple">
      <aside className="panel">
        <p className="notice">For classroom teaching only. Use your own drawings or our pictures. No photos of real people.</p>
        <h2>Make a face filter</h2>
        <p className="hint">Four easy steps. Nothing shows on your class picture until you save it and click it in Props.</p>
        <div className="row" role="group" aria-label="Steps">
          {STEPS.map((s, i) => (
            <button key={s} type="button" aria-pressed={step === i + 1} disabled={i > 0 && !cm.open} onClick={() => setStep(i + 1)} title={s}>
              {i + 1}
            </button>
          ))}
        </div>
        <p className="stepline">
          Step {step} of 4: {STEPS[step - 1]}
        </p>
        {step === 1 && (
          <>
            <p className="hint">Use your own drawing, or one of our pictures. A drawing of a face, an animal, a character, a hat or glasses all work.</p>
            <label className="filebtn">
              Choose a picture…
              <input id="fsFile" type="file" accept="image/png,image/jpeg,image/webp" onChange={(e) => takeFiles([...(e.target.files ?? [])])} />
            </label>
            <p className="hint">Or drag a picture here, or paste one with Ctrl+V.</p>
            <button
              type="button"
              onClick={() =>
                openDrawer({
                  kind: "prop",
                  title: "My props",
                  openLabel: "Use for my face filter",
                  onOpen: (item) => {
                    openDrawer(null);
                    const asked = bridge.work.pick();
                    void library.store
                      .read(item.path ?? "")
                      .then((b) => usePicture(b, item.name ?? "My picture", null, asked))
                      .catch(() => toast("We could not read that picture. Try another one.", "err"));
                  },
                })
              }
            >
              Use a picture from my Prop Maker…
            </button>
            <button type="button" onClick={() => void openBox()}>
              Open one of my face filters…
            </button>
          </>
        )}
        {step === 2 && (
          <>
            <p className="hint">One click takes away a plain background. Then rub out anything left over with the small brush.</p>
            <button type="button" className="primary" onClick={remove}>
              Remove the background
            </button>
            <Range label="How much to remove" min={5} max={100} value={strength} onChange={setStrength} hint="Move right if some background is left. Move left if too much of your picture went." />
            <div className="row" role="group" aria-label="Brushes">
              <button type="button" aria-pressed={tool === "erase"} onClick={() => setTool(tool === "erase" ? "none" : "erase")}>
                Erase
              </button>
              <button type="button" aria-pressed={tool === "restore"} onClick={() => setTool(tool === "restore" ? "none" : "restore")}>
                Bring back
              </button>
            </div>
            <Range label="Brush size" min={6} max={160} value={radius} onChange={setRadius} />
            <p className="hint">Pick Erase or Bring back, then paint on the picture. Turn the mouse wheel to zoom in for small spots.</p>
            <div className="row">
              <button
                type="button"
                disabled={undo.current.length === 0}
                onClick={() => {
                  const snap = undo.current.pop();
                  if (snap) cm.open!.getContext("2d")!.putImageData(snap, 0, 0);
                  carry();
                  refresh();
                }}
              >
                Undo
              </button>
              <button
                type="button"
                onClick={() => {
                  if (picked.current) cm.open!.getContext("2d")!.putImageData(picked.current, 0, 0);
                  carry();
                  undo.current = [];
                  refresh();
                }}
              >
                Start this step again
              </button>
            </div>
            <p className="hint">Your picture has no plain background? Skip this step.</p>
          </>
        )}
        {step === 3 && (
          <>
            <p className="hint">The dotted head is where a face goes. Move your picture until it sits on the head.</p>
            <button type="button" className="primary" title="Snap the picture onto the dotted head" onClick={fitFace}>
              Fit to face
            </button>
            <div className="row">
              <button type="button" onClick={() => setXf(scaleAroundHead(cm.xf, 1 / 1.25))}>
                Shrink
              </button>
              <button type="button" onClick={() => setXf(scaleAroundHead(cm.xf, 1.25))}>
                Expand
              </button>
              <button type="button" onClick={() => zoomStep(1 / STEP)}>
                Zoom out
              </button>
              <button type="button" onClick={() => zoomStep(STEP)}>
                Zoom in
              </button>
            </div>
            <Range label="Picture size" min={10} max={400} value={Math.round(cm.xf.s * 100)} suffix="%" onChange={(v) => setXf({ ...cm.xf, s: v / 100 })} />
            <Range label="Turn" min={-180} max={180} value={Math.round(cm.xf.r)} onChange={(v) => setXf({ ...cm.xf, r: v })} />
            <button type="button" disabled={isIdentity(cm.xf)} onClick={() => setXf({ ...IDENTITY })}>
              Put it back
            </button>
          </>
        )}
        {step === 4 && (
          <>
            <p className="hint">Give it a name. It goes into Props › My face filters.</p>
            <figure className="saved-preview">
              <canvas id="fsPreview" ref={preview} width={256} height={256} className="checker" />
              <figcaption>This is what is saved</figcaption>
            </figure>
            <h3>Make it blink, smile and talk</h3>
            <p className="hint">
              A picture cannot move by itself. Add cartoon eyes and a mouth: on your class picture they blink, smile and open with yours. You can also add a nose and ears.
            </p>
            {(
              [
                ["eyes", "Eyes"],
                ["mouth", "Mouth"],
                ["nose", "Nose"],
                ["ears", "Ears"],
              ] as const
            ).map(([cat, label]) => (
              <div key={cat} className="range">
                <span>{label}</span>
                <div className="strip shelf" role="group" aria-label={label}>
                  <button type="button" className={`tile${chosen[cat] ? "" : " on"}`} aria-pressed={!chosen[cat]} onClick={() => choose(cat, null)}>
                    <span>None</span>
                  </button>
                  {measures?.[cat].map((p) => {
                    const on = chosen[cat]?.kit === p.kit && chosen[cat]?.style === p.style;
                    return (
                      <button key={`${p.kit}/${p.style}`} type="button" className={`tile${on ? " on" : ""}`} aria-pressed={on} aria-label={p.name} title={p.name} onClick={() => choose(cat, p)}>
                        <img src={`${kits.folder}${encodeURIComponent(p.kit)}/${encodeURIComponent(shelfFile(cat, p.style))}`} alt="" width={56} height={56} />
                      </button>
                    );
                  })}
                </div>
              </div>
            ))}
            <Range label="Eye size" min={40} max={300} suffix="%" value={Math.round(nudges.eyeSize * 100)} onChange={(v) => setNudges({ ...nudges, eyeSize: v / 100 })} />
            <Range label="Mouth size" min={40} max={300} suffix="%" value={Math.round(nudges.mouthSize * 100)} onChange={(v) => setNudges({ ...nudges, mouthSize: v / 100 })} />
            <Range label="Nose size" min={40} max={300} suffix="%" value={Math.round(nudges.noseSize * 100)} onChange={(v) => setNudges({ ...nudges, noseSize: v / 100 })} />
            <Range label="Ear size" min={40} max={300} suffix="%" value={Math.round(nudges.earSize * 100)} onChange={(v) => setNudges({ ...nudges, earSize: v / 100 })} />
            <Range label="Mouth up or down" min={-150} max={150} suffix="%" value={Math.round(nudges.mouthY * 100)} onChange={(v) => setNudges({ ...nudges, mouthY: v / 100 })} />
            <button type="button" onClick={() => setNudges(START_NUDGES)}>
              Put them all back
            </button>
            <div className="row" role="group" aria-label="Try it">
              <button type="button" onClick={() => tryIt({ eyes: "closed", mouth: "closed" })}>
                Blink
              </button>
              <button type="button" onClick={() => tryIt({ eyes: "open", mouth: "smiling" })}>
                Smile
              </button>
              <button type="button" onClick={() => tryIt({ eyes: "open", mouth: "open" })}>
                Open mouth
              </button>
            </div>
            <label className="range">
              <span>Name</span>
              <input type="text" maxLength={60} placeholder="e.g. Friendly dragon" value={name} onChange={(e) => setName(e.target.value)} />
            </label>
            <Range label="Size on your face" min={60} max={250} suffix="%" value={Math.round(cm.size * 100)} onChange={(v) => ((cm.size = v / 100), refresh())} />
            <button type="button" className="save" disabled={saving} onClick={() => void save()}>
              Save to My face filters
            </button>
            {status && <p className="status">{status}</p>}
          </>
        )}
        <div className="row">
          {step > 1 && (
            <button type="button" onClick={() => setStep(step - 1)}>
              Back
            </button>
          )}
          {step < 4 && !(step === 1 && !cm.open) && (
            <button type="button" className="primary" onClick={() => setStep(step + 1)}>
              Next
            </button>
          )}
        </div>
        {cm.open && (
          <button
            type="button"
            onClick={() => {
              if (clearClick.second(true)) clearAll();
            }}
          >
            {clearClick.armed ? "Click again to clear" : "Clear and start a new one"}
          </button>
        )}
      </aside>
      <div
        ref={stage}
        className={`stage${drop.over ? " dragover" : ""}`}
        {...drop.handlers}
      >
        <canvas
          id="fsCanvas"
          ref={canvas}
          width={1024}
          height={1024}
          className={`checker${spaceMove ? " grab" : ""}`}
          hidden={!cm.open}
          style={{ width: 1024, height: 1024, transformOrigin: "0 0", transform: `translate(${view.ox}px, ${view.oy}px) scale(${view.scale})` }}
          onPointerDown={onDown}
          onPointerMove={onMove}
          onPointerUp={onUp}
          onPointerCancel={onUp}
          onAuxClick={(e) => e.preventDefault()}
        />
        {!cm.open && <div className="hint">Drop your picture here</div>}
        {drop.panel}
        {cm.open && <ZoomBar v={sv} />}
      </div>
      {box && (
        <div id="fsBox" className="modal" role="dialog" aria-label="My face filters">
          <h2>My face filters</h2>
          {box.length === 0 ? (
            <p>Nothing saved yet.</p>
          ) : (
            <ul className="saved-filters">
              {box.map((f) => (
                <li key={f.rel}>
                  <button type="button" className="open-filter" onClick={() => void openSaved(f)}>
                    <img src={bridge.thumbAddress(f.rel)} alt="" width={64} height={64} crossOrigin="anonymous" />
                    <span>{f.name}</span>
                  </button>
                  <button type="button" onClick={() => void deleteSaved(f)}>
                    {deleteClick.armed === f.rel ? "Click again to delete" : "Delete"}
                  </button>
                </li>
              ))}
            </ul>
          )}
          <button type="button" onClick={() => setBox(null)}>
            Close
          </button>
        </div>
      )}
    </div>
  );
}

function Range(props: { label: string; min: number; max: number; value: number; onChange(v: number): void; hint?: string; suffix?: string }): ReactNode {
  return (
    <label className="range">
      <span>
        {props.label} <output>{props.value}{props.suffix ?? ""}</output>
      </span>
      <input type="range" min={props.min} max={props.max} value={props.value} onChange={(e) => props.onChange(Number(e.target.value))} />
      {props.hint && <small>{props.hint}</small>}
    </label>
  );
}
