// Measures the automatic cut-out in Chromium (EGL back-end) with MediaPipe's CPU delegate:
// for lightest, fast and balanced, a 1280x720 webcam picture to the finished matte (input,
// model, read-back, clean-up) per segmented picture and per picture; and the hand landmarker's
// detection time in its worker. One run, printed as rows. Run by `./dev bench` after the pages
// are built and `./dev setup` made the models and the astronaut clip.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startPageBench } from "./harness.mjs";

const media = join(dirname(fileURLToPath(import.meta.url)), "../../build/test-media");
if (!existsSync(join(media, "astronaut.png")) || !existsSync(join(media, "astronaut.y4m"))) {
  console.log("cut-out bench: no astronaut picture or clip (./dev setup makes them)");
  process.exit(0);
}
const picture = readFileSync(join(media, "astronaut.png"));
// The loop itself does no cut-out meanwhile: the scene's mode is "off".
const settings = { "qvcam.scene.v1": JSON.stringify({ remove: "off" }), "qvcam.fingerFix": "0" };

// The first picture of the webcam clip `./dev setup` makes of the same photo: its header line,
// "FRAME\n", then the 1280x720 I420 planes.
const clip = readFileSync(join(media, "astronaut.y4m"));
const planesAt = clip.indexOf("FRAME\n") + "FRAME\n".length;
const i420 = { type: "application/octet-stream", bytes: clip.subarray(planesAt, planesAt + (1280 * 720 * 3) / 2) };
const png = { type: "image/png", bytes: picture };
const bench = await startPageBench({ tag: "cutout-bench", host: { settings, files: { "/bench/astronaut.png": png, "/bench/astronaut.i420": i420 } } });
try {
  const page = await bench.newPage();
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.cutout);
  const r = await page.evaluate(async () => {
    const cutout = window.__qvcam.cutout;
    const { loader, matte } = cutout.deps;
    const img = new Image();
    img.src = "/bench/astronaut.png";
    await img.decode();
    // The picture as the webcam hands it over: a video frame of the astronaut clip's I420 planes.
    const planes = new Uint8Array(await (await fetch("/bench/astronaut.i420")).arrayBuffer());
    const webcam = new VideoFrame(planes, { format: "I420", codedWidth: 1280, codedHeight: 720, timestamp: 0 });
    const scene = { zoom: 1, panX: 0, panY: 0, cropBox: null, autoSmooth: 40, autoEdge: -1, autoHair: 0, backdrop: { kind: "scene", id: "whiteboard" } };
    const levels = {};
    for (const level of ["lightest", "fast", "balanced"]) {
      loader.load(level);
      for (let i = 0; i < 600 && !loader.get(level); i++) await new Promise((ok) => setTimeout(ok, 100));
      const segmenter = loader.get(level);
      matte.reset();
      // Ahead of the page's own picture loop, which feeds the same segmenter with real times.
      let t = performance.now() + 3_600_000 * (1 + Object.keys(levels).length);
      // As the cut-out runs each picture: the planes are brought in, then the matte is made.
      const step = async () => {
        await matte.bringIn(webcam, level);
        matte.update(webcam, scene, segmenter, level, (t += 33), false);
      };
      for (let i = 0; i < 15; i++) await step();
      const sum = { input: 0, model: 0, readback: 0, cleanup: 0, whole: 0, runs: 0, pictures: 0 };
      for (let i = 0; i < 90; i++) {
        await step();
        sum.pictures += 1;
        if (matte.lastMs === 0) continue;
        sum.runs += 1;
        for (const k of ["input", "model", "readback", "cleanup"]) sum[k] += matte.steps[k];
        sum.whole += matte.lastMs;
      }
      levels[level] = { ...sum, runsOn: matte.runsOn };
    }
    // Hand detection in its worker, on 320-wide pictures.
    const workers = window.__qvcam.handWorkers;
    const hw = new workers.constructor(workers.deps).take();
    const until = performance.now() + 60_000;
    while (!hw.ready && !hw.failed && performance.now() < until) await new Promise((ok) => setTimeout(ok, 100));
    const times = [];
    for (let id = 1; id <= 40 && hw.ready; id++) {
      const bitmap = await createImageBitmap(img, { resizeWidth: 320, resizeHeight: 180 });
      const answer = new Promise((ok) => {
        const off = hw.on((d) => {
          if (d.id === id) {
            off();
            ok(d.ms);
          }
        });
      });
      hw.worker.postMessage({ bitmap, id }, [bitmap]);
      const ms = await answer;
      if (id > 10) times.push(ms);
    }
    hw.end();
    return { levels, hand: times.length ? times.reduce((a, b) => a + b, 0) / times.length : NaN, handFailed: hw.failed };
  });
  const row = (name, v, extra = "") => console.log(`${name.padEnd(52)} ${v.toFixed(2).padStart(8)} ${extra}`);
  console.log("automatic cut-out (Chromium, MediaPipe CPU delegate, 1280x720 webcam picture to matte)");
  for (const [level, s] of Object.entries(r.levels)) {
    const per = (v) => v / s.runs;
    row(`${level}: input, ms`, per(s.input));
    row(`${level}: model, ms`, per(s.model));
    row(`${level}: read-back, ms`, per(s.readback));
    row(`${level}: clean-up, ms`, per(s.cleanup));
    row(`${level}: segmented picture, ms`, per(s.whole), `(${s.runsOn})`);
    const perPicture = s.whole / s.pictures;
    row(`${level}: per picture, ms`, perPicture, level === "balanced" ? (perPicture <= 20 ? "target <= 20: ok" : "target <= 20: over") : "");
  }
  row("hand detection in the worker, ms", r.hand, r.handFailed ? `(failed: ${r.handFailed})` : "");
} finally {
  await bench.close();
}
