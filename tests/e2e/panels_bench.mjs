// Measures the camera's pictures a second into the channel while a script works the props tool
// (types a search, opens the largest folder), against the page left alone, in one run.
// Run by `./dev bench` after the pages are built.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readBody, serveBuiltPage, STAND_IN_ANSWERS } from "./built_pages.mjs";
import { fakeWebcamArgs, launchChromium } from "./chromium.mjs";

const folder = mkdtempSync(join(tmpdir(), "qvcam-panels-bench-"));
const clip = join(folder, "grey.y4m");
{
  const n = 1280 * 720;
  const frame = Buffer.concat([Buffer.from("FRAME\n"), Buffer.alloc(n, 120), Buffer.alloc(n / 4, 128), Buffer.alloc(n / 4, 128)]);
  writeFileSync(clip, Buffer.concat([Buffer.from("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n"), frame, frame]));
}

let frames = 0;
const server = createServer(async (req, res) => {
  const url = new URL(req.url ?? "/", "http://x");
  const host = req.headers.host ?? "";
  if (host.startsWith("qvframe.localhost")) {
    const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
    if (req.method !== "OPTIONS") {
      await readBody(req);
      frames += 1;
    }
    return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
  }
  if (url.pathname.startsWith("/host/")) {
    await readBody(req);
    const command = url.pathname.slice("/host/".length);
    // Room removal off: the panel's cost is measured, not the cut-out's.
    const answer =
      command === "settings_load"
        ? { values: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) }, moved: true }
        : (STAND_IN_ANSWERS[command] ?? null);
    return void res.writeHead(200, { "content-type": "application/json" }).end(JSON.stringify(answer));
  }
  serveBuiltPage(req, res);
});
await new Promise((done) => server.listen(0, "127.0.0.1", done));
const port = server.address().port;
const browser = await launchChromium(fakeWebcamArgs(clip));

/** Pictures a second handed over during `ms` while `work` runs (or the page idles). */
async function rate(ms, work) {
  const start = frames;
  const t0 = Date.now();
  const end = t0 + ms;
  if (work) while (Date.now() < end) await work();
  else await new Promise((r) => setTimeout(r, ms));
  return ((frames - start) * 1000) / (Date.now() - t0);
}

try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.addInitScript((port) => {
    window.__QVCAM_ENV = { page: "app", test: true };
    window.__qvcamHost = {
      invoke: async (command, args) => (await fetch(`/host/${command}`, { method: "POST", body: JSON.stringify(args ?? null) })).json(),
      listen: () => () => {},
      emit: async () => {},
      schemeUrl: (scheme, path) => `http://${scheme}.localhost:${port}${path}`,
    };
  }, port);
  await page.goto(`http://localhost:${port}/camera/index.html`);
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
  await browser.close();
  server.close();
  rmSync(folder, { recursive: true, force: true });
}
