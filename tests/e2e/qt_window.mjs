import { createServer } from "node:net";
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

/**
 * The main window's page as the debugging port lists it, once it is there (a minute at most).
 * @param {number} debugPort
 * @returns {Promise<Target | undefined>}
 */
export async function mainTarget(debugPort) {
  for (let i = 0; i < 120; i++) {
    try {
      const list = /** @type {Target[]} */ (await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json());
      const page = list.find((t) => t.type === "page" && t.title === "Brindlemoss Cam");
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
  try {
    for (const p of browser.contexts().flatMap((c) => c.pages()).filter((p) => p.url() === target?.url)) {
      if ((await p.evaluate(() => /** @type {any} */ (window).__QVCAM_ENV.window)) === "main") return { browser, page: p };
    }
  } catch (e) {
    await browser.close().catch(() => undefined);
    throw e;
  }
  await browser.close().catch(() => undefined);
  throw new Error("no main page");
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
