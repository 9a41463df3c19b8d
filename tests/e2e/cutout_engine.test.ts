import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { expectFits } from "./described";
import { envScript, programPath, request, startProgram, type Running } from "./program";

// The native cut-out engine from a Chromium page: the page posts a picture to the qvcutout scheme
// and gets the mask and the result back; an install without the runtime answers its text and
// the program serves on.

type WithIpc = { __qvcamIpc?: { invoke: (command: string, args?: unknown) => Promise<unknown> } };

interface Posted {
  status: number;
  text: string;
  result: Record<string, unknown> | null;
  mask: number[];
  bytes: number;
}

let browser: Browser;

async function openPage(program: Running): Promise<Page> {
  const page = await browser.newPage();
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.waitForFunction(() => (window as unknown as WithIpc).__qvcamIpc !== undefined);
  return page;
}

// Debian python3-imageio's public-domain astronaut photo: one person, face and shoulders.
const ASTRONAUT = "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";

/**
 * Scales the astronaut photo to 256x256 in the page, posts its RGBA bytes as the page's client
 * does and reads the mask back.
 */
function postFromPage(page: Page, port: number, args: Record<string, unknown>, extraBytes = 0): Promise<Posted> {
  const png = readFileSync(ASTRONAUT).toString("base64");
  return page.evaluate(
    async ({ port, args, extraBytes, png }) => {
      const blob = new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" });
      const bitmap = await createImageBitmap(blob);
      const canvas = new OffscreenCanvas(256, 256);
      const g = canvas.getContext("2d")!;
      g.drawImage(bitmap, 0, 0, 256, 256);
      const pixels = g.getImageData(0, 0, 256, 256).data;
      const body = new Uint8Array(pixels.length + extraBytes);
      body.set(pixels);
      const res = await fetch(`http://qvcutout.localhost:${port}/run`, {
        method: "POST",
        headers: { "Qvcam-Cutout": encodeURIComponent(JSON.stringify(args)) },
        body,
      });
      const header = res.headers.get("Qvcam-Cutout-Result");
      if (res.status !== 200) return { status: res.status, text: await res.text(), result: null, mask: [], bytes: 0 };
      const buffer = await res.arrayBuffer();
      return {
        status: res.status,
        text: "",
        result: header ? (JSON.parse(header) as Record<string, unknown>) : null,
        mask: Array.from(new Float32Array(buffer)),
        bytes: buffer.byteLength,
      };
    },
    { port, args, extraBytes, png },
  );
}

const picture = (letterbox?: boolean) => ({
  format: "RGBA",
  width: 256,
  height: 256,
  planes: [[0, 1024]],
  ...(letterbox === undefined ? {} : { letterbox }),
});

const meanOf = (mask: number[], rows: number, inside: (x: number, y: number) => boolean) => {
  let sum = 0;
  let n = 0;
  for (let y = 0; y < rows; y++)
    for (let x = 0; x < 256; x++)
      if (inside(x, y)) {
        sum += mask[y * 256 + x];
        n++;
      }
  return sum / n;
};

beforeAll(async () => {
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
});

describe("the native cut-out engine", () => {
  let program: Running;
  beforeAll(async () => {
    program = await startProgram();
  });
  afterAll(async () => {
    await program?.stop();
  });

  it("answers a posted picture with its mask and result", async () => {
    const page = await openPage(program);
    const full = await postFromPage(page, program.port, { picture: picture(), model: "balanced", device: "cpu" });
    expect(full.status, full.text).toBe(200);
    expect(full.bytes).toBe(256 * 256 * 4);
    expect(full.result).toMatchObject({ device: "cpu", model: "balanced", mask_w: 256, mask_h: 256 });
    expect(Object.keys(full.result!)).toEqual(["device", "model", "mask_w", "mask_h", "prep_ms", "model_ms"]);
    // the record cutout_run answers over a shared buffer, which no web view here offers
    expectFits("cutout_run", full.result);
    expect(full.mask.every((v) => Number.isFinite(v) && v >= 0 && v <= 1)).toBe(true);
    // The person is found: her face is person, the room's top-left corner is not.
    const face = meanOf(full.mask, 256, (x, y) => (x - 96) ** 2 + (y - 70) ** 2 < 20 ** 2);
    const corner = meanOf(full.mask, 256, (x, y) => x < 24 && y < 24);
    expect(face).toBeGreaterThan(0.5);
    expect(corner).toBeLessThan(0.5);

    // The page's client asks for the 256x144 band of a letterboxed picture.
    const band = await postFromPage(page, program.port, { picture: picture(true), model: "balanced", device: "auto" });
    expect(band.status, band.text).toBe(200);
    expect(band.bytes).toBe(256 * 144 * 4);
    expect(band.result).toMatchObject({ device: "cpu", mask_h: 144 });
    await page.close();
  });

  it("answers bad requests with their texts", async () => {
    const page = await openPage(program);
    const upper = await postFromPage(page, program.port, { picture: picture(), model: "balanced", device: "CPU" });
    expect(upper.status).toBe(422);
    expect(upper.text).toContain("unknown variant `CPU`");
    const nullBox = await postFromPage(page, program.port, {
      picture: { ...picture(), letterbox: null },
      model: "balanced",
      device: "cpu",
    });
    expect(nullBox.status).toBe(422);
    const tooLong = await postFromPage(
      page,
      program.port,
      { picture: picture(), model: "balanced", device: "cpu" },
      8_294_400 - 256 * 256 * 4 + 1,
    );
    // Refused before the server reads it.
    expect([tooLong.status, tooLong.text]).toEqual([413, "the body is too large: 8294401 bytes, more than 8294400"]);
    const modnet = await postFromPage(page, program.port, { picture: picture(), model: "modnet", device: "auto" });
    expect(modnet).toMatchObject({ status: 422, text: "no native engine works on this PC" });
    const best = await postFromPage(page, program.port, { picture: picture(), model: "best", device: "cpu" });
    expect(best.status).toBe(422);
    expect(best.text).toMatch(/^File at `.*\/engine\/selfie_multiclass_256x256\.onnx` does not exist$/);

    // The shared-buffer road: this web view has no shared buffers.
    await expect(page.evaluate(() => (window as unknown as WithIpc).__qvcamIpc!.invoke("cutout_buffer"))).rejects.toThrow(
      "this web view offers no shared buffers",
    );
    await expect(
      page.evaluate(() =>
        (window as unknown as WithIpc).__qvcamIpc!.invoke("cutout_run", {
          picture: { format: "NV12", width: 2, height: 2, planes: [[0, 2]] },
          model: "balanced",
          device: "cpu",
        }),
      ),
    ).rejects.toThrow("no cut-out buffer yet");
    const bench = (await page.evaluate(() => (window as unknown as WithIpc).__qvcamIpc!.invoke("cutout_bench"))) as Record<string, unknown>;
    expect(Object.keys(bench)).toEqual(["runs", "problems", "vc_runtime", "family", "openvino_problem", "intel_integrated"]);
    expect((bench.runs as unknown[][]).map((r) => r.slice(0, 2))).toEqual([["cpu", "balanced"]]);
    expect(bench.family).toBe("microsoft");
    await page.close();
  });
});

describe("an install without the runtime", () => {
  let program: Running;
  let folder: string;
  beforeAll(async () => {
    // The program alone in a folder of its own: the engine folder is the program's folder.
    folder = mkdtempSync(join(tmpdir(), "qvcam-broken-install-"));
    mkdirSync(join(folder, "engine"));
    const copy = join(folder, "brindlemoss_cam");
    copyFileSync(programPath, copy);
    copyFileSync(join(programPath, "..", "engine", "selfie_segmenter.onnx"), join(folder, "engine", "selfie_segmenter.onnx"));
    program = await startProgram({ program: copy });
  });
  afterAll(async () => {
    await program?.stop();
    rmSync(folder, { recursive: true, force: true });
  });

  it("answers the missing file's text and serves on", async () => {
    const page = await openPage(program);
    for (let i = 0; i < 2; i++) {
      const posted = await postFromPage(page, program.port, { picture: picture(), model: "balanced", device: "cpu" });
      expect(posted).toMatchObject({ status: 422, text: `${folder}/libonnxruntime.so.1 is missing` });
    }
    const answer = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/get_start_with_windows", {
      "Qvcam-Invoke-Key": program.key,
      "Content-Type": "application/json",
    }, "{}");
    expect(answer.status).toBe(200);
    await page.close();
  });
});
