import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { type Page } from "playwright-core";
import { startProgram, xvfbRun, type Running } from "./program";
import { killGroup, until as waitUntil } from "./harness.mjs";
import { freePort, qtWindowEnv, withMainPage } from "./qt_window.mjs";

// F8 and F9 pressed on the X server the program runs on, as a keyboard would, whatever window is
// in front; and another program on that server holding F9 before the program starts.
const script = join(__dirname, "x_window.py");

interface Display {
  env: Record<string, string>;
  holder: ChildProcess;
}

// A virtual X server kept up by another program that holds `keys` on it.
async function displayHolding(keys: string[]): Promise<Display> {
  const holder = spawn(xvfbRun()[0], [...xvfbRun().slice(1), "python3", script, "hold-keys", ...keys], {
    stdio: ["ignore", "pipe", "pipe"],
    detached: true,
  });
  let out = "";
  holder.stderr?.on("data", (d) => (out += d));
  const ready = await new Promise<string>((done, fail) => {
    holder.stdout?.on("data", (d) => {
      out += d;
      const m = /^ready (\S+) (\S*)$/m.exec(out);
      if (m) done(m[0]);
    });
    holder.once("exit", (code) => fail(new Error(`the key holder ended with ${code}:\n${out}`)));
  });
  const [, display, xauthority] = ready.split(" ");
  return { env: { DISPLAY: display, XAUTHORITY: xauthority }, holder };
}

const press = (d: Display, ...keys: string[]) =>
  execFileSync("python3", [script, "keys", ...keys], { env: { ...process.env, ...d.env } });

const started: Running[] = [];
const displays: Display[] = [];
afterAll(async () => {
  for (const p of started) await p.stop();
  for (const d of displays) killGroup(d.holder.pid);
});

// Collects the "hotkey-f9" events the main page hears from here on, in window.__seen.
async function watchF9(page: Page): Promise<void> {
  await page.evaluate(() => {
    const env = (window as unknown as { __QVCAM_ENV: { port: number; invokeKey: string } }).__QVCAM_ENV;
    const w = window as unknown as { __seen: number };
    w.__seen = 0;
    const events = new EventSource(`http://ipc.localhost:${env.port}/events?window=main&key=${env.invokeKey}`);
    events.addEventListener("hotkey-f9", () => w.__seen++);
    return new Promise((opened) => (events.onopen = opened));
  });
}

const F9_READY = "F9 ready: freeze on the first look and back to live, also while the class app is in front";
const F8_READY = "F8 ready: opens and closes the mini bar, also while the class app is in front";
const F9_TAKEN = "F9: another program already uses F9, so F9 can't freeze (clicking a look still works)";

const count = (text: string, line: string) => text.split("\n").filter((l) => l.endsWith(line)).length;

describe("system-wide keys on the X display", () => {
  it("F9 reaches the main page and F8 opens and closes the mini bar, in the real window shell", async () => {
    const display = await displayHolding([]);
    displays.push(display);
    const debugPort = await freePort();
    const program = await startProgram({
      headless: false,
      env: { ...display.env, ...qtWindowEnv(debugPort), QVCAM_TEST_TRAY_MENU: "1" },
    });
    started.push(program);
    const until = (what: string, probe: () => boolean) => waitUntil(what, probe, undefined, () => program.logText());
    await until("the keys", () => program.logText().includes(F8_READY));
    expect(program.logText()).toContain(F9_READY);

    await withMainPage(debugPort, async (page) => {
      await watchF9(page);
      press(display, "F9");
      await page.waitForFunction(() => (window as unknown as { __seen: number }).__seen === 1);
      press(display, "F9");
      await page.waitForFunction(() => (window as unknown as { __seen: number }).__seen === 2);
    });

    press(display, "F8");
    await until("the bar", () => program.logText().includes("mini bar opened (F8)"));
    press(display, "F8");
    await until("the bar to close", () => program.logText().includes("mini bar closed (F8)"));
    expect(count(program.logText(), "mini bar opened (F8)")).toBe(1);
  }, 180_000);

  it("says F9 is taken when another program holds it, and F8 still works", async () => {
    const display = await displayHolding(["F9"]);
    displays.push(display);
    const program = await startProgram({ env: { ...display.env } });
    started.push(program);
    const until = (what: string, probe: () => boolean) => waitUntil(what, probe, undefined, () => program.logText());
    await until("the keys", () => program.logText().includes(F8_READY));
    expect(program.logText()).toContain(F9_TAKEN);
    expect(program.logText()).not.toContain(F9_READY);
    press(display, "F8");
    await until("the bar", () => program.logText().includes("mini bar opened (F8)"));
  }, 120_000);
});
