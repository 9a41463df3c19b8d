import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readBody, serveBuiltPage, STAND_IN_ANSWERS } from "./built_pages.mjs";
import { fakeWebcamArgs, launchChromium, rememberInvokeKey } from "./chromium.mjs";
import { at, FrameChannel, uniqueShmPrefix, windowsBuild } from "./machine.mjs";

// The headless program and the stand-in host as the end-to-end tests, the benchmarks and the
// tools start them: its folders in a temp folder, its port and invoke key, its commands, and a
// loopback server playing the program for the built pages. Plain JavaScript, so that node scripts
// and the Vitest suites share it.

export const WINDOWS_11 = 22631;

/**
 * Waits until `probe` gives a truthy value and returns it. After `ms` it fails naming `what`, with
 * `detail()` (the program's log, say) below. The default is long on purpose: on a two-core machine
 * busy with the other suites the program and the pages answer slowly, and a wait only fails when
 * something never comes.
 * @template T
 * @param {string} what
 * @param {() => T | Promise<T>} probe
 * @param {number} [ms]
 * @param {() => string} [detail]
 * @returns {Promise<NonNullable<T>>}
 */
export async function until(what, probe, ms = 60_000, detail) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return /** @type {NonNullable<T>} */ (value);
    if (Date.now() > end) throw new Error(`waited in vain for ${what}${detail ? `\n${detail()}` : ""}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}


/**
 * A two-picture 1280x720 clip of mid grey for the fake webcam.
 * @param {string} path
 */
export function greyClip(path) {
  const frame = Buffer.concat([Buffer.from("FRAME\n"), Buffer.alloc((1280 * 720 * 3) / 2, 128)]);
  writeFileSync(path, Buffer.concat([Buffer.from("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n"), frame, frame]));
}

/**
 * A one-second 1280x720 clip of a gradient moving sideways, so that every webcam picture differs.
 * @param {string} path
 */
export function movingClip(path) {
  const w = 1280;
  const h = 720;
  const parts = [Buffer.from(`YUV4MPEG2 W${w} H${h} F30:1 Ip A1:1 C420jpeg\n`)];
  for (let f = 0; f < 30; f++) {
    const y = Buffer.alloc(w * h);
    for (let i = 0; i < y.length; i++) y[i] = 16 + (((i % w) + f * 20) % 220);
    parts.push(Buffer.from("FRAME\n"), y, Buffer.alloc((w * h) / 4, 100), Buffer.alloc((w * h) / 4, 160));
  }
  writeFileSync(path, Buffer.concat(parts));
}

/**
 * The program's environment with every folder of the run under `root` and a shared-memory name
 * prefix of its own; with `headless`, the headless switch and its key file.
 * @param {string} root
 * @param {string} tag
 * @param {boolean} [headless]
 * @returns {Record<string, string>}
 */
export function programEnv(root, tag, headless = true) {
  return {
    .../** @type {Record<string, string>} */ (process.env),
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "roaming"),
    ProgramData: join(root, "programdata"),
    USERPROFILE: join(root, "profile"),
    // The web engine's profile and caches stay in the run's own folder too.
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    QVCAM_SHM_PREFIX: uniqueShmPrefix(tag),
    ...(headless ? { QVCAM_HEADLESS: "1", QVCAM_HEADLESS_KEY_FILE: join(root, "invoke-key") } : {}),
  };
}

/**
 * xvfb-run picking a free display, starting its search at a random number: two runs starting
 * their servers at once would otherwise both take the first free one and one would fail.
 * @returns {string[]}
 */
export const xvfbRun = () => ["xvfb-run", "-a", "-n", String(100 + Math.floor(Math.random() * 20_000))];

/**
 * Ends a process group at once.
 * @param {number | undefined} pid
 */
export function killGroup(pid) {
  try {
    if (pid) process.kill(-pid, "SIGKILL");
  } catch {
    // already gone
  }
}

/**
 * Starts a command in a process group of its own (stopping it also ends what a wrapper started)
 * and waits for the program's "listening" line; a start that fails ends the group.
 * @param {string[]} command the program and its arguments, after any wrapper
 * @param {Record<string, string>} env
 * @returns {Promise<{ child: import("node:child_process").ChildProcess, port: number, output: () => string }>}
 */
export async function launch(command, env) {
  const [cmd, ...args] = command;
  const child = spawn(cmd, args, { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let out = "";
  child.stdout?.on("data", (d) => (out += d));
  child.stderr?.on("data", (d) => (out += d));
  const port = await new Promise((done, fail) => {
    const timer = setTimeout(() => {
      killGroup(child.pid);
      fail(new Error(`no "listening" line within 60 s:\n${out}`));
    }, 60_000);
    child.stdout?.on("data", () => {
      const m = /listening on http:\/\/localhost:(\d+)\/\n/.exec(out);
      if (!m) return;
      clearTimeout(timer);
      done(Number(m[1]));
    });
    child.once("exit", (code) => {
      clearTimeout(timer);
      killGroup(child.pid);
      fail(new Error(`the program ended with ${code} before listening:\n${out}`));
    });
  });
  return { child, port, output: () => out };
}

/**
 * Stops a process group: SIGTERM (unless `term` is false: the program is expected to end by
 * itself), SIGKILL after `graceMs`, then the rest of the group.
 * @param {import("node:child_process").ChildProcess} child
 * @param {{ graceMs?: number, term?: boolean }} [o]
 */
export async function stopGroup(child, o = {}) {
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise((done) => child.once("exit", done));
    if (o.term ?? true) {
      try {
        process.kill(-(child.pid ?? 0), "SIGTERM");
      } catch {
        // already gone
      }
    }
    const timer = setTimeout(() => killGroup(child.pid), o.graceMs ?? 10_000);
    await ended;
    clearTimeout(timer);
  }
  killGroup(child.pid);
}

/**
 * @typedef {{ status: number, headers: Record<string, string | string[] | undefined>, body: string }} Answer
 */

/**
 * One plain HTTP request to a loopback port with any Host header.
 * @param {number} port
 * @param {string} host
 * @param {string} method
 * @param {string} path
 * @param {Record<string, string>} [headers]
 * @param {string | Buffer} [body]
 * @returns {Promise<Answer>}
 */
export function request(port, host, method, path, headers = {}, body = "") {
  // Encoded before the connection opens: encoding a large text once it is open holds up the
  // reading of an answer that comes before the body has gone out (a refusal by its length).
  const bytes = typeof body === "string" ? Buffer.from(body) : body;
  return new Promise((done, fail) => {
    const req = httpRequest({ host: "127.0.0.1", port, method, path, headers: { Host: host, ...headers } }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (data += d));
      res.on("end", () => done({ status: res.statusCode ?? 0, headers: res.headers, body: data }));
    });
    req.on("error", fail);
    req.end(bytes);
  });
}

/**
 * A command of the running program as a page of `window` calls it (none: as a page that does
 * not say which window it is): the status and the program's text, whatever they are.
 * @param {{ port: number, key: string }} p
 * @param {string} command
 * @param {unknown} [args]
 * @param {string} [window]
 * @returns {Promise<Answer>}
 */
export function call(p, command, args = {}, window) {
  /** @type {Record<string, string>} */
  const headers = { "Qvcam-Invoke-Key": p.key, "Content-Type": "application/json" };
  if (window) headers["Qvcam-Window"] = window;
  return request(p.port, `ipc.localhost:${p.port}`, "POST", `/${command}`, headers, JSON.stringify(args));
}

/**
 * A command of the running program as a page invokes it: its answer, or an error naming the
 * command, the status and the program's text.
 * @param {{ port: number, key: string }} p
 * @param {string} command
 * @param {unknown} [args]
 * @returns {Promise<any>}
 */
export async function invoke(p, command, args = {}) {
  const a = await call(p, command, args);
  if (a.status !== 200) throw new Error(`${command}: ${a.status} ${a.body}`);
  return JSON.parse(a.body);
}

/**
 * The window's environment script as the program injects it.
 * @param {{ port: number, key: string }} p
 * @param {string} [window]
 * @returns {Promise<string>}
 */
export async function windowEnv(p, window = "main") {
  const a = await request(p.port, `ipc.localhost:${p.port}`, "GET", `/env?window=${window}`, { "Qvcam-Invoke-Key": p.key });
  if (a.status !== 200) throw new Error(`env: ${a.status} ${a.body}`);
  return a.body;
}

/**
 * Start options that show the program a Windows 11 computer with the camera files its setup
 * registers shipped beside it; `env` adds to the program's environment.
 * @param {Record<string, string>} [env]
 */
export function onWindows11(env = {}) {
  return { env: { QVCAM_WINDOWS_BUILD: String(WINDOWS_11), ...env }, prepare: (/** @type {string} */ root) => void windowsBuild(root, WINDOWS_11) };
}

/**
 * "Set up camera" as the teacher clicks it; an error unless the camera is on without a message.
 * @param {{ port: number, key: string }} p
 */
export async function setUpCamera(p) {
  const a = await invoke(p, "set_up");
  if (a?.state !== "on" || a.message !== null) throw new Error(`set_up answered ${JSON.stringify(a)}`);
  return a;
}

/**
 * "Set up camera", then settings as the pages store them (the scene the page starts with).
 * @param {{ port: number, key: string }} p
 * @param {Record<string, string>} values
 */
export async function setUpWith(p, values) {
  await setUpCamera(p);
  await invoke(p, "settings_save", { values });
}

/**
 * The newest picture of the channel once `after` more have come, or after 20 s; null when none came.
 * @param {FrameChannel} channel
 * @param {number} after
 */
export async function pictureAfter(channel, after) {
  const start = channel.i64(at.latest);
  const deadline = Date.now() + 20_000;
  while (channel.i64(at.latest) < start + BigInt(after) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  return channel.latest();
}

/**
 * The program's main page in a new browser page, as its window loads it in the automation mode
 * (then `extra` runs); page errors are collected, not thrown.
 * @param {import("playwright-core").Browser} browser
 * @param {{ port: number, key: string }} p
 * @param {string} [extra]
 */
export async function openMainPage(browser, p, extra = "") {
  const page = await browser.newPage();
  /** @type {string[]} */
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(`${await windowEnv(p)}\nwindow.__QVCAM_ENV.test = true;\n${extra}`);
  await page.goto(`http://localhost:${p.port}/`);
  return { page, errors };
}

/**
 * The headless program for the benchmarks and tools: its folders in a temp folder, optionally
 * seen as Windows 11 (with the camera files a setup registers) and with a frame channel read as
 * a class app reads it. `stop` ends it (see `stopGroup`), closes the channel and removes the folder.
 * @param {string} program
 * @param {{ tag?: string, windows11?: boolean, channel?: boolean }} [o]
 */
export async function startHeadless(program, o = {}) {
  const root = mkdtempSync(join(tmpdir(), `qvcam-${o.tag ?? "bench"}-`));
  const env = { ...programEnv(root, o.tag ?? "bench"), ...(o.windows11 === false ? {} : windowsBuild(root, WINDOWS_11)) };
  const channel = o.channel === false ? null : new FrameChannel(env.QVCAM_SHM_PREFIX);
  const beating = channel ? setInterval(() => channel.beat(), 100) : undefined;
  const cleanUp = () => {
    clearInterval(beating);
    channel?.close();
    rmSync(root, { recursive: true, force: true });
  };
  let started;
  try {
    started = await launch([program], env);
  } catch (e) {
    cleanUp();
    throw e;
  }
  const { child, port, output } = started;
  const run = { root, env, child, channel, port, key: readFileSync(env.QVCAM_HEADLESS_KEY_FILE, "utf8") };
  rememberInvokeKey(port, run.key);
  return {
    ...run,
    get output() {
      return output();
    },
    /** The window's environment script as the program injects it. */
    envScript: () => windowEnv(run),
    /** @param {string} command @param {unknown} [args] */
    invoke: (command, args) => invoke(run, command, args),
    /** @param {{ graceMs?: number, term?: boolean }} [s] */
    stop: async (s) => {
      await stopGroup(child, s);
      cleanUp();
    },
  };
}

/**
 * The script that makes a page talk to the stand-in host: commands go to "/host/<command>" on
 * the page's own origin, schemes to "<scheme>.localhost" (on `schemePort` when given). With `raw`
 * the page may send raw-body commands too (its header values URI-encoded, as the program's IPC
 * sends them); without, the page takes its roads for a host that has none.
 * @param {import("playwright-core").Page} page
 * @param {number} [schemePort]
 * @param {{ raw?: boolean }} [o]
 */
export function useStandInHost(page, schemePort, o = {}) {
  return page.addInitScript(
    ({ port, raw }) => {
      const w = /** @type {any} */ (window);
      w.__QVCAM_ENV = { page: "app", test: true };
      const post = async (/** @type {string} */ command, /** @type {BodyInit} */ body, /** @type {Record<string, string>} */ headers) => {
        const r = await fetch(`/host/${command}`, { method: "POST", body, headers });
        if (!r.ok) throw new Error(await r.text());
        return r.json();
      };
      w.__qvcamHost = {
        invoke: (/** @type {string} */ command, /** @type {unknown} */ args) => post(command, JSON.stringify(args ?? null), {}),
        ...(raw
          ? {
              invokeRaw: (/** @type {string} */ command, /** @type {BodyInit} */ bytes, /** @type {Record<string, string>} */ headers = {}) =>
                post(command, bytes, Object.fromEntries(Object.entries(headers).map(([k, v]) => [k, encodeURIComponent(v)]))),
            }
          : {}),
        listen: () => () => {},
        emit: async () => {},
        schemeUrl: (/** @type {string} */ scheme, /** @type {string} */ path) => `http://${scheme}.localhost${port ? `:${port}` : ""}${path}`,
      };
    },
    { port: schemePort ?? 0, raw: o.raw ?? false },
  );
}

/**
 * @typedef {{
 *   settings?: Record<string, string>,
 *   answers?: Record<string, unknown>,
 *   command?: (command: string, body: Buffer, req: import("node:http").IncomingMessage) => unknown,
 *   files?: Record<string, { type: string, bytes: Buffer | string }>,
 * }} StandInOptions
 */

/**
 * A loopback server playing the program for the built pages: the pages and models, `files` at
 * their paths, the frame scheme taking every picture posted to it (`frames` counts them), and the
 * commands at "/host/<command>": `command` answers first (undefined leaves a command to the
 * table), then `answers` over the start-up answers ("settings_load" with `settings`); the cut-out
 * commands are refused, as in a build without the engine.
 * @param {StandInOptions} [o]
 * @returns {Promise<{ port: number, frames: () => number, frameTimes: () => number[], close: () => void }>}
 */
export async function startStandInHost(o = {}) {
  /** @type {Record<string, unknown>} */
  const answers = { ...STAND_IN_ANSWERS, ...o.answers };
  if (o.settings) answers.settings_load = { values: o.settings, moved: true };
  /** @type {number[]} */
  const frameTimes = [];
  const server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if ((req.headers.host ?? "").startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      await readBody(req);
      if (req.method === "POST") frameTimes.push(performance.now());
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
    const file = o.files?.[url.pathname];
    if (file) return void res.writeHead(200, { "content-type": file.type }).end(file.bytes);
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice(6);
      const body = await readBody(req);
      if (command.startsWith("cutout_")) return void res.writeHead(422).end("no cut-out engine in this build");
      const own = o.command?.(command, body, req);
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(own === undefined ? (answers[command] ?? null) : own));
    }
    serveBuiltPage(req, res);
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", () => done(undefined)));
  const address = server.address();
  return {
    port: typeof address === "object" && address ? address.port : 0,
    frames: () => frameTimes.length,
    /** When each picture arrived (performance.now() of this process). */
    frameTimes: () => frameTimes,
    close: () => void server.close(),
  };
}

/**
 * What a page benchmark runs against: the stand-in program (see startStandInHost, with `host`)
 * and Debian's Chromium, its fake webcam playing the clip `clip` writes when given. The clip, and
 * whatever the benchmark writes, sit in `folder`. `newPage` opens a page that talks to the
 * stand-in (see useStandInHost, with `raw`); `close` ends the browser and the server and removes
 * the folder.
 * @param {{ tag?: string, clip?: (path: string) => void, host?: StandInOptions, raw?: boolean }} [o]
 */
export async function startPageBench(o = {}) {
  const folder = mkdtempSync(join(tmpdir(), `qvcam-${o.tag ?? "page-bench"}-`));
  /** @type {Awaited<ReturnType<typeof startStandInHost>> | undefined} */
  let server;
  /** @type {import("playwright-core").Browser} */
  let browser;
  try {
    const clip = o.clip ? join(folder, "clip.y4m") : null;
    if (clip) o.clip?.(clip);
    server = await startStandInHost(o.host);
    browser = await launchChromium(clip ? fakeWebcamArgs(clip) : []);
  } catch (e) {
    server?.close();
    rmSync(folder, { recursive: true, force: true });
    throw e;
  }
  const { port, frames, frameTimes } = server;
  return {
    folder,
    port,
    browser,
    /** Pictures posted to the frame scheme so far. */
    frames,
    frameTimes,
    /** @param {import("playwright-core").BrowserContextOptions} [options] */
    newPage: async (options) => {
      const page = await browser.newPage(options);
      await useStandInHost(page, port, { raw: o.raw });
      return page;
    },
    close: async () => {
      try {
        await browser.close();
      } finally {
        server?.close();
        rmSync(folder, { recursive: true, force: true });
      }
    },
  };
}
