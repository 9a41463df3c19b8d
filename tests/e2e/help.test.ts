import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { writeClip } from "./clip";
import { onWindows11, setUpCamera } from "./harness.mjs";
import { envScript, startProgram, type Running } from "./program";

// In-page help on the teacher's road: the real program, the built main page in Chromium, the
// question box under the picture and the help window it opens.

const axeText = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let program: Running;
let browser: Browser;
let page: Page;
const errors: string[] = [];

/** Serious or critical accessibility faults axe finds on the page as it is. */
async function axeFaults(): Promise<string[]> {
  await page.evaluate(axeText);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(o: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: unknown }[] }[] }> } }).axe;
    const r = await axe.run({ resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${JSON.stringify(v.nodes.map((n) => n.target))}`);
  });
}

const field = () => page.getByRole("searchbox", { name: "Ask how to" });
const results = () => page.getByRole("region", { name: "Help topics" });
const dialog = () => page.getByRole("dialog");

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpCamera(program);
  const clip = join(program.root, "quarters.y4m");
  writeClip(clip);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await field().waitFor({ timeout: 60_000 });
}, 120_000);

afterAll(async () => {
  expect(errors).toEqual([]);
  await browser?.close();
  await program?.stop();
});

describe("the question box and the help window", () => {
  it("lists the flip article for a backwards camera; Enter opens the first result, Escape closes", async () => {
    await field().fill("my camera is backwards");
    await expect.poll(() => results().textContent()).toContain("Flip (mirror) my picture");
    expect(await axeFaults()).toEqual([]);
    await field().press("Enter");
    await expect.poll(() => dialog().getByRole("heading").first().textContent()).toBe("Flip (mirror) my picture");
    // The where-to-press picture of our own window, 640x360.
    const press = dialog().getByRole("img", { name: "Where to press: Flip (mirror) my picture" });
    await expect.poll(() => press.evaluate((img: HTMLImageElement) => `${img.naturalWidth}x${img.naturalHeight}`)).toBe("640x360");
    // The window has the focus.
    expect(await page.evaluate(() => !!document.activeElement?.closest("[role=dialog]"))).toBe(true);
    expect(await axeFaults()).toEqual([]);
    await page.keyboard.press("Escape");
    await expect.poll(() => dialog().count()).toBe(0);
    // The focus went back to the question.
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Ask how to");
  });

  it("opens the backup article for a question about keeping things safe", async () => {
    await field().fill("How to keep them safe");
    await expect.poll(() => results().getByRole("button").first().textContent()).toContain("Back up my props, backgrounds and packs");
    await results().getByRole("button").first().click();
    await expect.poll(() => dialog().getByRole("heading").first().textContent()).toBe("Back up my props, backgrounds and packs");
    await dialog().getByRole("button", { name: "Close help" }).click();
    await expect.poll(() => dialog().count()).toBe(0);
  });

  it("offers the suggestions for a query of symbols", async () => {
    await field().fill("?!* %%");
    await expect.poll(() => results().textContent()).toContain('Nothing found for "?!* %%". Try other words, like:');
    await results().getByRole("button", { name: "See all topics" }).click();
    await expect.poll(() => dialog().getByRole("heading").first().textContent()).toBe("All topics");
    expect(await axeFaults()).toEqual([]);
    await page.keyboard.press("Escape");
  });

  it("opens an article sent with the qvcam-help event and ignores an unknown one", async () => {
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "no-such-article" })));
    expect(await dialog().count()).toBe(0);
    await page.evaluate(() => window.dispatchEvent(new CustomEvent("qvcam-help", { detail: "backup-my-things" })));
    await expect.poll(() => dialog().getByRole("heading").first().textContent()).toBe("Back up my props, backgrounds and packs");
    // Outside the window closes it.
    await page.mouse.click(5, 5);
    await expect.poll(() => dialog().count()).toBe(0);
  });
});
