// Library addresses and picture files: where a library picture is served, how it is saved, and
// how a picture is shrunk before it is stored.

import { pageHost, type Host } from "../host";

/** The address of a library path on the file scheme, every part URI-encoded. */
export function library_address(path: string, host: Pick<Host, "schemeUrl"> = pageHost()): string {
  return host.schemeUrl("qvfile", `/${path.split("/").map(encodeURIComponent).join("/")}`);
}

function fileOrigin(host: Pick<Host, "schemeUrl">): string {
  return host.schemeUrl("qvfile", "/");
}

export function is_library_address(address: string, host: Pick<Host, "schemeUrl"> = pageHost()): boolean {
  return address.startsWith(fileOrigin(host));
}

/** The library path back from an address, or null for any other address or a broken escape. */
export function library_path_of(address: string, host: Pick<Host, "schemeUrl"> = pageHost()): string | null {
  if (!is_library_address(address, host)) return null;
  const rest = address.slice(fileOrigin(host).length).split(/[?#]/)[0];
  try {
    return rest.split("/").map(decodeURIComponent).join("/");
  } catch {
    return null;
  }
}

export function strip_extension(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(0, dot) : name;
}

/** Saves bytes into a library folder under a free name; answers the saved library path. */
export async function save_to_library(host: Host, folder: string, name: string, bytes: Blob): Promise<string> {
  if (!host.invokeRaw) throw new Error("pictures cannot be saved here");
  // invokeRaw URI-encodes the header values.
  return String(await host.invokeRaw<string>("library_save", bytes, { "x-folder": folder, "x-name": name }));
}

/** Decoding and encoding of pictures; the browser's by default, a stand-in in unit tests. */
export interface Imaging {
  /** The picture's size and a drawable, or null when it is not a picture the browser can read. */
  decode(file: Blob): Promise<{ width: number; height: number; source: CanvasImageSource } | null>;
  /** The source drawn at the given size, encoded as the type; null when encoding fails. */
  encode(source: CanvasImageSource, width: number, height: number, type: string, quality: number): Promise<Blob | null>;
}

export const browserImaging: Imaging = {
  async decode(file) {
    try {
      const bitmap = await createImageBitmap(file);
      return { width: bitmap.width, height: bitmap.height, source: bitmap };
    } catch {
      return null;
    }
  },
  async encode(source, width, height, type, quality) {
    try {
      const canvas = new OffscreenCanvas(width, height);
      const ctx = canvas.getContext("2d");
      if (!ctx) return null;
      ctx.drawImage(source, 0, 0, width, height);
      return await canvas.convertToBlob({ type, quality });
    } catch {
      return null;
    }
  },
};

/** A file that the browser cannot decode as a picture. */
export class NotAPicture extends Error {
  constructor(readonly fileName: string) {
    super(`“${fileName}” is not a picture we can use. Please use a PNG, JPG or WebP picture.`);
  }
}

/**
 * The picture at most `longest` pixels on its longer side, as `type`. At scale 1 and the same type
 * the file comes back unchanged, and so it does when only the encoding fails. A picture that
 * cannot be decoded is refused: stored as it came it would never show.
 */
export async function shrink_picture(file: Blob, longest: number, type: string, imaging: Imaging = browserImaging): Promise<Blob> {
  const picture = await imaging.decode(file);
  const name = (file as File).name ?? "picture";
  if (!picture || picture.width <= 0 || picture.height <= 0) throw new NotAPicture(name);
  const scale = Math.min(1, longest / Math.max(picture.width, picture.height));
  if (scale === 1 && file.type === type) return file;
  const width = Math.max(1, Math.round(picture.width * scale));
  const height = Math.max(1, Math.round(picture.height * scale));
  return (await imaging.encode(picture.source, width, height, type, 0.9)) ?? file;
}

