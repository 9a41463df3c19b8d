import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip } from "./clip";
import { invoke, onWindows11, setUpWith } from "./harness.mjs";
import { solidPng } from "./png";
import { envScript, startProgram, type Running } from "./program";
import { startSoundServer } from "./sound_server.mjs";

// The main window's stage at the window sizes teachers use, down to the window's smallest: the
// real program serves the built pages to Chromium with a webcam streaming. The stage stays 16:9
// and as large as the column's space allows, and every control around it stays in the window
// where a click lands on it (not under the stage, not under the window's edge).

const red = `data:image/png;base64,${solidPng(64, 36, [220, 40, 40]).toString("base64")}`;
const look = { id: "look-1765000000000", name: "Maths corner", createdAt: 1765000000000, thumb: red, still: red, settings: { remove: "off" } };

let sound: Awaited<ReturnType<typeof startSoundServer>>;
let program: Running;
let browser: Browser;
let page: Page;
const errors: string[] = [];

interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
  width: number;
  height: number;
}

interface Layout {
  window: { width: number; height: number };
  stage: Box;
  picture: Box;
  column: Box;
  /** The free height above and below the stage inside its column. */
  above: number;
  below: number;
  /** Each control that shows: its name and what is wrong with it ("" when nothing). */
  controls: { name: string; fault: string }[];
}

/** Measures the main window in the page: the stage, its picture, and every control of the left column and the looks strip. */
function measure(page: Page): Promise<Layout> {
  return page.evaluate(() => {
    const box = (el: Element): Box => {
      const r = el.getBoundingClientRect();
      return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    };
    const w = window.innerWidth;
    const h = window.innerHeight;
    const stage = document.querySelector('[data-testid="stage"]')!;
    const column = stage.closest(".left")!;
    const stageBox = box(stage);
    // The nearest things above and below the stage in the column.
    // The notices scroll in a box of their own: the box is what stands above the stage.
    const others = Array.from(column.querySelectorAll("button, input, .notices, .header")).filter(
      (el) => !stage.contains(el) && el.getClientRects().length > 0 && (el.matches(".notices") || !el.closest(".notices")),
    );
    const ceiling = Math.max(box(column).top, ...others.map(box).filter((b) => b.bottom <= stageBox.top + 0.5).map((b) => b.bottom));
    const floor = Math.min(box(column).bottom, ...others.map(box).filter((b) => b.top >= stageBox.bottom - 0.5).map((b) => b.top));
    const controls = Array.from(document.querySelectorAll(".left :is(button, input), .looks-strip :is(button, input)"))
      .filter((el) => el.getClientRects().length > 0 && !el.closest(".menu, .help-results"))
      .map((el) => {
        // A notice's button may lie in the scrolled-away part of its box: the teacher scrolls to it.
        if (el.closest(".notices")) el.scrollIntoView({ block: "nearest" });
        const b = box(el);
        const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("title") || el.tagName).trim();
        let fault = "";
        if (b.left < -0.5 || b.top < -0.5 || b.right > w + 0.5 || b.bottom > h + 0.5) fault = `outside the window at ${JSON.stringify(b)}`;
        else {
          const hit = document.elementFromPoint(b.left + b.width / 2, b.top + b.height / 2);
          if (!hit || !el.contains(hit)) fault = `covered by ${hit ? `${hit.tagName}.${hit.className}` : "nothing"}`;
        }
        return { name, fault };
      });
    return {
      window: { width: w, height: h },
      stage: stageBox,
      picture: box(stage.querySelector("canvas")!),
      column: box(column),
      above: stageBox.top - ceiling,
      below: floor - stageBox.bottom,
      controls,
    };
  });
}

/** What is wrong with the layout, as readable lines; none when it is right. */
function faults(l: Layout): string[] {
  const out: string[] = [];
  const s = l.stage;
  if (Math.abs(s.height - (s.width * 9) / 16) > 1) out.push(`stage ${s.width}x${s.height} is not 16:9`);
  if (s.left < 0 || s.top < 0 || s.right > l.window.width || s.bottom > l.window.height) out.push(`stage ${JSON.stringify(s)} leaves the window`);
  if (s.width < 100) out.push(`stage only ${s.width} px wide`);
  // As large as fits: it fills the column's width or the height between the rows around it
  // (less a few pixels for the frozen ring and the rows' gaps).
  const spareWidth = l.column.width - s.width;
  const spareHeight = l.above + l.below;
  if (Math.min(spareWidth, spareHeight) > 32) out.push(`stage could be larger: ${spareWidth} px spare across, ${spareHeight} px up and down`);
  if (Math.abs((s.left + s.right) / 2 - (l.column.left + l.column.right) / 2) > 1) out.push("stage not centred in its column");
  const p = l.picture;
  if (Math.abs(p.left - s.left) > 1 || Math.abs(p.top - s.top) > 1 || Math.abs(p.width - s.width) > 1 || Math.abs(p.height - s.height) > 1)
    out.push(`the picture ${JSON.stringify(p)} does not fill the stage`);
  for (const c of l.controls) if (c.fault) out.push(`"${c.name}" ${c.fault}`);
  return out;
}

// The controls the teacher needs under the stage and in the looks strip; each must be among those measured.
const NEEDED = ["Pause|Resume", "Mute|Mic muted", "Snapshot", "Record", "Reports", "Flip", "Timer", "Rewards", "Studio", "Ask how to", "Save this look", "Report a problem"];

beforeAll(async () => {
  // A second microphone muted in Windows by somebody else: its notice stands above the stage at
  // every size.
  sound = await startSoundServer(["desk", "headset"]);
  sound.setMuted("headset", true);
  program = await startProgram(onWindows11({ ...sound.env, DBUS_SESSION_BUS_ADDRESS: "" }));
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) });
  await invoke(program, "looks_put", { look });
  const clip = join(program.root, "grey.y4m");
  oneColourClip(clip, [128, 128, 128]);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 720 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("button", { name: "Look: Maths corner" }).waitFor({ timeout: 60_000 });
  await page.getByRole("button", { name: "Turn camera off" }).waitFor({ timeout: 60_000 });
  await page.getByTestId("others-line").waitFor({ timeout: 60_000 });
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
  sound?.stop();
});

describe("the main window's stage fits the window", () => {
  it.each([
    { width: 1280, height: 720 },
    { width: 1200, height: 680 },
    { width: 760, height: 520 },
    { width: 1920, height: 1000 },
    { width: 1120, height: 680, frozen: true },
    // The smallest window with a notice above the stage: the stage takes what is left, never
    // the room of the controls, and the looks stay clickable.
    { width: 760, height: 520, frozen: true },
  ])("at $width x $height (frozen: $frozen) the stage is 16:9 and as large as fits, with every control in view and clickable", async ({ width, height, frozen }) => {
    await page.setViewportSize({ width, height });
    if (frozen && !(await page.getByTestId("frozen-line").count())) {
      await page.getByRole("button", { name: "Look: Maths corner" }).click();
      await page.getByTestId("frozen-line").waitFor();
    }
    // Pointing at the look shows its "Use this setup": the picture's middle stays the look's.
    await page.getByRole("button", { name: "Look: Maths corner" }).hover();
    let last: Layout | null = null;
    await expect
      .poll(async () => {
        last = await measure(page);
        return last.window.width === width && last.window.height === height ? faults(last) : ["window not resized yet"];
      })
      .toEqual([]);
    const names = last!.controls.map((c) => c.name);
    for (const needed of NEEDED) expect(names.some((n) => new RegExp(`^(${needed})$`).test(n)), `${needed} among ${names.join(", ")}`).toBe(true);
    // The look's name, under the pointer's buttons, still renames on a double click.
    await page.locator(".look-name", { hasText: "Maths corner" }).dblclick();
    const field = page.getByLabel("Look name");
    await field.waitFor();
    await field.press("Escape");
    await field.waitFor({ state: "detached" });
    expect(errors).toEqual([]);
  });
});
