import { useEffect, useMemo, useRef, useState } from "react";
import { applyDesign, duplicate, FONTS, fromProject, H, newText, PACKS, START_BASE, toProject, W, type Base, type Layer, type PropLayer, type TextLayer } from "./bg_model";
import { drawLayer, layerBox, renderBase, renderPicture } from "./bg_render";
import { ContentWords, type Content, type StudioItem } from "../shell/content";
import { addPropsDrawer, Thumb, type DrawerRequest } from "../library/Drawer";
import { droppedOf, droppedProp, sortDroppedFiles, startPropDrag, type Dropped } from "../shell/drop_rules";
import type { Library, LibItem } from "../library/library";
import { deleteProject, ReplaceBox } from "../library/project_actions";
import { toBlob } from "../prop_maker/prop_work";
import { toast, toastTaken } from "../shell/toast";
import { COULD_NOT_READ, pictureFailure } from "../shell/picture_failure";
import { toastSaved } from "../library/saved_toast";
import { useDropTarget } from "../shell/drop_target";
import { useIncoming } from "../shell/incoming";
import { useSameWork } from "../shell/same_work";
import { keptPicture, loadImage, PICTURE_SIDE, previewOnce } from "../shell/picture";
import { cutText, download, makeZip, slug } from "../shell/util";

/** What a prop strip thumbnail carries while it is dragged: "own:<id>" or "cam:<id>". */

const SIZES = [
  { w: 1280, h: 720, label: "1280 × 720 (Brindlemoss Cam)" },
  { w: 1920, h: 1080, label: "1920 × 1080 (large)" },
];

/** A background's own picture is drawn at most this long: a 1920 × 1080 background covered from any shape. */
const BASE_SIDE = 3840;

/** A picture of the background (its base, or a prop layer) drawn into a canvas of its own. */
const picture = (src: string, longest = PICTURE_SIDE) => loadImage(src, longest);

export interface BackgroundMakerProps {
  library: Library;
  content: Content;
  program: boolean;
  builtIn: StudioItem[];
  incoming: Dropped | null;
  /** A saved background the library tab asked to edit. */
  edit: LibItem | null;
  openDrawer(request: DrawerRequest | null): void;
}

/** A prop of the strip: a click adds it to the background, a drag carries it onto the stage. */
function PropTile({ name, onDragStart, onAdd, children }: { name: string; onDragStart(e: React.DragEvent): void; onAdd(): void; children: React.ReactNode }) {
  return (
    <button type="button" className="tile" aria-label={name} title={name} draggable onDragStart={onDragStart} onClick={onAdd}>
      {children}
    </button>
  );
}

export function BackgroundMaker({ library, content, program, builtIn, incoming, edit, openDrawer }: BackgroundMakerProps) {
  const [base, setBase] = useState<Base>(START_BASE);
  const [layers, setLayers] = useState<Layer[]>([]);
  const [selected, setSelected] = useState(-1);
  const [name, setName] = useState("");
  const [sizeIx, setSizeIx] = useState(0);
  const [fit, setFit] = useState<"cover" | "contain">("cover");
  const fitNow = useRef(fit);
  fitNow.current = fit;
  const [gradient, setGradient] = useState(false);
  const [c2, setC2] = useState("#f4b942");
  const [pack, setPack] = useState(0);
  const [opened, setOpened] = useState<LibItem | null>(null);
  const [openedName, setOpenedName] = useState("");
  const [replace, setReplace] = useState(true);
  const [saving, setSaving] = useState(false);
  const [addingPack, setAddingPack] = useState(false);
  const work = useSameWork();
  const [query, setQuery] = useState("");
  const [filter, setFilter] = useState("");
  const stage = useRef<HTMLCanvasElement>(null);
  const baseCache = useMemo(() => renderBase(base), [base]);
  const thumbs = useRef(new Map<string, string>());
  const [, bumpThumbs] = useState(0);

  useEffect(() => library.on(() => {
    if (opened && !library.find(opened.id)) setOpened(null);
  }), [library, opened]);

  // Redraw: the cached base, then the layers and the selection's handles.
  useEffect(() => {
    const c = stage.current;
    if (!c) return;
    const g = c.getContext("2d")!;
    g.drawImage(baseCache, 0, 0);
    for (const l of layers) drawLayer(g, l, 1);
    const l = layers[selected];
    if (l) {
      const box = layerBox(g, l);
      g.save();
      g.translate(l.x, l.y);
      g.rotate((l.rot * Math.PI) / 180);
      g.setLineDash([8, 6]);
      g.strokeStyle = "#f4b942";
      g.lineWidth = 2;
      g.strokeRect(-box.w / 2, -box.h / 2, box.w, box.h);
      g.setLineDash([]);
      g.beginPath();
      g.moveTo(0, -box.h / 2);
      g.lineTo(0, -box.h / 2 - 36);
      g.stroke();
      g.fillStyle = "#ffffff";
      g.beginPath();
      g.arc(0, -box.h / 2 - 36, 9, 0, Math.PI * 2);
      g.fill();
      g.stroke();
      g.fillStyle = "#f4b942";
      g.fillRect(box.w / 2 - 9, box.h / 2 - 9, 18, 18);
      g.restore();
    }
  });

  // Design thumbnails, rendered once each.
  useEffect(() => {
    let live = true;
    void (async () => {
      for (const d of PACKS[pack].designs) {
        if (thumbs.current.has(d.id)) continue;
        const blob = await toBlob(renderBase({ type: "template", id: d.id }, 320, 180), "image/jpeg", 0.82);
        if (!live) return;
        thumbs.current.set(d.id, URL.createObjectURL(blob));
        bumpThumbs((n) => n + 1);
      }
    })();
    return () => {
      live = false;
    };
  }, [pack]);

  /** A picture base with the fit chosen now; a later fit change changes only the fit. */
  const setPictureBase = async (blob: Blob, refusal: string | null = null) => {
    // Reset or another background opened while the picture was read: it belongs to the one before;
    // another picture picked after it is the one wanted, whichever is read first.
    const asked = work.pick("base");
    try {
      const { url, canvas: img } = await keptPicture(blob, BASE_SIDE);
      if (!asked.same()) return;
      setBase({ type: "image", dataURL: url, fit: fitNow.current, picture: img });
      toastTaken("Picture set as the background.", undefined, refusal);
    } catch (e) {
      toast(pictureFailure(e, COULD_NOT_READ, (m) => m), "err");
    }
  };

  useIncoming(incoming, ({ files, refusal }) => {
    if (files[0]) void setPictureBase(files[0], refusal);
  });

  const update = (ix: number, change: Partial<TextLayer> | Partial<PropLayer>) =>
    setLayers((ls) => ls.map((l, i) => (i === ix ? ({ ...l, ...change } as Layer) : l)));

  /** A prop layer just added, to select where it lands in the list. */
  const added = useRef<Layer | null>(null);
  useEffect(() => {
    const i = added.current ? layers.indexOf(added.current) : -1;
    if (i < 0) return;
    added.current = null;
    setSelected(i);
  }, [layers]);

  /** Adds a prop layer; false (after saying why) when it could not be added. */
  const addProp = async (label: string, src: () => Promise<Blob>, at?: { x: number; y: number }): Promise<boolean> => {
    const asked = work.hold();
    try {
      const blob = await src();
      const { url, canvas } = await keptPicture(blob);
      const layer: PropLayer = { type: "prop", name: label, dataURL: url, baseW: 280, x: at?.x ?? 640, y: at?.y ?? 400, rot: 0, scale: 1, flip: false, alpha: 1, picture: canvas };
      // Asked for the background before a reset or an open: the one shown now never asked for it.
      if (!asked.same()) return false;
      // Selected once it is in the list: other layers may have been added while its picture came.
      added.current = layer;
      setLayers((ls) => [...ls, layer]);
      return true;
    } catch (e) {
      toast(e instanceof ContentWords ? e.message : pictureFailure(e, `Could not add that prop: ${COULD_NOT_READ}`, (m) => `Could not add that prop: ${m}`), "err");
      return false;
    }
  };

  // The stage takes dropped picture files (a picture base) and strip thumbnails (a prop at the drop point).
  const takeFiles = (files: File[]) => {
    const sorted = sortDroppedFiles(files);
    if (sorted.accepted.length === 0) return toast(sorted.message, "err");
    const { files: [first], refusal } = droppedOf(sorted);
    void setPictureBase(first, refusal);
  };
  const onLibraryDrop = (e: React.DragEvent) => {
    const carried = droppedProp(e.dataTransfer);
    if (!carried) return takeFiles([]);
    const r = stage.current!.getBoundingClientRect();
    const at = {
      x: Math.min(W, Math.max(0, ((e.clientX - r.left) * W) / Math.max(1, r.width))),
      y: Math.min(H, Math.max(0, ((e.clientY - r.top) * H) / Math.max(1, r.height))),
    };
    const { id } = carried;
    if (carried.own) {
      const item = library.find(id);
      if (item) void addProp(item.name ?? "", () => library.store.read(item.path ?? ""), at);
    } else {
      const item = builtIn.find((i) => i.id === id);
      if (item) void addProp(item.name, () => content.fetchPicture(item.src), at);
    }
  };
  const drop = useDropTarget({ onFiles: takeFiles, onLibrary: onLibraryDrop });
  const dragFrom = (own: boolean, id: string) => (e: React.DragEvent) => startPropDrag(e, own, id);

  const own = library.list("prop");
  const q = query.trim().toLowerCase();
  const matches = (n: string, c: string) => (!q || `${n} ${c}`.toLowerCase().includes(q)) && (!filter || filter === `own:${c}` || filter === `cam:${c}`);
  const ownShown = own.filter((i) => matches(i.name ?? "", i.category ?? "") && (!filter || filter.startsWith("own:")));
  const camShown = builtIn.filter((i) => matches(i.name, i.category) && (!filter || filter.startsWith("cam:")));

  const render = (w: number, h: number) => renderPicture(base, layers, w, h);

  const save = async (publish: boolean) => {
    if (saving) return;
    setSaving(true);
    const held = work.hold();
    // Read at the click, as every save into the Cam library is.
    const since = library.camMark().catch(() => null);
    try {
      const size = SIZES[sizeIx];
      const blob = await toBlob(render(size.w, size.h), "image/jpeg", 0.92);
      const saveAs = name || "My background";
      const keep = opened && replace && saveAs === openedName ? opened.id : null;
      const item = await library.saveBackground({ name: saveAs, blob, project: toProject(name, base, layers), publish, replaceId: keep, since: await since });
      // Started over or another opened meanwhile: the next save must not replace the one just saved.
      if (held.same()) {
        setOpened(item);
        setOpenedName(item.name ?? "");
      }
      toastSaved(library, item, `Saved “${item.name ?? ""}”${publish ? " and queued to publish" : ""}${library.where(item)}`);
    } catch (e) {
      toast(`Could not save: ${e instanceof Error ? e.message : String(e)}`, "err");
    } finally {
      setSaving(false);
    }
  };

  /** A base from a file or a reset, with the controls that show it: the picture's fit, the gradient and its colour. */
  const showBase = (b: Base) => {
    setBase(b);
    setGradient(b.type === "gradient");
    if (b.type === "gradient") setC2(b.c2);
    if (b.type === "image") setFit(b.fit);
  };

  const reset = () => {
    work.renew();
    showBase(START_BASE);
    setLayers([]);
    setSelected(-1);
    setOpened(null);
    setName("");
  };

  const openItem = async (item: LibItem) => {
    // Reset, or another background opened or given a picture while this one was read: that one stays.
    const asked = work.pick();
    try {
      const project = item.projectPath ? fromProject(JSON.parse(await (await library.store.read(item.projectPath)).text())) : null;
      if (project) {
        let b = project.base;
        if (b.type === "image") b = { ...b, picture: await picture(b.dataURL, BASE_SIDE) };
        const ls: Layer[] = [];
        for (const l of project.layers) ls.push(l.type === "prop" ? { ...l, picture: await picture(l.dataURL) } : l);
        if (!asked.same()) return;
        showBase(b);
        setLayers(ls);
        setName(project.name);
      } else {
        const { url, canvas: pic } = await keptPicture(await library.store.read(item.path ?? ""), BASE_SIDE);
        if (!asked.same()) return;
        showBase({ type: "image", dataURL: url, fit: "cover", picture: pic });
        setLayers([]);
        setName(item.name ?? "");
      }
      work.renew();
      setSelected(-1);
      setOpened(item);
      setOpenedName(item.name ?? "");
      setReplace(true);
      openDrawer(null);
      toast("Background opened. Saving will replace it (uncheck the box to save a copy instead).");
    } catch (e) {
      toast(`Could not open that background: ${e instanceof Error ? e.message : String(e)}`, "err");
    }
  };

  useEffect(() => {
    if (edit) void openItem(edit);
    // Only a new request opens: openItem itself is new on every render.
  }, [edit]);

  // Stage editing: the frontmost layer under the pointer, its size and turn handles.
  const drag = useRef<{ mode: "move" | "size" | "turn"; ix: number; x: number; y: number; start: Layer; d0: number; a0: number } | null>(null);
  const point = (e: React.PointerEvent) => {
    const r = stage.current!.getBoundingClientRect();
    return { x: ((e.clientX - r.left) * W) / r.width, y: ((e.clientY - r.top) * H) / r.height };
  };
  const local = (l: Layer, p: { x: number; y: number }) => {
    const a = (-l.rot * Math.PI) / 180;
    const dx = p.x - l.x;
    const dy = p.y - l.y;
    return { x: dx * Math.cos(a) - dy * Math.sin(a), y: dx * Math.sin(a) + dy * Math.cos(a) };
  };
  const onDown = (e: React.PointerEvent) => {
    const p = point(e);
    const g = stage.current!.getContext("2d")!;
    const sel = layers[selected];
    if (sel) {
      const box = layerBox(g, sel);
      const q2 = local(sel, p);
      const start = { ...sel };
      const d0 = Math.max(1, Math.hypot(p.x - sel.x, p.y - sel.y));
      const a0 = Math.atan2(p.y - sel.y, p.x - sel.x);
      if (Math.hypot(q2.x - box.w / 2, q2.y - box.h / 2) <= 20) drag.current = { mode: "size", ix: selected, x: p.x, y: p.y, start, d0, a0 };
      else if (Math.hypot(q2.x, q2.y + box.h / 2 + 36) <= 20) drag.current = { mode: "turn", ix: selected, x: p.x, y: p.y, start, d0, a0 };
    }
    if (!drag.current) {
      let hit = -1;
      for (let i = layers.length - 1; i >= 0; i--) {
        const box = layerBox(g, layers[i]);
        const q2 = local(layers[i], p);
        if (Math.abs(q2.x) <= box.w / 2 && Math.abs(q2.y) <= box.h / 2) {
          hit = i;
          break;
        }
      }
      setSelected(hit);
      if (hit >= 0) drag.current = { mode: "move", ix: hit, x: p.x, y: p.y, start: { ...layers[hit] }, d0: 1, a0: 0 };
    }
    if (drag.current) (e.target as Element).setPointerCapture(e.pointerId);
  };
  const onMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return;
    const p = point(e);
    if (d.mode === "move") update(d.ix, { x: d.start.x + p.x - d.x, y: d.start.y + p.y - d.y });
    else if (d.mode === "size") update(d.ix, { scale: Math.min(4, Math.max(0.05, (d.start.scale * Math.hypot(p.x - d.start.x, p.y - d.start.y)) / d.d0)) });
    else {
      let rot = d.start.rot + ((Math.atan2(p.y - d.start.y, p.x - d.start.x) - d.a0) * 180) / Math.PI;
      rot = ((((rot + 180) % 360) + 360) % 360) - 180;
      update(d.ix, { rot });
    }
  };

  useEffect(() => {
    const key = (e: KeyboardEvent) => {
      const l = layers[selected];
      const el = document.activeElement;
      if (!l || !stage.current?.isConnected || stage.current.offsetParent === null) return;
      if (el && (el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.tagName === "SELECT")) return;
      const step = e.shiftKey ? 20 : 4;
      const moves: Record<string, [number, number]> = { ArrowLeft: [-step, 0], ArrowRight: [step, 0], ArrowUp: [0, -step], ArrowDown: [0, step] };
      if (moves[e.key]) {
        e.preventDefault();
        update(selected, { x: l.x + moves[e.key][0], y: l.y + moves[e.key][1] });
      } else if (e.key === "Delete" || e.key === "Backspace") {
        e.preventDefault();
        setLayers((ls) => ls.filter((_, i) => i !== selected));
        setSelected(-1);
      }
    };
    window.addEventListener("keydown", key);
    return () => window.removeEventListener("keydown", key);
  });

  const sel = layers[selected];
  const groups = {
    own: library.categories("prop"),
    cam: [...new Set(builtIn.map((i) => i.category).filter(Boolean))].sort(),
  };
  const current = PACKS[pack];

  const addWholePack = async () => {
    if (addingPack) return;
    const n = current.designs.length;
    if (!window.confirm(`Add all ${n} backgrounds in “${current.name}” to your backgrounds folder?`)) return;
    setAddingPack(true);
    // One mark for the whole pack, read at the click.
    const since = await library.camMark().catch(() => null);
    try {
      const size = SIZES[sizeIx];
      // A copy into the Cam library that failed is what the teacher reads last.
      let copyFailed: string | null = null;
      for (let i = 0; i < n; i++) {
        const d = current.designs[i];
        toast(`Saving ${i + 1} of ${n}…`);
        try {
          const b: Base = { type: "template", id: d.id };
          const blob = await toBlob(renderPicture(b, d.texts, size.w, size.h), "image/jpeg", 0.92);
          const item = await library.saveBackground({ name: d.name, blob, project: toProject(d.name, b, d.texts), since });
          copyFailed = library.copyFailure(item) ?? copyFailed;
        } catch (e) {
          const added = i === 0 ? "" : ` (the first ${i} were added)`;
          return toast(`Could not save “${d.name}” (${i + 1} of ${n}): ${e instanceof Error ? e.message : String(e)}${added}`, "err");
        }
      }
      if (copyFailed) toast(copyFailed, "err");
      else toast(`Added ${n} backgrounds from “${current.name}”.`, "ok");
    } finally {
      setAddingPack(false);
    }
  };

  return (
    <div className="maker three">
      <aside className="panel">
        <h3>Background</h3>
        <label className="filebtn">
          Upload picture…
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp"
            onChange={(e) => {
              const files = [...(e.target.files ?? [])];
              e.target.value = "";
              if (files.length > 0) takeFiles(files);
            }}
          />
        </label>
        <div className="row">
          <input
            type="color"
            aria-label="Solid color"
            title="Solid color"
            value={base.type === "color" ? base.color : base.type === "gradient" ? base.c1 : "#2b6cb0"}
            onChange={(e) => setBase(base.type === "gradient" ? { ...base, c1: e.target.value } : { type: "color", color: e.target.value })}
          />
          <label>
            <input
              type="checkbox"
              checked={gradient}
              onChange={(e) => {
                setGradient(e.target.checked);
                if (e.target.checked) setBase({ type: "gradient", c1: base.type === "color" ? base.color : base.type === "gradient" ? base.c1 : "#2b6cb0", c2 });
              }}
            />{" "}
            Gradient
          </label>
          {gradient && (
            <input type="color" aria-label="Second color" value={c2} onChange={(e) => { setC2(e.target.value); if (base.type === "gradient") setBase({ ...base, c2: e.target.value }); }} />
          )}
        </div>
        <label>
          Picture fit{" "}
          <select value={fit} onChange={(e) => { const f = e.target.value as "cover" | "contain"; setFit(f); setBase((b) => (b.type === "image" ? { ...b, fit: f } : b)); }}>
            <option value="cover">Fill the frame</option>
            <option value="contain">Show whole picture</option>
          </select>
        </label>
        <h3>Designs</h3>
        <select aria-label="Designer pack" value={pack} onChange={(e) => setPack(Number(e.target.value))}>
          {PACKS.map((p, i) => (
            <option key={p.name} value={i}>{p.name}</option>
          ))}
        </select>
        <div className="designs">
          {current.designs.map((d) => (
            <button
              key={d.id}
              type="button"
              className="design"
              aria-label={d.name}
              onClick={() => {
                setBase({ type: "template", id: d.id });
                const next = applyDesign(layers, d);
                setLayers(next);
                if (!name) setName(d.name);
                setSelected(next.findIndex((l) => l.type === "text" && l.tpl));
              }}
            >
              {thumbs.current.get(d.id) && <img src={thumbs.current.get(d.id)} alt="" width={160} height={90} />}
              <span>{d.name}</span>
            </button>
          ))}
        </div>
        <button type="button" disabled={addingPack} onClick={() => void addWholePack()}>
          Add whole pack to my backgrounds
        </button>
        <button
          type="button"
          onClick={async () => {
            toast("Building the pack…");
            const size = SIZES[sizeIx];
            const files = [];
            try {
              for (const [i, d] of current.designs.entries()) {
                const blob = await toBlob(renderPicture({ type: "template", id: d.id }, d.texts, size.w, size.h), "image/jpeg", 0.92);
                files.push({ name: `${slug(current.name)}/${String(i + 1).padStart(2, "0")}-${slug(d.name)}.jpg`, data: new Uint8Array(await blob.arrayBuffer()) });
              }
              download(makeZip(files), `${slug(current.name)}.zip`);
            } catch (e) {
              return toast(`Could not build the pack: ${e instanceof Error ? e.message : String(e)}`, "err");
            }
            toast("Pack downloaded.");
          }}
        >
          Download pack (.zip)
        </button>
        <h3>Props</h3>
        <input type="search" placeholder="Search props…" value={query} onChange={(e) => setQuery(e.target.value)} />
        <select aria-label="Prop folder" value={filter} onChange={(e) => setFilter(e.target.value)}>
          <option value="">All props</option>
          {groups.own.length > 0 && (
            <optgroup label="My props">
              {groups.own.map((c) => (
                <option key={c} value={`own:${c}`}>{c}</option>
              ))}
            </optgroup>
          )}
          {groups.cam.length > 0 && (
            <optgroup label="Brindlemoss Cam library">
              {groups.cam.map((c) => (
                <option key={c} value={`cam:${c}`}>{c}</option>
              ))}
            </optgroup>
          )}
        </select>
        <div className="strip">
          {ownShown.length + camShown.length === 0 ? (
            <p className="empty">{own.length + builtIn.length === 0 ? "Your prop folder is empty. Make props in the Prop Maker first." : "No props match."}</p>
          ) : (
            <>
              {ownShown.map((i) => (
                <PropTile key={i.id} name={i.name ?? ""} onDragStart={dragFrom(true, i.id)} onAdd={() => void addProp(i.name ?? "", () => library.store.read(i.path ?? ""))}>
                  <Thumb library={library} item={i} />
                </PropTile>
              ))}
              {/* The program's own props are many: their pictures load as the strip scrolls to them. */}
              {camShown.map((i) => (
                <PropTile key={i.id} name={i.name} onDragStart={dragFrom(false, i.id)} onAdd={() => void addProp(i.name, () => content.fetchPicture(i.src))}>
                  <img src={content.abs(i.src)} alt="" loading="lazy" draggable={false} crossOrigin="anonymous" onError={previewOnce(content.preview(i.src))} />
                </PropTile>
              ))}
            </>
          )}
        </div>
        <button
          type="button"
          onClick={() => openDrawer(addPropsDrawer("Add to background", (item) => addProp(item.name ?? "", () => library.store.read(item.path ?? ""))))}
        >
          Manage / delete props…
        </button>
      </aside>
      <div
        className={`stage bg-stage${drop.over ? " dragover" : ""}`}
        {...drop.handlers}
      >
        {drop.panel}
        <canvas ref={stage} width={W} height={H} onPointerDown={onDown} onPointerMove={onMove} onPointerUp={() => (drag.current = null)} onPointerCancel={() => (drag.current = null)} />
      </div>
      <aside className="panel">
        <h3>Layers (top first)</h3>
        {layers.length === 0 ? (
          <p className="empty">No props or text yet. Add some from the left.</p>
        ) : (
          <ul className="layers">
            {[...layers.keys()].reverse().map((i) => {
              const l = layers[i];
              const label = l.type === "text" ? `“${cutText(l.text.replace(/\n/g, " "), 22)}”` : l.name;
              return (
                <li key={i}>
                  <button type="button" aria-pressed={i === selected} onClick={() => setSelected(i)}>
                    {l.type === "text" ? "Aa" : "🖼"} {label}
                  </button>
                </li>
              );
            })}
          </ul>
        )}
        <button type="button" onClick={() => { setLayers([...layers, newText()]); setSelected(layers.length); }}>
          + Add text
        </button>
        {sel && (
          <div className="layer-edit">
            {sel.type === "text" && (
              <>
                <label>Text <textarea value={sel.text} onChange={(e) => update(selected, { text: e.target.value })} /></label>
                <label>
                  Font{" "}
                  <select value={sel.font} onChange={(e) => update(selected, { font: e.target.value })}>
                    {FONTS.map((f) => (
                      <option key={f.label} value={f.value}>{f.label}</option>
                    ))}
                  </select>
                </label>
                <label>Size <input type="number" min={10} max={600} value={sel.size} onChange={(e) => update(selected, { size: Math.min(600, Math.max(10, Number(e.target.value) || 10)) })} /></label>
                <label>Color <input type="color" value={sel.color} onChange={(e) => update(selected, { color: e.target.value })} /></label>
                <label>Outline <input type="color" value={sel.outline} onChange={(e) => update(selected, { outline: e.target.value })} /></label>
                <label>Outline width <input type="range" min={0} max={20} value={sel.outW} onChange={(e) => update(selected, { outW: Number(e.target.value) })} /></label>
                <div className="row">
                  {(["bold", "italic", "shadow"] as const).map((k) => (
                    <button key={k} type="button" aria-pressed={sel[k]} onClick={() => update(selected, { [k]: !sel[k] })}>
                      {k[0].toUpperCase() + k.slice(1)}
                    </button>
                  ))}
                  {(["left", "center", "right"] as const).map((a) => (
                    <button key={a} type="button" aria-pressed={sel.align === a} onClick={() => update(selected, { align: a })}>
                      {a}
                    </button>
                  ))}
                </div>
              </>
            )}
            <label>Size <input type="range" min={5} max={400} value={Math.round(sel.scale * 100)} onChange={(e) => update(selected, { scale: Number(e.target.value) / 100 })} /></label>
            <label>Tilt <input type="range" min={-180} max={180} value={Math.round(sel.rot)} onChange={(e) => update(selected, { rot: Number(e.target.value) })} /></label>
            <label>See-through <input type="range" min={10} max={100} value={Math.round(sel.alpha * 100)} onChange={(e) => update(selected, { alpha: Number(e.target.value) / 100 })} /></label>
            <div className="row">
              {sel.type === "prop" && <button type="button" onClick={() => update(selected, { flip: !sel.flip })}>Flip</button>}
              <button type="button" disabled={selected >= layers.length - 1} onClick={() => { const ls = [...layers]; [ls[selected], ls[selected + 1]] = [ls[selected + 1], ls[selected]]; setLayers(ls); setSelected(selected + 1); }}>Forward</button>
              <button type="button" disabled={selected <= 0} onClick={() => { const ls = [...layers]; [ls[selected], ls[selected - 1]] = [ls[selected - 1], ls[selected]]; setLayers(ls); setSelected(selected - 1); }}>Backward</button>
              <button type="button" onClick={() => { setLayers([...layers, duplicate(sel)]); setSelected(layers.length); }}>Duplicate</button>
              <button type="button" onClick={() => { setLayers(layers.filter((_, i) => i !== selected)); setSelected(-1); }}>Delete</button>
            </div>
          </div>
        )}
        <h3>Save</h3>
        <label>Name <input value={name} placeholder="My background" onChange={(e) => setName(e.target.value)} /></label>
        <label>
          Size{" "}
          <select value={sizeIx} onChange={(e) => setSizeIx(Number(e.target.value))}>
            {SIZES.map((s, i) => (
              <option key={s.label} value={i}>{s.label}</option>
            ))}
          </select>
        </label>
        {opened && <ReplaceBox checked={replace} onChange={setReplace} name={opened.name ?? ""} />}
        <button type="button" className="save" disabled={saving} onClick={() => void save(false)}>Save to my backgrounds</button>
        {!program && <button id="bgPub" type="button" disabled={saving} onClick={() => void save(true)}>Save &amp; publish</button>}
        <button
          type="button"
          onClick={() => {
            const s = SIZES[sizeIx];
            const file = `${slug(name || "background")}.jpg`;
            void (async () => render(s.w, s.h))()
              .then((c) => toBlob(c, "image/jpeg", 0.92))
              .then((b) => download(b, file))
              .catch((e) => toast(`Could not download the picture: ${e instanceof Error ? e.message : String(e)}`, "err"));
          }}
        >
          Download JPG only
        </button>
        <button type="button" onClick={() => openDrawer({ kind: "background", title: "My saved backgrounds", openLabel: "Open to edit", onOpen: (i) => void openItem(i) })}>Open my saved backgrounds…</button>
        <button type="button" onClick={() => { if ((layers.length > 0 || base.type !== "color") && !window.confirm("Start a new background? Unsaved changes will be lost.")) return; reset(); }}>Start a new background</button>
        <button
          type="button"
          onClick={() =>
            void deleteProject(library, opened, {
              saved: (n) => `Delete the saved background “${n}” from your library and start a new one?`,
              unsaved: "This background has not been saved. Clear it and start over?",
              hasWork: layers.length > 0 || base.type !== "color",
              clear: reset,
            })
          }
        >
          Delete this project
        </button>
        <p className="hint">Saved backgrounds go into the backgrounds folder. Choose your Brindlemoss Cam folder as the library folder and they appear in the app automatically.</p>
      </aside>
    </div>
  );
}

