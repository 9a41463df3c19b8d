// "Use this setup" and a look's own picture: getting a look's pictures and trackers ready, putting
// its arrangement on the live picture, and drawing a chosen picture into a still and a thumb.

import { errorText } from "../host";
import type { Look } from "../settings";
import { lookBoxes, lookPictures, lookTrackers, type LookModel } from "./model";
import { pageWork, type WorkInFlight } from "../work";
import { chooseThen } from "../file_choice";
import { STAGE_LIMITS } from "../pipeline/picture_decode";
import { decodeBytes } from "../pipeline/picture_road";
import { library_path_of } from "../../../shared/library_address";

/** How long a switch waits for the look's pictures; pictures still loading then pop in later. */
export const PICTURES_WAIT_MS = 1500;
/** A look without a still gets one this long after it was put on. */
export const STILL_AFTER_MS = 1500;

export interface SwitchDeps {
  /** Resolves once the pictures are there and decoded (each for its box), or after `waitMs`. */
  preloadReady?(srcs: string[], waitMs: number, boxes: ReadonlyMap<string, [number, number]>): Promise<void>;
  warmFace?: (() => Promise<unknown>) | null;
  warmShoulders?: (() => Promise<unknown>) | null;
  /** Replaces the scene with the look's settings over it. */
  applySettings(settings: unknown): void;
  /** The live scene; a new value whenever anything changes it, so a switch can tell it was left alone. */
  scene(): unknown;
  paused(): boolean;
  /** The whole composed picture as a JPEG data address. */
  still?(): Promise<string>;
  timers: { setTimeout(fn: () => void, ms: number): unknown };
  log(text: string): void;
  /** Where the switch counts as work in flight; the page's own registry unless given. */
  work?: WorkInFlight;
  /** Those of the addresses that name a picture of her library no longer there. */
  gone?(srcs: string[]): Promise<string[]>;
}

function bounded(p: Promise<unknown>, ms: number, timers: SwitchDeps["timers"]): Promise<void> {
  return new Promise<void>((resolve) => {
    timers.setTimeout(resolve, ms);
    p.then(
      () => resolve(),
      () => resolve(),
    );
  });
}

/** Gets the pictures of a look ready ahead of a switch (pointing at its tile). */
export function preloadLook(look: Look, deps: Pick<SwitchDeps, "preloadReady">): Promise<void> {
  return deps.preloadReady ? deps.preloadReady(lookPictures(look), PICTURES_WAIT_MS, lookBoxes(look)).catch(() => {}) : Promise.resolve();
}

/**
 * Puts the look's arrangement on the live picture. Work in flight from the click: a reload while
 * its pictures load would lose the switch the teacher asked for.
 */
export function useLook(model: LookModel, id: string, deps: SwitchDeps): Promise<void> {
  const work = deps.work ?? pageWork;
  return work.run("look switch", () => switchNow(model, id, deps, work));
}

async function switchNow(model: LookModel, id: string, deps: SwitchDeps, work: WorkInFlight): Promise<void> {
  const look = model.find(id);
  if (!look) return;
  // The last click wins: a switch asked for meanwhile replaces this one, which then applies nothing.
  const newest = model.asks.ask("switch");
  // The preload has its own limit; this one only keeps a picture that never decodes from holding the switch.
  if (deps.preloadReady)
    await bounded(deps.preloadReady(lookPictures(look), PICTURES_WAIT_MS, lookBoxes(look)), PICTURES_WAIT_MS + 500, deps.timers);
  if (!newest()) return;
  const trackers = lookTrackers(look);
  const warm: Promise<unknown>[] = [];
  if (trackers.face && deps.warmFace) warm.push(deps.warmFace().catch(() => {}));
  if (trackers.shoulder && deps.warmShoulders) warm.push(deps.warmShoulders().catch(() => {}));
  await Promise.all(warm);
  if (!newest()) return;

  // A look deleted meanwhile is not put on.
  const current = model.find(id);
  if (!current) return;
  deps.applySettings(current.settings);
  const applied = deps.scene();
  model.setActive(id);
  deps.log(`look switched: ${current.name ?? id}`);
  // A picture of hers gone from her library (deleted, or renamed outside the program) is named on
  // the tile: the class sees the look without it.
  if (deps.gone) {
    const gone = await deps.gone(lookPictures(current)).catch(() => []);
    const names = [...new Set(gone.map((src) => (library_path_of(src) ?? src).split("/").pop()!))];
    if (model.find(id)) model.setMissing(id, names);
    if (names.length) deps.log(`look "${current.name ?? id}": not in the library any more: ${names.join(", ")}`);
  }

  if (current.still || deps.paused() || !deps.still) return;
  const still = deps.still.bind(deps);
  // The look's still is taken a moment later and stored with the look: work in flight till then.
  // Only a picture of this look's own arrangement will do: once another look is put on or the scene
  // is changed, the still waits for a later switch to this look.
  const showsThisLook = () => model.view.activeId === id && deps.scene() === applied && !model.find(id)?.still;
  const taking = work.begin("look still");
  deps.timers.setTimeout(() => {
    if (deps.paused() || !showsThisLook()) return taking();
    still().then(
      // A picture the teacher chose meanwhile is kept.
      (s) => {
        if (model.find(id) && !model.find(id)!.still) model.setStill(id, s);
      },
      () => {},
    ).finally(taking);
  }, STILL_AFTER_MS);
}

/** Source rectangle of a picture cover-fitted into w x h: scaled to fill, centred, cropped. */
export function coverCrop(iw: number, ih: number, w: number, h: number): { sx: number; sy: number; sw: number; sh: number } {
  const scale = Math.max(w / iw, h / ih);
  const sw = w / scale;
  const sh = h / scale;
  return { sx: (iw - sw) / 2, sy: (ih - sh) / 2, sw, sh };
}

export interface PictureDeps {
  invoke(command: string): Promise<unknown>;
  /** The picture decoded; `close` lets its pixels go once it is drawn. */
  decode(bytes: Blob): Promise<{ width: number; height: number; source: CanvasImageSource; close(): void }>;
  encode(source: CanvasImageSource, iw: number, ih: number, w: number, h: number, quality: number): Promise<string>;
  log(text: string): void;
  work?: WorkInFlight;
}

/** Draws one picture over "#0f172a" at w x h, cover-fitted, as a JPEG data address. */
export async function coverJpeg(source: CanvasImageSource, iw: number, ih: number, w: number, h: number, quality: number): Promise<string> {
  const canvas = new OffscreenCanvas(w, h);
  const c = canvas.getContext("2d");
  if (!c) throw new Error("no canvas to draw the picture");
  c.fillStyle = "#0f172a";
  c.fillRect(0, 0, w, h);
  const r = coverCrop(iw, ih, w, h);
  c.drawImage(source, r.sx, r.sy, r.sw, r.sh, 0, 0, w, h);
  const blob = await canvas.convertToBlob({ type: "image/jpeg", quality });
  return await new Promise<string>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("the picture could not be read"));
    reader.readAsDataURL(blob);
  });
}

/** A look's picture covers a 1280x720 still: a drawing of any proportions is drawn about that large. */
const LOOK_DRAWING = { maxSide: STAGE_LIMITS.maxSide, maxPixels: 1280 * 1280 };

export const browserPictureDeps = (invoke: (command: string) => Promise<unknown>, log: (t: string) => void): PictureDeps => ({
  invoke,
  log,
  async decode(bytes) {
    // The stage's road: decoded off the page's thread, no larger than the stage can use.
    // A drawing drawn for the still it becomes (the thumb is smaller), not the stage's largest size.
    const { bitmap } = await decodeBytes(bytes, STAGE_LIMITS, LOOK_DRAWING);
    return { width: bitmap.width, height: bitmap.height, source: bitmap, close: () => bitmap.close() };
  },
  encode: coverJpeg,
});

/**
 * Right-click on a tile: the teacher picks a picture file that becomes the look's still and thumb.
 * The dialog holds the reload while it is open; the picture drawn from her choice is work in
 * flight until the look has it.
 */
export function pickLookPicture(model: LookModel, id: string, deps: PictureDeps): Promise<void> {
  return chooseThen("look picture", () => deps.invoke("pick_look_picture"), (answer) => useLookPicture(model, id, answer, deps), deps.work ?? pageWork).catch((e) =>
    deps.log(`look picture: ${errorText(e)}`),
  );
}

async function useLookPicture(model: LookModel, id: string, answer: unknown, deps: PictureDeps): Promise<void> {
  if (!answer || !(answer instanceof ArrayBuffer || ArrayBuffer.isView(answer))) return;
  // A picture chosen later for the same look replaces this one, even when this one is drawn last.
  const newest = model.asks.ask(`picture ${id}`);
  const v = answer as ArrayBufferView;
  const bytes = answer instanceof ArrayBuffer ? new Uint8Array(answer) : new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
  if (bytes.byteLength === 0) return;
  const picture = await deps.decode(new Blob([bytes.slice()]));
  let still: string;
  let thumb: string;
  try {
    if (!picture.width || !picture.height) throw new Error("the picture is empty");
    still = await deps.encode(picture.source, picture.width, picture.height, 1280, 720, 0.85);
    thumb = await deps.encode(picture.source, picture.width, picture.height, 192, 108, 0.8);
  } finally {
    picture.close();
  }
  const look = model.find(id);
  if (!look || !newest()) return;
  model.setPictures(id, still, thumb);
  deps.log(`look picture changed: "${look.name ?? id}"`);
}
