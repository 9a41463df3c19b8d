// The page environment the program injects into every page as window.__QVCAM_ENV, with the
// defaults a missing field takes. One definition for every page.

export interface QvcamEnv {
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
  /** The loopback server's port. */
  port: number;
  /** This window's label ("main", "bar", ...). */
  window: string;
  /** The secret every command and event stream carries. */
  invokeKey: string;
}

declare global {
  interface Window {
    __QVCAM_ENV?: Partial<QvcamEnv>;
  }
}

export const ENV_DEFAULTS: QvcamEnv = {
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
  port: 0,
  window: "main",
  invokeKey: "",
};

/** The injected record over the defaults; a field of the wrong type keeps its default. */
export function readEnv(win: unknown = globalThis): QvcamEnv {
  const injected = (win as { __QVCAM_ENV?: unknown }).__QVCAM_ENV;
  const out: QvcamEnv = { ...ENV_DEFAULTS };
  if (injected && typeof injected === "object") {
    for (const key of Object.keys(ENV_DEFAULTS) as (keyof QvcamEnv)[]) {
      const v = (injected as Record<string, unknown>)[key];
      if (typeof v === typeof ENV_DEFAULTS[key]) (out as unknown as Record<string, unknown>)[key] = v;
    }
  }
  return out;
}
