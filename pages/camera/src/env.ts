// The page environment (one definition in the shared module) and where content lives.
import { ENV_DEFAULTS, readEnv, type QvcamEnv } from "../../shared/env";

export type PageEnv = QvcamEnv;
export { ENV_DEFAULTS };

export function pageEnv(win: unknown = globalThis): PageEnv {
  return readEnv(win);
}

const CONTENT_FOLDERS = ["props", "avatar-kit", "avatar-inserts", "backgrounds", "effects", "mediapipe", "help", "previews"];

/** Where a picture or model lives: the content scheme when content was downloaded, else our own pages. */
export function contentPath(env: Pick<PageEnv, "contentBase">, path: string): string {
  const bare = path.startsWith("/") ? path.slice(1) : path;
  if (!CONTENT_FOLDERS.includes(bare.split("/")[0])) return path;
  return env.contentBase ? `${env.contentBase}/${bare}` : `/${bare}`;
}

export function isContentAddress(env: Pick<PageEnv, "contentBase">, address: string): boolean {
  if (env.contentBase && address.startsWith(`${env.contentBase}/`)) return true;
  return CONTENT_FOLDERS.some((f) => address.startsWith(`/${f}/`));
}
