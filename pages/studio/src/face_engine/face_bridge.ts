// The face filter bridge in the page: the shared filter being made (`CM`), saving it into the
// Cam library through the program, reading saved ones back through the file scheme, and the
// avatar kits' pictures.

import * as ipc from "../../../shared/ipc";
import { library_file_bytes } from "../../../shared/file_mark";
import { loadImage, PICTURE_SIDE } from "../shell/picture";
import { Asked } from "../shell/asked";
import { PictureFailure, pictureBytesAt, usablePicture } from "../../../shared/picture";
import { camHeaders, camMark } from "../library/cam";
import { DamagedPicture, FilterSaver, fileAddress, filterPictureGone, IDENTITY, openStatePicture, MASK_FILE, isIdentity, listFilters, partsOf, savedMaskFile, snapshotOf, type FilterPlace, type FilterState, type SavedFilter } from "./face_filters";
import { SameWork } from "../shell/same_work";
import { autoSize, copyPoints, fallbackLayout, MODEL, sparseVisibleBox, type FacePoints } from "./face_points";
import type { FaceFinder } from "./face_detect";
import { fitSquare } from "../face_filter_maker/face_maker_lib";
import type { MaskRule } from "./mask_rule";
import { readKit, readKitList, type Kit } from "../avatar_maker/kits";

export type Picture = HTMLCanvasElement;
export type CM = FilterState<Picture>;

export function square(): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = c.height = 1024;
  return c;
}

/** A picture drawn centred and as big as fits on a transparent 1024 square. */
export function onSquare(img: CanvasImageSource & { width: number; height: number }): HTMLCanvasElement {
  const c = square();
  const w = img.width;
  const h = img.height;
  const r = fitSquare(w, h);
  c.getContext("2d")!.drawImage(img, r.x, r.y, r.w, r.h);
  return c;
}

export function newCM(): CM {
  return {
    open: null,
    closed: null,
    smiling: null,
    mouthOpen: null,
    pts: copyPoints(MODEL),
    size: 1.3,
    faceOnly: false,
    name: "",
    rel: "",
    relName: "",
    xf: { ...IDENTITY },
    fromCharacter: false,
  };
}

/** One state's picture as saved: placed by `xf`, cut to the face oval when asked. */
export function placed(pic: Picture, cm: CM): HTMLCanvasElement {
  if (isIdentity(cm.xf) && !cm.faceOnly) return pic;
  const c = square();
  const g = c.getContext("2d")!;
  g.save();
  g.translate(512 + cm.xf.x, 512 + cm.xf.y);
  g.rotate((cm.xf.r * Math.PI) / 180);
  g.scale(cm.xf.s, cm.xf.s);
  g.drawImage(pic, -512, -512);
  g.restore();
  if (cm.faceOnly) {
    const p = cm.pts;
    const cx = (p.leftCheek[0] + p.rightCheek[0]) / 2;
    const cy = (p.forehead[1] + p.chin[1]) / 2;
    const rx = Math.max(20, 1.08 * (Math.abs(p.rightCheek[0] - p.leftCheek[0]) / 2));
    const ry = Math.max(20, 1.14 * (Math.abs(p.chin[1] - p.forehead[1]) / 2));
    const m = square();
    const mg = m.getContext("2d")!;
    mg.filter = "blur(6px)";
    mg.beginPath();
    mg.ellipse(cx, cy, rx, ry, 0, 0, Math.PI * 2);
    mg.fill();
    g.globalCompositeOperation = "destination-in";
    g.drawImage(m, 0, 0);
  }
  return c;
}

/** A picture's own copy, untouched by later drawing on the original. */
export function copyPicture(pic: Picture): Picture {
  const c = document.createElement("canvas");
  c.width = pic.width;
  c.height = pic.height;
  c.getContext("2d")!.drawImage(pic, 0, 0);
  return c;
}

export function pngBlob(c: HTMLCanvasElement): Promise<Blob> {
  return new Promise((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error("the picture could not be made"))), "image/png"));
}

export { loadImage, PICTURE_SIDE } from "../shell/picture";

const message = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** One of a saved filter's pictures, from its bytes, on the 1024 square; one that cannot be drawn is named. */
async function filterPicture(path: string, bytes: Blob): Promise<Picture> {
  try {
    return onSquare(await loadImage(bytes));
  } catch (e) {
    if (e instanceof PictureFailure && e.fault === "unreadable") throw new DamagedPicture(path);
    throw new Error(`its picture “${path.slice(path.lastIndexOf("/") + 1)}” cannot be used: ${message(e)}`);
  }
}

/**
 * The headers of one filter's save: where its picture goes, and each part's ending and size in
 * the order their bytes follow the picture's.
 */
export function filterHeaders(place: FilterPlace, parts: [string, Blob][]): Record<string, string> {
  const where: Record<string, string> = "path" in place ? { "x-path": place.path } : { "x-folder": place.folder, "x-name": place.name };
  return { ...where, "x-parts": parts.map(([ending, b]) => `${ending}:${b.size}`).join(",") };
}

/** Fallback points for a picture: its visible box scaled. */
export function fallbackFor(pic: Picture): FacePoints {
  const d = pic.getContext("2d")!.getImageData(0, 0, 1024, 1024);
  return fallbackLayout(sparseVisibleBox(d.data, 1024, 1024));
}

export class FaceBridge {
  readonly cm: CM = newCM();
  /** Renewed whenever `cm` is emptied or replaced, so that a save ending later leaves it alone. */
  readonly work = new SameWork();
  /** A filter prepared by another maker: the four-step maker takes it over at step 4. */
  handover: "avatar" | null = null;
  private readonly saver: FilterSaver<Picture>;

  constructor(
    readonly rule: MaskRule,
    readonly finder: FaceFinder,
  ) {
    this.saver = new FilterSaver<Picture>({
      copy: copyPicture,
      ensureRule: () => rule.ensure(),
      encode: (pic, state) => pngBlob(placed(pic, state as CM)),
      mark: camMark,
      write: (place, picture, parts, since) => ipc.invokeRaw<string>("library_save_filter", new Blob([picture, ...parts.map(([, b]) => b)]), camHeaders(filterHeaders(place, parts), since)),
      read: (path) => library_file_bytes(path, ipc.origin("")),
      emit: (rel) => ipc.emit("studio-mask-changed", { rel }),
      now: () => Date.now(),
    });
  }

  /** `cm` becomes another filter: empty, with `fields` filled in. */
  replace(fields: Partial<CM> = {}): void {
    this.work.renew();
    Object.assign(this.cm, newCM(), fields);
  }

  reset(): void {
    this.replace();
  }

  /** The shared filter as it is now, its pictures copied. */
  snapshot(): CM {
    return snapshotOf(this.cm, copyPicture);
  }

  /**
   * Saves a copy of `state` (the shared filter unless a maker keeps its own); `state` is left as
   * it is. `prepare` finishes the copy's pictures in the save's turn (see `FilterSaver.save`).
   */
  save(state: CM = this.cm, prepare?: (state: CM) => Promise<CM | null>) {
    return this.saver.save(state, prepare);
  }

  async list(): Promise<SavedFilter[]> {
    try {
      return listFilters(await ipc.invoke("library_list"));
    } catch {
      return [];
    }
  }

  thumbAddress(rel: string): string {
    return fileAddress(ipc.origin("qvfile"), rel);
  }

  /**
   * Opens a saved filter into `cm`; throws with the reason. Null when `cm` became other work while
   * the files were read (another picked, opened or cleared): that work is left as it is. Else what
   * the teacher is told beside the opening: a record taken from its copy, state pictures gone.
   */
  async open(f: SavedFilter): Promise<{ notes: string[] } | null> {
    const held = this.work.pick();
    const { parts, stem } = partsOf(f.rel);
    const page = ipc.origin("");
    // Missing, the points are found again; unread, the filter is not opened (its blinks would be lost).
    const file = await savedMaskFile((path) => fetch(`${fileAddress(ipc.origin("qvfile"), path)}?t=${Date.now()}`, { cache: "no-store" }), `${parts}${MASK_FILE}`);
    // Read as bytes: saving over it later checks the file still holds them.
    const bytes = await library_file_bytes(f.rel, page);
    if (!bytes) throw new Error(filterPictureGone(f.rel));
    const pic = await filterPicture(f.rel, bytes);
    await this.saver.opened(f.rel, bytes);
    const notes: string[] = [];
    if (file.fromBackup) notes.push(`Its face filter file was damaged: it opened as it was saved the time before.`);
    const state = (flag: boolean, ending: string, what: string): Promise<Picture | null> =>
      flag ? openStatePicture(parts + ending, what, (path) => library_file_bytes(path, page), filterPicture, notes) : Promise.resolve(null);
    const closed = await state(file.closed, " closed.png", "eyes-shut");
    const smiling = await state(file.smiling, " smiling.png", "smiling");
    const mouthOpen = await state(file.mouthOpen, " mouth open.png", "mouth-open");
    const pts = file.points ?? (await this.finder.detect(pic))?.points ?? fallbackFor(pic);
    if (!held.same()) return null;
    this.replace({
      open: pic,
      closed,
      smiling,
      mouthOpen,
      pts,
      size: file.size ?? autoSize(pts),
      faceOnly: false,
      name: stem,
      rel: f.rel,
      relName: stem,
      xf: { ...IDENTITY },
      fromCharacter: false,
    });
    return { notes };
  }

  async remove(rel: string) {
    return this.saver.delete(rel, {
      remove: (path) => ipc.invoke("library_delete", { path }),
      emit: (r) => ipc.emit("studio-mask-changed", { rel: r }),
    });
  }
}

export { message };

/**
 * The avatar kits: list, descriptions and part pictures, loaded once. A failed picture answers
 * null and is asked for again next time: the stage goes without it, a save waits for it. One a
 * save gave up on (`letGo`) is asked for again too.
 */
export class KitStore {
  private readonly pictures = new Asked<HTMLCanvasElement>();
  constructor(readonly folder: string) {}

  async list(): Promise<{ kit: string; name: string }[]> {
    try {
      const r = await fetch(`${this.folder}kits.json`, { cache: "no-store" });
      return r.ok ? readKitList(await r.json()) : [];
    } catch {
      return [];
    }
  }

  async kit(key: string): Promise<Kit | null> {
    try {
      const r = await fetch(`${this.folder}${encodeURIComponent(key)}/kit.json`, { cache: "no-store" });
      return r.ok ? readKit(await r.json()) : null;
    } catch {
      return null;
    }
  }

  picture(kit: string, file: string): Promise<HTMLCanvasElement | null> {
    const address = `${this.folder}${encodeURIComponent(kit)}/${encodeURIComponent(file)}`;
    return this.pictures.ask(`${kit}/${file}`, async (signal) => (await usablePicture(await pictureBytesAt(address, { signal }), { longest: PICTURE_SIDE })).canvas);
  }

  /** A picture given up on that has not come: its request is stopped, and the next ask asks again. */
  letGo(picture: Promise<HTMLCanvasElement | null>): void {
    this.pictures.letGoOf(picture);
  }

  /** Forgets pictures that failed, after the kits arrived. */
  retry(): void {
    this.pictures.clear();
  }
}
