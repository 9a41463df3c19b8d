// Makes the help articles' pictures from our own main window: for each article whose steps press
// a control of the main window, a 640x360 screenshot with that control circled ("/help/<id>.webp"),
// and for the articles with an animated picture a short loop (before, circled, after the press)
// put together with Debian's img2webp ("/help/<id>-video.webp"). The pictures are checked in under
// tools/assets/help/ and copied into the pages by tools/assets/help.py.
//
// Needs the built pages inside the program: run after `./dev build` (or the test preset's build):
//   node tools/help_pictures.mjs [program] [article ids: only these]
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { fakeWebcamArgs, launchChromium } from "../tests/e2e/chromium.mjs";
import { startHeadless, writeClip } from "../tests/e2e/spike_run.mjs";

const repo = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const program = process.argv[2] ?? join(repo, "build/native/app/brindlemoss_cam");
const OUT = join(repo, "tools/assets/help");
const ONLY = new Set(process.argv.slice(3));

// Animated articles whose steps press nothing of the main window: what their loop points at.
const LOOP_TARGET = {
  "props-move": (page) => control(page, "Props"),
  "classin-choose": (page) => page.getByTestId("pill"),
};

// What the loop's last picture waits for after the press, where the answer takes a moment.
const LOOP_AFTER = {
  "looks-save": async (page) => {
    await page.getByTestId("look-tile").first().waitFor({ timeout: 60_000 });
    // The new tile sits under the pointer: moved off, it shows as it stays.
    await page.mouse.move(0, 0);
  },
};

/** Ids, steps and animated pictures of the articles, read from the pages' data module. */
function articles() {
  const text = readFileSync(join(repo, "pages/camera/src/help/articles.ts"), "utf8");
  const list = [];
  // Each entry starts at its id; its steps run until the next entry.
  const starts = [...text.matchAll(/\bid: "([a-z0-9-]+)",/g)];
  starts.forEach((m, i) => {
    const body = text.slice(m.index, starts[i + 1]?.index ?? text.length);
    const bold = [...body.matchAll(/\*\*(.+?)\*\*/g)].map((b) => b[1]);
    const video = /video: "([^"]+)"/.exec(body)?.[1];
    list.push({ id: m[1], bold, video });
  });
  return list;
}

// The main window's controls by the label an article names in bold.
const RAIL = ["Props", "Draw", "Banner", "Camera", "Background", "Green Screen", "Settings"];
function control(page, label) {
  if (RAIL.includes(label)) return page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: label, exact: true });
  if (label === "Pause" || label === "Resume") return page.getByTestId("pause");
  if (label === "Mute" || label === "Mic muted") return page.getByTestId("mute");
  if (label === "On top") return page.getByRole("button", { name: "Keep on top" });
  if (label === "Bar") return page.getByRole("button", { name: "Mini bar" });
  if (["Snapshot", "Flip", "Timer", "Reports", "Studio", "Rewards"].includes(label))
    return page.getByRole("button", { name: label, exact: true }).first();
  if (label === "Ask how to…") return page.getByRole("searchbox", { name: "Ask how to" });
  if (label === "Save this look") return page.getByTestId("looks-strip").getByRole("button", { name: "Save this look", exact: true });
  return null;
}

async function circle(page, locator) {
  const box = await locator.boundingBox();
  if (!box) return false;
  await page.evaluate((b) => {
    const ring = document.createElement("div");
    ring.id = "help-ring";
    const pad = 12;
    Object.assign(ring.style, {
      position: "fixed",
      left: `${b.x - pad}px`,
      top: `${b.y - pad}px`,
      width: `${b.width + 2 * pad}px`,
      height: `${b.height + 2 * pad}px`,
      border: "5px solid #e11d48",
      borderRadius: "50%",
      boxSizing: "border-box",
      zIndex: "9999",
      pointerEvents: "none",
    });
    document.body.append(ring);
  }, box);
  return true;
}

const uncircle = (page) => page.evaluate(() => document.getElementById("help-ring")?.remove());

async function shoot(page, path) {
  const png = `${path}.png`;
  await page.screenshot({ path: png });
  execFileSync("cwebp", ["-quiet", "-q", "70", png, "-o", path]);
  rmSync(png);
}

const work = mkdtempSync(join(tmpdir(), "qvcam-help-pictures-"));
const p = await startHeadless(program);
let browser = null;
try {
  const clip = join(work, "clip.y4m");
  writeClip(clip);
  browser = await launchChromium(fakeWebcamArgs(clip));
  // Drawn at 1280x720 and taken at half scale: 640x360 pictures.
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, deviceScaleFactor: 0.5 });
  const envText = await p.envScript();
  // "Set up camera" first: the main window shows its controls once the camera is on.
  await new Promise((done, fail) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: p.port,
        method: "POST",
        path: "/set_up",
        headers: { Host: `ipc.localhost:${p.port}`, "Qvcam-Invoke-Key": p.key, "Content-Type": "application/json" },
      },
      (res) => {
        res.resume();
        res.on("end", done);
      },
    );
    req.on("error", fail);
    req.end("{}");
  });
  const open = async () => {
    const page = await context.newPage();
    await page.addInitScript(envText);
    await page.goto(`http://localhost:${p.port}/`);
    await page.getByRole("searchbox", { name: "Ask how to" }).waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1500);
    return page;
  };
  mkdirSync(OUT, { recursive: true });
  let page = await open();
  const made = [];
  const left = [];
  for (const a of articles()) {
    if (ONLY.size && !ONLY.has(a.id)) continue;
    const pressed = a.bold.find((b) => control(page, b));
    const target = pressed ? control(page, pressed) : a.video ? (LOOP_TARGET[a.id]?.(page) ?? null) : null;
    if (!target || !(await target.isVisible().catch(() => false))) {
      if (a.video) left.push(`${a.id} (animated)`);
      continue;
    }
    if (pressed && (await circle(page, target))) {
      await shoot(page, join(OUT, `${a.id}.webp`));
      made.push(a.id);
    }
    await uncircle(page);
    if (a.video) {
      const frames = [join(work, "0.webp"), join(work, "1.webp"), join(work, "2.webp")];
      await shoot(page, frames[0]);
      await circle(page, target);
      await shoot(page, frames[1]);
      await uncircle(page);
      await target.click();
      await LOOP_AFTER[a.id]?.(page);
      await page.waitForTimeout(1000);
      await shoot(page, frames[2]);
      execFileSync("img2webp", ["-loop", "0", "-lossy", "-q", "60", "-d", "1200", ...frames, "-o", join(OUT, a.video)]);
      made.push(a.video);
      // A fresh window for the next article.
      await page.close();
      page = await open();
    }
  }
  writeFileSync(join(OUT, "README.md"), "Made by tools/help_pictures.mjs from screenshots of the main window; do not edit by hand.\n");
  console.log(`made ${made.length} pictures; no main-window control found for: ${left.join(", ") || "none"}`);
} finally {
  await browser?.close();
  await p.stop(0);
  rmSync(work, { recursive: true, force: true });
}
