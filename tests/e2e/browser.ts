import type { Browser } from "playwright-core";
import { launchChromium } from "./chromium.mjs";

// Debian's Chromium as the end-to-end tests run it (see chromium.mjs).
export function launchBrowser(extraArgs: string[] = []): Promise<Browser> {
  return launchChromium(extraArgs);
}
