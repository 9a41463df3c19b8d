// Measures the camera's pictures a second into the channel while a script works the props tool
// (types a search, opens the largest folder), against the page left alone, in one run.
// Run by `./dev bench` after the pages are built.
import { greyClip, startPageBench } from "./harness.mjs";

// Room removal off: the panel's cost is measured, not the cut-out's.
const bench = await startPageBench({ tag: "panels-bench", clip: greyClip, host: { settings: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) } } });

/** Pictures a second handed over during `ms` while `work` runs (or the page idles). */
async function rate(ms, work) {
  const start = bench.frames();
  const t0 = Date.now();
  const end = t0 + ms;
  if (work) while (Date.now() < end) await work();
  else await new Promise((r) => setTimeout(r, ms));
  return ((bench.frames() - start) * 1000) / (Date.now() - t0);
}

try {
  const page = await bench.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.getByRole("searchbox", { name: "Search props" }).waitFor({ timeout: 30_000 });
  await new Promise((r) => setTimeout(r, 3000));
  const search = page.getByRole("searchbox", { name: "Search props" });
  const idle = await rate(8000);
  const busy = await rate(8000, async () => {
    await search.fill("");
    await search.pressSequentially("dinosaur hat", { delay: 40 });
    // the largest folder the tool lists: the distortions
    const row = page.getByRole("button", { name: /Distortions/ });
    await search.fill("");
    await row.click();
    await row.click();
  });
  console.log("camera page side panel (Chromium headless, stand-in program)");
  console.log(`${"pictures a second, page idle".padEnd(44)} ${idle.toFixed(1).padStart(6)}`);
  console.log(`${"pictures a second, typing a props search".padEnd(44)} ${busy.toFixed(1).padStart(6)}   ratio ${(busy / idle).toFixed(2)} (goal at least 0.9)`);
} finally {
  await bench.close();
}
