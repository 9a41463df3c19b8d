import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import type { Content, StudioItem } from "../shell/content";
import { Thumb } from "../library/Drawer";
import {
  activations,
  ANCHORS,
  liveFace,
  liveTriggers,
  mirrorCopy,
  REST_FRAME,
  smooth,
  snapPiece,
  standardAnchors,
  toUnits,
  TRIGGERS,
  type Activation,
  type Anchors,
  type Frame,
  type Pt,
  type Trigger,
} from "../face_engine/face_engine";
import { startLiveCamera, stopLiveCamera, type LiveCamera } from "../face_engine/live_camera";
import { expressionScores } from "../../../shared/face/expression";
import { DUMMY_FRAME, renderScene, type Piece } from "./scene";
import { loadImage, newCM, pngBlob, square, type FaceBridge } from "../face_engine/face_bridge";
import type { FacePoints } from "../face_engine/face_points";
import { readProject } from "./mask_project";
import {
  addReaction,
  centreOf,
  changeStyle,
  constrainMove,
  coverFace,
  dragHandle,
  EFFECT_LABELS,
  HAIR_SWATCHES,
  handleAt,
  handles,
  hitPiece,
  KIND_ICONS,
  newPart,
  newSeed,
  PARTS,
  pictureFrom,
  piecesFrom,
  projectFile,
  REACTIONS,
  reanchor,
  ROLES,
  SKIN_SWATCHES,
  SWAPS,
  TRIGGER_LABELS,
  type Handle,
  type Kind,
} from "./mask_editor";
import { styleThumb, THUMB_H, THUMB_W } from "./style_thumbs";
import { toast } from "../shell/toast";
import { canvasPoint, isTyping, uid } from "../shell/util";
import { droppedProp, sortDroppedFiles, startPropDrag } from "../shell/drop_rules";

const SKINS = ["#f6d6b8", "#e9b98f", "#c98d5f", "#8d5a3b", "#5b3a29"];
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
const OLDER_TOOL = "This face filter was made with an older test tool and cannot be opened here. Make a new one in the Face Filter Maker.";
const GUIDE = "rgba(200,40,90,.75)";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A picture read into a PNG data address; the error names why it could not be read. */
async function readPicture(blob: Blob): Promise<{ img: HTMLCanvasElement; dataURL: string; aspect: number }> {
  const url = URL.createObjectURL(blob);
  try {
    const image = await loadImage(url);
    const c = document.createElement("canvas");
    c.width = image.naturalWidth;
    c.height = image.naturalHeight;
    if (!c.width || !c.height) throw new Error("the picture is empty");
    c.getContext("2d")!.drawImage(image, 0, 0);
    return { img: c, dataURL: c.toDataURL("image/png"), aspect: c.width / c.height };
  } finally {
    URL.revokeObjectURL(url);
  }
}


interface Live extends LiveCamera {
  frame: Frame | null;
  anchors: Anchors | null;
  triggers: Partial<Record<Trigger, number>>;
}

type Drag = { id: string; mode: "move"; start: Pt; dx: number; dy: number } | { id: string; mode: Handle; start: Pt; piece: Piece };

/** The drawn-face avatar maker (character mode). */
export function DrawnAvatarMaker({
  library,
  content,
  builtIn,
  bridge,
  program,
  showing,
  incoming,
  edit = null,
  onHandOver,
  onNewMaker,
  openDrawer,
  trackerBase,
  cpuOnly,
}: {
  library: Library;
  content: Content;
  /** The Cam's own props (program mode). */
  builtIn: StudioItem[];
  bridge: FaceBridge | null;
  program: boolean;
  /** This maker is the one on screen (the camera stops when it is not). */
  showing: boolean;
  /** A saved avatar the library tab asked to edit. */
  edit?: LibItem | null;
  /** A file dropped or pasted outside the stage. */
  /** Files dropped outside the stage: each becomes a picture piece. */
  incoming: File[] | null;
  onHandOver(): void;
  onNewMaker: (() => void) | null;
  openDrawer(request: DrawerRequest | null): void;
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
  const [snap, setSnap] = useState(false);
  const [guide, setGuide] = useState(false);
  const [dots, setDots] = useState(true);
  const [name, setName] = useState("");
  const [saving, setSaving] = useState(false);
  const busy = useRef(false);
  const [opened, setOpened] = useState<LibItem | null>(null);
  const [openedName, setOpenedName] = useState("");
  const [replace, setReplace] = useState(true);
  const [picking, setPicking] = useState<Trigger | null>(null);
  const [query, setQuery] = useState("");
  const [folder, setFolder] = useState("");
  const [custom, setCustom] = useState<{ trigger: Trigger; effect: string }>({ trigger: "smile", effect: "grow" });
  const fired = useRef(new Map<Trigger, number>());
  const drag = useRef<Drag | null>(null);
  const top = () => pieces.reduce((m, p) => Math.max(m, p.z), 0) + 1;
  const bottom = () => pieces.reduce((m, p) => Math.min(m, p.z), 0) - 1;

  const fire = (t: Trigger) => fired.current.set(t, performance.now() / 1000);

  const selected = pieces.find((p) => p.id === sel) ?? null;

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
        const anchors = l && snap ? l.anchors : null;
        renderScene(g, { ...frame, pieces, act: activations(fired.current, l?.triggers ?? {}, now), anchors, skin, dummy: !l, blank }, now);
        if (!l) overlays(g, pieces, selected, guide, dots);
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [pieces, selected, skin, blank, snap, guide, dots]);

  const update = (id: string, over: Partial<Piece>) => setPieces((ps) => ps.map((p) => (p.id === id ? { ...p, ...over } : p)));
  const remove = (id: string) => {
    setPieces((ps) => ps.filter((p) => p.id !== id));
    setSel(null);
  };

  // Trigger keys, and Delete and the arrow keys for the selected piece.
  const keyState = useRef({ selected, showing });
  keyState.current = { selected, showing };
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (!keyState.current.showing || isTyping() || e.ctrlKey || e.metaKey || !canvas.current?.offsetParent) return;
      // A focused slider keeps its own arrow keys.
      const s = document.activeElement?.tagName === "INPUT" ? null : keyState.current.selected;
      if (s && (e.key === "Delete" || e.key === "Backspace")) {
        e.preventDefault();
        setPieces((ps) => ps.filter((p) => p.id !== s.id));
        setSel(null);
        return;
      }
      const arrows: Record<string, Pt> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      if (s && arrows[e.key]) {
        e.preventDefault();
        const step = e.shiftKey ? 0.05 : 0.01;
        setPieces((ps) => ps.map((p) => (p.id === s.id ? { ...p, dx: p.dx + arrows[e.key][0] * step, dy: p.dy + arrows[e.key][1] * step } : p)));
        return;
      }
      const b = BUTTONS.find((x) => x[2] === e.key.toLowerCase());
      if (b) fire(b[0]);
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  }, []);

  const stopCamera = () => {
    stopLiveCamera(live.current);
    live.current = null;
    if (canvas.current) canvas.current.width = canvas.current.height = 720;
    setCamera("off");
  };

  const startCamera = async () => {
    setCamera("starting");
    try {
      let l: Live | null = null;
      const cam = await startLiveCamera(trackerBase(), cpuOnly, (face) => {
        if (!l || live.current !== l) return;
        const w = canvas.current?.width ?? 1280,
          h = canvas.current?.height ?? 720;
        const found = face ? liveFace(face, w, h) : null;
        if (!found || !face) {
          l.frame = null;
          l.anchors = null;
          l.triggers = {};
          return;
        }
        l.frame = smooth(l.frame, found.frame);
        l.anchors = found.anchors;
        l.triggers = liveTriggers(expressionScores(face, w / h));
      });
      if (canvas.current) {
        canvas.current.width = cam.video.videoWidth || 1280;
        canvas.current.height = cam.video.videoHeight || 720;
      }
      l = { ...cam, frame: null, anchors: null, triggers: {} };
      live.current = l;
      setCamera("on");
    } catch (e) {
      live.current = null;
      setCamera("off");
      toast(`Could not start the camera test. It needs camera permission. (${message(e)})`, "err");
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

  // The gallery pictures are drawn the first time the maker shows, not with the page.
  const [thumbs, setThumbs] = useState(false);
  // Switching to the other mode stops the camera.
  useEffect(() => {
    if (showing) setThumbs(true);
    if (!showing && live.current) stopCamera();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [showing]);

  const add = (list: Piece[], select: Piece) => {
    setPieces((ps) => [...ps, ...list]);
    setSel(select.id);
  };
  const part = (kind: Exclude<Kind, "image">, z: number, over: Partial<Piece> = {}) => newPart(kind, uid(), z, over);
  const pair = (kind: "eye" | "brow" | "ear", label: string) => {
    const z = top();
    const left =
      kind === "ear" ? part(kind, z, { dx: -0.6, dy: 0.05, rot: -14, name: `Left ${label}` }) : part(kind, z, { anchor: `left-${kind}`, name: `Left ${label}` });
    const right = { ...mirrorCopy(left, newSeed())!, id: uid(), z: z + 1 };
    add([left, right], left);
  };

  /** A picture piece; `at` (units) places it where a thumbnail was dropped, then it snaps. */
  const addPicture = async (text: string, pieceName: string, blob: Blob, at: Pt | null = null) => {
    let pic: Awaited<ReturnType<typeof readPicture>>;
    try {
      pic = await readPicture(blob);
    } catch (e) {
      toast(`Could not read that picture: ${message(e)}`, "err");
      return false;
    }
    try {
      const base = pictureFrom(text, pieceName, pic.aspect);
      let p: Piece = { id: uid(), ...base, z: top(), seed: newSeed(), img: pic.img, dataURL: pic.dataURL };
      if (p.role === "face") p = { ...p, ...coverFace(p, pic.aspect), z: bottom() };
      else if (at) {
        const a = ANCHORS[p.anchor].at;
        p = { ...p, ...snapPiece({ anchor: p.anchor, dx: at[0] - a[0], dy: at[1] - a[1] }) };
      }
      add([p], p);
      return true;
    } catch (e) {
      toast(`Could not add that picture: ${message(e)}`, "err");
      return false;
    }
  };

  const addFile = async (file: File) => {
    const stem = file.name.replace(/\.[^.]*$/, "").trim() || "My picture";
    if (await addPicture(stem, stem, file)) toast("Picture added.", "ok");
  };
  const addFiles = async (files: File[]) => {
    for (const f of files) await addFile(f);
  };

  useEffect(() => {
    if (incoming) void addFiles(incoming);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [incoming]);

  /** A library prop: a swap picture while picking one, else a new piece. */
  const takeProp = async (item: { name?: string; category?: string; read(): Promise<Blob> }, at: Pt | null = null) => {
    let blob: Blob;
    try {
      blob = await item.read();
    } catch (e) {
      toast(`Could not read that picture: ${message(e)}`, "err");
      return false;
    }
    if (picking && selected?.kind === "image") {
      try {
        const pic = await readPicture(blob);
        const trigger = picking;
        const beh = addReaction(
          selected.beh.filter((b) => !(b.effect === "swap" && b.trigger === trigger)),
          { trigger, effect: "swap", alt: { name: item.name ?? "Picture", img: pic.img, dataURL: pic.dataURL } },
        );
        update(selected.id, { beh });
        setPicking(null);
        toast("Picture swap added. Press the matching button under the head to test it.", "ok");
        return true;
      } catch (e) {
        toast(`Could not read that picture: ${message(e)}`, "err");
        return false;
      }
    }
    return addPicture(`${item.category ?? ""} ${item.name ?? ""}`, item.name || "Picture", blob, at);
  };

  const clear = () => {
    setPieces([]);
    setSel(null);
    setOpened(null);
    setOpenedName("");
    setName("");
    setPicking(null);
  };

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

  const save = async (publish: boolean) => {
    if (busy.current) return;
    if (pieces.length === 0) return toast("Add at least one piece first.", "err");
    busy.current = true;
    setSaving(true);
    // Taken before anything is awaited: later edits do not reach this save.
    const title = name.trim() || "My face filter";
    const text = JSON.stringify(projectFile({ mode: "character", name: title, skin, snap, anchors: standardAnchors() }, pieces));
    const count = pieces.length;
    const preview = drawAvatar({});
    const keep = opened && replace && title === openedName ? opened : null;
    try {
      const item = await library.saveMask({ name: title, previewBlob: await pngBlob(preview), json: JSON.parse(text), mode: "character", publish, replaceId: keep?.id ?? null });
      let back: { name?: unknown; pieces?: unknown } | null = null;
      try {
        back = JSON.parse(await (await library.store.read(item.path ?? "")).text());
      } catch {
        back = null;
      }
      if (!back || back.name !== title || !Array.isArray(back.pieces) || back.pieces.length !== count) {
        throw new Error("the saved file does not match the face filter on screen, please press Save again");
      }
      setOpened(item);
      setOpenedName(title);
      toast(`Saved face filter “${title}”${keep ? " (replaced the earlier saved copy)" : ""}${publish ? " and queued to publish" : ""}${library.where(item)}`, "ok");
    } catch (e) {
      toast(`Could not save: ${message(e)}`, "err");
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const openItem = async (item: LibItem) => {
    const fileName = (item.path ?? "").split("/").pop() ?? "";
    try {
      let raw: unknown;
      try {
        raw = JSON.parse(await (await library.store.read(item.path ?? "")).text());
      } catch {
        throw new Error(`“${fileName}” is not a face filter file`);
      }
      const r = readProject(raw, fileName);
      if (!r.ok) throw new Error(`“${fileName}”: ${r.reason}`);
      if (r.project.mode === "stretch") {
        if (program) return toast(OLDER_TOOL, "err");
        throw new Error("it is a stretch face filter: open it in tab 3");
      }
      // Every picture loads before anything on screen changes.
      const pictures = new Map<string, { img: CanvasImageSource; aspect: number }>();
      for (const q of r.project.pieces) {
        for (const src of [q.image, ...q.behaviors.map((b) => b.alt?.image ?? null)]) {
          if (!src || pictures.has(src)) continue;
          const img = await loadImage(src);
          pictures.set(src, { img, aspect: img.naturalWidth / (img.naturalHeight || 1) });
        }
      }
      setPieces(piecesFrom(r.project.pieces, pictures, () => uid()));
      setSel(null);
      setSkin(r.project.skin);
      setSnap(r.project.snap);
      setName(r.project.name);
      setOpened(item);
      setOpenedName(r.project.name);
      setReplace(true);
      setPicking(null);
      openDrawer(null);
      toast("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).", "ok");
    } catch (e) {
      toast(`Could not open that face filter: ${message(e)}`, "err");
    }
  };

  useEffect(() => {
    if (edit && edit.mode !== "stretch" && !edit.prefab) void openItem(edit);
    // Only a new request opens: the opener itself is new on every render.
  }, [edit]);

  const deleteProject = async () => {
    if (opened) {
      if (!window.confirm(`Delete the saved face filter “${opened.name ?? ""}” from your library and clear this screen?`)) return;
      await library.deleteItem(opened.id);
      clear();
      return toast("Deleted", "ok");
    }
    if (pieces.length === 0) return toast("There is nothing to delete yet.");
    if (!window.confirm("This face filter has not been saved. Clear it and start over?")) return;
    clear();
    toast("Cleared");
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

  // --- the stage ---

  const stagePoint = (e: { clientX: number; clientY: number }, c: HTMLCanvasElement): Pt => {
    const p = canvasPoint(c, e);
    return [p.x, p.y];
  };

  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (live.current) return;
    const p = stagePoint(e, e.currentTarget);
    const h = selected ? handleAt(selected, REST_FRAME, p) : null;
    if (selected && h) {
      drag.current = { id: selected.id, mode: h, start: p, piece: selected };
      e.currentTarget.setPointerCapture(e.pointerId);
      return;
    }
    const u = toUnits(REST_FRAME, p);
    const hit = hitPiece(pieces, u);
    setSel(hit?.id ?? null);
    if (hit) {
      drag.current = { id: hit.id, mode: "move", start: u, dx: hit.dx, dy: hit.dy };
      e.currentTarget.setPointerCapture(e.pointerId);
    }
  };
  const onPointerMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const d = drag.current;
    if (!d) return;
    const p = stagePoint(e, e.currentTarget);
    if (d.mode === "move") {
      const u = toUnits(REST_FRAME, p);
      const [mx, my] = constrainMove(u[0] - d.start[0], u[1] - d.start[1], e.shiftKey);
      update(d.id, { dx: d.dx + mx, dy: d.dy + my });
    } else update(d.id, dragHandle(d.mode, d.piece, REST_FRAME, d.start, p));
  };
  const onPointerUp = () => {
    const d = drag.current;
    drag.current = null;
    if (d?.mode === "move") setPieces((ps) => ps.map((q) => (q.id === d.id ? { ...q, ...snapPiece(q) } : q)));
  };

  const onDrop = (e: React.DragEvent<HTMLCanvasElement>) => {
    e.preventDefault();
    e.stopPropagation();
    const carried = droppedProp(e.dataTransfer);
    if (carried) {
      const at = toUnits(REST_FRAME, stagePoint(e, e.currentTarget));
      const item = carried.own ? library.find(carried.id) : undefined;
      if (item) return void takeProp(own(item), at);
      const cam = carried.own ? undefined : builtIn.find((i) => i.id === carried.id);
      if (cam) void takeProp({ ...cam, read: () => content.fetchPicture(cam.src) }, at);
      return;
    }
    const sorted = sortDroppedFiles([...e.dataTransfer.files]);
    if (sorted.accepted.length === 0) return toast(sorted.message, "err");
    if (sorted.rejected.length > 0) toast(sorted.message, "err");
    void addFiles(sorted.accepted);
  };

  // --- the library strip ---

  const own = (i: LibItem) => ({ name: i.name, category: i.category, read: () => library.store.read(i.path ?? "") });
  const props = library.list("prop");
  const q = query.trim().toLowerCase();
  const matches = (n: string, c: string) => (!folder || c === folder) && (!q || `${n} ${c}`.toLowerCase().includes(q));
  const shown = props.filter((i) => matches(i.name ?? "", i.category ?? ""));
  const camShown = builtIn.filter((i) => matches(i.name, i.category));
  const folders = [...new Set([...library.categories("prop"), ...builtIn.map((i) => i.category).filter(Boolean)])];

  const manage = () =>
    openDrawer({
      kind: "prop",
      title: "My props",
      openLabel: "Add to face filter",
      onOpen: (item) => void takeProp(own(item)).then((ok) => ok && toast(`Added “${item.name ?? ""}”. Close this window to see it.`, "ok")),
    });

  return (
    <div className="maker three">
      <aside className="panel">
        {onNewMaker && (
          <button type="button" title="Back to the new avatar maker" onClick={onNewMaker}>
            New avatar maker
          </button>
        )}
        <button
          type="button"
          onClick={() =>
            openDrawer({
              kind: "mask",
              title: "My saved avatars",
              filter: (i) => i.mode !== "stretch" && !i.prefab,
              openLabel: "Open to edit",
              onOpen: (item) => void openItem(item),
            })
          }
        >
          Open my saved avatars…
        </button>
        <StyleGallery
          kind="base"
          label="1 · Pick a blank face"
          pictures={thumbs}
          current={pieces.find((p) => p.kind === "base")?.params.style}
          onPick={(style) => {
            const base = part("base", bottom());
            const styled = { ...base, ...changeStyle(base, style) };
            setPieces((ps) => [...ps.filter((p) => p.kind !== "base"), styled]);
            setSel(styled.id);
          }}
        />
        <StyleGallery
          kind="hair"
          label="2 · Add hair (optional)"
          pictures={thumbs}
          current={pieces.find((p) => p.kind === "hair")?.params.style}
          onPick={(style) => {
            // Another style takes the old hair's place in the stack.
            const hair = part("hair", pieces.find((p) => p.kind === "hair")?.z ?? top());
            const styled = { ...hair, ...changeStyle(hair, style) };
            setPieces((ps) => [...ps.filter((p) => p.kind !== "hair"), styled]);
            setSel(styled.id);
          }}
        />
        <div className="row" role="group" aria-label="Face parts">
          <button
            type="button"
            onClick={() => {
              const z = top();
              const list = [
                part("brow", z, { name: "Left eyebrow" }),
                part("brow", z + 1, { anchor: "right-brow", flip: true, name: "Right eyebrow" }),
                part("eye", z + 2, { name: "Left eye" }),
                part("eye", z + 3, { anchor: "right-eye", flip: true, name: "Right eye" }),
                part("nose", z + 4),
                part("mouth", z + 5),
              ];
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
          {(
            [
              ["eye", "One eye"],
              ["nose", "Nose"],
              ["mouth", "Mouth"],
            ] as const
          ).map(([kind, label]) => (
            <button
              key={kind}
              type="button"
              onClick={() => {
                const p = part(kind, top());
                add([p], p);
              }}
            >
              {label}
            </button>
          ))}
        </div>
        <label className="filebtn">
          Add my own picture…
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = "";
              if (f) void addFile(f);
            }}
          />
        </label>
        <h3>My props</h3>
        <input type="search" aria-label="Search props" placeholder="Search props (yours and the Cam library)…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <select aria-label="Prop folder" value={folder} onChange={(e) => setFolder(e.target.value)}>
          <option value="">All categories</option>
          {folders.map((c) => (
            <option key={c} value={c}>
              {c}
            </option>
          ))}
        </select>
        {picking && <p className="hint">now click a prop on the left</p>}
        <div className="strip" aria-label="Props">
          {shown.length + camShown.length === 0 ? (
            <p className="empty">{props.length + builtIn.length === 0 ? "Your prop folder is empty. Make props in the Prop Maker first." : "No props match."}</p>
          ) : (
            [
              ...shown.map((i) => (
              <button
                key={i.id}
                type="button"
                className="tile"
                title={i.name}
                aria-label={i.name}
                draggable
                onDragStart={(e) => startPropDrag(e, true, i.id)}
                onClick={() => void takeProp(own(i))}
              >
                <Thumb library={library} item={i} />
              </button>
              )),
              ...camShown.map((i) => (
                <button
                  key={i.id}
                  type="button"
                  className="tile"
                  title={i.name}
                  aria-label={i.name}
                  draggable
                  onDragStart={(e) => startPropDrag(e, false, i.id)}
                  onClick={() => void takeProp({ ...i, read: () => content.fetchPicture(i.src) })}
                >
                  <img src={content.abs(i.src)} alt="" crossOrigin="anonymous" onError={(e) => (e.currentTarget.src = content.preview(i.src))} />
                </button>
              )),
            ]
          )}
        </div>
        <button type="button" onClick={manage}>
          Manage / delete props…
        </button>
        <div className="row" role="group" aria-label="Test dummy skin">
          {SKINS.map((c) => (
            <button key={c} type="button" className="swatch" aria-label={c} aria-pressed={skin === c} style={{ background: c }} onClick={() => setSkin(c)} />
          ))}
        </div>
        <label>
          <input type="checkbox" checked={blank} onChange={(e) => setBlank(e.target.checked)} /> Blank face (hide the dummy&apos;s eyes and mouth)
        </label>
        <label>
          <input type="checkbox" checked={guide} onChange={(e) => setGuide(e.target.checked)} /> Show face guide lines (to line a face filter up)
        </label>
        <label>
          <input type="checkbox" checked={dots} onChange={(e) => setDots(e.target.checked)} /> Show attach points
        </label>
      </aside>
      <div className="stage">
        <div className="square-stage" style={{ bottom: 104 }}>
          <canvas
            id="mmCanvas"
            ref={canvas}
            width={720}
            height={720}
            onPointerDown={onPointerDown}
            onPointerMove={onPointerMove}
            onPointerUp={onPointerUp}
            onPointerCancel={onPointerUp}
            onDragOver={(e) => e.preventDefault()}
            onDrop={onDrop}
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
          <ul className="pieces" aria-label="Pieces">
            {[...pieces]
              .sort((a, b) => b.z - a.z)
              .map((p) => (
                <li key={p.id}>
                  <button type="button" aria-pressed={p.id === sel} onClick={() => setSel(p.id)}>
                    {KIND_ICONS[p.kind]} {p.name} · {(ANCHORS[p.anchor] ?? ANCHORS.face).label.split(" (")[0]} · {p.beh.length}
                  </button>
                </li>
              ))}
          </ul>
        )}
        {selected && (
          <PieceEditor
            piece={selected}
            update={(over) => update(selected.id, over)}
            fire={fire}
            picking={picking}
            setPicking={setPicking}
            custom={custom}
            setCustom={setCustom}
            actions={{
              flip: () => update(selected.id, { flip: !selected.flip }),
              forward: () => update(selected.id, { z: top() }),
              back: () => update(selected.id, { z: bottom() }),
              mirror: () => {
                const copy = mirrorCopy(selected, newSeed());
                if (!copy) return toast("This piece is in the middle, so there is no other side.", "err");
                const c = { ...copy, id: uid(), z: top() };
                add([c], c);
                toast("Copied to the other side (wink actions are swapped for you).", "ok");
              },
              duplicate: () => {
                const c = { ...selected, id: uid(), dx: selected.dx + 0.15, dy: selected.dy + 0.15, z: top(), seed: newSeed() };
                add([c], c);
              },
              remove: () => remove(selected.id),
              cover: () => {
                const aspect = selected.kind === "image" && selected.h > 0 ? selected.w / selected.h : null;
                update(selected.id, coverFace(selected, aspect));
                toast("Sized to cover the whole face. Fine-tune with the sliders.", "ok");
              },
            }}
          />
        )}
        {!program && (
          <label>
            <input type="checkbox" checked={snap} onChange={(e) => setSnap(e.target.checked)} /> Snap parts to my real eyes, nose and mouth instead of where I placed them
          </label>
        )}
        <label className="range">
          <span>Name</span>
          <input type="text" maxLength={60} value={name} placeholder="My face filter" onChange={(e) => setName(e.target.value)} />
        </label>
        {opened && (
          <label>
            <input type="checkbox" checked={replace} onChange={(e) => setReplace(e.target.checked)} /> Replace the saved copy
          </label>
        )}
        {program && bridge && (
          <button type="button" className="primary" onClick={() => void handOver()}>
            Use as my face filter in the Cam
          </button>
        )}
        <button type="button" className="save" disabled={saving} onClick={() => void save(false)}>
          Save to my library
        </button>
        {!program && (
          <button type="button" disabled={saving} onClick={() => void save(true)}>
            Save &amp; publish
          </button>
        )}
        <div className="row">
          <button type="button" onClick={() => void deleteProject()}>
            Delete this project
          </button>
          <button
            type="button"
            onClick={() => {
              if (pieces.length === 0) return;
              if (!window.confirm("Remove all pieces?")) return;
              setPieces([]);
              setSel(null);
              setPicking(null);
            }}
          >
            Clear everything
          </button>
        </div>
      </aside>
    </div>
  );
}

/** A gallery of blank faces or hair styles: each style's picture with its name. */
function StyleGallery({
  kind,
  label,
  pictures,
  current,
  onPick,
}: {
  kind: "base" | "hair";
  label: string;
  pictures: boolean;
  current: unknown;
  onPick(style: string): void;
}): ReactNode {
  return (
    <div className="range">
      <span>{label}</span>
      <div className="style-gallery" role="group" aria-label={label}>
        {PARTS[kind].styles.map(([k, name]) => (
          <button key={k} type="button" title={name} aria-pressed={current === k} onClick={() => onPick(k)}>
            {pictures && <img src={styleThumb(kind, k)} alt="" width={THUMB_W} height={THUMB_H} />}
            <span>{name}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

/** The editor's drawings over the scene: face guide, attach points, selection and handles. */
function overlays(g: CanvasRenderingContext2D, pieces: Piece[], selected: Piece | null, guide: boolean, dots: boolean): void {
  const f = REST_FRAME;
  const at = ([x, y]: Pt): Pt => [f.cx + x * f.unit, f.cy + y * f.unit];
  g.save();
  if (guide) {
    g.strokeStyle = GUIDE;
    g.lineWidth = 2;
    g.setLineDash([7, 5]);
    const line = (a: Pt, b: Pt) => {
      g.beginPath();
      g.moveTo(...at(a));
      g.lineTo(...at(b));
      g.stroke();
    };
    g.beginPath();
    g.ellipse(f.cx, f.cy + 0.4 * f.unit, 1.3 * f.unit, 1.35 * f.unit, 0, 0, Math.PI * 2);
    g.stroke();
    for (const x of [-0.5, 0.5]) {
      g.beginPath();
      g.ellipse(f.cx + x * f.unit, f.cy, 0.22 * f.unit, 0.12 * f.unit, 0, 0, Math.PI * 2);
      g.stroke();
      line([x - 0.22, -0.3], [x + 0.22, -0.3]);
    }
    line([0, 0.05], [0, 0.7]);
    line([-0.32, 1.1], [0.32, 1.1]);
    g.setLineDash([]);
  }
  if (dots) {
    const used = new Set(pieces.map((p) => p.anchor));
    for (const [k, a] of Object.entries(ANCHORS)) {
      const mine = selected?.anchor === k;
      g.fillStyle = mine ? "#f4b942" : used.has(k) ? "#0f766e" : "#555555";
      g.beginPath();
      g.arc(...at(a.at), mine ? 7 : 5, 0, Math.PI * 2);
      g.fill();
    }
  }
  if (selected) {
    // The frame is drawn in the piece's turned frame; the handles where handleAt finds them.
    const [ux, uy] = centreOf(selected);
    const w = selected.w * f.unit,
      h = selected.h * f.unit;
    const angle = f.roll + (selected.rot * Math.PI) / 180;
    const hs = handles(selected, f);
    g.save();
    g.translate(...at([ux, uy]));
    g.rotate(angle);
    g.strokeStyle = "#f4b942";
    g.lineWidth = 2;
    g.setLineDash([6, 4]);
    g.strokeRect(-w / 2, -h / 2, w, h);
    g.setLineDash([]);
    g.beginPath();
    g.moveTo(0, -h / 2);
    g.lineTo(0, -h / 2 - 28);
    g.stroke();
    g.restore();
    g.fillStyle = "#f4b942";
    for (const k of ["turn", "size"] as const) {
      g.beginPath();
      g.arc(...hs[k], 8, 0, Math.PI * 2);
      g.fill();
    }
    g.fillStyle = "#ffffff";
    g.strokeStyle = "#17324d";
    g.lineWidth = 2;
    for (const k of ["w", "h"] as const) {
      g.save();
      g.translate(...hs[k]);
      g.rotate(angle);
      g.fillRect(-6, -6, 12, 12);
      g.strokeRect(-6, -6, 12, 12);
      g.restore();
    }
  }
  g.restore();
}

interface EditorActions {
  flip(): void;
  forward(): void;
  back(): void;
  mirror(): void;
  duplicate(): void;
  remove(): void;
  cover(): void;
}

/** The selected piece's settings, style and colours, and reactions. */
function PieceEditor({
  piece,
  update,
  fire,
  picking,
  setPicking,
  custom,
  setCustom,
  actions,
}: {
  piece: Piece;
  update(over: Partial<Piece>): void;
  fire(t: Trigger): void;
  picking: Trigger | null;
  setPicking(t: Trigger | null): void;
  custom: { trigger: Trigger; effect: string };
  setCustom(c: { trigger: Trigger; effect: string }): void;
  actions: EditorActions;
}): ReactNode {
  const def = piece.kind === "image" ? null : PARTS[piece.kind];
  const role = piece.kind === "base" ? "face" : piece.kind === "hair" ? "head" : piece.role;
  const offers = REACTIONS[role] ?? REACTIONS.prop;
  const has = (t: Trigger, e: string) => piece.beh.some((b) => b.trigger === t && b.effect === e);
  const slider = (label: string, value: number, min: number, max: number, step: number, set: (v: number) => void) => (
    <label key={label} className="range">
      <span>
        {label} <output>{Math.round(value * 100) / 100}</output>
      </span>
      <input type="range" aria-label={label} min={min} max={max} step={step} value={value} onChange={(e) => set(Number(e.target.value))} />
    </label>
  );
  const setParam = (key: string, v: string | number | boolean) => update({ params: { ...piece.params, [key]: v } });
  return (
    <section aria-label="Selected piece">
      <h3>{piece.name}</h3>
      {def && (
        <label className="range">
          <span>Style</span>
          <select aria-label="Style" value={String(piece.params.style ?? "")} onChange={(e) => update(changeStyle(piece, e.target.value))}>
            {def.styles.map(([k, label]) => (
              <option key={k} value={k}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      {def?.fields.map((f) =>
        f.type === "color" ? (
          <label key={f.key}>
            <input type="color" aria-label={f.label} value={String(piece.params[f.key] ?? "#000000")} onChange={(e) => setParam(f.key, e.target.value)} /> {f.label}
          </label>
        ) : f.type === "check" ? (
          <label key={f.key}>
            <input type="checkbox" checked={piece.params[f.key] !== false} onChange={(e) => setParam(f.key, e.target.checked)} /> {f.label}
          </label>
        ) : (
          slider(f.label, Number(piece.params[f.key] ?? 0.45), 0.15, 0.95, 0.01, (v) => setParam(f.key, v))
        ),
      )}
      {(piece.kind === "hair" || (piece.kind === "base" && piece.params.style === "person")) && (
        <div className="row" role="group" aria-label={piece.kind === "hair" ? "Hair colors" : "Skin colors"}>
          {(piece.kind === "hair" ? HAIR_SWATCHES : SKIN_SWATCHES).map(([label, c]) => (
            <button key={label} type="button" className="swatch" title={label} aria-label={label} style={{ background: c }} onClick={() => setParam("color", c)} />
          ))}
        </div>
      )}
      {slider("Size (keeps its shape)", piece.w, 0.1, 8, 0.01, (v) => update({ w: v, h: Math.min(8, Math.max(0.05, (piece.h / piece.w) * v)) }))}
      {slider("Wider / narrower", piece.w, 0.05, 8, 0.01, (v) => update({ w: v }))}
      {slider("Taller / shorter", piece.h, 0.05, 8, 0.01, (v) => update({ h: v }))}
      {slider("Left ⟷ Right", piece.dx, -4, 4, 0.01, (v) => update({ dx: v }))}
      {slider("Up ⟷ Down", piece.dy, -4, 4, 0.01, (v) => update({ dy: v }))}
      {slider("Tilt", piece.rot, -180, 180, 1, (v) => update({ rot: v }))}
      <label className="range">
        <span>Follows this part of the face</span>
        <select aria-label="Follows this part of the face" value={piece.anchor} onChange={(e) => update(reanchor(piece, e.target.value))}>
          {Object.entries(ANCHORS).map(([k, a]) => (
            <option key={k} value={k}>
              {a.label}
            </option>
          ))}
        </select>
      </label>
      {piece.kind === "image" && (
        <label className="range">
          <span>This piece is a…</span>
          <select aria-label="This piece is a…" value={piece.role} onChange={(e) => update({ role: e.target.value })}>
            {ROLES.map(([k, label]) => (
              <option key={k} value={k}>
                {label}
              </option>
            ))}
          </select>
        </label>
      )}
      <div className="row">
        <button type="button" onClick={actions.flip}>
          Flip
        </button>
        <button type="button" onClick={actions.forward}>
          Bring forward
        </button>
        <button type="button" onClick={actions.back}>
          Send back
        </button>
        <button type="button" onClick={actions.mirror}>
          Copy to other side
        </button>
        <button type="button" onClick={actions.duplicate}>
          Duplicate
        </button>
        <button type="button" onClick={actions.remove}>
          Delete
        </button>
        <button type="button" onClick={actions.cover}>
          Cover the whole face
        </button>
      </div>
      <h3>What it does</h3>
      <div role="group" aria-label="What it does">
        {offers.map(([label, t, e]) => (
          <label key={label}>
            <input
              type="checkbox"
              checked={has(t, e)}
              onChange={(ev) => {
                if (ev.target.checked) {
                  update({ beh: addReaction(piece.beh, { trigger: t, effect: e }) });
                  if (t !== "idle") fire(t);
                } else update({ beh: piece.beh.filter((b) => !(b.trigger === t && b.effect === e)) });
              }}
            />{" "}
            {label}
          </label>
        ))}
      </div>
      {piece.kind === "image" && (
        <>
          <h4>Change picture when…</h4>
          <ul className="pieces" aria-label="Change picture when…">
            {SWAPS.map(([t, label]) => {
              const swap = piece.beh.find((b) => b.effect === "swap" && b.trigger === t);
              return (
                <li key={t}>
                  {label}{" "}
                  {picking === t ? (
                    <>
                      <span className="hint">now click a prop on the left</span>{" "}
                      <button type="button" onClick={() => setPicking(null)}>
                        Cancel
                      </button>
                    </>
                  ) : swap ? (
                    <>
                      <button type="button" onClick={() => setPicking(t)}>
                        Change
                      </button>{" "}
                      <button type="button" aria-label={`Remove the ${label} picture`} onClick={() => update({ beh: piece.beh.filter((b) => b !== swap) })}>
                        ✕
                      </button>
                    </>
                  ) : (
                    <button type="button" onClick={() => setPicking(t)}>
                      Pick
                    </button>
                  )}
                </li>
              );
            })}
          </ul>
        </>
      )}
      <details>
        <summary>Custom action (advanced)</summary>
        <div className="row">
          <select aria-label="When" value={custom.trigger} onChange={(e) => setCustom({ ...custom, trigger: e.target.value as Trigger })}>
            {TRIGGERS.map((t) => (
              <option key={t} value={t}>
                {TRIGGER_LABELS[t]}
              </option>
            ))}
          </select>
          <select aria-label="It" value={custom.effect} onChange={(e) => setCustom({ ...custom, effect: e.target.value })}>
            {Object.entries(EFFECT_LABELS)
              .filter(([k]) => k !== "swap")
              .map(([k, label]) => (
                <option key={k} value={k}>
                  {label}
                </option>
              ))}
          </select>
          <button
            type="button"
            onClick={() => {
              update({ beh: addReaction(piece.beh, { trigger: custom.trigger, effect: custom.effect }) });
              if (custom.trigger !== "idle") fire(custom.trigger);
            }}
          >
            Add
          </button>
        </div>
      </details>
      <ul className="pieces" aria-label="Reactions">
        {piece.beh.map((b, i) => (
          <li key={`${b.trigger}-${b.effect}-${i}`}>
            {TRIGGER_LABELS[b.trigger]} → {EFFECT_LABELS[b.effect] ?? b.effect}
            {b.alt ? ` (${b.alt.name})` : ""}
            {b.effect === "tint" && piece.kind !== "image" && (
              <input
                type="color"
                aria-label="Tint color"
                value={b.color ?? "#ff3b3b"}
                onChange={(e) => update({ beh: piece.beh.map((x) => (x === b ? { ...x, color: e.target.value } : x)) })}
              />
            )}{" "}
            <button type="button" aria-label={`Remove ${TRIGGER_LABELS[b.trigger]} → ${EFFECT_LABELS[b.effect] ?? b.effect}`} onClick={() => update({ beh: piece.beh.filter((x) => x !== b) })}>
              ✕
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
