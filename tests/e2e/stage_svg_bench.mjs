// Measures how long putting a picture on the live picture holds the camera page's thread (its
// longest task, and its tasks of 200 ms or more together, from the put-on until it is drawn),
// side by side in one run: a PNG prop, then a flat SVG, a filtered SVG (drop shadow and glow)
// and an SVG of many paths, each as a prop (a box of 216 pixels), as a backdrop (covering the
// picture) and as a backdrop zoomed three times (drawn at the stage's largest size, as every SVG
// was drawn before it was drawn for the box it is shown in). The real page, with a fake webcam
// feeding its picture loop. Run by `./dev bench` after the pages are built.
import { deflateSync } from "node:zlib";
import { movingClip, startPageBench } from "./harness.mjs";

const STAR = "M100 10 L125 75 L195 75 L140 115 L160 185 L100 145 L40 185 L60 115 L5 75 L75 75Z";
const flat = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 200"><path d="${STAR}" fill="gold"/></svg>`;
const filtered = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 200"><defs>
<filter id="s" x="-50%" y="-50%" width="200%" height="200%"><feGaussianBlur in="SourceAlpha" stdDeviation="8"/><feOffset dx="6" dy="6"/><feMerge><feMergeNode/><feMergeNode in="SourceGraphic"/></feMerge></filter>
<filter id="g"><feGaussianBlur stdDeviation="5" result="b"/><feMerge><feMergeNode in="b"/><feMergeNode in="SourceGraphic"/></feMerge></filter>
</defs><g filter="url(#s)"><path d="${STAR}" fill="gold" filter="url(#g)"/></g></svg>`;
let seed = 1;
const rnd = () => ((seed = (seed * 16807) % 2147483647) / 2147483647) * 200;
const paths = Array.from({ length: 4000 }, (_, i) => {
  let d = `M${rnd().toFixed(1)} ${rnd().toFixed(1)}`;
  for (let k = 0; k < 6; k++) d += ` Q${rnd().toFixed(1)} ${rnd().toFixed(1)} ${rnd().toFixed(1)} ${rnd().toFixed(1)}`;
  return `<path d="${d}Z" fill="hsl(${(i * 37) % 360} 70% 50% / 0.5)" stroke="black" stroke-width="0.3"/>`;
});
const many = `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 200 200">${paths.join("")}</svg>`;

/** A 1024x1024 PNG of noise: a photo-like prop, decoded off the page's thread. */
function noisePng(side) {
  const raw = Buffer.alloc((side * 4 + 1) * side);
  for (let i = 0; i < raw.length; i++) raw[i] = i % (side * 4 + 1) === 0 ? 0 : (i * 2654435761) >>> 24;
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
  ihdr.writeUInt32BE(side, 0);
  ihdr.writeUInt32BE(side, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

const svg = (text) => ({ type: "image/svg+xml", bytes: text });
const files = {
  "/bench/photo.png": { type: "image/png", bytes: noisePng(1024) },
  "/bench/flat.svg": svg(flat),
  "/bench/filtered.svg": svg(filtered),
  "/bench/many.svg": svg(many),
};
const bench = await startPageBench({ tag: "svg-bench", clip: movingClip, host: { answers: { camera_demand: { watching: true } }, files } });

try {
  const page = await bench.newPage();
  await page.addInitScript(() => {
    // Every long task of the page's thread, as it comes.
    window.__longTasks = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__longTasks.push({ at: e.startTime, ms: e.duration });
    }).observe({ type: "longtask", buffered: true });
  });
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.frame && window.__qvcam?.compositor);
  await page.waitForFunction(() => window.__qvcam.frame.state.webcam.stream !== null, null, { timeout: 30_000 });
  await page.evaluate(() => {
    const base = window.__qvcam.frame.state.scene;
    window.__qvcam.frame.updateScene(() => ({ ...base, remove: "off", props: [], backdrop: { kind: "blur" } }));
  });
  // The loop settles in before anything is put on.
  await new Promise((r) => setTimeout(r, 3000));

  let round = 0;
  /** Puts the picture on as `as`, waits until it is drawn at the box it is shown in, then 1 s more. */
  async function putOn(name, as) {
    round += 1;
    const src = `/bench/${name}?n=${round}`;
    return page.evaluate(
      async ({ src, as }) => {
        const q = window.__qvcam;
        const base = q.frame.state.scene;
        const start = performance.now();
        const scene =
          as === "prop"
            ? { ...base, backdrop: { kind: "blur" }, props: [{ id: `b${performance.now()}`, src, x: 640, y: 360, scale: 1.5 }] }
            : { ...base, remove: "auto", props: [], backdrop: { kind: "picture", src }, bgZoom: as === "zoomed" ? 3 : 1, bgX: 0, bgY: 0 };
        q.frame.updateScene(() => scene);
        // Drawn once the picture is there and, a second later, no larger drawing of it is on its way.
        const pause = (ms) => new Promise((r) => setTimeout(r, ms));
        // Looked at without asking for it: an ask would load it for a box of its own.
        const pictures = q.compositor.pictures;
        const peek = () => {
          const got = pictures.pictures.get(src);
          return got && got !== "loading" ? got : null;
        };
        for (let i = 0; i < 6000 && !peek(); i++) await pause(10);
        await pause(1000);
        for (let i = 0; i < 6000 && pictures.redrawing?.has(src); i++) await pause(10);
        await pause(500);
        const got = peek();
        const tasks = window.__longTasks.filter((t) => t.at + t.ms >= start);
        q.frame.updateScene((s) => ({ ...s, props: [], backdrop: { kind: "blur" }, bgZoom: 1 }));
        return {
          longest: Math.max(0, ...tasks.map((t) => t.ms)),
          // A busy computer makes some of the loop's own pictures long tasks too: only the long
          // ones count here.
          total: tasks.filter((t) => t.ms >= 200).reduce((n, t) => n + t.ms, 0),
          drawnAt: got ? `${got.width}x${got.height}` : "not drawn",
        };
      },
      { src, as },
    );
  }

  const rows = [];
  // Kinds take turns, three times; each row is the median turn.
  const kinds = [
    ["PNG 1024x1024", "photo.png", "prop"],
    ["flat SVG", "flat.svg", "prop"],
    ["filtered SVG", "filtered.svg", "prop"],
    ["many-paths SVG", "many.svg", "prop"],
    ["flat SVG", "flat.svg", "backdrop"],
    ["filtered SVG", "filtered.svg", "backdrop"],
    ["many-paths SVG", "many.svg", "backdrop"],
    ["flat SVG", "flat.svg", "zoomed"],
    ["filtered SVG", "filtered.svg", "zoomed"],
    ["many-paths SVG", "many.svg", "zoomed"],
  ];
  const turns = kinds.map(() => []);
  for (let t = 0; t < 3; t++) {
    for (const [i, [, file, as]] of kinds.entries()) turns[i].push(await putOn(file, as));
  }
  for (const [i, [label, , as]] of kinds.entries()) {
    const by = (k) => turns[i].map((x) => x[k]).sort((a, b) => a - b)[1];
    rows.push({ label: `${label} as ${as === "prop" ? "a prop (216 px box)" : as === "zoomed" ? "a backdrop zoomed 3x" : "a backdrop"}`, longest: by("longest"), total: by("total"), drawnAt: turns[i][1].drawnAt });
  }
  console.log("putting a picture on the live picture: the page's thread held (long tasks, ms)");
  console.log(`${"picture".padEnd(48)} ${"longest".padStart(8)} ${"≥200 ms".padStart(8)}  drawn at`);
  for (const r of rows) console.log(`${r.label.padEnd(48)} ${r.longest.toFixed(0).padStart(8)} ${r.total.toFixed(0).padStart(8)}  ${r.drawnAt}`);
} finally {
  await bench.close();
}
