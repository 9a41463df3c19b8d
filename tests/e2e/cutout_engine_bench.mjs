// Measures the native cut-out engine as the camera page uses it: one Chromium page posts Debian's
// astronaut photo at the model's input size (256x256 RGBA) to the cut-out scheme again and again.
// Reports the engine's own figures (prep_ms + model_ms, processor engine, balanced model) and the
// page's round trip (picture posted until the mask is read), as medians; and in the same page the
// page's own balanced segmenter (MediaPipe, CPU delegate) on the same picture, and the ratio.
// Run by `./dev bench` after the pages and the program are built.
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeWebcamArgs, launchChromium } from "./chromium.mjs";
import { startHeadless } from "./harness.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const ASTRONAUT = "/usr/lib/python3/dist-packages/imageio/resources/images/astronaut.png";
const CLIP = join(repo, "build/test-media/astronaut.y4m");
const WARM_UP = 5;
const RUNS = 60;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};

const p = await startHeadless(program, { windows11: false, channel: false });
let browser = null;
try {
  const envText = await p.envScript();
  const { port, invoke } = p;
  // The camera page cutting out automatically, so its own segmenter loader is there to measure.
  await invoke("set_up");
  const scene = { remove: "auto", backdrop: { kind: "scene", id: "whiteboard" } };
  await invoke("settings_save", { values: { "qvcam.scene.v1": JSON.stringify(scene), "qvcam.fingerFix": "0" } });
  browser = await launchChromium(fakeWebcamArgs(CLIP));
  const page = await browser.newPage();
  // The automation mode: the page's internals on the window and MediaPipe on the CPU delegate.
  await page.addInitScript(`${envText}\nwindow.__QVCAM_ENV.test = true;`);
  await page.goto(`http://localhost:${port}/`);
  const png = readFileSync(ASTRONAUT).toString("base64");
  const runs = await page.evaluate(
    async ({ port, png, total }) => {
      const blob = new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" });
      const canvas = new OffscreenCanvas(256, 256);
      const g = canvas.getContext("2d");
      g.drawImage(await createImageBitmap(blob), 0, 0, 256, 256);
      const pixels = g.getImageData(0, 0, 256, 256).data;
      const args = {
        picture: { format: "RGBA", width: 256, height: 256, planes: [[0, 1024]] },
        model: "balanced",
        device: "cpu",
      };
      const header = encodeURIComponent(JSON.stringify(args));
      const out = [];
      for (let i = 0; i < total; i++) {
        const body = new Uint8Array(pixels); // the page's client copies the frame into its own array
        const start = performance.now();
        const res = await fetch(`http://qvcutout.localhost:${port}/run`, {
          method: "POST",
          headers: { "Qvcam-Cutout": header },
          body,
        });
        if (res.status !== 200) throw new Error(`cut-out answered ${res.status}: ${await res.text()}`);
        const mask = new Float32Array(await res.arrayBuffer());
        const roundTrip = performance.now() - start;
        const result = JSON.parse(res.headers.get("Qvcam-Cutout-Result"));
        if (mask.length !== 65536) throw new Error(`mask of ${mask.length} values`);
        out.push({ prep: result.prep_ms, model: result.model_ms, roundTrip });
      }
      return out;
    },
    { port, png, total: WARM_UP + RUNS },
  );
  await page.waitForFunction(() => window.__qvcam?.cutout, null, { timeout: 120_000 });
  const inPageRuns = await page.evaluate(
    async ({ png, total }) => {
      const blob = new Blob([Uint8Array.from(atob(png), (c) => c.charCodeAt(0))], { type: "image/png" });
      const canvas = new OffscreenCanvas(256, 256);
      canvas.getContext("2d").drawImage(await createImageBitmap(blob), 0, 0, 256, 256);
      const loader = window.__qvcam.cutout.deps.loader;
      loader.load("balanced");
      for (let i = 0; i < 1200 && !loader.get("balanced"); i++) await new Promise((r) => setTimeout(r, 100));
      const segmenter = loader.get("balanced");
      if (!segmenter) throw new Error("the page's balanced segmenter did not load");
      const out = [];
      for (let i = 0; i < total; i++) {
        const start = performance.now();
        const result = segmenter.segmentForVideo(canvas, start + i);
        const mask = result.confidenceMasks[0].getAsFloat32Array();
        out.push(performance.now() - start);
        result.close();
        if (mask.length !== 65536) throw new Error(`in-page mask of ${mask.length} values`);
      }
      return out;
    },
    { png, total: WARM_UP + RUNS },
  );
  const measured = runs.slice(WARM_UP);
  const prep = median(measured.map((r) => r.prep));
  const model = median(measured.map((r) => r.model));
  const engine = median(measured.map((r) => r.prep + r.model));
  const roundTrip = median(measured.map((r) => r.roundTrip));
  console.log(`native cut-out, balanced model on the processor, 256x256 picture (median of ${RUNS}):`);
  console.log(`  prep_ms ${prep.toFixed(2)}  model_ms ${model.toFixed(2)}  prep + model ${engine.toFixed(2)} ms (target 5 ms)`);
  console.log(`  posted round trip from the page ${roundTrip.toFixed(2)} ms`);
  const inPage = median(inPageRuns.slice(WARM_UP));
  console.log(
    `  in-page balanced segmenter (CPU delegate, mask read back) ${inPage.toFixed(2)} ms; native prep + model ${engine.toFixed(2)} ms; ` +
      `in-page / native ${(inPage / engine).toFixed(2)}x (target: native below the in-page figure)`,
  );
} finally {
  await browser?.close();
  await p.stop({ graceMs: 0 });
}
