// Measures the plain picture (no cut-out) through the program's own Qt WebEngine window against
// the headless program with its page in headless Chromium, side by side on this machine in one
// run: the same webcam clip, the same scene, a frame channel read as a class app reads it. The
// window is started as `./dev run` starts it (a virtual X server, no graphics switch). Every road
// is started and warmed up once; then they take short turns, the others stopped meanwhile, so
// that the load of other work on the machine falls on each alike. Reports pictures a second into
// the channel, the cores each road's processes use (and so the CPU time a picture) and the WebGL
// renderer each page got.
// QVCAM_QT_BENCH_SETTINGS adds window roads with more Chromium switches or environment
// variables, ";" between settings (e.g. "--disable-gpu-compositing;LP_NUM_THREADS=2"), to try
// the web view's graphics road. Run by `./dev bench` after the pages and the program are built.
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeWebcamArgs, launchChromium, ownChromiumPids, treeCpuSeconds, webglRenderer } from "./chromium.mjs";
import { greyClip, launch, programEnv, startHeadless, stopGroup, until, WINDOWS_11, xvfbRun } from "./harness.mjs";
import { at, FrameChannel, windowsBuild } from "./machine.mjs";
import { connectMainPage, freePort, invoke, qtWindowEnv } from "./qt_window.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const TURNS = Number(process.env.QVCAM_QT_BENCH_TURNS ?? 6);
// The page's start-up work is not the steady rate: on software graphics a face model first tried
// on the "graphics card" stalls the page for many seconds. At least this long after the first
// pictures, then until two spans in a row give much the same rate.
const WARM_UP_MS = 20_000;
const SPAN_MS = 3_000;
// A turn: pictures flowing again after the road was stopped, then the measured span.
const SETTLE_PICTURES = 10n;
const TURN_MS = 5_000;
// The webcam as it is: nothing cut out, nothing worn. QVCAM_QT_BENCH_SCENE=fresh measures a new
// install's scene instead (the teacher cut out of her room).
const FRESH = process.env.QVCAM_QT_BENCH_SCENE === "fresh";
const PLAIN = FRESH ? {} : { "qvcam.scene.v1": JSON.stringify({ remove: "off", props: [] }), "qvcam.fingerFix": "0" };

/**
 * @typedef {{
 *   channel: FrameChannel,
 *   roots: () => number[],
 *   groups: number[],
 *   renderer: string,
 *   detail: () => string,
 *   stop: () => Promise<void>,
 * }} Road
 */

const sleep = (/** @type {number} */ ms) => new Promise((r) => setTimeout(r, ms));

/**
 * Waits for the road's first pictures and its steady rate.
 * @param {Road} road
 */
async function warmUp(road) {
  const first = road.channel.i64(at.latest);
  await until("pictures in the channel", () => road.channel.i64(at.latest) >= first + 10n, 120_000, road.detail);
  await sleep(WARM_UP_MS);
  const span = async () => {
    const before = road.channel.i64(at.latest);
    await sleep(SPAN_MS);
    return Number(road.channel.i64(at.latest) - before);
  };
  const end = Date.now() + 60_000;
  for (let previous = await span(), now = await span(); Date.now() < end; previous = now, now = await span()) {
    if (previous > 0 && Math.abs(now - previous) <= Math.max(2, 0.2 * previous)) break;
  }
}

/**
 * Stops or continues every process of these process groups.
 * @param {number[]} groups
 * @param {"SIGSTOP" | "SIGCONT"} what
 */
function signalGroups(groups, what) {
  for (const group of groups) {
    try {
      process.kill(-group, what);
    } catch {
      // ended
    }
  }
}

const continueGroups = (/** @type {number[]} */ groups) => signalGroups(groups, "SIGCONT");

/**
 * @param {Road} road
 * @param {"SIGSTOP" | "SIGCONT"} what
 */
const signal = (road, what) => signalGroups(road.groups, what);

/**
 * One turn of a stopped road: continued, pictures flowing again, measured, stopped again.
 * @param {string} name
 * @param {Road} road
 */
async function turn(name, road) {
  signal(road, "SIGCONT");
  try {
    const resumed = road.channel.i64(at.latest);
    const flowing = await until(`pictures from ${name} after its pause`, () => road.channel.i64(at.latest) >= resumed + SETTLE_PICTURES, 60_000).catch(
      () => false,
    );
    // Seen once in a while after a pause of minutes: the page's pictures are refused from then on.
    if (!flowing) return null;
    const roots = road.roots();
    const cpuBefore = treeCpuSeconds(roots);
    const seqBefore = road.channel.i64(at.latest);
    const started = performance.now();
    await sleep(TURN_MS);
    const seconds = (performance.now() - started) / 1000;
    return { pictures: Number(road.channel.i64(at.latest) - seqBefore), cpu: treeCpuSeconds(roots) - cpuBefore, seconds };
  } finally {
    signal(road, "SIGSTOP");
  }
}

/**
 * The program's own window under a virtual X server, as `./dev run` starts it, with `setting`'s
 * switches for the web engine besides the webcam clip and its variables in the environment.
 * @param {string} clip
 * @param {string} setting
 * @returns {Promise<Road>}
 */
async function startWindow(clip, setting) {
  const words = setting.split(/\s+/).filter(Boolean);
  const flags = words.filter((w) => w.startsWith("-"));
  const variables = Object.fromEntries(words.filter((w) => !w.startsWith("-")).map((w) => [w.slice(0, w.indexOf("=")), w.slice(w.indexOf("=") + 1)]));
  const root = mkdtempSync(join(tmpdir(), "qvcam-qtbench-"));
  const settings = join(root, "roaming", "Brindlemoss Cam Settings");
  mkdirSync(settings, { recursive: true });
  writeFileSync(join(settings, "settings.json"), JSON.stringify(PLAIN));
  const debugPort = await freePort();
  const env = {
    ...programEnv(root, "qtbench", false),
    ...windowsBuild(root, WINDOWS_11),
    ...qtWindowEnv(debugPort, [`--use-file-for-fake-video-capture=${clip}`, ...flags]),
    ...variables,
  };
  const channel = new FrameChannel(env.QVCAM_SHM_PREFIX);
  const beating = setInterval(() => channel.beat(), 100);
  /** @type {Awaited<ReturnType<typeof launch>> | undefined} */
  let started;
  const stop = async () => {
    if (started) {
      continueGroups([started.child.pid ?? 0]);
      await stopGroup(started.child);
    }
    clearInterval(beating);
    channel.close();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    started = await launch([...xvfbRun(), program], env);
    const { child, output } = started;
    const { browser, page } = await connectMainPage(debugPort);
    let renderer;
    try {
      const setUp = await invoke(page, "set_up", {});
      if (JSON.parse(setUp.body).state !== "on") throw new Error(`set_up answered ${setUp.body}:\n${output()}`);
      // The page sends its pictures once it starts again with the camera set up.
      await page.reload();
      renderer = await webglRenderer(page);
    } finally {
      await browser.close().catch(() => undefined);
    }
    // The wrapper's group: the program, its web engine's processes and the X server, all of it
    // the window's work.
    const pid = child.pid ?? 0;
    return { channel, roots: () => [pid], groups: [pid], renderer, detail: output, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

/**
 * The headless program with its main page in headless Chromium fed the same webcam clip.
 * @param {string} clip
 * @returns {Promise<Road>}
 */
async function startHeadlessChromium(clip) {
  const p = await startHeadless(program, { tag: "qtbench" });
  /** @type {import("playwright-core").Browser | null} */
  let browser = null;
  const before = new Set(ownChromiumPids());
  /** @type {number[]} */
  let browserPids = [];
  const stop = async () => {
    continueGroups([p.child.pid ?? 0, ...browserPids]);
    await browser?.close();
    await p.stop();
  };
  try {
    const setUp = await p.invoke("set_up");
    if (setUp.state !== "on") throw new Error(`set_up answered ${JSON.stringify(setUp)}:\n${p.output}`);
    await p.invoke("settings_save", { values: PLAIN });
    const envText = await p.envScript();
    browser = await launchChromium(fakeWebcamArgs(clip));
    browserPids = ownChromiumPids().filter((pid) => !before.has(pid));
    const page = await browser.newPage();
    // As the window loads it: no automation mode.
    await page.addInitScript(envText);
    await page.goto(`http://localhost:${p.port}/`);
    const renderer = await webglRenderer(page);
    const pids = [p.child.pid ?? 0, ...browserPids];
    return { channel: /** @type {FrameChannel} */ (p.channel), roots: () => pids, groups: pids, renderer, detail: () => p.output, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

const clipFolder = mkdtempSync(join(tmpdir(), "qvcam-qtbench-clip-"));
/** @type {{ name: string, road: Road }[]} */
const running = [];
try {
  const clip = join(clipFolder, "clip.y4m");
  greyClip(clip);
  const extra = (process.env.QVCAM_QT_BENCH_SETTINGS ?? "")
    .split(";")
    .map((s) => s.trim())
    .filter(Boolean);
  /** @type {{ name: string, start: () => Promise<Road> }[]} */
  const roads = [
    { name: "Chromium headless", start: () => startHeadlessChromium(clip) },
    { name: "Qt window as shipped", start: () => startWindow(clip, "") },
    ...extra.map((setting) => ({ name: `Qt window ${setting}`, start: () => startWindow(clip, setting) })),
  ];
  const loadAtStart = loadavg()[0];
  // Each warms up alone, then waits stopped for the turns. A setting under trial may leave the
  // page without WebGL or the engine without a window: that road is named and left out.
  /** @type {{ name: string, why: string }[]} */
  const failed = [];
  for (const { name, start } of roads) {
    /** @type {Road | undefined} */
    let road;
    try {
      road = await start();
      await warmUp(road);
      signal(road, "SIGSTOP");
      running.push({ name, road });
    } catch (e) {
      await road?.stop();
      failed.push({ name, why: String(e instanceof Error ? e.message : e).split("\n")[0] });
    }
  }
  /** @type {Map<string, { pictures: number, cpu: number, seconds: number }[]>} */
  const turns = new Map(running.map(({ name }) => [name, []]));
  /** @type {Set<string>} */
  const broken = new Set();
  for (let i = 0; i < TURNS; i++) {
    for (const { name, road } of running) {
      if (broken.has(name)) continue;
      const taken = await turn(name, road);
      if (taken) turns.get(name)?.push(taken);
      else broken.add(name);
    }
  }

  console.log(
    `${FRESH ? "a new install's scene" : "the plain picture"} into the frame channel (fake webcam at 30/s), ${TURNS} turns of ${TURN_MS / 1000} s each road ` +
      `(load average at the start ${loadAtStart.toFixed(1)}, now ${loadavg()[0].toFixed(1)})`,
  );
  /** @param {string} name */
  const rate = (name) => {
    const t = turns.get(name) ?? [];
    const seconds = t.reduce((s, x) => s + x.seconds, 0);
    return { fps: t.reduce((s, x) => s + x.pictures, 0) / seconds, cores: t.reduce((s, x) => s + x.cpu, 0) / seconds };
  };
  for (const { name, road } of running) {
    const { fps, cores } = rate(name);
    const each = (turns.get(name) ?? []).map((x) => (x.pictures / x.seconds).toFixed(1)).join(", ");
    const lost = broken.has(name) ? "; then no pictures after a pause" : "";
    // CPU time a picture moves less with the machine's other work than the rate does.
    const perPicture = fps > 0 ? `${((cores / fps) * 1000).toFixed(0)} ms CPU a picture` : "no pictures";
    console.log(
      `  ${name}: ${fps.toFixed(1)} pictures/s (turns: ${each}${lost}) using ${cores.toFixed(1)} cores, ${perPicture}; WebGL renderer: ${road.renderer}`,
    );
  }
  for (const { name, why } of failed) console.log(`  ${name}: no steady pictures (${why})`);
  if (turns.has("Qt window as shipped") && turns.has("Chromium headless")) {
    const ratio = rate("Qt window as shipped").fps / rate("Chromium headless").fps;
    console.log(`  the window gives ${(ratio * 100).toFixed(0)}% of headless Chromium's pictures a second`);
  }
} finally {
  for (const { road } of running) await road.stop();
  rmSync(clipFolder, { recursive: true, force: true });
}
