// Editing the pieces of an avatar or a face filter, shared by the character and stretch modes of
// the mask maker: the piece state with its keys and stage pointer, pictures from files and the
// prop strip, the face part buttons, the piece list, the selected piece's editor and the overlays.

import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import type { Content, StudioItem } from "../shell/content";
import { addPropsDrawer, Thumb } from "../library/Drawer";
import { deleteProject } from "../library/project_actions";
import type { TryOnState } from "../face_engine/try_on";
import { ANCHORS, mirrorCopy, REST_FRAME, snapPiece, toUnits, TRIGGERS, type Pt, type Trigger } from "../face_engine/face_engine";
import type { Piece } from "./scene";
import { loadImage, message, pngBlob } from "../face_engine/face_bridge";
import { previewOnce } from "../shell/picture";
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
  projectFile,
  type ProjectHead,
  pictureFrom,
  type Guess,
  REACTIONS,
  reanchor,
  ROLES,
  SKIN_SWATCHES,
  SWAPS,
  TRIGGER_LABELS,
  type Handle,
  type Kind,
} from "./mask_editor";
import { droppedOf, droppedProp, leftOutWords, sortDroppedFiles, startPropDrag, type Dropped, type Unusable } from "../shell/drop_rules";
import { toast } from "../shell/toast";
import { COULD_NOT_READ, pictureFailure } from "../shell/picture_failure";
import { useDropTarget } from "../shell/drop_target";
import { canvasPoint, isTyping, uid } from "../shell/util";
import { own_entry } from "../../../shared/own";
import type { Held, SameWork } from "../shell/same_work";

/** The buttons under the stage and their keys. */
export const BUTTONS: [Trigger, string, string][] = [
  ["blink", "Blink", "b"],
  ["winkL", "Wink left", "l"],
  ["winkR", "Wink right", "r"],
  ["smile", "Smile", "s"],
  ["mouthOpen", "Open mouth", "o"],
  ["browsUp", "Eyebrows up", "u"],
  ["eyeRoll", "Eye roll", "e"],
  ["wave", "Wave", "w"],
];
const GUIDE = "rgba(200,40,90,.75)";

export { message };

/** A picture read into a PNG data address; the error names why it could not be read. */
export async function readPicture(blob: Blob): Promise<{ img: HTMLCanvasElement; dataURL: string; aspect: number }> {
  const c = await loadImage(blob);
  return { img: c, dataURL: c.toDataURL("image/png"), aspect: c.width / c.height };
}

/** A prop of the strip or the drawer: its name and category, and how to read its picture. */
export interface PropSource {
  name?: string;
  category?: string;
  read(): Promise<Blob>;
}

type Drag = { id: string; mode: "move"; start: Pt; dx: number; dy: number } | { id: string; mode: Handle; start: Pt; piece: Piece };

export interface PieceOptions {
  /** The maker shows: its keys work. */
  showing: boolean;
  /** Pieces the stage never hits (the fitted face picture of a stretch filter). */
  fixed?: (p: Piece) => boolean;
  /** The piece that stays selected when a click finds nothing. */
  keep?: (ps: Piece[]) => Piece | null;
  /** Turns a new picture piece into what the maker wants (the stretched face picture). */
  shape?: (p: Piece, pic: { img: HTMLCanvasElement; aspect: number }) => Piece;
  /** Keeps the pieces' own rules after every change (which one is stretched). */
  normalize?: (ps: Piece[]) => Piece[];
  /** The stage is not edited meanwhile (the camera try-on). */
  frozen?: () => boolean;
  /** The maker's work: a picture read for work since cleared or replaced is not added to the new one. */
  work?: SameWork;
}

/** The pieces on the head and everything that edits them. */
export function usePieces(o: PieceOptions) {
  const [pieces, setRaw] = useState<Piece[]>([]);
  const [sel, setSel] = useState<string | null>(null);
  const [picking, setPicking] = useState<Trigger | null>(null);
  const [custom, setCustom] = useState<{ trigger: Trigger; effect: string }>({ trigger: "smile", effect: "grow" });
  const fired = useRef(new Map<Trigger, number>());
  const drag = useRef<Drag | null>(null);
  const opts = useRef(o);
  opts.current = o;
  const setPieces = (next: Piece[] | ((ps: Piece[]) => Piece[])) =>
    setRaw((ps) => {
      const out = typeof next === "function" ? next(ps) : next;
      return opts.current.normalize ? opts.current.normalize(out) : out;
    });
  const selected = pieces.find((p) => p.id === sel) ?? null;
  const top = () => pieces.reduce((m, p) => Math.max(m, p.z), 0) + 1;
  const bottom = () => pieces.reduce((m, p) => Math.min(m, p.z), 0) - 1;
  const fire = (t: Trigger) => fired.current.set(t, performance.now() / 1000);
  const update = (id: string, over: Partial<Piece>) => setPieces((ps) => ps.map((p) => (p.id === id ? { ...p, ...over } : p)));
  const remove = (id: string) => {
    setPieces((ps) => ps.filter((p) => p.id !== id));
    setSel(null);
  };
  const add = (list: Piece[], select: Piece) => {
    setPieces((ps) => [...ps, ...list]);
    setSel(select.id);
  };
  const part = (kind: Exclude<Kind, "image">, z: number, over: Partial<Piece> = {}) => newPart(kind, uid(), z, over);

  // Trigger keys, and Delete and the arrow keys for the selected piece.
  const keyState = useRef({ selected, showing: o.showing });
  keyState.current = { selected, showing: o.showing };
  const stage = useRef<HTMLCanvasElement | null>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      if (!keyState.current.showing || isTyping() || e.ctrlKey || e.metaKey || !stage.current?.offsetParent) return;
      // A focused slider keeps its own arrow keys.
      const s = document.activeElement?.tagName === "INPUT" ? null : keyState.current.selected;
      if (s && (e.key === "Delete" || e.key === "Backspace")) {
        e.preventDefault();
        setPieces((ps) => ps.filter((p) => p.id !== s.id));
        setSel(null);
        return;
      }
      const arrows: Record<string, Pt> = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
      if (s && arrows[e.key] && !opts.current.fixed?.(s)) {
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
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  /**
   * A picture piece; `at` (units) places it where a thumbnail was dropped, then it snaps. Its role
   * and anchor are guessed from `text` unless the maker gives them.
   */
  const addPicture = async (
    text: string,
    pieceName: string,
    blob: Blob,
    at: Pt | null = null,
    guessed: Guess | null = null,
    asked: Held | undefined = opts.current.work?.hold(),
    /** Told the words of a picture that cannot be used, in place of a toast of its own. */
    failed: ((words: string) => void) | null = null,
  ): Promise<Piece | null> => {
    const say = failed ?? ((words: string) => toast(words, "err"));
    let pic: Awaited<ReturnType<typeof readPicture>>;
    try {
      pic = await readPicture(blob);
    } catch (e) {
      say(pictureFailure(e, COULD_NOT_READ, (m) => `${COULD_NOT_READ}: ${m}`));
      return null;
    }
    if (asked && !asked.same()) return null;
    try {
      const base = pictureFrom(text, pieceName, pic.aspect, guessed);
      let p: Piece = { id: uid(), ...base, z: top(), seed: newSeed(), img: pic.img, dataURL: pic.dataURL };
      if (p.role === "face") p = { ...p, ...coverFace(p, pic.aspect), z: bottom() };
      else if (at) {
        const a = (own_entry(ANCHORS, p.anchor) ?? ANCHORS.face).at;
        p = { ...p, ...snapPiece({ anchor: p.anchor, dx: at[0] - a[0], dy: at[1] - a[1] }) };
      }
      if (opts.current.shape) p = opts.current.shape(p, pic);
      add([p], p);
      return p;
    } catch (e) {
      say(pictureFailure(e, COULD_NOT_READ, (m) => `Could not add that picture: ${m}`));
      return null;
    }
  };

  /** A picture file becomes a picture named after the file; false (after saying why) when it could not. */
  const addFile = async (file: File, failed: ((words: string) => void) | null = null): Promise<boolean> => {
    const stem = file.name.replace(/\.[^.]*$/, "").trim() || "My picture";
    if (!(await addPicture(stem, stem, file, null, null, opts.current.work?.hold(), failed))) return false;
    toast("Picture added.", "ok");
    return true;
  };
  /**
   * Files that passed the drop rules, one at a time. The last words count them all: those added,
   * and those left out by the rules (`refusal`, `rejected`) or that could not be used, and why.
   */
  const addFiles = async (files: File[], refusal: string | null = null, rejected: Dropped["rejected"] = []) => {
    const failed: Unusable[] = [];
    let added = 0;
    for (const f of files) if (await addFile(f, (words) => failed.push({ name: f.name, words }))) added++;
    if (failed.length === 0) {
      if (refusal) toast(refusal, "err");
      return;
    }
    const left = leftOutWords(added, rejected ?? [], failed);
    if (left) toast(left.message, left.kind);
  };

  /** A library prop: a swap picture while picking one, else a new piece. */
  const takeProp = async (item: PropSource, at: Pt | null = null): Promise<boolean> => {
    const asked = opts.current.work?.hold();
    let blob: Blob;
    try {
      blob = await item.read();
    } catch (e) {
      toast(pictureFailure(e, COULD_NOT_READ, (m) => `${COULD_NOT_READ}: ${m}`), "err");
      return false;
    }
    if (picking && selected?.kind === "image") {
      try {
        const pic = await readPicture(blob);
        if (asked && !asked.same()) return false;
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
        toast(pictureFailure(e, COULD_NOT_READ, (m) => `${COULD_NOT_READ}: ${m}`), "err");
        return false;
      }
    }
    return !!(await addPicture(`${item.category ?? ""} ${item.name ?? ""}`, item.name || "Picture", blob, at, null, asked));
  };

  const actions = (p: Piece): EditorActions => ({
    flip: () => update(p.id, { flip: !p.flip }),
    forward: () => update(p.id, { z: top() }),
    back: () => update(p.id, { z: bottom() }),
    mirror: () => {
      const copy = mirrorCopy(p, newSeed());
      if (!copy) return toast("This piece is in the middle, so there is no other side.", "err");
      const c = { ...copy, id: uid(), z: top() };
      add([c], c);
      toast("Copied to the other side (wink actions are swapped for you).", "ok");
    },
    duplicate: () => {
      const c = { ...p, id: uid(), dx: p.dx + 0.15, dy: p.dy + 0.15, z: top(), seed: newSeed() };
      add([c], c);
    },
    remove: () => remove(p.id),
    cover: () => {
      const aspect = p.kind === "image" && p.h > 0 ? p.w / p.h : null;
      update(p.id, coverFace(p, aspect));
      toast("Sized to cover the whole face. Fine-tune with the sliders.", "ok");
    },
  });

  // --- the stage (the 720 × 720 resting frame) ---
  const stagePoint = (e: { clientX: number; clientY: number }, c: HTMLCanvasElement): Pt => {
    const p = canvasPoint(c, e);
    return [p.x, p.y];
  };
  const onPointerDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (o.frozen?.()) return;
    const p = stagePoint(e, e.currentTarget);
    const s = selected && !o.fixed?.(selected) ? selected : null;
    const h = s ? handleAt(s, REST_FRAME, p) : null;
    if (s && h) {
      drag.current = { id: s.id, mode: h, start: p, piece: s };
      e.currentTarget.setPointerCapture(e.pointerId);
      return;
    }
    const u = toUnits(REST_FRAME, p);
    const hit = hitPiece(pieces, u, o.fixed);
    setSel(hit?.id ?? o.keep?.(pieces)?.id ?? null);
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

  /**
   * The stage as a drop target: a strip thumbnail lands where it is let go; dropped files go
   * through the drop rules, refused ones named, and the accepted ones to `onFiles`.
   */
  /** A library thumbnail let go on the stage: that prop at the drop point. */
  const dropProp = (props: PropLookup) => (e: React.DragEvent) => {
    const carried = droppedProp(e.dataTransfer);
    const item = carried && props(carried);
    if (item && stage.current) void takeProp(item, toUnits(REST_FRAME, stagePoint(e, stage.current)));
    else if (!carried) toast(sortDroppedFiles([]).message, "err");
  };

  /** Dropped or chosen files by the drop rules: none taken is said here, else the maker says the refusal. */
  const dropFiles = (onFiles: (files: File[], refusal: string | null, rejected?: Dropped["rejected"]) => void) => (files: File[]) => {
    const sorted = sortDroppedFiles(files);
    if (sorted.accepted.length === 0) return toast(sorted.message, "err");
    const { files: accepted, refusal, rejected } = droppedOf(sorted);
    onFiles(accepted, refusal, rejected);
  };

  const stageProps = () => ({
    ref: stage,
    onPointerDown,
    onPointerMove,
    onPointerUp,
    onPointerCancel: onPointerUp,
  });

  return { stage, pieces, setPieces, sel, setSel, selected, picking, setPicking, custom, setCustom, fired, fire, top, bottom, update, remove, add, part, addPicture, addFile, addFiles, takeProp, actions, stageProps, dropProp, dropFiles };
}

export type PieceEditing = ReturnType<typeof usePieces>;

/** Finds the prop a dragged thumbnail carries. */
export type PropLookup = (carried: { own: boolean; id: string }) => PropSource | null;

/** A thumbnail's prop: one of the teacher's own, or one of the Cam's built-in props. */
export function propLookup(library: Library, content: Content, builtIn: StudioItem[]): PropLookup {
  return ({ own, id }) => {
    if (own) {
      const i = library.find(id);
      return i ? ownProp(library, i) : null;
    }
    const i = builtIn.find((b) => b.id === id);
    return i ? { name: i.name, category: i.category, read: () => content.fetchPicture(i.src) } : null;
  };
}

export const ownProp = (library: Library, i: LibItem): PropSource => ({ name: i.name, category: i.category, read: () => library.store.read(i.path ?? "") });

/** The face part buttons: the full face kit, pairs and single parts. */
export function FacePartButtons({ ed }: { ed: PieceEditing }): ReactNode {
  const pair = (kind: "eye" | "brow" | "ear", label: string) => {
    const z = ed.top();
    const left =
      kind === "ear" ? ed.part(kind, z, { dx: -0.6, dy: 0.05, rot: -14, name: `Left ${label}` }) : ed.part(kind, z, { anchor: `left-${kind}`, name: `Left ${label}` });
    const right = { ...mirrorCopy(left, newSeed())!, id: uid(), z: z + 1 };
    ed.add([left, right], left);
  };
  return (
    <div className="row" role="group" aria-label="Face parts">
      <button
        type="button"
        onClick={() => {
          const z = ed.top();
          const list = [
            ed.part("brow", z, { name: "Left eyebrow" }),
            ed.part("brow", z + 1, { anchor: "right-brow", flip: true, name: "Right eyebrow" }),
            ed.part("eye", z + 2, { name: "Left eye" }),
            ed.part("eye", z + 3, { anchor: "right-eye", flip: true, name: "Right eye" }),
            ed.part("nose", z + 4),
            ed.part("mouth", z + 5),
          ];
          ed.add(list, list[4]);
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
            const p = ed.part(kind, ed.top());
            ed.add([p], p);
          }}
        >
          {label}
        </button>
      ))}
    </div>
  );
}

/** The library strip: the teacher's props and the Cam's own, searched and filtered, each draggable to the stage. */
export function PropStrip({
  ed,
  library,
  content,
  builtIn,
  openDrawer,
  label = "My props",
}: {
  ed: PieceEditing;
  library: Library;
  content: Content;
  builtIn: StudioItem[];
  openDrawer(request: DrawerRequest | null): void;
  label?: string;
}): ReactNode {
  const [query, setQuery] = useState("");
  const [folder, setFolder] = useState("");
  const props = library.list("prop");
  const q = query.trim().toLowerCase();
  const matches = (n: string, c: string) => (!folder || c === folder) && (!q || `${n} ${c}`.toLowerCase().includes(q));
  const shown = props.filter((i) => matches(i.name ?? "", i.category ?? ""));
  const camShown = builtIn.filter((i) => matches(i.name, i.category));
  const folders = [...new Set([...library.categories("prop"), ...builtIn.map((i) => i.category).filter(Boolean)])];
  const manage = () =>
    openDrawer(addPropsDrawer("Add to face filter", (item) => ed.takeProp(ownProp(library, item))));
  return (
    <>
      <h3>{label}</h3>
      <input type="search" aria-label="Search props" placeholder="Search props (yours and the Cam library)…" value={query} onChange={(e) => setQuery(e.target.value)} />
      <select aria-label="Prop folder" value={folder} onChange={(e) => setFolder(e.target.value)}>
        <option value="">All categories</option>
        {folders.map((c) => (
          <option key={c} value={c}>
            {c}
          </option>
        ))}
      </select>
      {ed.picking && <p className="hint">now click a prop on the left</p>}
      <div className="strip" aria-label="Props">
        {shown.length + camShown.length === 0 ? (
          <p className="empty">{props.length + builtIn.length === 0 ? "Your prop folder is empty. Make props in the Prop Maker first." : "No props match."}</p>
        ) : (
          [
            ...shown.map((i) => (
              <button key={i.id} type="button" className="tile" title={i.name} aria-label={i.name} draggable onDragStart={(e) => startPropDrag(e, true, i.id)} onClick={() => void ed.takeProp(ownProp(library, i))}>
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
                onClick={() => void ed.takeProp({ name: i.name, category: i.category, read: () => content.fetchPicture(i.src) })}
              >
                <img src={content.abs(i.src)} alt="" loading="lazy" crossOrigin="anonymous" onError={previewOnce(content.preview(i.src))} />
              </button>
            )),
          ]
        )}
      </div>
      <button type="button" onClick={manage}>
        Manage / delete props…
      </button>
    </>
  );
}

/** "Pieces (front to back)": by z, front first, with the kind's icon, name, anchor and number of reactions. */
/**
 * The stage of both modes: the canvas above a 104-pixel strip with the reaction buttons, and the
 * camera try-on button when `tryOn` is given.
 */
export function MaskStage({
  ed,
  id,
  lookup,
  onFiles,
  tryOn,
}: {
  ed: PieceEditing;
  id: string;
  lookup: PropLookup;
  onFiles(files: File[], refusal: string | null, rejected?: Dropped["rejected"]): void;
  tryOn: { state: TryOnState; start(): Promise<void>; stop(): void } | null;
}): ReactNode {
  const drop = useDropTarget({ onFiles: ed.dropFiles(onFiles), onLibrary: ed.dropProp(lookup) });
  return (
    <div className={`stage${drop.over ? " dragover" : ""}`} {...drop.handlers}>
      <div className="square-stage" style={{ bottom: 104 }}>
        <canvas id={id} width={720} height={720} {...ed.stageProps()} />
      </div>
      {drop.panel}
      {tryOn && (
        <button
          type="button"
          className="primary camera-button"
          disabled={tryOn.state === "starting"}
          onClick={() => (tryOn.state === "on" ? tryOn.stop() : void tryOn.start())}
        >
          {tryOn.state === "off" ? "Try on my face (camera)" : tryOn.state === "starting" ? "Starting camera…" : "Stop camera"}
        </button>
      )}
      <div className="zoombar" role="group" aria-label="Test the reactions">
        {BUTTONS.map(([t, label, k]) => (
          <button key={t} type="button" title={`${label} (${k.toUpperCase()})`} onClick={() => ed.fire(t)}>
            {label}
          </button>
        ))}
      </div>
    </div>
  );
}

/**
 * Saves the project of a screen of pieces and reads the file back; the toast says how it went.
 * The project is taken before anything is awaited, so later edits do not reach this save.
 * Answers the saved item, or null when the save failed.
 */
export async function saveMaskProject(
  library: Library,
  head: ProjectHead,
  pieces: Piece[],
  preview: HTMLCanvasElement,
  o: { publish: boolean; prefab?: boolean; replaceId: string | null },
): Promise<LibItem | null> {
  const json = JSON.parse(JSON.stringify(projectFile(head, pieces)));
  const count = pieces.length;
  try {
    const item = await library.saveMask({ name: head.name, previewBlob: await pngBlob(preview), json, mode: head.mode, prefab: o.prefab, publish: o.publish, replaceId: o.replaceId });
    let back: { name?: unknown; pieces?: unknown } | null;
    try {
      back = JSON.parse(await (await library.store.read(item.path ?? "")).text());
    } catch {
      back = null;
    }
    if (!back || back.name !== head.name || !Array.isArray(back.pieces) || back.pieces.length !== count) {
      throw new Error("the saved file does not match the face filter on screen, please press Save again");
    }
    toast(`Saved face filter “${head.name}”${o.replaceId && item.id === o.replaceId ? " (replaced the earlier saved copy)" : ""}${o.publish ? " and queued to publish" : ""}${library.where(item)}`, "ok");
    return item;
  } catch (e) {
    toast(`Could not save: ${message(e)}`, "err");
    return null;
  }
}

/** A mode's own saved projects, never the ready-made ones. */
export const savedOfMode = (mode: "character" | "stretch") => (i: LibItem) => (i.mode === "stretch") === (mode === "stretch") && !i.prefab;

/** The drawer of a mode's saved projects, each opened to edit. */
export function savedProjectsDrawer(mode: "character" | "stretch", onOpen: (item: LibItem) => void): DrawerRequest {
  return { kind: "mask", title: mode === "stretch" ? "My saved tester face filters" : "My saved avatars", filter: savedOfMode(mode), openLabel: "Open to edit", onOpen };
}

/** "Delete this project" and "Clear everything", the same in both modes. */
export function ProjectButtons({ ed, library, opened, clear }: { ed: PieceEditing; library: Library; opened: LibItem | null; clear(): void }): ReactNode {
  return (
    <div className="row">
      <button
        type="button"
        onClick={() =>
          void deleteProject(library, opened, {
            saved: (n) => `Delete the saved face filter “${n}” from your library and clear this screen?`,
            unsaved: "This face filter has not been saved. Clear it and start over?",
            hasWork: ed.pieces.length > 0,
            clear,
          })
        }
      >
        Delete this project
      </button>
      <button
        type="button"
        onClick={() => {
          if (ed.pieces.length === 0) return;
          if (!window.confirm("Remove all pieces?")) return;
          ed.setPieces([]);
          ed.setSel(null);
          ed.setPicking(null);
        }}
      >
        Clear everything
      </button>
    </div>
  );
}

export function PieceList({ ed, empty }: { ed: PieceEditing; empty: string }): ReactNode {
  return (
    <>
      <h3>Pieces (front to back)</h3>
      {ed.pieces.length === 0 ? (
        <p className="hint">{empty}</p>
      ) : (
        <ul className="pieces" aria-label="Pieces">
          {[...ed.pieces]
            .sort((a, b) => b.z - a.z)
            .map((p) => (
              <li key={p.id}>
                <button type="button" aria-pressed={p.id === ed.sel} onClick={() => ed.setSel(p.id)}>
                  {KIND_ICONS[p.kind]} {p.name} · {(own_entry(ANCHORS, p.anchor) ?? ANCHORS.face).label.split(" (")[0]} · {p.beh.length}
                </button>
              </li>
            ))}
        </ul>
      )}
    </>
  );
}

/** The selected piece's editor with the maker's actions. */
export function SelectedPiece({ ed, piece }: { ed: PieceEditing; piece: Piece }): ReactNode {
  return (
    <PieceEditor
      piece={piece}
      update={(over) => ed.update(piece.id, over)}
      fire={ed.fire}
      picking={ed.picking}
      setPicking={ed.setPicking}
      custom={ed.custom}
      setCustom={ed.setCustom}
      actions={ed.actions(piece)}
    />
  );
}

/** The editor's drawings over the scene: face guide, attach points, selection and handles. */
export function overlays(g: CanvasRenderingContext2D, pieces: Piece[], selected: Piece | null, guide: boolean, dots: boolean): void {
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

export interface EditorActions {
  flip(): void;
  forward(): void;
  back(): void;
  mirror(): void;
  duplicate(): void;
  remove(): void;
  cover(): void;
}

/** The selected piece's settings, style and colours, and reactions. */
export function PieceEditor({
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
  const offers = own_entry(REACTIONS, role) ?? REACTIONS.prop;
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
            {TRIGGER_LABELS[b.trigger]} → {own_entry(EFFECT_LABELS, b.effect) ?? b.effect}
            {b.alt ? ` (${b.alt.name})` : ""}
            {b.effect === "tint" && piece.kind !== "image" && (
              <input
                type="color"
                aria-label="Tint color"
                value={b.color ?? "#ff3b3b"}
                onChange={(e) => update({ beh: piece.beh.map((x) => (x === b ? { ...x, color: e.target.value } : x)) })}
              />
            )}{" "}
            <button type="button" aria-label={`Remove ${TRIGGER_LABELS[b.trigger]} → ${own_entry(EFFECT_LABELS, b.effect) ?? b.effect}`} onClick={() => update({ beh: piece.beh.filter((x) => x !== b) })}>
              ✕
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
