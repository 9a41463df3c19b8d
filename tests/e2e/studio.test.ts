import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { serveBuiltPage } from "./built_pages.mjs";
import { envScript, request, startProgram, type Running } from "./program";

// The studio page: inside the program (its environment carries the invoke key) and as a plain
// website served without the program.
let program: Running;
let browser: Browser;
let website: Server;
let websitePort: number;

beforeAll(async () => {
  program = await startProgram();
  browser = await launchBrowser();
  website = createServer(serveBuiltPage);
  await new Promise<void>((done) => website.listen(0, "127.0.0.1", done));
  websitePort = (website.address() as AddressInfo).port;
}, 60_000);

afterAll(async () => {
  await browser?.close();
  website?.close();
  await program?.stop();
});

async function open(url: string, script?: string): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  if (script) await page.addInitScript(script);
  await page.goto(url);
  await page.locator("#libStatus").waitFor();
  return { page, errors };
}

describe("the studio page", () => {
  it("in the program saves to the Cam library and shows only the program's library notice", async () => {
    // The studio window as `studio_open` makes it; its environment exists once the window does.
    const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", {
      "Qvcam-Invoke-Key": program.key,
      "Content-Type": "application/json",
    }, "{}");
    expect(opened.status).toBe(200);
    let script = "";
    await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), { timeout: 20_000 }).not.toBe("");
    const { page, errors } = await open(`http://localhost:${program.port}/studio/studio.html`, script);
    await expect.poll(() => page.locator("#libStatus").textContent()).toBe("Saved to your Brindlemoss Cam library");
    expect(await page.locator("#btnChoose").count()).toBe(0);
    expect(await page.locator('#tabs [data-tab="mask"]').textContent()).toBe("2 · Avatar Maker" + "for teaching only");
    await page.locator('#tabs [data-tab="lib"]').click();
    await expect.poll(() => page.locator("#libView").textContent()).toContain("Everything you make here is also copied");
    expect(await page.locator("#libView h2").allTextContents()).toEqual(["Props (0)", "Backgrounds (0)"]);
    await page.locator("#btnZip").click();
    await expect.poll(() => page.locator(".toast").textContent()).toBe("Your library is empty.");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("as a website saves in the browser and says so", async () => {
    const { page, errors } = await open(`http://localhost:${websitePort}/studio/studio.html`);
    expect(await page.locator("#libStatus").textContent()).toBe("Saving in this browser only");
    expect(await page.locator("#btnChoose").textContent()).toBe("Choose library folder");
    await page.locator('#tabs [data-tab="lib"]').click();
    expect(await page.locator("#libView h2").allTextContents()).toEqual(["Props (0)", "Avatars and face filters (0)", "Backgrounds (0)"]);
    expect(errors).toEqual([]);
    await page.close();
  });
});
