import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

// A sound server of the run's own: a user-mode PulseAudio on a socket in a fresh folder, so two
// runs on one machine never meet. Its null sources are the microphones; unloading one unplugs
// it, and the server remembers a re-plugged source's mute. Plain JavaScript, so the end-to-end
// tests and the benchmark scripts share it.

/**
 * @param {string[]} microphones source names; each one's description is the name with "mic " before it
 */
export async function startSoundServer(microphones) {
  const dir = mkdtempSync(join(tmpdir(), "qvcam-sound-"));
  const socket = join(dir, "native");
  const script = join(dir, "server.pa");
  writeFileSync(
    script,
    `load-module module-device-restore\nload-module module-native-protocol-unix socket=${socket} auth-anonymous=1\n`,
  );
  const server = spawn(
    "pulseaudio",
    ["-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "-F", script],
    {
      env: {
        ...process.env,
        HOME: dir,
        PULSE_RUNTIME_PATH: join(dir, "runtime"),
        PULSE_STATE_PATH: join(dir, "state"),
      },
      stdio: "ignore",
    },
  );
  const env = { PULSE_SERVER: `unix:${socket}` };
  /** @param {string[]} args */
  const pactl = (args) =>
    execFileSync("pactl", args, { env: { ...process.env, ...env }, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  const end = Date.now() + 10_000;
  for (;;) {
    try {
      if (existsSync(socket)) {
        pactl(["info"]);
        break;
      }
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error("the test sound server did not start");
    await new Promise((r) => setTimeout(r, 25));
  }
  /** @type {Map<string, string>} */
  const modules = new Map();
  /** @param {string} id */
  const plug = (id) => {
    modules.set(id, pactl(["load-module", "module-null-source", `source_name=${id}`, `description="mic ${id}"`]).trim());
  };
  for (const id of microphones) plug(id);
  return {
    env,
    pactl,
    plug,
    /** @param {string} id */
    unplug: (id) => {
      pactl(["unload-module", modules.get(id) ?? ""]);
      modules.delete(id);
    },
    /** @param {string} id @param {boolean} on */
    setMuted: (id, on) => pactl(["set-source-mute", id, on ? "1" : "0"]),
    /** @param {string} id */
    muted: (id) => pactl(["get-source-mute", id]).includes("yes"),
    stop: () => {
      server.kill("SIGKILL");
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
