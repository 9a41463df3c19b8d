import { spawnSync, type ChildProcess } from "node:child_process";
import { mkdtempSync, readFileSync, readdirSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { launch, programEnv, request, stopGroup, windowEnv, xvfbRun, type Answer } from "./harness.mjs";
import { rememberInvokeKey } from "./chromium.mjs";

export { request, xvfbRun, type Answer };

// The program a teacher gets: the optimised build `./dev run` starts, without the test settings.
export const shippedProgramPath = resolve(__dirname, "../../build/native/app/brindlemoss_cam");

// The program as the tests run it, with every folder in a temp folder: the sanitizer build,
// or the shipped one where the run asks for it (QVCAM_E2E_BUILD=native, see vitest.shipped.config.mts).
export const programPath =
  process.env.QVCAM_E2E_BUILD === "native" ? shippedProgramPath : resolve(__dirname, "../../build/test/app/brindlemoss_cam");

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

export interface StartOptions {
  env?: Record<string, string>;
  args?: string[];
  headless?: boolean;
  command?: string[]; // a wrapper, e.g. xvfbRun()
  /** Another copy of the program (a test install), in place of the built one. */
  program?: string;
  /** Prepares the data folders before the start. */
  prepare?: (root: string) => void;
  /** The data folders of an earlier run, to start on again; stop() leaves them then. */
  root?: string;
}

export async function startProgram(options: StartOptions = {}): Promise<Running> {
  const root = options.root ?? mkdtempSync(join(tmpdir(), "qvcam-e2e-"));
  options.prepare?.(root);
  const headless = options.headless ?? true;
  const env: Record<string, string> = { ...programEnv(root, "e2e", headless), ...options.env };
  const { child, port, output } = await launch([...(options.command ?? []), options.program ?? programPath, ...(options.args ?? [])], env);
  const key = headless ? readFileSync(env.QVCAM_HEADLESS_KEY_FILE, "utf8") : "";
  if (key) rememberInvokeKey(port, key);
  const logs = join(root, "local", "BrindlemossCam", "logs");
  return {
    port,
    env,
    key,
    root,
    shmPrefix: env.QVCAM_SHM_PREFIX,
    child,
    output,
    logText: () =>
      existsSync(logs)
        ? readdirSync(logs)
            .map((f) => readFileSync(join(logs, f), "utf8"))
            .join("")
        : "",
    stop: async () => {
      const guards = child.pid ? micGuards(child.pid) : [];
      await stopGroup(child);
      // The microphone guards outlive the program (detached) to put the microphones back and
      // write their last lines into its folders: the folders go once they have ended.
      await guardsEnded(guards);
      if (!options.root) rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    },
  };
}

/** The window's environment script as the program injects it, with the page test hook on. */
export async function envScript(p: Running, window = "main"): Promise<string> {
  return `${await windowEnv(p, window)}\nwindow.__QVCAM_ENV.test = true;`;
}

/** The microphone guards a program started (detached, so its stop does not reach them). */
export function micGuards(pid: number): number[] {
  return spawnSync("pgrep", ["-f", "--", `--mic-guard(-launch)? ${pid}$`], { encoding: "utf8" })
    .stdout.split("\n")
    .filter(Boolean)
    .map(Number);
}

const alive = (pid: number) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** Waits for the guards to finish their work and end; one still there after a minute is stopped. */
async function guardsEnded(guards: number[]): Promise<void> {
  const end = Date.now() + 60_000;
  while (guards.some(alive) && Date.now() < end) await new Promise((r) => setTimeout(r, 50));
  for (const pid of guards.filter(alive)) {
    try {
      process.kill(pid, "SIGKILL");
    } catch {
      // ended meanwhile
    }
  }
}
