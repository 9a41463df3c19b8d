import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser, openStandInPage } from "./browser";
import { readBody as body, serveBuiltPage, STAND_IN_ANSWERS as ANSWERS } from "./built_pages.mjs";

// Rewards in the real browser with the real colour emoji font: a reward is drawn again from its
// seed on every picture, so the class sees the same picture for the same moment.

let server: Server;
let browser: Browser;
let port: number;

beforeAll(async () => {
  server = createServer(async (req, res) => {
    const url = new URL(req.url ?? "/", "http://x");
    if ((req.headers.host ?? "").startsWith("qvframe.localhost")) {
      const cors = { "access-control-allow-origin": "*", "access-control-allow-methods": "POST, OPTIONS", "access-control-allow-headers": "*" };
      if (req.method !== "OPTIONS") await body(req);
      return void res.writeHead(req.method === "OPTIONS" ? 204 : 200, cors).end();
    }
    if (url.pathname.startsWith("/host/")) {
      const command = url.pathname.slice("/host/".length);
      await body(req);
      res.writeHead(200, { "content-type": "application/json" });
      return void res.end(JSON.stringify(ANSWERS[command] ?? null));
    }
    serveBuiltPage(req, res);
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  port = (server.address() as AddressInfo).port;
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  server?.close();
});

type Automation = { __qvcam?: { rewardPicture?: (kind: string, seed: number, elapsed: number) => Promise<string> } };

describe("rewards in Chromium", () => {
  it("two pictures of one reward at one elapsed time are identical, and the emoji are drawn", async () => {
    const { page, errors } = await openStandInPage(browser, port);
    await page.waitForFunction(() => (window as unknown as Automation).__qvcam?.rewardPicture);
    const result = await page.evaluate(async () => {
      const draw = (window as unknown as Automation).__qvcam!.rewardPicture!;
      const out: Record<string, { same: boolean; moved: boolean; coloured: number }> = {};
      for (const kind of ["stars", "stickers", "confetti", "trophy", "great"]) {
        const a = await draw(kind, 4242, 1200);
        const b = await draw(kind, 4242, 1200);
        const later = await draw(kind, 4242, 1500);
        // Coloured (not grey) opaque pixels: the colour emoji font drew, not a box or nothing.
        const img = new Image();
        img.src = a;
        await img.decode();
        const c = new OffscreenCanvas(1280, 720).getContext("2d")!;
        c.drawImage(img, 0, 0);
        const d = c.getImageData(0, 0, 1280, 720).data;
        let coloured = 0;
        for (let i = 0; i < d.length; i += 4) {
          if (d[i + 3] > 200 && Math.max(d[i], d[i + 1], d[i + 2]) - Math.min(d[i], d[i + 1], d[i + 2]) > 60) coloured++;
        }
        out[kind] = { same: a === b, moved: a !== later, coloured };
      }
      return out;
    });
    for (const [kind, r] of Object.entries(result)) {
      expect(r.same, kind).toBe(true);
      expect(r.moved, kind).toBe(true);
      expect(r.coloured, kind).toBeGreaterThan(2000);
    }
    expect(errors).toEqual([]);
    await page.close();
  });
});
