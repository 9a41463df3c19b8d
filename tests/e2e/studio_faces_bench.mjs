// Measures in Chromium against the built page: one frame of a stretched face picture (a 30 x 30
// grid) on the 720 x 720 stage, with soft edges off and on, against one video-mode face
// landmarker call on the astronaut picture measured in the same run.
// Run by `./dev bench` after the pages are built and the models made.
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { startPageBench } from "./harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const astronaut = readFileSync(resolve(here, "../../build/test-media/astronaut.png")).toString("base64");

// The built pages on their own: nothing here asks the program.
const bench = await startPageBench({ tag: "studio-faces-bench" });
try {
  const page = await bench.browser.newPage();
  await page.addInitScript(() => {
    window.__QVCAM_ENV = { test: true };
  });
  await page.goto(`http://localhost:${bench.port}/studio/studio.html`);
  await page.waitForFunction(() => window.__qvStudio?.stretch);
  const result = await page.evaluate(async (b64) => {
    const { face, stretch } = window.__qvStudio;
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    // A face filter picture: a 600 x 700 cartoon face with eye and mouth holes.
    const pic = document.createElement("canvas");
    pic.width = 600;
    pic.height = 700;
    // Software canvases, as the stretch drawing uses them (the GPU path through llvmpipe is far slower).
    const g = pic.getContext("2d", { willReadFrequently: true });
    g.fillStyle = "#7ed957";
    g.beginPath();
    g.ellipse(300, 350, 280, 340, 0, 0, Math.PI * 2);
    g.fill();
    g.globalCompositeOperation = "destination-out";
    for (const [x, y, r] of [[200, 300, 40], [400, 300, 40], [300, 520, 60]]) {
      g.beginPath();
      g.arc(x, y, r, 0, Math.PI * 2);
      g.fill();
    }
    const marks = { eL: [200, 300], eR: [400, 300], M: [300, 520], rE: 0.2, rM: 0.3 };
    const stage = document.createElement("canvas");
    stage.width = stage.height = 720;
    stage.getContext("2d", { willReadFrequently: true });
    const off = [];
    const on = [];
    for (let run = 0; run < 15; run++) {
      off.push(stretch.frame(stage, pic, marks, 0));
      on.push(stretch.frame(stage, pic, marks, 35));
    }
    const blob = new Blob([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], { type: "image/png" });
    const img = new Image();
    img.src = URL.createObjectURL(blob);
    await img.decode();
    const video = [];
    for (let run = 0; run < 15; run++) video.push(await face.videoCall(img));
    video.splice(0, 3); // the first calls warm the tracker up
    return { off: median(off), on: median(on), video: median(video) };
  }, astronaut);
  console.log("studio faces (Chromium headless, built page)");
  console.log(`  stretched face, 30x30 grid on the 720x720 stage: soft edges off ${result.off.toFixed(1)} ms, on ${result.on.toFixed(1)} ms`);
  console.log(`  one video-mode face landmarker call: ${result.video.toFixed(1)} ms; ratio ${(result.off / result.video).toFixed(2)}x (off), ${(result.on / result.video).toFixed(2)}x (on)`);
} finally {
  await bench.close();
}
