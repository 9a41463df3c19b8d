import { mkdtempSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser, openStandInPage } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";
import {
  NV12_BYTES,
  nv12At,
  referenceNv12,
  yuvOf,
  type RgbaPicture,
} from "../../pages/camera/src/pipeline/nv12_math";
import { QUARTERS, writeClip, type Rgb } from "./clip";

// The camera page in the real browser: a fake webcam fed from a clip made here, the real
// WebGL2 converter, and the pictures posted to the frame scheme of a stand-in for the program.

let server: Server;
let browser: Browser;
let port: number;
let clipFolder: string;
const frames: Buffer[] = [];
const commands: { command: string; args: unknown }[] = [];

beforeAll(async () => {
  clipFolder = mkdtempSync(join(tmpdir(), "qvcam-clip-"));
  const clip = join(clipFolder, "quarters.y4m");
  writeClip(clip);
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if ((req.headers.host ?? "").startsWith("qvframe.localhost")) {
      const cors = {
        "access-control-allow-origin": "*",
        "access-control-allow-methods": "POST, OPTIONS",
        "access-control-allow-headers": "*",
      };
      if (req.method === "OPTIONS") return void res.writeHead(204, cors).end();
      const picture = await body(req);
      if (picture.length !== NV12_BYTES) return void res.writeHead(400, cors).end("wrong frame size");
      frames.push(picture);
      return void res.writeHead(200, cors).end();
    }
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice("/host/".length);
      const args = JSON.parse((await body(req)).toString() || "null");
      commands.push({ command, args });
      res.writeHead(200, { "content-type": "application/json" });
      // The webcam's colours pass through unchanged: no cut-out.
      const answer = command === "settings_load" ? { values: { "qvcam.scene.v1": '{"remove":"off"}' }, moved: true } : ANSWERS[command];
      return void res.end(JSON.stringify(answer ?? null));
    }
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  port = (server.address() as AddressInfo).port;
  browser = await launchBrowser(fakeWebcamArgs(clip));
});

afterAll(async () => {
  await browser?.close();
  server?.close();
  if (clipFolder) rmSync(clipFolder, { recursive: true, force: true });
});

/** Opens the main page in the automation mode with the stand-in as its host. */
async function openMainPage(): Promise<Page> {
  const { page, errors } = await openStandInPage(browser, port);
  expect(errors).toEqual([]);
  return page;
}

const logLines = () => commands.filter((c) => c.command === "log_event").map((c) => (c.args as { text: string }).text);

// Colours go through the browser's own YUV to RGB step before ours: allow a few levels.
const LUMA_TOLERANCE = 6;
const CHROMA_TOLERANCE = 8;

describe("the camera page with a fake webcam", () => {
  it("opens the webcam and posts NV12 pictures of the clip's colours to the frame scheme", async () => {
    const page = await openMainPage();
    await page.waitForFunction(() => document.querySelector("[data-testid=pill]") !== null);
    const deadline = Date.now() + 40_000;
    while (frames.length < 20 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect(frames.length).toBeGreaterThanOrEqual(20);

    const last = frames[frames.length - 1];
    for (const q of QUARTERS) {
      const want = yuvOf(q.rgb);
      const got = nv12At(last, q.at[0], q.at[1]);
      expect(Math.abs(got.y - want.y), `${q.name} luma ${got.y} vs ${want.y}`).toBeLessThanOrEqual(LUMA_TOLERANCE);
      expect(Math.abs(got.cb - want.cb), `${q.name} Cb ${got.cb} vs ${want.cb}`).toBeLessThanOrEqual(CHROMA_TOLERANCE);
      expect(Math.abs(got.cr - want.cr), `${q.name} Cr ${got.cr} vs ${want.cr}`).toBeLessThanOrEqual(CHROMA_TOLERANCE);
    }
    // The page sends its log lines one after the other: they reach the program a little later.
    await expect.poll(logLines).toContain("webcam on");
    await expect.poll(() => logLines().some((l) => l.startsWith("webcam pictures arriving: 1280x720"))).toBe(true);
    const lines = logLines();
    expect(lines.filter((l) => l.startsWith("picture error"))).toEqual([]);
    expect(commands.some((c) => c.command === "webcam_ready")).toBe(true);
    // Nothing saved: the browser's one real camera is chosen as such and remembered, its name
    // read once it was open even where the first list hid it.
    expect(lines).toContain("webcam timing: start asked (no saved webcam)");
    const chosen = lines.find((l) => l.startsWith("webcam chosen: "));
    expect(chosen).toMatch(/^webcam chosen: .+ - first real webcam \(virtual cameras skipped\)$/);
    const saves = () => commands.filter((c) => c.command === "settings_save").map((c) => (c.args as { values: Record<string, string> }).values);
    await expect.poll(() => saves().some((v) => !!v["qvcam.webcam"] && chosen?.startsWith(`webcam chosen: ${v["qvcam.webcamName"]} - `))).toBe(true);
    await page.close();
  });

  it("the WebGL2 converter matches the CPU reference, also after its graphics context was lost", async () => {
    const page = await openMainPage();
    await page.waitForFunction(() => (window as unknown as { __qvcam?: { converter?: unknown } }).__qvcam?.converter);

    // A picture with the four quarters, a one-pixel stripe at the left edge and a soft ramp.
    const picture = (width: number, height: number): RgbaPicture => {
      const data = new Uint8Array(width * height * 4);
      for (let y = 0; y < height; y++) {
        for (let x = 0; x < width; x++) {
          const q = QUARTERS[(y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1)];
          const rgb: Rgb = x === 0 ? [0, 0, 0] : y > height * 0.9 ? [Math.round((x * 255) / width), 128, 64] : q.rgb;
          data.set([...rgb, 255], (y * width + x) * 4);
        }
      }
      return { width, height, data };
    };

    const convertInPage = (p: RgbaPicture, mirror: boolean, loseFirst: boolean) =>
      page.evaluate(
        async ({ width, height, rgba, mirror, loseFirst }) => {
          type Converter = {
            convert(s: TexImageSource, w: number, h: number, m: boolean): Uint8Array;
            gl: WebGL2RenderingContext;
            rebuilds: number;
          };
          const converter = (window as unknown as { __qvcam: { converter: Converter } }).__qvcam.converter;
          if (loseFirst) converter.gl.getExtension("WEBGL_lose_context")!.loseContext();
          const bytes = Uint8ClampedArray.from(atob(rgba), (c) => c.charCodeAt(0));
          const bitmap = await createImageBitmap(new ImageData(bytes, width, height), { premultiplyAlpha: "none" });
          let out: Uint8Array;
          try {
            out = converter.convert(bitmap, width, height, mirror);
          } catch {
            out = converter.convert(bitmap, width, height, mirror); // the next picture after a loss
          }
          let text = "";
          for (let i = 0; i < out.length; i += 0x8000) text += String.fromCharCode(...out.subarray(i, i + 0x8000));
          return { nv12: btoa(text), rebuilds: converter.rebuilds };
        },
        { width: p.width, height: p.height, rgba: Buffer.from(p.data).toString("base64"), mirror, loseFirst },
      );

    const cases: [string, RgbaPicture, boolean, boolean][] = [
      ["1280x720", picture(1280, 720), false, false],
      ["640x480 mirrored (cover-fit crop)", picture(640, 480), true, false],
      ["1280x720 after a lost context", picture(1280, 720), false, true],
    ];
    for (const [name, p, mirror, lose] of cases) {
      const { nv12, rebuilds } = await convertInPage(p, mirror, lose);
      const got = Buffer.from(nv12, "base64");
      const want = referenceNv12(p, mirror);
      let worst = 0;
      for (let i = 0; i < want.length; i++) worst = Math.max(worst, Math.abs(got[i] - want[i]));
      expect(worst, name).toBeLessThanOrEqual(1);
      if (lose) expect(rebuilds, name).toBe(1);
    }
    await expect.poll(logLines).toContain("picture converter: graphics context lost, made a new one (1 so far)");
    await page.close();
  });

  it("hands each composed picture on one picture later, taken ahead of the next drawing or not", async () => {
    const page = await openMainPage();
    await page.waitForFunction(() => (window as unknown as { __qvcam?: { compositor?: unknown } }).__qvcam?.compositor);
    // One synchronous run, so the page's own loop cannot draw in between.
    const lumas = await page.evaluate(() => {
      type Gpu = {
        picture: unknown;
        fill(t: unknown, rgb: [number, number, number]): void;
        collectPending(): void;
        pictureToNv12(target: Uint8Array): Uint8Array;
      };
      const gpu = (window as unknown as { __qvcam: { compositor: { ready(): Gpu } } }).__qvcam.compositor.ready();
      const target = new Uint8Array(1280 * 720 * 3 / 2);
      const out: number[] = [];
      const draw = (grey: number, ahead: boolean) => {
        if (ahead) gpu.collectPending();
        gpu.fill(gpu.picture, [grey, grey, grey]);
      };
      const send = () => out.push(gpu.pictureToNv12(target)[1280 * 360 + 640]);
      draw(0, true); send(); // hands on whatever the page drew before
      draw(255, true); send(); // black, taken ahead
      draw(128, false); send(); // white, read back at the send
      draw(64, true); draw(32, true); send(); // grey 128; the picture of 64 is never sent
      draw(16, true); send(); // 32
      return out.slice(1);
    });
    const luma = (grey: number) => Math.round(16 + (219 * grey) / 255);
    const want = [0, 255, 128, 32].map(luma);
    lumas.forEach((got, i) => expect(Math.abs(got - want[i]), `picture ${i}: ${got} vs ${want[i]}`).toBeLessThanOrEqual(1));
    await page.close();
  });
});
