// The frame transport test page, 10 s per transport against the headless program, the two
// reports side by side: pictures a second, drops a second, conversion and hand-over times, and
// the ratio of the "main" transport's rate to the "protocol" one's.
// Run by `./dev bench` after the pages and the program are built.
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { runDevPage } from "./spike_run.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "../..");
const program = process.env.QVCAM_PROGRAM ?? join(repo, "build/native/app/brindlemoss_cam");
const SECONDS = 10;

const runs = {};
for (const transport of ["protocol", "main"]) {
  const run = await runDevPage({ program, page: "spike", transport, seconds: SECONDS });
  if (run.report.error) throw new Error(`transport ${transport} failed: ${run.report.error}`);
  runs[transport] = run;
}

const row = (label, f) => `${label.padEnd(22)}${["protocol", "main"].map((t) => f(runs[t]).padStart(12)).join("")}`;
console.log(`frame transport test page (${SECONDS} s each, camera: ${runs.protocol.report.camera})`);
console.log(row("", (r) => r.report.transport));
console.log(row("fps", (r) => r.report.fps.toFixed(1)));
console.log(row("drops a second", (r) => r.report.droppedPerSec.toFixed(1)));
console.log(row("convert ms", (r) => r.report.convertMs.toFixed(2)));
console.log(row("send ms", (r) => r.report.sendMs.toFixed(2)));
console.log(row("published pictures", (r) => String(r.published)));
const ratio = runs.protocol.report.fps > 0 ? runs.main.report.fps / runs.protocol.report.fps : Number.NaN;
console.log(`fps ratio main : protocol   ${ratio.toFixed(2)}`);
