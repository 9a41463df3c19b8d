import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { request, startProgram, type Running } from "./program";
import { composeStyles } from "../../tools/compose_styles.mjs";
import { CATS, PARENT } from "../../pages/generator/src/tables";
import { until as waitUntil, call } from "./harness.mjs";

// The generator and the timer as the teacher opens them: through their window commands on the
// headless program, the pages loaded from the program with their windows' environment.
let program: Running;
let browser: Browser;

const callMain = (command: string) => call(program, command, {}, "main");

const until = (what: string, probe: () => boolean) => waitUntil(what, probe, undefined, () => program.logText());

/** Opens the window through its command and loads its page with the environment that window gets. */
async function openWindow(command: string, label: string, logLine: string, page: string): Promise<{ page: Page; env: string }> {
  expect((await callMain(command)).body).toBe("null");
  await until(logLine, () => program.logText().includes(logLine));
  const env = await request(program.port, `ipc.localhost:${program.port}`, "GET", `/env?window=${label}`, {
    "Qvcam-Invoke-Key": program.key,
  });
  expect(env.status).toBe(200);
  const context = await browser.newContext({ acceptDownloads: true });
  const p = await context.newPage();
  const errors: string[] = [];
  p.on("pageerror", (e) => errors.push(e.message));
  await p.addInitScript(env.body);
  return {
    env: env.body,
    page: await p.goto(`http://localhost:${program.port}/${page}`).then(() => {
      expect(errors).toEqual([]);
      return p;
    }),
  };
}

beforeAll(async () => {
  program = await startProgram();
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

/**
 * Drags a picture file from the desktop onto the page at a point, as the browser delivers it, and
 * answers for each drop the page saw whether it was refused to the browser (which would open it).
 */
async function dropFile(page: Page, at: { x: number; y: number }): Promise<boolean[]> {
  // Added last, this listener runs after the page's own.
  await page.evaluate(() => {
    const w = window as unknown as { __drops: boolean[] };
    w.__drops = [];
    window.addEventListener("drop", (e) => void w.__drops.push(e.defaultPrevented));
  });
  const file = join(program.root, "class photo.png");
  writeFileSync(file, png(4, 4, () => [255, 0, 0, 255]));
  const cdp = await page.context().newCDPSession(page);
  const data = { items: [], files: [file], dragOperationsMask: 1 };
  for (const type of ["dragEnter", "dragOver", "drop"] as const) await cdp.send("Input.dispatchDragEvent", { type, ...at, data });
  await cdp.detach();
  return page.evaluate(() => (window as unknown as { __drops: boolean[] }).__drops);
}

const sentences = (text: string) => text.split(/(?<=[.!])\s+/);
const theyForm = (s: string) =>
  s.split("[Name]").join("Emma").split("[his/her]").join("their").split("[him/her]").join("them").split("[himself/herself]").join("themselves");

describe("the report generator", () => {
  let page: Page;

  it("opens with no invoke key and shows its count", async () => {
    const opened = await openWindow("generator_open", "generator", "Viz generator: opened", "generator/viz.html");
    page = opened.page;
    expect(opened.env).toContain('window: "generator"');
    expect(opened.env).not.toContain("invokeKey");
    expect(opened.env).not.toContain(program.key);
    await expect(page.locator("body").innerText()).resolves.toContain("(8,000 sentences)");
  });

  it("writes a report for Emma with they and every level great, in English, Chinese and the parent summary", async () => {
    await page.fill("#name", "Emma");
    await page.selectOption("#pron", "they");
    await page.click("[data-all=great]");
    await page.click("#generate");
    const en = await page.inputValue("#outEn");
    const cn = await page.inputValue("#outCn");
    const lines = sentences(en);
    expect(lines).toHaveLength(8);
    for (const s of lines) expect(s).toContain("Emma");
    expect(en).not.toMatch(/\bthey is\b/i);
    // Each English sentence is one of the style's for its category, and its Chinese follows in order.
    const style = composeStyles()[0]; // the style chosen at start
    const chinese = CATS.map(([cat], i) => {
      const index = style.en[cat].great.findIndex((s) => theyForm(s) === lines[i]);
      expect(index, `${cat}: ${lines[i]}`).toBeGreaterThanOrEqual(0);
      return style.cn[cat].great[index].split("[Name]").join("Emma");
    });
    expect(cn).toBe(chinese.join(""));
    const parent = CATS.map(([cat]) => PARENT.ja[cat].split("[Name]").join("Emma").split("[term]").join("学期"));
    expect(await page.inputValue("#outPa")).toBe(parent.join(""));
    await expect(page.locator("#status").innerText()).resolves.toBe("Report ready: 8 sentences.");
  });

  it("rolls one sentence only with a category's dice", async () => {
    const before = sentences(await page.inputValue("#outEn"));
    await page.click("[data-dice=effort]");
    const after = sentences(await page.inputValue("#outEn"));
    const changed = after.map((s, i) => (s === before[i] ? "" : CATS[i][0])).filter((c) => c);
    expect(changed).toEqual(["effort"]);
  });

  it("swallows a file dropped on the report: the page stays and the report with it", async () => {
    const report = await page.inputValue("#outEn");
    const box = (await page.locator("#outEn").boundingBox())!;
    expect(await dropFile(page, { x: box.x + box.width / 2, y: box.y + box.height / 2 })).toEqual([true]);
    expect(page.url()).toBe(`http://localhost:${program.port}/generator/viz.html`);
    expect(await page.inputValue("#outEn")).toBe(report);
  });

  it("keeps an own sentence with markup as text, and imports its own export as 0 new sentences", async () => {
    await page.click("text=My own sentences (saved on this computer)");
    const markup = '[Name] reads <b id="bold">aloud</b> & "sings".';
    await page.selectOption("#mCat", "reading");
    await page.selectOption("#mLvl", "great");
    await page.fill("#mEn", markup);
    await page.click("#mAdd");
    await expect(page.locator("#status").innerText()).resolves.toBe("Saved. It is now in the pool for that category and level.");
    await expect(page.locator("#mList").innerText()).resolves.toContain(markup);
    expect(await page.locator("#bold").count()).toBe(0);
    await expect(page.locator("#pick-reading option").last().innerText()).resolves.toBe(
      'Emma reads <b id="bold">aloud</b> & "sings".',
    );
    // What the page hands the browser to save; where the program's own window saves it is
    // window_storage.test.ts's part.
    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#mExport")]);
    expect(download.suggestedFilename()).toBe("my-sentences.json");
    const file = join(program.root, "my-sentences.json");
    await download.saveAs(file);
    expect(JSON.parse(readFileSync(file, "utf8"))).toEqual([{ cat: "reading", lvl: "great", en: markup, cn: "" }]);
    await page.setInputFiles("#mImport", file);
    await expect.poll(() => page.locator("#status").innerText()).toBe("0 sentences imported.");
    await page.setInputFiles("#mImport", { name: "notes.json", mimeType: "application/json", buffer: Buffer.from("not a list") });
    await expect.poll(() => page.locator("#status").innerText()).toBe("That file isn't a sentence list from this generator.");
    await expect(page.locator("#mList .mine").count()).resolves.toBe(1);
  });
});

describe("the classroom timer", () => {
  let page: Page;

  it("opens with no invoke key", async () => {
    expect((await callMain("timer_open")).body).toBe("null");
    await until("the timer", () => program.logText().includes("Timer: opened"));
    const env = await request(program.port, `ipc.localhost:${program.port}`, "GET", "/env?window=timer", {
      "Qvcam-Invoke-Key": program.key,
    });
    expect(env.body).toContain('window: "timer"');
    expect(env.body).not.toContain("invokeKey");
    const context = await browser.newContext();
    page = await context.newPage();
    await page.clock.install({ time: new Date("2026-03-02T09:00:00Z") });
    await page.addInitScript(env.body);
    await page.goto(`http://localhost:${program.port}/timer/timer.html`);
    // From here the page's time moves only when the test moves it.
    await page.clock.pauseAt(new Date("2026-03-02T09:10:00Z"));
    await expect(page.locator("#disp").innerText()).resolves.toBe("05:00");
  });

  it("counts a 1-minute preset down to 00:00, flashes done and reads Start", async () => {
    await page.click("[data-min='1']");
    await expect(page.locator("#disp").innerText()).resolves.toBe("01:00");
    await page.click("#go");
    await expect(page.locator("#go").innerText()).resolves.toBe("Pause");
    await page.clock.runFor(30_000);
    await expect(page.locator("#disp").innerText()).resolves.toBe("00:30");
    await page.clock.runFor(30_200);
    await expect(page.locator("#disp").innerText()).resolves.toBe("00:00");
    await expect(page.locator("#disp").getAttribute("class")).resolves.toBe("done");
    await expect(page.locator("#go").innerText()).resolves.toBe("Start");
  });

  it("resumes a stopwatch paused at 1:05 from 1:05", async () => {
    await page.click("#tabUp");
    await expect(page.locator("#presets").isHidden()).resolves.toBe(true);
    await expect(page.locator("#disp").innerText()).resolves.toBe("00:00");
    await page.click("#go");
    await page.clock.runFor(65_000);
    await page.click("#go");
    await expect(page.locator("#disp").innerText()).resolves.toBe("01:05");
    await expect(page.locator("#go").innerText()).resolves.toBe("Resume");
    await page.clock.runFor(20_000);
    await page.click("#go");
    await page.clock.runFor(2_000);
    await expect(page.locator("#disp").innerText()).resolves.toBe("01:07");
  });

  it("swallows a file dropped on the running countdown: the page stays and keeps counting", async () => {
    await page.click("#tabDown");
    await page.click("[data-min='2']");
    await page.click("#go");
    await page.clock.runFor(10_000);
    await expect(page.locator("#disp").innerText()).resolves.toBe("01:50");
    expect(await dropFile(page, { x: 150, y: 80 })).toEqual([true]);
    expect(page.url()).toBe(`http://localhost:${program.port}/timer/timer.html`);
    await page.clock.runFor(10_000);
    await expect(page.locator("#disp").innerText()).resolves.toBe("01:40");
    await expect(page.locator("#go").innerText()).resolves.toBe("Pause");
  });
});
