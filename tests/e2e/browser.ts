import type { Browser, Page } from "playwright-core";
import { launchChromium } from "./chromium.mjs";

// Debian's Chromium as the end-to-end tests run it (see chromium.mjs).
export function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return launchChromium(extraArgs);
}

/**
 * Opens the built main page in the automation mode with a stand-in host: commands go to the
 * test server's "/host/<command>" and schemes to "<scheme>.localhost" on its port. Page errors
 * are collected rather than thrown, so a test can check them where it means to.
 */
export async function openStandInPage(browser: Browser, port: number): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript((port: number) => {
    const w = window as unknown as Record<string, unknown>;
    w.__QVCAM_ENV = { page: "app", test: true };
    w.__qvcamHost = {
      invoke: async (command: string, args?: unknown) => {
        const r = await fetch(`/host/${command}`, { method: "POST", body: JSON.stringify(args ?? null) });
        if (!r.ok) throw new Error(await r.text());
        return r.json();
      },
      listen: () => () => {},
      emit: async () => {},
      schemeUrl: (scheme: string, path: string) => `http://${scheme}.localhost:${port}${path}`,
    };
  }, port);
  await page.goto(`http://localhost:${port}/camera/index.html`);
  return { page, errors };
}
