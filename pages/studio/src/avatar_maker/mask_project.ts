// The studio's mask project files (avatars and stretch face filters) read from outside: opened
// projects and imported ready-made face filter files. Pictures must be data addresses of PNG,
// JPEG or WebP; anything else refuses the file, naming it. Numbers are kept within the controls
// that set them.

import { isPictureData } from "../face_engine/face_points";
import { ANCHORS, guessRole, TRIGGERS, type Trigger } from "../face_engine/face_engine";
import { has_entry, own_entry, put_entry } from "../../../shared/own";
import type { Placement } from "./scene";

export interface ProjectPiece extends Placement {
  kind: string;
  role: string;
  name: string;
  image: string | null;
  params: Record<string, unknown>;
  seed: number;
  warp: boolean;
  marks: unknown;
  adj: unknown;
  mouthFill: string | null;
  soft: number;
  match: boolean;
  behaviors: { trigger: Trigger; effect: string; amount: number; color: string | null; alt: { name: string; image: string } | null }[];
}

export interface Project {
  mode: "character" | "stretch";
  name: string;
  skin: string;
  snap: boolean;
  pieces: ProjectPiece[];
}

const PART_ROLES: Record<string, string> = { eye: "eye", nose: "nose", ear: "ear", mouth: "mouth", brow: "brow", base: "face", hair: "head" };
const KINDS = ["image", "eye", "nose", "ear", "mouth", "brow", "base", "hair"];
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : d);
const text = (v: unknown, d: string) => (typeof v === "string" ? v : d);
const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);
const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A size above 0 kept within the size sliders and handles (0.05 to 8), else `d`: a drawn part of no or negative size cannot be drawn. */
const size = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) && v > 0 ? clamp(v, 0.05, 8) : d);
/** An offset from the anchor: the sliders go to ±4, a drag on the stage a little further, never beyond ±6. */
const offset = (v: unknown) => clamp(num(v, 0), -6, 6);
/** A turn in degrees, brought into −180 to 180 (the same turn). */
const turn = (v: unknown) => ((((num(v, 0) + 180) % 360) + 360) % 360) - 180;
/** The drawn parts' one slider setting (the pupil). */
const RANGE_PARAMS: Record<string, [number, number]> = { pupil: [0.15, 0.95] };

/** A part's settings: texts, ticks and numbers only, a slider's number within its slider. */
function readParams(v: unknown): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  if (!isObj(v)) return out;
  for (const [key, value] of Object.entries(v)) {
    const range = own_entry(RANGE_PARAMS, key);
    if (typeof value === "string" || typeof value === "boolean") put_entry(out, key, value);
    else if (typeof value === "number" && Number.isFinite(value)) put_entry(out, key, range ? clamp(value, ...range) : value);
  }
  return out;
}

export type ReadResult = { ok: true; project: Project } | { ok: false; message: string; reason: string };

/** A mask project from outside; `fileName` names it in the refusal. */
export function readProject(value: unknown, fileName: string): ReadResult {
  const refuse = (why: string): ReadResult => ({ ok: false, message: `Could not add “${fileName}”: ${why}`, reason: why });
  if (!isObj(value) || value.type !== "mask" || !Array.isArray(value.pieces)) return refuse("this is not a face filter file");
  const pieces: ProjectPiece[] = [];
  for (const raw of value.pieces) {
    if (!isObj(raw)) return refuse("this is not a face filter file");
    const kind = KINDS.includes(raw.kind as string) ? (raw.kind as string) : "image";
    let image: string | null = null;
    if (kind === "image") {
      if (!isPictureData(raw.image)) return refuse("a picture in it is not a PNG, JPEG or WebP picture");
      image = raw.image;
    }
    const behaviors: ProjectPiece["behaviors"] = [];
    for (const b of Array.isArray(raw.behaviors) ? raw.behaviors : []) {
      if (!isObj(b) || !TRIGGERS.includes(b.trigger as Trigger) || typeof b.effect !== "string") continue;
      let alt: { name: string; image: string } | null = null;
      if (isObj(b.alt)) {
        if (!isPictureData(b.alt.image)) return refuse("a picture in it is not a PNG, JPEG or WebP picture");
        alt = { name: text(b.alt.name, "Picture"), image: b.alt.image };
      }
      behaviors.push({ trigger: b.trigger as Trigger, effect: b.effect, amount: num(b.amount, 1), color: typeof b.color === "string" ? b.color : null, alt });
    }
    const marks = raw.marks ?? null;
    pieces.push({
      kind,
      // A missing role: a picture's is guessed from its name, a drawn part's is its kind's.
      role: typeof raw.role === "string" ? raw.role : kind === "image" ? guessRole(text(raw.name, "")).role : (own_entry(PART_ROLES, kind) ?? "prop"),
      name: text(raw.name, "Piece"),
      image,
      params: readParams(raw.params),
      seed: num(raw.seed, 1),
      w: size(raw.w, 1),
      h: size(raw.h, 0), // 0: from the picture, or from the width
      anchor: typeof raw.anchor === "string" && has_entry(ANCHORS, raw.anchor) ? raw.anchor : "face",
      dx: offset(raw.dx),
      dy: offset(raw.dy),
      rot: turn(raw.rot),
      flip: raw.flip === true,
      z: num(raw.z, pieces.length),
      warp: raw.warp === true,
      marks,
      adj: raw.adj ?? null,
      mouthFill: typeof raw.mouthFill === "string" && /^#[0-9a-f]{6}$/i.test(raw.mouthFill) ? raw.mouthFill : null,
      // "Soft edges" goes from 0 to 100 %; the blur grows with it, so a larger number could stall the page.
      soft: clamp(num(raw.soft, marks ? 35 : 0), 0, 100),
      match: typeof raw.match === "boolean" ? raw.match : !!marks,
      behaviors,
    });
  }
  const warped = value.pieces.some((p) => isObj(p) && p.warp === true);
  const mode = value.mode === "character" ? "character" : value.mode === "stretch" || warped ? "stretch" : "character";
  return { ok: true, project: { mode, name: text(value.name, "My face filter"), skin: text(value.skin, "#e9b98f"), snap: value.snap === true, pieces } };
}
