import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { categoryHint, leftOut, sortDroppedFiles, type Sorted } from "../shell/drop_rules";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import { deleteProject as deleteOpened, ReplaceBox } from "../library/project_actions";
import { visibleBox } from "../picture_steps/pixels";
import { borderPixels, CLEAR, edgeColour, floodRemove, growEdge, keepMain, removeHalo, removeSpecks, shrinkEdge, smoothEdges } from "../picture_steps/pixels";
import {
  artRect,
  categoryList,
  cornerScale,
  corners,
  HANDLE,
  hitCorner,
  holdInside,
  movePlacement,
  nameFromFile,
  pinchView,
  START_PLACEMENT,
  STEP,
  toManual,
  wheelFactor,
  zoomAround,
  type Placement,
  type View,
} from "./placement";
import { decodePicture, PropWork, toBlob } from "./prop_work";
import { useStageView, ZoomBar } from "./stage_view";
import { toast } from "../shell/toast";
import { toastSaved } from "../library/saved_toast";
import { useDropTarget } from "../shell/drop_target";
import { download, slug } from "../shell/util";
import { useIncoming } from "../shell/incoming";
import { useSameWork, type Pick } from "../shell/same_work";

type Tool = "none" | "wand" | "erase" | "restore";
const BACKDROPS = ["checker", "#ffffff", "#000000", "#1fa34a", "#d63d2e", "#2b6cb0"];
const PREVIEW = 260;
const NEED_PICTURE = "Choose or drop a picture first.";

export interface PropMakerProps {
  library: Library;
  program: boolean;
  /** Files routed here from drops and pastes outside the stage. */
  incoming: File[] | null;
  openDrawer(request: DrawerRequest | null): void;
}

export function PropMaker({ library, program, incoming, openDrawer }: PropMakerProps) {
  const work = useRef(new PropWork()).current;
  const stage = useRef<HTMLDivElement>(null);
  const big = useRef<HTMLCanvasElement>(null);
  const preview = useRef<HTMLCanvasElement>(null);
  const [, redraw] = useState(0);
  const refresh = useCallback(() => redraw((n) => n + 1), []);
  const [tool, setTool] = useState<Tool>("none");
  const [tol, setTol] = useState(40);
  const [brush, setBrush] = useState(34);
  const [contig, setContig] = useState(true);
  const [placement, setPlacement] = useState<Placement>(START_PLACEMENT);
  const [tilt, setTilt] = useState(0);
  const [backdrop, setBackdrop] = useState("checker");
  const [guide, setGuide] = useState(true);
  const [name, setName] = useState("");
  const [category, setCategory] = useState("");
  const [size, setSize] = useState(400);
  const [margin, setMargin] = useState(4);
  const [opened, setOpened] = useState<LibItem | null>(null);
  const [openedName, setOpenedName] = useState("");
  const [replace, setReplace] = useState(true);
  const [clearAfter, setClearAfter] = useState(true);
  const [saving, setSaving] = useState(false);
  const sameWork = useSameWork();
  const sv = useStageView(
    stage,
    () => (work.work ? { w: work.work.width, h: work.work.height } : null),
    () => ring.current && (ring.current.hidden = true),
  );
  const { view, setView, fitted, fit, spaceMove } = sv;
  const ring = useRef<HTMLDivElement>(null);


  const clear = useCallback(() => {
    sameWork.renew();
    work.clear();
    setOpened(null);
    setName("");
    setPlacement(START_PLACEMENT);
    setTilt(0);
    setTool("none");
    refresh();
  }, [work, sameWork, refresh]);

  /**
   * False when the maker got other work while the picture was read (cleared, or another picture
   * loaded or opened since `asked`, the click): that work stays.
   */
  const loadBlob = useCallback(
    async (blob: Blob, fileName: string, asked: Pick = sameWork.pick()): Promise<boolean> => {
      let image: Awaited<ReturnType<typeof decodePicture>>;
      try {
        image = await decodePicture(blob);
      } catch (e) {
        asked.dropped();
        throw e;
      }
      if (!asked.same()) return false;
      sameWork.renew();
      work.load(image);
      setPlacement(START_PLACEMENT);
      setTilt(0);
      setName(nameFromFile(fileName));
      refresh();
      requestAnimationFrame(fit);
      return true;
    },
    [work, sameWork, refresh, fit],
  );

  const loadFiles = useCallback(
    async (files: File[]) => {
      const sorted = sortDroppedFiles(files);
      if (sorted.accepted.length === 0) return toast(sorted.message, "err");
      if (sorted.rejected.length > 0) toast(sorted.message, "err");
      if (sorted.accepted.length > 1) {
        const n = sorted.accepted.length;
        if (window.confirm(`Clean ${n} pictures automatically and save them all to your library?\n\nThis removes plain backgrounds, trims and saves each one.`)) {
          // Through the ref: this callback outlives renders, the batch must see today's fields.
          return batchRef.current(sorted.accepted, sorted.rejected);
        }
      }
      const [first] = sorted.accepted;
      try {
        if (!(await loadBlob(first, first.name))) return;
        setOpened(null);
        if (sorted.rejected.length === 0) toast("Picture loaded. Try “Auto remove background”.");
      } catch (e) {
        toast(e instanceof Error ? e.message : String(e), "err");
      }
    },
    [loadBlob],
  );

  /** Each picture cleaned, trimmed, fitted and saved; the odd ones are counted for a closer look. */
  const batchRef = useRef<(files: File[], rejected: Sorted<File>["rejected"]) => Promise<void>>(null!);
  batchRef.current = async (files: File[], rejected) => {
    const n = files.length;
    const cat = category.trim() || "My props";
    let ok = 0;
    let look = 0;
    // The words of a copy into the Cam library that failed.
    let copyFailed: string | null = null;
    // The Cam folder is deleted or renamed in the big window while the batch runs: each save
    // follows it from the batch's start, and the first one refused ends the batch.
    const since = await library.camMark();
    const saved: LibItem[] = [];
    // The item whose copy was refused: saved in the studio all the same, without a Cam copy.
    let removed: { name: string; last: boolean } | null = null;
    for (let i = 0; i < n && !removed; i++) {
      toast(`Cleaning picture ${i + 1} of ${n}…`);
      try {
        const one = new PropWork();
        one.load(await decodePicture(files[i]));
        const ref = edgeColour(one.pixels());
        const share = ref
          ? one.edit((p) => {
              const removed = floodRemove(p, ref, tol, borderPixels(p.width, p.height), true);
              removeSpecks(p);
              removeHalo(p);
              return removed / (p.width * p.height);
            })
          : 0;
        const out = visibleBox(one.pixels()) ? one.output(size, 0, START_PLACEMENT, margin) : null;
        if (!out) {
          look += 1;
          continue;
        }
        const item = await library.saveProp({ name: nameFromFile(files[i].name) || `Prop ${i + 1}`, category: cat, blob: await toBlob(out), since });
        ok += 1;
        if (library.copyFolderRemoved(item)) removed = { name: item.name ?? "", last: i === n - 1 };
        else {
          copyFailed = library.copyFailure(item) ?? copyFailed;
          saved.push(item);
        }
        if (share < 0.03 || share > 0.97) look += 1;
      } catch {
        look += 1;
      }
    }
    // Named where the copies are now: a folder renamed meanwhile by its new name.
    const where = (await library.gatherCopies(saved, cat).catch(() => null)) ?? cat;
    let text = `Saved ${ok} of ${n} props to “${where}”.`;
    if (removed) {
      text += ` The folder was removed while they were being saved, so “${removed.name}” was not copied into your Cam library`;
      text += removed.last ? "." : " and the rest were not saved.";
    }
    if (look > 0) text += ` ${look} may need a closer look (open them one at a time).`;
    // Said before the batch, and replaced by its steps at once: the summary counts them too.
    if (rejected.length > 0) text += ` ${leftOut(rejected)}`;
    // The copy's failure was shown during the batch, and the count replaced it: the summary says both.
    if (copyFailed) toast(`${text} ${copyFailed}`, "err");
    else toast(text, look > 0 || removed || rejected.length > 0 ? "err" : "ok");
  };

  const openItem = async (item: LibItem) => {
    try {
      const asked = sameWork.pick();
      const blob = await library.store.read(item.path ?? "").catch((e: unknown) => {
        asked.dropped();
        throw e;
      });
      if (!(await loadBlob(blob, item.name ?? "", asked))) return;
      setOpened(item);
      setOpenedName(item.name ?? "");
      setName(item.name ?? "");
      setCategory(item.category ?? "");
      setReplace(true);
      openDrawer(null);
      toast(`Opened “${item.name ?? ""}”. Saving will replace it (uncheck the box to save a copy instead).`);
    } catch (e) {
      toast(`Could not open that prop: ${e instanceof Error ? e.message : String(e)}`, "err");
    }
  };

  const deleteProject = () =>
    deleteOpened(library, opened, {
      saved: (n) => `Delete the saved prop “${n}” from your library and clear this screen?`,
      unsaved: "This picture has not been saved. Clear it and start over?",
      hasWork: work.hasPicture,
      clear,
    });

  useIncoming(incoming, (files) => {
    if (files.length > 0) void loadFiles(files);
  });

  useEffect(() => library.on(() => {
    if (opened && !library.find(opened.id)) setOpened(null);
  }), [library, opened]);

  // The big picture.
  useEffect(() => {
    const c = big.current;
    const s = stage.current;
    if (!c || !s) return;
    c.width = s.clientWidth;
    c.height = s.clientHeight;
    const g = c.getContext("2d")!;
    g.clearRect(0, 0, c.width, c.height);
    if (!work.work) return;
    g.save();
    g.translate(view.ox, view.oy);
    g.scale(view.scale, view.scale);
    g.fillStyle = g.createPattern(checker(), "repeat")!;
    g.fillRect(0, 0, work.work.width, work.work.height);
    g.drawImage(work.work, 0, 0);
    g.restore();
  });

  // The preview square.
  useEffect(() => {
    const c = preview.current;
    if (!c) return;
    const g = c.getContext("2d")!;
    g.clearRect(0, 0, PREVIEW, PREVIEW);
    if (backdrop === "checker") {
      for (let y = 0; y < PREVIEW; y += 13) for (let x = 0; x < PREVIEW; x += 13) {
        g.fillStyle = ((x + y) / 13) % 2 === 0 ? "#e4e8ec" : "#ffffff";
        g.fillRect(x, y, 13, 13);
      }
    } else {
      g.fillStyle = backdrop;
      g.fillRect(0, 0, PREVIEW, PREVIEW);
    }
    const out = work.hasPicture ? work.output(PREVIEW, tilt, placement, margin, true) : null;
    if (out) g.drawImage(out, 0, 0);
    if (guide) {
      g.save();
      g.strokeStyle = "rgba(200,40,90,.75)";
      g.setLineDash([6, 5]);
      g.beginPath();
      g.moveTo(PREVIEW / 2, 0);
      g.lineTo(PREVIEW / 2, PREVIEW);
      g.moveTo(0, PREVIEW / 2);
      g.lineTo(PREVIEW, PREVIEW / 2);
      g.stroke();
      g.beginPath();
      g.ellipse(PREVIEW / 2, PREVIEW / 2, 0.2 * PREVIEW, 0.27 * PREVIEW, 0, 0, Math.PI * 2);
      g.stroke();
      g.fillStyle = "rgba(200,40,90,.75)";
      for (const dx of [-0.075, 0.075]) {
        g.beginPath();
        g.arc(PREVIEW / 2 + dx * PREVIEW, 0.45 * PREVIEW, 4, 0, Math.PI * 2);
        g.fill();
      }
      g.restore();
    }
    g.strokeStyle = "#17324d";
    g.lineWidth = 2;
    g.strokeRect(1, 1, PREVIEW - 2, PREVIEW - 2);
    const art = work.hasPicture ? work.trimmedArt(tilt, true) : null;
    if (art) {
      // The art's box and the corner handles that resize it.
      const r = artRect(art.width, art.height, PREVIEW, placement, margin);
      g.save();
      g.lineWidth = 1;
      g.setLineDash([4, 3]);
      g.strokeStyle = "#17324d";
      g.strokeRect(r.x, r.y, r.w, r.h);
      g.setLineDash([]);
      g.fillStyle = "#ffffff";
      for (const c of corners(r)) {
        g.fillRect(c.x - HANDLE / 2, c.y - HANDLE / 2, HANDLE, HANDLE);
        g.strokeRect(c.x - HANDLE / 2, c.y - HANDLE / 2, HANDLE, HANDLE);
      }
      g.restore();
    }
  });

  // Wheels over the square and the stage zoom them; listened to directly so the panel does not scroll.
  const wheel = useRef<{ square(e: WheelEvent): void; stage(e: WheelEvent): void }>(null!);
  wheel.current = {
    square: (e) => {
      if (!work.hasPicture) return;
      e.preventDefault();
      const f = wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey);
      changePlacement((p) => ({ ...p, k: p.k * f }));
    },
    stage: (e) => {
      if (!work.work) return;
      e.preventDefault();
      const p = stagePoint(e);
      setView(zoomAround(view, wheelFactor(e.deltaY, e.deltaMode, e.ctrlKey), p.x, p.y));
    },
  };
  useEffect(() => {
    const sq = preview.current!;
    const st = stage.current!;
    const onSquare = (e: WheelEvent) => wheel.current.square(e);
    const onStage = (e: WheelEvent) => wheel.current.stage(e);
    sq.addEventListener("wheel", onSquare, { passive: false });
    st.addEventListener("wheel", onStage, { passive: false });
    return () => {
      sq.removeEventListener("wheel", onSquare);
      st.removeEventListener("wheel", onStage);
    };
  }, []);

  // A fitted picture stays fitted when the window or the stage changes size.
  useEffect(() => {
    const st = stage.current!;
    const watch = new ResizeObserver(() => (fitted.current ? fit() : refresh()));
    watch.observe(st);
    return () => watch.disconnect();
  }, [fit, refresh]);


  const needPicture = () => {
    if (work.hasPicture) return false;
    toast(NEED_PICTURE, "err");
    return true;
  };

  const autoRemove = () => {
    if (needPicture()) return;
    const pixels = work.pixels();
    const ref = edgeColour(pixels);
    if (!ref) return toast("This picture is already see-through. Use the eraser to clean it up.");
    const removed = work.edit((p) => {
      const n = floodRemove(p, ref, tol, borderPixels(p.width, p.height), true);
      removeSpecks(p);
      removeHalo(p);
      return n / (p.width * p.height);
    });
    refresh();
    if (removed < 0.03) toast("The background was not plain, so very little was removed. Try a higher sensitivity, or click colors to remove them.", "err");
    else if (removed > 0.97) toast("Almost everything was removed. Try a lower sensitivity.", "err");
    else toast("Background removed. Use “Bring back” or the eraser to fine-tune.");
  };

  const cleanup = (label: string, run: () => void) => (
    <button type="button" onClick={() => (needPicture() ? undefined : (run(), refresh()))}>
      {label}
    </button>
  );

  const picturePoint = (e: { clientX: number; clientY: number }) => {
    const r = big.current!.getBoundingClientRect();
    return { x: (e.clientX - r.left - view.ox) / view.scale, y: (e.clientY - r.top - view.oy) / view.scale };
  };
  // In the stage's padding box (where the canvas and the ring sit), not its border box.
  const stagePoint = (e: { clientX: number; clientY: number }) => {
    const r = big.current!.getBoundingClientRect();
    return { x: e.clientX - r.left, y: e.clientY - r.top };
  };
  const capture = (e: React.PointerEvent) => {
    try {
      (e.target as Element).setPointerCapture(e.pointerId);
    } catch {
      // a pointer the browser no longer tracks: the gesture still works without capture
    }
  };

  const brushOn = (tool === "erase" || tool === "restore") && !spaceMove;
  /** The brush's outline at the picture's screen scale, centred on the pointer. */
  const showRing = (e: { clientX: number; clientY: number } | null) => {
    const el = ring.current;
    if (!el) return;
    if (!e || !brushOn || !work.work || pointers.current.size > 1 || pan.current) {
      el.hidden = true;
      return;
    }
    const p = stagePoint(e);
    const d = brush * view.scale;
    el.hidden = false;
    el.style.width = el.style.height = `${d}px`;
    el.style.left = `${p.x - d / 2}px`;
    el.style.top = `${p.y - d / 2}px`;
  };

  useEffect(() => {
    if (!brushOn && ring.current) ring.current.hidden = true;
  }, [brushOn]);
  // A zoom under a still pointer resizes the ring about its centre.
  useEffect(() => {
    const el = ring.current;
    if (!el || el.hidden) return;
    const cx = el.offsetLeft + el.offsetWidth / 2;
    const cy = el.offsetTop + el.offsetHeight / 2;
    const d = brush * view.scale;
    el.style.width = el.style.height = `${d}px`;
    el.style.left = `${cx - d / 2}px`;
    el.style.top = `${cy - d / 2}px`;
  }, [brush, view.scale]);

  const stroke = useRef<{ x: number; y: number } | null>(null);
  const pan = useRef<{ x: number; y: number; ox: number; oy: number } | null>(null);
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinch = useRef<{ view: View; d0: number; m0: { x: number; y: number } } | null>(null);
  const two = () => {
    const [a, b] = [...pointers.current.values()];
    return { d: Math.hypot(a.x - b.x, a.y - b.y), m: { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2 } };
  };
  const endStroke = () => {
    if (!stroke.current) return;
    work.record();
    stroke.current = null;
    refresh();
  };

  const onPointerDown = (e: React.PointerEvent) => {
    if (!work.work) return;
    pointers.current.set(e.pointerId, stagePoint(e));
    if (pointers.current.size === 2) {
      // A second finger: the stroke so far is kept, and the two zoom and move the picture.
      endStroke();
      pan.current = null;
      capture(e);
      const { d, m } = two();
      pinch.current = { view, d0: d, m0: m };
      showRing(null);
      return;
    }
    if (pointers.current.size > 2) return;
    const p = picturePoint(e);
    if (e.button === 0 && tool === "wand" && !spaceMove) {
      const x = Math.min(work.work.width - 1, Math.max(0, Math.floor(p.x)));
      const y = Math.min(work.work.height - 1, Math.max(0, Math.floor(p.y)));
      const pixels = work.pixels();
      const o = (y * pixels.width + x) * 4;
      if (pixels.data[o + 3] < CLEAR) return toast("That spot is already see-through.");
      const ref: [number, number, number] = [pixels.data[o], pixels.data[o + 1], pixels.data[o + 2]];
      work.edit((px) => floodRemove(px, ref, tol, [y * px.width + x], contig));
      refresh();
      return toast("Color removed.");
    }
    if (e.button === 0 && brushOn) {
      capture(e);
      stroke.current = p;
      work.dab(tool as "erase" | "restore", p.x, p.y, p.x, p.y, brush);
      refresh();
      return;
    }
    if (e.button !== 0 && e.button !== 1) return;
    if (e.button === 1) e.preventDefault();
    capture(e);
    pan.current = { x: e.clientX, y: e.clientY, ox: view.ox, oy: view.oy };
    showRing(null);
  };
  const onPointerMove = (e: React.PointerEvent) => {
    if (pointers.current.has(e.pointerId)) pointers.current.set(e.pointerId, stagePoint(e));
    if (pinch.current && pointers.current.size >= 2) {
      const { d, m } = two();
      const pv = pinch.current;
      setView(pinchView(pv.view, pv.d0, d, pv.m0, m));
      return;
    }
    showRing(e);
    if (stroke.current && brushOn) {
      const p = picturePoint(e);
      work.dab(tool as "erase" | "restore", stroke.current.x, stroke.current.y, p.x, p.y, brush);
      stroke.current = p;
      refresh();
    } else if (pan.current) {
      setView({ ...view, ox: pan.current.ox + e.clientX - pan.current.x, oy: pan.current.oy + e.clientY - pan.current.y });
    }
  };
  const onPointerUp = (e: React.PointerEvent) => {
    pointers.current.delete(e.pointerId);
    endStroke();
    pinch.current = null;
    pan.current = null;
    showRing(e.type === "pointercancel" ? null : e);
  };

  const changePlacement = (change: (p: Placement) => Placement) => {
    if (needPicture()) return;
    const art = work.trimmedArt(tilt, true);
    if (!art) return;
    setPlacement(holdInside(change(toManual(placement, margin)), art.width, art.height));
  };

  // The preview square: a corner handle resizes, elsewhere a drag moves, two pointers pinch.
  const square = useRef<{
    pointers: Map<number, { x: number; y: number }>;
    start: Placement;
    mode: "move" | "corner" | "pinch";
    from: { x: number; y: number };
    d0: number;
  } | null>(null);
  const squarePoint = (e: { clientX: number; clientY: number }) => {
    const r = preview.current!.getBoundingClientRect();
    const f = r.width > 0 ? PREVIEW / r.width : 1;
    return { x: (e.clientX - r.left) * f, y: (e.clientY - r.top) * f, perPixel: f };
  };
  const previewRect = () => {
    const a = work.trimmedArt(tilt, true);
    return a ? artRect(a.width, a.height, PREVIEW, placement, margin) : null;
  };
  /** Starts a gesture from the placement as it is now, with the pointers that are down. */
  const startSquare = (pointers: Map<number, { x: number; y: number }>, perPixel: number) => {
    const r = previewRect();
    if (!r) return (square.current = null);
    const start = toManual(placement, margin);
    const pts = [...pointers.values()];
    if (pts.length >= 2) {
      square.current = { pointers, start, mode: "pinch", from: pts[0], d0: Math.hypot(pts[0].x - pts[1].x, pts[0].y - pts[1].y) };
      return;
    }
    const at = pts[0];
    const corner = hitCorner(r, at.x, at.y, perPixel);
    const centre = { x: r.x + r.w / 2, y: r.y + r.h / 2 };
    square.current = corner >= 0
      ? { pointers, start, mode: "corner", from: at, d0: Math.hypot(corners(r)[corner].x - centre.x, corners(r)[corner].y - centre.y) }
      : { pointers, start, mode: "move", from: at, d0: 0 };
  };
  const onSquareDown = (e: React.PointerEvent<HTMLCanvasElement>) => {
    if (!work.hasPicture || (e.pointerType === "mouse" && e.button !== 0)) return;
    capture(e);
    const p = squarePoint(e);
    const pointers = new Map(square.current?.pointers ?? []);
    pointers.set(e.pointerId, { x: p.x, y: p.y });
    startSquare(pointers, p.perPixel);
  };
  const onSquareMove = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const g = square.current;
    if (!g || !g.pointers.has(e.pointerId)) return;
    const p = squarePoint(e);
    g.pointers.set(e.pointerId, { x: p.x, y: p.y });
    const art = work.trimmedArt(tilt, true);
    if (!art) return;
    let next: Placement;
    if (g.mode === "pinch") {
      const [a, b] = [...g.pointers.values()];
      next = { ...g.start, k: (g.start.k * Math.hypot(a.x - b.x, a.y - b.y)) / Math.max(1, g.d0) };
    } else if (g.mode === "corner") {
      const r = artRect(art.width, art.height, PREVIEW, g.start, margin);
      next = cornerScale(g.start, g.d0, Math.hypot(p.x - (r.x + r.w / 2), p.y - (r.y + r.h / 2)));
    } else {
      next = movePlacement(g.start, p.x - g.from.x, p.y - g.from.y, PREVIEW);
    }
    setPlacement(holdInside(next, art.width, art.height));
  };
  const onSquareUp = (e: React.PointerEvent<HTMLCanvasElement>) => {
    const g = square.current;
    if (!g) return;
    const pointers = new Map(g.pointers);
    pointers.delete(e.pointerId);
    // One finger left after a pinch carries on as a move from where it is.
    if (pointers.size > 0) startSquare(pointers, squarePoint(e).perPixel);
    else square.current = null;
  };

  const save = async (publish: boolean) => {
    if (saving) return;
    if (needPicture()) return;
    const out = work.output(size, tilt, placement, margin);
    if (!out) return toast("There is nothing left in the picture. Undo, or start over.", "err");
    setSaving(true);
    const held = sameWork.hold();
    try {
      // Read at the click: a delete of the Cam folder after it is not undone by the copy.
      const since = await library.camMark();
      const blob = await toBlob(out);
      // An empty field saves as "Prop", the name the opened item then carries.
      const keep = opened && replace && (name || "Prop") === openedName ? opened.id : null;
      const item = await library.saveProp({ name, category, blob, publish, replaceId: keep, since });
      const shown = item.name ?? name;
      const queued = publish ? " and queued to publish" : "";
      // A picture picked or a prop opened since the click may still be loading: clearing now would
      // drop it when it comes.
      if (!held.untouched()) {
        // Another picture came or is coming: it is neither cleared nor tied to the prop just saved.
        toastSaved(library, item, `Saved “${shown}”${queued}${library.where(item)}`);
      } else if (clearAfter) {
        clear();
        toastSaved(library, item, `Saved “${shown}”${queued}${library.where(item)}. Ready for your next picture.`);
      } else {
        setOpened(item);
        setOpenedName(item.name ?? "");
        toastSaved(library, item, `Saved “${shown}”${queued}${library.where(item)}`);
      }
    } catch (e) {
      toast(`Could not save: ${e instanceof Error ? e.message : String(e)}`, "err");
    } finally {
      setSaving(false);
    }
  };

  const art = work.trimmedArt(tilt, true);
  const outside = (() => {
    if (!art) return false;
    const r = artRect(art.width, art.height, PREVIEW, placement, margin);
    return r.x < -1 || r.y < -1 || r.x + r.w > PREVIEW + 1 || r.y + r.h > PREVIEW + 1;
  })();
  const sizePct = Math.round((placement.mode === "manual" ? placement.k : 1 - (2 * margin) / 100) * 100);

  const drop = useDropTarget({ onFiles: (files) => void loadFiles(files) });

  return (
    <div className="maker three">
      <aside className="panel">
        <label className="filebtn">
          Choose picture
          <input id="pmFile" type="file" accept="image/png,image/jpeg,image/webp" multiple onChange={(e) => void loadFiles([...(e.target.files ?? [])])} />
        </label>
        <button id="pmNew" type="button" onClick={() => (work.hasPicture && work.steps > 1 && !window.confirm("Clear this picture and start a new one? Anything not saved will be lost.") ? undefined : clear())}>
          Clear &amp; start a new picture
        </button>
        <button
          id="pmOpenLib"
          type="button"
          onClick={() => openDrawer({ kind: "prop", title: "My saved props", openLabel: "Open to edit", onOpen: (item) => void openItem(item) })}
        >
          Open my saved props…
        </button>
        <button id="pmAuto" type="button" className="primary" onClick={autoRemove}>
          Auto remove background
        </button>
        <Range id="pmTol" label="Sensitivity" min={5} max={120} value={tol} onChange={setTol} hint="Higher removes more of the background color." />
        <div className="row" role="group" aria-label="Tools">
          {(
            [
              ["wand", "Click a color to remove"],
              ["erase", "Eraser"],
              ["restore", "Bring back"],
            ] as const
          ).map(([key, label]) => (
            <button key={key} type="button" aria-pressed={tool === key} onClick={() => setTool(tool === key ? "none" : key)}>
              {label}
            </button>
          ))}
        </div>
        <Range id="pmBrush" label="Brush size" min={4} max={160} value={brush} onChange={setBrush} />
        <label>
          <input id="pmContig" type="checkbox" checked={contig} onChange={(e) => setContig(e.target.checked)} /> Only remove touching areas
        </label>
        <div className="row">
          {cleanup("Remove stray specks", () => toast(work.edit(removeSpecks) ? "Specks removed." : "No stray specks found."))}
          {cleanup("Keep main object only", () => toast(work.edit(keepMain) ? "Kept the main object." : "Only one object found."))}
          {cleanup("Smooth edges", () => work.edit(smoothEdges))}
          {cleanup("Shrink edge", () => work.edit(shrinkEdge))}
          {cleanup("Grow edge", () => work.edit(growEdge))}
          {cleanup("Remove color halo", () => work.edit(removeHalo))}
          {cleanup("⟲ Turn left 90°", () => work.turn(-90))}
          {cleanup("⟳ Turn right 90°", () => work.turn(90))}
          {cleanup("Flip upside down", () => work.turn("v"))}
          {cleanup("Flip left/right", () => work.turn("h"))}
          {cleanup("Undo", () => work.undo())}
          {cleanup("Redo", () => work.redo())}
          {cleanup("Start over", () => work.startOver())}
        </div>
      </aside>
      <div
        ref={stage}
        className={`stage${drop.over ? " dragover" : ""}`}
        {...drop.handlers}
      >
        <canvas
          ref={big}
          className={spaceMove || (tool === "none" && work.hasPicture) ? "grab" : undefined}
          onPointerDown={onPointerDown}
          onPointerMove={onPointerMove}
          onPointerUp={onPointerUp}
          onPointerCancel={onPointerUp}
          onPointerLeave={() => showRing(null)}
          onAuxClick={(e) => e.preventDefault()}
        />
        <div id="ring" ref={ring} hidden />
        {!work.hasPicture && <div className="hint">Drop your picture here</div>}
        {drop.panel}
        <ZoomBar v={sv} />
      </div>
      <aside className="panel">
        <canvas
          id="pmPreview"
          ref={preview}
          width={PREVIEW}
          height={PREVIEW}
          onPointerDown={onSquareDown}
          onPointerMove={onSquareMove}
          onPointerUp={onSquareUp}
          onPointerCancel={onSquareUp}
        />
        <div className="row" role="group" aria-label="Preview backdrop">
          {BACKDROPS.map((b) => (
            <button key={b} type="button" className="swatch" aria-label={b} aria-pressed={backdrop === b} style={{ background: b === "checker" ? undefined : b }} onClick={() => setBackdrop(b)} />
          ))}
        </div>
        <p className="hint">
          {outside
            ? "Part of the picture is outside the square and will be cut off. Make it smaller or move it back."
            : "This square is what your class app shows. Drag the picture to move it."}
        </p>
        <Range label="Size in the frame" min={10} max={400} value={sizePct} suffix="%" onChange={(v) => changePlacement((p) => ({ ...p, k: v / 100 }))} />
        <div className="row">
          <button type="button" onClick={() => changePlacement((p) => ({ ...p, k: p.k / STEP }))}>Shrink</button>
          <button type="button" onClick={() => changePlacement((p) => ({ ...p, k: p.k * STEP }))}>Expand</button>
          <button type="button" onClick={() => setPlacement({ ...START_PLACEMENT })}>Fit</button>
        </div>
        <Range label="Tilt (any angle)" min={-180} max={180} value={tilt} onChange={setTilt} />
        <div className="row">
          <button type="button" onClick={() => setTilt(Math.max(-180, tilt - 5))}>− 5°</button>
          <button type="button" onClick={() => setTilt(Math.min(180, tilt + 5))}>+ 5°</button>
          <button type="button" onClick={() => setTilt(0)}>Straight</button>
          <button type="button" onClick={() => changePlacement((p) => ({ ...p, ox: 0, oy: 0 }))}>Center</button>
          <button type="button" onClick={() => changePlacement((p) => ({ ...p, k: 1 }))}>Fill the frame</button>
          <button type="button" onClick={() => { setPlacement({ ...START_PLACEMENT }); setTilt(0); }}>Reset</button>
        </div>
        <label>
          <input type="checkbox" checked={guide} onChange={(e) => setGuide(e.target.checked)} /> Show a face guide (approximate)
        </label>
        <label>
          Name <input value={name} placeholder="e.g. Red apple" onChange={(e) => setName(e.target.value)} />
        </label>
        <label>
          Folder / category <input value={category} list="pmCategories" onChange={(e) => setCategory(e.target.value)} />
        </label>
        <datalist id="pmCategories">
          {categoryList(library.categories("prop")).map((c) => (
            <option key={c} value={c} />
          ))}
        </datalist>
        <p className="hint">{categoryHint(category, name)}</p>
        <label>
          Size{" "}
          <select value={size} onChange={(e) => setSize(Number(e.target.value))}>
            {[200, 400, 800].map((s) => (
              <option key={s} value={s}>{s}</option>
            ))}
          </select>
        </label>
        <label>
          Margin (auto fit){" "}
          <select value={margin} onChange={(e) => setMargin(Number(e.target.value))}>
            <option value={0}>None</option>
            <option value={4}>Small</option>
            <option value={10}>Medium</option>
          </select>
        </label>
        {opened && <ReplaceBox checked={replace} onChange={setReplace} name={opened.name ?? ""} />}
        <label>
          <input type="checkbox" checked={clearAfter} onChange={(e) => setClearAfter(e.target.checked)} /> Clear the picture after saving
        </label>
        <button type="button" className="save" disabled={saving} onClick={() => void save(false)}>
          Save to my library
        </button>
        {!program && (
          <button id="pmPub" type="button" disabled={saving} onClick={() => void save(true)}>
            Save &amp; publish
          </button>
        )}
        <button
          type="button"
          onClick={() => {
            if (needPicture()) return;
            const out = work.output(size, tilt, placement, margin);
            if (!out) return toast("There is nothing left in the picture. Undo, or start over.", "err");
            void toBlob(out).then((b) => download(b, `${slug(name || "prop")}.png`));
          }}
        >
          Download PNG only
        </button>
        <button type="button" onClick={() => void deleteProject()}>
          Delete this project
        </button>
      </aside>
    </div>
  );
}

function Range(props: { id?: string; label: string; min: number; max: number; value: number; onChange(v: number): void; hint?: string; suffix?: string }): ReactNode {
  return (
    <label className="range">
      <span>
        {props.label} <output>{props.value}{props.suffix ?? ""}</output>
      </span>
      <input id={props.id} type="range" min={props.min} max={props.max} value={props.value} onChange={(e) => props.onChange(Number(e.target.value))} />
      {props.hint && <small>{props.hint}</small>}
    </label>
  );
}

let pattern: HTMLCanvasElement | null = null;
function checker(): HTMLCanvasElement {
  if (pattern) return pattern;
  pattern = document.createElement("canvas");
  pattern.width = pattern.height = 26;
  const g = pattern.getContext("2d")!;
  g.fillStyle = "#ffffff";
  g.fillRect(0, 0, 26, 26);
  g.fillStyle = "#e4e8ec";
  g.fillRect(0, 0, 13, 13);
  g.fillRect(13, 13, 13, 13);
  return pattern;
}
