import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { startSite, type Site } from "./studio_site";

// The studio as a website open in several tabs of one browser: each tab's saves land in the one
// library, kept in the browser or in the folder the teacher chose, and every tab lists them all.
let browser: Browser;
let site: Site;

beforeAll(async () => {
  browser = await launchBrowser();
  site = await startSite();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await site?.close();
});

const SLOW = { timeout: 60_000 };

// The folder picker: cancelled (the library stays in the browser), or the page's own private
// folder standing in for the teacher's choice (headless Chromium shows no picker).
const pickers = {
  browser: "window.showDirectoryPicker = async () => { throw new DOMException('The user aborted a request.', 'AbortError'); };",
  folder: "window.showDirectoryPicker = () => navigator.storage.getDirectory();",
};

async function tab(context: BrowserContext, errors: string[]): Promise<Page> {
  const page = await context.newPage();
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("dialog", (d) => void d.accept());
  await page.goto(site.url);
  await page.locator("#tabs").waitFor();
  return page;
}

/** A face filter made in the drawn-face maker from the full face kit and saved under `name`. */
async function saveFaceFilter(page: Page, name: string): Promise<void> {
  await page.locator('#tabs [data-tab="mask"]').click();
  const maker = page.locator("#tab-mask");
  await maker.getByRole("button", { name: "Full face kit" }).click();
  await maker.getByRole("textbox", { name: "Name" }).fill(name);
  // A new face filter, not a replacement of the one this tab saved before.
  const replace = maker.getByLabel("Replace the saved copy");
  if (await replace.count()) await replace.uncheck();
  await maker.getByRole("button", { name: "Save to my library" }).click();
  await expect.poll(() => page.locator(".toast").textContent(), SLOW).toMatch(new RegExp(`^Saved face filter “${name}”`));
}

/** The face filters the library tab shows. */
async function listed(page: Page): Promise<string[]> {
  await page.locator('#tabs [data-tab="lib"]').click();
  const names = await page.locator("#tab-lib article").evaluateAll((cards) => cards.map((c) => c.getAttribute("aria-label") ?? ""));
  return names.sort();
}

describe("the studio website in several tabs", () => {
  it.each([
    ["kept in the browser", "browser", "Saving in this browser only"],
    ["kept in a chosen folder", "folder", "Saving to folder: "],
  ] as const)("%s: a face filter saved in each of two tabs is listed in both and in a third tab", async (_, mode, pill) => {
    const context = await browser.newContext({ viewport: { width: 1400, height: 1000 } });
    await context.addInitScript(pickers[mode]);
    const errors: string[] = [];
    // Both tabs are open before either saves: each starts with the empty library.
    const first = await tab(context, errors);
    const second = await tab(context, errors);
    await saveFaceFilter(first, "Fox");
    await saveFaceFilter(second, "Cat");
    const third = await tab(context, errors);
    await expect.poll(() => third.locator("#libStatus").textContent(), SLOW).toContain(pill);
    await expect.poll(() => listed(third), SLOW).toEqual(["Cat", "Fox"]);
    // The tab that saved first shows the other's save without being opened again.
    await expect.poll(() => listed(first), SLOW).toEqual(["Cat", "Fox"]);
    // A delete in one tab is not undone by the next save in another.
    await third.locator("#tab-lib").getByRole("article", { name: "Fox" }).getByRole("button", { name: "Delete" }).click();
    await expect.poll(() => third.locator(".toast").textContent(), SLOW).toBe("Deleted");
    await saveFaceFilter(second, "Owl");
    const fourth = await tab(context, errors);
    await expect.poll(() => listed(fourth), SLOW).toEqual(["Cat", "Owl"]);
    expect(errors).toEqual([]);
    await context.close();
  }, 180_000);
});
