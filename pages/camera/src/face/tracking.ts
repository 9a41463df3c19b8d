// Face and shoulder tracking for the picture loop: the landmarkers (loaded once, tried again 30 s
// after a failure), the face check while the cut-out is off, and the face and shoulder records
// with their blink, smile and mouth-open signals, at most every 80 and 100 ms.

import { expressionScores } from "../../../shared/face/expression";
import { errorText } from "../host";
import { scenePlacement } from "../pipeline/compose_math";
import { isShoulder } from "../pipeline/layers";
import { isFaceWorn, rewardActive, type Scene } from "../scene/record";
import { BlinkFilter, faceRecord, mirrorFace, mirrorShoulders, MouthOpenFilter, shoulderRecord, smoothShoulders, SmileFilter, type FaceRecord, type ShoulderRecord } from "./records";

type Landmark = { x: number; y: number; z?: number; visibility?: number };

/** The part of a MediaPipe landmarker the tracking uses. */
export interface LandmarkerLike {
  detectForVideo(picture: unknown, timestamp: number): Answer;
}
type Blendshapes = { categories: { categoryName: string; score: number }[] };
type Answer = { faceLandmarks?: Landmark[][]; faceBlendshapes?: Blendshapes[]; landmarks?: Landmark[][] };

/** The expression scores the masks use: the model's blend shapes when it has them, else measured from the mesh. */
export function expressions(answer: Answer, marks: Landmark[], width: number, height: number): { smile: number; jawOpen: number } {
  const shapes = answer.faceBlendshapes?.[0]?.categories;
  if (shapes && shapes.length > 0) {
    const score = (name: string) => shapes.find((c) => c.categoryName === name)?.score ?? 0;
    return { smile: (score("mouthSmileLeft") + score("mouthSmileRight")) / 2, jawOpen: score("jawOpen") };
  }
  // From the landmarks in pixels, where the face keeps its own proportions.
  const s = expressionScores(marks.map((m) => ({ x: m.x * width, y: m.y * height })));
  return { smile: (s.mouthSmileLeft + s.mouthSmileRight) / 2, jawOpen: s.jawOpen };
}

export interface TrackingDeps {
  loadFace(): Promise<LandmarkerLike>;
  loadPose(): Promise<LandmarkerLike>;
  log(line: string): void;
  /** The page console, where a landmarker that failed to load is reported. */
  console?: (line: string) => void;
  now(): number;
  random?: () => number;
  /** A square picture filled with #808080 (256 pixels unless told), for the warm-ups. */
  grey?(size?: number): unknown;
}

const RETRY_MS = 30_000;

/** One landmarker loaded on first need; a failed load may be tried again 30 s later. */
export class LandmarkerSlot {
  model: LandmarkerLike | null = null;
  /** Why the last load failed. */
  lastError = "";
  private loading: Promise<LandmarkerLike | null> | null = null;
  private failedAt = -Infinity;
  private lastTs = 0;

  constructor(
    private readonly load: () => Promise<LandmarkerLike>,
    private readonly failText: string,
    private readonly deps: Pick<TrackingDeps, "console" | "now">,
  ) {}

  /** Starts loading unless loaded, loading or failed less than 30 s ago; answers the load. */
  start(): Promise<LandmarkerLike | null> {
    if (this.model) return Promise.resolve(this.model);
    if (this.loading) return this.loading;
    if (this.deps.now() - this.failedAt < RETRY_MS) return Promise.resolve(null);
    this.loading = this.load().then(
      (m) => {
        this.model = m;
        this.loading = null;
        return m;
      },
      (e: unknown) => {
        this.failedAt = this.deps.now();
        this.loading = null;
        this.lastError = errorText(e);
        (this.deps.console ?? console.warn)(this.failText);
        return null;
      },
    );
    return this.loading;
  }

  /** One detection; the timestamps a video-mode landmarker is given always grow. */
  detect(picture: unknown, now: number): Answer | null {
    if (!this.model) return null;
    this.lastTs = Math.max(this.lastTs + 1, Math.round(now));
    return this.model.detectForVideo(picture, this.lastTs);
  }

  /** One detection on a grey picture: its milliseconds, or -1 (a later warm-up may try again). */
  async warm(grey: unknown): Promise<number> {
    const m = await this.start();
    if (!m) return -1;
    const t0 = this.deps.now();
    try {
      this.detect(grey, t0);
      return this.deps.now() - t0;
    } catch {
      return -1;
    }
  }
}

/** What the scene asks of the tracking on this picture. */
export interface TrackingNeeds {
  /**
   * A face-worn prop, look better above 0, a face-aware reward playing, or the mirror effect
   * without a person layer (it keeps the half the face is on).
   */
  face: boolean;
  shoulders: boolean;
  /** Cut-out off, nothing face-driven, live: a face check once a second for presence. */
  presenceCheck: boolean;
}

/**
 * `wall` is the wall clock the reward's start was taken from; `masked` tells whether Automatic has
 * a mask for this picture (before it has one, the picture has no person layer to mirror).
 */
export function trackingNeeds(scene: Scene, lookBetter: number, frozen: boolean, paused: boolean, wall: number, masked = true): TrackingNeeds {
  const faceProp = scene.props.some(isFaceWorn);
  // A reward that ended keeps its kind in the scene; only a playing one follows the face.
  const reward = (scene.reward.kind === "great" || scene.reward.kind === "stickers") && rewardActive(scene.reward, wall);
  const layered = scene.remove === "green" || (scene.remove === "auto" && masked);
  const mirrorHalf = !layered && scene.effects.includes("mirror");
  const face = !frozen && (faceProp || lookBetter > 0 || reward || mirrorHalf);
  const shoulders = !frozen && scene.props.some(isShoulder);
  return { face, shoulders, presenceCheck: scene.remove === "off" && !face && !frozen && !paused };
}

export type Frame = { displayWidth: number; displayHeight: number };

export class FaceTracking {
  face: FaceRecord | null = null;
  shoulders: ShoulderRecord | null = null;
  /** Whether the last face check or reading saw a face. */
  faceSeen = false;
  /** Milliseconds of the last face and pose calls (benchmarks). */
  faceMs = 0;
  poseMs = 0;
  readonly faceSlot: LandmarkerSlot;
  readonly poseSlot: LandmarkerSlot;
  private lastFace = -Infinity;
  private lastPose = -Infinity;
  private lastCheck = -Infinity;
  private poseTold: "on" | "failed" | null = null;
  private blink: BlinkFilter;
  private smile = new SmileFilter();
  private mouthOpen = new MouthOpenFilter();

  constructor(private readonly deps: TrackingDeps) {
    this.faceSlot = new LandmarkerSlot(deps.loadFace, "face model failed to load", deps);
    this.poseSlot = new LandmarkerSlot(deps.loadPose, "pose model failed to load", deps);
    this.blink = new BlinkFilter(deps.random);
  }

  /** Loop steps 4 to 6 for one live picture. */
  picture(frame: Frame, scene: Scene, needs: TrackingNeeds, now: number): void {
    if (needs.face) this.faceStep(frame, scene, now);
    else this.face = null;
    if (needs.presenceCheck) this.presenceCheck(frame, now);
    if (needs.shoulders) this.shoulderStep(frame, scene, now);
    else this.shoulders = null;
  }

  private presenceCheck(frame: Frame, now: number): void {
    if (now - this.lastCheck < 1000) return;
    this.lastCheck = now;
    void this.faceSlot.start();
    try {
      const r = this.faceSlot.detect(frame, now);
      if (r) this.faceSeen = (r.faceLandmarks?.length ?? 0) > 0;
    } catch {
      // The last answer stays.
    }
  }

  private faceStep(frame: Frame, scene: Scene, now: number): void {
    if (now - this.lastFace < 80) return;
    void this.faceSlot.start();
    if (!this.faceSlot.model) return;
    this.lastFace = now;
    let answer: Answer | null;
    const t0 = this.deps.now();
    try {
      answer = this.faceSlot.detect(frame, now);
    } catch {
      // A detection that throws leaves the last record in place.
      return;
    } finally {
      this.faceMs = this.deps.now() - t0;
    }
    const marks = answer?.faceLandmarks?.[0];
    this.faceSeen = !!marks;
    if (!marks) {
      this.face = null;
      return;
    }
    const pl = scenePlacement(scene, frame.displayWidth, frame.displayHeight);
    let f = faceRecord(marks, frame.displayWidth, frame.displayHeight, pl);
    if (!f) {
      this.face = null;
      return;
    }
    if (scene.mirror) f = mirrorFace(f);
    const shut = this.blink.update(f.ear[0], f.ear[1], now);
    f.shut = [shut, shut];
    const e = expressions(answer!, marks, frame.displayWidth, frame.displayHeight);
    f.smile = this.smile.update(e.smile);
    f.mouthOpen = this.mouthOpen.update(e.jawOpen);
    this.face = f;
  }

  private shoulderStep(frame: Frame, scene: Scene, now: number): void {
    if (!this.poseSlot.model) {
      // A failed start is tried again 30 s later (the slot keeps the pace); each outcome is told once.
      void this.poseSlot.start().then((m) => {
        const told = m ? "on" : "failed";
        if (this.poseTold === told) return;
        this.poseTold = told;
        this.deps.log(m ? "shoulder tracking: on (a shoulder prop is on the picture)" : `shoulder tracking could not start: ${this.poseSlot.lastError}`);
      });
    }
    if (now - this.lastPose < 100 || !this.poseSlot.model) return;
    this.lastPose = now;
    const t0 = this.deps.now();
    let marks: Landmark[] | undefined;
    try {
      marks = this.poseSlot.detect(frame, now)?.landmarks?.[0];
    } finally {
      this.poseMs = this.deps.now() - t0;
    }
    const pl = scenePlacement(scene, frame.displayWidth, frame.displayHeight);
    let s = marks ? shoulderRecord(marks, frame.displayWidth, frame.displayHeight, pl) : null;
    if (!s) {
      this.shoulders = null;
      return;
    }
    if (scene.mirror) s = mirrorShoulders(s);
    this.shoulders = smoothShoulders(this.shoulders, s);
  }

  /** The face warm-up (page start, before a look with worn props; the Rewards menu's is smaller). */
  warmFace(size = 256): Promise<number> {
    return this.faceSlot.warm(this.deps.grey?.(size) ?? null);
  }

  warmPose(): Promise<number> {
    return this.poseSlot.warm(this.deps.grey?.() ?? null);
  }
}
