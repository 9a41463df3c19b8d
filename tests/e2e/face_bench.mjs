// Measures face tracking and the face layers in Chromium (EGL back-end) with MediaPipe's CPU
// delegate: the face and pose landmarkers per call and per picture of a 30-a-second webcam at
// their 80 and 100 ms paces, and the compositor's drawing with a mask and with look better per
// picture. One run, printed as rows. Run by `./dev bench` after the pages are built and
// `./dev setup` made the models and the astronaut clip.
import { existsSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startPageBench } from "./harness.mjs";

const media = join(dirname(fileURLToPath(import.meta.url)), "../../build/test-media");
if (!existsSync(join(media, "astronaut.png"))) {
  console.log("face bench: no astronaut picture (./dev setup makes it)");
  process.exit(0);
}
const picture = readFileSync(join(media, "astronaut.png"));
const settings = { "qvcam.scene.v1": JSON.stringify({ remove: "off" }), "qvcam.fingerFix": "0" };

// The astronaut stands in for the webcam and for a mask picture.
const png = { type: "image/png", bytes: picture };
const bench = await startPageBench({
  tag: "face-bench",
  host: { settings, files: { "/bench/astronaut.png": png, "/props/official/masks%20fun%20faces/mask%20alien.webp": png } },
});
try {
  const page = await bench.newPage();
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.tracking && window.__qvcam?.Masks);
  const r = await page.evaluate(async () => {
    const q = window.__qvcam;
    const tracking = q.tracking;
    const img = new Image();
    img.src = "/bench/astronaut.png";
    await img.decode();
    const webcam = Object.assign(new OffscreenCanvas(1280, 720), { displayWidth: 1280, displayHeight: 720 });
    webcam.getContext("2d").drawImage(img, 0, 0);
    const face = await tracking.faceSlot.start();
    const pose = await tracking.poseSlot.start();
    const mean = (a) => (a.length ? a.reduce((x, y) => x + y, 0) / a.length : NaN);
    // Ahead of the page's own loop, which feeds the same landmarkers with real times.
    let t = performance.now() + 3_600_000;
    const perCall = (slot) => {
      const times = [];
      for (let i = 0; i < 45; i++) {
        const t0 = performance.now();
        slot.detect(webcam, (t += 33));
        if (i >= 5) times.push(performance.now() - t0);
      }
      return mean(times);
    };
    const faceCall = face ? perCall(tracking.faceSlot) : NaN;
    const poseCall = pose ? perCall(tracking.poseSlot) : NaN;
    // Per picture: 90 webcam pictures 33.3 ms apart through the tracking's own paces.
    const base = { ...q.frame.state.scene, remove: "off", mirror: false, effects: [], props: [] };
    const hat = { id: "hat", src: "/pictures/hat.png", x: 0, y: 0, scale: 1.4, fit: 1.4, faceTrack: true, faceOffsetY: -0.55 };
    const parrot = { id: "parrot", src: "/pictures/parrot.png", x: 0, y: 0, scale: 0.55, shoulder: "right" };
    const perPicture = (scene, needs) => {
      let spent = 0;
      for (let i = 0; i < 90; i++) {
        const t0 = performance.now();
        tracking.picture(webcam, scene, needs, (t += 33.3));
        spent += performance.now() - t0;
      }
      return spent / 90;
    };
    const facePicture = perPicture({ ...base, props: [hat] }, { face: true, shoulders: false, presenceCheck: false });
    const posePicture = perPicture({ ...base, props: [parrot] }, { face: false, shoulders: true, presenceCheck: false });
    // The face record of the astronaut, for the layers.
    tracking.picture(webcam, { ...base, props: [hat] }, { face: true, shoulders: false, presenceCheck: false }, (t += 1000));
    const record = tracking.face;

    // Drawing with and without a mask, and with look better at 80 %, each with its own compositor.
    const drawn = async (hooks, scene, lookBetter) => {
      let comp = null;
      const masks = new q.Masks({ image: (s) => comp.image(s), fetchJson: async () => null });
      const all = { maskLayer: (p, pic, f, now) => masks.layer(p, pic, f, now), ...hooks(q) };
      comp = new q.Compositor({ env: { contentBase: "", greenTest: "none" }, origin: location.origin, hooks: all });
      comp.lookBetter = lookBetter;
      const sync = new OffscreenCanvas(1, 1).getContext("2d", { willReadFrequently: true });
      for (const p of scene.props) for (let i = 0; i < 100 && !comp.image(p.src); i++) await new Promise((ok) => setTimeout(ok, 30));
      const times = [];
      for (let i = 0; i < 50; i++) {
        const t0 = performance.now();
        comp.draw(webcam, scene, null, record, null);
        sync.drawImage(comp.canvas, 0, 0, 1, 1);
        sync.getImageData(0, 0, 1, 1);
        if (i >= 10) times.push(performance.now() - t0);
      }
      return { ms: mean(times), note: comp.keyNote };
    };
    const mask = { id: "mask", src: "/props/official/masks%20fun%20faces/mask%20alien.png", x: 0, y: 0, scale: 1.83, fit: 1.83, faceTrack: true, faceOffsetY: 0.1 };
    const plain = await drawn(() => ({}), base, 0);
    const withMask = await drawn(() => ({}), { ...base, props: [mask] }, 0);
    const look = new q.LookBetter();
    const withLook = await drawn(() => ({ lookBetter: (gpu, f, amount) => look.apply(gpu, f, amount) }), base, 0.8);
    return { faceCall, poseCall, facePicture, posePicture, hasFace: !!record, plain, withMask, withLook, lookMs: look.ms };
  });
  const row = (name, v, extra = "") => console.log(`${name.padEnd(52)} ${Number(v).toFixed(2).padStart(8)} ${extra}`);
  console.log("face tracking and face layers (Chromium, MediaPipe CPU delegate, 1280x720 webcam picture)");
  row("face landmarker per call, ms", r.faceCall, r.hasFace ? "" : "(no face found)");
  row("face tracking per picture (every 80 ms), ms", r.facePicture);
  row("pose landmarker per call, ms", r.poseCall);
  row("shoulder tracking per picture (every 100 ms), ms", r.posePicture);
  row("drawing without face layers, ms per picture", r.plain.ms);
  row("drawing with a mask, ms per picture", r.withMask.ms, `(mask ${(r.withMask.ms - r.plain.ms).toFixed(2)} ms)`);
  row("drawing with look better at 80 %, ms per picture", r.withLook.ms, r.withLook.note ? `(${r.withLook.note})` : `(look better ${(r.withLook.ms - r.plain.ms).toFixed(2)} ms, its passes ${r.lookMs.toFixed(2)} ms)`);
} finally {
  await bench.close();
}
