// The teacher's face photo (website mode): found by the face tracker, mirrored like the camera
// picture, stored in the studio library with its three marks and its landmarks.

import type { FileStore } from "../library/library";
import { usablePicture } from "../../../shared/picture";
import type { Landmark } from "../face_engine/face_points";

export type Pt = [number, number];

export const PHOTO_PATH = "masks/_my-face.jpg";
/** A photo is read at most this long: it is saved at 900 pixels, and the tracker needs no more. */
export const PHOTO_SIDE = 1800;
export const PHOTO_JSON = "masks/_my-face.json";

export interface PhotoMarks {
  eL: Pt;
  eR: Pt;
  M: Pt;
}

/**
 * Landmarks of a photo in its pixels, mirrored when the photo is a normal one (the face's left
 * eye, 263, right of its right eye, 33); null with fewer than 400.
 */
export function photoLandmarks(lm: readonly Landmark[] | null | undefined, w: number, h: number): { mirrored: boolean; lm: Pt[]; lmz: number[] } | null {
  if (!lm || lm.length < 400) return null;
  const mirrored = lm[263].x > lm[33].x;
  return {
    mirrored,
    lm: lm.map((p) => [(mirrored ? 1 - p.x : p.x) * w, p.y * h] as Pt),
    lmz: lm.map((p) => (p.z ?? 0) * w),
  };
}

/** The three marks from landmarks in a mirrored photo: the teacher's left eye on the left. */
export function marksFromLandmarks(lm: Pt[]): PhotoMarks {
  const mean = (a: number, b: number): Pt => [(lm[a][0] + lm[b][0]) / 2, (lm[a][1] + lm[b][1]) / 2];
  let eL = mean(263, 362),
    eR = mean(33, 133);
  if (eL[0] > eR[0]) [eL, eR] = [eR, eL];
  return { eL, eR, M: mean(13, 14) };
}

/** Saves the photo (at most 900 pixels, JPEG 0.9) and its description, all scaled with it. */
export async function savePhoto(store: FileStore, photo: HTMLCanvasElement, marks: PhotoMarks, lm: Pt[] | null, lmz: number[] | null): Promise<{ picture: HTMLCanvasElement; file: PhotoFile }> {
  const k = Math.min(1, 900 / Math.max(photo.width, photo.height));
  const c = document.createElement("canvas");
  c.width = Math.round(photo.width * k);
  c.height = Math.round(photo.height * k);
  c.getContext("2d")!.drawImage(photo, 0, 0, c.width, c.height);
  const jpeg = await new Promise<Blob>((resolve, reject) => c.toBlob((b) => (b ? resolve(b) : reject(new Error("the photo could not be made"))), "image/jpeg", 0.9));
  const s = (p: Pt): Pt => [p[0] * k, p[1] * k];
  const json = { v: 1, w: c.width, h: c.height, marks: { eL: s(marks.eL), eR: s(marks.eR), M: s(marks.M) }, lm: lm ? lm.map(s) : null, lmz: lmz ? lmz.map((z) => z * k) : null };
  // The old description goes first: a save that stops half way leaves no photo rather than the
  // new photo beside the old photo's marks.
  await store.remove(PHOTO_JSON);
  if (await store.exists(PHOTO_JSON)) throw new Error("the earlier photo could not be replaced");
  await store.write(PHOTO_PATH, jpeg);
  await store.write(PHOTO_JSON, new Blob([JSON.stringify(json)], { type: "application/json" }));
  return { picture: c, file: json };
}

/** The photo's thumbnail: a JPEG at most 120 pixels on its longer side, as a data address. */
export function photoThumb(photo: HTMLCanvasElement): string {
  const k = Math.min(1, 120 / Math.max(photo.width, photo.height));
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(photo.width * k));
  c.height = Math.max(1, Math.round(photo.height * k));
  const g = c.getContext("2d")!;
  g.imageSmoothingQuality = "high";
  g.drawImage(photo, 0, 0, c.width, c.height);
  return c.toDataURL("image/jpeg", 0.85);
}

export interface PhotoFile {
  w: number;
  h: number;
  marks: PhotoMarks;
  lm: Pt[] | null;
  lmz: number[] | null;
}

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);
const pair = (p: unknown): Pt | null => (Array.isArray(p) && p.length === 2 && finite(p[0]) && finite(p[1]) ? [p[0], p[1]] : null);

/**
 * The stored description of the photo, read as outside input: sizes and three marks are needed;
 * landmarks count only as a full list of pairs (with depths only when they match it).
 */
export function readPhotoFile(value: unknown): PhotoFile | null {
  if (!value || typeof value !== "object") return null;
  const v = value as Record<string, unknown>;
  const m = (v.marks ?? null) as Record<string, unknown> | null;
  if (!finite(v.w) || !finite(v.h) || v.w <= 0 || v.h <= 0 || !m || typeof m !== "object") return null;
  const eL = pair(m.eL),
    eR = pair(m.eR),
    M = pair(m.M);
  if (!eL || !eR || !M) return null;
  let lm: Pt[] | null = null;
  if (Array.isArray(v.lm) && v.lm.length >= 468) {
    const pts = v.lm.map(pair);
    if (pts.every((p) => p)) lm = pts as Pt[];
  }
  const lmz = lm && Array.isArray(v.lmz) && v.lmz.length === lm.length && v.lmz.every(finite) ? (v.lmz as number[]) : null;
  return { w: v.w, h: v.h, marks: { eL, eR, M }, lm, lmz };
}

/** The saved photo and its description, or null when there is none (or it cannot be read). */
export async function loadPhoto(store: FileStore): Promise<{ picture: HTMLCanvasElement; file: PhotoFile } | null> {
  try {
    if (!(await store.exists(PHOTO_JSON)) || !(await store.exists(PHOTO_PATH))) return null;
    const file = readPhotoFile(JSON.parse(await (await store.read(PHOTO_JSON)).text()));
    if (!file) return null;
    const photo = await usablePicture(await store.read(PHOTO_PATH), { longest: PHOTO_SIDE });
    const c = document.createElement("canvas");
    c.width = file.w;
    c.height = file.h;
    c.getContext("2d")!.drawImage(photo.canvas, 0, 0, file.w, file.h);
    return { picture: c, file };
  } catch {
    return null;
  }
}

/** Removes the photo and its description (the description first, so no half is ever read); throws when either stays. */
export async function removePhoto(store: FileStore): Promise<void> {
  await store.remove(PHOTO_JSON).catch(() => {});
  await store.remove(PHOTO_PATH).catch(() => {});
  // Stores remove at best effort: what is still there says whether it worked.
  if ((await store.exists(PHOTO_JSON)) || (await store.exists(PHOTO_PATH))) throw new Error("it is still in the library");
}

/** A photo canvas mirrored left to right. */
export function mirrored(c: HTMLCanvasElement | HTMLVideoElement, w: number, h: number): HTMLCanvasElement {
  const m = document.createElement("canvas");
  m.width = w;
  m.height = h;
  const g = m.getContext("2d")!;
  g.translate(w, 0);
  g.scale(-1, 1);
  g.drawImage(c, 0, 0, w, h);
  return m;
}
