// Measures what a drawing (an SVG) does to the class's pictures while she works with it, against a
// PNG of the same size: the largest gap between two pictures reaching the frame scheme, and the
// page thread's longest task, from her first input until the picture is drawn for the last box
// (and a second more). Three cases, each with a 1600x900 PNG of noise and 1600x900 drawings of
// 4000 and 12000 paths (detailed art as drawing tools export it):
// - zoom: the picture as her backdrop, the zoom slider dragged from 1 to 3 in 2 s;
// - wheel: the picture as a prop, grown with the mouse wheel from 1 to 3 times in 2 s;
// - import: "Add picture" of the file on the Background tool, until its save is asked for.
// The real page, with the stand-in program and a fake webcam feeding its picture loop.
//
// QVCAM_PAGES_DIRS (folders of built pages, joined by ":") compares pages side by side in one run,
// served in turn, QVCAM_ROUNDS rounds (1) each; without it the built pages are measured. Run by
// `./dev bench` after the pages are built; load the machine (busy loops) to see it under a
// lesson's load.
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { movingClip, startPageBench } from "./harness.mjs";

const W = 1600;
const H = 900;
const folders = (process.env.QVCAM_PAGES_DIRS ?? "").split(":").filter(Boolean);
const rounds = Number(process.env.QVCAM_ROUNDS ?? 1);

let seed = 1;
const rnd = (k) => ((seed = (seed * 16807) % 2147483647) / 2147483647) * k;
function drawing(count) {
  const paths = Array.from({ length: count }, (_, i) => {
    let d = `M${rnd(W).toFixed(1)} ${rnd(H).toFixed(1)}`;
    for (let k = 0; k < 6; k++) d += ` Q${rnd(W).toFixed(1)} ${rnd(H).toFixed(1)} ${rnd(W).toFixed(1)} ${rnd(H).toFixed(1)}`;
    return `<path d="${d}Z" fill="hsl(${(i * 37) % 360} 70% 50% / 0.5)" stroke="black" stroke-width="0.6"/>`;
  });
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${W}" height="${H}" viewBox="0 0 ${W} ${H}">${paths.join("")}</svg>`;
}

/** A PNG of noise: a photo-like picture, decoded off the page's thread. */
function noisePng(w, h) {
  const raw = Buffer.alloc((w * 4 + 1) * h);
  for (let i = 0; i < raw.length; i++) raw[i] = i % (w * 4 + 1) === 0 ? 0 : (i * 2654435761) >>> 24;
  const crc32 = (bytes) => {
    let c = 0xffffffff;
    for (const b of bytes) {
      c ^= b;
      for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    }
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])));
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const pictures = [
  { label: `PNG ${W}x${H}`, path: "/bench/photo.png", name: "photo.png", type: "image/png", bytes: noisePng(W, H) },
  { label: "SVG of 4000 paths", path: "/bench/p4000.svg", name: "art4000.svg", type: "image/svg+xml", bytes: Buffer.from(drawing(4000)) },
  { label: "SVG of 12000 paths", path: "/bench/p12000.svg", name: "art12000.svg", type: "image/svg+xml", bytes: Buffer.from(drawing(12000)) },
];
const files = Object.fromEntries(pictures.map((p) => [p.path, { type: p.type, bytes: p.bytes }]));

/** @type {number | null} */
let saveAskedAt = null;
const bench = await startPageBench({
  tag: "svg-bench",
  clip: movingClip,
  raw: true,
  host: {
    answers: { camera_demand: { watching: true } },
    files,
    command: (command) => {
      if (command === "library_save") {
        saveAskedAt = performance.now();
        return "Backgrounds/bench.png";
      }
      return undefined;
    },
  },
});
for (const p of pictures) writeFileSync(join(bench.folder, p.name), p.bytes);

const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** The largest gap between pictures reaching the frame scheme from `from` to `to`. */
function largestGap(from, to) {
  const times = bench.frameTimes().filter((t) => t >= from - 2000 && t <= to);
  let largest = 0;
  for (let i = 1; i < times.length; i++) if (times[i] >= from) largest = Math.max(largest, times[i] - Math.max(times[i - 1], from));
  const last = times.at(-1) ?? from;
  return { largest: Math.max(largest, to - Math.max(last, from)), count: times.filter((t) => t >= from).length };
}

async function openPage() {
  const page = await bench.newPage();
  await page.addInitScript(() => {
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.frame && window.__qvcam?.compositor);
  await page.waitForFunction(() => window.__qvcam.frame.state.webcam.stream !== null, null, { timeout: 60_000 });
  await page.evaluate(() => {
    const base = window.__qvcam.frame.state.scene;
    window.__qvcam.frame.updateScene(() => ({ ...base, remove: "off", props: [], backdrop: { kind: "blur" } }));
  });
  const start = bench.frames();
  for (let i = 0; i < 600 && bench.frames() < start + 30; i++) await pause(100);
  await pause(3000);
  return page;
}

let round = 0;

/** Puts the picture on at 1, grows it to 3 in 2 s, then waits until it is drawn for its last box and a second more. */
async function measureGrowing(page, picture, as) {
  round += 1;
  const src = `${picture.path}?n=${round}`;
  const put = (k) =>
    page.evaluate(
      ({ src, k, as, id }) => {
        const q = window.__qvcam;
        q.frame.updateScene((s) =>
          as === "zoom"
            ? { ...s, remove: "auto", props: [], backdrop: { kind: "picture", src }, bgZoom: k, bgX: 0, bgY: 0 }
            : { ...s, backdrop: { kind: "blur" }, props: [{ id, src, x: 640, y: 360, scale: k }] },
        );
      },
      { src, k, as, id: `b${round}` },
    );
  const settled = () =>
    page.evaluate(async (src) => {
      const pictures = window.__qvcam.compositor.pictures;
      const busy = () => {
        const got = pictures.pictures.get(src);
        return !got || got === "loading" || pictures.redrawing?.has(src);
      };
      // Quiet for a second: no drawing of it on its way.
      for (let i = 0, quiet = 0; i < 12000 && quiet < 100; i++) {
        quiet = busy() ? 0 : quiet + 1;
        await new Promise((r) => setTimeout(r, 10));
      }
      const got = pictures.pictures.get(src);
      return got && got !== "loading" ? `${got.width}x${got.height}` : "not drawn";
    }, src);
  await put(1);
  await settled();
  await pause(1000);
  const from = performance.now();
  const pageFrom = await page.evaluate(() => performance.now());
  for (let i = 1; i <= 20; i++) {
    await put(1 + (2 * i) / 20);
    await pause(100);
  }
  const drawnAt = await settled();
  const to = performance.now();
  const longest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((x) => x.at + x.ms >= t).map((x) => x.ms)), pageFrom);
  await page.evaluate(() => window.__qvcam.frame.updateScene((s) => ({ ...s, props: [], backdrop: { kind: "blur" }, bgZoom: 1 })));
  return { ...largestGap(from, to), longest, drawnAt, ms: to - from };
}

async function measureImport(page, picture) {
  const tools = page.getByRole("navigation", { name: "Tools" });
  if (!(await page.getByLabel("Add your own picture").count())) {
    await tools.getByRole("button", { name: "Background", exact: true }).click();
    await page.getByTestId("behind-you").click();
  }
  await pause(1000);
  saveAskedAt = null;
  const from = performance.now();
  const pageFrom = await page.evaluate(() => performance.now());
  // A file on disk, as her file dialog hands it over: a file given as bytes is made in the page by
  // the test driver's own script, a task of seconds on the page's thread for a large drawing.
  await page.getByLabel("Add your own picture").setInputFiles(join(bench.folder, picture.name));
  for (let i = 0; i < 1200 && saveAskedAt === null; i++) await pause(100);
  const to = saveAskedAt ?? performance.now();
  const longest = await page.evaluate((t) => Math.max(0, ...window.__longTasks.filter((x) => x.at + x.ms >= t).map((x) => x.ms)), pageFrom);
  await pause(1000);
  return { ...largestGap(from, to), longest, drawnAt: saveAskedAt === null ? "no save asked" : "saved", ms: to - from };
}

const labels = folders.length ? folders : [""];
const rows = [];
try {
  for (let r = 0; r < rounds; r++) {
    for (const dir of labels) {
      if (dir) process.env.QVCAM_PAGES_DIR = dir;
      else delete process.env.QVCAM_PAGES_DIR;
      const name = dir ? dir.split("/").slice(-3, -1).join("/") || dir : "built pages";
      const page = await openPage();
      try {
        for (const as of ["zoom", "wheel", "import"]) {
          for (const picture of pictures) {
            const got = as === "import" ? await measureImport(page, picture) : await measureGrowing(page, picture, as);
            rows.push({ pages: name, as, picture: picture.label, ...got });
            const g = rows.at(-1);
            console.log(
              `${g.pages.padEnd(14)} ${as.padEnd(7)} ${g.picture.padEnd(20)} largest gap ${g.largest.toFixed(0).padStart(6)} ms  longest task ${g.longest.toFixed(0).padStart(6)} ms  ` +
                `${String(g.count).padStart(4)} pictures in ${(g.ms / 1000).toFixed(1)} s  ${g.drawnAt}`,
            );
          }
        }
      } finally {
        await page.close();
      }
    }
  }
} finally {
  await bench.close();
}
