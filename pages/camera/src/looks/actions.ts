// The main window's look actions: saving what the class sees, switching, the tile's own picture
// and the problem report. Bound to the frame so the strip stays a view.

import { applyLook, lookSettings } from "../scene/record";
import type { FrameController } from "../frame/controller";
import { PROBLEM_REPORT_FORM } from "../panels/links";
import { pageWork, type WorkInFlight } from "../work";
import { is_library_address, served_address } from "../../../shared/library_address";
import { not_there } from "../../../shared/file_answer";
import { browserPictureDeps, pickLookPicture, preloadLook, useLook, type SwitchDeps } from "./switch";

/** The maker's problem-report form; the program allows opening exactly this address (configuration). */

function switchDeps(frame: FrameController): SwitchDeps {
  const picture = frame.picture;
  return {
    preloadReady: picture?.preloadReady ? (srcs, ms, boxes) => picture.preloadReady!(srcs, ms, boxes) : undefined,
    warmFace: frame.warmFace,
    warmShoulders: frame.warmShoulders,
    applySettings: (settings) => frame.updateScene((s) => applyLook(s, settings, Date.now())),
    scene: () => frame.state.scene,
    paused: () => frame.state.paused || frame.state.frozen !== null,
    still: picture?.still ? () => picture.still!() : undefined,
    timers: globalThis,
    log: frame.log,
    gone: (srcs) => libraryPicturesGone(srcs),
  };
}

/** Those of the addresses naming a file of her library that the file scheme says is not there. */
export async function libraryPicturesGone(srcs: string[], ask: typeof fetch = (u, i) => fetch(u, i)): Promise<string[]> {
  const asked = await Promise.all(
    srcs.filter(is_library_address).map(async (src) => {
      try {
        return not_there(await ask(served_address(src, location.origin), { method: "HEAD", cache: "no-store" })) ? src : null;
      } catch {
        return null;
      }
    }),
  );
  return asked.filter((s): s is string => s !== null);
}

/**
 * " Save this look": the composed picture now, small and whole, with the scene's settings. Work in
 * flight from the click: a reload while the pictures are taken would lose the look before the
 * store holds it.
 */
export function saveLook(frame: Pick<FrameController, "picture" | "log" | "lookModel" | "state">, work: WorkInFlight = pageWork): Promise<void> {
  return work.run("look save", async () => {
    const picture = frame.picture;
    if (!picture?.snapshot) {
      frame.log("look not saved: the picture is not ready");
      return;
    }
    // The settings of the moment the pictures are taken: a change while they are drawn is not in them.
    const settings = lookSettings(frame.state.scene);
    const takenAt = frame.lookModel.movesTaken;
    try {
      const thumb = await picture.snapshot();
      const still = await picture.still?.().catch(() => undefined);
      frame.lookModel.save(settings, thumb, still, takenAt);
    } catch (e) {
      frame.log(`look not saved: ${e instanceof Error ? e.message : String(e)}`);
    }
  });
}

export function switchToLook(frame: FrameController, id: string): Promise<void> {
  return useLook(frame.lookModel, id, switchDeps(frame));
}

export function warmLook(frame: FrameController, id: string): void {
  const look = frame.lookModel.find(id);
  if (look) void preloadLook(look, switchDeps(frame));
}

export function chooseLookPicture(frame: FrameController, id: string): Promise<void> {
  return pickLookPicture(frame.lookModel, id, browserPictureDeps((c) => frame.host.invoke(c), frame.log));
}

/** A tile click: freeze on the look, or go live when it is the frozen one. */
export function clickLook(frame: FrameController, id: string): Promise<void> {
  const look = frame.lookModel.find(id);
  if (!look) return Promise.resolve();
  if (frame.state.frozen?.id === id) return frame.goLive("the look clicked again");
  return frame.freeze(look);
}

export function deleteLook(frame: FrameController, id: string): void {
  frame.lookModel.remove(id);
}

export function reportProblem(frame: FrameController): void {
  frame.host.invoke("open_link", { url: PROBLEM_REPORT_FORM }).catch((e) => frame.log(`Report a problem: ${e instanceof Error ? e.message : String(e)}`));
}
