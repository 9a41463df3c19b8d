// What the main window watches besides the run state: the slow computer note, the "picture now"
// line for the log, and the trackers' warm-up ahead of worn props.

import { isFaceWorn, type Prop, type Scene } from "../scene/record";
import type { Stats } from "../pipeline/picture_loop";
import type { Look } from "../settings";
import { lookTrackers } from "../looks/model";

export type SlowNote = "hidden" | "shown" | "dismissed";

/** Counts slow readings in a row: the lightest cut-out, room removal on Automatic and below 20 pictures a second. */
export class SlowReadings {
  private inRow = 0;

  /** One new reading while the note is hidden; answers the log line when the note is to show. */
  reading(stats: Stats, remove: Scene["remove"]): string | null {
    const slow = stats.cutQuality === "lightest" && remove === "auto" && stats.fps < 20;
    this.inRow = slow ? this.inRow + 1 : 0;
    if (this.inRow < 5) return null;
    this.inRow = 0;
    return `very slow PC: ${stats.fps.toFixed(0)} pictures a second at the lightest cut-out; suggested Off or a green screen`;
  }
}

/** The scene as the log's "picture now" line describes it. */
export function sceneDescription(scene: Scene): string {
  const b = scene.backdrop;
  const behind =
    b.kind === "picture"
      ? b.src.startsWith("data:")
        ? `picture data (${b.src.length} chars)`
        : `picture ${b.src}`
      : b.kind === "scene"
        ? `scene ${b.id}`
        : b.kind;
  let key = "";
  if (scene.remove === "green") {
    key =
      scene.chromaMode === "hsl"
        ? `, HSL hue ${scene.hslHue} range ${scene.hslRange} saturation ${scene.hslSatMin}-${scene.hslSatMax} lightness ${scene.hslLightMin}-${scene.hslLightMax}`
        : `, ${scene.chromaMode || "classic"}`;
  }
  return `picture now: room removal ${scene.remove}, behind: ${behind}${key}, zoom ${scene.bgZoom}`;
}

/** Wings and capes sit behind the teacher only when the room is removed. */
export function wingsNeedBackground(scene: Scene): boolean {
  return scene.remove === "off" && scene.props.some((p: Prop) => p.shoulder === "back");
}

/** Which trackers the scene and the saved looks will want. */
export function trackerNeeds(scene: Scene, looks: Look[]): { face: boolean; shoulder: boolean } {
  const face = scene.props.some(isFaceWorn) || looks.some((l) => lookTrackers(l).face);
  const shoulder = scene.props.some((p) => typeof p.shoulder === "string" && p.shoulder !== "") || looks.some((l) => lookTrackers(l).shoulder);
  return { face, shoulder };
}

export interface WarmupDeps {
  warmFace: (() => Promise<unknown>) | null;
  warmShoulders: (() => Promise<unknown>) | null;
  log(line: string): void;
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const WARM_AFTER_MS = 90_000;

/**
 * Warms the trackers once, 90 s after the page started, when a worn prop is on the picture or in
 * a saved look: the first reading then costs the class no stutter.
 */
export class TrackerWarmup {
  private timer: unknown = null;
  private needsKey = "";
  private done = false;
  private stopped = false;

  constructor(
    private readonly deps: () => WarmupDeps,
    private readonly startedAt: number,
  ) {}

  /** The needs may have changed: a change before the moment waits the remaining time again. */
  update(needs: { face: boolean; shoulder: boolean }): void {
    if (this.done) return;
    const key = `${needs.face}|${needs.shoulder}`;
    if (key === this.needsKey) return;
    this.needsKey = key;
    const d = this.deps();
    if (this.timer !== null) d.clearTimeout(this.timer);
    this.timer = null;
    if (!needs.face && !needs.shoulder) return;
    const wait = Math.max(0, this.startedAt + WARM_AFTER_MS - d.now());
    this.timer = d.setTimeout(() => {
      this.timer = null;
      this.done = true;
      void this.run(needs);
    }, wait);
  }

  dispose(): void {
    if (this.timer !== null) this.deps().clearTimeout(this.timer);
    this.timer = null;
    this.done = true;
    this.stopped = true;
  }

  private async run(needs: { face: boolean; shoulder: boolean }): Promise<void> {
    const d = this.deps();
    if (needs.face) {
      const got = await firstReading(d.warmFace);
      d.log(got >= 0 ? `face tracking warmed up in advance (first reading ${Math.round(got)} ms)` : "face tracking could not be warmed up");
      if (needs.shoulder) await new Promise((r) => d.setTimeout(() => r(undefined), 2000));
    }
    // The page may have closed during the pause between the two.
    if (needs.shoulder && !this.stopped) {
      const got = await firstReading(d.warmShoulders);
      d.log(got >= 0 ? `shoulder tracking warmed up in advance (first reading ${Math.round(got)} ms)` : "shoulder tracking could not be warmed up");
    }
  }
}

/** A warm-up's first reading in ms; negative when it failed or there is no tracker. */
async function firstReading(warm: (() => Promise<unknown>) | null): Promise<number> {
  if (!warm) return -1;
  try {
    const v = await warm();
    return typeof v === "number" && Number.isFinite(v) ? v : -1;
  } catch {
    return -1;
  }
}
