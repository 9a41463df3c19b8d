// The rules for pictures dropped on the live picture and props dragged on or off it: which files
// are usable pictures, one message for a whole drop, where dropped pictures land, and whether a
// prop let go near the stage's edge stays.

import { clamp, own_entry } from "../plain";

export const PROP_DRAG_TYPE = "application/x-brindlemoss-prop";
export const USABLE_TYPES = ["image/png", "image/jpeg", "image/webp"] as const;
export const MAX_FILES = 24;
export const MAX_BYTES = 31_457_280;

const EXTENSIONS: Readonly<Record<string, string>> = { png: "image/png", jpg: "image/jpeg", jpeg: "image/jpeg", jfif: "image/jpeg", webp: "image/webp" };

export interface DroppedFile {
  name: string;
  type?: string;
  size: number;
}

export type Why = "type" | "empty" | "size" | "extra";

/** A file the picture rules refused, and why. */
export interface Rejected {
  name: string;
  why: Why;
}

export interface DropVerdict<F extends DroppedFile = DroppedFile> {
  accepted: F[];
  rejected: Rejected[];
  message: string;
  kind: "empty" | "none" | "some" | "ok";
}

export const DROP_TEXTS = {
  nothing: "Nothing was dropped. Drag a picture file from a folder, or use the Choose picture button.",
  ok: (n: number) => (n === 1 ? "Picture added." : `${n} pictures added.`),
  some: (a: number, r: number, reason: string) => `${a} ${a === 1 ? "picture" : "pictures"} added. ${r} left out. ${reason}`,
  wrongType: (name: string) => `“${name}” is not a picture we can use. Please use a PNG, JPG or WebP picture.`,
  wrongTypes: (n: number) => `${n} of those files are not pictures we can use. Please use PNG, JPG or WebP pictures.`,
  tooBig: (n: number) => `${n} ${n === 1 ? "picture is" : "pictures are"} too big. Please use pictures under 30 MB.`,
  tooMany: (n: number) => `That is a lot of pictures. We took the first ${n}.`,
  otherSkipped: (n: number) =>
    `${n} ${n === 1 ? "file was" : "files were"} left out (not a PNG, JPG or WebP picture, or too big).`,
  notTried: (n: number) => `${n} ${n === 1 ? "file was" : "files were"} not tried.`,
  targetClass: "Drop to add it to your class picture",
  targetSub: "PNG, JPG or WebP",
};

/** The usable picture type of a file, or "" (its own type decides when it has one). */
export function picture_type(file: { name?: string; type?: string }): string {
  const type = (file.type ?? "").toLowerCase();
  if (type) return (USABLE_TYPES as readonly string[]).includes(type) ? type : "";
  const name = file.name ?? "";
  const dot = name.lastIndexOf(".");
  return dot < 0 ? "" : (own_entry(EXTENSIONS, name.slice(dot + 1).toLowerCase()) ?? "");
}

export const is_usable_picture = (file: { name?: string; type?: string }) => picture_type(file) !== "";

function reasonText(rejected: readonly Rejected[], maxFiles: number): string {
  const all = (why: Why) => rejected.every((r) => r.why === why);
  if (all("type")) return rejected.length === 1 && rejected[0].name ? DROP_TEXTS.wrongType(rejected[0].name) : DROP_TEXTS.wrongTypes(rejected.length);
  if (all("size")) return DROP_TEXTS.tooBig(rejected.length);
  if (all("extra")) return DROP_TEXTS.tooMany(maxFiles);
  return DROP_TEXTS.otherSkipped(rejected.length);
}

/** What an add left out besides the files the picture rules refused. */
export interface LeftOutOfAdd {
  /** The words of each file the library could not use after all (a picture too long to decode), as it gave them. */
  unusable?: readonly string[];
  /** The words of why the add stopped, when it did. */
  stop?: string;
  /** Files not tried once the add had stopped. */
  untried?: number;
  /** Pictures saved and gone since with their folder: the stop's words tell why. */
  lost?: number;
  maxFiles?: number;
}

/** A sentence that another follows ends with a full stop (the library's own words may not). */
const ended = (text: string) => (/[.!?…]["”']?$/.test(text) ? text : `${text}.`);

/**
 * The words after pictures were added, for every road that adds several (a drop on the live
 * picture, the props panel's adds, a background): how many she has now, how many were left out,
 * and why, each file told once: refused by the rules (`rejected`), unusable, the one the add
 * stopped at, the ones after it not tried, and the ones lost with their folder.
 */
export function added_text(added: number, rejected: readonly Rejected[], more: LeftOutOfAdd = {}): string {
  const { unusable = [], stop = "", untried = 0, lost = 0, maxFiles = MAX_FILES } = more;
  const left = rejected.length + unusable.length + (stop ? 1 : 0) + untried + lost;
  if (left === 0) return added === 0 ? DROP_TEXTS.nothing : DROP_TEXTS.ok(added);
  const reasons = [rejected.length > 0 ? reasonText(rejected, maxFiles) : "", ...unusable, stop].filter(Boolean);
  if (untried > 0) {
    if (reasons.length > 0) reasons.push(ended(reasons.pop()!));
    reasons.push(DROP_TEXTS.notTried(untried));
  }
  const reason = reasons.join(" ");
  return added === 0 ? reason : DROP_TEXTS.some(added, left, reason);
}

export function check_dropped_files<F extends DroppedFile>(
  files: readonly F[],
  options: { maxFiles?: number; maxBytes?: number } = {},
): DropVerdict<F> {
  const maxFiles = options.maxFiles ?? MAX_FILES;
  const maxBytes = options.maxBytes ?? MAX_BYTES;
  const accepted: F[] = [];
  const rejected: Rejected[] = [];
  for (const f of files) {
    const why: Why | null = !is_usable_picture(f) ? "type" : f.size === 0 ? "empty" : f.size > maxBytes ? "size" : accepted.length >= maxFiles ? "extra" : null;
    if (why) rejected.push({ name: f.name, why });
    else accepted.push(f);
  }
  const message = added_text(accepted.length, rejected, { maxFiles });
  const kind = files.length === 0 ? "empty" : accepted.length === 0 ? "none" : rejected.length > 0 ? "some" : "ok";
  return { accepted, rejected, message, kind };
}

export const has_files = (types: readonly string[]) => types.includes("Files");
export const has_prop = (types: readonly string[]) => types.includes(PROP_DRAG_TYPE);
export const has_drop = (types: readonly string[]) => has_files(types) || has_prop(types);

export interface Point {
  x: number;
  y: number;
}
export interface StageRect {
  left: number;
  top: number;
  width: number;
  height: number;
}


/** Where the index-th of count dropped pictures lands, in picture pixels. */
export function drop_position(
  point: Point,
  stage: StageRect,
  picture: { width: number; height: number } = { width: 1280, height: 720 },
  index = 0,
  count = 1,
  margin = 0.08,
): Point {
  let fx = clamp((point.x - stage.left) / Math.max(1, stage.width), 0, 1);
  let fy = clamp((point.y - stage.top) / Math.max(1, stage.height), 0, 1);
  if (count > 1) {
    const shift = (index - (count - 1) / 2) * 0.06;
    fx += shift;
    fy += Math.abs(shift) / 2;
  }
  return { x: clamp(fx, margin, 1 - margin) * picture.width, y: clamp(fy, margin, 1 - margin) * picture.height };
}

/** A prop let go: "cancel" for a canceled drag, "keep" inside the stage (widened by edge), else "remove". */
export function drag_out_verdict(point: Point, stage: StageRect, _viewport?: unknown, options: { canceled?: boolean; edge?: number } = {}): "cancel" | "keep" | "remove" {
  if (options.canceled) return "cancel";
  const edge = options.edge ?? 6;
  const inside =
    point.x >= stage.left - edge && point.x <= stage.left + stage.width + edge && point.y >= stage.top - edge && point.y <= stage.top + stage.height + edge;
  return inside ? "keep" : "remove";
}
