// How much of the asked bit rate this browser's MediaRecorder really delivers: measured once per
// browser version with a short probe, so that recordings ask for enough.

import { KEYS, chooseType, log, readSetting, recorderParts, writeSetting } from "./recorder";
import { clamp } from "../plain";

export interface RatioInUse {
  ratio: number;
  mime: string;
  how: string;
}

const ASSUMED: RatioInUse = { ratio: 0.75, mime: "", how: "not measured yet on this PC, assumed" };
let inUse: RatioInUse | null = null;

export function clampRatio(r: number): number {
  return Number.isFinite(r) ? clamp(r, 0.25, 1) : 1;
}

/** The dotted digits after "Chrome/" in the user agent, or "". */
export function chromeVersion(userAgent: string): string {
  return /Chrome\/([\d.]+)/.exec(userAgent)?.[1] ?? "";
}

/** The saved record, when it was measured by this browser version. */
export function savedRatio(text: string | undefined, chrome: string): { mime: string; ratio: number } | null {
  if (!text) return null;
  try {
    const r = JSON.parse(text) as { chrome?: unknown; mime?: unknown; ratio?: unknown };
    if (typeof r.chrome !== "string" || typeof r.mime !== "string" || typeof r.ratio !== "number" || !Number.isFinite(r.ratio)) return null;
    if (r.chrome !== chrome) return null;
    return { mime: r.mime, ratio: clampRatio(r.ratio) };
  } catch {
    return null;
  }
}

function saved() {
  return savedRatio(readSetting(KEYS.ratio), chromeVersion(recorderParts().userAgent));
}

export function ratioInUse(): RatioInUse {
  if (inUse) return inUse;
  const s = saved();
  return s ? { ratio: s.ratio, mime: s.mime, how: "kept for this PC" } : ASSUMED;
}

/** Forgets what this page measured (tests). */
export function resetRatio(): void {
  inUse = null;
}

/** Records a busy 1280x720 canvas for `ms` and measures the bytes against 4 Mbit/s. */
export async function probe(ms: number): Promise<{ mime: string; ratio: number } | null> {
  const MR = recorderParts().MediaRecorder;
  if (!MR) return null;
  const type = chooseType((m) => MR.isTypeSupported(m));
  if (!type.mime) return null;
  let raf = 0;
  try {
    const canvas = document.createElement("canvas");
    canvas.width = 1280;
    canvas.height = 720;
    const c = canvas.getContext("2d")!;
    const draw = () => {
      c.fillStyle = "#3c465a";
      c.fillRect(0, 0, 1280, 720);
      c.strokeStyle = "rgba(220,230,255,0.75)";
      c.lineWidth = 1.5;
      c.beginPath();
      for (let i = 0; i < 250; i++) {
        const x = Math.random() * 1280;
        const y = Math.random() * 720;
        c.moveTo(x, y);
        c.lineTo(x - 5, y + 26);
      }
      c.stroke();
      raf = requestAnimationFrame(draw);
    };
    draw();
    const stream = canvas.captureStream(30);
    const rec = new MR(stream, { mimeType: type.mime, videoBitsPerSecond: 4_000_000 });
    let bytes = 0;
    rec.ondataavailable = (e) => (bytes += e.data.size);
    const stopped = new Promise<void>((r) => rec.addEventListener("stop", () => r(), { once: true }));
    const started = performance.now();
    rec.start(500);
    await new Promise((r) => setTimeout(r, ms));
    rec.stop();
    await stopped;
    stream.getTracks().forEach((t) => t.stop());
    // A recorder that delivered nothing measured nothing: no ratio to keep for this PC.
    if (bytes === 0) return null;
    const seconds = (performance.now() - started) / 1000;
    return { mime: rec.mimeType || type.mime, ratio: clampRatio((bytes * 8) / seconds / 4_000_000) };
  } catch {
    return null;
  } finally {
    cancelAnimationFrame(raf);
  }
}

/** The check itself: keeps the saved ratio when the type is the same, else measures again. */
export async function checkRatioNow(run: typeof probe = probe): Promise<void> {
  const before = saved();
  const first = await run(800);
  if (!first) return;
  if (before && before.mime === first.mime) {
    inUse = { ratio: before.ratio, mime: before.mime, how: "kept for this PC" };
    log(`recording encoder check: ${first.mime}, same as the saved one (ratio ${before.ratio.toFixed(2)}), nothing to measure`);
    return;
  }
  const measured = await run(1600);
  if (!measured) return;
  const chrome = chromeVersion(recorderParts().userAgent);
  writeSetting(KEYS.ratio, JSON.stringify({ chrome, mime: measured.mime, ratio: measured.ratio }));
  inUse = { ratio: measured.ratio, mime: measured.mime, how: "measured at start-up" };
  log(`recording encoder check: ${measured.mime}${before ? ` (was ${before.mime})` : ""}: gives ${measured.ratio.toFixed(2)} of what is asked`);
}
