import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import type { Content, StudioItem } from "../shell/content";
import { activations, liveFace, liveTriggers, REST_FRAME, smooth, standardAnchors, TRIGGERS, type Activation, type Anchors, type Frame, type Trigger } from "../face_engine/face_engine";
import { startLiveCamera, stopLiveCamera, type LiveCamera } from "../face_engine/live_camera";
import { expressionScores } from "../../../shared/face/expression";
import { DUMMY_FRAME, renderScene } from "./scene";
import { newCM, pngBlob, square, type FaceBridge } from "../face_engine/face_bridge";
import type { FacePoints } from "../face_engine/face_points";
import { readProject } from "./mask_project";
import { loadPieces } from "./avatar_picture";
import { changeStyle, PARTS, projectFile } from "./mask_editor";
import { BUTTONS, FacePartButtons, message, overlays, PieceList, PropStrip, propLookup, SelectedPiece, usePieces } from "./piece_tools";
import { styleThumb, THUMB_H, THUMB_W } from "./style_thumbs";
import { toast } from "../shell/toast";

const SKINS = ["#f6d6b8", "#e9b98f", "#c98d5f", "#8d5a3b", "#5b3a29"];
const OLDER_TOOL = "This face filter was made with an older test tool and cannot be opened here. Make a new one in the Face Filter Maker.";

interface Live extends LiveCamera {
  frame: Frame | null;
  anchors: Anchors | null;
  triggers: Partial<Record<Trigger, number>>;
}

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
  const ed = usePieces({ showing, frozen: () => !!live.current });
  const { pieces, setPieces, setSel, selected, fired, fire, top, bottom } = ed;
  const canvas = ed.stage;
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

  useEffect(() => {
    if (incoming) void ed.addFiles(incoming);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [incoming]);

  const clear = () => {
    setPieces([]);
    setSel(null);
    setOpened(null);
    setOpenedName("");
    setName("");
    ed.setPicking(null);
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
      setPieces(await loadPieces(r.project));
      setSel(null);
      setSkin(r.project.skin);
      setSnap(r.project.snap);
      setName(r.project.name);
      setOpened(item);
      setOpenedName(r.project.name);
      setReplace(true);
      ed.setPicking(null);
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
            const base = ed.part("base", bottom());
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
            const hair = ed.part("hair", pieces.find((p) => p.kind === "hair")?.z ?? top());
            const styled = { ...hair, ...changeStyle(hair, style) };
            setPieces((ps) => [...ps.filter((p) => p.kind !== "hair"), styled]);
            setSel(styled.id);
          }}
        />
        <FacePartButtons ed={ed} />
        <label className="filebtn">
          Add my own picture…
          <input
            type="file"
            accept="image/png,image/jpeg,image/webp"
            onChange={(e) => {
              const f = e.target.files?.[0];
              e.target.value = "";
              if (f) void ed.addFile(f);
            }}
          />
        </label>
        <PropStrip ed={ed} library={library} content={content} builtIn={builtIn} openDrawer={openDrawer} />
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
            width={720}
            height={720}
            {...ed.stageProps(propLookup(library, content, builtIn), (files) => void ed.addFiles(files))}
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
        <PieceList ed={ed} empty="Nothing yet. Pick a blank face, then add hair and face parts from the left." />
        {selected && <SelectedPiece ed={ed} piece={selected} />}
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
              ed.setPicking(null);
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
