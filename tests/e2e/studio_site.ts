import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import type { Browser, Page } from "playwright-core";
import { serveBuiltPage } from "./built_pages.mjs";

// The studio as a plain website: the built pages from a loopback server of the test's own.

export interface Site {
  url: string;
  close(): Promise<void>;
}

export async function startSite(): Promise<Site> {
  const server = createServer(serveBuiltPage);
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    url: `http://localhost:${(server.address() as AddressInfo).port}/studio/studio.html`,
    close: () => new Promise<void>((done) => server.close(() => done())),
  };
}

/** Opens the studio in automation mode (the face tracker on the processor); page errors are collected. */
export async function openStudio(browser: Browser, site: Site): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1400, height: 1000 }, acceptDownloads: true });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(() => ((window as unknown as Record<string, unknown>).__QVCAM_ENV = { test: true }));
  await page.goto(site.url);
  await page.locator("#tabs").waitFor();
  return { page, errors };
}

export const toastText = (page: Page) => page.locator(".toast").textContent();

/** Pastes one file (Ctrl+V with a picture on the clipboard) while nothing is being typed. */
export async function paste(page: Page, name: string, type: string, bytes: Buffer): Promise<void> {
  await page.evaluate(
    ({ name, type, b64 }) => {
      const t = new DataTransfer();
      t.items.add(new File([Uint8Array.from(atob(b64), (c) => c.charCodeAt(0))], name, { type }));
      document.body.dispatchEvent(new ClipboardEvent("paste", { clipboardData: t, bubbles: true, cancelable: true }));
    },
    { name, type, b64: bytes.toString("base64") },
  );
}
