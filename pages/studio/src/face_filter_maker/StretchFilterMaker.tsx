import { useEffect, useMemo, useRef, useState } from "react";
import type { Library, LibItem } from "../library/library";
import type { Content, StudioItem } from "../shell/content";
import { activations, liveTriggers, REST_FRAME, standardAnchors, toCanvas, toUnits, type Frame, type Trigger } from "../face_engine/face_engine";
import { expressionScores } from "../../../shared/face/expression";
import { DUMMY_FRAME, renderScene, type Piece, type Scene } from "../avatar_maker/scene";
import { newSeed } from "../avatar_maker/mask_editor";
import { FacePartButtons, MaskStage, message, overlays, PieceList, ProjectButtons, PropStrip, propLookup, saveMaskProject, savedOfMode, savedProjectsDrawer, SelectedPiece, usePieces } from "../avatar_maker/piece_tools";
import { ReplaceBox } from "../library/project_actions";
import { applyAffine, detectFaceMarks, fieldAt, marksToUnits, skinGain, SINGULAR, type Marks } from "./stretch";
import { drawStretched, gridUnits, type Grid } from "./stretch_draw";
import { FACE_BOX, isFitted, keepOneStretched, rectGrid, stretchedOf } from "./stretch_pieces";
import {
  actsKey,
  autoOutlineSize,
  averageFace,
  buildField,
  buildMesh,
  displaced,
  invert,
  locate,
  meshMoves,
  newAdjust,
  opaqueBoxPoints,
  ADJUST_RANGES,
  previewFace,
  restFromPhoto,
  SKIN_SPOTS,
  spotColour,
  type Acts,
  type Adjust,
  type Face,
  type Located,
  type Mesh,
  type RestFace,
  headFrame,
  localOf,
  smoothPoints,
  vertices3d,
  INNER_LIP,
  type P3,
} from "./stretch_face";
import { loadImage, pngBlob } from "../face_engine/face_bridge";
import { pictureFailure } from "../shell/picture_failure";
import { leftOut, sortDroppedFiles, type Dropped, type Unusable } from "../shell/drop_rules";
import { toast, toastTaken } from "../shell/toast";
import type { FaceFinder } from "../face_engine/face_detect";
import { loadPhoto, marksFromLandmarks, mirrored, PHOTO_SIDE, photoLandmarks, photoThumb, removePhoto, savePhoto, type PhotoFile, type Pt } from "./face_photo";
import { readProject } from "../avatar_maker/mask_project";
import { avatarPicture, loadPieces, readSavedProject } from "../avatar_maker/avatar_picture";
import type { DrawerRequest } from "../library/Drawer";
import { Thumb } from "../library/Drawer";
import { download, uid } from "../shell/util";
import { useIncoming } from "../shell/incoming";
import { useSameWork } from "../shell/same_work";
import { CameraDialog, FitDialog, PhotoDialog, type PhotoPoints } from "./stretch_dialogs";
import type { LiveCamera } from "../face_engine/live_camera";
import { useTryOn } from "../face_engine/try_on";

const MOUTH_COLOUR = "#6b1f3a";

const DEFAULT_NAME = "My face filter";

/** What the skin match reads of a face picture. */
interface Fitted {
  img: HTMLCanvasElement;
  marks: Marks;
}

/** The teacher's face photo as the stretch engine reads it. */
interface PhotoFace {
  picture: HTMLCanvasElement;
  /** The 120-pixel JPEG thumbnail, made with the photo. */
  thumb: string;
  file: PhotoFile;
  rest: RestFace;
  mesh: Mesh;
  version: number;
}

interface LiveFace {
  /** Landmark pixels with depth, mirrored like the picture, smoothed. */
  lm: P3[] | null;
  triggers: Partial<Record<Trigger, number>>;
}

/** The 2D face frame of landmark pixels: between the eyes, one unit an eye distance. */
function frameOf(lm: P3[]): Frame | null {
  const left: Pt = [(lm[263][0] + lm[362][0]) / 2, (lm[263][1] + lm[362][1]) / 2];
  const right: Pt = [(lm[33][0] + lm[133][0]) / 2, (lm[33][1] + lm[133][1]) / 2];
  const unit = Math.hypot(right[0] - left[0], right[1] - left[1]);
  if (!(unit > 0)) return null;
  return { cx: (left[0] + right[0]) / 2, cy: (left[1] + right[1]) / 2, unit, roll: Math.atan2(right[1] - left[1], right[0] - left[0]) };
}

/** The opening of the live mouth (the inner-lip ring) and the tongue when it is wide. */
function drawLiveMouth(g: CanvasRenderingContext2D, lm: P3[], f: Frame, colour: string): void {
  const gap = Math.hypot(lm[14][0] - lm[13][0], lm[14][1] - lm[13][1]) / f.unit;
  if (gap <= 0.06) return;
  g.fillStyle = colour;
  g.beginPath();
  for (const id of INNER_LIP) g.lineTo(lm[id][0], lm[id][1]);
  g.closePath();
  g.fill();
  if (gap > 0.16) {
    const th = Math.min(0.12, 0.3 * gap) * f.unit;
    g.fillStyle = "#e8748f";
    g.beginPath();
    g.ellipse(lm[14][0], lm[14][1] - th / 2, 0.08 * f.unit, th / 2, f.roll, 0, Math.PI * 2);
    g.fill();
  }
}

const AVERAGE = averageFace();
let averageMesh: Mesh | null = null;
const defaultMesh = () => (averageMesh ??= buildMesh(AVERAGE));

/** Where a new face picture's marks come from: the test dummy, its holes, or the default dots. */
export function autoMarks(data: Uint8ClampedArray, w: number, h: number): { marks: Marks; mouthFill: string | null; message: string; dialog: boolean } {
  if (w > 100 && h > 100 && Math.abs(w / h - 0.8) <= 0.012) {
    const k = w / 1024;
    return {
      marks: { eL: [(512 - 150) * k, 470 * k], eR: [(512 + 150) * k, 470 * k], M: [512 * k, 800 * k] },
      mouthFill: MOUTH_COLOUR,
      message: "This picture was made on the test dummy, so it lined itself up. Fine-tune it below.",
      dialog: false,
    };
  }
  const found = detectFaceMarks(data, w, h);
  if (found) {
    return {
      marks: found.marks,
      mouthFill: found.mouthFound ? null : MOUTH_COLOUR,
      message: found.mouthFound
        ? "Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth."
        : "Found the eye holes and lined them up. Press “Adjust eyes & mouth” to place the mouth.",
      dialog: false,
    };
  }
  return { marks: { eL: [0.34 * w, 0.38 * h], eR: [0.66 * w, 0.38 * h], M: [0.5 * w, 0.68 * h] }, mouthFill: MOUTH_COLOUR, message: "", dialog: true };
}

function pixels(c: HTMLCanvasElement): Uint8ClampedArray {
  return c.getContext("2d", { willReadFrequently: true })!.getImageData(0, 0, c.width, c.height).data;
}

function toCanvasPicture(img: HTMLImageElement | HTMLCanvasElement): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = (img as HTMLImageElement).naturalWidth || img.width;
  c.height = (img as HTMLImageElement).naturalHeight || img.height;
  c.getContext("2d", { willReadFrequently: true })!.drawImage(img, 0, 0);
  return c;
}

/** A copy of a picture at most `max` pixels on its longer side, and the factor it was scaled by. */
function atMost(c: HTMLCanvasElement, max: number): { c: HTMLCanvasElement; k: number } {
  const k = Math.min(1, max / Math.max(c.width, c.height));
  if (k === 1) return { c, k };
  const s = document.createElement("canvas");
  s.width = Math.max(1, Math.round(c.width * k));
  s.height = Math.max(1, Math.round(c.height * k));
  s.getContext("2d", { willReadFrequently: true })!.drawImage(c, 0, 0, s.width, s.height);
  return { c: s, k };
}

type Rgb = [number, number, number];

/** The skin colours of the face filter and of the photo at the cheeks and forehead. */
function skinColours(face: Fitted, photo: PhotoFace): { picture: Rgb | null; teacher: Rgb | null } {
  const map = marksToUnits(face.marks, photo.rest.mouth);
  const back = map && invert(map);
  const small = atMost(face.img, 900);
  const picture = back
    ? spotColour(pixels(small.c), small.c.width, small.c.height, SKIN_SPOTS.map((u) => applyAffine(back, u).map((v) => v * small.k) as Pt), Math.max(3, Math.round(small.c.width / 60)))
    : null;
  const pback = invert(photo.rest.map);
  const p = photo.picture;
  const teacher = pback ? spotColour(pixels(p), p.width, p.height, SKIN_SPOTS.map((u) => applyAffine(pback, u)), Math.max(3, Math.round(p.width / 90))) : null;
  return { picture, teacher };
}

/** The face filter's picture with every pixel multiplied by the skin gain. */
function matched(img: HTMLCanvasElement, gain: Rgb): HTMLCanvasElement {
  const c = toCanvasPicture(img);
  const g = c.getContext("2d", { willReadFrequently: true })!;
  const d = g.getImageData(0, 0, c.width, c.height);
  for (let i = 0; i < d.data.length; i += 4) {
    d.data[i] = Math.min(255, d.data[i] * gain[0]);
    d.data[i + 1] = Math.min(255, d.data[i + 1] * gain[1]);
    d.data[i + 2] = Math.min(255, d.data[i + 2] * gain[2]);
  }
  g.putImageData(d, 0, 0);
  return c;
}

const hex = (c: Rgb) => `#${c.map((v) => Math.round(v).toString(16).padStart(2, "0")).join("")}`;

function actsOf(a: ReturnType<typeof activations>): Acts {
  return { blink: a.blink.a, winkL: a.winkL.a, winkR: a.winkR.a, smile: a.smile.a, mouthOpen: a.mouthOpen.a, browsUp: a.browsUp.a };
}

/** The dark mouth opening (and the tongue when it is wide) where the face opens its mouth. */
function drawMouth(g: CanvasRenderingContext2D, frame: Frame, live: Face, colour: string): void {
  const top = live.get(13),
    bottom = live.get(14),
    l = live.get(61),
    r = live.get(291);
  if (!top || !bottom || !l || !r) return;
  const gap = Math.hypot(bottom[0] - top[0], bottom[1] - top[1]);
  if (gap <= 0.06) return;
  const c: Pt = [(top[0] + bottom[0]) / 2, (top[1] + bottom[1]) / 2];
  const rx = (0.72 * Math.hypot(l[0] - r[0], l[1] - r[1])) / 2;
  const ellipse = (cx: number, cy: number, ax: number, ay: number) => {
    g.beginPath();
    for (let i = 0; i < 20; i++) {
      const a = (i / 20) * Math.PI * 2;
      const p = toCanvas(frame, [cx + ax * Math.cos(a), cy + ay * Math.sin(a)]);
      g.lineTo(p[0], p[1]);
    }
    g.closePath();
    g.fill();
  };
  g.fillStyle = colour;
  ellipse(c[0], c[1], rx, gap / 2);
  if (gap > 0.16) {
    const th = Math.min(0.12, 0.3 * gap);
    g.fillStyle = "#e8748f";
    ellipse(c[0], c[1] + gap / 2 - th / 2 - 0.01, 0.08, th / 2);
  }
}

/** The face guide: dashed rose lines of the face oval, eyes, brows, nose and mouth. */
function drawGuide(g: CanvasRenderingContext2D, f: Frame): void {
  g.save();
  g.translate(f.cx, f.cy);
  g.scale(f.unit, f.unit);
  g.strokeStyle = "#e0607e";
  g.lineWidth = 3 / f.unit;
  g.setLineDash([10 / f.unit, 8 / f.unit]);
  const path = (draw: () => void) => {
    g.beginPath();
    draw();
    g.stroke();
  };
  path(() => g.ellipse(0, 0.4, 1.3, 1.35, 0, 0, Math.PI * 2));
  for (const x of [-0.5, 0.5]) {
    path(() => g.ellipse(x, 0, 0.22, 0.13, 0, 0, Math.PI * 2));
    path(() => {
      g.moveTo(x - 0.22, -0.3);
      g.lineTo(x + 0.22, -0.3);
    });
  }
  path(() => {
    g.moveTo(0, 0.05);
    g.lineTo(0, 0.7);
  });
  path(() => {
    g.moveTo(-0.32, 1.1);
    g.lineTo(0.32, 1.1);
  });
  g.restore();
}

/** The 1024 × 1280 test dummy picture that face filters can be drawn on. */
export function testDummyPicture(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = 1024;
  c.height = 1280;
  const g = c.getContext("2d")!;
  g.fillStyle = "#dfe3e7";
  g.fillRect(0, 0, 1024, 1280);
  renderScene(g, { ...DUMMY_FRAME, pieces: [], act: activations(new Map(), {}, 0), anchors: null, skin: "#e9b98f", dummy: true, blank: false });
  drawGuide(g, DUMMY_FRAME);
  g.textAlign = "center";
  g.fillStyle = "#c2185b";
  g.font = "bold 26px sans-serif";
  g.fillText("Eyes on these marks", 512, 470 - 80);
  g.fillText("Mouth on this line", 512, 800 + 60);
  g.fillStyle = "#17324d";
  g.font = "22px sans-serif";
  g.fillText("Brindlemoss test dummy · export your face filter at this same size (1024 × 1280)", 512, 1240);
  return c;
}

/** The first picture piece of a face filter file fitted into 240 pixels on a 256-pixel square. */
async function filePreview(image: string | null): Promise<Blob | null> {
  const c = document.createElement("canvas");
  c.width = c.height = 256;
  const g = c.getContext("2d")!;
  g.fillStyle = "#eef1f4";
  g.fillRect(0, 0, 256, 256);
  if (image) {
    try {
      const img = await loadImage(image);
      const k = Math.min(240 / img.width, 240 / img.height);
      const w = img.width * k,
        h = img.height * k;
      g.drawImage(img, (256 - w) / 2, (256 - h) / 2, w, h);
    } catch {
      // the square alone
    }
  }
  return pngBlob(c);
}

/** Avatars of the character mode: the pictures a stretch face filter can be made from. */
const isAvatar = savedOfMode("character");

/** A picture piece's picture as a canvas (its pixels are read for the fit and the skin match). */
const canvases = new WeakMap<object, HTMLCanvasElement>();
function canvasOf(img: CanvasImageSource | null | undefined): HTMLCanvasElement | null {
  if (!img) return null;
  if (img instanceof HTMLCanvasElement) return img;
  let c = canvases.get(img);
  if (!c) {
    c = toCanvasPicture(img as HTMLImageElement);
    canvases.set(img, c);
  }
  return c;
}

/** The eight points of a picture's opaque box, for the automatic size; read once per picture. */
const boxes = new WeakMap<HTMLCanvasElement, Pt[] | null>();
function boxOf(c: HTMLCanvasElement): Pt[] | null {
  if (!boxes.has(c)) boxes.set(c, opaqueBoxPoints(pixels(c), c.width, c.height));
  return boxes.get(c) ?? null;
}

/** Where a stretched picture's grid lies: by its marks and fit, or on its own rectangle without marks. */
function gridOf(face: Piece, img: HTMLCanvasElement, mouth: Pt): Grid | null {
  if (face.marks) return gridUnits(img.width, img.height, face.marks, { n: 30, soft: 0, mouth, s: 1, adj: face.adj ?? newAdjust() });
  return rectGrid(img.width, img.height, face, 18);
}

const gridKey = (face: Piece, img: HTMLCanvasElement, mouth: Pt) =>
  `${face.id}:${face.dataURL?.length ?? 0}:${img.width}x${img.height}|${JSON.stringify(face.marks ?? [face.anchor, face.dx, face.dy, face.w, face.h, face.rot, face.flip])}|${JSON.stringify(face.adj)}|${mouth.join(",")}`;

/** The stretch mode of the mask maker (website mode, tab 3): a face picture stretched over the face, with other pieces. */
export function StretchFilterMaker({
  library,
  content,
  builtIn = [],
  finder,
  incoming,
  edit = null,
  onCharacterProject = null,
  openDrawer,
  trackerBase,
  cpuOnly = false,
  showing = true,
}: {
  library: Library;
  content: Content;
  builtIn?: StudioItem[];
  finder: FaceFinder;
  /** A saved stretch or ready-made filter the library tab asked to edit. */
  edit?: LibItem | null;
  /** Opens in the character mode a project whose file is an avatar. */
  onCharacterProject?: ((item: LibItem) => void) | null;
  trackerBase?: () => string;
  cpuOnly?: boolean;
  incoming?: Dropped | null;
  openDrawer: (r: DrawerRequest | null) => void;
  /** This maker is the one on screen (its keys work). */
  showing?: boolean;
}) {
  const [status, setStatus] = useState("");
  const [photo, setPhoto] = useState<PhotoFace | null>(null);
  const photoNow = useRef(photo);
  photoNow.current = photo;
  const mouthTarget = (p: PhotoFace | null = photoNow.current): Pt => p?.rest.mouth ?? [0, 1.1];
  const [fit, setFit] = useState<{ first: boolean } | null>(null);

  /** The fit of a new face picture: the test dummy, its holes, or the default dots. */
  const autoFit = (c: HTMLCanvasElement) => {
    const auto = autoMarks(pixels(c), c.width, c.height);
    if (!marksToUnits(auto.marks)) return null;
    const adj = { ...newAdjust(), s: autoOutlineSize(boxOf(c), auto.marks, mouthTarget()) };
    const fields: Partial<Piece> = { ...FACE_BOX, warp: true, marks: auto.marks, adj, soft: 35, match: true, mouthFill: auto.mouthFill };
    return { auto, fields };
  };
  const announce = (auto: ReturnType<typeof autoMarks>) => {
    if (auto.dialog) {
      setStatus("");
      window.setTimeout(() => setFit({ first: true }), 60);
    } else {
      setStatus(auto.message);
      toast(auto.message, "ok");
    }
  };

  const work = useSameWork();
  const ed = usePieces({
    showing,
    work,
    fixed: isFitted,
    keep: stretchedOf,
    normalize: keepOneStretched,
    frozen: () => !!cam.current,
    // The first face picture becomes the stretched one and fits itself.
    shape: (p, pic) => {
      if (p.role !== "face" || stretchedOf(ed.pieces)) return p;
      const f = autoFit(pic.img);
      if (!f) return p;
      announce(f.auto);
      return { ...p, ...f.fields };
    },
  });
  const { pieces, selected } = ed;
  const face = stretchedOf(pieces);
  const faceImg = canvasOf(face?.img);
  const [camera, setCamera] = useState(false);
  const [photoAsk, setPhotoAsk] = useState<{ picture: HTMLCanvasElement; found: { lm: Pt[]; lmz: number[] } | null } | null>(null);
  const [name, setName] = useState(DEFAULT_NAME);
  const [opened, setOpened] = useState<LibItem | null>(null);
  const [replace, setReplace] = useState(false);
  const saving = useRef(false);
  const version = useRef(0);
  const tryOn = useTryOn<LiveFace>({
    stage: ed.stage,
    trackerBase: trackerBase ?? (() => "/mediapipe"),
    cpuOnly,
    showing,
    blank: () => ({ lm: null, triggers: {} }),
    onFace: (l, found, w, h) => {
      const ok = !!found && found.length >= 468;
      l.lm = ok ? smoothPoints(l.lm, found.map((p) => [(1 - p.x) * w, p.y * h, (p.z ?? 0) * w] as P3)) : null;
      l.triggers = ok ? liveTriggers(expressionScores(found, w / h)) : {};
    },
  });
  const { live: cam } = tryOn;

  // The latest state for the drawing loop, which runs for the life of the maker.
  const live = useRef({ pieces, photo, selected });
  live.current = { pieces, photo, selected };

  const photoFace = (picture: HTMLCanvasElement, file: PhotoFile): PhotoFace | null => {
    const rest = restFromPhoto(file.marks, file.lm, file.lmz);
    if (!rest) return null;
    return { picture, thumb: photoThumb(picture), file, rest, mesh: rest.dense ? buildMesh(rest.rest, rest.depths) : buildMesh(rest.rest), version: ++version.current };
  };

  // The photo is read at start and again whenever the library moves to another store (a folder).
  useEffect(() => {
    let store = library.store;
    let gone = false;
    const load = () =>
      void loadPhoto(library.store).then((got) => {
        if (gone) return;
        setPhoto(got ? photoFace(got.picture, got.file) : null);
      });
    load();
    const off = library.on(() => {
      if (library.store === store) return;
      store = library.store;
      load();
    });
    return () => {
      gone = true;
      off();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [library]);

  const change = (over: Partial<Piece>) => face && ed.update(face.id, over);
  const changeAdj = (over: Partial<Adjust>, freeSlider = false) =>
    face && ed.setPieces((ps) => ps.map((p) => (p.id === face.id ? { ...p, adj: { ...(p.adj ?? newAdjust()), ...over, locked: false, ...(freeSlider ? { free: true } : {}) } } : p)));

  // --- drawing ---
  useEffect(() => {
    let frame = 0;
    const layer = document.createElement("canvas");
    layer.width = layer.height = 720;
    let layerKey = "";
    let gkey = "";
    let grid: Grid | null = null;
    let located: (Located | null)[] = [];
    let locatedFor: [Grid | null, Mesh | null] = [null, null];
    let previewKey = "";
    let previewed: Face = AVERAGE;
    let previewField: { at: Pt; move: Pt }[] = [];
    let matchKey = "";
    let matchedPic: HTMLCanvasElement | null = null;
    let rest3For = -1;
    let rest3: Map<number, P3> | null = null;
    const gridFor = (face: Piece, img: HTMLCanvasElement, mouth: Pt, mesh: Mesh) => {
      const key = gridKey(face, img, mouth);
      if (key !== gkey) {
        gkey = key;
        grid = gridOf(face, img, mouth);
      }
      if (grid && face.marks && (locatedFor[0] !== grid || locatedFor[1] !== mesh)) {
        located = grid.units.map((u) => locate(mesh, u));
        locatedFor = [grid, mesh];
      }
      return key;
    };
    const skinned = (face: Piece, img: HTMLCanvasElement, photo: PhotoFace | null, key: string): [HTMLCanvasElement, string] => {
      if (!face.match || !photo || !face.marks) return [img, ""];
      const mk = `${key}|${photo.version}`;
      if (mk !== matchKey) {
        matchKey = mk;
        const s = skinColours({ img, marks: face.marks }, photo);
        matchedPic = s.picture && s.teacher ? matched(img, skinGain(s.teacher, s.picture)) : null;
      }
      return [matchedPic ?? img, mk];
    };
    /** The pieces behind and in front of the stretched picture. */
    const split = (pieces: Piece[], face: Piece | null) => {
      const others = pieces.filter((p) => p !== face);
      return face ? [others.filter((p) => p.z < face.z), others.filter((p) => p.z >= face.z)] : [[], others];
    };
    /** One frame on the live camera picture: the face picture and the pieces follow the tracked face. */
    const drawLive = (g: CanvasRenderingContext2D, l: LiveCamera & LiveFace, pieces: Piece[], photo: PhotoFace | null, now: number) => {
      const W = g.canvas.width,
        H = g.canvas.height;
      g.save();
      g.translate(W, 0);
      g.scale(-1, 1);
      g.drawImage(l.video, 0, 0, W, H);
      g.restore();
      const lm = l.lm;
      const f = lm && frameOf(lm);
      g.canvas.dataset.frame = f ? `${f.cx.toFixed(1)},${f.cy.toFixed(1)},${f.unit.toFixed(1)}` : "";
      if (!lm || !f) return;
      const face = stretchedOf(pieces);
      const img = canvasOf(face?.img);
      const mouth = photo?.rest.mouth ?? ([0, 1.1] as Pt);
      const mesh = photo?.mesh ?? defaultMesh();
      const rest = photo?.rest.rest ?? AVERAGE;
      const nowFace: Face = new Map();
      for (const id of rest.keys()) if (id < lm.length) nowFace.set(id, toUnits(f, [lm[id][0], lm[id][1]]));
      const controls = buildField(rest, nowFace);
      const scene: Scene = { ...f, pieces: [], act: activations(ed.fired.current, l.triggers, now), anchors: null, skin: "#e9b98f", dummy: false, blank: true, field: (u) => fieldAt(controls, u) };
      const [below, above] = split(pieces, face);
      renderScene(g, { ...scene, pieces: below }, now);
      if (face && img) {
        const key = gridFor(face, img, mouth, mesh);
        if (grid) {
          const [picture] = skinned(face, img, photo, key);
          let dst: Pt[];
          const head = headFrame(lm);
          const plm = photo?.file.lm,
            plz = photo?.file.lmz;
          if (face.marks && photo && plm && plz && head && rest3For !== photo.version) {
            rest3For = photo.version;
            const ph = headFrame(plm.map((p, i) => [p[0], p[1], plz[i]] as P3));
            rest3 = ph ? new Map(plm.slice(0, 468).map((p, i) => [i, localOf(ph, [p[0], p[1], plz[i]])] as [number, P3])) : null;
          }
          if (face.marks && photo && plm && plz && head && rest3) {
            // A measured photo: the face moves in 3D, each point in its head's own frame.
            const live3 = new Map<number, P3>();
            for (let i = 0; i < 468; i++) live3.set(i, localOf(head, lm[i]));
            dst = vertices3d(grid.units, located, mesh, rest3, head, live3);
          } else if (face.marks) {
            const moves = meshMoves(mesh, rest, nowFace);
            dst = grid.units.map((u, i) => {
              const d = displaced(mesh, located[i], moves);
              return toCanvas(f, [u[0] + d[0], u[1] + d[1]]);
            });
          } else {
            // Without marks: the sparse field moves the picture's own rectangle.
            dst = grid.units.map((u) => {
              const d = fieldAt(controls, u);
              return toCanvas(f, [u[0] + d[0], u[1] + d[1]]);
            });
          }
          drawStretched(g, picture, face.marks ?? null, f, { n: face.marks ? 30 : 18, soft: face.marks ? (face.soft ?? 0) : 0, mouth, s: 1, grid, dst });
          if (face.mouthFill) drawLiveMouth(g, lm, f, face.mouthFill);
        }
      }
      renderScene(g, { ...scene, pieces: above }, now);
    };
    const draw = () => {
      frame = requestAnimationFrame(draw);
      const c = ed.stage.current;
      const g = c?.offsetParent ? c.getContext("2d", { willReadFrequently: true }) : null;
      if (!g) return;
      const { pieces, photo, selected } = live.current;
      const now = performance.now() / 1000;
      if (cam.current) return drawLive(g, cam.current, pieces, photo, now);
      const face = stretchedOf(pieces);
      const img = canvasOf(face?.img);
      const act = activations(ed.fired.current, {}, now);
      const acts = actsOf(act);
      g.setTransform(1, 0, 0, 1, 0, 0);
      g.fillStyle = "#eef1f4";
      g.fillRect(0, 0, 720, 720);
      if (photo) {
        // The photo mapped from its pixels into the stage's face frame.
        const m = photo.rest.map,
          u = REST_FRAME.unit;
        g.save();
        g.setTransform(u * m.a, u * m.d, u * m.b, u * m.e, u * m.c + REST_FRAME.cx, u * m.f + REST_FRAME.cy);
        g.drawImage(photo.picture, 0, 0);
        g.restore();
      } else renderScene(g, { ...REST_FRAME, pieces: [], act, anchors: null, skin: "#e9b98f", dummy: true, blank: !!face });
      c!.dataset.photo = photo ? String(photo.version) : "";
      const mouth = photo?.rest.mouth ?? ([0, 1.1] as Pt);
      const rest = photo?.rest.rest ?? AVERAGE;
      const mesh = photo?.mesh ?? defaultMesh();
      const pk = `${actsKey(acts)}|${photo?.version ?? 0}`;
      if (pk !== previewKey) {
        previewKey = pk;
        previewed = previewFace(rest, acts);
        previewField = buildField(rest, previewed);
      }
      const scene: Scene = { ...REST_FRAME, pieces: [], act, anchors: null, skin: "#e9b98f", dummy: false, blank: true, field: (u) => fieldAt(previewField, u) };
      const [below, above] = split(pieces, face);
      renderScene(g, { ...scene, pieces: below }, now);
      if (face && img) {
        const key = gridFor(face, img, mouth, mesh);
        if (grid) {
          const [picture, mk] = skinned(face, img, photo, key);
          const soft = face.marks ? (face.soft ?? 0) : 0;
          const lk = `${key}|${pk}|${soft}|${mk}|${picture === img}|${face.mouthFill}`;
          if (lk !== layerKey) {
            layerKey = lk;
            const lg = layer.getContext("2d", { willReadFrequently: true })!;
            lg.clearRect(0, 0, 720, 720);
            let disp: Pt[];
            if (face.marks) {
              const moves = meshMoves(mesh, rest, previewed);
              disp = located.map((at) => displaced(mesh, at, moves));
            } else disp = grid.units.map((u) => fieldAt(previewField, u));
            drawStretched(lg, picture, face.marks ?? null, REST_FRAME, { n: face.marks ? 30 : 18, soft, mouth, s: 1, grid, disp });
            if (face.mouthFill) drawMouth(lg, REST_FRAME, previewed, face.mouthFill);
          }
          g.drawImage(layer, 0, 0);
        }
      }
      renderScene(g, { ...scene, pieces: above }, now);
      overlays(g, pieces, isFitted(selected) ? null : selected, false, false);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // --- the face picture ---
  /** Puts a face picture on the head: in place of the stretched one, or as a new piece. */
  const putFace = (p: Piece) => {
    const old = stretchedOf(ed.pieces);
    const placed = { ...p, z: old?.z ?? ed.bottom() };
    ed.setPieces((ps) => (old ? ps.map((q) => (q.id === old.id ? placed : q)) : [...ps, placed]));
    ed.setSel(placed.id);
  };
  const facePiece = (c: HTMLCanvasElement, pieceName: string, over: Partial<Piece>): Piece => ({
    id: uid(),
    kind: "image",
    role: "face",
    name: pieceName,
    ...FACE_BOX,
    z: 0,
    beh: [],
    params: {},
    seed: newSeed(),
    img: c,
    dataURL: c.toDataURL("image/png"),
    ...over,
  });

  /** A new face picture, fitted automatically. */
  const adopt = (c: HTMLCanvasElement, pieceName: string) => {
    const f = autoFit(c);
    if (!f) return toast(SINGULAR, "err");
    putFace(facePiece(c, pieceName, f.fields));
    announce(f.auto);
  };

  /**
   * A picture file as a piece: from "Upload a face picture…" a face picture whatever its name, when
   * dropped or pasted of the role its name says. The first face picture is stretched by `shape`,
   * which says itself how it was fitted.
   */
  const take = async (file: File, asFace: boolean, refusal: string | null = null) => {
    const stem = file.name.replace(/\.[^.]*$/, "").trim() || "My picture";
    const p = await ed.addPicture(stem, stem, file, null, asFace ? { role: "face", anchor: "face" } : null);
    if (p && (refusal || !p.warp)) toastTaken("Picture added.", "ok", refusal);
  };

  useIncoming(incoming, ({ files: [file], refusal }) => {
    if (file) void take(file, false, refusal);
  });

  /** The marked picture fitted to its holes again. */
  const fitAutomatically = () => {
    if (!face || !faceImg || !face.marks) return;
    const found = detectFaceMarks(pixels(faceImg), faceImg.width, faceImg.height);
    if (!found) {
      toast("No eye or mouth holes found. Drag the dots onto the eyes and mouth instead.", "err");
      return setFit({ first: false });
    }
    change({ marks: found.marks, mouthFill: found.mouthFound ? null : face.mouthFill, adj: { ...(face.adj ?? newAdjust()), s: autoOutlineSize(boxOf(faceImg), found.marks, mouthTarget()), locked: false } });
    toast(found.mouthFound ? "Fitted to the eye and mouth holes." : "Fitted the eyes. Use “Adjust eyes & mouth” to place the mouth.", "ok");
  };

  /** A face picture without marks lined up like a new one. */
  const fitToEyesAndMouth = () => {
    if (!face || !faceImg) return;
    const f = autoFit(faceImg);
    if (!f) return toast(SINGULAR, "err");
    change(f.fields);
    announce(f.auto);
  };

  // --- the face photo ---
  const findFace = async (c: HTMLCanvasElement) => {
    toast("Looking for your face…");
    const found = photoLandmarks((await finder.detect(c))?.landmarks, c.width, c.height);
    const picture = found?.mirrored ? mirrored(c, c.width, c.height) : c;
    setPhotoAsk({ picture, found: found ? { lm: found.lm, lmz: found.lmz } : null });
  };

  const uploadPhoto = async (file: File) => {
    let img: HTMLCanvasElement;
    try {
      img = await loadImage(file, PHOTO_SIDE);
    } catch (e) {
      return toast(pictureFailure(e, "Could not read that photo."), "err");
    }
    await findFace(toCanvasPicture(img));
  };

  const photoDone = async (ask: NonNullable<typeof photoAsk>, points: PhotoPoints) => {
    setPhotoAsk(null);
    const dense = points.dense && ask.found ? ask.found : null;
    let saved: { picture: HTMLCanvasElement; file: PhotoFile };
    try {
      saved = await savePhoto(library.store, ask.picture, points.marks, dense?.lm ?? null, dense?.lmz ?? null);
    } catch (e) {
      // Kept for this window only.
      const next = photoFace(ask.picture, { w: ask.picture.width, h: ask.picture.height, marks: points.marks, lm: dense?.lm ?? null, lmz: dense?.lmz ?? null });
      setPhoto(next);
      return toast(`Could not save the photo: ${message(e)}`, "err");
    }
    setPhoto(photoFace(saved.picture, saved.file));
    toast(dense ? "Your face photo is saved. Every face filter will be fitted to it." : "Your face photo is saved (from your three points). Every face filter will be fitted to it.", "ok");
  };

  const deletePhoto = async () => {
    if (!window.confirm("Delete your face photo? Face filters will use an average face until you take a new one.")) return;
    try {
      await removePhoto(library.store);
    } catch (e) {
      // The screen shows what the library still holds.
      const kept = await loadPhoto(library.store);
      setPhoto(kept ? photoFace(kept.picture, kept.file) : null);
      return toast(`Could not delete the photo: ${message(e)}`, "err");
    }
    setPhoto(null);
    toast("Photo deleted", "ok");
  };

  const selfTest = () => {
    if (!photo) return toast("Take or upload your face photo first (step 1).", "err");
    const c = toCanvasPicture(photo.picture);
    const m = photo.file.marks;
    const marks = { eL: [...m.eL] as Pt, eR: [...m.eR] as Pt, M: [...m.M] as Pt };
    putFace(facePiece(c, face?.name ?? "My photo", { warp: true, marks, adj: newAdjust(), soft: 0, match: false, mouthFill: null }));
    toast("Your own photo is on your head. Sit like the photo: it should look just like you. If it does not, the stretch itself is off.", "ok");
  };

  /** A saved character avatar becomes the face picture; drawn on the test dummy frame, it lines itself up. */
  const takeAvatar = async (item: LibItem) => {
    if (face && !window.confirm("Replace the picture on the head now with this avatar?")) return;
    openDrawer(null);
    // Cleared or another filter opened while the avatar was read: it was asked for the one before;
    // another avatar taken after it is the one wanted, whichever is read first.
    const asked = work.pick("face");
    try {
      const text = await (await library.store.read(item.path ?? "")).text();
      let raw: unknown;
      try {
        raw = JSON.parse(text);
      } catch {
        throw new Error("this is not a face filter file");
      }
      const picture = await avatarPicture(raw, (item.path ?? "").split("/").pop() ?? "");
      if (asked.same()) adopt(picture, item.name || "My avatar");
    } catch (e) {
      toast(`Could not use that avatar: ${message(e)}`, "err");
    }
  };

  // --- projects ---
  /** The saved preview: a 256-pixel square with the dummy and every piece at rest. */
  const previewOf = (list: Piece[]) => {
    const preview = document.createElement("canvas");
    preview.width = preview.height = 256;
    const pg = preview.getContext("2d", { willReadFrequently: true })!;
    pg.fillStyle = "#eef1f4";
    pg.fillRect(0, 0, 256, 256);
    const pf: Frame = { cx: 128, cy: 0.43 * 256, unit: 0.22 * 256, roll: 0 };
    const scene: Scene = { ...pf, pieces: [], act: activations(new Map(), {}, 0), anchors: null, skin: "#e9b98f", dummy: false, blank: true };
    renderScene(pg, { ...scene, dummy: true });
    const f = stretchedOf(list);
    const img = canvasOf(f?.img);
    const others = list.filter((p) => p !== f);
    renderScene(pg, { ...scene, pieces: f ? others.filter((p) => p.z < f.z) : [] });
    if (f && img) {
      const grid = gridOf(f, img, mouthTarget()) ?? undefined;
      drawStretched(pg, img, f.marks ?? null, pf, { n: f.marks ? 30 : 18, soft: 0, mouth: mouthTarget(), s: 1, grid });
    }
    renderScene(pg, { ...scene, pieces: f ? others.filter((p) => p.z >= f.z) : others });
    return preview;
  };

  const save = async (how: "library" | "publish" | "prefab") => {
    if (saving.current) return;
    if (pieces.length === 0) return toast("Add at least one piece first.", "err");
    saving.current = true;
    const n = name.trim() || DEFAULT_NAME;
    const prefab = how === "prefab";
    const replaceId = !prefab && replace && opened && opened.name === n ? opened.id : null;
    const held = work.hold();
    try {
      const item = await saveMaskProject(library, { mode: "stretch", name: n, skin: "#e9b98f", snap: false, anchors: standardAnchors() }, pieces, previewOf(pieces), {
        publish: how === "publish",
        prefab,
        replaceId,
      });
      // Cleared or another opened meanwhile: the next save must not replace the one just saved.
      if (item && !prefab && held.same()) {
        setOpened(item);
        setReplace(true);
      }
    } finally {
      saving.current = false;
    }
  };

  /** Opens a saved stretch project with all its pieces; a copy forgets the item, so that saving makes a new one. */
  const openProject = async (item: LibItem, copy: boolean) => {
    openDrawer(null);
    // Cleared or another filter opened while this one was read: that one stays.
    const asked = work.pick();
    try {
      const project = await readSavedProject(library, item);
      // The file's own mode decides, whatever the index or the folder it was found in says.
      if (project.mode === "character" && !copy && onCharacterProject) return onCharacterProject(item);
      // Every picture loads before anything on screen changes.
      const list = await loadPieces(project);
      // The stretched picture: the warped one, or in older files the first face picture.
      let i = list.findIndex((p) => p.kind === "image" && p.warp);
      if (i < 0) i = list.findIndex((p) => p.kind === "image" && p.role === "face");
      if (i >= 0) {
        const f = list[i];
        const c = canvasOf(f.img)!;
        if (f.marks && !marksToUnits(f.marks)) throw new Error(SINGULAR);
        const adj = f.marks ? (f.adj ?? { ...newAdjust(), s: autoOutlineSize(boxOf(c), f.marks, mouthTarget()) }) : null;
        list.splice(i, 1);
        // First among the face pictures, so it stays the stretched one.
        list.unshift({ ...f, role: "face", warp: true, img: c, adj });
      }
      if (!asked.same()) return;
      work.renew();
      ed.setPieces(list);
      ed.setSel(i >= 0 ? list[0].id : null);
      ed.setPicking(null);
      setName(project.name);
      setStatus("");
      if (copy) {
        setOpened(null);
        setReplace(false);
        toast("Ready-made face filter loaded. Fine-tune it to your face, then save your own copy.", "ok");
      } else {
        setOpened(item);
        setReplace(true);
        toast("Face filter opened. Saving will replace it (uncheck the box to save a copy instead).", "ok");
      }
    } catch (e) {
      toast(`Could not open that face filter: ${message(e)}`, "err");
    }
  };

  useEffect(() => {
    if (edit && (edit.mode === "stretch" || edit.prefab)) void openProject(edit, !!edit.prefab);
    // Only a new request opens: the opener itself is new on every render.
  }, [edit]);

  const addReadyMade = async (files: File[]) => {
    let added = 0;
    let last: LibItem | null = null;
    // Each file's failure is said at once, and the next file's words would hide it: the last words count them.
    const failed: Unusable[] = [];
    const refuse = (file: File, words: string, shown: string) => {
      failed.push({ name: file.name, words });
      toast(shown, "err");
    };
    for (const file of files) {
      let value: unknown = null;
      try {
        value = JSON.parse(await file.text());
      } catch {
        value = null;
      }
      const read = readProject(value, file.name);
      if (!read.ok) {
        refuse(file, read.reason, read.message);
        continue;
      }
      const v = value as { name?: unknown; mode?: unknown };
      const mode = v.mode === "character" ? "character" : "stretch";
      const fileName = file.name.replace(/\.mask\.json$/i, "").replace(/\.json$/i, "");
      const n = (typeof v.name === "string" && v.name.trim()) || fileName || "Face filter";
      try {
        // Every picture in it must be one the makers can draw, or opening it later fails.
        await loadPieces(read.project);
      } catch (e) {
        refuse(file, message(e), `Could not add “${file.name}”: ${message(e)}`);
        continue;
      }
      try {
        const first = read.project.pieces.find((p) => p.image)?.image ?? null;
        last = await library.saveMask({ name: n, previewBlob: await filePreview(first), json: value, mode, prefab: mode === "stretch" });
        added++;
      } catch (e) {
        refuse(file, `it could not be saved: ${message(e)}`, `Could not save: ${message(e)}`);
      }
    }
    const left = leftOut([], failed);
    if (added && last) toast(`Added ${added} face filter file(s)${library.where(last)}${left ? `. ${left}` : ""}`, left ? "err" : "ok");
    else if (failed.length > 1) toast(left, "err");
  };

  const clear = () => {
    work.renew();
    ed.setPieces([]);
    ed.setSel(null);
    ed.setPicking(null);
    setOpened(null);
    setReplace(false);
    setName(DEFAULT_NAME);
    setStatus("");
  };

  const readyMade = library.list("mask").filter((i) => i.prefab);
  const avatars = library.list("mask").filter(isAvatar);
  const a = face?.marks ? (face.adj ?? newAdjust()) : null;

  const slider = (label: string, key: keyof typeof ADJUST_RANGES, step: number, free: boolean) =>
    a && (
      <label className="range" key={key}>
        <span>
          {label} <output>{a[key].toFixed(step < 0.01 ? 3 : 2)}</output>
        </span>
        <input type="range" aria-label={label} min={ADJUST_RANGES[key][0]} max={ADJUST_RANGES[key][1]} step={step} value={a[key]} onChange={(e) => changeAdj({ [key]: Number(e.target.value) }, free)} />
      </label>
    );

  const skinMarks = face?.marks;
  const skin = useMemo(() => (faceImg && skinMarks && photo ? skinColours({ img: faceImg, marks: skinMarks }, photo) : null), [faceImg, skinMarks, photo]);
  const faceSelected = !!face && selected?.id === face.id;

  const mouthOpening = face && (
    <>
      <label>
        <input type="checkbox" checked={!!face.mouthFill} onChange={(e) => change({ mouthFill: e.target.checked ? MOUTH_COLOUR : null })} /> Show a dark mouth opening when the teacher opens theirs
      </label>
      {face.mouthFill && <input type="color" aria-label="Mouth opening color" value={face.mouthFill} onChange={(e) => change({ mouthFill: e.target.value })} />}
      <p className="hint">Leave this off if your face filter already has a mouth hole or a drawn open mouth.</p>
    </>
  );

  return (
    <div className="maker three">
      <aside className="panel">
        <label className="filebtn">
          Upload a face picture…
          <input
            id="smFile"
            type="file"
            accept="image/png,image/jpeg,image/webp"
            onChange={(e) => {
              const sorted = sortDroppedFiles([...(e.target.files ?? [])]);
              e.target.value = "";
              if (sorted.accepted.length === 0) return toast(sorted.message, "err");
              void take(sorted.accepted[0], true);
            }}
          />
        </label>
        {status && <p className="status">{status}</p>}
        <h3>1 · Your face photo</h3>
        {photo && <img className="photo-thumb" src={photo.thumb} alt="Your face photo" />}
        <p className="hint" id="smPhotoStatus">
          {!photo
            ? "No photo yet. Face filters use an average face until you add one."
            : photo.rest.dense
              ? "Photo saved. Your whole face shape is measured, so face filters fit closely."
              : "Photo saved from your three points."}
        </p>
        <div className="row">
          <button type="button" onClick={() => setCamera(true)}>
            {photo ? "Take a new photo" : "Take a photo"}
          </button>
          <label className="filebtn">
            Upload a photo…
            <input
              id="smPhoto"
              type="file"
              accept="image/png,image/jpeg,image/webp"
              onChange={(e) => {
                const f = e.target.files?.[0];
                e.target.value = "";
                if (f) void uploadPhoto(f);
              }}
            />
          </label>
          {photo && (
            <>
              <button type="button" onClick={() => setPhotoAsk({ picture: photo.picture, found: null })}>
                Redo the 3 points
              </button>
              <button type="button" onClick={() => void deletePhoto()}>
                Delete photo
              </button>
            </>
          )}
        </div>
        <button type="button" onClick={selfTest}>
          Test: use my own face photo as the face filter
        </button>
        <h3>Draw on the test dummy</h3>
        <button
          type="button"
          onClick={() =>
            void pngBlob(testDummyPicture()).then((b) => {
              download(b, "Brindlemoss-test-dummy.png");
              toast("Test dummy picture downloaded.", "ok");
            })
          }
        >
          Download the test dummy picture
        </button>
        <h3>Add cartoon parts</h3>
        <FacePartButtons ed={ed} />
        <PropStrip ed={ed} library={library} content={content} builtIn={builtIn} openDrawer={openDrawer} />
        <h3>My avatars</h3>
        <button
          type="button"
          onClick={() =>
            openDrawer({
              kind: "mask",
              title: "My saved avatars",
              filter: isAvatar,
              openLabel: "Use as my stretch picture",
              onOpen: (item) => void takeAvatar(item),
            })
          }
        >
          Use an avatar I made…
        </button>
        {avatars.length > 0 && (
          <div className="strip" aria-label="My avatars">
            {avatars.map((item) => (
              <button key={item.id} type="button" className="tile" title={`Avatar: ${item.name ?? ""}`} aria-label={`Avatar: ${item.name ?? ""}`} onClick={() => void takeAvatar(item)}>
                <Thumb library={library} item={item} />
              </button>
            ))}
          </div>
        )}
        <h3>Ready-made face filters</h3>
        {readyMade.length === 0 ? (
          <p className="hint">No ready-made face filters yet. Add a ready-made face filter file below, or save one of your own into the ready-made folder.</p>
        ) : (
          <div className="cards ready-made">
            {readyMade.map((item) => (
              <button key={item.id} type="button" className="card" aria-label={item.name} onClick={() => void openProject(item, true)}>
                <Thumb library={library} item={item} />
                <span className="name">{item.name}</span>
              </button>
            ))}
          </div>
        )}
        <label className="filebtn">
          Add a ready-made face filter file…
          <input
            id="smReadyMade"
            type="file"
            multiple
            accept=".json,application/json"
            onChange={(e) => {
              const files = [...(e.target.files ?? [])];
              e.target.value = "";
              void addReadyMade(files);
            }}
          />
        </label>
      </aside>
      <MaskStage ed={ed} id="smCanvas" lookup={propLookup(library, content, builtIn)} onFiles={(files, refusal) => void take(files[0], false, refusal)} tryOn={tryOn} />
      <aside className="panel">
        <PieceList ed={ed} empty="Nothing yet. Upload a face picture, or click one of your pictures on the left." />
        {faceSelected && face && a && faceImg && (
          <>
            {a.locked ? (
              <p className="notice">
                🔒 Locked in. This face filter is fitted to your face. Save it. Moving any slider unlocks it again.{" "}
                <button type="button" onClick={() => changeAdj({})}>
                  Unlock to adjust
                </button>
              </p>
            ) : (
              <p className="notice">Line the face filter up on your photo, then press Lock in this fit. Use the buttons under the head to watch it stretch.</p>
            )}
            <div className="row">
              <button type="button" onClick={() => setFit({ first: false })}>
                Adjust eyes &amp; mouth…
              </button>
              <button type="button" onClick={fitAutomatically}>
                Fit automatically
              </button>
            </div>
            <label>
              <input type="checkbox" checked={!a.free} onChange={(e) => changeAdj({ free: !e.target.checked })} /> Keep the eye and mouth holes on my eyes and mouth
            </label>
            {slider("Shrink ⟷ expand", "s", 0.01, false)}
            {slider("Narrower ⟷ wider", "sx", 0.01, false)}
            {slider("Shorter ⟷ taller", "sy", 0.01, false)}
            <p className="hint">
              {a.free
                ? "Free mode: the tools below move, rotate and stretch the WHOLE face filter, so the holes can leave your eyes and mouth. Line them back up, then lock it in."
                : "The holes stay exactly on your eyes and mouth. Only the outline, ears and cheeks change size."}
            </p>
            {slider("Everything: smaller ⟷ bigger", "fk", 0.01, true)}
            {slider("Everything: narrower ⟷ wider", "fsx", 0.01, true)}
            {slider("Everything: shorter ⟷ taller", "fsy", 0.01, true)}
            {slider("Left ⟷ Right", "dx", 0.005, true)}
            {slider("Up ⟷ Down", "dy", 0.005, true)}
            {slider("Rotate", "rot", 0.5, true)}
            <div className="row">
              <button type="button" onClick={() => changeAdj({ s: autoOutlineSize(boxOf(faceImg), face.marks!, mouthTarget()) })}>
                Reset size
              </button>
              {!a.locked && (
                <button
                  type="button"
                  className="primary"
                  onClick={() => {
                    change({ adj: { ...a, locked: true } });
                    toast("Locked in. Save the face filter, or unlock to change it.", "ok");
                  }}
                >
                  🔒 Lock in this fit
                </button>
              )}
            </div>
            <h3>Finishing touches</h3>
            <label className="range">
              <span>
                Soft edges <output>{face.soft ?? 0}%</output>
              </span>
              <input type="range" aria-label="Soft edges" min={0} max={100} value={face.soft ?? 0} onChange={(e) => change({ soft: Number(e.target.value) })} />
            </label>
            <label>
              <input type="checkbox" disabled={!photo} checked={!!face.match && !!photo} onChange={(e) => change({ match: e.target.checked })} /> Match my skin color
            </label>
            <p className="hint" id="smSkinHint">
              {!photo
                ? "Take your face photo first (step 1) so the face filter can match your skin."
                : !face.match
                  ? "Turn on to make the face filter's skin look like yours."
                  : skin?.picture && skin.teacher
                    ? "The face filter's skin is adjusted to look like yours."
                    : "Could not find skin on the face filter to compare."}
            </p>
            {skin?.picture && skin.teacher && (
              <div className="row">
                <span className="swatch" title="Your skin" style={{ background: hex(skin.teacher), display: "inline-block" }} /> Your skin
                <span className="swatch" title="Face filter skin" style={{ background: hex(skin.picture), display: "inline-block" }} /> Face filter skin
              </div>
            )}
            {mouthOpening}
          </>
        )}
        {selected && !(faceSelected && face?.marks) && <SelectedPiece ed={ed} piece={selected} />}
        {faceSelected && face && !face.marks && (
          <>
            {mouthOpening}
            <button type="button" className="primary" onClick={fitToEyesAndMouth}>
              Fit automatically to eyes and mouth
            </button>
          </>
        )}
        <h3>Save</h3>
        <label>
          Name <input type="text" aria-label="Name" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        {opened && <ReplaceBox checked={replace} onChange={setReplace} />}
        <button type="button" className="save" onClick={() => void save("library")}>
          Save to my library
        </button>
        <button type="button" onClick={() => void save("publish")}>
          Save &amp; publish
        </button>
        <button type="button" onClick={() => void save("prefab")}>
          Save into the ready-made face filters folder (for the packs teachers download)
        </button>
        <button
          type="button"
          onClick={() => openDrawer(savedProjectsDrawer("stretch", (item) => void openProject(item, false)))}
        >
          Open a saved face filter…
        </button>
        <ProjectButtons ed={ed} library={library} opened={opened} clear={clear} />
      </aside>
      {fit && face && faceImg && face.marks && (
        <FitDialog
          picture={faceImg}
          marks={face.marks}
          first={fit.first}
          onCancel={() => setFit(null)}
          onDone={(m) => {
            setFit(null);
            change({ marks: m, adj: { ...(face.adj ?? newAdjust()), s: autoOutlineSize(boxOf(faceImg), m, mouthTarget()), locked: false } });
            toast("Face filter lined up. Try the buttons under the head, or open the camera.", "ok");
          }}
        />
      )}
      {photoAsk && (
        <PhotoDialog
          picture={photoAsk.picture}
          found={photoAsk.found ? (() => {
            const m = marksFromLandmarks(photoAsk.found.lm);
            return [m.eL, m.eR, m.M];
          })() : null}
          onCancel={() => setPhotoAsk(null)}
          onDone={(p) => void photoDone(photoAsk, p)}
        />
      )}
      {camera && (
        <CameraDialog
          onCancel={() => setCamera(false)}
          onPhoto={(c) => {
            setCamera(false);
            void findFace(c);
          }}
        />
      )}
    </div>
  );
}
