import { createServer } from "node:net";
import { chromium, type Browser, type Page } from "playwright-core";

// The program's own Qt WebEngine window, reached through its debugging port: its main page as a
// Playwright page, and the page's own commands called from inside it.

/** The program's environment for its real window on a virtual X server, debugged on `debugPort`. */
export function qtWindowEnv(debugPort: number, chromiumFlags: string[] = []): Record<string, string> {
  return {
    QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort),
    // WebGL on the virtual server's software renderer (blocklisted otherwise), and a webcam.
    QTWEBENGINE_CHROMIUM_FLAGS: ["--ignore-gpu-blocklist", "--use-fake-device-for-media-stream", ...chromiumFlags].join(" "),
    QT_QPA_PLATFORM: "xcb",
    // Qt WebEngine's own teardown of a closed window's page frees with a mismatched size; the
    // sanitizer build would stop there, in the library, not in the program.
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, "new_delete_type_mismatch=0"].filter(Boolean).join(":"),
  };
}

export async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as { port: number }).port;
  await new Promise((done) => server.close(done));
  return port;
}

export interface Target {
  type: string;
  url: string;
  title: string;
}

/** The main window's page as the debugging port lists it, once it is there (a minute at most). */
export async function mainTarget(debugPort: number): Promise<Target | undefined> {
  for (let i = 0; i < 120; i++) {
    try {
      const list = (await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json()) as Target[];
      const page = list.find((t) => t.type === "page" && t.title === "Brindlemoss Cam");
      if (page) return page;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  return undefined;
}

/** The main window's page over the debugging port; close the browser to let go of it. */
export async function connectMainPage(debugPort: number): Promise<{ browser: Browser; page: Page }> {
  const target = await mainTarget(debugPort);
  const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
  try {
    for (const p of browser.contexts().flatMap((c) => c.pages()).filter((p) => p.url() === target?.url)) {
      if ((await p.evaluate(() => (window as unknown as { __QVCAM_ENV: { window: string } }).__QVCAM_ENV.window)) === "main")
        return { browser, page: p };
    }
  } catch (e) {
    await browser.close().catch(() => undefined);
    throw e;
  }
  await browser.close().catch(() => undefined);
  throw new Error("no main page");
}

export async function withMainPage<T>(debugPort: number, work: (page: Page) => Promise<T>): Promise<T> {
  const { browser, page } = await connectMainPage(debugPort);
  try {
    return await work(page);
  } finally {
    await browser.close().catch(() => undefined);
  }
}

/** Calls a command from inside a page, as the page itself would. */
export async function invoke(page: Page, command: string, args: object): Promise<{ status: number; body: string }> {
  return page.evaluate(
    async ([command, args]) => {
      const env = (window as unknown as { __QVCAM_ENV: { port: number; invokeKey: string } }).__QVCAM_ENV;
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
    [command, args] as const,
  );
}
