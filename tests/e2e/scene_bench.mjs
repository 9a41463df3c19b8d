// Measures the composed scene in Chromium (EGL back-end): composing times per picture for the
// plain picture, the bench scene (blurred backdrop) with the room blurred at half size and, beside
// it, at full size, and the green screen; the loop's whole time per picture
// (draw, NV12 conversion, read-back); and, with a fake webcam feeding the real page, the pictures
// a second that reach the frame scheme and the browser's CPU use. One run, printed as rows.
// Run by `./dev bench` after the pages are built.
import { ownChromiumPids, treeCpuSeconds } from "./chromium.mjs";
import { movingClip, startPageBench } from "./harness.mjs";

const bench = await startPageBench({ tag: "scene-bench", clip: movingClip, host: { answers: { camera_demand: { watching: true } } } });

/** CPU seconds of the browser and every process below it. */
const cpuSeconds = () => treeCpuSeconds(ownChromiumPids());

try {
  const page = await bench.newPage();
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.Compositor && window.__qvcam?.frame && window.__qvcam?.loop);

  // Things the scenes share: three props (own-origin PNGs made in the page), a stroke, a matte.
  await page.evaluate(async () => {
    const pics = [];
    for (const colour of ["#ef4444", "#22c55e", "#3b82f6"]) {
      const c = new OffscreenCanvas(256, 256);
      const x = c.getContext("2d");
      x.fillStyle = colour;
      x.beginPath();
      x.arc(128, 128, 110, 0, Math.PI * 2);
      x.fill();
      pics.push(URL.createObjectURL(await c.convertToBlob({ type: "image/png" })));
    }
    const matte = new OffscreenCanvas(256, 144);
    const m = matte.getContext("2d");
    m.fillStyle = "#000";
    m.beginPath();
    m.ellipse(128, 90, 50, 70, 0, 0, Math.PI * 2);
    m.fill();
    window.__bench = { pics, matte: { canvas: matte } };
  });

  const scenes = await page.evaluate(() => {
    const { pics } = window.__bench;
    const base = window.__qvcam.frame.state.scene;
    const plain = { ...base, remove: "off", props: [], paths: [], banner: { ...base.banner, enabled: false }, clock: { ...base.clock, kind: "off" } };
    const bench = {
      ...plain,
      remove: "auto",
      backdrop: { kind: "blur" },
      props: pics.map((src, i) => ({ id: `p${i}`, src, x: 250 + 390 * i, y: 200, scale: 1.2 })),
      paths: [{ points: [{ x: 100, y: 600 }, { x: 400, y: 520 }, { x: 700, y: 610 }, { x: 1000, y: 500 }], color: "#ef4444", width: 6 }],
      banner: { ...base.banner, enabled: true, text: "Maths at ten" },
      clock: { ...base.clock, kind: "clock", spot: "tr" },
    };
    const green = { ...plain, remove: "green", chromaMode: "classic" };
    return { plain, bench, green };
  });

  const r = await page.evaluate(async (scenes) => {
    const { Compositor } = window.__qvcam;
    const { matte, pics } = window.__bench;
    const comp = new Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin });
    // As the loop hands pictures over: the compositor converts its own picture.
    const converter = comp.converter;
    // The webcam picture as the webcam hands it over: I420 planes.
    const w = 1280;
    const h = 720;
    const planes = new Uint8Array((w * h * 3) / 2);
    const frames = [];
    for (let f = 0; f < 8; f++) {
      for (let i = 0; i < w * h; i++) planes[i] = 16 + (((i % w) + f * 30) % 220);
      planes.fill(110, w * h, (w * h * 5) / 4);
      planes.fill(150, (w * h * 5) / 4);
      frames.push(new VideoFrame(planes, { format: "I420", codedWidth: w, codedHeight: h, timestamp: f }));
    }
    for (let i = 0; i < 100 && !pics.every((p) => comp.image(p)); i++) await new Promise((r) => setTimeout(r, 20));
    const rounds = 30;
    const run = async (scene, useMatte) => {
      let n = 0;
      // As the loop draws: the webcam picture's planes are copied out first.
      const draw = async () => {
        const frame = frames[n++ % frames.length];
        await comp.bringIn(frame);
        comp.draw(frame, scene, useMatte ? matte : null, null, null);
      };
      for (let i = 0; i < 10; i++) {
        await draw();
        converter.convert(comp.canvas, 1280, 720);
      }
      let drawMs = 0;
      const t0 = performance.now();
      for (let i = 0; i < rounds; i++) {
        const d0 = performance.now();
        await draw();
        drawMs += performance.now() - d0;
        converter.convert(comp.canvas, 1280, 720);
      }
      return { drawMs: drawMs / rounds, loopMs: (performance.now() - t0) / rounds };
    };
    // The scenes take turns, five times; each row is the median turn, so a burst of load on
    // a shared machine does not land on one scene only.
    const turns = { plain: [], bench: [], benchFull: [], green: [] };
    for (let t = 0; t < 5; t++) {
      turns.plain.push(await run(scenes.plain, false));
      turns.bench.push(await run(scenes.bench, true));
      // The room without the teacher blurred at full size instead of half, for comparison.
      comp.roomBlurDivisor = 1;
      turns.benchFull.push(await run(scenes.bench, true));
      comp.roomBlurDivisor = 2;
      turns.green.push(await run(scenes.green, false));
    }
    const median = (list) => {
      const by = (k) => list.map((x) => x[k]).sort((a, b) => a - b)[list.length >> 1];
      return { drawMs: by("drawMs"), loopMs: by("loopMs") };
    };
    const plain = median(turns.plain);
    const bench = median(turns.bench);
    const benchFull = median(turns.benchFull);
    const green = median(turns.green);
    let convertMs = 0;
    for (let i = 0; i < rounds; i++) {
      const t = performance.now();
      converter.convert(comp.canvas, 1280, 720);
      convertMs += performance.now() - t;
    }
    frames.forEach((f) => f.close());
    const gl = converter.gl;
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    return { plain, bench, benchFull, green, convertMs: convertMs / rounds, renderer: String(gl.getParameter(info ? info.UNMASKED_RENDERER_WEBGL : gl.RENDERER)) };
  }, scenes);

  /** Pictures a second reaching the frame scheme and CPU use, over 6 s, with this scene in the live page. */
  async function live(scene, withMatte) {
    await page.evaluate(
      ({ scene, withMatte }) => {
        const q = window.__qvcam;
        q.loop.deps.cutOut = withMatte ? () => window.__bench.matte : undefined;
        q.frame.updateScene(() => scene);
      },
      { scene, withMatte },
    );
    await new Promise((r) => setTimeout(r, 2000));
    const p0 = bench.frames();
    const c0 = cpuSeconds();
    const t0 = Date.now();
    await new Promise((r) => setTimeout(r, 6000));
    const s = (Date.now() - t0) / 1000;
    return { pps: (bench.frames() - p0) / s, cpu: ((cpuSeconds() - c0) / s) * 100 };
  }
  await page.waitForFunction(() => window.__qvcam.frame.state.webcam.stream !== null, null, { timeout: 30_000 });
  const livePlain = await live(scenes.plain, false);
  const liveBench = await live(scenes.bench, true);

  const row = (name, v, extra = "") => console.log(`${name.padEnd(44)} ${v.toFixed(2).padStart(8)} ${extra}`);
  console.log(`composed scene (Chromium, ${r.renderer})`);
  row("(a) plain picture: draw calls, ms", r.plain.drawMs);
  row("(b) bench scene, room blur at half: draw, ms", r.bench.drawMs);
  row("(b') bench scene, room blur at full: draw, ms", r.benchFull.drawMs);
  row("(c) green screen classic, sharp: draw, ms", r.green.drawMs);
  row("NV12 conversion and read-back, ms", r.convertMs);
  row("loop per picture (a): draw+NV12+read-back, ms", r.plain.loopMs);
  row("loop per picture (b), ms", r.bench.loopMs);
  row("loop per picture (b'), ms", r.benchFull.loopMs);
  row("room blur at full size, more per picture, ms", r.benchFull.loopMs - r.bench.loopMs);
  row("loop per picture (c), ms", r.green.loopMs);
  row("compose (b) - (a), ms", r.bench.loopMs - r.plain.loopMs);
  const ratio = (r.bench.loopMs - r.plain.loopMs) / r.plain.loopMs;
  row("ratio ((b) - (a)) / loop (a), target <= 0.25", ratio, ratio <= 0.25 ? "ok" : "over target");
  row("live page, plain: pictures a second", livePlain.pps, `CPU ${livePlain.cpu.toFixed(0)} %`);
  row("live page, bench scene: pictures a second", liveBench.pps, `CPU ${liveBench.cpu.toFixed(0)} %`);
} finally {
  await bench.close();
}
