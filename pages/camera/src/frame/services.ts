// The real parts behind the main window: the browser's webcam, the WebGL2 compositor and the
// hand-over to the program.

import { moving_catalogue } from "../catalogue/catalogue";
import type { Host } from "../host";
import { preview_fallback } from "../content/addresses";
import { contentStore, get_missing_folder } from "../content/store";
import { onNewContent } from "../content/arrivals";
import type { Log } from "../page_log";
import { FrameSender, frameBufferOnce } from "../pipeline/frame_sender";
import { PictureLoop, trackReader, type LoopInputs, type Stats } from "../pipeline/picture_loop";
import { Compositor } from "../pipeline/compositor";
import { EffectLayer } from "../effects/effects";
import { effectHooks, rewardPicture } from "../effects/hooks";
import { makeAutoCutout } from "../pipeline/cutout_setup";
import { WebcamSource } from "../pipeline/webcam";
import { faceParts } from "../face/setup";
import type { SettingsStore } from "../settings";
import type { FrameDeps } from "./controller";
import type { PageEnv } from "../env";
import { sessionKeeper } from "./kept_run";

/** The graphics chip's name from a 1x1 WebGL2 context, or null without WebGL2. */
export function graphicsName(): string | null {
  try {
    const gl = new OffscreenCanvas(1, 1).getContext("webgl2");
    if (!gl) return null;
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    return String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER));
  } catch {
    return null;
  }
}

export function realFrameDeps(
  host: Host,
  log: Log,
  settings: SettingsStore,
  env: FrameDeps["env"] & Pick<PageEnv, "contentBase" | "greenTest" | "experiment" | "forceQuality" | "ghostCut" | "lookahead" | "test">,
  stallInfo: () => string,
): FrameDeps {
  const media = navigator.mediaDevices;
  const webcam = new WebcamSource(media, log, () => ({
    id: settings.get("qvcam.webcam"),
    name: settings.get("qvcam.webcamName"),
  }));
  return {
    host,
    log,
    settings,
    env,
    webcam,
    makePipeline(inputs: () => LoopInputs, onStats: (s: Stats | null) => void) {
      // The compositor converts its own picture to NV12 in its graphics context.
      const face = faceParts(env, host, log);
      // The effect layers draw pictures the compositor loads; it is made just below.
      let pictures: Compositor | null = null;
      const fx = effectHooks((src) => (pictures?.image(src) as CanvasImageSource | null) ?? null);
      const compositor = new Compositor({
        env,
        origin: location.origin,
        onRebuilt: log,
        log,
        // A built-in picture that did not load shows its preview and asks for its folder (see
        // `get_missing_folder` for how often).
        previewOf: (address) => {
          const preview = preview_fallback(address, env);
          if (preview) get_missing_folder(address);
          return preview;
        },
        catalogue: moving_catalogue(),
        hooks: { ...face.hooks, keepEffects: fx.keepEffects, pictureEffects: fx.pictureEffects, effects: fx.effects, effectPictures: fx.effectPictures, reward: fx.reward },
      });
      pictures = compositor;
      // A picture that was not there is asked for again once new content is on this computer
      // (for the pipeline's life, as the compositor's).
      const subscriptions = [onNewContent(contentStore(), () => compositor.contentArrived()), () => face.stop()];
      face.usePictures((src) => compositor.image(src), (match) => compositor.releasePictures(match));
      const converter = compositor.converter;
      const sender = new FrameSender(host, converter, frameBufferOnce(host));
      const { cutout, workers, warmHands } = makeAutoCutout(host, log, env, () => settings.get("qvcam.fingerFix") !== "0");
      const loop = new PictureLoop(
        {
          host,
          log,
          compositor,
          makeSurface: (w, h) => new OffscreenCanvas(w, h),
          experiment: env.experiment,
          cutout,
          tracking: face.tracking,
          warmHands,
          forceQuality: env.forceQuality,
          lookahead: env.lookahead,
          sender,
          openReader: trackReader,
          stallInfo,
          now: () => performance.now(),
          timers: globalThis,
          visibility: document,
          onStats,
          subscriptions,
        },
        inputs,
      );
      exposeForAutomation({
        converter,
        sender,
        loop,
        compositor,
        cutout,
        handWorkers: workers,
        tracking: face.tracking,
        effects: fx.layer,
        EffectLayer,
        effectHooks,
        rewardPicture,
      });
      return loop;
    },
    graphicsName,
    timers: globalThis,
    now: () => performance.now(),
    runKeeper: sessionKeeper(() => globalThis.sessionStorage ?? null),
    sceneKeeper: sessionKeeper(() => globalThis.sessionStorage ?? null, "qv-cam-scene"),
  };
}

let automation = false;
/** In the automation mode the page puts a few internals on the window object. */
export function enableAutomation(): void {
  automation = true;
}
export function exposeForAutomation(parts: Record<string, unknown>): void {
  if (!automation) return;
  const w = globalThis as unknown as { __qvcam?: Record<string, unknown> };
  w.__qvcam = { ...(w.__qvcam ?? {}), ...parts };
}
