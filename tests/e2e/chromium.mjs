import { readFileSync, readdirSync } from "node:fs";
import { chromium } from "playwright-core";

// Debian's Chromium as every end-to-end test and benchmark runs it: headless, nothing reaching out
// to the network, and WebGL on Mesa's llvmpipe through EGL. Without a graphics chip Chromium's
// own fallback (SwiftShader, with canvas and compositing in software) carries a third of the
// camera's 30 pictures a second; llvmpipe carries them all, with the same bytes.
// Needs Debian's libegl-mesa0 and libgl1-mesa-dri (`./dev setup`).
export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--use-gl=angle",
  "--use-angle=gl-egl",
  "--ignore-gpu-blocklist",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

/**
 * Chromium's fake webcam playing a Y4M clip, with its permission granted.
 * @param {string} clip
 */
export const fakeWebcamArgs = (clip) => [
  "--use-fake-device-for-media-stream",
  "--use-fake-ui-for-media-stream",
  `--use-file-for-fake-video-capture=${clip}`,
];

/**
 * @param {string[]} extraArgs
 * @returns {Promise<import("playwright-core").Browser>}
 */
export async function launchChromium(extraArgs = []) {
  const browser = await chromium.launch({
    executablePath: process.env.QVCAM_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: [...CHROMIUM_ARGS, ...extraArgs],
  });
  // A page running its picture loop on software graphics, on a machine busy with the other
  // suites, can take longer than Playwright's 30 s to answer a click: every context (newPage
  // opens one too) waits as long as the tests wait for the program.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = async (options) => {
    const context = await newContext(options);
    context.setDefaultTimeout(ACTION_TIMEOUT_MS);
    const newPage = context.newPage.bind(context);
    context.newPage = async () => sendsInvokeKey(await newPage());
    return context;
  };
  return browser;
}

/** @type {Map<number, string>} */
const invokeKeys = new Map();

/**
 * The invoke key of a program this process started, by its port: a page opened on that program's
 * origin sends it on every request, as the program's own windows do (the program's schemes
 * answer no request without it).
 * @param {number} port
 * @param {string} key
 */
export function rememberInvokeKey(port, key) {
  invokeKeys.set(Number(port), key);
}

/**
 * Makes `page` send the key of the program whose origin it goes to, as a headless client does:
 * a header on every request (cross-origin calls ask the program first with a pre-flight).
 * @param {import("playwright-core").Page} page
 */
function sendsInvokeKey(page) {
  const goto = page.goto.bind(page);
  page.goto = async (url, options) => {
    const key = invokeKeys.get(Number(new URL(url).port));
    if (key) await page.setExtraHTTPHeaders({ "Qvcam-Invoke-Key": key });
    return goto(url, options);
  };
  return page;
}

export const ACTION_TIMEOUT_MS = 60_000;

/**
 * The WebGL renderer a page gets, as WEBGL_debug_renderer_info names it.
 * @param {import("playwright-core").Page} page
 * @returns {Promise<string>}
 */
export function webglRenderer(page) {
  return page.evaluate(() => {
    const gl = new OffscreenCanvas(1, 1).getContext("webgl2");
    if (!gl) return "no WebGL2";
    const info = gl.getExtension("WEBGL_debug_renderer_info");
    return info ? String(gl.getParameter(info.UNMASKED_RENDERER_WEBGL)) : String(gl.getParameter(gl.RENDERER));
  });
}

/** Every process now: its name, parent and CPU ticks (user + system), from /proc. */
function processTable() {
  const table = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = readFileSync(`/proc/${entry}/stat`, "utf8");
    } catch {
      continue; // ended meanwhile
    }
    // The command name may hold blanks and parentheses: the fields start after the last ")".
    const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
    table.push({
      pid: Number(entry),
      name: stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")")),
      parent: Number(fields[1]),
      ticks: Number(fields[11]) + Number(fields[12]),
    });
  }
  return table;
}

/**
 * The browser processes this process started (the roots of their trees).
 * @returns {number[]}
 */
export function ownChromiumPids() {
  return processTable()
    .filter((p) => p.parent === process.pid && p.name.startsWith("chromium"))
    .map((p) => p.pid);
}

/**
 * CPU time (user + system, in seconds) of these processes and every process below them.
 * @param {number[]} roots
 * @returns {number}
 */
export function treeCpuSeconds(roots) {
  const children = new Map();
  const ticks = new Map();
  for (const p of processTable()) {
    ticks.set(p.pid, p.ticks);
    if (!children.has(p.parent)) children.set(p.parent, []);
    children.get(p.parent).push(p.pid);
  }
  let total = 0;
  const queue = [...roots];
  while (queue.length > 0) {
    const pid = queue.pop();
    total += ticks.get(pid) ?? 0;
    queue.push(...(children.get(pid) ?? []));
  }
  // The kernel counts in clock ticks of 1/100 s on Linux.
  return total / 100;
}
