import { existsSync, readFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { serveBuiltPage } from "./built_pages.mjs";

// The landmarker bundles made by tools/make_models.py load in MediaPipe and find the person of
// the astronaut picture: her face (478 points, the face model's 468 plus padding) and her pose.

const PICTURE = resolve(__dirname, "../../build/test-media/astronaut.png");
const VISION = resolve(__dirname, "../../pages/node_modules/@mediapipe/tasks-vision/vision_bundle.mjs");

let server: Server;
let browser: Browser;
let page: Page;

beforeAll(async () => {
  expect(existsSync(PICTURE), "the astronaut picture is made by ./dev setup").toBe(true);
  server = createServer((req, res) => {
    const path = new URL(req.url ?? "/", "http://x").pathname;
    if (path === "/test/astronaut.png") return void res.writeHead(200, { "content-type": "image/png" }).end(readFileSync(PICTURE));
    if (path === "/test/vision.mjs") return void res.writeHead(200, { "content-type": "text/javascript" }).end(readFileSync(VISION));
    if (path === "/test/") return void res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>models</title>");
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  browser = await launchBrowser();
  page = await browser.newPage();
  await page.goto(`http://localhost:${(server.address() as AddressInfo).port}/test/`);
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

describe("the made landmarker bundles", () => {
  it("find the face with 478 points around her face", async () => {
    const got = await page.evaluate(async () => {
      // Loaded as the browser loads a module (a plain import here would be rewritten for Node).
      const v = await (new Function("u", "return import(u)") as (u: string) => Promise<any>)("/test/vision.mjs"); // eslint-disable-line @typescript-eslint/no-explicit-any
      const files = await v.FilesetResolver.forVisionTasks("/mediapipe/wasm");
      const face = await v.FaceLandmarker.createFromOptions(files, {
        baseOptions: { modelAssetPath: "/mediapipe/face_landmarker.task", delegate: "CPU" },
        runningMode: "IMAGE",
      });
      const img = new Image();
      img.src = "/test/astronaut.png";
      await img.decode();
      const r = face.detect(img);
      const pts = (r.faceLandmarks[0] ?? []) as { x: number; y: number }[];
      return { faces: r.faceLandmarks.length, points: pts.length, nose: pts[1] ?? null };
    });
    expect(got.faces).toBe(1);
    expect(got.points).toBe(478);
    // The nose tip lies in her face: about (595, 185) of the 1280x720 picture.
    expect(Math.abs(got.nose!.x * 1280 - 595)).toBeLessThan(40);
    expect(Math.abs(got.nose!.y * 720 - 185)).toBeLessThan(50);
  });

  it("find her pose with the nose and both shoulders where they are", async () => {
    const got = await page.evaluate(async () => {
      // Loaded as the browser loads a module (a plain import here would be rewritten for Node).
      const v = await (new Function("u", "return import(u)") as (u: string) => Promise<any>)("/test/vision.mjs"); // eslint-disable-line @typescript-eslint/no-explicit-any
      const files = await v.FilesetResolver.forVisionTasks("/mediapipe/wasm");
      const pose = await v.PoseLandmarker.createFromOptions(files, {
        baseOptions: { modelAssetPath: "/mediapipe/pose_landmarker_lite.task", delegate: "CPU" },
        runningMode: "IMAGE",
      });
      const img = new Image();
      img.src = "/test/astronaut.png";
      await img.decode();
      const r = pose.detect(img);
      const pts = (r.landmarks[0] ?? []) as { x: number; y: number }[];
      return { poses: r.landmarks.length, points: pts.length, nose: pts[0], left: pts[11], right: pts[12] };
    });
    expect(got.poses).toBe(1);
    expect(got.points).toBe(33);
    expect(Math.abs(got.nose.x * 1280 - 595)).toBeLessThan(50);
    // Her shoulders: below the face, one on each side of it.
    expect(got.left.y * 720).toBeGreaterThan(250);
    expect(got.right.y * 720).toBeGreaterThan(250);
    expect(Math.min(got.left.x, got.right.x) * 1280).toBeLessThan(560);
    expect(Math.max(got.left.x, got.right.x) * 1280).toBeGreaterThan(630);
  });
});
