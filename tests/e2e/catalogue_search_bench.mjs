// Times the props panel's keyword search over the whole built-in catalogue for a table of queries
// (one letter to two words, keyword only, no hit, a very long one) against a plain lower-cased
// substring scan of the names. Goal: the worst search at most 16 ms. Run by `./dev bench`.
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { build } from "rolldown";

const RUNS = 30;
const GOAL_MS = 16;
const QUERIES = [
  ["one letter", "a"],
  ["one letter", "s"],
  ["two letters", "ca"],
  ["a word", "heart"],
  ["a word's start", "dino"],
  ["keyword only", "gator"],
  ["keyword only", "reptile"],
  ["keyword start", "pres"],
  ["two words", "red heart"],
  ["two word starts", "ba ch"],
  ["no hit", "zzqx"],
  ["no hit, two words", "purple xylophonez"],
  ["10,000 characters", "ab cd ".repeat(1667).slice(0, 10_000)],
];

const folder = mkdtempSync(join(tmpdir(), "qvcam-search-bench-"));
try {
  const out = join(folder, "search.mjs");
  const entry = join(folder, "entry.ts");
  const src = resolve(import.meta.dirname, "../../pages/camera/src/catalogue/catalogue.ts");
  writeFileSync(entry, `export * from ${JSON.stringify(src)};\n`);
  await build({ input: entry, platform: "node", logLevel: "silent", output: { file: out, format: "esm" } });
  const { search_pictures, catalogue_folders } = await import(pathToFileURL(out).href);
  const all = catalogue_folders().flatMap((f) => f.props);

  // processor time of this process: the machine may be busy with other work
  const time = (fn) => {
    const t = process.cpuUsage();
    const n = fn().length;
    const d = process.cpuUsage(t);
    return [(d.user + d.system) / 1000, n];
  };
  const stats = (list) => {
    const s = [...list].sort((a, b) => a - b);
    return { median: s[Math.floor(s.length / 2)], worst: s[s.length - 1] };
  };
  const [first] = time(() => search_pictures(all, "cat"));
  console.log(`${all.length} pictures; first search (word lists made): ${first.toFixed(2)} ms`);
  console.log("processor ms per search\nquery                    hits   median ms  worst ms | substring scan: hits  median ms  worst ms");
  let worstAll = 0;
  // one untimed pass: the engine compiles the search before it is timed
  for (const [, q] of QUERIES) search_pictures(all, q);
  for (const [what, q] of QUERIES) {
    const ours = [];
    const plain = [];
    let hits = 0;
    let plainHits = 0;
    for (let i = 0; i < RUNS; i++) {
      const [t, n] = time(() => search_pictures(all, q));
      ours.push(t);
      hits = n;
      const lower = q.trim().toLowerCase();
      const [tp, np] = time(() => all.filter((p) => p.name.toLowerCase().includes(lower)));
      plain.push(tp);
      plainHits = np;
    }
    const a = stats(ours);
    const b = stats(plain);
    worstAll = Math.max(worstAll, a.worst);
    const label = `${what} ${q.length > 12 ? `"${q.slice(0, 8)}…"` : `"${q}"`}`;
    console.log(
      `${label.padEnd(24)} ${String(hits).padStart(5)} ${a.median.toFixed(3).padStart(10)} ${a.worst.toFixed(3).padStart(9)} | ` +
        `${String(plainHits).padStart(20)} ${b.median.toFixed(3).padStart(10)} ${b.worst.toFixed(3).padStart(9)}`,
    );
  }
  console.log(`worst search ${worstAll.toFixed(2)} ms (goal at most ${GOAL_MS} ms): ${worstAll <= GOAL_MS ? "met" : "NOT met"}`);
} finally {
  rmSync(folder, { recursive: true, force: true });
}
