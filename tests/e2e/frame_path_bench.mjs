// Measures the whole frame path for the plain picture (no cut-out) in one run: the headless
// program set up as the teacher sets it up,
// a frame channel made as a class app's camera component makes it, and the main page in Chromium
// fed by a fake webcam. Reports the WebGL renderer, pictures a second arriving in the channel
// against the fake webcam's 30 (and what it delivers on its own at the moment), the page's own
// conversion and hand-over times, the CPU use of the browser's process tree, and the time from
// the page handing a picture to the frame scheme until its slot in the channel is complete.
// Run by `./dev bench` after the pages and the program are built.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeWebcamArgs, launchChromium, ownChromiumPids, treeCpuSeconds, webglRenderer } from "./chromium.mjs";
import { greyClip, startHeadless } from "./harness.mjs";
import { at } from "./machine.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const MEASURE_MS = 10_000;
const WARM_UP_MS = 12_000;
const WEBCAM_FPS = 30;

/**
 * Pictures a second the fake webcam delivers to a page that only counts them, over 3 s: what the
 * machine gives the capture itself at this moment.
 */
async function webcamRate(browser, port) {
  const page = await browser.newPage();
  try {
    // Any page of the program's origin: the capture needs a secure context.
    await page.goto(`http://localhost:${port}/none`);
    return await page.evaluate(async () => {
      const stream = await navigator.mediaDevices.getUserMedia({ video: { width: 1280, height: 720 } });
      const reader = new MediaStreamTrackProcessor({ track: stream.getVideoTracks()[0] }).readable.getReader();
      (await reader.read()).value?.close();
      let count = 0;
      const started = performance.now();
      while (performance.now() - started < 3000) {
        (await reader.read()).value?.close();
        count += 1;
      }
      const rate = count / ((performance.now() - started) / 1000);
      for (const track of stream.getTracks()) track.stop();
      return rate;
    });
  } finally {
    await page.close();
  }
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

// Seen as Windows 11, with a frame channel read as a class app reads it.
const p = await startHeadless(program);
const { channel, child, root, port } = p;
let browser = null;
try {
  // "Set up camera": the setup script shipped beside the program registers the camera files.
  const setUp = await p.invoke("set_up");
  if (setUp.state !== "on") throw new Error(`set_up answered ${JSON.stringify(setUp)}:\n${p.output}`);
  // The plain picture: the webcam as it is, no cut-out (a fresh scene cuts the teacher out).
  await p.invoke("settings_save", { values: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }), "qvcam.fingerFix": "0" } });
  const envText = await p.envScript();

  const clip = join(root, "clip.y4m");
  greyClip(clip);
  browser = await launchChromium(fakeWebcamArgs(clip));
  const webcamAlone = await webcamRate(browser, port);
  const page = await browser.newPage();
  // The page's own per-second figures, as it reports them to the program.
  const pageStats = [];
  let measuring = false;
  page.on("request", (req) => {
    if (!measuring || !req.url().endsWith("/report_page_stats")) return;
    try {
      pageStats.push(JSON.parse(JSON.parse(req.postData() ?? "{}").stats).engine);
    } catch {
      // not the shape measured here
    }
  });
  // Every finished request to the frame scheme: when the page started it and when its answer came.
  await page.addInitScript(() => {
    window.__benchPosts = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name.includes("qvframe.localhost")) window.__benchPosts.push([e.startTime, e.responseEnd]);
      }
    }).observe({ type: "resource", buffered: true });
  });
  // The automation mode: MediaPipe on the CPU delegate, as every test and bench runs it here.
  await page.addInitScript(`${envText}\nwindow.__QVCAM_ENV.test = true;`);
  await page.goto(`http://localhost:${port}/`);

  const first = channel.i64(at.latest);
  const deadline = Date.now() + 40_000;
  while (channel.i64(at.latest) < first + 10n) {
    if (Date.now() > deadline) throw new Error(`no pictures reached the channel:\n${p.output}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  // The page's start-up work (models loaded and warmed, the engines measured) is not the steady rate.
  await new Promise((r) => setTimeout(r, WARM_UP_MS));

  // Both clocks count from a wall-clock origin: the page's times map onto ours (the monotonic
  // clock, as the channel's times) through it. A round trip into the busy page would be too coarse.
  const wallMinusMono = performance.timeOrigin + performance.now() - Number(process.hrtime.bigint()) / 1e6;
  const pageOrigin = await page.evaluate(() => performance.timeOrigin);
  const offset = pageOrigin - wallMinusMono;

  const renderer = await webglRenderer(page);
  const drawStats = () =>
    page.evaluate(() => ({ ...(window.__qvcamDrawStats ?? { frames: 0, draw: 0 }) }));
  const browserPids = ownChromiumPids();
  const cpuBefore = treeCpuSeconds(browserPids);
  const programCpuBefore = treeCpuSeconds([child.pid]);
  const drawBefore = await drawStats();
  // Slot times, read often enough that no slot is overwritten unseen.
  const times = new Map();
  const startedAt = Date.now();
  measuring = true;
  while (Date.now() - startedAt < MEASURE_MS) {
    for (const [seq, time] of channel.recentTimes()) times.set(seq, time);
    await new Promise((r) => setTimeout(r, 5));
  }
  measuring = false;
  const drawAfter = await drawStats();
  const seconds = (Date.now() - startedAt) / 1000;
  const cpu = browserPids.length > 0 ? (treeCpuSeconds(browserPids) - cpuBefore) / seconds : Number.NaN;
  const programCpu = (treeCpuSeconds([child.pid]) - programCpuBefore) / seconds;
  const drawn = drawAfter.frames - drawBefore.frames;
  const drawnPerSecond = drawn / seconds;
  const drawMs = drawn > 0 ? (drawAfter.draw - drawBefore.draw) / drawn : 0;
  const posts = (await page.evaluate(() => window.__benchPosts)).map(([start, end]) => [start + offset, end + offset]);

  const seen = [...times].sort((a, b) => (a[0] < b[0] ? -1 : 1));
  const [firstSeq, firstTime] = seen[0];
  const [lastSeq, lastTime] = seen[seen.length - 1];
  const fps = Number(lastSeq - firstSeq) / (Number(lastTime - firstTime) / 1e7);
  // Each picture lands while its own request is under way (the page sends one at a time); a
  // millisecond of slack for mapping the clocks.
  const slack = 1;
  const latencies = [];
  for (const [, time] of seen) {
    const t = Number(time) / 1e4;
    const post = posts.find(([start, end]) => start - slack <= t && t <= end + slack);
    if (post) latencies.push(t - post[0]);
  }
  latencies.sort((a, b) => a - b);
  const ms = (v) => (v === undefined ? "n/a" : `${v.toFixed(1)} ms`);
  const pct = (v) => `${(v * 100).toFixed(0)}%`;
  console.log(`frame path (headless program, Chromium headless, WebGL renderer: ${renderer})`);
  console.log(
    `  ${fps.toFixed(1)} pictures/s into the channel over ${(Number(lastTime - firstTime) / 1e7).toFixed(1)} s: ` +
      `${pct(fps / WEBCAM_FPS)} of the fake webcam's ${WEBCAM_FPS} (on its own it delivered ${webcamAlone.toFixed(1)} here)`,
  );
  console.log(`  the page drew ${drawnPerSecond.toFixed(1)} webcam pictures/s at ${drawMs.toFixed(1)} ms each`);
  const mean = (key) => pageStats.reduce((sum, st) => sum + (st[key] ?? 0), 0) / Math.max(1, pageStats.length);
  console.log(
    `  the page's own figures (mean of ${pageStats.length} seconds): ${mean("sentFps").toFixed(1)} sent/s; ` +
      `NV12 conversion ${mean("convertMs").toFixed(1)} ms, hand-over to the program ${mean("sendMs").toFixed(1)} ms a picture`,
  );
  console.log(`  CPU of the browser's process tree: ${pct(cpu)} of one core; of the program: ${pct(programCpu)}`);
  console.log(
    `  page-to-channel latency median ${ms(percentile(latencies, 0.5))}, p95 ${ms(percentile(latencies, 0.95))} ` +
      `(${latencies.length} of ${seen.length} pictures matched to their request)`,
  );
} finally {
  await browser?.close();
  await p.stop();
}
