// The picture loop: for every webcam picture, draw the 1280x720 picture the class sees, show it
// on the stage and hand it to the program; watch for stalls and report short statistics.

import { errorText, type Host } from "../host";
import { RepeatingLine, type Log } from "../page_log";
import { rewardActive, type Reward, type Scene, type Stroke } from "../scene/record";
import { colourPixel, scenePlacement } from "./compose_math";
import type { FaceRecord, ShoulderRecord } from "../face/records";
import { STILL_BOX, type Drawable, type Matte, type Still, type WornGaps } from "./layers";
import { sizeOf } from "./pictures";
import type { AutoCutout, HeldPicture } from "./cutout";
import { readCutEngine, readQuality } from "./cutout_engine";
import type { SendTimes } from "./frame_sender";
import { trackingNeeds, type Frame, type TrackingNeeds } from "../face/tracking";
import { clamp } from "../plain";

export interface Frozen {
  kind: "image";
  src: string;
  caption: boolean;
}

/** Re-read on every picture: changes take effect at the next one. */
export interface LoopInputs {
  paused: boolean;
  frozen: Frozen | null;
  /** What the break screen shows while paused; none means the pause card. */
  pauseScreen: Still | null;
  /** The pictures a freeze may show (each look's still): kept however long she stays live. */
  freezable?: string[];
  scene: Scene;
  /** The stroke being drawn right now. */
  livePath: Stroke | null;
  /** The "look better" setting, 0..80. */
  lookBetter: number;
  preview: HTMLCanvasElement | null;
  /** The cut-out quality and engine settings as stored. */
  quality?: string | null;
  cutEngine?: string | null;
  /** A person came back after being away. */
  onPersonBack?: () => void;
}

/** Whether a person is in front of the webcam, from the presence of each picture. */
export class PresenceTracker {
  private absentSince: number | null = null;
  private presentSince: number | null = null;
  private away = false;
  private lastRefocus = -Infinity;

  /** Answers true when someone who was away is back (at most once in 30 s). */
  update(presence: number, now: number, live: boolean): boolean {
    if (!live) {
      this.absentSince = null;
      this.presentSince = null;
      this.away = false;
      return false;
    }
    if (presence < 0.015) {
      this.presentSince = null;
      this.absentSince ??= now;
      if (now - this.absentSince >= 6000) this.away = true;
      return false;
    }
    if (presence >= 0.06) {
      this.absentSince = null;
      this.presentSince ??= now;
      if (this.away && now - this.presentSince >= 1000) {
        this.away = false;
        if (now - this.lastRefocus >= 30_000) {
          this.lastRefocus = now;
          return true;
        }
      }
      return false;
    }
    this.presentSince = null;
    return false;
  }
}

/** Measures a reward from its first to its last picture; answers its line once it ended. */
export class RewardTiming {
  private playing: { key: string; kind: string; first: number; last: number; pictures: number; gap: number; worst: number; draw: number } | null = null;

  /** One live picture drawn at `at` (loop clock) with the scene's reward at wall time `wall`. */
  picture(reward: Reward, wall: number, at: number, drawMs: number): string | null {
    const key = rewardActive(reward, wall) ? `${reward.kind}|${reward.startedAt}` : null;
    let line: string | null = null;
    const p = this.playing;
    if (p && p.key !== key) {
      line =
        `reward ${p.kind} played ${one((p.last - p.first) / 1000)} s: ${p.pictures} pictures, slowest picture gap ${Math.round(p.gap)} ms, ` +
        `slowest drawing ${one(p.worst)} ms, average drawing ${one(p.draw / p.pictures)} ms`;
      this.playing = null;
    }
    if (key) {
      const q = (this.playing ??= { key, kind: reward.kind, first: at, last: at, pictures: 0, gap: 0, worst: 0, draw: 0 });
      if (q.pictures > 0) q.gap = Math.max(q.gap, at - q.last);
      q.last = at;
      q.pictures += 1;
      q.worst = Math.max(q.worst, drawMs);
      q.draw += drawMs;
    }
    return line;
  }
}

export type PictureCanvas = HTMLCanvasElement | OffscreenCanvas;

/** The loop's view of the compositor. */
export interface Compositor {
  readonly canvas: PictureCanvas;
  /** Share of person the colour key saw in the last picture. */
  readonly presence?: number;
  legacyMatte: boolean;
  lookBetter: number;
  shoulders?: ShoulderRecord | null;
  draw(frame: Drawable | null, scene: Scene, matte: Matte | null, face: FaceRecord | null, stroke: Stroke | null): void;
  /** The last webcam picture's colour under a picture point, as the 320x180 colour canvas would give it. */
  pickColor?(x: number, y: number): { r: number; g: number; b: number } | null;
  /** Copies the webcam picture out ahead of `draw` (asynchronous). */
  bringIn?(frame: Drawable): Promise<void>;
  drawBreak(still: Still | null): boolean;
  /** The decoded picture or null, asked for the drawing under way or for `use`, to be shown in `box`. */
  image(src: string, use?: "live" | "still", box?: [number, number]): unknown;
  /**
   * The scenes that may be drawn next (the live scene, the pause picture, the freeze still): their
   * pictures are kept however long they wait, the live scene's loaded ahead. Draws nothing.
   */
  refer?(scene: Scene, stills: (Still | null)[]): void;
  /** Whether a picture is there, loading (or not asked for yet), or left out for good. */
  pictureState?(src: string, box?: [number, number]): "there" | "loading" | "left out";
  /** A decoded picture's own size (its proportions). */
  pictureNatural?(src: string, picture: Drawable): [number, number];
  /** Her library's listing changed: its pictures found missing are asked for again. */
  libraryChanged?(): void;
  /** She asked for these pictures anew: one not drawn yet is asked again now. */
  askAnew?(srcs: string[]): void;
  copyTo(preview: HTMLCanvasElement | null): void;
  takeKeyNote(): string | null;
  takeWornGaps(): WornGaps;
}

/** The cut-out's share of each picture: a matte in picture space, or none. */
export type CutOut = (frame: PictureFrame, scene: Scene) => Matte | null;

export type Surface = { width: number; height: number; getContext(id: "2d", o?: object): unknown };

export type PictureFrame = Drawable & {
  readonly displayWidth: number;
  readonly displayHeight: number;
  close(): void;
};

export interface FrameReader {
  read(): Promise<{ done: boolean; value?: PictureFrame }>;
  cancel(): Promise<void>;
}

export interface Stats {
  fps: number;
  sentFps: number;
  drawMs: number;
  cutOutMs: number;
  convertMs: number;
  sendMs: number;
  cutQuality: string | null;
  cutEngine: string | null;
  cutEngineNote: string | null;
  cutEngineRestart: string | null;
}

export interface Timers {
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface VisibilitySource {
  readonly hidden: boolean;
  addEventListener(type: "visibilitychange", fn: () => void): void;
  removeEventListener(type: "visibilitychange", fn: () => void): void;
}

export interface LoopDeps {
  host: Host;
  log: Log;
  compositor: Compositor;
  sender: { send(canvas: PictureCanvas, width?: number, height?: number): Promise<SendTimes | null> };
  openReader(track: MediaStreamTrack): FrameReader;
  stallInfo(): string;
  now(): number;
  timers: Timers;
  visibility: VisibilitySource | null;
  onStats(stats: Stats | null): void;
  /** Makes the small colour canvas and the snapshot surfaces; none in tests without a canvas. */
  makeSurface?: (w: number, h: number) => OffscreenCanvas;
  /** The page environment's `experiment`: any value but "none" keeps the old matte road. */
  experiment?: string;
  /** Replaces the automatic cut-out (measuring scripts). */
  cutOut?: CutOut;
  /** The automatic cut-out; started 3 s after the page shows. */
  cutout?: AutoCutout;
  /** The page environment's `forceQuality`. */
  forceQuality?: string;
  /** The page environment's `lookahead`: on the native road a picture may be held back for its own mask. */
  lookahead?: boolean;
  /** Face and shoulder tracking; its face model starts loading 3 s after the page shows. */
  tracking?: {
    face: FaceRecord | null;
    shoulders: ShoulderRecord | null;
    faceSeen: boolean;
    picture(frame: Frame, scene: Scene, needs: TrackingNeeds, now: number): void;
    faceSlot: { start(): unknown };
    warmFace?(size?: number): Promise<number>;
    warmPose?(): Promise<number>;
  };
  /** Warms the hand worker ahead of finger fix: its first reading's milliseconds, or -1. */
  warmHands?(): Promise<number>;
  /**
   * What the page subscribed to for this loop's parts (new content, the Studio's saved masks):
   * ended with the loop, so a page that makes another pipeline never calls into this one.
   */
  subscriptions?: (() => void)[];
}

/** Opens a track with a buffer of one picture, so the loop always gets the newest. */
export function trackReader(track: MediaStreamTrack): FrameReader {
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: new (o: object) => { readable: ReadableStream } })
    .MediaStreamTrackProcessor;
  return new Processor({ track, maxBufferSize: 1 }).readable.getReader() as unknown as FrameReader;
}

function shortId(id: string | undefined): string {
  if (!id) return "no id";
  return id.length > 12 ? `${id.slice(0, 6)}..${id.slice(-4)}` : id;
}

/** Drawing times for outside measuring scripts, kept on the window object. */
function countDrawing(ms: number): void {
  const w = globalThis as unknown as { __qvcamDrawStats?: { frames: number; draw: number; worst: number } };
  const stats = (w.__qvcamDrawStats ??= { frames: 0, draw: 0, worst: 0 });
  stats.frames += 1;
  stats.draw += ms;
  stats.worst = Math.max(stats.worst, ms);
}

const avg = (sum: number, n: number) => (n > 0 ? sum / n : 0);
const one = (v: number) => v.toFixed(1);

/** Lateness of the page's own timers and the program's answer times. */
export class StallWatch {
  private lateness: { at: number; ms: number }[] = [];
  private lastTick: number | null = null;
  private lastTrip: { at: number; ms: number } | null = null;
  private waitingSince: number | null = null;

  tick(now: number, periodMs = 250): void {
    if (this.lastTick !== null) this.lateness.push({ at: now, ms: Math.max(0, now - this.lastTick - periodMs) });
    this.lastTick = now;
    this.lateness = this.lateness.filter((l) => now - l.at <= 10_000);
  }

  /** Starts timing a status call unless one still waits; answers whether to send one. */
  pingStarted(now: number): boolean {
    if (this.waitingSince !== null) return false;
    this.waitingSince = now;
    return true;
  }

  pingEnded(now: number): void {
    if (this.waitingSince === null) return;
    this.lastTrip = { at: now, ms: now - this.waitingSince };
    this.waitingSince = null;
  }

  summary(now: number): string {
    const worst = Math.round(Math.max(0, ...this.lateness.map((l) => l.ms)));
    const trip = this.lastTrip
      ? `${Math.round(this.lastTrip.ms)} ms (${one((now - this.lastTrip.at) / 1000)} s ago)`
      : "none yet";
    const waiting = this.waitingSince !== null ? `, a call has waited ${Math.round(now - this.waitingSince)} ms for its answer` : "";
    return `worst page timer lateness in the last 10 s: ${worst} ms; last program round trip: ${trip}${waiting}`;
  }
}

interface Window {
  pictures: number;
  sent: number;
  gap: number;
  gaps: number;
  draw: number;
  cutOut: number;
  convert: number;
  send: number;
  upload: number;
  read: number;
  whole: number;
  cuts: number;
  cutInput: number;
  cutModel: number;
  cutWait: number;
  cutClean: number;
  own: number;
}
const emptyWindow = (): Window => ({
  pictures: 0,
  sent: 0,
  gap: 0,
  gaps: 0,
  draw: 0,
  cutOut: 0,
  convert: 0,
  send: 0,
  upload: 0,
  read: 0,
  whole: 0,
  cuts: 0,
  cutInput: 0,
  cutModel: 0,
  cutWait: 0,
  cutClean: 0,
  own: 0,
});

interface Run {
  stopped: boolean;
  reader: FrameReader;
  track: MediaStreamTrack;
  label: string;
  deviceId: string | undefined;
  startedAt: number;
  lastArrival: number | null;
  lastGap: number;
  smoothGap: number;
  smoothOwn: number;
  stalledSince: number | null;
  stall: StallWatch;
  second: Window;
  timing: Window;
  timingSince: number;
  nextTimingAt: number;
  fiveMin: Window;
  fiveMinSince: number;
  handles: unknown[];
  onVisibility: () => void;
  /** The picture held back for its mask (lookahead), not yet drawn. */
  held: (HeldPicture & { frame: PictureFrame }) | null;
}

export class PictureLoop {
  stats: Stats | null = null;
  /** The last face and shoulder records, for the stage's handles (filled by the face tracking). */
  face: FaceRecord | null = null;
  shoulders: ShoulderRecord | null = null;
  /** The webcam picture's size, for the crop tools. */
  webcamSize: { width: number; height: number } | null = null;
  private run: Run | null = null;
  private readonly errors: RepeatingLine;
  private readonly breakTimer: unknown;
  private startTimer: unknown = null;
  private breakBusy = false;
  private colour: { s: OffscreenCanvas; c: OffscreenCanvasRenderingContext2D } | null = null;
  private capture: { canvas: HTMLCanvasElement; c: CanvasRenderingContext2D } | null = null;
  private readonly notes = new Set<string>();
  private lastGapReport = -Infinity;
  private readonly presence = new PresenceTracker();
  private readonly rewardTiming = new RewardTiming();
  private wasFrozen = false;
  private lastCutLevel: string | null = null;

  constructor(
    private readonly deps: LoopDeps,
    private readonly inputs: () => LoopInputs,
  ) {
    this.errors = new RepeatingLine(deps.log);
    this.breakTimer = deps.timers.setInterval(() => void this.breakPicture(), 200);
    const cutout = deps.cutout;
    if (cutout || deps.tracking) {
      // 3 s after the page shows: the balanced segmenter, the face model and the engine benchmark get going.
      const startTimer = (this.startTimer = deps.timers.setInterval(() => {
        deps.timers.clearInterval(startTimer);
        this.startTimer = null;
        // The face model loads and runs once on a grey picture, so the first worn prop is quick.
        if (deps.tracking?.warmFace) void deps.tracking.warmFace();
        else deps.tracking?.faceSlot.start();
        if (!cutout) return;
        cutout.loadBalanced();
        const engine = readCutEngine(this.inputs().cutEngine);
        if (engine !== "builtin") void cutout.measure(engine);
      }, 3000));
    }
  }

  get streaming(): boolean {
    return this.run !== null;
  }

  /** A new stream (or none): the old run ends, a new one starts. */
  setStream(stream: MediaStream | null): void {
    this.stopRun();
    const source = stream?.getVideoTracks()[0];
    if (!source) return;
    const track = source.clone();
    let reader: FrameReader;
    try {
      reader = this.deps.openReader(track);
    } catch (e) {
      track.stop();
      this.deps.log(`webcam picture reader stopped: ${errorText(e)}`);
      return;
    }
    const now = this.deps.now();
    const s = track.getSettings?.() ?? {};
    const label = track.label || "unnamed";
    const size = (v: number | undefined) => (v === undefined ? "?" : String(Math.round(v)));
    this.deps.log(
      `webcam: ${label}, ${size(s.width)}x${size(s.height)} at ${size(s.frameRate)} fps (the app asks for 1280x720)`,
    );
    const run: Run = {
      stopped: false,
      reader,
      track,
      label,
      deviceId: s.deviceId,
      startedAt: now,
      lastArrival: null,
      lastGap: 33,
      smoothGap: 33,
      smoothOwn: 10,
      stalledSince: null,
      stall: new StallWatch(),
      second: emptyWindow(),
      timing: emptyWindow(),
      timingSince: now,
      nextTimingAt: now + 20_000,
      fiveMin: emptyWindow(),
      fiveMinSince: now,
      handles: [],
      onVisibility: () => this.deps.log(this.windowState()),
      held: null,
    };
    this.run = run;
    const t = this.deps.timers;
    run.handles.push(t.setInterval(() => run.stall.tick(this.deps.now()), 250));
    run.handles.push(t.setInterval(() => this.ping(run), 1000));
    run.handles.push(t.setInterval(() => this.everySecond(run), 1000));
    this.deps.visibility?.addEventListener("visibilitychange", run.onVisibility);
    void this.readLoop(run);
  }

  /** The end of the page. */
  dispose(): void {
    for (const end of this.deps.subscriptions?.splice(0) ?? []) end();
    this.stopRun();
    this.deps.timers.clearInterval(this.breakTimer);
    if (this.startTimer !== null) this.deps.timers.clearInterval(this.startTimer);
  }

  private stopRun(): void {
    const run = this.run;
    if (!run) return;
    run.stopped = true;
    run.handles.forEach((h) => this.deps.timers.clearInterval(h));
    this.deps.visibility?.removeEventListener("visibilitychange", run.onVisibility);
    run.reader.cancel().catch(() => {});
    run.track.stop();
    this.run = null;
    this.stats = null;
    this.deps.onStats(null);
  }

  private windowState(): string {
    return this.deps.visibility?.hidden ? "window hidden or minimized" : "window visible";
  }

  private summary(run: Run, now: number): string {
    let text = run.stall.summary(now);
    text += `; webcam ${run.label} (${shortId(run.deviceId)})`;
    const extra = this.deps.stallInfo();
    if (extra) text += `; ${extra}`;
    return text;
  }

  private ping(run: Run): void {
    if (!run.stall.pingStarted(this.deps.now())) return;
    const end = () => run.stall.pingEnded(this.deps.now());
    this.deps.host.invoke("get_status").then(end, end);
  }

  private async readLoop(run: Run): Promise<void> {
    try {
      for (;;) {
        let result: { done: boolean; value?: PictureFrame };
        try {
          result = await run.reader.read();
        } catch (e) {
          if (!run.stopped) this.deps.log(`webcam picture reader stopped: ${errorText(e)}`);
          return;
        }
        if (result.done || !result.value) return;
        if (run.stopped) {
          result.value.close();
          return;
        }
        await this.picture(run, result.value);
      }
    } finally {
      this.letGo(run);
    }
  }

  /** The held picture is closed undrawn. */
  private letGo(run: Run): void {
    run.held?.frame.close();
    run.held = null;
  }

  private async picture(run: Run, frame: PictureFrame): Promise<void> {
    const { compositor, now } = this.deps;
    const arrived = now();
    // The picture drawn now: the newest, or with the lookahead the one held back before it.
    let drawn: PictureFrame | null = frame;
    let closed = false;
    try {
      // A stall before the first picture counts from the start of the stream, as its report did.
      if (run.stalledSince !== null) {
        this.deps.log(
          `webcam pictures flowing again after ${one((arrived - (run.lastArrival ?? run.startedAt)) / 1000)} s (${this.windowState()}; ${this.summary(run, arrived)})`,
        );
        run.stalledSince = null;
      }
      if (run.lastArrival === null) this.deps.log(`webcam pictures arriving: ${frame.displayWidth}x${frame.displayHeight}`);
      else run.lastGap = arrived - run.lastArrival;
      run.lastArrival = arrived;

      const input = this.inputs();
      if (input.paused || (input.frozen && !compositor.image(input.frozen.src, undefined, STILL_BOX))) {
        // The break routine shows the pause picture; a webcam still running meanwhile never reaches
        // the class, nor while a freeze's still is loading (after a reload) or cannot load. No
        // cut-out runs then, so the statistics tell no level (the slow-PC note reads them).
        this.lastCutLevel = null;
        this.deps.cutout?.reset();
        this.letGo(run);
        return;
      }
      const scene = input.scene;
      const frozen = input.frozen && compositor.image(input.frozen.src, undefined, STILL_BOX) ? input.frozen : null;
      if ((frozen !== null) !== this.wasFrozen && scene.remove === "auto") {
        this.deps.log(
          frozen ? "frozen on a still: automatic cut-out paused (the class sees the still)" : "live again: automatic cut-out running",
        );
      }
      this.wasFrozen = frozen !== null;
      const cutout = this.deps.cutout;
      const quality = readQuality(input.quality, this.deps.forceQuality ?? "");
      let matte: Matte | null = null;
      const cutInput = { quality, cutEngine: readCutEngine(input.cutEngine), smoothGap: run.smoothGap, smoothOwn: run.smoothOwn };
      const ahead =
        this.deps.lookahead && cutout && !this.deps.cutOut && scene.remove === "auto" && !frozen && cutout.canLookAhead()
          ? await cutout.ahead(frame, run.held, scene, cutInput, run.lastGap)
          : null;
      if (!ahead) this.letGo(run);
      if (ahead) {
        // The newest picture waits for its mask; the one held before it is drawn with its own.
        drawn = run.held?.frame ?? null;
        run.held = { frame, asked: ahead.asked };
        matte = ahead.matte;
        if (!drawn) return;
      } else if (this.deps.cutOut) matte = !frozen && scene.remove === "auto" ? this.deps.cutOut(frame, scene) : null;
      else if (cutout && scene.remove === "auto" && !frozen) {
        matte = await cutout.picture(frame, scene, cutInput, run.lastGap);
      } else if (cutout && (scene.remove !== "auto" || frozen)) {
        cutout.reset();
      }
      this.lastCutLevel = cutout && scene.remove === "auto" && !frozen ? cutout.levelInUse : null;
      const tracking = this.deps.tracking;
      if (tracking && !frozen) {
        tracking.picture(drawn, scene, trackingNeeds(scene, input.lookBetter, false, input.paused, Date.now(), matte !== null), arrived);
        this.face = tracking.face;
        this.shoulders = tracking.shoulders;
      }
      compositor.legacyMatte = (matte !== null && scene.backdrop.kind !== "blur") || (this.deps.experiment ?? "none") !== "none";
      compositor.lookBetter = clamp(input.lookBetter / 100, 0, 0.8);
      compositor.shoulders = this.shoulders;
      const drawStart = now();
      if (!frozen) await compositor.bringIn?.(drawn);
      if (frozen) compositor.drawBreak(frozen);
      else compositor.draw(drawn, scene, matte, this.face, input.livePath);
      const drawMs = now() - drawStart;
      // The colour key measures its share while drawing; without a cut-out a seen face stands for the person.
      const presence =
        scene.remove === "auto" ? (cutout?.presence ?? 0) : scene.remove === "green" ? (compositor.presence ?? 0) : tracking?.faceSeen ? 0.2 : 0;
      if (this.presence.update(presence, arrived, !frozen && !input.paused)) input.onPersonBack?.();
      countDrawing(drawMs);
      if (!frozen) {
        const played = this.rewardTiming.picture(scene.reward, Date.now(), arrived, drawMs);
        if (played) this.deps.log(played);
      }
      this.notesAndGaps(drawStart);
      this.webcamSize = { width: drawn.displayWidth, height: drawn.displayHeight };
      if (!compositor.pickColor) this.drawColour(drawn, scene);
      drawn.close();
      closed = true;
      compositor.copyTo(input.preview);
      this.drawCapture();

      const times = await this.deps.sender.send(compositor.canvas);
      const whole = now() - arrived;
      if (cutout && scene.remove === "auto" && quality === "auto" && !frozen) cutout.fed(whole, now(), run.lastGap);
      run.smoothOwn += 0.05 * (whole - run.smoothOwn);
      if (run.lastGap > 0 && run.lastGap < 200) run.smoothGap += 0.05 * (run.lastGap - run.smoothGap);
      const cut = cutout && this.lastCutLevel ? cutout.pictureSteps() : null;
      for (const w of [run.second, run.timing, run.fiveMin]) {
        w.pictures += 1;
        w.draw += drawMs;
        w.cutOut += drawStart - arrived;
        w.whole += whole;
        if (cut) {
          w.cuts += cut.ran ? 1 : 0;
          w.cutInput += cut.input;
          w.cutModel += cut.model;
          w.cutWait += cut.wait;
          w.cutClean += cut.cleanup;
          w.own += cut.own ? 1 : 0;
        }
        if (run.lastGap > 0 && w.pictures > 1) {
          w.gap += run.lastGap;
          w.gaps += 1;
        }
        if (times) {
          w.sent += 1;
          w.convert += times.convertMs;
          w.send += times.sendMs;
          w.upload += times.uploadMs;
          w.read += times.readMs;
        }
      }
    } catch (e) {
      this.errors.report(`picture error: ${errorText(e)}`, now());
    } finally {
      if (!closed) drawn?.close();
    }
  }

  private everySecond(run: Run): void {
    const now = this.deps.now();
    this.errors.tick(now);
    const since = run.lastArrival ?? run.startedAt;
    if (now - since > 3000 && run.stalledSince === null) {
      run.stalledSince = now;
      this.deps.log(
        `webcam delivered no picture for ${Math.round((now - since) / 1000)} s (track state: ${run.track.readyState === "ended" ? "ended" : "live"}; ${this.windowState()}; ${this.summary(run, now)})`,
      );
    }
    const w = run.second;
    const scene = this.inputs().scene;
    this.stats = {
      fps: w.pictures,
      sentFps: w.sent,
      drawMs: avg(w.draw, w.pictures),
      cutOutMs: avg(w.cutOut, w.pictures),
      convertMs: avg(w.convert, w.sent),
      sendMs: avg(w.send, w.sent),
      cutQuality: this.lastCutLevel,
      cutEngine: this.lastCutLevel ? (this.deps.cutout?.engineLabel ?? null) : null,
      cutEngineNote: this.deps.cutout?.note?.note ?? null,
      cutEngineRestart: this.deps.cutout?.note?.restart ? this.deps.cutout.note.note : null,
    };
    run.second = emptyWindow();
    this.deps.onStats(this.stats);
    const stats = JSON.stringify({ engine: this.stats, remove: scene.remove, backdrop: scene.backdrop.kind });
    this.deps.host.invoke("report_page_stats", { stats }).catch(() => {});

    if (now >= run.nextTimingAt) {
      const t = run.timing;
      const cutout = this.deps.cutout;
      const level = this.lastCutLevel;
      let cutPart = `no cut-out (${scene.remove}); `;
      // Auto's budget is told whether or not a level is in use; its brackets only with one.
      let auto = `; Auto's budget ${one(cutout?.governor.budget ?? 28)}`;
      if (cutout && level) {
        cutPart =
          `cut-out ${level} on ${t.cuts} of ${t.pictures} pictures: input ${one(avg(t.cutInput, t.cuts))}, model ${one(avg(t.cutModel, t.cuts))}, ` +
          `wait for mask ${one(avg(t.cutWait, t.pictures))}, clean-up ${one(avg(t.cutClean, t.cuts))}; `;
        if (cutout.native) {
          const skipped = cutout.skipped();
          cutPart += `own mask on ${t.own} of ${t.pictures} pictures (waited ${one(avg(t.cutWait, t.pictures))} on average${skipped > 0 ? `; ${skipped} not read back since the start, skipped` : ""}); `;
        }
        const fixed = readQuality(this.inputs().quality, this.deps.forceQuality ?? "");
        auto +=
          ` (Auto's last average ${one(cutout.governor.lastAvg)}` +
          `${fixed === "auto" ? "" : `; Auto off: ${level} chosen`})` +
          (cutout.native ? `; cut-out engine ${cutout.engineLabel}: its input and model run beside the page, not in the whole picture` : "");
      }
      this.deps.log(
        `timing, last ${Math.round((now - run.timingSince) / 1000)} s (ms): webcam picture every ${one(avg(t.gap, t.gaps))}; ` +
          `${cutPart}drawing ${one(avg(t.draw, t.pictures))}; ` +
          `to class app: hand-over ${one(avg(t.upload, t.sent))}, wait for picture ${one(avg(t.read, t.sent))}, send ${one(avg(t.send, t.sent))}; ` +
          `whole picture ${one(avg(t.whole, t.pictures))}${auto}`,
      );
      run.timing = emptyWindow();
      run.timingSince = now;
      run.nextTimingAt = now + 60_000;
    }
    if (now - run.fiveMinSince >= 300_000) {
      const f = run.fiveMin;
      const cutout = this.deps.cutout;
      const removal =
        cutout && this.lastCutLevel
          ? `automatic cut-out ${this.lastCutLevel} on the ${cutout.native ? `${cutout.engineLabel} (native engine)` : cutout.runsOn()}, ${one(avg(f.cutInput + f.cutModel + f.cutClean, f.cuts))} ms per cut-out`
          : `room removal ${scene.remove}`;
      this.deps.log(
        `last 5 min: ${one(f.pictures / ((now - run.fiveMinSince) / 1000))} webcam pictures a second; ${removal}; drawing ${one(avg(f.draw, f.pictures))} ms a picture`,
      );
      run.fiveMin = emptyWindow();
      run.fiveMinSince = now;
    }
  }

  /**
   * While paused, or frozen without a webcam, the class still gets a picture five times a second.
   * Whatever is drawn, the live scene and the stills keep their pictures (every look's still too,
   * so a freeze shows at once however long she was live), and what she puts on meanwhile (a look,
   * a backdrop, a prop) is loaded before she is live again.
   */
  private async breakPicture(): Promise<void> {
    const input = this.inputs();
    const { compositor } = this.deps;
    try {
      const freezable = (input.freezable ?? []).map((src): Still => ({ kind: "image", src, caption: false }));
      compositor.refer?.(input.scene, [input.pauseScreen, input.frozen, ...freezable]);
    } catch (e) {
      this.errors.report(`picture error: ${errorText(e)}`, this.deps.now());
    }
    const still = input.frozen !== null && !!compositor.image(input.frozen.src, undefined, STILL_BOX);
    const showing = input.paused || (input.frozen !== null && (!this.run || !still));
    if (!showing || this.breakBusy) return;
    this.breakBusy = true;
    try {
      if (!input.paused && input.frozen && still) {
        compositor.drawBreak(input.frozen);
      } else {
        compositor.drawBreak(input.pauseScreen);
      }
      compositor.copyTo(input.preview);
      this.drawCapture();
      await this.deps.sender.send(compositor.canvas).catch(() => null);
    } catch (e) {
      this.errors.report(`picture error: ${errorText(e)}`, this.deps.now());
    } finally {
      this.breakBusy = false;
    }
  }

  /** A note from the colour key or look better is logged once; skipped worn props at most every 3 s. */
  private notesAndGaps(now: number): void {
    const { compositor, log } = this.deps;
    const note = compositor.takeKeyNote();
    if (note && !this.notes.has(note)) {
      this.notes.add(note);
      log(note);
    }
    if (now - this.lastGapReport < 3000) return;
    const g = compositor.takeWornGaps();
    const n = g.noPicture + g.noFace;
    if (n === 0) return;
    this.lastGapReport = now;
    log(`worn prop not drawn in ${n} picture(s) (${g.noPicture} picture not ready, ${g.noFace} no face yet): ${g.last}`);
  }

  /** The webcam picture as the scene places it, at 320x180, for the colour picker. */
  private drawColour(frame: PictureFrame, scene: Scene): void {
    if (!this.colour) {
      const s = this.deps.makeSurface?.(320, 180);
      const c = s?.getContext("2d", { willReadFrequently: true });
      if (!s || !c) return;
      this.colour = { s, c };
    }
    const { c } = this.colour;
    const p = scenePlacement(scene, frame.displayWidth, frame.displayHeight);
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.clearRect(0, 0, 320, 180);
    if (scene.mirror) {
      c.translate(320, 0);
      c.scale(-1, 1);
    }
    c.drawImage(frame, p.dx / 4, p.dy / 4, p.dw / 4, p.dh / 4);
  }

  /** The webcam colour under a picture point. */
  pickColor(x: number, y: number): { r: number; g: number; b: number } | null {
    // A compositor that keeps the webcam picture answers from it; nothing is drawn per picture.
    if (this.deps.compositor.pickColor) return this.deps.compositor.pickColor(x, y);
    if (!this.colour) return null;
    const [px, py] = colourPixel(x, y);
    const [r, g, b] = this.colour.c.getImageData(px, py, 1, 1).data;
    return { r, g, b };
  }

  private async encode(width: number, height: number, type: string, quality?: number): Promise<Blob> {
    const canvas = this.deps.compositor.canvas;
    if (width === canvas.width && height === canvas.height && "convertToBlob" in canvas) {
      return canvas.convertToBlob({ type, quality });
    }
    const s = this.deps.makeSurface?.(width, height);
    const c = s?.getContext("2d");
    if (!s || !c) throw new Error("no canvas to encode the picture");
    c.drawImage(canvas, 0, 0, width, height);
    return s.convertToBlob({ type, quality });
  }

  /** A 192x108 JPEG of the composed picture, as a data address. */
  async snapshot(): Promise<string> {
    return dataAddress(await this.encode(192, 108, "image/jpeg", 0.8));
  }

  /** The whole composed picture as a JPEG data address. */
  async still(): Promise<string> {
    return dataAddress(await this.encode(1280, 720, "image/jpeg", 0.85));
  }

  snapshotPng(): Promise<Blob> {
    return this.encode(1280, 720, "image/png");
  }

  /**
   * The recording source: a canvas redrawn after every composed picture, each drawing one frame of
   * the stream (the webcam's 30 a second at most). A stream paced by its own 30-a-second timer
   * loses every picture drawn twice within one of its ticks.
   */
  captureStream(light: boolean): MediaStream {
    this.stopCapture();
    const canvas = document.createElement("canvas");
    canvas.width = light ? 960 : 1280;
    canvas.height = light ? 540 : 720;
    const c = canvas.getContext("2d");
    if (!c) throw new Error("no canvas to record from");
    this.capture = { canvas, c };
    this.drawCapture();
    return canvas.captureStream();
  }

  stopCapture(): void {
    this.capture = null;
  }

  private drawCapture(): void {
    const cap = this.capture;
    if (!cap) return;
    const from = this.deps.compositor.canvas;
    const scale = Math.min(cap.canvas.width / from.width, cap.canvas.height / from.height);
    const w = from.width * scale;
    const h = from.height * scale;
    cap.c.drawImage(from as CanvasImageSource, (cap.canvas.width - w) / 2, (cap.canvas.height - h) / 2, w, h);
  }

  image(src: string, box?: [number, number]): unknown {
    return this.deps.compositor.image(src, undefined, box);
  }

  /** A picture's own size once it is decoded (the first ask decodes it for `box`), or null. */
  pictureSize(src: string, box?: [number, number]): [number, number] | null {
    const img = this.image(src, box) as Drawable | null;
    if (!img) return null;
    return this.deps.compositor.pictureNatural?.(src, img) ?? sizeOf(img);
  }

  libraryChanged(): void {
    this.deps.compositor.libraryChanged?.();
  }

  /** Whether the compositor has a picture, is loading it (or was never asked), or left it out. */
  pictureState(src: string): "there" | "loading" | "left out" {
    return this.deps.compositor.pictureState?.(src) ?? "loading";
  }

  /** Starts loading a look's pictures: the live scene's, wherever it is asked (during a break too). */
  preload(srcs: string[]): void {
    this.deps.compositor.askAnew?.(srcs);
    for (const s of srcs) this.deps.compositor.image(s, "live");
  }

  /**
   * Waits until every picture exists or is left out (one not there, as a mask's variant no build
   * makes, is no reason to wait) or `waitMs` passed, then until those that exist are decoded.
   * Each is decoded for the box it will be shown in, where `boxes` tells it: one decoded smaller
   * before is waited for until it is decoded for its box (the smaller one drawn meanwhile).
   */
  async preloadReady(srcs: string[], waitMs = 1500, boxes?: ReadonlyMap<string, [number, number]>): Promise<void> {
    const { compositor, now } = this.deps;
    const until = now() + waitMs;
    compositor.askAnew?.(srcs);
    const ask = () => srcs.map((s) => compositor.image(s, "live", boxes?.get(s)));
    const waiting = (got: unknown[]) =>
      got.some((p, i) => {
        const state = compositor.pictureState?.(srcs[i], boxes?.get(srcs[i]));
        return state === undefined ? !p : state === "loading";
      });
    let got = ask();
    while (waiting(got) && now() < until) {
      await new Promise((r) => setTimeout(r, 25));
      got = ask();
    }
    await Promise.all(
      got.map((p) => (p && typeof (p as HTMLImageElement).decode === "function" ? (p as HTMLImageElement).decode().catch(() => {}) : null)),
    );
  }

  /** One face detection on a grey picture (ahead of a look with worn props): its milliseconds, or -1. */
  warmFace(size?: number): Promise<number> {
    return this.deps.tracking?.warmFace?.(size) ?? Promise.resolve(-1);
  }

  warmPose(): Promise<number> {
    return this.deps.tracking?.warmPose?.() ?? Promise.resolve(-1);
  }

  warmHands(): Promise<number> {
    return this.deps.warmHands?.() ?? Promise.resolve(-1);
  }

  /** Draws the break picture at once (the run state just changed). */
  refresh(): void {
    void this.breakPicture();
  }
}

function dataAddress(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error ?? new Error("the picture could not be read"));
    r.readAsDataURL(blob);
  });
}
