// The automatic cut-out's real parts: MediaPipe in the page and in the hand worker, the native
// engine's client, the matte, and the warm-up of the hand worker.

import { FilesetResolver, ImageSegmenter } from "@mediapipe/tasks-vision";
import handWorkerUrl from "./hand_worker?worker&url";
import { contentPath, type PageEnv } from "../env";
import type { Host } from "../host";
import { AutoCutout, SegmenterLoader, type Vision } from "./cutout";
import { HandTracker, HandWorkers, type WorkerLike } from "./hand_tracker";
import { askCutoutBuffer, canvasSurface, NativeCutout, type WebViewHost } from "./native_cutout";
import { PersonMatte } from "./person_matte";

/**
 * The automation mode's hook: its tests and benchmarks run MediaPipe on the CPU, because a
 * headless browser's WebGL is software and about three times slower there.
 */
function cpuDelegate(env: Pick<PageEnv, "test">): boolean {
  return env.test;
}

export function browserVision(env: Pick<PageEnv, "contentBase">): Vision {
  let files: ReturnType<typeof FilesetResolver.forVisionTasks> | null = null;
  return {
    async createSegmenter(model, delegate) {
      files ??= FilesetResolver.forVisionTasks(contentPath(env, "/mediapipe/wasm"));
      const fileset = await files.catch((e: unknown) => {
        files = null;
        throw e;
      });
      return ImageSegmenter.createFromOptions(fileset, {
        baseOptions: { modelAssetPath: model, delegate },
        runningMode: "VIDEO",
        outputCategoryMask: false,
        outputConfidenceMasks: true,
      });
    },
  };
}

export interface CutoutSetup {
  cutout: AutoCutout;
  workers: HandWorkers;
  /** Warms the hand worker when finger fix is on (at start, and when it is switched on). */
  warmHands(): Promise<number>;
}

export function makeAutoCutout(
  host: Host,
  log: (line: string) => void,
  env: Pick<PageEnv, "contentBase" | "experiment" | "forceQuality" | "ghostCut" | "test">,
  fingerFix: () => boolean,
): CutoutSetup {
  const now = () => performance.now();
  const make = (w: number, h: number) => new OffscreenCanvas(w, h);
  const timers = {
    setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
    clearTimeout: (h: unknown) => clearTimeout(h as number),
  };
  const handDeps = {
    startWorker(): WorkerLike {
      const query = new URLSearchParams();
      if (cpuDelegate(env)) query.set("cpu", "1");
      query.set("cb", env.contentBase);
      return new Worker(`${handWorkerUrl}?${query}`, { type: "module" }) as unknown as WorkerLike;
    },
    log,
    now,
    ...timers,
    async warmPicture() {
      const c = make(320, 180);
      const g = c.getContext("2d");
      if (!g) return null;
      g.fillStyle = "#7a8088";
      g.fillRect(0, 0, 320, 180);
      return c.transferToImageBitmap();
    },
  };
  const workers = new HandWorkers(handDeps);
  // One worker is warmed ahead of need, at most once per page; finger fix off starts none.
  const warmHands = () => (fingerFix() ? workers.warmUp() : Promise.resolve(-1));
  setTimeout(() => void warmHands(), 8000);
  let tracker: HandTracker | null = null;
  const matte = new PersonMatte({
    makeSurface: make,
    now,
    experiment: env.experiment,
    hands: () => {
      if (!fingerFix()) return null;
      tracker ??= new HandTracker(workers, handDeps, make);
      return tracker;
    },
  });
  const webview = (globalThis as unknown as { chrome?: { webview?: WebViewHost } }).chrome?.webview ?? null;
  const native = new NativeCutout({
    host,
    buffer: () => askCutoutBuffer(host, webview, timers),
    surface: canvasSurface(make),
    now,
  });
  const loader = new SegmenterLoader(
    browserVision(env),
    (p) => contentPath(env, p),
    log,
    now,
    () => (cpuDelegate(env) ? "CPU" : "GPU"),
  );
  const cutout = new AutoCutout({ host, log, now, matte, native, loader, forceQuality: env.forceQuality, ghostCut: env.ghostCut });
  return { cutout, workers, warmHands };
}
