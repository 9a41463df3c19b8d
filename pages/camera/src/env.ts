// The page environment the program injects as window.__QVCAM_ENV, over its defaults.

export interface PageEnv {
  page: string;
  spikeTransport: string;
  spikeSeconds: number;
  fakeWebcam: boolean;
  background: boolean;
  test: boolean;
  profile: string;
  windows10: boolean;
  experiment: string;
  greenTest: string;
  version: string;
  contentBase: string;
  forceQuality: string;
  ghostCut: boolean;
  lookahead: boolean;
}

export const ENV_DEFAULTS: PageEnv = {
  page: "app",
  spikeTransport: "protocol",
  spikeSeconds: 20,
  fakeWebcam: false,
  background: false,
  test: false,
  profile: "",
  windows10: false,
  experiment: "none",
  greenTest: "none",
  version: "",
  contentBase: "",
  forceQuality: "",
  ghostCut: false,
  lookahead: false,
};

export function pageEnv(win: unknown = globalThis): PageEnv {
  const injected = (win as { __QVCAM_ENV?: unknown }).__QVCAM_ENV;
  const out: PageEnv = { ...ENV_DEFAULTS };
  if (injected && typeof injected === "object") {
    for (const key of Object.keys(ENV_DEFAULTS) as (keyof PageEnv)[]) {
      const v = (injected as Record<string, unknown>)[key];
      // A field of the wrong type keeps its default.
      if (typeof v === typeof ENV_DEFAULTS[key]) (out as unknown as Record<string, unknown>)[key] = v;
    }
  }
  return out;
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
