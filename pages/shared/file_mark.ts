// Telling whether a file in the Cam library still holds the very bytes a page wrote there: its size
// and SHA-256, noted when they were sent. The teacher may have deleted that file in the big window
// and put a picture of her own under the name since; only a file that still matches is the page's.

import { library_address, served_address } from "./library_address";
import { not_there, unread_reason } from "./file_answer";

/** What is noted of bytes a page writes into the library. */
export interface FileMark {
  size: number;
  sha256: string;
}

export async function sha256Hex(bytes: Blob): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new Uint8Array(await bytes.arrayBuffer())));
  return Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
}

export async function file_mark(bytes: Blob): Promise<FileMark> {
  return { size: bytes.size, sha256: await sha256Hex(bytes) };
}

/** A stored mark as read: null for anything but a whole one (records from before marks were kept). */
export function read_file_mark(size: unknown, sha256: unknown): FileMark | null {
  if (typeof size !== "number" || !Number.isInteger(size) || size < 0) return null;
  if (typeof sha256 !== "string" || !/^[0-9a-f]{64}$/.test(sha256)) return null;
  return { size, sha256 };
}

/** Whether `bytes` (a file as read, null when there is none) are those of one of the marks. */
export async function matches_mark(bytes: Blob | null, ...marks: (FileMark | null | undefined)[]): Promise<boolean> {
  if (!bytes) return false;
  const sized = marks.filter((m): m is FileMark => !!m && m.size === bytes.size);
  if (sized.length === 0) return false;
  const hash = await sha256Hex(bytes);
  return sized.some((m) => m.sha256 === hash);
}

/**
 * A library file's bytes as the file scheme serves them on the port of `pageOrigin`, or null when
 * there is no such file. One that is there but cannot be read throws with the reason. Never from
 * the browser's cache: the file may have changed under its name.
 */
export async function library_file_bytes(path: string, pageOrigin: string): Promise<Blob | null> {
  const address = served_address(library_address(path.replace(/\\/g, "/")), pageOrigin);
  const response = await fetch(address, { cache: "no-store" });
  if (not_there(response)) return null;
  if (!response.ok) throw new Error(`“${path}” could not be read: ${await unread_reason(response)}`);
  return response.blob();
}
