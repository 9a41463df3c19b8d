// Where a picture is served from: catalogue stills are kept as WebP, every built-in picture has a
// small preview that stands in until the full one is on this computer, and the teacher's own
// pictures come from the file scheme of this run.

import { contentPath, pageEnv, type PageEnv } from "../env";
import { served_address } from "../../../shared/library_address";

/** The origin of the page that loads a picture. */
const pageOrigin = () => (typeof location === "undefined" ? "" : location.origin);

/** The path a picture is served at: catalogue PNGs ("/props/official/….png") are WebP files. */
export function served_path(address: string): string {
  return address.startsWith("/props/official/") && /\.png$/i.test(address) ? `${address.slice(0, -4)}.webp` : address;
}

const previewOf = (address: string) => `/previews/${(address.startsWith("/") ? address.slice(1) : address).replace(/\.(png|webp|jpe?g)$/i, "")}.webp`;

/** The path of a built-in picture's preview ("/previews/…webp"); null for any other picture. */
export function preview_path(address: string): string | null {
  return address.startsWith("/props/") || address.startsWith("/backgrounds/") ? previewOf(address) : null;
}

/**
 * The full picture's address, through the page's content-path mapping; a library picture's on the
 * file scheme beside the page of `origin`.
 */
export function picture_address(address: string, env: Pick<PageEnv, "contentBase"> = pageEnv(), origin: string = pageOrigin()): string {
  return contentPath(env, served_path(served_address(address, origin)));
}

/** The preview's address of a picture, whether or not it is built in. */
export function preview_address(address: string, env: Pick<PageEnv, "contentBase"> = pageEnv()): string {
  return contentPath(env, previewOf(address));
}

/** The preview's address of a built-in picture, or null. */
export function preview_fallback(address: string, env: Pick<PageEnv, "contentBase"> = pageEnv()): string | null {
  const preview = preview_path(address);
  return preview ? contentPath(env, preview) : null;
}
