// Measures the effect layers in Chromium: ms per picture for rain and for the fireworks show at
// the camera's 30 pictures a second, and whether the show halved its particle budget. One run,
// printed as rows. Run by `./dev bench` after the pages are built.
import { startPageBench } from "./harness.mjs";

const bench = await startPageBench({ tag: "effects-bench" });
try {
  const page = await bench.newPage();
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.EffectLayer);
  const rows = await page.evaluate(async () => {
    const pictures = new Map();
    const load = (src) =>
      new Promise((done) => {
        const img = new Image();
        img.onload = () => done(pictures.set(src, img));
        img.onerror = () => done(null);
        img.src = src;
      });
    await Promise.all(
      ["/effects/fireworks-confetti.png", ...[1, 2, 3].map((n) => `/effects/fireworks-burst-sheet-${n}.png`), ...[1, 2, 3, 4, 5].map((n) => `/effects/leaf-${n}.webp`)].map(load),
    );
    const imageOf = (src) => pictures.get(src) ?? null;
    // The page's own start (models, workers) settles first.
    await new Promise((r) => setTimeout(r, 5000));
    const out = [];
    for (const effect of ["fireworks", "rain"]) {
      const layer = new window.__qvcam.EffectLayer();
      const c = new OffscreenCanvas(1280, 720).getContext("2d");
      const times = [];
      let most = 0;
      // 12 s at the camera's pace, so the show has launched rockets, bursts and a finale.
      for (let i = 0; i < 360; i++) {
        await new Promise((r) => setTimeout(r, 33));
        const start = performance.now();
        c.clearRect(0, 0, 1280, 720);
        layer.draw(c, [effect], start, imageOf);
        c.getImageData(0, 0, 1, 1); // waits for the drawing, as the upload to the picture does
        times.push(performance.now() - start);
        if (layer.fireworks) most = Math.max(most, layer.fireworks.particles);
      }
      times.sort((a, b) => a - b);
      const mean = times.reduce((a, b) => a + b, 0) / times.length;
      out.push({ effect, mean, p95: times[Math.floor(times.length * 0.95)], halvings: layer.fireworks?.halvings ?? 0, most });
    }
    return out;
  });
  // The effects that change the composed picture run in the compositor's graphics context: the
  // whole drawing of one picture with each, against the same picture without effects.
  await page.waitForFunction(() => window.__qvcam?.effectHooks && window.__qvcam?.frame);
  const composed = await page.evaluate(async () => {
    const q = window.__qvcam;
    const cam = new OffscreenCanvas(1280, 720);
    const cc = cam.getContext("2d");
    const g = cc.createLinearGradient(0, 0, 1280, 720);
    g.addColorStop(0, "#c0392b");
    g.addColorStop(1, "#2980b9");
    cc.fillStyle = g;
    cc.fillRect(0, 0, 1280, 720);
    const out = [];
    for (const list of [[], ["bw"], ["underwater"], ["mirror"], ["underwater", "bw", "mirror"]]) {
      const fx = q.effectHooks(() => null);
      const comp = new q.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, hooks: { keepEffects: fx.keepEffects, pictureEffects: fx.pictureEffects } });
      const s = q.frame.state.scene;
      const scene = { ...s, remove: "off", props: [], paths: [], effects: list, banner: { ...s.banner, enabled: false }, clock: { ...s.clock, kind: "off" } };
      const times = [];
      for (let i = 0; i < 150; i++) {
        await new Promise((r) => setTimeout(r, 33));
        const start = performance.now();
        comp.draw(cam, scene, null, null, null);
        comp.converter.convert(comp.canvas, 1280, 720); // the hand-over's read-back, as the loop does
        times.push(performance.now() - start);
      }
      times.sort((a, b) => a - b);
      out.push({ list: list.join("+") || "none", mean: times.reduce((a, b) => a + b, 0) / times.length, p95: times[Math.floor(times.length * 0.95)] });
    }
    return out;
  });
  const none = composed[0].mean;
  for (const r of composed.slice(1)) {
    console.log(`effects on the composed picture ${r.list.padEnd(22)} ms per picture: mean ${r.mean.toFixed(2)}  p95 ${r.p95.toFixed(2)}  (drawing and read-back; ${none.toFixed(2)} without effects)`);
  }
  for (const r of rows) {
    const extra = r.effect === "fireworks" ? `  budget halved: ${r.halvings > 0 ? `yes (${r.halvings} time(s))` : "no"}  most particles: ${r.most}` : "";
    console.log(`effects ${r.effect.padEnd(10)} ms per picture: mean ${r.mean.toFixed(2)}  p95 ${r.p95.toFixed(2)}${extra}`);
  }
} finally {
  await bench.close();
}
