import { mkdirSync, writeFileSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { solidPng } from "./png";
import { envScript, request, startProgram, type Running } from "./program";

// The program in headless mode, its embedded pages in the real browser, over the real wire.
let program: Running;
let browser: Browser;

interface PageIpc {
  invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
  invokeRaw: (command: string, bytes: BufferSource | Blob, headers?: Record<string, string>) => Promise<unknown>;
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  emit: (event: string, payload?: unknown, target?: string) => Promise<void>;
  eventsReady: () => Promise<void>;
}
declare global {
  interface Window {
    __qvcamIpc: PageIpc;
    __QVCAM_ENV?: { page?: string };
    received: unknown[];
  }
}

async function openMainPage(script?: string): Promise<Page> {
  const page = await browser.newPage();
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(script ?? (await envScript(program)));
  await page.goto(`http://localhost:${program.port}/`);
  await page.waitForFunction(() => window.__qvcamIpc !== undefined);
  expect(errors).toEqual([]);
  return page;
}

beforeAll(async () => {
  program = await startProgram({
    prepare: (root) => {
      const settings = join(root, "roaming", "Brindlemoss Cam Settings");
      mkdirSync(settings, { recursive: true });
      writeFileSync(join(settings, "app.json"), '{\n  "startWithWindows": true\n}');
      const props = join(root, "profile", "Documents", "Brindlemoss Cam", "Props");
      mkdirSync(props, { recursive: true });
      writeFileSync(join(props, "green.png"), solidPng(6, 4, [0, 200, 0]));
    },
  });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

describe("a page of the program", () => {
  it("loads from the program and calls its commands", async () => {
    const page = await openMainPage();
    expect(await page.title()).toBe("Brindlemoss Cam");
    expect(await page.evaluate(() => window.__QVCAM_ENV?.page)).toBe("app");
    expect(await page.evaluate(() => window.__qvcamIpc.invoke("get_start_with_windows"))).toBe(true);
    expect(await page.evaluate(() => window.__qvcamIpc.invoke("log_event", { text: "hello from the page" }))).toBe(
      null,
    );
    expect(program.logText()).toMatch(/\d\d:\d\d:\d\d\.\d{3} {2}\[page\] hello from the page\n/);
    await page.close();
  });

  it("receives the dispatcher's error texts unchanged", async () => {
    const page = await openMainPage();
    const rejection = (command: string, args: Record<string, unknown>) =>
      page.evaluate(
        ([c, a]) => window.__qvcamIpc.invoke(c as string, a as Record<string, unknown>).then(() => "resolved", (e) => e),
        [command, args] as const,
      );
    expect(await rejection("log_event", {})).toBe("command log_event missing required key text");
    expect(await rejection("log_event", { text: 5 })).toBe(
      "invalid args `text` for command `log_event`: invalid type: number `5`, expected a string",
    );
    expect(await rejection("Log_event", { text: "x" })).toBe("Command Log_event not found");
    // The name as the page wrote it: its encoding on the wire is undone once.
    expect(await rejection("a%41", {})).toBe("Command a%41 not found");
    await page.close();
  });

  it("sends raw bytes with header values the library reads as they were given, and hears a refusal by size", async () => {
    const page = await openMainPage();
    const outcome = await page.evaluate(async () => {
      const ipc = window.__qvcamIpc;
      const settle = (p: Promise<unknown>) => p.then((v) => ({ ok: v }), (e) => ({ no: String(e) }));
      const bytes = new Uint8Array([137, 80, 78, 71]);
      return {
        // An empty folder is the library's root; an empty name is no picture's.
        root: await settle(ipc.invokeRaw("library_save", bytes, { "x-folder": "", "x-name": "from the page.png" })),
        unnamed: await settle(ipc.invokeRaw("library_save", bytes, { "x-folder": "Props", "x-name": "" })),
        percent: await settle(ipc.invokeRaw("library_save", bytes, { "x-folder": "Props", "x-name": "a%41.png" })),
        // Larger than a picture: the program refuses it before reading it, and the page hears why.
        larger: await settle(ipc.invokeRaw("push_frame_ipc", new Uint8Array(1_382_401))),
      };
    });
    expect(outcome).toEqual({
      root: { ok: "from the page.png" },
      unnamed: { no: "only pictures can be saved here" },
      percent: { ok: "Props/a%41.png" },
      larger: { no: "the arguments of push_frame_ipc are too large: 1382401 bytes, more than 1382400" },
    });
    await page.close();
  });

  it("receives events sent by another page", async () => {
    const listener = await openMainPage();
    await listener.evaluate(async () => {
      window.received = [];
      window.__qvcamIpc.listen("bar-state", (p) => window.received.push(p));
      await window.__qvcamIpc.eventsReady();
    });
    // A second page, as another window, sends one event to "main" and one to a window nobody has.
    const script = (await envScript(program)).replace('window: "main"', 'window: "bar"');
    const sender = await openMainPage(script);
    await sender.evaluate(async () => {
      await window.__qvcamIpc.emit("bar-state", { frozen: true, n: 1 }, "studio");
      await window.__qvcamIpc.emit("bar-state", { frozen: true, n: 2 }, "main");
    });
    await listener.waitForFunction(() => window.received.length > 0);
    expect(await listener.evaluate(() => window.received)).toEqual([{ frozen: true, n: 2 }]);
    await listener.close();
    await sender.close();
  });
});

describe("the loopback server", () => {
  let evil: Server;
  let evilPort: number;

  beforeAll(async () => {
    evil = createServer((_req, res) => res.writeHead(200, { "content-type": "text/html" }).end("<p>another site</p>"));
    await new Promise<void>((done) => evil.listen(0, "127.0.0.1", done));
    evilPort = (evil.address() as AddressInfo).port;
  });
  afterAll(() => evil?.close());

  it("refuses a foreign Host, a missing key and a cross-site origin", async () => {
    const p = program.port;
    const json = { "Content-Type": "application/json" };
    const withKey = { ...json, "Qvcam-Invoke-Key": program.key };
    const body = '{"text":"should not be logged"}';
    expect((await request(p, `evil.example:${p}`, "GET", "/")).status).toBe(421);
    expect((await request(p, `evil.example:${p}`, "POST", "/log_event", withKey, body)).status).toBe(421);
    expect((await request(p, `ipc.localhost:${p}`, "POST", "/log_event", json, body)).status).toBe(403);
    expect((await request(p, `ipc.localhost:${p}`, "GET", "/events?window=main")).status).toBe(403);
    const crossSite = { ...withKey, Origin: `http://localhost:${evilPort}` };
    expect((await request(p, `ipc.localhost:${p}`, "POST", "/log_event", crossSite, body)).status).toBe(403);
    const marked = { ...withKey, "Sec-Fetch-Site": "cross-site" };
    expect((await request(p, `ipc.localhost:${p}`, "POST", "/log_event", marked, body)).status).toBe(403);
    expect(program.logText()).not.toContain("should not be logged");
  });

  it("keeps a page of another site out even when it holds the key", async () => {
    const page = await browser.newPage();
    await page.goto(`http://localhost:${evilPort}/`);
    const outcome = await page.evaluate(
      async ([port, key]) => {
        const results: string[] = [];
        const tries: Record<string, string>[] = [{ "Qvcam-Invoke-Key": key, "Content-Type": "application/json" }, {}];
        for (const headers of tries) {
          try {
            const r = await fetch(`http://ipc.localhost:${port}/log_event`, {
              method: "POST",
              headers,
              body: '{"text":"written by another site"}',
              mode: Object.keys(headers).length ? "cors" : "no-cors",
            });
            results.push(`status ${r.status}`);
          } catch {
            results.push("blocked");
          }
        }
        return results;
      },
      [program.port, program.key] as const,
    );
    // The first is stopped at its preflight; the second goes out blind and is refused.
    expect(outcome[0]).toBe("blocked");
    expect(program.logText()).not.toContain("written by another site");
    await page.close();
  });

  it("answers no scheme request without the run's key, and every one with it", async () => {
    const p = program.port;
    const own = `http://localhost:${p}`;
    const cases: { scheme: string; method: string; path: string; body?: string; keyed: number }[] = [
      { scheme: "qvfile", method: "GET", path: "/Props/green.png", keyed: 200 },
      { scheme: "qvfile", method: "GET", path: "/Props/none.png", keyed: 404 },
      { scheme: "qvcontent", method: "GET", path: "/props/none.png", keyed: 404 },
      // A picture of the wrong size: refused by the sink, never published.
      { scheme: "qvframe", method: "POST", path: "/frame", body: "x".repeat(16), keyed: 400 },
      { scheme: "qvcutout", method: "POST", path: "/run", body: "x".repeat(16), keyed: 400 },
    ];
    for (const c of cases) {
      const host = `${c.scheme}.localhost:${p}`;
      const what = `${c.method} ${c.scheme}${c.path}`;
      const send = (headers: Record<string, string>) => request(p, host, c.method, c.path, { Origin: own, ...headers }, c.body);
      const keyed = await send({ "Qvcam-Invoke-Key": program.key });
      expect(keyed.status, what).toBe(c.keyed);
      for (const [without, headers] of [
        ["no key", {}],
        ["a wrong key", { "Qvcam-Invoke-Key": "0".repeat(64) }],
        ["the key in the address", {}],
      ] as const) {
        const refused =
          without === "the key in the address"
            ? await request(p, host, c.method, `${c.path}?key=${program.key}`, { Origin: own }, c.body)
            : await send(headers);
        expect([refused.status, refused.body], `${what} with ${without}`).toEqual([403, "invoke key missing or wrong"]);
      }
      // The browser's pre-flight carries no key and gets nothing but permission.
      const preflight = await request(p, host, "OPTIONS", c.path, {
        Origin: own,
        "Access-Control-Request-Method": c.method,
        "Access-Control-Request-Headers": "qvcam-invoke-key",
      });
      expect([preflight.status, preflight.body], `${what} pre-flight`).toEqual([204, ""]);
      expect(preflight.headers["access-control-allow-origin"], `${what} pre-flight`).toBe(own);
    }
  });

  it("shows a picture of the library in a page, which sends the key as the program's windows do", async () => {
    const page = await openMainPage();
    const shown = await page.evaluate(async (port) => {
      const image = new Image();
      image.src = `http://qvfile.localhost:${port}/Props/green.png`;
      await image.decode().catch(() => undefined);
      const fetched = await fetch(`http://qvfile.localhost:${port}/Props/green.png`).then((r) => r.status, String);
      return { width: image.naturalWidth, fetched };
    }, program.port);
    expect(shown).toEqual({ width: 6, fetched: 200 });
    await page.close();
  });

  it("never writes the invoke key into a log line or its output", () => {
    expect(program.key).toMatch(/^[0-9a-f]{64}$/);
    const log = program.logText();
    expect(log).toContain("[app] started by the teacher");
    expect(log).not.toContain(program.key);
    expect(program.output()).not.toContain(program.key);
  });
});
