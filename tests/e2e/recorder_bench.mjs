// Measures the page recorder in Chromium: a 1280x720 canvas drawn 30 times a second, recorded for
// 10 s, and the pictures a second in the file it leaves (goal at least 29); then the camera's
// pictures a second that reach the frame scheme while the stage records, against not recording
// (goal at least 0.9). Prints the engine and the recording type. One run.
// Run by `./dev bench` after the pages are built.
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { movingClip, startPageBench } from "./harness.mjs";

// The recordings as the stand-in library keeps them: their pieces by relative path.
/** @type {Map<string, Buffer[]>} */
const files = new Map();
const logLines = [];
const bench = await startPageBench({
  tag: "recorder-bench",
  clip: movingClip,
  raw: true,
  host: {
    // No automatic cut-out: the run measures the recorder, not the segmenter.
    settings: { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) },
    answers: { camera_demand: { watching: true } },
    command: (command, bytes, req) => {
      if (command === "library_new_file") {
        const rel = `Recordings/${JSON.parse(bytes.toString()).name}`;
        files.set(rel, []);
        return rel;
      }
      if (command === "library_append") files.get(decodeURIComponent(String(req.headers["x-path"])))?.push(bytes);
      else if (command === "log_event") logLines.push(JSON.parse(bytes.toString()).text);
      return undefined;
    },
  },
});

/** Pictures a second of the finished recording, as ffprobe counts them. */
function fileRate(rel, recordedSeconds) {
  // A recording that reached no bytes leaves no file (its stop answers null): no pictures, a miss.
  const pieces = rel ? (files.get(rel) ?? []) : [];
  if (pieces.length === 0) return { frames: 0, seconds: recordedSeconds, fps: 0 };
  const path = join(bench.folder, "recording");
  writeFileSync(path, Buffer.concat(pieces));
  const out = JSON.parse(
    execFileSync("ffprobe", ["-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries", "stream=nb_read_frames:format=duration", "-of", "json", path]).toString(),
  );
  const frames = Number(out.streams[0]?.nb_read_frames ?? 0);
  // At least the time recorded: a picture stream that stalls must not look short and fast.
  const seconds = Math.max(Number(out.format.duration) || 0, recordedSeconds);
  return { frames, seconds, fps: frames / seconds };
}

try {
  const page = await bench.newPage();
  await page.goto(`http://localhost:${bench.port}/camera/index.html`);
  await page.waitForFunction(() => window.__qvcam?.recorder && window.__qvcam?.frame);

  // 1. A canvas drawn 30 times a second, recorded for 10 s.
  const canvasRel = await page.evaluate(async () => {
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    const c = canvas.getContext("2d");
    let n = 0;
    const draw = () => {
      c.fillStyle = `hsl(${(n * 7) % 360} 60% 40%)`;
      c.fillRect(0, 0, 1280, 720);
      c.fillStyle = "#fff";
      c.fillRect((n * 13) % 1200, 300, 80, 80);
      n += 1;
    };
    draw();
    const timer = setInterval(draw, 1000 / 30);
    // one frame per drawing, as the stage's recording canvas gives them
    const h = await window.__qvcam.recorder.startRecording(canvas.captureStream(), false, () => {}, () => {});
    await new Promise((r) => setTimeout(r, 10_000));
    const rel = await h.stop();
    clearInterval(timer);
    return rel;
  });
  const canvasFile = fileRate(canvasRel, 10);
  const engine = logLines.find((l) => l.startsWith("recording path: ")) ?? "recording path: unknown";
  const type = logLines.find((l) => l.startsWith("recording encoder ")) ?? logLines.find((l) => l.startsWith("recording with WebCodecs")) ?? "";

  // 2. The camera's pictures a second into the channel, not recording and then recording.
  await page.waitForFunction(() => window.__qvcam.frame.state.webcam.stream !== null, null, { timeout: 30_000 });
  await page.waitForTimeout(4000);
  const rate = async (ms) => {
    const from = bench.frames();
    await page.waitForTimeout(ms);
    return ((bench.frames() - from) * 1000) / ms;
  };
  const idle = await rate(10_000);
  const filesBefore = files.size;
  await page.getByTestId("record").click();
  await page.getByTestId("record").filter({ hasText: "Stop" }).waitFor({ timeout: 20_000 });
  await page.waitForTimeout(1000);
  const recording = await rate(10_000);
  await page.getByTestId("record").click();
  await page.getByTestId("record-note").filter({ hasText: "Recording saved" }).waitFor({ timeout: 30_000 });
  const stageRel = [...files.keys()][filesBefore];
  const stageFile = stageRel ? fileRate(stageRel, 11) : null;

  console.log(`recorder: ${engine.slice("recording path: ".length)}; ${type}`);
  console.log(
    `canvas 1280x720 at 30/s, 10 s: ${canvasFile.frames} frames in ${canvasFile.seconds.toFixed(2)} s = ${canvasFile.fps.toFixed(1)} per second in the file (goal >= 29) ${canvasFile.fps >= 29 ? "ok" : "MISSED"}`,
  );
  const ratio = idle > 0 ? recording / idle : 0;
  console.log(
    `camera to channel: ${idle.toFixed(1)} pictures/s not recording, ${recording.toFixed(1)} recording: ratio ${ratio.toFixed(2)} (goal >= 0.9) ${ratio >= 0.9 ? "ok" : "MISSED"}`,
  );
  if (stageFile) console.log(`stage recording: ${stageFile.frames} frames in ${stageFile.seconds.toFixed(2)} s = ${stageFile.fps.toFixed(1)} per second`);
} finally {
  await bench.close();
}
