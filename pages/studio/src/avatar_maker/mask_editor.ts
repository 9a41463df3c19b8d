// The mask maker's editing rules: the drawn parts and their styles, the reactions offered per
// role, new parts with their default reactions, style changes, the stage handles and what a
// drag of each does, and the project file written and read back.

import { ANCHORS, guessRole, type Frame, type Pt, type Trigger } from "../face_engine/face_engine";
import type { Piece } from "./scene";
import type { ProjectPiece } from "./mask_project";
import { readAdjust, readMarks } from "../face_filter_maker/stretch_face";
import { own_entry } from "../../../shared/own";

export type Kind = Piece["kind"];
type Params = Record<string, string | number | boolean>;

export interface Field {
  key: string;
  label: string;
  type: "color" | "range" | "check";
}

export interface PartDef {
  label: string;
  styles: [string, string][];
  w: number;
  aspect: number;
  anchor: string;
  dy: number;
  role: string;
  params: Params;
  fields: Field[];
}

const cap = (s: string) => s[0].toUpperCase() + s.slice(1);
const named = (keys: string[], names: Record<string, string> = {}): [string, string][] => keys.map((k) => [k, names[k] ?? cap(k)]);

export const PARTS: Record<Exclude<Kind, "image">, PartDef> = {
  eye: {
    label: "Eye",
    styles: named(["round", "googly", "cat", "spiral", "heart", "star", "x"], { x: "Dizzy X" }),
    w: 0.44,
    aspect: 0.82,
    anchor: "left-eye",
    dy: 0,
    role: "eye",
    params: { style: "round", iris: "#3b82c4", sclera: "#ffffff", pupil: 0.45 },
    fields: [
      { key: "iris", label: "Eye color", type: "color" },
      { key: "sclera", label: "Eye white", type: "color" },
      { key: "pupil", label: "Pupil size", type: "range" },
    ],
  },
  nose: {
    label: "Nose",
    styles: named(["clown", "pig", "carrot", "long", "button", "dog"], { clown: "Clown ball", pig: "Pig snout", long: "Long (Pinocchio)", dog: "Dog nose" }),
    w: 0.34,
    aspect: 0.9,
    anchor: "nose",
    dy: 0,
    role: "nose",
    params: { style: "clown", color: "#e53935", color2: "#8e1b1b" },
    fields: [
      { key: "color", label: "Nose color", type: "color" },
      { key: "color2", label: "Shade / nostrils", type: "color" },
    ],
  },
  ear: {
    label: "Ear",
    styles: named(["cat", "bunny", "bear", "elf", "dog"], { dog: "Floppy dog" }),
    w: 0.5,
    aspect: 1.25,
    anchor: "head-top",
    dy: 0,
    role: "ear",
    params: { style: "cat", color: "#b9772f", inner: "#f4a6b8" },
    fields: [
      { key: "color", label: "Ear color", type: "color" },
      { key: "inner", label: "Inner color", type: "color" },
    ],
  },
  mouth: {
    label: "Mouth",
    styles: named(["cartoon", "line", "tongue", "dog", "cat", "vampire", "buck", "monster"], {
      line: "Simple line",
      tongue: "Tongue out",
      dog: "Dog mouth",
      cat: "Cat mouth",
      vampire: "Vampire teeth",
      buck: "Buck teeth",
      monster: "Monster teeth",
    }),
    w: 0.66,
    aspect: 0.62,
    anchor: "mouth",
    dy: 0,
    role: "mouth",
    params: { style: "cartoon", lip: "#c0392b", teeth: true, tongue: true },
    fields: [
      { key: "lip", label: "Lip color", type: "color" },
      { key: "teeth", label: "Show teeth", type: "check" },
      { key: "tongue", label: "Show tongue", type: "check" },
    ],
  },
  brow: {
    label: "Eyebrow",
    styles: named(["straight", "arched", "angry"]),
    w: 0.5,
    aspect: 0.3,
    anchor: "left-brow",
    dy: 0,
    role: "brow",
    params: { style: "straight", color: "#4a2f1a" },
    fields: [{ key: "color", label: "Brow color", type: "color" }],
  },
  base: {
    label: "Blank face",
    styles: named(["cat", "dog", "bear", "rabbit", "pig", "panda", "lion", "monkey", "person", "robot", "alien", "pumpkin", "flower"], { flower: "Sunflower" }),
    w: 3.4,
    aspect: 3.8 / 3.4,
    anchor: "face",
    dy: -0.3,
    role: "face",
    params: { style: "cat", color: "#e9b98f", color2: "#f08a8a" },
    fields: [
      { key: "color", label: "Skin / fur color", type: "color" },
      { key: "color2", label: "Accent color (ears, muzzle, mane)", type: "color" },
    ],
  },
  hair: {
    label: "Hair",
    styles: named(["short", "long", "bob", "bun", "curly", "afro", "mohawk", "pigtails", "braid", "braids", "ponytail", "wavy", "buzz", "spacebuns", "fringe", "clown"], {
      braids: "Two braids",
      wavy: "Long wavy",
      buzz: "Buzz cut",
      spacebuns: "Space buns",
      fringe: "Long + bangs",
    }),
    w: 3.4,
    aspect: 3.8 / 3.4,
    anchor: "face",
    dy: -0.3,
    role: "head",
    params: { style: "short", color: "#3b2a1a", color2: "#ffd23f" },
    fields: [
      { key: "color", label: "Hair color", type: "color" },
      { key: "color2", label: "Accent (ties, stripe)", type: "color" },
    ],
  },
};

/** A blank face's or hair style's own colour pair. */
export const STYLE_COLOURS: Record<"base" | "hair", Record<string, [string, string]>> = {
  base: {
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
  },
  hair: {
    short: ["#3b2a1a", "#ffd23f"],
    bob: ["#5a3a1a", "#ff5fa2"],
    long: ["#1e1e1e", "#ff5fa2"],
    bun: ["#6b3f22", "#ff5fa2"],
    curly: ["#7a3b1a", "#ffd23f"],
    afro: ["#1a1a1a", "#ffd23f"],
    mohawk: ["#e53935", "#ffd23f"],
    pigtails: ["#f2c14e", "#ff5fa2"],
    braid: ["#f2d16b", "#ff5fa2"],
    braids: ["#2a1a10", "#ffd23f"],
    ponytail: ["#c9822b", "#ff5fa2"],
    wavy: ["#f2d16b", "#ff5fa2"],
    buzz: ["#3b2a1a", "#3b2a1a"],
    spacebuns: ["#141414", "#ff5fa2"],
    fringe: ["#6b3f22", "#ff5fa2"],
    clown: ["#ff5a36", "#ffd23f"],
  },
};

export const HAIR_SWATCHES: [string, string][] = [
  ["Blonde", "#f2d16b"],
  ["Ginger", "#d9772b"],
  ["Red", "#b5401f"],
  ["Light brown", "#a9743a"],
  ["Brown", "#6b3f22"],
  ["Dark brown", "#2f1b10"],
  ["Black", "#141414"],
  ["Gray", "#a9a9a9"],
  ["White", "#f4f4f4"],
  ["Pink", "#ff7fbf"],
  ["Blue", "#4a8bff"],
  ["Green", "#3fbf6a"],
];

export const SKIN_SWATCHES: [string, string][] = [
  ["Light", "#f6d6b8"],
  ["Medium light", "#e9b98f"],
  ["Medium", "#c98d5f"],
  ["Brown", "#8d5a3b"],
  ["Dark", "#5b3a29"],
];

export const ROLES: [string, string][] = [
  ["face", "Whole face"],
  ["eye", "Eye"],
  ["brow", "Eyebrow"],
  ["nose", "Nose"],
  ["mouth", "Mouth"],
  ["ear", "Ear"],
  ["head", "Hat / hair"],
  ["glasses", "Glasses"],
  ["prop", "Hand / other prop"],
];

export const TRIGGER_LABELS: Record<Trigger, string> = {
  blink: "Blinks",
  winkL: "Winks (left)",
  winkR: "Winks (right)",
  smile: "Smiles",
  mouthOpen: "Mouth opens",
  browsUp: "Eyebrows go up",
  eyeRoll: "Eye roll",
  wave: "Wave",
  idle: "All the time",
};

export const EFFECT_LABELS: Record<string, string> = {
  squash: "closes",
  squint: "squints",
  wide: "widens",
  grow: "grows",
  shrink: "shrinks",
  wiggle: "wiggles",
  roll: "rolls around",
  crazy: "goes crazy",
  bounce: "bounces",
  hide: "disappears",
  swap: "changes picture",
  tint: "changes color",
  smileShape: "smiles",
  openShape: "opens",
  perk: "perks up",
  twitch: "twitches",
  lift: "lifts up",
};

export type Offer = [label: string, trigger: Trigger, effect: string];

const HEAD: Offer[] = [
  ["Bounces when I smile", "smile", "bounce"],
  ["Pops up when I raise my eyebrows", "browsUp", "lift"],
  ["Waves when I wave", "wave", "wiggle"],
  ["Bounces all the time", "idle", "bounce"],
  ["Grows when my mouth opens", "mouthOpen", "grow"],
  ["Changes color when I smile", "smile", "tint"],
];

/** The reactions offered for each role. */
export const REACTIONS: Record<string, Offer[]> = {
  eye: [
    ["Closes when I blink", "blink", "squash"],
    ["Winks with my left eye", "winkL", "squash"],
    ["Winks with my right eye", "winkR", "squash"],
    ["Rolls when I roll my eyes (E key)", "eyeRoll", "roll"],
    ["Goes crazy all the time", "idle", "crazy"],
    ["Goes crazy when I smile", "smile", "crazy"],
    ["Squints when I smile", "smile", "squint"],
    ["Bulges when my mouth opens", "mouthOpen", "grow"],
    ["Pops bigger when I raise my eyebrows", "browsUp", "grow"],
    ["Changes color when I smile", "smile", "tint"],
    ["Changes color when I raise my eyebrows", "browsUp", "tint"],
  ],
  brow: [
    ["Lifts when I raise my eyebrows", "browsUp", "lift"],
    ["Wiggles when I wave (W key)", "wave", "wiggle"],
    ["Changes color when I smile", "smile", "tint"],
  ],
  nose: [
    ["Grows when my mouth opens", "mouthOpen", "grow"],
    ["Wiggles when I smile", "smile", "wiggle"],
    ["Bounces when I raise my eyebrows", "browsUp", "bounce"],
    ["Twitches all the time", "idle", "twitch"],
    ["Squishes when I blink", "blink", "squint"],
    ["Changes color when I smile", "smile", "tint"],
    ["Changes color when my mouth opens", "mouthOpen", "tint"],
  ],
  mouth: [
    ["Smiles when I smile", "smile", "smileShape"],
    ["Opens when my mouth opens", "mouthOpen", "openShape"],
    ["Changes color when I smile", "smile", "tint"],
    ["Twitches all the time", "idle", "twitch"],
  ],
  ear: [
    ["Wiggle when I raise my eyebrows", "browsUp", "wiggle"],
    ["Perk up when I smile", "smile", "perk"],
    ["Flap when I wave (W key)", "wave", "wiggle"],
    ["Twitch all the time", "idle", "twitch"],
    ["Change color when I smile", "smile", "tint"],
  ],
  face: [
    ["Bounces when I smile", "smile", "bounce"],
    ["Changes color when I smile", "smile", "tint"],
    ["Wobbles all the time", "idle", "twitch"],
  ],
  head: HEAD,
  glasses: HEAD,
  prop: [
    ["Waves when I wave (W key)", "wave", "wiggle"],
    ["Bounces all the time", "idle", "bounce"],
    ["Bounces when I smile", "smile", "bounce"],
    ["Grows when my mouth opens", "mouthOpen", "grow"],
    ["Disappears when I blink", "blink", "hide"],
    ["Changes color when I smile", "smile", "tint"],
  ],
};

/** The picture swap slots (pictures only). */
export const SWAPS: [Trigger, string][] = [
  ["smile", "Smiling"],
  ["mouthOpen", "Mouth open"],
  ["blink", "Blinking"],
  ["winkL", "Winking (left)"],
  ["winkR", "Winking (right)"],
  ["browsUp", "Eyebrows up"],
];

type Beh = Piece["beh"][number];

/** Ticks a reaction: it replaces one with the same trigger and effect. */
export function addReaction(beh: Beh[], r: Beh): Beh[] {
  return [...beh.filter((b) => !(b.trigger === r.trigger && b.effect === r.effect)), r];
}

export const newSeed = (random: () => number = Math.random) => 1 + Math.floor(random() * 91);

/** A new drawn part with its first style, field defaults, own colours and default reactions. */
export function newPart(kind: Exclude<Kind, "image">, id: string, z: number, over: Partial<Piece> = {}, seed = newSeed()): Piece {
  const d = PARTS[kind];
  const anchor = over.anchor ?? d.anchor;
  const params: Params = { ...d.params };
  if (kind === "base" || kind === "hair") [params.color, params.color2] = STYLE_COLOURS[kind][String(params.style)];
  const beh: Beh[] =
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
  const name = kind === "base" || kind === "hair" ? `${cap(String(params.style))} ${kind === "base" ? "face" : "hair"}` : d.label;
  return { id, kind, role: d.role, name, w: d.w, h: d.w * d.aspect, anchor, dx: 0, dy: d.dy, rot: 0, flip: false, z, beh, params, seed, ...over };
}

const HANGING = ["elf", "dog"];

/** A new style for a drawn part, with what changes along with it. */
export function changeStyle(p: Piece, style: string): Partial<Piece> {
  const out: Partial<Piece> = { params: { ...p.params, style } };
  if (p.kind === "eye") out.h = style === "googly" ? p.w : 0.82 * p.w;
  if (p.kind === "base" || p.kind === "hair") {
    const pair = own_entry(STYLE_COLOURS[p.kind], style);
    if (pair) out.params = { ...out.params!, color: pair[0], color2: pair[1] };
    const label = PARTS[p.kind].styles.find((s) => s[0] === style)?.[1] ?? cap(style);
    out.name = `${label} ${p.kind === "base" ? "face" : "hair"}`;
  }
  if (p.kind === "ear") {
    const was = HANGING.includes(String(p.params.style));
    const hangs = HANGING.includes(style);
    // Left for a piece left of the middle (or at a left anchor), else right.
    const left = p.anchor.startsWith("left-") || (!p.anchor.startsWith("right-") && p.dx < 0);
    const s = left ? -1 : 1;
    if (hangs && !was) Object.assign(out, { anchor: left ? "left-ear" : "right-ear", dx: s * 0.05, dy: 0, rot: 0 });
    if (!hangs && was) Object.assign(out, { anchor: "head-top", dx: s * 0.6, dy: 0.05, rot: s * 14 });
  }
  return out;
}

/** Where a piece's anchor is and where the piece sits, in units of the resting frame. */
export function centreOf(p: { anchor: string; dx: number; dy: number }): Pt {
  const a = (own_entry(ANCHORS, p.anchor) ?? ANCHORS.face).at;
  return [a[0] + p.dx, a[1] + p.dy];
}

/** Another anchor for a piece that stays where it is. */
export function reanchor(p: { anchor: string; dx: number; dy: number }, anchor: string): { anchor: string; dx: number; dy: number } {
  const [x, y] = centreOf(p);
  const a = (own_entry(ANCHORS, anchor) ?? ANCHORS.face).at;
  return { anchor, dx: x - a[0], dy: y - a[1] };
}

/** The frontmost piece whose unturned box (at least 0.1 unit each way) holds `u` (units). */
export function hitPiece<T extends { anchor: string; dx: number; dy: number; w: number; h: number; z: number }>(pieces: T[], u: Pt, skip: (p: T) => boolean = () => false): T | null {
  return (
    [...pieces]
      .sort((a, b) => b.z - a.z)
      .find((q) => {
        if (skip(q)) return false;
        const [x, y] = centreOf(q);
        return Math.abs(u[0] - x) <= Math.max(0.1, q.w) / 2 && Math.abs(u[1] - y) <= Math.max(0.1, q.h) / 2;
      }) ?? null
  );
}

export type Handle = "turn" | "size" | "w" | "h";

type Turnable = { anchor: string; dx: number; dy: number; w: number; h: number; rot?: number };

/** A piece's centre on the canvas and the angle of its turned frame (frame roll plus its own turn). */
function pieceFrame(p: Turnable, f: Frame): { c: Pt; angle: number } {
  const [ux, uy] = centreOf(p);
  const c: Pt = [f.cx + (ux * Math.cos(f.roll) - uy * Math.sin(f.roll)) * f.unit, f.cy + (ux * Math.sin(f.roll) + uy * Math.cos(f.roll)) * f.unit];
  return { c, angle: f.roll + ((p.rot ?? 0) * Math.PI) / 180 };
}

/** The handles of a selected piece on the stage, in canvas pixels; they turn with the piece. */
export function handles(p: Turnable, f: Frame): Record<Handle, Pt> {
  const { c, angle } = pieceFrame(p, f);
  const cos = Math.cos(angle),
    sin = Math.sin(angle);
  const at = (x: number, y: number): Pt => [c[0] + x * cos - y * sin, c[1] + x * sin + y * cos];
  const hw = (p.w * f.unit) / 2,
    hh = (p.h * f.unit) / 2;
  return { turn: at(0, -hh - 28), size: at(hw, hh), w: at(hw, 0), h: at(0, hh) };
}

/** The handle under a pointer (canvas pixels): turn within 14, size 14, width and height 12. */
export function handleAt(p: Turnable, f: Frame, q: Pt): Handle | null {
  const hs = handles(p, f);
  const near = (k: Handle, r: number) => Math.hypot(q[0] - hs[k][0], q[1] - hs[k][1]) <= r;
  if (near("turn", 14)) return "turn";
  if (near("size", 14)) return "size";
  if (near("w", 12)) return "w";
  if (near("h", 12)) return "h";
  return null;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** What dragging a handle from `start` (canvas pixels) to `q` makes of the piece as it was. */
export function dragHandle(h: Handle, p: Turnable & { rot: number }, f: Frame, start: Pt, q: Pt): { w?: number; h?: number; rot?: number } {
  const { c, angle } = pieceFrame(p, f);
  if (h === "turn") {
    // The pointer's direction from the centre, measured from "up" on the face frame.
    const deg = ((Math.atan2(q[0] - c[0], c[1] - q[1]) - f.roll) * 180) / Math.PI;
    return { rot: Math.round(((((deg + 180) % 360) + 360) % 360) - 180) };
  }
  if (h === "size") {
    const d0 = Math.hypot(start[0] - c[0], start[1] - c[1]) || 1;
    const k = clamp(Math.hypot(q[0] - c[0], q[1] - c[1]) / d0, 0.1, 12);
    return { w: clamp(p.w * k, 0.05, 8), h: clamp(p.h * k, 0.05, 8) };
  }
  // Width and height are measured along the piece's own turned axes.
  const vx = q[0] - c[0],
    vy = q[1] - c[1];
  if (h === "w") return { w: clamp((2 * Math.abs(vx * Math.cos(angle) + vy * Math.sin(angle))) / f.unit, 0.05, 8) };
  return { h: clamp((2 * Math.abs(-vx * Math.sin(angle) + vy * Math.cos(angle))) / f.unit, 0.05, 8) };
}

/** A move by (mx, my) units; with Shift only along the larger of the two. */
export function constrainMove(mx: number, my: number, shift: boolean): Pt {
  if (!shift) return [mx, my];
  return Math.abs(mx) >= Math.abs(my) ? [mx, 0] : [0, my];
}

/** "Cover the whole face": blank faces and hair at the face anchor, others in a 3.3 × 3.7 box. */
export function coverFace(p: Piece, aspect: number | null): Partial<Piece> {
  if (p.kind === "base" || p.kind === "hair") return { w: 3.4, h: 3.8, anchor: "face", dx: 0, dy: -0.3 };
  let w = 3.3,
    h = 3.7;
  if (aspect && aspect > 0) {
    // Pictures keep their shape inside the box.
    if (3.3 / aspect <= 3.7) h = 3.3 / aspect;
    else w = 3.7 * aspect;
  }
  return { ...reanchor({ anchor: "eyes", dx: 0, dy: 0.25 }, p.anchor), w, h };
}

export type Guess = ReturnType<typeof guessRole>;

/** A picture piece from the library strip or a file: 1.2 units wide, role and anchor guessed (or given). */
export function pictureFrom(text: string, name: string, aspect: number, guessed: Guess | null = null): Pick<Piece, "kind" | "role" | "name" | "w" | "h" | "anchor" | "dx" | "dy" | "rot" | "flip" | "beh" | "params"> {
  const g = guessed ?? guessRole(text);
  return { kind: "image", role: g.role, name, w: 1.2, h: 1.2 / (aspect || 1), anchor: g.anchor, dx: 0, dy: 0, rot: 0, flip: false, beh: [], params: {} };
}

export const KIND_ICONS: Record<Kind, string> = { image: "🖼", eye: "👁", nose: "👃", mouth: "👄", ear: "👂", brow: "〰", base: "🐱", hair: "💇" };

export interface ProjectHead {
  mode: "character" | "stretch";
  name: string;
  skin: string;
  snap: boolean;
  anchors: Record<string, Pt>;
}

/** The studio's mask project file (version 5) of a screen of pieces. */
export function projectFile(head: ProjectHead, pieces: Piece[]): Record<string, unknown> {
  return {
    app: "Brindlemoss Studio",
    type: "mask",
    version: 5,
    mode: head.mode,
    name: head.name,
    skin: head.skin,
    snap: head.snap,
    anchors: head.anchors,
    pieces: pieces.map((p) => ({
      kind: p.kind,
      role: p.role,
      name: p.name,
      ...(p.kind === "image" ? { image: p.dataURL ?? null } : {}),
      params: p.params,
      seed: p.seed,
      warp: !!p.warp,
      mouthFill: p.mouthFill ?? null,
      marks: p.marks ?? null,
      adj: p.adj ?? null,
      soft: p.soft ?? 0,
      match: !!p.match,
      w: p.w,
      h: p.h,
      anchor: p.anchor,
      dx: p.dx,
      dy: p.dy,
      rot: p.rot,
      flip: p.flip,
      z: p.z,
      behaviors: p.beh.map((b) => ({ trigger: b.trigger, effect: b.effect, amount: b.amount ?? 1, color: b.color ?? null, alt: b.alt ? { name: b.alt.name, image: b.alt.dataURL ?? null } : null })),
    })),
  };
}

/** A picture's stretch fields from a file: marks and fit kept only when they are whole. */
function stretchFields(q: ProjectPiece): Partial<Piece> {
  const marks = readMarks(q.marks);
  return { warp: q.warp, marks, adj: marks && q.adj ? readAdjust(q.adj) : null, soft: q.soft, match: q.match, mouthFill: q.mouthFill };
}

/** Pieces of a read project, once their pictures are loaded (`pictures` gives each data address's picture). */
export function piecesFrom(list: ProjectPiece[], pictures: Map<string, { img: CanvasImageSource; aspect: number }>, id: () => string): Piece[] {
  return list.map((q) => {
    const pic = q.image ? pictures.get(q.image) : undefined;
    const h = q.h > 0 ? q.h : pic ? q.w / (pic.aspect || 1) : q.w * 0.8;
    return {
      id: id(),
      kind: q.kind as Kind,
      role: q.role,
      name: q.name,
      w: q.w,
      h,
      anchor: q.anchor,
      dx: q.dx,
      dy: q.dy,
      rot: q.rot,
      flip: q.flip,
      z: q.z,
      params: q.params as Params,
      seed: q.seed,
      beh: q.behaviors.map((b) => ({
        trigger: b.trigger,
        effect: b.effect,
        amount: b.amount,
        ...(b.color ? { color: b.color } : {}),
        alt: b.alt ? { name: b.alt.name, img: pictures.get(b.alt.image)!.img, dataURL: b.alt.image } : null,
      })),
      ...(pic ? { img: pic.img, dataURL: q.image! } : {}),
      ...(q.kind === "image" ? stretchFields(q) : {}),
    };
  });
}
