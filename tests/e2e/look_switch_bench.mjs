// Measures what a look holding a 16000x16000 PNG prop does to the class's pictures when she puts it
// on ("Use this setup"): the largest gap between two pictures reaching the frame channel from the
// click until the prop shows, against the largest gap of the seconds before, the longest task on
// the page's thread from the pointing on (the gaps also hold the program's and the machine's own
// stalls), the size of the bitmap the prop is drawn from (its texture), and how long the prop took
// to show. The headless program with the main page in Chromium, fed by a fake webcam.
//
// QVCAM_PAGES_DIRS (folders of built pages, joined by ":") compares pages side by side in one run,
// each served to the same program (QVCAM_PAGES_DIR), alternating, QVCAM_ROUNDS rounds (2) each;
// without it the program's own pages are measured. Run by `./dev bench` after the pages and the
// program are built; load the machine (busy loops) to see it under a lesson's load.
import { existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeWebcamArgs, launchChromium } from "./chromium.mjs";
import { greyClip, openMainPage, startHeadless, until } from "./harness.mjs";
import { gapWatch } from "./machine.mjs";
import { halvesPng, solidPng } from "./png.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const folders = (process.env.QVCAM_PAGES_DIRS ?? "").split(":").filter(Boolean);
const rounds = Number(process.env.QVCAM_ROUNDS ?? 2);
const BEFORE_MS = 5000;
const AFTER_MS = 3000;

const RED = [220, 40, 40];
const BLUE = [40, 40, 220];
const huge = halvesPng(16000, RED, BLUE);
const thumb = `data:image/png;base64,${solidPng(192, 108, [90, 90, 90]).toString("base64")}`;
const address = (path) => `http://qvfile.localhost/${path.split("/").map(encodeURIComponent).join("/")}`;
const HUGE = address("Props/My Props/huge.png");

/** Red left of the middle and blue right of it: the prop is drawn. */
function showsProp(picture) {
  const chroma = (x, y) => {
    const c = 1280 * 720 + Math.floor(y / 2) * 1280 + Math.floor(x / 2) * 2;
    return { cb: picture[c], cr: picture[c + 1] };
  };
  return chroma(560, 360).cr > 180 && chroma(720, 360).cb > 180;
}

async function measure(pagesDir) {
  if (pagesDir) process.env.QVCAM_PAGES_DIR = pagesDir;
  else delete process.env.QVCAM_PAGES_DIR;
  const p = await startHeadless(program, { tag: "look-bench" });
  let browser = null;
  try {
    const setUp = await p.invoke("set_up");
    if (setUp.state !== "on") throw new Error(`set_up answered ${JSON.stringify(setUp)}`);
    await p.invoke("settings_save", { values: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }), "qvcam.fingerFix": "0" } });
    const props = join(p.root, "profile", "Documents", "Brindlemoss Cam", "Props", "My Props");
    mkdirSync(props, { recursive: true });
    writeFileSync(join(props, "huge.png"), huge);
    const settings = { remove: "off", props: [{ id: "huge", src: HUGE, x: 640, y: 360, scale: 3 }] };
    await p.invoke("looks_put", { look: { id: "look-1", name: "Huge", createdAt: 1, thumb, settings } });

    const clip = join(p.root, "clip.y4m");
    greyClip(clip);
    browser = await launchChromium(fakeWebcamArgs(clip));
    const { page } = await openMainPage(browser, p);
    const channel = p.channel;
    await until("pictures flowing", () => (channel.latest() ? true : null), 120_000);
    // The page's own start (segmenter, face model) is over before the look is put on.
    await new Promise((r) => setTimeout(r, 8000));
    const gaps = gapWatch(channel);
    try {
      gaps.take();
      await new Promise((r) => setTimeout(r, BEFORE_MS));
      const before = gaps.take();
      // The page thread's own longest task from the pointing on: what the page holds, apart from
      // the program's and the machine's stalls that the channel's gaps include.
      await page.evaluate(() => {
        const w = /** @type {{ __longest?: number }} */ (/** @type {unknown} */ (window));
        w.__longest = 0;
        new PerformanceObserver((list) => {
          for (const e of list.getEntries()) w.__longest = Math.max(w.__longest ?? 0, e.duration);
        }).observe({ type: "longtask" });
      });
      const tile = page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name: "Look: Huge" }) });
      await tile.hover();
      const clicked = Date.now();
      await tile.locator('button[title^="Use this look"]').click();
      await until("the prop on the class's picture", () => {
        const newest = channel.latest();
        return newest && showsProp(newest.picture) ? true : null;
      }, 180_000);
      const shown = Date.now() - clicked;
      await new Promise((r) => setTimeout(r, AFTER_MS));
      const during = gaps.take();
      const longest = await page.evaluate(() => /** @type {{ __longest?: number }} */ (/** @type {unknown} */ (window)).__longest ?? 0);
      const texture = await page.evaluate((src) => {
        const q = /** @type {{ __qvcam?: { compositor?: { image(s: string): ImageBitmap | null } } }} */ (/** @type {unknown} */ (window)).__qvcam;
        const b = q?.compositor?.image(src);
        return b ? `${b.width}x${b.height}` : "?";
      }, HUGE);
      const logs = join(p.root, "local", "BrindlemossCam", "logs");
      const log = existsSync(logs) ? readdirSync(logs).map((f) => readFileSync(join(logs, f), "utf8")).join("") : "";
      const stalled = log.includes("webcam delivered no picture");
      if (process.env.QVCAM_BENCH_LOG) console.log(log.split("\n").filter((l) => /look switched|no picture for|flowing again|picture error|cannot be drawn|timing/.test(l)).join("\n"));
      return { before, during, shown, stalled, longest, texture };
    } finally {
      gaps.stop();
    }
  } finally {
    await browser?.close();
    await p.stop();
  }
}

const row = (label, r) =>
  `${label.padEnd(24)} gap before ${r.before.largest.toFixed(0).padStart(5)} ms  largest gap after the click ${r.during.largest.toFixed(0).padStart(5)} ms ` +
  `(${r.during.count} pictures)  longest page task ${r.longest.toFixed(0).padStart(5)} ms  prop ${r.texture} shown after ${(r.shown / 1000).toFixed(1)} s${r.stalled ? "  (a stall was logged)" : ""}`;

console.log(`look switch to a 16000x16000 PNG prop (${rounds} round(s) each)`);
const labels = folders.length ? folders : [""];
for (let i = 0; i < rounds; i++) {
  for (const dir of labels) {
    const r = await measure(dir);
    console.log(row(dir ? dir.split("/").slice(-3, -1).join("/") || dir : "program's pages", r));
  }
}
