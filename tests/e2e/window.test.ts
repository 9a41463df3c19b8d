import { execFileSync, spawn } from "node:child_process";
import { chmodSync, cpSync, existsSync, linkSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { solidPng } from "./png";
import { programPath, request, startProgram, xvfbRun, type Running } from "./program";
import { webglRenderer } from "./chromium.mjs";
import { greyClip, onWindows11, until } from "./harness.mjs";
import { at, FrameChannel } from "./machine.mjs";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import {
  freePort,
  invoke,
  mainTarget as mainTargetOn,
  programPid as programPidOf,
  qtWindowEnv,
  secondStart,
  windowPage,
  windowPages,
  withMainPage as withMainPageOn,
  xAct,
  xEnv as xEnvOf,
  xWindow as xWindowOn,
} from "./qt_window.mjs";

// The real Qt WebEngine window under a virtual X server, inspected through its debugging port.
let program: Running;
let debugPort: number;
let install: string;
// A desktop opener that notes the addresses handed to the browser instead of opening them.
let desktop: string;
const handedToBrowser = () => (existsSync(join(desktop, "opened")) ? readFileSync(join(desktop, "opened"), "utf8").split("\n").filter(Boolean) : []);
const mainTarget = () => mainTargetOn(debugPort);
const withMainPage = <T>(work: (page: Page) => Promise<T>) => withMainPageOn(debugPort, work);

/**
 * The program as installed, without MediaPipe's models beside it: their own graphics programs
 * warn of attribute 0 as well, and are not the page's (the WebGL check sees only the page's).
 */
function installWithoutModels(): string {
  const from = dirname(programPath);
  const to = mkdtempSync(join(tmpdir(), "qvcam-window-"));
  for (const big of ["brindlemoss_cam", "libonnxruntime.so.1"]) linkSync(join(from, big), join(to, big));
  for (const dir of ["camera", "engine", "pages"]) cpSync(join(from, dir), join(to, dir), { recursive: true });
  return to;
}

// The program's own process, under the xvfb-run wrapper; its display; its windows there.
const programPid = () => programPidOf(program.child.pid);
const xEnv = () => xEnvOf(program.child.pid);
const xWindow = (name: string) => xWindowOn(xEnv(), name);

// Every target the debugging port lists now: the windows' pages and whatever else the browser runs.
async function pageTargets(): Promise<{ id: string; type: string; url: string }[]> {
  return (await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json()) as { id: string; type: string; url: string }[];
}

// A real click of `button` (1 left, 2 middle) at a point of the main window's page.
function clickMainPage(at: { x: number; y: number }, button: 1 | 2): void {
  const main = xWindow("version")!;
  const point = [main.geometry.x + at.x, main.geometry.y + at.y].map(String);
  xAct(xEnv(), ["click", ...point, String(button)]);
}

// Whether the bar window's page shows its header yet.
async function barPageShown(): Promise<true | undefined> {
  const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
  try {
    const bar = await windowPage(browser, "bar");
    return ((await bar?.evaluate(() => !!document.querySelector(".bar-head")).catch(() => false)) as true | undefined) || undefined;
  } finally {
    await browser.close().catch(() => undefined);
  }
}

// Collects the "hidden-to-tray" events the main page hears from here on, in window.__seen.
async function watchHiddenToTray(page: Page): Promise<void> {
  const key = await page.evaluate(() => (window as unknown as { __QVCAM_ENV: { invokeKey: string } }).__QVCAM_ENV.invokeKey);
  await page.evaluate((key) => {
    const env = (window as unknown as { __QVCAM_ENV: { port: number } }).__QVCAM_ENV;
    const w = window as unknown as { __seen: string[]; __events?: EventSource };
    w.__events?.close();
    w.__seen = [];
    const events = new EventSource(`http://ipc.localhost:${env.port}/events?window=main&key=${key}`);
    w.__events = events;
    events.addEventListener("hidden-to-tray", () => w.__seen.push("hidden-to-tray"));
    return new Promise((opened) => (events.onopen = opened));
  }, key);
}

// Her own SVG props, each one colour.
const QUOKKAS = { "quokka first": [30, 200, 220], "quokka third": [37, 99, 235] } as const;
const quokka = ([r, g, b]: readonly number[]) => `<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="rgb(${r},${g},${b})"/></svg>`;

/** How many points of a grid over the class's picture show this colour. */
function pointsOf(picture: Buffer, rgb: readonly number[]): number {
  const want = yuvOf(rgb as [number, number, number]);
  let n = 0;
  for (let y = 4; y < 720; y += 8) {
    for (let x = 4; x < 1280; x += 8) {
      const got = nv12At(picture, x, y);
      if (Math.abs(got.y - want.y) <= 10 && Math.abs(got.cb - want.cb) <= 12 && Math.abs(got.cr - want.cr) <= 12) n++;
    }
  }
  return n;
}

/** Puts her prop of this name on the picture as a tile click in the Props panel's search does. */
async function tileClick(page: Page, name: string): Promise<void> {
  await page.evaluate(() => document.querySelector<HTMLButtonElement>('nav.tool-rail button[aria-label="Props"]')?.click());
  await until(`the tile "${name}"`, () =>
    page.evaluate((name) => {
      const box = document.querySelector<HTMLInputElement>('input[aria-label="Search props"]');
      if (!box) return null;
      if (box.value !== name) {
        // Typed as the teacher types: React hears the input event, not the value alone.
        Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!.call(box, name);
        box.dispatchEvent(new Event("input", { bubbles: true }));
        return null;
      }
      const tile = Array.from(document.querySelectorAll<HTMLButtonElement>("button.tile")).find((t) => t.textContent?.trim() === name);
      tile?.click();
      return tile ? true : null;
    }, name),
  );
}

/** Crashes the renderer of a target of the window's browser (a frame's process, as an out-of-memory kill would). */
async function crashTarget(targetId: string): Promise<void> {
  const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
  try {
    const session = await browser.newBrowserCDPSession();
    const { sessionId } = (await session.send("Target.attachToTarget", { targetId, flatten: false })) as { sessionId: string };
    await session.send("Target.sendMessageToTarget", { sessionId, message: JSON.stringify({ id: 1, method: "Page.crash" }) });
  } finally {
    await browser.close().catch(() => undefined);
  }
}

// The user's own switches for the web engine: a webcam playing a clip of mid grey, the browser's
// command line shown to the debugging port, and a feature list beside the program's own.
const USERS_FEATURE = "TeachersOwnChoice";
const usersSwitches = (clip: string) => [`--use-file-for-fake-video-capture=${clip}`, "--enable-automation", `--disable-features=${USERS_FEATURE}`];

beforeAll(async () => {
  debugPort = await freePort();
  const windows11 = onWindows11();
  install = installWithoutModels();
  const clip = join(install, "grey.y4m");
  greyClip(clip);
  desktop = mkdtempSync(join(tmpdir(), "qvcam-desktop-"));
  writeFileSync(join(desktop, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${join(desktop, "opened")}"\n`);
  chmodSync(join(desktop, "xdg-open"), 0o755);
  program = await startProgram({
    program: join(install, "brindlemoss_cam"),
    headless: false,
    command: xvfbRun(),
    // A bare X server has no tray host: the tray menu is reached through its test command.
    env: {
      ...windows11.env,
      ...qtWindowEnv(debugPort, usersSwitches(clip)),
      QVCAM_TEST_TRAY_MENU: "1",
      PATH: `${desktop}:${process.env.PATH}`,
    },
    // The sizes and places the teacher left the windows at last time.
    prepare: (root) => {
      windows11.prepare(root);
      const folder = join(root, "local", "BrindlemossCam");
      mkdirSync(folder, { recursive: true });
      writeFileSync(
        join(folder, ".window-state.json"),
        JSON.stringify({
          main: { x: 40, y: 30, width: 900, height: 600 },
          timer: { x: 100, y: 120, width: 500, height: 400 },
        }),
      );
      const props = join(root, "profile", "Documents", "Brindlemoss Cam", "Props");
      mkdirSync(props, { recursive: true });
      writeFileSync(join(props, "green.png"), solidPng(6, 4, [0, 200, 0]));
      // Her own props sit in a folder of hers: the Props panel lists folders.
      mkdirSync(join(props, "Mine"));
      for (const [name, fill] of Object.entries(QUOKKAS)) writeFileSync(join(props, "Mine", `${name}.svg`), quokka(fill));
    },
  });
}, 120_000);

afterAll(async () => {
  await program?.stop();
  if (install) rmSync(install, { recursive: true, force: true });
  if (desktop) rmSync(desktop, { recursive: true, force: true });
});

describe("the window shell", () => {
  it("shows the embedded main page at its remembered size, with its environment and a working wire", async () => {
    const target = await mainTarget();
    expect(target?.url).toBe(`http://localhost:${program.port}/camera/index.html`);

    const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
    try {
      const page = await windowPage(browser, "main");
      expect(page?.url()).toBe(target?.url);
      const answer = await page!.evaluate(async () => {
        const env = (window as unknown as { __QVCAM_ENV: { page: string; port: number; invokeKey: string } })
          .__QVCAM_ENV;
        const r = await fetch(`http://ipc.localhost:${env.port}/get_start_with_windows`, {
          method: "POST",
          headers: { "Qvcam-Invoke-Key": env.invokeKey, "Content-Type": "application/json" },
          body: "{}",
        });
        return { page: env.page, status: r.status, body: await r.text(), size: [innerWidth, innerHeight] };
      });
      expect(answer).toEqual({ page: "app", status: 200, body: "false", size: [900, 600] });
    } finally {
      await browser.close().catch(() => undefined);
    }
  }, 180_000);

  // A machine without a graphics chip: the virtual X server draws in software, where Chromium
  // keeps WebGL from pages unless told otherwise, and nothing here tells it but the program.
  it("gives its pages WebGL2 on software graphics by itself, and takes the user's own engine switches beside its own", async () => {
    await withMainPage(async (page) => expect(await webglRenderer(page)).not.toBe("no WebGL2"));
    const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
    try {
      const session = await browser.newBrowserCDPSession();
      const { arguments: switches } = (await session.send("Browser.getBrowserCommandLine")) as { arguments: string[] };
      expect(switches).toEqual(expect.arrayContaining(["--use-fake-device-for-media-stream", usersSwitches(join(install, "grey.y4m"))[0]]));
      // The engine reads the last of a repeated switch: that one holds the user's features and ours.
      const disabled = switches.filter((s) => s.startsWith("--disable-features=")).at(-1)?.split("=")[1].split(",");
      expect(disabled).toEqual(expect.arrayContaining([USERS_FEATURE, "CalculateNativeWinOcclusion"]));
    } finally {
      await browser.close().catch(() => undefined);
    }
  }, 180_000);

  // A drawing in the page's own process holds the thread that feeds the class for as long as it
  // paints; this engine keeps a frame of another "*.localhost" name in its page's process unless
  // the program tells it otherwise.
  it("runs the drawing page in a process of its own, which draws what the main page hands it", async () => {
    const drawn = await withMainPage((page) =>
      page.evaluate(async () => {
        const at = location.origin.replace("//localhost", "//draw.localhost");
        const frame = document.createElement("iframe");
        frame.hidden = true;
        const answer = (want: (d: { ready?: true; id?: number }) => boolean) =>
          new Promise<{ width?: number; height?: number; fault?: string }>((done) =>
            addEventListener("message", function heard(e: MessageEvent) {
              if (e.origin !== at || e.source !== frame.contentWindow || !want(e.data)) return;
              removeEventListener("message", heard);
              done({ width: e.data.bitmap?.width, height: e.data.bitmap?.height, fault: e.data.fault });
            }),
          );
        const ready = answer((d) => d.ready === true);
        frame.src = `${at}/draw/draw.html`;
        document.body.append(frame);
        await ready;
        const svg = '<svg xmlns="http://www.w3.org/2000/svg" width="40" height="20"><rect width="40" height="20" fill="red"/></svg>';
        const got = answer((d) => d.id === 1);
        frame.contentWindow!.postMessage({ id: 1, file: new Blob([svg], { type: "image/svg+xml" }), rule: { limits: { maxSide: 400, maxPixels: 400 * 400 } } }, at);
        return got;
      }),
    );
    expect(drawn).toEqual({ width: 400, height: 200, fault: undefined });
    // A frame of a process of its own is a target of its own.
    expect((await pageTargets()).filter((t) => t.type === "iframe").map((t) => t.url)).toContain(`http://draw.localhost:${program.port}/draw/draw.html`);
    // The page reloads (downloaded pictures arrive) after its frame moved to that process: the new
    // document gets the window's environment all the same, and with it the wire.
    const reloaded = await withMainPage(async (page) => {
      await page.reload({ waitUntil: "domcontentloaded", timeout: 0 });
      const env = await page.evaluate(() => Object.keys((window as unknown as { __QVCAM_ENV?: object }).__QVCAM_ENV ?? {}));
      return { env: ["window", "invokeKey"].filter((k) => env.includes(k)), call: env.includes("port") ? await invoke(page, "get_start_with_windows", {}) : undefined };
    });
    expect(reloaded).toEqual({ env: ["window", "invokeKey"], call: { status: 200, body: "false" } });
  }, 180_000);

  it("shows a picture of the library: the window sends the key the server asks of every scheme request", async () => {
    const shown = await withMainPage((page) =>
      page.evaluate(async () => {
        const env = (window as unknown as { __QVCAM_ENV: { port: number } }).__QVCAM_ENV;
        const address = `http://qvfile.localhost:${env.port}/Props/green.png`;
        const image = new Image();
        image.src = address;
        await image.decode().catch(() => undefined);
        // The page names no key itself: the window adds it to its calls as to its pictures.
        const fetched = await fetch(address).then((r) => r.status, String);
        return { width: image.naturalWidth, fetched };
      }),
    );
    expect(shown).toEqual({ width: 6, fetched: 200 });
    const outside = await request(program.port, `qvfile.localhost:${program.port}`, "GET", "/Props/green.png");
    expect(outside.status).toBe(403);
  }, 180_000);

  // A page sends each long call and its event stream to a name of its own ("ipc-<n>"), so that
  // they hold none of the few connections the window's other calls need.
  it("adds the key to the calls and event streams on names of their own", async () => {
    const answers = await withMainPage((page) =>
      page.evaluate(async () => {
        const env = (window as unknown as { __QVCAM_ENV: { port: number } }).__QVCAM_ENV;
        const own = (n: number) => `http://ipc-${n}.localhost:${env.port}`;
        // The page names no key itself: the window adds it.
        const called = await fetch(`${own(41)}/get_start_with_windows`, {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: "{}",
        }).then(async (r) => `${r.status} ${await r.text()}`, String);
        const events = new EventSource(`${own(42)}/events?window=main`);
        const stream = await new Promise<string>((done) => {
          events.onopen = () => done("open");
          events.onerror = () => done("refused");
        });
        events.close();
        return { called, stream };
      }),
    );
    expect(answers).toEqual({ called: "200 false", stream: "open" });
  }, 180_000);

  it("hands a second start over to the running one, which goes on", async () => {
    expect(await secondStart([...xvfbRun(), programPath], program.env)).toBe(0);
    expect(program.child.exitCode).toBeNull();
    expect(await mainTarget()).toBeDefined();
  }, 180_000);

  // A bare X server has no tray host: hidden, the window could only come back through a second
  // start, so it is minimised instead and the log says why, once.
  it("minimises the main window on close where the desktop has no tray host: the process goes on", async () => {
    await withMainPage(async (page) => {
      await watchHiddenToTray(page);
      const main = xWindow("version");
      expect(main?.mapped).toBe(true);

      // The close button: the message a window manager sends.
      xAct(xEnv(), ["close", main!.id]);

      await until("the minimised line", () =>
        program.logText().includes("window minimized (the camera keeps sending pictures)") || undefined,
      );
      expect(xWindow("version")?.mapped).toBe(true); // not hidden: nothing else could bring it back
      expect(program.child.exitCode).toBeNull();
      const noTray = program.logText().split("\n").filter((l) => l.includes("no tray icon:"));
      expect(noTray).toHaveLength(1);
      expect(noTray[0]).toMatch(/\[app\] no tray icon: this desktop has no tray host, so closing the window minimises it$/);

      // Back again; the bar that opened with the minimised window goes with it.
      expect(await invoke(page, "show_main_window", {})).toEqual({ status: 200, body: "null" });
      await until("the bar to close", () =>
        program.logText().includes("mini bar closed (the big window is back)") || undefined,
      );
      expect(await page.evaluate(() => (window as unknown as { __seen: string[] }).__seen)).toEqual([]);
    });
  }, 180_000);

  it("hides the main window to the tray on close once a tray host runs: the pages hear of it", async () => {
    // A panel starting after the program: the check is made at each close.
    const tray = spawn("python3", [join(__dirname, "x_window.py"), "tray-host"], { env: xEnv(), stdio: ["ignore", "pipe", "inherit"] });
    try {
      await new Promise<void>((ready, fail) => {
        tray.stdout!.on("data", (d) => String(d).includes("ready") && ready());
        tray.on("exit", (code) => fail(new Error(`the tray host ended with ${code}`)));
      });
      await withMainPage(async (page) => {
        await watchHiddenToTray(page);
        const main = xWindow("version");
        expect(main?.mapped).toBe(true);

        xAct(xEnv(), ["close", main!.id]);

        await until("the main window to be hidden", () => xWindow("version")?.mapped === false || undefined);
        const seen = await until("the hidden-to-tray event", () =>
          page.evaluate(() => {
            const s = (window as unknown as { __seen: string[] }).__seen;
            return s.length ? s : undefined;
          }),
        );
        expect(seen).toEqual(["hidden-to-tray"]);
        expect(program.child.exitCode).toBeNull();

        expect(await invoke(page, "show_main_window", {})).toEqual({ status: 200, body: "null" });
        await until("the main window to be back", () => xWindow("version")?.mapped || undefined);
      });
    } finally {
      tray.kill();
    }
  }, 180_000);

  it("gives another window its remembered size and place whenever it is made, and remembers its moves", async () => {
    const stateFile = join(program.root, "local", "BrindlemossCam", ".window-state.json");
    await withMainPage(async (page) => {
      expect(await invoke(page, "timer_open", {})).toEqual({ status: 200, body: "null" });
      const timer = await until("the timer window", () => {
        const w = xWindow("Brindlemoss Timer");
        return w?.mapped ? w : undefined;
      });
      expect(timer.geometry).toEqual({ x: 100, y: 120, width: 500, height: 400 });

      xAct(xEnv(), ["move", timer.id, "300", "200"]);
      const saved = await until("the move to be saved", () => {
        try {
          const t = JSON.parse(readFileSync(stateFile, "utf8")).timer;
          return t?.x === 300 && t?.y === 200 ? t : undefined;
        } catch {
          return undefined;
        }
      });
      expect(saved).toEqual({ x: 300, y: 200, width: 500, height: 400 });

      // Closed, the window is gone; made again, it comes back where it was left.
      xAct(xEnv(), ["close", timer.id]);
      await until("the timer window to go", () => !xWindow("Brindlemoss Timer") || undefined);
      expect(await invoke(page, "timer_open", {})).toEqual({ status: 200, body: "null" });
      const again = await until("the timer window again", () => {
        const w = xWindow("Brindlemoss Timer");
        return w?.mapped ? w : undefined;
      });
      expect(again.geometry).toEqual({ x: 300, y: 200, width: 500, height: 400 });

      // Left on a screen that is no longer there (a projector), it is made at its first place instead.
      xAct(xEnv(), ["move", again.id, "5000", "200"]);
      await until("the far place to be saved", () => {
        try {
          return JSON.parse(readFileSync(stateFile, "utf8")).timer?.x === 5000 || undefined;
        } catch {
          return undefined;
        }
      });
      xAct(xEnv(), ["close", again.id]);
      await until("the timer window to go", () => !xWindow("Brindlemoss Timer") || undefined);
      expect(await invoke(page, "timer_open", {})).toEqual({ status: 200, body: "null" });
      const onScreen = await until("the timer window on the screen", () => {
        const w = xWindow("Brindlemoss Timer");
        return w?.mapped ? w : undefined;
      });
      const screenWidth = Number(/Width: (\d+)/.exec(execFileSync("xwininfo", ["-root"], { env: xEnv(), encoding: "utf8" }))![1]);
      expect(onScreen.geometry.x).toBeGreaterThanOrEqual(0);
      expect(onScreen.geometry.x + onScreen.geometry.width).toBeLessThanOrEqual(screenWidth);
      expect([onScreen.geometry.width, onScreen.geometry.height]).toEqual([340, 300]);
      xAct(xEnv(), ["close", onScreen.id]);
    });
  }, 180_000);

  // The timer and the generator call no command: their pages are not handed the key, and their
  // windows never add it to what the pages send, so nothing those pages run gets in.
  it("keeps the timer's and the generator's pages from the commands and the schemes, while the main page's calls work", async () => {
    await withMainPage(async (page) => {
      for (const command of ["timer_open", "generator_open"]) expect(await invoke(page, command, {})).toEqual({ status: 200, body: "null" });
    });
    const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
    try {
      const pageAt = (path: string) =>
        until(path, () => windowPages(browser).find((p) => p.url() === `http://localhost:${program.port}/${path}`));
      const reach = (p: Page) =>
        p.evaluate(async () => {
          const env = (window as unknown as { __QVCAM_ENV: { port: number; window: string; invokeKey?: string } }).__QVCAM_ENV;
          const headers: Record<string, string> = { "Content-Type": "application/json" };
          if (env.invokeKey) headers["Qvcam-Invoke-Key"] = env.invokeKey;
          const call = await fetch(`http://ipc.localhost:${env.port}/get_start_with_windows`, { method: "POST", headers, body: "{}" }).then(
            async (r) => `${r.status} ${await r.text()}`,
            String,
          );
          // The same call with no key of the page's own: only the window can add one.
          const bare = await fetch(`http://ipc-7.localhost:${env.port}/get_start_with_windows`, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: "{}",
          }).then((r) => r.status, String);
          const picture = await fetch(`http://qvfile.localhost:${env.port}/Props/green.png`).then((r) => r.status, String);
          const events = new EventSource(`http://ipc.localhost:${env.port}/events?window=${env.window}`);
          const stream = await new Promise<string>((done) => {
            events.onopen = () => done("open");
            events.onerror = () => done("refused");
          });
          events.close();
          return { call, bare, picture, stream };
        });
      const refused = { call: "403 invoke key missing or wrong", bare: 403, picture: 403, stream: "refused" };
      expect(await reach(await pageAt("timer/timer.html"))).toEqual(refused);
      expect(await reach(await pageAt("generator/viz.html"))).toEqual(refused);
      const main = (await windowPage(browser, "main"))!;
      expect(main.url()).toBe(`http://localhost:${program.port}/camera/index.html`);
      expect(await reach(main)).toEqual({ call: "200 false", bare: 200, picture: 200, stream: "open" });
    } finally {
      await browser.close().catch(() => undefined);
    }
    for (const title of ["Brindlemoss Timer", "Brindlemoss Report"]) {
      xAct(xEnv(), ["close", xWindow(title)!.id]);
      await until(`the ${title} window to go`, () => !xWindow(title) || undefined);
    }
  }, 180_000);

  // Without a debugging connection in the way: the page tells through the log that it still runs.
  it("makes no window a page asks for: a link opened apart reaches the browser when it is one of our pages, and the page goes on", async () => {
    const site = "https://brindlemoss.example/cam";
    const points = await withMainPage((page) =>
      page.evaluate((site) => {
        const env = (window as unknown as { __QVCAM_ENV: { port: number; invokeKey: string } }).__QVCAM_ENV;
        const log = (text: string) =>
          void fetch(`http://ipc.localhost:${env.port}/log_event`, {
            method: "POST",
            headers: { "Qvcam-Invoke-Key": env.invokeKey, "Content-Type": "application/json" },
            body: JSON.stringify({ text }),
          });
        let beat = 0;
        let scripted = false;
        (window as unknown as { __beat: number }).__beat = window.setInterval(() => {
          log(`beat ${beat++}`);
          // A script alone, once no click of the teacher's (nor the debugger's) stands behind it.
          // The browser keeps its own copy of the page's last activation, which may end a little
          // after the page's: the script tries again until the browser, too, sees no click.
          if (!scripted && !navigator.userActivation.isActive) {
            scripted = window.open("about:blank") === null;
            log(`a script's window: ${scripted ? "refused" : "opened"}`);
          }
        }, 200);
        const box = document.createElement("div");
        box.id = "new-window-test";
        box.style.cssText = "position:fixed;left:0;top:0;z-index:2147483647;background:#fff;display:flex;flex-direction:column;gap:12px;padding:12px";
        const link = (href: string) => Object.assign(document.createElement("a"), { href, textContent: href });
        const opener = (url: string) => {
          const b = Object.assign(document.createElement("button"), { textContent: `open ${url}` });
          b.onclick = () => {
            log(`asked for ${url}`);
            window.open(url);
          };
          return b;
        };
        const parts = [link(`${site}/download`), link("https://elsewhere.example/"), opener("about:blank"), opener(`${site}/help`)];
        box.append(...parts);
        document.body.append(box);
        return parts.map((e) => {
          const r = e.getBoundingClientRect();
          return { x: Math.round(r.x + 6), y: Math.round(r.y + r.height / 2) };
        });
      }, site),
    );
    const beats = () => (program.logText().match(/\[page\] beat \d+/g) ?? []).length;
    await until("the page's beat", () => beats() > 0 || undefined);
    await until("the script's window refused", () => program.logText().includes("[page] a script's window: refused") || undefined);

    clickMainPage(points[0], 2);
    clickMainPage(points[1], 2);
    clickMainPage(points[2], 1);
    clickMainPage(points[3], 1);
    await until("the page to ask for both windows", () => program.logText().includes(`[page] asked for ${site}/help`) || undefined);
    await until("our pages in the browser", () => handedToBrowser().length >= 2 || undefined);
    const after = beats();
    await until("the page to beat on", () => beats() >= after + 10 || undefined);
    // Each link starts its own opener process, so they may finish in any order.
    expect(handedToBrowser().sort()).toEqual([`${site}/download`, `${site}/help`]);
    expect((await pageTargets()).filter((t) => t.type === "page" && !t.url.startsWith(`http://localhost:${program.port}/`))).toEqual([]);

    await withMainPage(async (page) => {
      await page.evaluate(() => {
        window.clearInterval((window as unknown as { __beat: number }).__beat);
        document.getElementById("new-window-test")?.remove();
      });
    });
  }, 180_000);

  // Another site served on this machine, at another port of the same name: the main window, which
  // holds the invoke key, stays on our pages; the timer's window, which holds none, may go there,
  // and the site finds nothing of our pages' environment in it.
  it("gives the environment and the key to our own pages only, and keeps the main window on them", async () => {
    const heard: string[] = [];
    const site = createServer((req, res) => {
      if (!req.url?.startsWith("/favicon")) heard.push(req.url ?? "");
      res.setHeader("Content-Type", "text/html");
      res.end(`<!doctype html><title>elsewhere</title><script>
        fetch("/report?env=" + encodeURIComponent(JSON.stringify(window.__QVCAM_ENV ?? null)));
      </script>`);
    });
    await new Promise<void>((done) => site.listen(0, done));
    const elsewhere = `http://localhost:${(site.address() as AddressInfo).port}/`;
    try {
      await withMainPage(async (page) => {
        await page.evaluate((url) => void setTimeout(() => (location.href = url), 0), elsewhere);
        await until("the main window to stay", () => program.logText().includes("a window of ours stays on its page") || undefined);
        expect(page.url()).toBe(`http://localhost:${program.port}/camera/index.html`);
        expect(await invoke(page, "get_start_with_windows", {})).toEqual({ status: 200, body: "false" });
        // What our own page hands over as a download still goes.
        await page.evaluate(() => {
          const a = Object.assign(document.createElement("a"), { href: URL.createObjectURL(new Blob(["kept"])), download: "stays.txt" });
          a.click();
        });
      });
      expect(heard).toEqual([]);
      const saved = join(program.root, "profile", "Downloads", "stays.txt");
      await until("our page's download", () => (existsSync(saved) && readFileSync(saved, "utf8") === "kept") || undefined);

      await withMainPage(async (page) => expect(await invoke(page, "timer_open", {})).toEqual({ status: 200, body: "null" }));
      const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
      try {
        const timer = await until("the timer's page", () =>
          windowPages(browser).find((p) => p.url() === `http://localhost:${program.port}/timer/timer.html`),
        );
        await timer.evaluate((url) => void setTimeout(() => (location.href = url), 0), elsewhere);
        await until("the site's report", () => heard.find((u) => u.startsWith("/report")));
        expect(heard).toEqual(["/", `/report?env=${encodeURIComponent("null")}`]);
      } finally {
        await browser.close().catch(() => undefined);
      }
    } finally {
      site.close();
      const timer = xWindow("Brindlemoss Timer") ?? xWindow("elsewhere");
      if (timer) xAct(xEnv(), ["close", timer.id]);
    }
  }, 180_000);

  it("shows the mini bar above other windows, and hides it again", async () => {
    await withMainPage(async (page) => {
      expect(await invoke(page, "bar_toggle", { why: "the test" })).toEqual({ status: 200, body: "null" });
      const bar = await until("the mini bar", () => {
        const w = xWindow("Brindlemoss Cam bar");
        return w?.mapped ? w : undefined;
      });
      expect(bar.above).toBe(true);
      await until("the opened line", () => program.logText().includes("mini bar opened (the test)") || undefined);

      expect(await invoke(page, "bar_toggle", { why: "the test again" })).toEqual({ status: 200, body: "null" });
      await until("the bar to be hidden", () => xWindow("Brindlemoss Cam bar")?.mapped === false || undefined);
    });
  }, 180_000);

  // The frameless bar moves by its header under a real pointer: the shell follows the press the
  // page marks as a drag region; the place is saved and the bar opens there again.
  it("drags the mini bar by its header, saves the place and opens the bar there again", async () => {
    const barFile = join(program.root, "roaming", "Brindlemoss Cam Settings", "bar.json");
    await withMainPage(async (page) => {
      expect(await invoke(page, "bar_toggle", { why: "the drag test" })).toEqual({ status: 200, body: "null" });
      const bar = await until("the mini bar", () => {
        const w = xWindow("Brindlemoss Cam bar");
        return w?.mapped ? w : undefined;
      });
      await until("the bar's page", () => barPageShown());
      const drag = (from: { x: number; y: number }, by: { x: number; y: number }) =>
        execFileSync("python3", [join(__dirname, "x_window.py"), "drag", ...[from.x, from.y, from.x + by.x, from.y + by.y].map(String)], {
          env: xEnv(),
        });

      // Pressed on the caption and moved, the bar follows the pointer.
      const g = bar.geometry;
      drag({ x: g.x + 40, y: g.y + 12 }, { x: -300, y: 120 });
      const moved = await until("the bar to move", () => {
        const w = xWindow("Brindlemoss Cam bar");
        return w && w.geometry.x !== g.x ? w : undefined;
      });
      expect(moved.geometry).toEqual({ ...g, x: g.x - 300, y: g.y + 120 });
      const saved = await until("the place to be saved", () => {
        try {
          const p = JSON.parse(readFileSync(barFile, "utf8"));
          return p.x === g.x - 300 && p.y === g.y + 120 ? p : undefined;
        } catch {
          return undefined;
        }
      });
      expect(saved).toEqual({ x: g.x - 300, y: g.y + 120 });

      // Below the header the bar's buttons never drag it.
      drag({ x: g.x - 300 + 60, y: g.y + 120 + 200 }, { x: 100, y: 0 });
      await new Promise((r) => setTimeout(r, 500));
      expect(xWindow("Brindlemoss Cam bar")?.geometry).toEqual(moved.geometry);

      expect(await invoke(page, "bar_toggle", { why: "the drag test" })).toEqual({ status: 200, body: "null" });
      await until("the bar to be hidden", () => xWindow("Brindlemoss Cam bar")?.mapped === false || undefined);
      expect(await invoke(page, "bar_toggle", { why: "the drag test" })).toEqual({ status: 200, body: "null" });
      const again = await until("the bar again", () => {
        const w = xWindow("Brindlemoss Cam bar");
        return w?.mapped ? w : undefined;
      });
      expect(again.geometry).toEqual(moved.geometry);
      expect(await invoke(page, "bar_toggle", { why: "the drag test" })).toEqual({ status: 200, body: "null" });
      await until("the bar to be hidden", () => xWindow("Brindlemoss Cam bar")?.mapped === false || undefined);
    });
  }, 180_000);

  // Most of a bar at x = -50 would show, but its corner, with the header's drag area and close
  // button, is off the screen: the bar opens at its home place instead.
  it("opens the mini bar at its home place when its saved corner is off the screen", async () => {
    const barFile = join(program.root, "roaming", "Brindlemoss Cam Settings", "bar.json");
    const shown = () =>
      until("the mini bar", () => {
        const w = xWindow("Brindlemoss Cam bar");
        return w?.mapped ? w : undefined;
      });
    const hidden = () => until("the bar to be hidden", () => xWindow("Brindlemoss Cam bar")?.mapped === false || undefined);
    await withMainPage(async (page) => {
      if (xWindow("Brindlemoss Cam bar")?.mapped) {
        await invoke(page, "bar_toggle", { why: "the place test" });
        await hidden();
      }
      rmSync(barFile, { force: true });
      await invoke(page, "bar_toggle", { why: "the place test" });
      const home = (await shown()).geometry;
      expect(home.x).toBeGreaterThan(0);
      await invoke(page, "bar_toggle", { why: "the place test" });
      await hidden();

      for (const saved of [{ x: -50, y: 300 }, { x: 300, y: -20 }]) {
        writeFileSync(barFile, JSON.stringify(saved));
        await invoke(page, "bar_toggle", { why: "the place test" });
        expect((await shown()).geometry, JSON.stringify(saved)).toEqual(home);
        await invoke(page, "bar_toggle", { why: "the place test" });
        await hidden();
      }
    });
  }, 180_000);

  // Chromium on ANGLE hides it; on the window's desktop OpenGL every draw with attribute 0
  // disabled is emulated and warned about (the first 256 times for each context).
  it("draws the camera page's live picture without WebGL warnings", async () => {
    const channel = new FrameChannel(program.shmPrefix);
    try {
      let from = 0;
      await withMainPage(async (page) => {
        expect(JSON.parse((await invoke(page, "set_up", {})).body).state).toBe("on");
        // The colour key draws through most of the page's programs.
        const scene = { remove: "green", backdrop: { kind: "scene", id: "whiteboard" } };
        // Through the page's own settings: a save from outside would be overwritten by the page's
        // flush as it unloads.
        await page.evaluate(async (sceneText) => {
          const settings = (window as unknown as { qvSettings: { set: (k: string, v: string) => Promise<void> } }).qvSettings;
          await settings.set("qvcam.scene.v1", sceneText);
          await settings.set("qvcam.fingerFix", "0");
        }, JSON.stringify(scene));
        from = program.output().length;
        await page.evaluate(() => location.reload());
      });
      // The class sees the webcam's mid grey (nothing green to take away), not a dark stage.
      const first = channel.i64(at.latest);
      await until("the page's pictures in the channel", () => channel.i64(at.latest) >= first + 60n || undefined, 120_000, () =>
        program.output().slice(from),
      );
      const shown = channel.latest()!.picture;
      const luma = [0.25, 0.5, 0.75].flatMap((y) => [0.25, 0.5, 0.75].map((x) => shown[Math.round(y * 720) * 1280 + Math.round(x * 1280)]));
      expect(luma.every((v) => Math.abs(v - 128) <= 4), `luma ${luma}`).toBe(true);
      const warnings = program
        .output()
        .slice(from)
        .split("\n")
        .filter((l) => /WebGL/.test(l));
      expect(warnings.slice(0, 3)).toEqual([]);
    } finally {
      channel.close();
    }
  }, 300_000);

  it("after the drawing page's renderer crashed mid-lesson, her SVG from a tile click comes within seconds, never told as her file's fault", async () => {
    const channel = new FrameChannel(program.shmPrefix);
    const drawingPages = async () => (await pageTargets()).filter((t) => t.type === "iframe" && new URL(t.url).hostname === "draw.localhost");
    const seen = (name: keyof typeof QUOKKAS) => pointsOf(channel.latest()!.picture, QUOKKAS[name]) >= 20 || undefined;
    try {
      await withMainPage(async (page) => {
        expect(JSON.parse((await invoke(page, "set_up", {})).body).state).toBe("on");
        await tileClick(page, "quokka first");
      });
      await until("her first SVG in the class's picture", () => channel.latest() && seen("quokka first"), 120_000, () => program.logText().slice(-2000));
      const [drawing] = await drawingPages();
      await crashTarget(drawing.id);
      await withMainPage((page) => tileClick(page, "quokka third"));
      await until("her SVG after the crash, drawn by a new drawing page", () => seen("quokka third"), 60_000, () => program.logText().slice(-2000));
      // Her click again: measured and drawn as before.
      await withMainPage((page) => tileClick(page, "quokka third"));
      await until("the drawing page of the camera page, one", async () => ((await drawingPages()).length === 1 ? true : undefined), 60_000);
      expect(program.logText().split("\n").filter((l) => l.includes('picture cannot be drawn: "quokka'))).toEqual([]);
    } finally {
      channel.close();
    }
  }, 300_000);

  it("quits from the tray menu with code 0, also when the session's end arrives during the quit", async () => {
    const pid = Number(programPid());
    const ended = new Promise<number | null>((done) => {
      if (program.child.exitCode !== null) done(program.child.exitCode);
      program.child.once("exit", (code) => done(code));
    });
    await withMainPage(async (page) => {
      // The answer may or may not arrive before the process ends, and the page may go first.
      await invoke(page, "tray_menu_pick", { item: "quit" }).catch(() => undefined);
    });
    // SIGTERM after SIGTERM while the windows go: each reaches a shell that is still there.
    for (let i = 0; i < 40; i++) {
      try {
        process.kill(pid, "SIGTERM");
      } catch {
        break; // ended
      }
      await new Promise((r) => setTimeout(r, 5));
    }
    const code = await Promise.race([ended, new Promise((done) => setTimeout(() => done("still running"), 30_000))]);
    expect(code, program.output().slice(-3000)).toBe(0);
    expect(program.output()).not.toMatch(/ERROR: AddressSanitizer|runtime error:/);
  }, 180_000);
});
