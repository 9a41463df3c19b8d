import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { envScript, programPath, startProgram, type Running } from "./program";
import { invoke } from "./harness.mjs";

// The camera page and the native engine together, with the webcam playing the astronaut clip and
// the cut-out engine "auto": the engine's mask agrees with the page's own segmenter; an install
// without the model file and a machine with too old a C++ run-time run the page's own cut-out
// and say why.

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
// Debian python3-imageio's public-domain astronaut photo: one person, face and shoulders.
const ASTRONAUT = "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";

type Any = any; // eslint-disable-line @typescript-eslint/no-explicit-any

let browser: Browser;

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
});

afterAll(async () => {
  await browser?.close();
});


/** The camera page of a program set to cut the person out automatically. */
async function cameraPage(program: Running): Promise<{ page: Page; errors: string[] }> {
  expect(await invoke(program, "set_up")).toMatchObject({ state: "on" });
  const scene = { remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } };
  await invoke(program, "settings_save", {
    values: { "qvcam.scene.v1": JSON.stringify(scene), "qvcam.fingerFix": "0", "qvcam.cutEngine": "auto" },
  });
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  return { page, errors };
}

async function waitForLog(program: Running, pattern: RegExp, ms = 150_000): Promise<string> {
  const until = Date.now() + ms;
  for (;;) {
    const line = program.logText().split("\n").find((l) => pattern.test(l));
    if (line) return line;
    if (Date.now() > until) throw new Error(`no log line ${pattern} in:\n${program.logText()}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

/** A copy of the program in a folder of its own, with the shipped folders it needs linked in. */
function install(withModel: boolean): string {
  const folder = mkdtempSync(join(tmpdir(), "qvcam-install-"));
  const built = dirname(programPath);
  copyFileSync(programPath, join(folder, "brindlemoss_cam"));
  symlinkSync(join(built, "libonnxruntime.so.1"), join(folder, "libonnxruntime.so.1"));
  symlinkSync(join(built, "mediapipe"), join(folder, "mediapipe"));
  if (existsSync(join(built, "camera"))) symlinkSync(join(built, "camera"), join(folder, "camera"));
  mkdirSync(join(folder, "engine"));
  if (withModel) copyFileSync(join(built, "engine", "selfie_segmenter.onnx"), join(folder, "engine", "selfie_segmenter.onnx"));
  return folder;
}

/** One DWORD value in the registry key store, laid out as the program keeps it. */
function setRegistryDword(programData: string, key: string, name: string, value: number) {
  const folder = join(programData, "BrindlemossCam", "registry", "HKEY_LOCAL_MACHINE", ...key.toLowerCase().split("\\"));
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, `=${name.toLowerCase()}`), `REG_DWORD\n${value}`);
}

describe("the engine and the page's own segmenter", () => {
  let program: Running;
  let page: Page;
  let errors: string[];
  beforeAll(async () => {
    program = await startProgram();
    ({ page, errors } = await cameraPage(program));
  }, 120_000);
  afterAll(async () => {
    await page?.close();
    await program?.stop();
  });

  it("agree on the astronaut picture at 256x256 for at least 98% of pixels", async () => {
    await waitForLog(program, /cut-out engine: native \(Auto\)/);
    await page.waitForFunction(() => (window as Any).__qvcam?.cutout, null, { timeout: 60_000 });
    const png = readFileSync(ASTRONAUT).toString("base64");
    const { native, inPage, status } = await page.evaluate(
      async ({ port, png }) => {
        const blob = new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" });
        const canvas = new OffscreenCanvas(256, 256);
        const g = canvas.getContext("2d", { willReadFrequently: true })!;
        g.drawImage(await createImageBitmap(blob), 0, 0, 256, 256);
        const pixels = g.getImageData(0, 0, 256, 256).data;
        // The engine, as the page's client posts to it.
        const args = { picture: { format: "RGBA", width: 256, height: 256, planes: [[0, 1024]] }, model: "balanced", device: "cpu" };
        const res = await fetch(`http://qvcutout.localhost:${port}/run`, {
          method: "POST",
          headers: { "Qvcam-Cutout": encodeURIComponent(JSON.stringify(args)) },
          body: new Uint8Array(pixels),
        });
        const native = res.status === 200 ? Array.from(new Float32Array(await res.arrayBuffer())) : [];
        // The page's own balanced segmenter on the same picture.
        const loader = (window as Any).__qvcam.cutout.deps.loader;
        loader.load("balanced");
        for (let i = 0; i < 600 && !loader.get("balanced"); i++) await new Promise((r) => setTimeout(r, 100));
        const result = loader.get("balanced").segmentForVideo(canvas, performance.now());
        const mask = result.confidenceMasks[0];
        const inPage = { width: mask.width, height: mask.height, values: Array.from(mask.getAsFloat32Array() as Float32Array) };
        result.close();
        return { native, inPage, status: res.status };
      },
      { port: program.port, png },
    );
    expect(status).toBe(200);
    expect(native.length).toBe(256 * 256);
    expect([inPage.width, inPage.height]).toEqual([256, 256]);
    let same = 0;
    let person = 0;
    for (let i = 0; i < native.length; i++) {
      if (native[i] > 0.5 === inPage.values[i] > 0.5) same++;
      if (native[i] > 0.5) person++;
    }
    // Both see a person, not an empty or a full picture, and agree nearly everywhere.
    expect(person / native.length).toBeGreaterThan(0.1);
    expect(person / native.length).toBeLessThan(0.9);
    expect(same / native.length).toBeGreaterThanOrEqual(0.98);
    expect(errors).toEqual([]);
  }, 240_000);
});

describe("an install without the model file", () => {
  let program: Running;
  let folder: string;
  beforeAll(async () => {
    folder = install(false);
    program = await startProgram({ program: join(folder, "brindlemoss_cam") });
  }, 120_000);
  afterAll(async () => {
    await program?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("says no native engine works and cuts out in the page", async () => {
    const { page, errors } = await cameraPage(program);
    const line = await waitForLog(program, /cut-out engine: built-in \(no native engine works on this PC: /);
    expect(line).toContain(`File at \`${folder}/engine/selfie_segmenter.onnx\` does not exist`);
    await waitForLog(program, /automatic cut-out: balanced runs on the CPU, detail 448x252/);
    expect(await page.evaluate(() => (window as Any).__qvcam.cutout.native)).toBe(false);
    expect(errors).toEqual([]);
    await page.close();
  }, 240_000);
});

describe("a machine with C++ run-time 14.40", () => {
  let program: Running;
  beforeAll(async () => {
    program = await startProgram({
      prepare: (root) => {
        const key = "SOFTWARE\\Microsoft\\VisualStudio\\14.0\\VC\\Runtimes\\x64";
        const data = join(root, "programdata");
        setRegistryDword(data, key, "Installed", 1);
        setRegistryDword(data, key, "Major", 14);
        setRegistryDword(data, key, "Minor", 40);
        setRegistryDword(data, key, "Bld", 33810);
      },
    });
  }, 120_000);
  afterAll(async () => {
    await program?.stop();
  });

  it("measures no engine, says so and names the Redistributable on the engine label", async () => {
    const bench = (await invoke(program, "cutout_bench")) as Record<string, unknown>;
    expect(bench).toMatchObject({ runs: [], vc_runtime: true });
    expect((bench.problems as string[]).join("\n")).toContain("Microsoft Visual C++ Redistributable (x64) 14.44 or newer");
    const { page, errors } = await cameraPage(program);
    await waitForLog(program, /cut-out engine: built-in \(no native engine works on this PC: .*Redistributable/);
    await page.waitForFunction(() => (window as Any).__qvcam?.cutout?.engineLabel, null, { timeout: 120_000 });
    expect(await page.evaluate(() => (window as Any).__qvcam.cutout.engineLabel)).toBe(
      "Built-in (this PC needs the Microsoft Visual C++ Redistributable)",
    );
    expect(program.logText()).toContain("Microsoft Visual C++ runtime (x64): 14.40.33810");
    expect(errors).toEqual([]);
    await page.close();
  }, 240_000);
});

describe("the OpenVINO test mode", () => {
  it("writes the machine lines and the STOPPED report without starting the application", () => {
    const root = mkdtempSync(join(tmpdir(), "qvcam-ovbench-"));
    try {
      const env = { ...process.env, LOCALAPPDATA: join(root, "local"), ProgramData: join(root, "programdata"), QVCAM_HEADLESS: "1" };
      const run = spawnSync(programPath, ["--engine-bench-openvino"], { env, encoding: "utf8", timeout: 60_000 });
      expect(run.status, run.stderr).toBe(0);
      expect(run.stdout).not.toContain("listening on");
      const logs = join(root, "local", "BrindlemossCam", "logs");
      const reports = readdirSync(logs).filter((f) => /^openvino-bench-\d+\.txt$/.test(f));
      expect(reports).toHaveLength(1);
      const path = join(logs, reports[0]);
      const lines = readFileSync(path, "utf8").split("\n");
      const folder = dirname(programPath);
      expect(lines[0]).toBe("Brindlemoss Cam OpenVINO test (checkpoint A2a, measure only)");
      expect(lines[1]).toBe(`folder: ${folder}`);
      expect(lines[2]).toMatch(/^processor: \d+ cores \/ \d+ threads \(the engine would use \d\); graphics chip: /);
      expect(lines[3]).toMatch(/^processor cycles counted at \d+\.\d\d GHz \(measured\)$/);
      expect(lines.slice(4)).toEqual([
        "",
        `STOPPED: ${folder}/engine-openvino/libonnxruntime.so.1 is missing (this install has no OpenVINO files)`,
        "",
        `(finished; this file: ${path})`,
        "",
      ]);

      // The registry stand-in holds the processor's rated clock from /proc/cpuinfo, as Windows keeps it.
      const mhz = /^cpu MHz\s*:\s*([\d.]+)/m.exec(readFileSync("/proc/cpuinfo", "utf8"));
      if (mhz) {
        const value = join(root, "programdata", "BrindlemossCam", "registry", "HKEY_LOCAL_MACHINE", "hardware", "description", "system", "centralprocessor", "0", "=~mhz");
        expect(readFileSync(value, "utf8")).toBe(`REG_DWORD\n${Math.round(Number(mhz[1]))}`);
      }

      // A log folder that cannot be made: the mode says so and fails.
      writeFileSync(join(root, "not-a-folder"), "x");
      const failed = spawnSync(programPath, ["--engine-bench-openvino"], {
        env: { ...env, LOCALAPPDATA: join(root, "not-a-folder") },
        encoding: "utf8",
        timeout: 60_000,
      });
      expect(failed.status).toBe(1);
      expect(failed.stderr).toContain("the OpenVINO test report could not be written");
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});
