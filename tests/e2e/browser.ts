import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./chromium.mjs";
import { useStandInHost } from "./harness.mjs";

// Debian's Chromium as the end-to-end tests run it (see chromium.mjs).
export function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return launchChromium(extraArgs);
}

/**
 * Opens the built main page in the automation mode with a stand-in host: commands go to the
 * test server's "/host/<command>" and schemes to "<scheme>.localhost" on its port. Page errors
 * are collected rather than thrown, so a test can check them where it means to; so are the
 * console's lines.
 */
export async function openStandInPage(
  browser: Browser,
  port: number,
  o: { shippedTrackers?: boolean } = {},
): Promise<{ page: Page; errors: string[]; consoleLines: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  const consoleLines: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("console", (m) => consoleLines.push(m.text()));
  // The trackers as a teacher's computer starts them, not on the processor as the automation mode does.
  if (o.shippedTrackers) await page.addInitScript(() => Object.assign(window, { __qvcamShippedTrackers: true }));
  await useStandInHost(page, port);
  await page.goto(`http://localhost:${port}/camera/index.html`);
  return { page, errors, consoleLines };
}
