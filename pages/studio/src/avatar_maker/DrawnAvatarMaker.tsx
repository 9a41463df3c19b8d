import { useEffect, useRef, useState, type ReactNode } from "react";
import type { Library, LibItem } from "../library/library";
import type { DrawerRequest } from "../library/Drawer";
import type { Content, StudioItem } from "../shell/content";
import { activations, liveFace, liveTriggers, REST_FRAME, smooth, standardAnchors, TRIGGERS, type Activation, type Anchors, type Frame, type Trigger } from "../face_engine/face_engine";
import { useTryOn } from "../face_engine/try_on";
import { expressionScores } from "../../../shared/face/expression";
import { DUMMY_FRAME, renderScene } from "./scene";
import { square, type FaceBridge } from "../face_engine/face_bridge";
import type { FacePoints } from "../face_engine/face_points";
import { loadPieces, readSavedProject } from "./avatar_picture";
import { changeStyle, PARTS } from "./mask_editor";
import { FacePartButtons, MaskStage, message, overlays, PieceList, ProjectButtons, PropStrip, propLookup, saveMaskProject, savedProjectsDrawer, SelectedPiece, usePieces } from "./piece_tools";
import { ReplaceBox } from "../library/project_actions";
import { styleThumb, THUMB_H, THUMB_W } from "./style_thumbs";
import { toast } from "../shell/toast";
import { useIncoming } from "../shell/incoming";
import { useSameWork } from "../shell/same_work";
import type { Dropped } from "../shell/drop_rules";

const SKINS = ["#f6d6b8", "#e9b98f", "#c98d5f", "#8d5a3b", "#5b3a29"];
const OLDER_TOOL = "This face filter was made with an older test tool and cannot be opened here. Make a new one in the Face Filter Maker.";

interface Live {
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
  onStretchProject = null,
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
  incoming: Dropped | null;
  onHandOver(): void;
  onNewMaker: (() => void) | null;
  /** Website mode: opens in the stretch mode a project whose file is a stretch face filter. */
  onStretchProject?: ((item: LibItem) => void) | null;
  openDrawer(request: DrawerRequest | null): void;
  trackerBase: () => string;
  cpuOnly: boolean;
}) {
  const work = useSameWork();
  const ed = usePieces({ showing, work, frozen: () => !!live.current });
  const { pieces, setPieces, setSel, selected, fired, top, bottom } = ed;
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
  const tryOn = useTryOn<Live>({
    stage: canvas,
    trackerBase,
    cpuOnly,
    showing,
    blank: () => ({ frame: null, anchors: null, triggers: {} }),
    onFace: (l, face, w, h) => {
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
    },
  });
  const { live } = tryOn;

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

  // The gallery pictures are drawn the first time the maker shows, not with the page.
  const [thumbs, setThumbs] = useState(false);
  useEffect(() => {
    if (showing) setThumbs(true);
  }, [showing]);

  useIncoming(incoming, ({ files, refusal, rejected }) => void ed.addFiles(files, refusal, rejected));

  const clear = () => {
    work.renew();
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

  useEffect(() => library.on(() => {
    if (opened && !library.find(opened.id)) setOpened(null);
  }), [library, opened]);

  const save = async (publish: boolean) => {
    if (busy.current) return;
    if (pieces.length === 0) return toast("Add at least one piece first.", "err");
    busy.current = true;
    setSaving(true);
    const title = name.trim() || "My face filter";
    const keep = opened && replace && title === openedName ? opened : null;
    const held = work.hold();
    try {
      const item = await saveMaskProject(library, { mode: "character", name: title, skin, snap, anchors: standardAnchors() }, pieces, drawAvatar({}), { publish, replaceId: keep?.id ?? null });
      // Cleared or another opened meanwhile: the next save must not replace the one just saved.
      if (item && held.same()) {
        setOpened(item);
        setOpenedName(title);
      }
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const openItem = async (item: LibItem) => {
    // Cleared or another face filter opened while this one was read: that one stays.
    const asked = work.pick();
    try {
      const project = await readSavedProject(library, item);
      if (project.mode === "stretch") {
        if (program) return toast(OLDER_TOOL, "err");
        // The file's own mode decides, whatever the index or the folder it was found in says.
        if (onStretchProject) {
          openDrawer(null);
          return onStretchProject(item);
        }
        throw new Error("it is a stretch face filter: open it in tab 3");
      }
      // Every picture loads before anything on screen changes.
      const loaded = await loadPieces(project);
      if (!asked.same()) return;
      work.renew();
      setPieces(loaded);
      setSel(null);
      setSkin(project.skin);
      setSnap(project.snap);
      setName(project.name);
      setOpened(item);
      setOpenedName(project.name);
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
    bridge.replace({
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
          onClick={() => openDrawer(savedProjectsDrawer("character", (item) => void openItem(item)))}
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
              const files = [...(e.target.files ?? [])];
              e.target.value = "";
              // A chosen file meets the drop rules as a dropped one does.
              if (files.length > 0) ed.dropFiles((taken, refusal, rejected) => void ed.addFiles(taken, refusal, rejected))(files);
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
      <MaskStage ed={ed} id="mmCanvas" lookup={propLookup(library, content, builtIn)} onFiles={(files, refusal, rejected) => void ed.addFiles(files, refusal, rejected)} tryOn={program ? null : tryOn} />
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
        {opened && <ReplaceBox checked={replace} onChange={setReplace} />}
        {program && bridge && (
          <button type="button" className="primary" onClick={() => void handOver()}>
            Use as my face filter in the Cam
          </button>
        )}
        <button type="button" className="save" disabled={saving} onClick={() => void save(false)}>
          Save to my library
        </button>
        {!program && (
          <button id="mmPub" type="button" disabled={saving} onClick={() => void save(true)}>
            Save &amp; publish
          </button>
        )}
        <ProjectButtons ed={ed} library={library} opened={opened} clear={clear} />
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
