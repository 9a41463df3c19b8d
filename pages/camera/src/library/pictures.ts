// Library addresses and picture files: where a library picture is served, how it is saved, and
// how a picture is shrunk before it is stored.

import type { Host } from "../host";
import { own_entry } from "../plain";
import { call_failure } from "../../../shared/ipc";
import { since_headers } from "../../../shared/library_mark";
import { pictureHeadOf, PictureFailure, usablePicture } from "../../../shared/picture";

export { data_address_blob } from "../../../shared/picture";

export { is_library_address, kept_address, library_address, library_path_of, served_address } from "../../../shared/library_address";

export function strip_extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** The program's answer when a library write failed: the same write may work later. */
export const LIBRARY_WRITE_FAILURE = "Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.";

/**
 * True when a library command refused what it was given: the command's own text other than the
 * failed-write sentence. A failed write, a call the command never answered (no connection, a
 * cut body, a server failure) or a fault of the page may pass later.
 */
export function is_library_refusal(e: unknown): boolean {
  return call_failure(e) === "refused" && e !== LIBRARY_WRITE_FAILURE;
}

/** What the stage shows behind a see-through backdrop (the look stills use it too). */
const BEHIND_BACKDROP = "#0f172a";

const PICTURE_ENDINGS: Record<string, string> = {
  "image/png": ".png",
  "image/jpeg": ".jpg",
  "image/gif": ".gif",
  "image/webp": ".webp",
  "image/bmp": ".bmp",
  "image/svg+xml": ".svg",
  "image/avif": ".avif",
};

/**
 * The library extension of a picture kept as it came: by its media type, else ".svg" for SVG
 * markup (a data address may not say what it holds), else null.
 */
export async function kept_picture_ending(bytes: Blob): Promise<string | null> {
  const ending = own_entry(PICTURE_ENDINGS, bytes.type.split(";")[0].trim().toLowerCase());
  if (ending) return ending;
  const head = await bytes.slice(0, 1024).text();
  return /^\uFEFF?\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*|<!DOCTYPE[^>]*>\s*)*<svg[\s>]/i.test(head) ? ".svg" : null;
}

/**
 * Saves bytes into a library folder under a free name; answers the saved library path. With the
 * library's mark of the click (`since`), the program saves where that folder went since, and
 * refuses the save once it was removed.
 */
export async function save_to_library(host: Host, folder: string, name: string, bytes: Blob, since?: number | null): Promise<string> {
  if (!host.invokeRaw) throw new Error("pictures cannot be saved here");
  // invokeRaw URI-encodes the header values.
  return String(await host.invokeRaw<string>("library_save", bytes, since_headers({ "x-folder": folder, "x-name": name }, since)));
}

/** Decoding and encoding of pictures; the browser's by default, a stand-in in unit tests. */
export interface Imaging {
  /**
   * The picture's natural size (an SVG's: the size it names, see `importedVectorSize`) and a
   * drawable of it, at most `longest` pixels on its longer side, with the type its bytes are;
   * null when it is not a picture the browser can read. Throws `PictureFailure` when it is too
   * big to decode or cannot be drawn.
   */
  decode(file: Blob, longest: number): Promise<{ width: number; height: number; source: CanvasImageSource; type?: string } | null>;
  /** The source drawn at the given size, encoded as the type; null when encoding fails. */
  encode(source: CanvasImageSource, width: number, height: number, type: string, quality: number): Promise<Blob | null>;
}

export const browserImaging: Imaging = {
  async decode(file, longest) {
    // An SVG is drawn at the size it names: the picture stored is the one the stage draws.
    try {
      const picture = await usablePicture(file, { longest, vector: "own size" });
      return { ...picture.natural, source: picture.canvas, type: (await pictureHeadOf(file))?.type };
    } catch (e) {
      if (e instanceof PictureFailure && e.fault === "unreadable") return null;
      throw e;
    }
  },
  async encode(source, width, height, type, quality) {
    try {
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      // A JPEG keeps no see-through parts: they take the colour the stage shows behind a backdrop,
      // not black.
      if (type === "image/jpeg") {
        ctx.fillStyle = BEHIND_BACKDROP;
        ctx.fillRect(0, 0, width, height);
      }
      ctx.drawImage(source, 0, 0, width, height);
      return await canvas.convertToBlob({ type, quality });
    } catch {
      return null;
    }
  },
};

/** A file that the browser cannot decode as a picture, or that is too big or cannot be drawn. */
export class NotAPicture extends Error {
  constructor(
    readonly fileName: string,
    why?: string,
  ) {
    super(why ? `“${fileName}”: ${why}` : `“${fileName}” is not a picture we can use. Please use a PNG, JPG or WebP picture.`);
  }
}

/**
 * The picture at most `longest` pixels on its longer side, as `type` (an SVG drawn at the size it
 * names). At scale 1 and the same type the file comes back unchanged, and so it does when only the
 * encoding fails. A picture that cannot be decoded is refused: stored as it came it would never show.
 */
export async function shrink_picture(file: Blob, longest: number, type: string, imaging: Imaging = browserImaging): Promise<Blob> {
  const name = (file as File).name ?? "picture";
  let picture: Awaited<ReturnType<Imaging["decode"]>>;
  try {
    picture = await imaging.decode(file, longest);
  } catch (e) {
    if (e instanceof PictureFailure) throw new NotAPicture(name, e.message);
    throw e;
  }
  if (!picture || picture.width <= 0 || picture.height <= 0) throw new NotAPicture(name);
  const scale = Math.min(1, longest / Math.max(picture.width, picture.height));
  // Kept only when its bytes are the type asked for, whatever its name says (an SVG named .png).
  if (scale === 1 && file.type === type && (picture.type ?? type) === type) return file;
  const width = Math.max(1, Math.round(picture.width * scale));
  const height = Math.max(1, Math.round(picture.height * scale));
  return (await imaging.encode(picture.source, width, height, type, 0.9)) ?? file;
}

