// Which dropped files a maker takes, and the words that say what happened.

export const MAX_PICTURE_BYTES = 31_457_280;

/**
 * The one drag type of every maker's prop thumbnails, so that a thumbnail let go anywhere is
 * known as one. It carries "own:<library id>" or "cam:<built-in prop id>".
 */
export const PROP_DRAG = "application/x-brindlemoss-prop";

export function startPropDrag(e: { dataTransfer: DataTransfer }, own: boolean, id: string): void {
  e.dataTransfer.setData(PROP_DRAG, `${own ? "own" : "cam"}:${id}`);
  e.dataTransfer.effectAllowed = "copy";
}

/** The thumbnail a drop carries, or null for a drop of anything else. */
export function droppedProp(dataTransfer: DataTransfer): { own: boolean; id: string } | null {
  const carried = dataTransfer.getData(PROP_DRAG);
  const m = /^(own|cam):(.+)$/s.exec(carried);
  return m ? { own: m[1] === "own", id: m[2] } : null;
}
export const MAX_PICTURES = 24;
const TYPES = ["image/png", "image/jpeg", "image/webp"];
const ENDINGS = /\.(png|jpe?g|jfif|webp)$/i;

export interface DroppedFile {
  name: string;
  type: string;
  size: number;
}

type Why = "type" | "empty" | "big" | "extra";

export interface Sorted<F> {
  accepted: F[];
  rejected: { name: string; why: Why }[];
  message: string;
  kind: "ok" | "err";
}

const plural = (n: number, one: string, many: string) => (n === 1 ? one : many);

/**
 * Pictures a maker takes, with the words about the files left out (null when none were). The
 * maker says them in place of its own words once it has the picture: a success toast would
 * otherwise hide them at once.
 */
export interface Dropped<F = File> {
  files: F[];
  refusal: string | null;
  /** The files left out, for a maker that takes several to count with those it cannot use. */
  rejected?: Sorted<F>["rejected"];
}

export function droppedOf<F>(sorted: Sorted<F>): Dropped<F> {
  return { files: sorted.accepted, refusal: sorted.rejected.length > 0 ? sorted.message : null, rejected: sorted.rejected };
}

export function sortDroppedFiles<F extends DroppedFile>(files: F[]): Sorted<F> {
  const accepted: F[] = [];
  const rejected: { name: string; why: Why }[] = [];
  for (const f of files) {
    const picture = f.type ? TYPES.includes(f.type) : ENDINGS.test(f.name);
    if (!picture) rejected.push({ name: f.name, why: "type" });
    else if (f.size === 0) rejected.push({ name: f.name, why: "empty" });
    else if (f.size > MAX_PICTURE_BYTES) rejected.push({ name: f.name, why: "big" });
    else if (accepted.length >= MAX_PICTURES) rejected.push({ name: f.name, why: "extra" });
    else accepted.push(f);
  }
  if (files.length === 0) {
    return { accepted, rejected, message: "Nothing was dropped. Drag a picture file from a folder, or use the Choose picture button.", kind: "err" };
  }
  if (rejected.length === 0) {
    return { accepted, rejected, message: accepted.length === 1 ? "Picture added." : `${accepted.length} pictures added.`, kind: "ok" };
  }
  const why = reason(rejected);
  if (accepted.length === 0) return { accepted, rejected, message: why, kind: "err" };
  const message = `${accepted.length} ${plural(accepted.length, "picture", "pictures")} added. ${rejected.length} left out. ${why}`;
  return { accepted, rejected, message, kind: "err" };
}

/** A file taken by the drop rules that could not be used after all, with the words why. */
export interface Unusable {
  name: string;
  words: string;
}

/**
 * Why files taken one by one could not be used: one by its own words, several counted and named
 * with each of their different reasons once.
 */
function unusableWhy(failed: Unusable[]): string {
  if (failed.length === 1) return `“${failed[0].name}” could not be used: ${failed[0].words}`;
  const reasons = [...new Set(failed.map((f) => f.words))].join("; ");
  return `${failed.length} files could not be used (${failed.map((f) => `“${f.name}”`).join(", ")}): ${reasons}`;
}

/**
 * What a summary of files taken one at a time adds about those left out: "<n> left out. <why>",
 * the why of each kind (the drop rules' `rejected`, and those that could not be used); "" for none.
 */
export function leftOut(rejected: { name: string; why: Why }[], failed: Unusable[] = []): string {
  const refused = rejected.length + failed.length;
  if (refused === 0) return "";
  const why = [rejected.length > 0 ? reason(rejected) : "", failed.length > 0 ? unusableWhy(failed) : ""].filter(Boolean).join(" ");
  return `${refused} left out. ${why}`;
}

/**
 * The words after several files were taken one at a time (each one's own words came and went
 * meanwhile): how many were added, and how many were left out and why, by the drop rules
 * (`rejected`) or because they could not be used (`failed`). Null when nothing was left out.
 */
export function leftOutWords(added: number, rejected: { name: string; why: Why }[], failed: Unusable[] = []): { message: string; kind: "err" } | null {
  const said = leftOut(rejected, failed);
  if (!said) return null;
  // One file alone that could not be used: its own words, as it said them.
  if (added === 0 && rejected.length === 0 && failed.length === 1) return { message: failed[0].words, kind: "err" };
  if (added === 0) return { message: said.slice(said.indexOf(". ") + 2), kind: "err" };
  return { message: `${added} ${plural(added, "picture", "pictures")} added. ${said}`, kind: "err" };
}

function reason(rejected: { name: string; why: Why }[]): string {
  const n = rejected.length;
  const all = (why: Why) => rejected.every((r) => r.why === why);
  if (all("type")) {
    return n === 1
      ? `“${rejected[0].name}” is not a picture we can use. Please use a PNG, JPG or WebP picture.`
      : `${n} of those files are not pictures we can use. Please use PNG, JPG or WebP pictures.`;
  }
  if (all("big")) return `${n} ${plural(n, "picture is", "pictures are")} too big. Please use pictures under 30 MB.`;
  if (all("extra")) return `That is a lot of pictures. We took the first ${MAX_PICTURES}.`;
  // Empty files have no words of their own: they count with the rest.
  return `${n} ${plural(n, "file was", "files were")} left out (not a PNG, JPG or WebP picture, or too big).`;
}

const FOLLOWS = /facewardrobe|masksglasses|hairhats|mask|glass|hat|hair|crown|patch/i;

/** What the camera page will do with a prop of this folder and name. */
export function categoryHint(category: string, name: string): string {
  const text = `${category} ${name}`;
  if (!FOLLOWS.test(text)) {
    return "Brindlemoss Cam will treat this as a normal prop the teacher can place anywhere. Use the folder name Hats or Glasses to make it follow the face.";
  }
  if (/hat|hair|crown/i.test(text)) return "Brindlemoss Cam will put this on the teacher’s head and follow the face.";
  if (/glass|mask|patch/i.test(text)) return "Brindlemoss Cam will put this on the teacher’s face and follow it.";
  return "Brindlemoss Cam will follow the teacher’s face with this.";
}
