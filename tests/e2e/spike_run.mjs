// One run of a developer page ("spike" or "colortest") against the headless program: the program
// with its own folders, a frame channel read as a class app reads it, the page in Chromium with a
// fake webcam; the run ends with the program's "SPIKE" line. Shared by the tests and `./dev bench`.
import { join } from "node:path";
import { fakeWebcamArgs, launchChromium } from "./chromium.mjs";
import { greyClip as writeClip, startHeadless as startRun } from "./harness.mjs";

export { writeClip };

/**
 * The "SPIKE" line's parts: the report text and the native side's counts.
 * @param {string} line
 */
export function parseSpikeLine(line) {
  const m = /^SPIKE (.*) native_frames=(\d+) unsent_frames=(\d+) bad_frames=(\d+)$/.exec(line);
  if (!m) throw new Error(`not a SPIKE line: ${line}`);
  return { report: JSON.parse(m[1]), published: Number(m[2]), unpublished: Number(m[3]), refused: Number(m[4]) };
}

/**
 * The headless program seen as Windows 11, with its folders in a temp folder and a frame channel
 * read as a class app reads it. It ends by itself after a "SPIKE" line: `stop` waits `graceMs`
 * for that and ends it then; `stop(0)` ends it at once.
 * @param {string} program
 */
export async function startHeadless(program) {
  const p = await startRun(program, { tag: "spike" });
  const stop = p.stop;
  return Object.assign(p, { stop: (graceMs = 15_000) => stop({ term: graceMs === 0, graceMs }) });
}

/**
 * @param {{ program: string, page: "spike" | "colortest", transport?: "protocol" | "main", seconds?: number, webcam?: boolean }} o
 * @returns {Promise<{ line: string, screen: string, output: string, published: number, unpublished: number, refused: number, report: any }>}
 */
export async function runDevPage(o) {
  const p = await startHeadless(o.program);
  let browser = null;
  try {
    const envText = await p.envScript();
    const port = p.port;
    const clip = join(p.root, "clip.y4m");
    writeClip(clip);
    browser = await launchChromium(o.webcam === false ? [] : fakeWebcamArgs(clip));
    const page = await browser.newPage();
    const errors = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("crash", () => errors.push("the page crashed"));
    browser.on("disconnected", () => errors.push("the browser ended"));
    const settings = {
      page: o.page,
      spikeTransport: o.transport ?? "protocol",
      spikeSeconds: o.seconds ?? 5,
    };
    await page.addInitScript(`${envText}\nObject.assign(window.__QVCAM_ENV, ${JSON.stringify(settings)});`);
    await page.goto(`http://localhost:${port}/`);
    const deadline = Date.now() + ((o.seconds ?? 5) + 60) * 1000;
    let line;
    while (!(line = /^SPIKE .*$/m.exec(p.output)?.[0])) {
      if (Date.now() > deadline) {
        const shown = await page.evaluate(() => document.body.innerText, undefined).catch((e) => String(e));
        throw new Error(`no SPIKE line; page errors ${JSON.stringify(errors)}; screen:\n${shown}\n${p.output}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    const screen = await page
      .getByTestId(`page-${o.page}`)
      .textContent({ timeout: 2000 })
      .catch(() => "");
    return { line, screen: screen ?? "", output: p.output, ...parseSpikeLine(line) };
  } finally {
    await browser?.close();
    await p.stop();
  }
}
