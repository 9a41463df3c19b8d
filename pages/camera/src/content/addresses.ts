// Where a built-in picture is served from: catalogue stills are kept as WebP, and every built-in
// picture has a small preview that stands in until the full one is on this computer.

import { contentPath, pageEnv, type PageEnv } from "../env";

/** The path a picture is served at: catalogue PNGs ("/props/official/….png") are WebP files. */
export function served_path(address: string): string {
  return address.startsWith("/props/official/") && /\.png$/i.test(address) ? `${address.slice(0, -4)}.webp` : address;
}

const previewOf = (address: string) => `/previews/${(address.startsWith("/") ? address.slice(1) : address).replace(/\.(png|webp|jpe?g)$/i, "")}.webp`;

/** The path of a built-in picture's preview ("/previews/…webp"); null for any other picture. */
export function preview_path(address: string): string | null {
  return address.startsWith("/props/") || address.startsWith("/backgrounds/") ? previewOf(address) : null;
}

/** The full picture's address, through the page's content-path mapping. */
export function picture_address(address: string, env: Pick<PageEnv, "contentBase"> = pageEnv()): string {
  return contentPath(env, served_path(address));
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
