import { describe, expect, it } from "vitest";
import { fakeAnswer } from "../../../shared/answers";
import type { Host } from "../host";
import { startScene } from "../scene/record";
import { AutoCutout, type CutoutDeps, type CutoutInputs } from "./cutout";
import type { BenchResult } from "./cutout_engine";
import type { NativeCutout } from "./native_cutout";
import type { PersonMatte } from "./person_matte";

// The native road with a benchmark answer handed in: which model each picture asks the engine for.
function road(bench: BenchResult) {
  const asked: string[] = [];
  const native = {
    failed: null,
    last: null,
    maskW: 256,
    maskH: 144,
    skipped: 0,
    submit: (_f: unknown, _r: unknown, model: string, device: string) => {
      asked.push(`${device} ${model}`);
      return null;
    },
    take: () => null,
    used: () => {},
    reset: () => {},
    averageMs: () => 5,
  };
  const host = { invoke: (command: string) => Promise.resolve(fakeAnswer(command, bench)) } as unknown as Host;
  const deps: CutoutDeps = {
    host,
    log: () => {},
    now: () => 1000,
    matte: { updateNative: () => false } as unknown as PersonMatte,
    native: native as unknown as NativeCutout,
    loader: {} as CutoutDeps["loader"],
    forceQuality: "",
    ghostCut: false,
  };
  return { cutout: new AutoCutout(deps), asked };
}

const frame = { displayWidth: 1280, displayHeight: 720 } as Parameters<AutoCutout["picture"]>[0];
const input = (quality: CutoutInputs["quality"], cutEngine: CutoutInputs["cutEngine"]): CutoutInputs => ({
  quality,
  cutEngine,
  smoothGap: 33,
  smoothOwn: 5,
});

describe("Best on the native road", () => {
  it.each([
    ["auto, no Best run", "auto", [["cpu", "balanced", 4]], "auto balanced", "balanced"],
    ["auto, a Best run on any engine", "auto", [["cpu", "balanced", 4], ["gpu", "best", 9]], "auto best", "best"],
    ["cpu, Best ran only on the graphics chip", "cpu", [["cpu", "balanced", 4], ["gpu", "best", 9]], "cpu balanced", "balanced"],
    ["cpu, Best ran on it", "cpu", [["cpu", "balanced", 4], ["cpu", "best", 30]], "cpu best", "best"],
  ] as const)("%s", async (_, setting, runs, wanted, top) => {
    const { cutout, asked } = road({ runs: runs.map((r) => [...r]) as BenchResult["runs"], problems: [], vc_runtime: true, family: "microsoft", openvino_problem: null, intel_integrated: false });
    await cutout.measure(setting);
    await cutout.picture(frame, startScene(), input("best", setting), 33);
    expect(asked).toEqual([wanted]);
    expect(cutout.governor.top).toBe(top);
  });
});
