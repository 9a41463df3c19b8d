// The cut-out's choices: quality levels and their models, the native engine's words, labels and
// notes, the engine choice from the teacher's setting and the engine benchmark, the source
// rectangle of a picture and the quality governor that moves the level with the picture time.

import { clamp } from "../plain";

export type Level = "lightest" | "fast" | "balanced" | "best";
export const LEVELS: readonly Level[] = ["lightest", "fast", "balanced", "best"];

export interface LevelInfo {
  model: string;
  width: number;
  height: number;
  /** Segment every n-th picture. */
  every: number;
  /** Weight of the old value in the temporal smoothing. */
  weight: number;
}

export const LEVEL_INFO: Record<Level, LevelInfo> = {
  lightest: { model: "/mediapipe/selfie_segmenter_landscape.tflite", width: 192, height: 108, every: 3, weight: 0.5 },
  fast: { model: "/mediapipe/selfie_segmenter_landscape.tflite", width: 256, height: 144, every: 2, weight: 0.55 },
  balanced: { model: "/mediapipe/selfie_segmenter.tflite", width: 448, height: 252, every: 1, weight: 0.65 },
  best: { model: "/mediapipe/selfie_multiclass_256x256.tflite", width: 448, height: 252, every: 1, weight: 0.7 },
};

export const rateText = (level: Level) =>
  LEVEL_INFO[level].every === 3 ? "every 3rd picture" : LEVEL_INFO[level].every === 2 ? "every 2nd picture" : "every picture";

export type Device = "gpu" | "cpu" | "ovcpu" | "ovgpu";
export type CutEngineSetting = Device | "auto" | "builtin";

export const DEVICE_NAMES: Record<Device, { short: string; label: string; runtime: string }> = {
  gpu: { short: "graphics chip", label: "Graphics chip", runtime: "DirectML" },
  cpu: { short: "CPU", label: "Processor", runtime: "ONNX Runtime CPU" },
  ovcpu: { short: "OpenVINO processor", label: "OpenVINO processor", runtime: "OpenVINO CPU" },
  ovgpu: { short: "OpenVINO graphics chip", label: "OpenVINO graphics chip", runtime: "OpenVINO GPU" },
};

const DEVICES: readonly string[] = ["gpu", "cpu", "ovcpu", "ovgpu"];
export const isDevice = (v: unknown): v is Device => typeof v === "string" && DEVICES.includes(v);

/** The stored engine setting; any other text is "auto". */
export function readCutEngine(v: string | null | undefined): CutEngineSetting {
  return v === "builtin" || isDevice(v) ? v : "auto";
}

/** The stored quality setting, or the page environment's `forceQuality` when that is set. */
export function readQuality(v: string | null | undefined, forceQuality = ""): "auto" | Level {
  const wanted = forceQuality || v;
  return wanted === "fast" || wanted === "balanced" || wanted === "best" ? wanted : "auto";
}

/** The engine benchmark's answer (`cutout_bench`). */
export interface BenchResult {
  runs: [string, string, number | null][];
  problems: string[];
  vc_runtime?: boolean;
  family?: string | null;
  openvino_problem?: string | null;
  intel_integrated?: boolean;
}

/** A benchmark answer of any shape as a record; a failing benchmark has one problem and no run. */
export function readBench(answer: unknown): BenchResult {
  const a = (answer ?? {}) as Record<string, unknown>;
  const runs = Array.isArray(a.runs)
    ? (a.runs.filter((r) => Array.isArray(r) && r.length === 3 && isDevice(r[0]) && typeof r[1] === "string") as BenchResult["runs"])
    : [];
  const problems = Array.isArray(a.problems) ? a.problems.filter((p): p is string => typeof p === "string") : [];
  return {
    runs,
    problems,
    vc_runtime: a.vc_runtime === true,
    family: typeof a.family === "string" ? a.family : null,
    openvino_problem: typeof a.openvino_problem === "string" ? a.openvino_problem : null,
    intel_integrated: a.intel_integrated === true,
  };
}

export interface EngineChoice {
  /** The device for `cutout_run`, "auto", or null for the built-in road. */
  native: Device | "auto" | null;
  why: string;
}

export function chooseEngine(setting: CutEngineSetting, bench: BenchResult | null): EngineChoice | null {
  if (setting === "builtin") return { native: null, why: "Built-in chosen in Settings" };
  if (!bench) return null;
  const family = bench.family ?? null;
  const unavailable = ((setting === "ovcpu" || setting === "ovgpu") && family !== "intel") || (setting === "gpu" && family === "intel");
  const problems = (list: string[]) => (list.length > 0 ? list.join("; ") : "unknown");
  if (setting === "auto" || unavailable) {
    if (bench.runs.length > 0) {
      const engine = setting === "gpu" ? "Graphics chip" : "OpenVINO";
      return { native: "auto", why: setting === "auto" ? "Auto" : `${engine} is not available in this run: Auto runs` };
    }
    return { native: null, why: `no native engine works on this PC: ${problems(bench.problems)}` };
  }
  const short = DEVICE_NAMES[setting].short;
  if (
    (setting === "gpu" && family === "microsoft") ||
    ((setting === "ovcpu" || setting === "ovgpu") && family === "intel") ||
    bench.runs.some((r) => r[0] === setting)
  ) {
    return { native: setting, why: `${short} chosen in Settings` };
  }
  const own = bench.problems.filter((p) => p.toLowerCase().startsWith(setting));
  return { native: null, why: `the ${short} engine does not work on this PC: ${problems(own)}` };
}

/**
 * Whether the native road may ask for Best: only once the benchmark has run it on the chosen
 * engine (any engine for "auto"). Without such a run the call fails and ends the native road for
 * the page's life, so Best counts as blocked, as it does when it is too slow.
 */
export function nativeBestMeasured(bench: BenchResult | null, native: Device | "auto"): boolean {
  return bench !== null && bench.runs.some((r) => r[1] === "best" && (native === "auto" || r[0] === native));
}

/** The engine label shown while the in-page road runs. */
export function builtInLabel(setting: CutEngineSetting, choice: EngineChoice | null, bench: BenchResult | null, failed: string | null): string {
  if (setting === "builtin") return "Built-in";
  if (failed !== null) return "Built-in (the faster engine stopped; restart Brindlemoss Cam to try it again)";
  if (bench?.vc_runtime) return "Built-in (this PC needs the Microsoft Visual C++ Redistributable)";
  if (choice && choice.native === null) return "Built-in (the faster engine can't start on this PC)";
  return "Built-in";
}

/** The engine note of the panels, and whether it asks for a restart. */
export function engineNote(setting: CutEngineSetting, bench: BenchResult): { note: string; restart: boolean } | null {
  const family = bench.family ?? null;
  const ovProblem = bench.openvino_problem ?? null;
  if ((setting === "ovcpu" || setting === "ovgpu") && family !== "intel") {
    return ovProblem
      ? { note: `OpenVINO can't start on this computer (${ovProblem}). Auto is used instead.`, restart: false }
      : { note: "Restart Brindlemoss Cam to use OpenVINO. Auto is used until then.", restart: true };
  }
  if (setting === "gpu" && family === "intel") {
    return { note: "Restart Brindlemoss Cam to use the Graphics chip. Auto is used until then.", restart: true };
  }
  if (setting === "auto" && family === "intel" && !bench.intel_integrated) {
    return { note: "Restart Brindlemoss Cam so Auto can use all of its engines again.", restart: true };
  }
  if (setting === "auto" && family === "microsoft" && bench.intel_integrated && !ovProblem) {
    return { note: "Restart Brindlemoss Cam so Auto can use OpenVINO, the best engine for this computer's graphics.", restart: true };
  }
  return null;
}

/** The log lines of a benchmark answer. */
export function benchLines(bench: BenchResult, setting: CutEngineSetting): string[] {
  const ms = (device: Device, model: string) => {
    const run = bench.runs.find((r) => r[0] === device && r[1] === model);
    return run && typeof run[2] === "number" ? run[2].toFixed(1) : null;
  };
  const part = (device: Device) => {
    const balanced = ms(device, "balanced");
    const short = DEVICE_NAMES[device].short;
    return balanced === null ? `${short} not available` : `${short} Balanced ${balanced} ms, Best ${ms(device, "best") ?? "-"} ms`;
  };
  let text = "cut-out engines on this PC (native, per picture): ";
  if (bench.family !== "intel") text += `${part("gpu")}; `;
  text += part("cpu");
  for (const d of ["ovcpu", "ovgpu"] as const) if (ms(d, "balanced") !== null) text += `; ${part(d)}`;
  if (bench.problems.length > 0) text += `; problems: ${bench.problems.join("; ")}`;
  const lines = [text];
  if (bench.family === "intel") {
    lines.push(
      `cut-out runtime: Intel's ONNX Runtime with OpenVINO ${setting === "auto" ? "(Auto on this computer's Intel graphics)" : "(chosen in Settings)"}`,
    );
  }
  if (bench.openvino_problem) {
    lines.push(`cut-out runtime: OpenVINO could not start (${bench.openvino_problem}); Microsoft's runtime is used`);
  }
  return lines;
}

/** Round trips of one native model: the first 30 are warm-up, then the last 30 count. */
export class RecentTimes {
  private seen = 0;
  private values: number[] = [];

  add(ms: number): void {
    this.seen += 1;
    if (this.seen <= 30) return;
    this.values.push(ms);
    if (this.values.length > 30) this.values.shift();
  }

  /** The mean once at least 10 values count, else 0. */
  average(): number {
    if (this.values.length < 10) return 0;
    return this.values.reduce((a, b) => a + b, 0) / this.values.length;
  }
}

export interface CropBoxLike {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The part of the webcam picture that the composed picture shows (it may reach outside). */
export function cutoutRect(
  place: { dx: number; dy: number; scale: number },
  width: number,
  height: number,
  cropBox: CropBoxLike | null,
): { x: number; y: number; w: number; h: number } {
  const { dx, dy, scale } = place;
  if (cropBox) return { x: -dx / scale, y: -dy / scale, w: 1280 / scale, h: 720 / scale };
  const e = (v: number) => Math.max(0, Math.floor(v / 2) * 2);
  const x = e(-dx / scale);
  const y = e(-dy / scale);
  return { x, y, w: e(Math.min(width - x, e(1280 / scale + 1))), h: e(Math.min(height - y, e(720 / scale + 1))) };
}

const levelIndex = (l: Level) => LEVELS.indexOf(l);

/** Moves the quality level with the measured picture time. */
export class QualityGovernor {
  level: Level = "balanced";
  top: Level = "best";
  private floorLevel: Level = "lightest";
  lastAvg = 0;
  budget = 28;
  private sum = 0;
  private count = 0;
  private since = 0;
  private calmSince = 0;
  private readonly blockedUntil: Record<Level, number> = { lightest: 0, fast: 0, balanced: 0, best: 0 };
  private triedUpAt = -Infinity;
  private warm = 45;
  private gap = 33;

  get floor(): Level {
    return this.floorLevel;
  }

  /** Setting the floor lifts the level to it. */
  set floor(f: Level) {
    this.floorLevel = f;
    if (levelIndex(this.level) < levelIndex(f)) this.level = f;
  }

  blocked(level: Level, now: number): boolean {
    return this.blockedUntil[level] > now;
  }

  /** One picture's time; answers the new level when it changed. */
  add(ms: number, now: number, gap: number): Level | null {
    if (gap > 0 && gap < 200) this.gap += 0.05 * (gap - this.gap);
    const r = clamp(this.gap, 33, 66);
    this.budget = 0.85 * r;
    if (this.warm > 0) {
      this.warm -= 1;
      this.since = now;
      this.sum = 0;
      this.count = 0;
      this.calmSince = Math.max(this.calmSince, now);
      return null;
    }
    this.sum += ms;
    this.count += 1;
    if (now - this.since < 2000 || this.count < 20) return null;
    const average = this.sum / this.count;
    this.lastAvg = average;
    this.since = now;
    this.sum = 0;
    this.count = 0;
    const at = levelIndex(this.level);
    const limit = this.level === "fast" ? Math.max(50, r) : this.budget;
    if (at > levelIndex(this.floorLevel) && average > limit) {
      if (now - this.triedUpAt < 8000) this.blockedUntil[this.level] = now + 300_000;
      this.level = LEVELS[at - 1];
      this.calmSince = now;
      this.warm = 45;
      return this.level;
    }
    const calm = average <= 0.7 * this.budget;
    if (!calm) this.calmSince = now;
    const next = LEVELS[at + 1];
    if (calm && at < levelIndex(this.top) && now - this.calmSince > 10_000 && next && !this.blocked(next, now)) {
      this.level = next;
      this.triedUpAt = now;
      this.calmSince = now;
      this.warm = 45;
      return this.level;
    }
    return null;
  }
}
