import { spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { uniqueShmPrefix } from "./machine.mjs";

// The program as the tests run it: the sanitizer build, with every folder in a temp folder.
export const programPath = resolve(__dirname, "../../build/test/app/brindlemoss_cam");

export interface Running {
  port: number;
  env: Record<string, string>;
  key: string;
  root: string;
  /** Goes in front of the program's shared-memory names: this run's channel is its own. */
  shmPrefix: string;
  child: ChildProcess;
  output: () => string;
  logText: () => string;
  stop: () => Promise<void>;
}

/**
 * xvfb-run picking a free display, starting its search at a random number: two runs starting
 * their servers at once would otherwise both take the first free one and one would fail.
 */
export const xvfbRun = (): string[] => ["xvfb-run", "-a", "-n", String(100 + Math.floor(Math.random() * 20_000))];

export interface StartOptions {
  env?: Record<string, string>;
  args?: string[];
  headless?: boolean;
  command?: string[]; // a wrapper, e.g. ["xvfb-run", "-a"]
  /** Another copy of the program (a test install), in place of the built one. */
  program?: string;
  /** Prepares the data folders before the start. */
  prepare?: (root: string) => void;
}

function endGroup(pid: number) {
  try {
    process.kill(-pid, "SIGKILL");
  } catch {
    // already gone
  }
}

export async function startProgram(options: StartOptions = {}): Promise<Running> {
  const root = mkdtempSync(join(tmpdir(), "qvcam-e2e-"));
  options.prepare?.(root);
  const keyFile = join(root, "invoke-key");
  const headless = options.headless ?? true;
  const env: Record<string, string> = {
    ...(process.env as Record<string, string>),
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "roaming"),
    ProgramData: join(root, "programdata"),
    USERPROFILE: join(root, "profile"),
    // The web engine's profile and caches stay in the run's own folder too.
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    QVCAM_SHM_PREFIX: uniqueShmPrefix("e2e"),
    ...(headless ? { QVCAM_HEADLESS: "1", QVCAM_HEADLESS_KEY_FILE: keyFile } : {}),
    ...options.env,
  };
  const [cmd, ...pre] = [...(options.command ?? []), options.program ?? programPath];
  // A process group of its own, so stopping it also ends what a wrapper started.
  const child = spawn(cmd, [...pre, ...(options.args ?? [])], { env, stdio: ["ignore", "pipe", "pipe"], detached: true });
  let out = "";
  child.stdout!.on("data", (d) => (out += d));
  child.stderr!.on("data", (d) => (out += d));
  const port = await new Promise<number>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`no "listening" line within 60 s:\n${out}`)), 60_000);
    const look = () => {
      const m = /listening on http:\/\/localhost:(\d+)\/\n/.exec(out);
      if (m) {
        clearTimeout(timer);
        done(Number(m[1]));
      }
    };
    child.stdout!.on("data", look);
    child.on("exit", (code) => {
      clearTimeout(timer);
      if (child.pid) endGroup(child.pid);
      fail(new Error(`the program ended with ${code} before listening:\n${out}`));
    });
  });
  const key = headless ? readFileSync(keyFile, "utf8") : "";
  const logs = join(root, "local", "BrindlemossCam", "logs");
  return {
    port,
    env,
    key,
    root,
    shmPrefix: env.QVCAM_SHM_PREFIX,
    child,
    output: () => out,
    logText: () =>
      existsSync(logs)
        ? readdirSync(logs)
            .map((f) => readFileSync(join(logs, f), "utf8"))
            .join("")
        : "",
    stop: async () => {
      if (child.exitCode === null && child.signalCode === null) {
        const ended = new Promise((done) => child.once("exit", done));
        process.kill(-child.pid!, "SIGTERM");
        const timer = setTimeout(() => process.kill(-child.pid!, "SIGKILL"), 10_000);
        await ended;
        clearTimeout(timer);
      }
      endGroup(child.pid!);
      rmSync(root, { recursive: true, force: true });
    },
  };
}

export interface Answer {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  body: string;
}

/** One plain HTTP request to the program's port with any Host header. */
export function request(
  port: number,
  host: string,
  method: string,
  path: string,
  headers: Record<string, string> = {},
  body = "",
): Promise<Answer> {
  return new Promise((done, fail) => {
    const req = httpRequest({ host: "127.0.0.1", port, method, path, headers: { Host: host, ...headers } }, (res) => {
      let data = "";
      res.setEncoding("utf8");
      res.on("data", (d) => (data += d));
      res.on("end", () => done({ status: res.statusCode ?? 0, headers: res.headers, body: data }));
    });
    req.on("error", fail);
    req.end(body);
  });
}

/** The window's environment script as the program injects it, with the page test hook on. */
export async function envScript(p: Running, window = "main"): Promise<string> {
  const a = await request(p.port, `ipc.localhost:${p.port}`, "GET", `/env?window=${window}`, {
    "Qvcam-Invoke-Key": p.key,
  });
  if (a.status !== 200) throw new Error(`env: ${a.status} ${a.body}`);
  return `${a.body}\nwindow.__QVCAM_ENV.test = true;`;
}
