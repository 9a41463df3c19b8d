import { execFileSync, spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { until } from "./harness.mjs";

// The program's own Qt WebEngine window, reached through its debugging port: its main page as a
// Playwright page, and the page's own commands called from inside it. Plain JavaScript, so that
// the window tests and the benchmarks share it.

/**
 * The program's environment for its real window on a virtual X server, debugged on `debugPort`.
 * The web engine gets a webcam and the user's own Chromium flags `chromiumFlags`, and nothing
 * for its graphics: the program itself must give its pages WebGL there, as on a teacher's
 * machine without a graphics chip.
 * @param {number} debugPort
 * @param {string[]} [chromiumFlags]
 * @returns {Record<string, string>}
 */
export function qtWindowEnv(debugPort, chromiumFlags = []) {
  return {
    QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort),
    QTWEBENGINE_CHROMIUM_FLAGS: ["--use-fake-device-for-media-stream", ...chromiumFlags].join(" "),
    QT_QPA_PLATFORM: "xcb",
    // Qt WebEngine's own teardown of a closed window's page frees with a mismatched size; the
    // sanitizer build would stop there, in the library, not in the program.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "new_delete_type_mismatch=0"].filter(Boolean).join(":"),
    // Where the run has no session bus, Qt's D-Bus library tries to start one on the X server
    // and can spin there for over a minute before the window opens; a bus address that leads
    // nowhere fails at once. A bus the run has (or dbus-run-session's own) is kept.
    ...(process.env.DBUS_SESSION_BUS_ADDRESS ? {} : { DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent-bus" }),
  };
}

/** @returns {Promise<number>} */
export async function freePort() {
  const server = createServer();
  await new Promise((done) => server.listen(0, "127.0.0.1", () => done(undefined)));
  const address = server.address();
  const port = typeof address === "object" && address ? address.port : 0;
  await new Promise((done) => server.close(done));
  return port;
}

/** @typedef {{ type: string, url: string, title: string }} Target */

/** The main window's title, as the debugging port lists its page. */
export const MAIN_TITLE = "Brindlemoss Cam";

/**
 * Whether `url` is an address a window's own page shows: an http page on "localhost". The drawing
 * page ("draw.localhost") and the pages of the other names are frames inside one, never a window's.
 * @param {string} url
 */
function windowPageUrl(url) {
  try {
    const u = new URL(url);
    return u.protocol === "http:" && u.hostname === "localhost";
  } catch {
    return false;
  }
}

/**
 * The pages of the program's windows as the debugging port lists them now: no frame of a process
 * of its own (the drawing page), worker or debugger's page. Throws while the port is not there.
 * @param {number} debugPort
 * @returns {Promise<Target[]>}
 */
export async function windowTargets(debugPort) {
  const list = /** @type {Target[]} */ (await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json());
  return list.filter((t) => t.type === "page" && windowPageUrl(t.url));
}

/**
 * The Playwright pages of the program's windows (see windowTargets).
 * @param {import("playwright-core").Browser} browser
 */
export function windowPages(browser) {
  return browser
    .contexts()
    .flatMap((c) => c.pages())
    .filter((p) => windowPageUrl(p.url()));
}

/**
 * The page of the program's window `label` (main, bar, timer...), as its environment names it; none
 * while no such page is there. A page on its way (reloading, closing) is passed over.
 * @param {import("playwright-core").Browser} browser
 * @param {string} label
 * @returns {Promise<import("playwright-core").Page | undefined>}
 */
export async function windowPage(browser, label) {
  for (const p of windowPages(browser)) {
    const named = await p.evaluate(() => /** @type {any} */ (window).__QVCAM_ENV?.window).catch(() => undefined);
    if (named === label) return p;
  }
  return undefined;
}

/**
 * The main window's page as the debugging port lists it, once it is there (a minute at most).
 * @param {number} debugPort
 * @returns {Promise<Target | undefined>}
 */
export async function mainTarget(debugPort) {
  for (let i = 0; i < 120; i++) {
    try {
      const page = (await windowTargets(debugPort)).find((t) => t.title === MAIN_TITLE);
      if (page) return page;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  return undefined;
}

/**
 * The main window's page over the debugging port; close the browser to let go of it.
 * @param {number} debugPort
 * @returns {Promise<{ browser: import("playwright-core").Browser, page: import("playwright-core").Page }>}
 */
export async function connectMainPage(debugPort) {
  const target = await mainTarget(debugPort);
  // A busy machine may keep the browser from answering for a while: the connection is waited
  // for, not timed (the test's own limit catches a hang).
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, /** @type {never} */ ({ noDefaults: true, timeout: 0 }));
  const page = target && (await windowPage(browser, "main"));
  if (page) return { browser, page };
  const seen = await Promise.all(
    windowPages(browser).map(async (p) => `${p.url()}: ${await p.evaluate(() => JSON.stringify(Object.keys(/** @type {any} */ (window).__QVCAM_ENV ?? {}))).catch(String)}`),
  );
  await browser.close().catch(() => undefined);
  throw new Error(`no main page${target ? "" : " listed"}; the windows' pages and their environments: ${seen.join("; ") || "none"}`);
}

/**
 * @template T
 * @param {number} debugPort
 * @param {(page: import("playwright-core").Page) => Promise<T>} work
 * @returns {Promise<T>}
 */
export async function withMainPage(debugPort, work) {
  const { browser, page } = await connectMainPage(debugPort);
  try {
    return await work(page);
  } finally {
    await browser.close().catch(() => undefined);
  }
}

/**
 * Calls a command from inside a page, as the page itself would.
 * @param {import("playwright-core").Page} page
 * @param {string} command
 * @param {object} args
 * @returns {Promise<{ status: number, body: string }>}
 */
export async function invoke(page, command, args) {
  return page.evaluate(
    async ([command, args]) => {
      const env = /** @type {{ port: number, invokeKey: string }} */ (/** @type {any} */ (window).__QVCAM_ENV);
      try {
        const r = await fetch(`http://ipc.localhost:${env.port}/${command}`, {
          method: "POST",
          headers: { "Qvcam-Invoke-Key": env.invokeKey, "Content-Type": "application/json" },
          body: JSON.stringify(args),
        });
        return { status: r.status, body: await r.text() };
      } catch (e) {
        return { status: 0, body: String(e) };
      }
    },
    /** @type {const} */ ([command, args]),
  );
}

/**
 * Waits until a window's page takes key presses. A window just opened drops the keys sent to it
 * before its first picture is on the screen, though its page is whole: Shift, which types
 * nothing, is pressed until the page hears one.
 * @param {import("playwright-core").Page} page
 */
export async function whenTakingKeys(page) {
  await page.evaluate(() => {
    const w = /** @type {any} */ (window);
    w.__keyHeard = false;
    addEventListener("keydown", () => (w.__keyHeard = true), { capture: true, once: true });
  });
  await until("the window to take keys", async () => {
    await page.keyboard.press("Shift");
    return page.evaluate(() => /** @type {any} */ (window).__keyHeard === true);
  });
}

/**
 * The program's own process under the xvfb-run wrapper whose process id is `wrapperPid`.
 * @param {number | undefined} wrapperPid
 * @returns {string}
 */
export function programPid(wrapperPid) {
  return execFileSync("pgrep", ["-P", String(wrapperPid), "-f", "brindlemoss_cam"], { encoding: "utf8" }).trim().split("\n")[0];
}

/**
 * The X display the program under the wrapper `wrapperPid` runs on, read from its own environment.
 * @param {number | undefined} wrapperPid
 * @returns {Record<string, string>}
 */
export function xEnv(wrapperPid) {
  const vars = Object.fromEntries(
    readFileSync(`/proc/${programPid(wrapperPid)}/environ`, "utf8")
      .split("\0")
      .filter((v) => v.startsWith("DISPLAY=") || v.startsWith("XAUTHORITY="))
      .map((v) => [v.slice(0, v.indexOf("=")), v.slice(v.indexOf("=") + 1)]),
  );
  return { .../** @type {Record<string, string>} */ (process.env), ...vars };
}

/** @typedef {{ id: string, mapped: boolean, above: boolean, geometry: { x: number, y: number, width: number, height: number } }} XWindow */

/**
 * What the X server itself says of the top-level window whose name contains `name`; nothing for
 * a window that went while it was asked about.
 * @param {Record<string, string>} env the display's environment (xEnv)
 * @param {string} name
 * @returns {XWindow | undefined}
 */
export function xWindow(env, name) {
  const run = (/** @type {string} */ cmd, /** @type {string[]} */ args) =>
    execFileSync(cmd, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  const line = run("xwininfo", ["-root", "-tree"])
    .split("\n")
    .find((l) => new RegExp(`^\\s*0x[0-9a-f]+ "[^"]*${name}[^"]*"`).test(l));
  if (!line) return undefined;
  const id = line.trim().split(/\s+/)[0];
  let info;
  let state;
  try {
    info = run("xwininfo", ["-id", id]);
    state = run("xprop", ["-id", id, "_NET_WM_STATE"]);
  } catch {
    return undefined;
  }
  const field = (/** @type {string} */ name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return {
    id,
    mapped: /Map State: IsViewable/.test(info),
    above: state.includes("_NET_WM_STATE_ABOVE"),
    geometry: {
      x: field("Absolute upper-left X"),
      y: field("Absolute upper-left Y"),
      width: field("Width"),
      height: field("Height"),
    },
  };
}

/**
 * Plays a window manager's part on the display (x_window.py: close, move, drag, click, keys).
 * @param {Record<string, string>} env the display's environment (xEnv)
 * @param {string[]} args
 */
export function xAct(env, args) {
  execFileSync("python3", [join(dirname(fileURLToPath(import.meta.url)), "x_window.py"), ...args], { env });
}

/**
 * Starts the program a second time, `argv` being the whole command line; resolves with its exit
 * code once it has handed over to the running one and gone (-1 when it hangs for two minutes).
 * @param {string[]} argv
 * @param {Record<string, string>} env
 * @returns {Promise<number | null>}
 */
export function secondStart(argv, env) {
  const second = spawn(argv[0], argv.slice(1), { env, stdio: "ignore", detached: true });
  return new Promise((done) => {
    const timer = setTimeout(() => {
      process.kill(-(second.pid ?? 0), "SIGKILL");
      done(-1);
    }, 120_000);
    second.on("exit", (c) => {
      clearTimeout(timer);
      done(c);
    });
  });
}

/**
 * The pop-ups shown on the display now (menus, tooltips): mapped top-level windows that bypass
 * the window manager, newest last.
 * @param {Record<string, string>} env the display's environment (xEnv)
 * @returns {{ id: string, geometry: { x: number, y: number, width: number, height: number } }[]}
 */
export function xPopups(env) {
  const out = execFileSync("python3", [join(dirname(fileURLToPath(import.meta.url)), "x_window.py"), "popups"], { env, encoding: "utf8" });
  return out
    .split("\n")
    .filter(Boolean)
    .map((line) => {
      const [id, x, y, width, height] = line.split(" ");
      return { id, geometry: { x: Number(x), y: Number(y), width: Number(width), height: Number(height) } };
    });
}
