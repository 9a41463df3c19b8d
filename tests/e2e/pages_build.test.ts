import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser } from "./browser";
import { serveBuiltPage } from "./built_pages.mjs";

// The built pages render in the real browser when served as the program serves them.
let server: Server;
let browser: Browser;
let base: string;

beforeAll(async () => {
  server = createServer(serveBuiltPage);
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  base = `http://localhost:${(server.address() as AddressInfo).port}`;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

describe("built pages", () => {
  it("the main page renders its heading, and says so when opened outside the program", async () => {
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(`${base}/camera/index.html`);
    await expect(page.locator("h1").textContent()).resolves.toBe("The camera didn't start");
    await expect(page.locator("[data-testid=status-card] p").textContent()).resolves.toBe(
      "the page is not connected to Brindlemoss Cam",
    );
    expect(errors).toEqual([]);
  });
});
