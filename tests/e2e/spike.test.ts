import { describe, expect, it } from "vitest";
import { programPath } from "./program";
import { runDevPage } from "./spike_run.mjs";

// The developer pages against the headless program: each run ends with the program's one
// "SPIKE" line on its output, then the program exits.

describe("the frame transport test page", () => {
  it.each(["protocol", "main"] as const)(
    "with transport %s reports pictures a second and the native side publishes them",
    async (transport) => {
      const run = await runDevPage({ program: programPath, page: "spike", transport, seconds: 8 });
      expect(run.report.error, run.output).toBeUndefined();
      expect(run.report.transport).toBe(transport);
      expect(run.report.fps).toBeGreaterThan(0);
      expect(run.published).toBeGreaterThan(0);
      expect(run.refused).toBe(0);
      expect(run.report.camera).toMatch(/ 1280x720@\d+/);
      expect(run.screen).toContain("camera: ");
    },
    120_000,
  );

  it("without a webcam logs the failure and reports it", async () => {
    const run = await runDevPage({ program: programPath, page: "spike", seconds: 2, webcam: false });
    expect(typeof run.report.error).toBe("string");
    expect(run.screen).toContain(`failed: ${run.report.error}`);
    expect(run.published).toBe(0);
  }, 120_000);
});

describe("the colour test page", () => {
  it("brings the six colours back within 10 levels", async () => {
    const run = await runDevPage({ program: programPath, page: "colortest" });
    const lines: string[] = run.report.colortest;
    expect(lines).toHaveLength(13);
    const worst = Number(/^WORST (\d+)$/.exec(lines[12])?.[1]);
    expect(worst, lines.join("\n")).toBeLessThanOrEqual(10);
    expect(run.screen).toContain("WORST");
  }, 120_000);
});
