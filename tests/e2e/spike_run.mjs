// One run of a developer page ("spike" or "colortest") against the headless program: the program
// with its own folders, a frame channel read as a class app reads it, the page in Chromium with a
// fake webcam; the run ends with the program's "SPIKE" line. Shared by the tests and `./dev bench`.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fakeWebcamArgs, launchChromium } from "./chromium.mjs";
import { FrameChannel, uniqueShmPrefix, windowsBuild } from "./machine.mjs";

const WINDOWS_11 = 22631;

/** A two-picture 1280x720 clip of mid grey for the fake webcam. */
export function writeClip(path) {
  const frame = Buffer.concat([Buffer.from("FRAME\n"), Buffer.alloc((1280 * 720 * 3) / 2, 128)]);
  writeFileSync(path, Buffer.concat([Buffer.from("YUV4MPEG2 W1280 H720 F30:1 Ip A1:1 C420jpeg\n"), frame, frame]));
}

function ask(port, host, path, headers) {
  return new Promise((done, fail) => {
    const req = httpRequest({ host: "127.0.0.1", port, method: "GET", path, headers: { Host: host, ...headers } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (text += d));
      res.on("end", () => (res.statusCode === 200 ? done(text) : fail(new Error(`${path}: ${res.statusCode} ${text}`))));
    });
    req.on("error", fail);
    req.end();
  });
}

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
 * @param {{ program: string, page: "spike" | "colortest", transport?: "protocol" | "main", seconds?: number, webcam?: boolean }} o
 * @returns {Promise<{ line: string, screen: string, output: string, published: number, unpublished: number, refused: number, report: any }>}
 */
/**
 * The headless program with its folders in a temp folder and a frame channel read as a class app
 * reads it; `stop` ends both and removes the folder.
 * @param {string} program
 */
export async function startHeadless(program) {
  const root = mkdtempSync(join(tmpdir(), "qvcam-spike-"));
  const env = {
    ...process.env,
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "roaming"),
    ProgramData: join(root, "programdata"),
    USERPROFILE: join(root, "profile"),
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    QVCAM_SHM_PREFIX: uniqueShmPrefix("spike"),
    QVCAM_HEADLESS: "1",
    QVCAM_HEADLESS_KEY_FILE: join(root, "invoke-key"),
    ...windowsBuild(root, WINDOWS_11),
  };
  const channel = new FrameChannel(env.QVCAM_SHM_PREFIX);
  const beating = setInterval(() => channel.beat(), 100);
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  const run = { root, child, output: "", port: 0, key: "" };
  child.stdout.on("data", (d) => (run.output += d));
  child.stderr.on("data", (d) => (run.output += d));
  const ended = new Promise((done) => child.once("exit", done));
  const stop = async (graceMs = 15_000) => {
    clearInterval(beating);
    // The program exits by itself after a "SPIKE" line; otherwise it is ended here.
    const kill = (signal) => {
      try {
        process.kill(-child.pid, signal);
      } catch {
        // already gone
      }
    };
    const timer = setTimeout(() => kill("SIGKILL"), graceMs);
    if (graceMs === 0) kill("SIGTERM");
    if (child.exitCode === null && child.signalCode === null) await ended;
    clearTimeout(timer);
    channel.close();
    rmSync(root, { recursive: true, force: true });
  };
  try {
    run.port = await new Promise((done, fail) => {
      const timer = setTimeout(() => fail(new Error(`no "listening" line within 60 s:\n${run.output}`)), 60_000);
      child.stdout.on("data", () => {
        const m = /listening on http:\/\/localhost:(\d+)\/\n/.exec(run.output);
        if (!m) return;
        clearTimeout(timer);
        done(Number(m[1]));
      });
      child.once("exit", (code) => fail(new Error(`the program ended with ${code}:\n${run.output}`)));
    });
    run.key = readFileSync(env.QVCAM_HEADLESS_KEY_FILE, "utf8");
  } catch (e) {
    await stop(0);
    throw e;
  }
  /** The window's environment script as the program injects it. */
  const envScript = () => ask(run.port, `ipc.localhost:${run.port}`, "/env?window=main", { "Qvcam-Invoke-Key": run.key });
  return { ...run, get output() { return run.output; }, envScript, stop };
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
