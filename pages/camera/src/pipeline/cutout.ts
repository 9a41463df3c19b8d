// The automatic cut-out of each picture: which road (the native engine or the in-page
// segmenter), which quality level, the segmenters, the benchmark and the lines the log keeps.

import { errorText, type Host } from "../host";
import type { Scene } from "../scene/record";
import { scenePlacement } from "./compose_math";
import {
  benchLines,
  builtInLabel,
  chooseEngine,
  cutoutRect,
  DEVICE_NAMES,
  engineNote,
  isDevice,
  LEVEL_INFO,
  nativeBestMeasured,
  QualityGovernor,
  rateText,
  readBench,
  type BenchResult,
  type CutEngineSetting,
  type Device,
  type EngineChoice,
  type Level,
} from "./cutout_engine";
import type { NativeCutout } from "./native_cutout";
import type { PersonMatte, SegmenterLike, WebcamPicture } from "./person_matte";

export interface Vision {
  /** Creates an image segmenter for a model file with the given delegate. */
  createSegmenter(model: string, delegate: "GPU" | "CPU"): Promise<SegmenterLike>;
}

/** The lookahead runs while the engine's slower model answers within this. */
const LOOKAHEAD_FAST_MS = 28;
/** How long a held picture waits for its mask. */
const LOOKAHEAD_WAIT_MS = 40;

type NativePicture = WebcamPicture & { timestamp?: number | null };

/** A webcam picture held back one picture, with the request for its mask (null when the engine was busy). */
export interface HeldPicture {
  frame: WebcamPicture;
  asked: Promise<Float32Array | null> | null;
}

/** One step of the lookahead: the held picture's matte and the newest picture's request. */
export interface AheadStep {
  matte: PersonMatte | null;
  asked: Promise<Float32Array | null> | null;
}

interface NativePlan {
  t: number;
  input: CutoutInputs;
  level: Level;
  model: "balanced" | "best";
  device: Device | "auto";
  rect: { x: number; y: number; w: number; h: number };
}

/** The promise's answer, or null when it takes longer than `ms`. */
function withinMs<T>(p: Promise<T | null>, ms: number): Promise<T | null> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<null>((r) => (timer = setTimeout(() => r(null), ms)));
  return Promise.race([p, late]).finally(() => clearTimeout(timer));
}

/** One segmenter per model file, made once and kept; a failed load is asked again on a later picture, its failure logged once. */
export class SegmenterLoader {
  private loaded = new Map<string, SegmenterLike>();
  private loading = new Set<string>();
  private told = new Set<string>();

  constructor(
    private readonly vision: Vision,
    private readonly path: (p: string) => string,
    private readonly log: (line: string) => void,
    private readonly now: () => number,
    /** "GPU" in the program; the automation hook may pick "CPU". */
    readonly delegate: () => "GPU" | "CPU",
  ) {}

  get(level: Level): SegmenterLike | null {
    return this.loaded.get(LEVEL_INFO[level].model) ?? null;
  }

  /** Starts loading the level's segmenter unless it is loaded or loading; a failed one is asked again on a later picture. */
  load(level: Level): void {
    const model = LEVEL_INFO[level].model;
    if (this.loaded.has(model) || this.loading.has(model)) return;
    this.loading.add(model);
    const start = this.now();
    const delegate = this.delegate();
    this.vision.createSegmenter(this.path(model), delegate).then(
      (s) => {
        this.loading.delete(model);
        this.loaded.set(model, s);
        const chip = delegate === "GPU" ? "the graphics chip" : "the CPU";
        this.log(`automatic cut-out: ${level} model ready in ${Math.round(this.now() - start)} ms (asked for ${chip})`);
      },
      (e: unknown) => {
        this.loading.delete(model);
        const line = `automatic cut-out: ${level} model failed to load: ${errorText(e)}`;
        // The same failure again is not news.
        if (!this.told.has(line)) this.log(line);
        this.told.add(line);
      },
    );
  }
}

export interface CutoutDeps {
  host: Host;
  log(line: string): void;
  now(): number;
  matte: PersonMatte;
  native: NativeCutout;
  loader: SegmenterLoader;
  forceQuality: string;
  ghostCut: boolean;
}

export interface CutoutInputs {
  quality: "auto" | Level;
  cutEngine: CutEngineSetting;
  /** Smoothed webcam gap and own picture time, for the native wait budget. */
  smoothGap: number;
  smoothOwn: number;
}

const one = (v: number) => v.toFixed(1);

/** The automatic cut-out of the picture loop. */
export class AutoCutout {
  readonly governor = new QualityGovernor();
  bench: BenchResult | null = null;
  private benchAsked: Promise<void> | null = null;
  private lastChoiceText = "";
  private toldNativeFailure = false;
  private lastRunText = "";
  private lastQualityText = "";
  private readyLevels = new Set<Level>();
  private bestSlowSince: number | null = null;
  private bestBlockedUntil = 0;
  /** The level in use on the last picture and its engine label, for the statistics. */
  levelInUse: Level | null = null;
  engineLabel: string | null = null;
  native = false;
  note: { note: string; restart: boolean } | null = null;
  waitedMs = 0;
  private lastGap = 33;

  constructor(private readonly deps: CutoutDeps) {}

  /** The engine benchmark, once per page. */
  measure(setting: CutEngineSetting): Promise<void> {
    this.benchAsked ??= this.deps.host.invoke("cutout_bench").then(
      (answer) => {
        this.bench = readBench(answer);
        for (const line of benchLines(this.bench, setting)) this.deps.log(line);
      },
      (e: unknown) => {
        const message = errorText(e);
        this.bench = { runs: [], problems: [message] };
        this.deps.log(`cut-out engines could not be measured: ${message}`);
      },
    );
    return this.benchAsked;
  }

  /** The matte for one picture with the mode "auto". */
  async picture(frame: NativePicture, scene: Scene, input: CutoutInputs, gap: number): Promise<PersonMatte | null> {
    const choice = this.choose(input, gap);
    return choice ? this.nativeRoad(frame, scene, input, choice) : await this.inPageRoad(frame, scene, input);
  }

  /**
   * Whether the loop may hold the next picture back: the last picture took the native road and
   * the engine answers within 28 ms on both models.
   */
  canLookAhead(): boolean {
    const { native } = this.deps;
    return this.native && Math.max(native.averageMs("balanced"), native.averageMs("best")) <= LOOKAHEAD_FAST_MS;
  }

  /**
   * One picture held back: submits the newest picture and answers the matte of the held one, made
   * from the mask asked for it a picture earlier (waited for at most 40 ms). Null when the native
   * road does not run this picture: the loop then lets the held picture go.
   */
  async ahead(newest: NativePicture, held: HeldPicture | null, scene: Scene, input: CutoutInputs, gap: number): Promise<AheadStep | null> {
    const choice = this.choose(input, gap);
    if (!choice) return null;
    const { native, now } = this.deps;
    const plan = this.plan(newest, scene, input, choice);
    let mask: Float32Array | null = null;
    let own = false;
    if (held?.asked) {
      // The engine takes one picture at a time: the held picture's mask comes first.
      const waitStart = now();
      mask = await withinMs(held.asked, LOOKAHEAD_WAIT_MS);
      this.waitedMs = now() - waitStart;
      own = mask !== null;
      if (mask) native.used(mask);
    }
    const asked = native.submit(newest, plan.rect, plan.model, plan.device);
    if (!held) return { matte: null, asked };
    mask ??= native.take();
    const ok = this.nativeDone(plan, mask, own, scene, held.frame);
    return { matte: ok ? this.deps.matte : null, asked };
  }

  /** The engine choice of this picture with its log lines: the choice when the native road runs, else null. */
  private choose(input: CutoutInputs, gap: number): EngineChoice | null {
    const { log, native } = this.deps;
    this.lastGap = gap;
    this.waitedMs = 0;
    if (input.cutEngine !== "builtin") void this.measure(input.cutEngine);
    const choice = chooseEngine(input.cutEngine, this.bench);
    this.note = this.bench ? engineNote(input.cutEngine, this.bench) : null;
    const choiceText = choice
      ? choice.native !== null
        ? `cut-out engine: native (${choice.why})`
        : `cut-out engine: built-in (${choice.why})`
      : "";
    if (choiceText && choiceText !== this.lastChoiceText) log(choiceText);
    if (choiceText) this.lastChoiceText = choiceText;
    if (native.failed !== null && !this.toldNativeFailure) {
      this.toldNativeFailure = true;
      log(`cut-out engine: the native engine stopped (${native.failed}); the built-in engine takes over`);
    }
    const useNative = choice !== null && choice.native !== null && native.failed === null;
    this.governor.floor = useNative ? "balanced" : "lightest";
    const nativeBest = useNative && choice?.native ? nativeBestMeasured(this.bench, choice.native) : false;
    this.governor.top = this.bench?.intel_integrated || (useNative && !nativeBest) ? "balanced" : "best";
    this.native = useNative;
    if (useNative) return choice;
    this.engineLabel = builtInLabel(input.cutEngine, choice, this.bench, native.failed);
    return null;
  }

  private qualityLine(level: Level, input: CutoutInputs, nativeWords: boolean): void {
    let text = `automatic cut-out quality: ${level}`;
    if (input.quality === "auto") {
      text += this.governor.lastAvg > 0
        ? ` (picked by Auto: pictures took ${one(this.governor.lastAvg)} ms on average, budget ${one(this.governor.budget)} ms)`
        : " (picked by Auto)";
    }
    if (nativeWords) text += " (native engine)";
    const key = `${level}|${nativeWords}`;
    if (key !== this.lastQualityText) this.deps.log(text);
    this.lastQualityText = key;
  }

  private async inPageRoad(frame: WebcamPicture, scene: Scene, input: CutoutInputs): Promise<PersonMatte | null> {
    const { loader, matte, log, now } = this.deps;
    const wanted: Level = input.quality === "auto" ? this.governor.level : input.quality;
    loader.load(wanted);
    let level: Level | null = loader.get(wanted) ? wanted : null;
    if (!level) for (const l of ["balanced", "fast", "lightest", "best"] as const) if (loader.get(l)) {
      level = l;
      break;
    }
    if (!level) {
      this.levelInUse = null;
      return matte.ready ? matte : null;
    }
    const segmenter = loader.get(level)!;
    await matte.bringIn(frame, level);
    const ok = matte.update(frame, scene, segmenter, level, now(), level === "best");
    this.levelInUse = level;
    const info = LEVEL_INFO[level];
    const run = `automatic cut-out: ${level} runs on the ${matte.runsOn}, detail ${info.width}x${info.height}, ${rateText(level)}`;
    if (matte.lastMs > 0 && run !== this.lastRunText) {
      log(run);
      this.lastRunText = run;
    }
    this.qualityLine(level, input, false);
    return ok ? matte : null;
  }

  private async nativeRoad(frame: NativePicture, scene: Scene, input: CutoutInputs, choice: EngineChoice): Promise<PersonMatte | null> {
    const { native, now } = this.deps;
    const plan = this.plan(frame, scene, input, choice);
    let budget = Math.min(30, input.smoothGap - input.smoothOwn - 3);
    if (budget < 3 || native.averageMs(plan.model) > budget) budget = 0;
    const asked = native.submit(frame, plan.rect, plan.model, plan.device);
    let mask: Float32Array | null = null;
    let own = false;
    if (asked && budget > 0) {
      const waitStart = now();
      mask = await withinMs(asked, budget);
      this.waitedMs = now() - waitStart;
      own = mask !== null;
      if (mask) native.used(mask);
    }
    mask ??= native.take();
    return this.nativeDone(plan, mask, own, scene, frame) ? this.deps.matte : null;
  }

  /** The level, model, device and source rectangle of a picture on the native road. */
  private plan(frame: NativePicture, scene: Scene, input: CutoutInputs, choice: EngineChoice): NativePlan {
    const t = this.deps.now();
    let level: Level = input.quality === "auto" ? this.governor.level : input.quality;
    const device = choice.native === "auto" || isDevice(choice.native) ? choice.native : "auto";
    // Best runs natively only when the benchmark ran it and it kept the webcam's pace.
    level = level === "best" && t >= this.bestBlockedUntil && nativeBestMeasured(this.bench, device) ? "best" : "balanced";
    const pl = scenePlacement(scene, frame.displayWidth, frame.displayHeight);
    const rect = cutoutRect(pl, frame.displayWidth, frame.displayHeight, scene.cropBox);
    return { t, input, level, model: level === "best" ? "best" : "balanced", device, rect };
  }

  /** The native mask (or none) becomes the matte of `frame`; the log lines of the native road. */
  private nativeDone(plan: NativePlan, mask: Float32Array | null, own: boolean, scene: Scene, frame: WebcamPicture): boolean {
    const { native, log } = this.deps;
    const { level, t } = plan;
    if (mask && native.last && !this.readyLevels.has(level)) {
      this.readyLevels.add(level);
      log(`automatic cut-out: ${level} model ready in ${Math.round(native.last.roundTripMs)} ms (native engine)`);
    }
    const dev = native.last && isDevice(native.last.device) ? native.last.device : null;
    if (dev && native.last) {
      const run = `automatic cut-out: ${level} runs on the ${DEVICE_NAMES[dev].short}, detail 256x256, every picture the engine is free (native engine: ${DEVICE_NAMES[dev].runtime}, model ${one(native.last.modelMs)} ms)`;
      const key = `${level}|${dev}`;
      if (key !== this.lastRunText) log(run);
      this.lastRunText = key;
      this.engineLabel = DEVICE_NAMES[dev].label;
    }
    this.qualityLine(level, plan.input, true);
    // Best that cannot keep the webcam's pace goes back to balanced for five minutes.
    const avg = native.averageMs("best");
    if (level === "best" && avg > this.governor.budget && avg > this.lastGap && !this.deps.forceQuality) {
      this.bestSlowSince ??= t;
      if (t - this.bestSlowSince >= 3000) {
        this.bestBlockedUntil = t + 300_000;
        this.bestSlowSince = null;
        log(`automatic cut-out: Best takes ${one(avg)} ms a picture on the native engine, more than the webcam's pace: Balanced for 5 minutes`);
        native.reset();
      }
    } else this.bestSlowSince = null;
    this.levelInUse = level;
    return this.deps.matte.updateNative(mask, native.maskW, native.maskH, level, scene, frame, own, this.deps.ghostCut);
  }

  /** After the hand-over: the governor gets the picture time without the wait for a native mask. */
  fed(wholeMs: number, now: number, gap: number): void {
    this.governor.add(wholeMs - this.waitedMs, now, gap);
  }

  /** The start of the page: the balanced segmenter loads ahead of need. */
  loadBalanced(): void {
    this.deps.loader.load("balanced");
  }

  /**
   * Any mode but "auto", a pause or a freeze: the matte forgets its state, and the native engine's
   * last answer goes with it. Until the next mask the class sees her backdrop, never her room
   * inside the outline she had before.
   */
  reset(): void {
    this.deps.matte.reset();
    this.deps.native.forget();
    this.levelInUse = null;
  }

  get presence(): number {
    return this.deps.matte.ready ? this.deps.matte.presence : 0;
  }

  runsOn(): string {
    return this.deps.matte.runsOn;
  }

  skipped(): number {
    return this.deps.native.skipped;
  }

  /** The step times of this picture's cut-out, for the timing report. */
  pictureSteps(): { ran: boolean; input: number; model: number; wait: number; cleanup: number; own: boolean } {
    const m = this.deps.matte;
    const ran = m.lastMs > 0;
    return {
      ran,
      input: ran ? m.steps.input : 0,
      model: ran ? m.steps.model + m.steps.readback : 0,
      wait: this.waitedMs,
      cleanup: ran ? m.steps.cleanup : 0,
      own: this.native && m.ownMask,
    };
  }
}
