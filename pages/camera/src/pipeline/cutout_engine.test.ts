import { describe, expect, it } from "vitest";
import {
  benchLines,
  builtInLabel,
  chooseEngine,
  cutoutRect,
  engineNote,
  QualityGovernor,
  readBench,
  readCutEngine,
  readQuality,
  RecentTimes,
  type BenchResult,
  type CutEngineSetting,
} from "./cutout_engine";

const bench = (b: Partial<BenchResult>): BenchResult => ({ runs: [], problems: [], ...b });
const MS_RUNS: BenchResult["runs"] = [
  ["cpu", "balanced", 23.4],
  ["cpu", "best", 41],
];

describe("engine choice", () => {
  const cases: [string, CutEngineSetting, BenchResult | null, ReturnType<typeof chooseEngine>][] = [
    ["builtin without a bench", "builtin", null, { native: null, why: "Built-in chosen in Settings" }],
    ["no bench yet", "auto", null, null],
    ["auto with a run", "auto", bench({ runs: MS_RUNS, family: "microsoft" }), { native: "auto", why: "Auto" }],
    [
      "auto with no run",
      "auto",
      bench({ problems: ["Cpu Balanced: engine folder not set", "Gpu Balanced: x"] }),
      { native: null, why: "no native engine works on this PC: Cpu Balanced: engine folder not set; Gpu Balanced: x" },
    ],
    ["auto, no run and no problem", "auto", bench({}), { native: null, why: "no native engine works on this PC: unknown" }],
    [
      "gpu on Intel's runtime",
      "gpu",
      bench({ runs: [["cpu", "balanced", 9]], family: "intel" }),
      { native: "auto", why: "Graphics chip is not available in this run: Auto runs" },
    ],
    [
      "OpenVINO on Microsoft's runtime",
      "ovgpu",
      bench({ runs: MS_RUNS, family: "microsoft" }),
      { native: "auto", why: "OpenVINO is not available in this run: Auto runs" },
    ],
    ["gpu on Microsoft's runtime", "gpu", bench({ family: "microsoft" }), { native: "gpu", why: "graphics chip chosen in Settings" }],
    ["ovcpu on Intel's runtime", "ovcpu", bench({ family: "intel" }), { native: "ovcpu", why: "OpenVINO processor chosen in Settings" }],
    ["cpu with a cpu run", "cpu", bench({ runs: MS_RUNS }), { native: "cpu", why: "CPU chosen in Settings" }],
    [
      "cpu that failed: only its own problems, any case",
      "cpu",
      bench({ runs: [["gpu", "balanced", 3]], problems: ["Cpu Balanced: broken", "Gpu Best: other"] }),
      { native: null, why: "the CPU engine does not work on this PC: Cpu Balanced: broken" },
    ],
  ];
  it.each(cases)("%s", (_, setting, b, want) => {
    expect(chooseEngine(setting, b)).toEqual(want);
  });

  it("reads settings and a benchmark answer of any shape", () => {
    expect(["auto", "gpu", "builtin", "GPU", "", null].map((v) => readCutEngine(v))).toEqual(["auto", "gpu", "builtin", "auto", "auto", "auto"]);
    expect(readQuality("fast")).toBe("fast");
    expect(readQuality("lightest")).toBe("auto");
    expect(readQuality("fast", "best")).toBe("best");
    expect(readBench({ runs: [["cpu", "balanced", 2], ["tpu", "x", 1], "junk"], problems: ["a", 3], family: 1 })).toEqual({
      runs: [["cpu", "balanced", 2]],
      problems: ["a"],
      vc_runtime: false,
      family: null,
      openvino_problem: null,
      intel_integrated: false,
    });
  });
});

describe("labels and notes", () => {
  it.each([
    ["builtin", null, null, null, "Built-in"],
    ["auto", { native: "auto" as const, why: "Auto" }, null, "copyTo failed", "Built-in (the faster engine stopped; restart Brindlemoss Cam to try it again)"],
    ["auto", { native: null, why: "x" }, bench({ vc_runtime: true }), null, "Built-in (this PC needs the Microsoft Visual C++ Redistributable)"],
    ["auto", { native: null, why: "x" }, bench({}), null, "Built-in (the faster engine can't start on this PC)"],
    ["auto", null, null, null, "Built-in"],
  ] as const)("label for %s / %j", (setting, choice, b, failed, want) => {
    expect(builtInLabel(setting, choice, b, failed)).toBe(want);
  });

  it.each([
    ["ovcpu", bench({ family: "microsoft", openvino_problem: "no plugin" }), { note: "OpenVINO can't start on this computer (no plugin). Auto is used instead.", restart: false }],
    ["ovgpu", bench({ family: "microsoft" }), { note: "Restart Brindlemoss Cam to use OpenVINO. Auto is used until then.", restart: true }],
    ["gpu", bench({ family: "intel" }), { note: "Restart Brindlemoss Cam to use the Graphics chip. Auto is used until then.", restart: true }],
    ["auto", bench({ family: "intel", intel_integrated: false }), { note: "Restart Brindlemoss Cam so Auto can use all of its engines again.", restart: true }],
    [
      "auto",
      bench({ family: "microsoft", intel_integrated: true }),
      { note: "Restart Brindlemoss Cam so Auto can use OpenVINO, the best engine for this computer's graphics.", restart: true },
    ],
    ["auto", bench({ family: "microsoft", intel_integrated: true, openvino_problem: "x" }), null],
    ["cpu", bench({ family: "microsoft" }), null],
  ] as const)("note for %s", (setting, b, want) => {
    expect(engineNote(setting, b)).toEqual(want);
  });

  it("writes the benchmark lines", () => {
    expect(
      benchLines(bench({ family: "microsoft", runs: [["gpu", "balanced", 3.04], ...MS_RUNS], problems: ["Gpu Best: no"] }), "auto"),
    ).toEqual([
      "cut-out engines on this PC (native, per picture): graphics chip Balanced 3.0 ms, Best - ms; CPU Balanced 23.4 ms, Best 41.0 ms; problems: Gpu Best: no",
    ]);
    expect(benchLines(bench({ family: "intel", runs: [["cpu", "balanced", 5], ["ovgpu", "balanced", 2]] }), "auto")).toEqual([
      "cut-out engines on this PC (native, per picture): CPU Balanced 5.0 ms, Best - ms; OpenVINO graphics chip Balanced 2.0 ms, Best - ms",
      "cut-out runtime: Intel's ONNX Runtime with OpenVINO (Auto on this computer's Intel graphics)",
    ]);
    expect(benchLines(bench({ family: "microsoft", openvino_problem: "gone" }), "cpu")[1]).toBe(
      "cut-out runtime: OpenVINO could not start (gone); Microsoft's runtime is used",
    );
  });
});

describe("recent times and the source rectangle", () => {
  it("skips 30 warm-up values, then averages the last 30 once 10 are there", () => {
    const r = new RecentTimes();
    for (let i = 0; i < 30; i++) r.add(1000);
    for (let i = 0; i < 9; i++) r.add(10);
    expect(r.average()).toBe(0);
    r.add(10);
    expect(r.average()).toBe(10);
    for (let i = 0; i < 30; i++) r.add(20);
    expect(r.average()).toBe(20);
  });

  it("gives the shown part of the webcam picture, even sizes, inside it without a crop box", () => {
    // 1280x720 at zoom 2 centred: the middle quarter.
    expect(cutoutRect({ dx: -640, dy: -360, scale: 2 }, 1280, 720, null)).toEqual({ x: 320, y: 180, w: 640, h: 360 });
    // 640x480 webcam covering the picture: cut top and bottom.
    expect(cutoutRect({ dx: 0, dy: -120, scale: 2 }, 640, 480, null)).toEqual({ x: 0, y: 60, w: 640, h: 360 });
    // A crop box may reach outside the picture.
    expect(cutoutRect({ dx: 100, dy: 0, scale: 1 }, 1280, 720, { x: 0, y: 0, w: 1, h: 1 })).toEqual({ x: -100, y: -0, w: 1280, h: 720 });
  });
});

describe("quality governor", () => {
  /** Feeds pictures of `ms` every 33 ms from `t` for `duration` ms or up to the first step. */
  function feed(g: QualityGovernor, t: number, duration: number, ms: number): { t: number; steps: string[] } {
    const steps: string[] = [];
    const end = t + duration;
    for (; t < end; t += 33) {
      const l = g.add(ms, t, 33);
      if (l) {
        steps.push(l);
        return { t: t + 33, steps };
      }
    }
    return { t, steps };
  }

  it("waits 45 pictures, then drops a level after 2 s of slow pictures", () => {
    const g = new QualityGovernor();
    let { t, steps } = feed(g, 0, 45 * 33, 100);
    expect(steps).toEqual([]);
    ({ t, steps } = feed(g, t, 2100, 100));
    expect(steps).toEqual(["fast"]);
    expect(g.lastAvg).toBe(100);
    expect(g.budget).toBeCloseTo(28.05, 1);
  });

  it("steps up after 10 s calm, and blocks a level it had to leave within 8 s for 5 minutes", () => {
    const g = new QualityGovernor();
    g.level = "fast";
    let { t, steps } = feed(g, 0, 14_000, 5);
    expect(steps).toEqual(["balanced"]);
    ({ t, steps } = feed(g, t, 45 * 33 + 2100, 100));
    expect(steps).toEqual(["fast"]);
    // Calm again for long: balanced is blocked, so no step up within 5 minutes.
    ({ t, steps } = feed(g, t, 60_000, 5));
    expect(steps).toEqual([]);
    ({ steps } = feed(g, t + 300_000, 20_000, 5));
    expect(steps).toEqual(["balanced"]);
  });

  it("keeps to its floor and top, and the floor lifts the level", () => {
    const g = new QualityGovernor();
    g.floor = "balanced";
    expect(feed(g, 0, 10_000, 200).steps).toEqual([]);
    g.level = "lightest";
    g.floor = "fast";
    expect(g.level).toBe("fast");
    const top = new QualityGovernor();
    top.top = "balanced";
    expect(feed(top, 0, 30_000, 1).steps).toEqual([]);
  });

  it('drops from "fast" only above 50 ms', () => {
    const g = new QualityGovernor();
    g.level = "fast";
    expect(feed(g, 0, 5000, 45).steps).toEqual([]);
    expect(feed(g, 5000, 5000, 55).steps).toEqual(["lightest"]);
  });
});
