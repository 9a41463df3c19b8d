import { readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./chromium.mjs";
import { serveBuiltPage } from "./built_pages.mjs";

// Records the face and pose landmarks MediaPipe finds in the astronaut picture (as it stands,
// turned by 0.15 rad, and mirrored) into the page tests' fixture:
//   node tests/e2e/record_face.mjs <output.json>

const here = dirname(fileURLToPath(import.meta.url));
const PICTURE = resolve(here, "../../build/test-media/astronaut.png");
const VISION = resolve(here, "../../pages/node_modules/@mediapipe/tasks-vision/vision_bundle.mjs");
const out = process.argv[2];

const server = createServer((req, res) => {
  const path = new URL(req.url ?? "/", "http://x").pathname;
  if (path === "/test/astronaut.png") return void res.writeHead(200, { "content-type": "image/png" }).end(readFileSync(PICTURE));
  if (path === "/test/vision.mjs") return void res.writeHead(200, { "content-type": "text/javascript" }).end(readFileSync(VISION));
  if (path === "/test/") return void res.writeHead(200, { "content-type": "text/html" }).end("<!doctype html><title>record</title>");
  serveBuiltPage(req, res);
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const browser = await launchChromium();
const page = await browser.newPage();
await page.goto(`http://localhost:${server.address().port}/test/`);
const got = await page.evaluate(async () => {
  const v = await import("/test/vision.mjs");
  const files = await v.FilesetResolver.forVisionTasks("/mediapipe/wasm");
  const face = await v.FaceLandmarker.createFromOptions(files, {
    baseOptions: { modelAssetPath: "/mediapipe/face_landmarker.task", delegate: "CPU" },
    runningMode: "IMAGE",
    numFaces: 1,
  });
  const pose = await v.PoseLandmarker.createFromOptions(files, {
    baseOptions: { modelAssetPath: "/mediapipe/pose_landmarker_lite.task", delegate: "CPU" },
    runningMode: "IMAGE",
    numPoses: 1,
  });
  const img = new Image();
  img.src = "/test/astronaut.png";
  await img.decode();
  const variant = (how) => {
    const c = new OffscreenCanvas(1280, 720);
    const g = c.getContext("2d");
    g.fillStyle = "#8090a0";
    g.fillRect(0, 0, 1280, 720);
    if (how === "roll") {
      g.translate(640, 360);
      g.rotate(0.15);
      g.translate(-640, -360);
    }
    if (how === "mirror") {
      g.translate(1280, 0);
      g.scale(-1, 1);
    }
    g.drawImage(img, 0, 0);
    return c.transferToImageBitmap();
  };
  const r4 = (n) => Math.round(n * 1e5) / 1e5;
  const result = {};
  for (const how of ["plain", "roll", "mirror"]) {
    const bmp = variant(how);
    const f = face.detect(bmp);
    const p = pose.detect(bmp);
    result[how] = {
      face: (f.faceLandmarks[0] ?? []).slice(0, 468).map((q) => [r4(q.x), r4(q.y), r4(q.z)]),
      pose: (p.landmarks[0] ?? []).map((q) => [r4(q.x), r4(q.y), r4(q.z), r4(q.visibility ?? 0)]),
    };
  }
  return result;
});
writeFileSync(out, JSON.stringify({ width: 1280, height: 720, ...got }));
await browser.close();
server.close();
