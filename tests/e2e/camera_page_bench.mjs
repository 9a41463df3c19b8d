// Measures the camera page's picture conversion in Chromium: NV12 conversions a second and
// their cost against a plain read-back of the same 1,382,400 bytes, measured in one run.
// Run by `./dev bench` after the pages are built.
import { webglRenderer } from "./chromium.mjs";
import { startPageBench } from "./harness.mjs";

// The built pages on their own: nothing here asks the program.
const bench = await startPageBench({ tag: "camera-page-bench" });
try {
  const page = await bench.browser.newPage();
  await page.addInitScript(() => (window.__QVCAM_ENV = { test: true, page: "app" }));
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.Nv12Converter);
  const renderer = await webglRenderer(page);
  const r = await page.evaluate(() => {
    const rounds = 60;
    const converter = new window.__qvcam.Nv12Converter();
    const picture = new OffscreenCanvas(1280, 720);
    const c = picture.getContext("2d");
    const gradient = c.createLinearGradient(0, 0, 1280, 720);
    gradient.addColorStop(0, "#ef4444");
    gradient.addColorStop(1, "#0ea5e9");
    c.fillStyle = gradient;
    c.fillRect(0, 0, 1280, 720);
    const time = (fn) => {
      for (let i = 0; i < 5; i++) fn();
      const t0 = performance.now();
      for (let i = 0; i < rounds; i++) fn();
      return (performance.now() - t0) / rounds;
    };
    const upload = [];
    const read = [];
    const convertMs = time(() => {
      converter.convert(picture, 1280, 720);
      upload.push(converter.lastUploadMs);
      read.push(converter.lastReadMs);
    });
    const last = (a) => a.slice(-rounds).reduce((s, v) => s + v, 0) / rounds;
    const gl = converter.gl;
    const bytes = new Uint8Array(1382400);
    const readBackMs = time(() => gl.readPixels(0, 0, 320, 1080, gl.RGBA, gl.UNSIGNED_BYTE, bytes));
    const copyMs = time(() => bytes.slice());
    return { convertMs, readBackMs, copyMs, uploadMs: last(upload), readMs: last(read) };
  });
  const row = (name, ms, extra = "") => console.log(`${name.padEnd(34)} ${ms.toFixed(2).padStart(8)} ms ${extra}`);
  console.log(`camera page (Chromium headless, WebGL renderer: ${renderer})`);
  row("NV12 conversion of 1280x720", r.convertMs, `${(1000 / r.convertMs).toFixed(1)} pictures/s`);
  row("  of which upload and draw", r.uploadMs);
  row("  of which read-back", r.readMs);
  row("plain read-back of 1,382,400 bytes", r.readBackMs, `conversion/read-back ${(r.convertMs / r.readBackMs).toFixed(2)}`);
  row("plain copy of 1,382,400 bytes", r.copyMs, `conversion/copy ${(r.convertMs / r.copyMs).toFixed(1)}`);
} finally {
  await bench.close();
}
