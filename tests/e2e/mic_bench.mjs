// Measures how soon the microphones come back on after the program is killed while muted: over
// 20 trials, the headless program mutes two microphones of a sound server of the run's own, is
// killed with SIGKILL once its guard watches it, and the time runs from the kill until both read back as on. Reported as
// the median and the worst against the guard's 250 ms poll of the muting process.
// Run by `./dev bench` after the program is built.
import { execFile, spawn, spawnSync } from "node:child_process";
import { mkdtempSync, readdirSync, readFileSync, readlinkSync, rmSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { uniqueShmPrefix } from "./machine.mjs";
import { startSoundServer } from "./sound_server.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const TRIALS = 20;
const GUARD_POLL_MS = 250;

const sound = await startSoundServer(["desk", "headset"]);

/** Both microphones' mute as the server reads it now, without a shell in between. */
const pactlEnv = { ...process.env, ...sound.env };
const mutedNow = () =>
  new Promise((done) =>
    execFile("pactl", ["get-source-mute", "desk"], { env: pactlEnv }, (_e, a) =>
      execFile("pactl", ["get-source-mute", "headset"], { env: pactlEnv }, (_f, b) => done(`${a}${b}`.includes("yes"))),
    ),
  );

function ask(port, key, command, args) {
  return new Promise((done, fail) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port,
        method: "POST",
        path: `/${command}`,
        headers: {
          Host: `ipc.localhost:${port}`,
          "Qvcam-Invoke-Key": key,
          "Qvcam-Window": "main",
          "Content-Type": "application/json",
        },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => (text += d));
        res.on("end", () => (res.statusCode === 200 ? done(text) : fail(new Error(`${command}: ${text}`))));
      },
    );
    req.on("error", fail);
    req.end(JSON.stringify(args));
  });
}

/** True once the guard of process `pid` holds a pidfd on it, i.e. it is watching. */
function guardWatching(pid) {
  const found = spawnSync("pgrep", ["-f", "--", `--mic-guard ${pid}$`], { encoding: "utf8" }).stdout.trim();
  if (!found) return false;
  try {
    const fds = `/proc/${found.split("\n")[0]}/fd`;
    return readdirSync(fds).some((fd) => {
      try {
        return readlinkSync(`${fds}/${fd}`) === "anon_inode:[pidfd]";
      } catch {
        return false;
      }
    });
  } catch {
    return false;
  }
}

async function trial() {
  const root = mkdtempSync(join(tmpdir(), "qvcam-mic-bench-"));
  const env = {
    ...process.env,
    ...sound.env,
    LOCALAPPDATA: join(root, "local"),
    APPDATA: join(root, "roaming"),
    ProgramData: join(root, "programdata"),
    USERPROFILE: join(root, "profile"),
    XDG_DATA_HOME: join(root, "xdg-data"),
    XDG_CONFIG_HOME: join(root, "xdg-config"),
    XDG_CACHE_HOME: join(root, "xdg-cache"),
    QVCAM_SHM_PREFIX: uniqueShmPrefix("micbench"),
    QVCAM_HEADLESS: "1",
    QVCAM_HEADLESS_KEY_FILE: join(root, "invoke-key"),
    DBUS_SESSION_BUS_ADDRESS: "",
  };
  const child = spawn(program, [], { env, stdio: ["ignore", "pipe", "ignore"], detached: true });
  let out = "";
  const port = await new Promise((done, fail) => {
    child.stdout.on("data", (d) => {
      out += d;
      const m = /listening on http:\/\/localhost:(\d+)\//.exec(out);
      if (m) done(Number(m[1]));
    });
    child.on("exit", (code) => fail(new Error(`the program ended with ${code}`)));
  });
  const key = readFileSync(join(root, "invoke-key"), "utf8");
  await ask(port, key, "mic_set", { mute: true, why: "bench" });
  if (!(await mutedNow())) throw new Error("the mute did not hold");
  // A crash comes long after the mute: the guard is started and watching by then.
  const ready = performance.now();
  while (!guardWatching(child.pid)) {
    if (performance.now() - ready > 20_000) throw new Error("the guard did not start watching within 20 s");
    await new Promise((r) => setTimeout(r, 20));
  }
  const ended = new Promise((done) => child.once("exit", done));
  const killed = performance.now();
  process.kill(-child.pid, "SIGKILL");
  while (await mutedNow()) {
    if (performance.now() - killed > 10_000) throw new Error("the microphones did not come back on within 10 s");
  }
  const ms = performance.now() - killed;
  await ended;
  rmSync(root, { recursive: true, force: true });
  return ms;
}

try {
  const times = [];
  for (let i = 0; i < TRIALS; i++) times.push(await trial());
  times.sort((a, b) => a - b);
  const median = (times[TRIALS / 2 - 1] + times[TRIALS / 2]) / 2;
  console.log(`kill -9 while muted, ${TRIALS} trials: both microphones read back as on after`);
  console.log(`  median ${median.toFixed(0)} ms, worst ${times[TRIALS - 1].toFixed(0)} ms, best ${times[0].toFixed(0)} ms`);
  console.log(`  (the guard polls the muting process every ${GUARD_POLL_MS} ms; each reading here takes two pactl runs)`);
} finally {
  sound.stop();
}
