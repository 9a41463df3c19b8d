// Measures the studio's heavy steps in Chromium against the built page, in one run:
// "Auto remove background" (colour removal with its soft edge, specks, halo) on a 1600x1200
// picture against one getImageData plus putImageData of that canvas; the prop maker's undo
// history over 26 whole-picture steps of a 1600x1600 picture (bytes held against its fixed
// budget, steps kept, time to record one); and the background maker's redraw while a layer is
// dragged over a designer base (cached base, then the layers).
// Run by `./dev bench` after the pages are built.
import { startPageBench } from "./harness.mjs";

// The built pages on their own: nothing here asks the program.
const bench = await startPageBench({ tag: "studio-bench" });
try {
  const page = await bench.browser.newPage();
  await page.addInitScript(() => {
    window.__QVCAM_ENV = { test: true };
  });
  await page.goto(`http://localhost:${bench.port}/studio/studio.html`);
  await page.waitForFunction(() => window.__qvStudio);
  const result = await page.evaluate(() => {
    const { pixels, background } = window.__qvStudio;
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    // A toy on a slightly noisy plain background, as a phone photo gives it.
    const c = document.createElement("canvas");
    c.width = 1600;
    c.height = 1200;
    const g = c.getContext("2d", { willReadFrequently: true });
    g.fillStyle = "#f4f4f0";
    g.fillRect(0, 0, 1600, 1200);
    g.fillStyle = "#c8202a";
    g.beginPath();
    g.arc(800, 600, 380, 0, Math.PI * 2);
    g.fill();
    const base = g.getImageData(0, 0, 1600, 1200);
    for (let i = 0; i < base.data.length; i += 4) base.data[i] = Math.min(255, base.data[i] + ((i * 7919) % 9));
    g.putImageData(base, 0, 0);

    const plain = [];
    const auto = [];
    for (let run = 0; run < 7; run++) {
      let t = performance.now();
      const copy = g.getImageData(0, 0, 1600, 1200);
      g.putImageData(copy, 0, 0);
      plain.push(performance.now() - t);
      t = performance.now();
      const img = g.getImageData(0, 0, 1600, 1200);
      const p = { width: 1600, height: 1200, data: img.data };
      const ref = pixels.edgeColour(p);
      pixels.floodRemove(p, ref, 40, pixels.borderPixels(1600, 1200), true);
      pixels.removeSpecks(p);
      pixels.removeHalo(p);
      g.putImageData(img, 0, 0);
      auto.push(performance.now() - t);
      g.putImageData(base, 0, 0);
    }

    // Undo at the largest picture: every step changes the whole picture, the worst case.
    const { PropWork, UNDO_BUDGET } = window.__qvStudio.prop;
    const big = document.createElement("canvas");
    big.width = big.height = 1600;
    const bg = big.getContext("2d");
    bg.drawImage(c, 0, 0, 1600, 1600);
    const work = new PropWork();
    work.load(big);
    let undoBytes = 0;
    const record = [];
    for (let step = 1; step <= 26; step++) {
      const t = performance.now();
      if (step % 5 === 0) work.turn(90);
      else
        work.edit((p) => {
          for (let i = 3; i < p.data.length; i += 4) p.data[i] = 255 - step;
        });
      record.push(performance.now() - t);
      undoBytes = Math.max(undoBytes, work.undoBytes);
    }
    let undos = 0;
    while (work.undo()) undos += 1;
    const undo = { bytes: undoBytes, budget: UNDO_BUDGET, steps: undos, record: median(record) };

    const stage = document.createElement("canvas");
    stage.width = 1280;
    stage.height = 720;
    const sg = stage.getContext("2d");
    const cached = background.renderBase({ type: "template", id: "confetti-party" });
    const layers = [background.newText({ text: "Happy Birthday!" }), background.newText({ text: "Class 3B\nWell done", y: 400 })];
    const redraw = [];
    for (let frame = 0; frame < 60; frame++) {
      layers[1].x = 300 + frame * 10; // the dragged layer
      const t = performance.now();
      sg.drawImage(cached, 0, 0);
      for (const l of layers) background.drawLayer(sg, l, 1);
      sg.getImageData(0, 0, 1, 1); // wait for the drawing to land
      redraw.push(performance.now() - t);
    }
    return { auto: median(auto), plain: median(plain), undo, redraw: median(redraw), redrawWorst: Math.max(...redraw) };
  });
  console.log("studio (Chromium headless, built page)");
  console.log(`  auto remove background, 1600x1200: ${result.auto.toFixed(1)} ms; getImageData + putImageData: ${result.plain.toFixed(1)} ms; ratio ${(result.auto / result.plain).toFixed(1)}x`);
  const mb = (n) => (n / 1024 / 1024).toFixed(1);
  console.log(
    `  prop maker undo, 26 whole-picture steps at 1600x1600: at most ${mb(result.undo.bytes)} MB held (budget ${mb(result.undo.budget)} MB), ${result.undo.steps} steps kept to undo, ${result.undo.record.toFixed(1)} ms a step (median, the step's own work included)`,
  );
  console.log(`  background maker redraw while dragging a text layer over a design: median ${result.redraw.toFixed(1)} ms, worst ${result.redrawWorst.toFixed(1)} ms`);
} finally {
  await bench.close();
}
