import { readFileSync } from "node:fs";
import type { ServerResponse } from "node:http";
import { createServer, type Server } from "node:https";
import type { AddressInfo } from "node:net";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, BrowserContext, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { call, until as waitUntil, windowEnv } from "./harness.mjs";
import { startProgram, type Running } from "./program";
import { startService, type Service } from "./service";

// Long calls of three windows beside the short ones, in the real browser against the real
// program. The browser opens only a few connections to one host name and shares them between
// the windows of one profile, as the program's own windows do: a call must never wait for a
// connection that an event stream or another window's long call holds.

/**
 * A service that takes every request and holds it until released: the program's network
 * commands stay in flight for as long as the case needs. A blank every second keeps the
 * program's own per-read time limit from ending them on a slow machine.
 */
interface HoldingService {
  base: string;
  ca: string;
  /** The requests held now, by path. */
  held: () => string[];
  release: () => void;
  stop: () => void;
}

async function startHoldingService(): Promise<HoldingService> {
  // Its certificate is that of a fake service kept idle, whose authority the program trusts.
  const idle: Service = await startService({});
  const folder = dirname(idle.ca);
  const held = new Map<ServerResponse, string>();
  const server: Server = createServer(
    { key: readFileSync(join(folder, "server.key")), cert: readFileSync(join(folder, "server.pem")) },
    (req, res) => {
      held.set(res, req.url ?? "");
      res.writeHead(200, { "content-type": "application/json" });
      const blank = setInterval(() => res.write(" "), 1000);
      res.on("close", () => {
        clearInterval(blank);
        held.delete(res);
      });
    },
  );
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const release = () => {
    for (const res of [...held.keys()]) res.destroy();
  };
  return {
    base: `https://localhost:${(server.address() as AddressInfo).port}`,
    ca: idle.ca,
    held: () => [...held.values()],
    release,
    stop: () => {
      release();
      server.closeAllConnections();
      server.close();
      idle.stop();
    },
  };
}

let service: HoldingService;
let program: Running;
let browser: Browser;
let context: BrowserContext;

const until = <T>(what: string, probe: () => T | Promise<T>) =>
  waitUntil(what, probe, undefined, () => `held at the service: ${service.held().join(", ")}\n${program.logText().slice(-4000)}`);

/** What a page of the program holds with the test hook on, and the long calls a case started there. */
interface InPage {
  __qvcamIpc?: {
    invoke: (command: string, args?: Record<string, unknown>) => Promise<unknown>;
    eventsReady: () => Promise<void>;
  };
  longCalls?: { command: string; state: string }[];
}

/** A window's page, as the program's window of that label loads it, in the one shared profile. */
async function openWindowPage(label: string, path: string): Promise<Page> {
  const script = await until(`the ${label} window's environment`, () => windowEnv(program, label).catch(() => ""));
  const page = await context.newPage();
  await page.addInitScript(`${script}\nwindow.__QVCAM_ENV.test = true;`);
  await page.goto(`http://localhost:${program.port}${path}`);
  await page.waitForFunction(() => (window as InPage).__qvcamIpc !== undefined);
  // Each page keeps its event stream open from here on, as a window does.
  await page.evaluate(() => (window as InPage).__qvcamIpc!.eventsReady());
  return page;
}

/** Starts long calls in a page; each records its outcome when it comes. */
function startLongCalls(page: Page, calls: [string, Record<string, unknown>][]) {
  return page.evaluate((list) => {
    const w = window as InPage;
    w.longCalls ??= [];
    for (const [command, args] of list) {
      const entry = { command, state: "pending" };
      w.longCalls.push(entry);
      w.__qvcamIpc!.invoke(command, args).then(
        () => (entry.state = "answered"),
        (e) => (entry.state = `refused: ${String(e)}`),
      );
    }
  }, calls);
}

const longCallStates = (page: Page) =>
  page.evaluate(() => ((window as InPage).longCalls ?? []).map((c) => `${c.command}: ${c.state}`));

let pages: Record<"main" | "bar" | "studio", Page>;

beforeAll(async () => {
  service = await startHoldingService();
  program = await startProgram({ env: { QVCAM_TEST_SERVICE: service.base + "/", QVCAM_TEST_CA_FILE: service.ca } });
  // The mini bar and the studio, opened as the teacher opens them.
  for (const command of ["bar_toggle", "studio_open"]) {
    const answer = await call(program, command, command === "bar_toggle" ? { why: "the test" } : {}, "main");
    expect(answer.status, answer.body).toBe(200);
  }
  browser = await launchBrowser();
  // One profile for every window, as the program's windows share one.
  context = await browser.newContext();
  pages = {
    main: await openWindowPage("main", "/"),
    bar: await openWindowPage("bar", "/camera/index.html"),
    studio: await openWindowPage("studio", "/studio/studio.html"),
  };
});

afterAll(async () => {
  await browser?.close();
  await program?.stop();
  service?.stop();
});

/**
 * Starts `perWindow` long calls in each window, held by the service, then makes each window's
 * short calls: every one must answer while every long call is still held. At the end the
 * service lets the long calls go.
 */
async function shortCallsBesideHeldOnes(perWindow: number) {
  const longCalls = Array.from({ length: perWindow }, (_, i): [string, Record<string, unknown>] =>
    i % 2 ? ["bundle_add", { id: `held-${i}` }] : ["bundle_shelf", {}],
  );
  const expected = longCalls.map(([command]) => `${command}: pending`);
  for (const page of Object.values(pages)) {
    await page.evaluate(() => ((window as InPage).longCalls = []));
    await startLongCalls(page, longCalls);
  }
  // Both commands begin with the service's bundle list.
  const listFetches = () => service.held().filter((p) => p === "/v1/bundles").length;
  const all = 3 * perWindow;
  await until(`${all} long calls in flight at the service`, () => listFetches() >= all);

  for (const [label, page] of Object.entries(pages)) {
    const answers = await page.evaluate(async () => {
      const ipc = (window as InPage).__qvcamIpc!;
      const status = await ipc.invoke("get_status");
      const logged = await ipc.invoke("log_event", { text: "a short call beside long ones" });
      const loaded = (await ipc.invoke("settings_load")) as { values: Record<string, unknown> };
      const saved = await ipc.invoke("settings_save", { values: loaded.values });
      const library = (await ipc.invoke("library_list")) as { root: unknown };
      return { status: typeof status, logged, saved, library: typeof library.root };
    });
    expect(answers, label).toEqual({ status: "object", logged: null, saved: null, library: "string" });
    // Answered while every long call of every window is still held.
    for (const [other, p] of Object.entries(pages)) {
      expect(await longCallStates(p), `${other}, after ${label}'s short calls`).toEqual(expected);
    }
    expect(listFetches()).toBe(all);
  }

  // Let go, each long call answers as it does when the service goes away.
  service.release();
  for (const [label, page] of Object.entries(pages)) {
    await until(`${label}'s long calls to answer`, async () =>
      (await longCallStates(page)).every((s) => !s.endsWith(": pending")),
    );
    for (const state of await longCallStates(page)) expect(state, label).toMatch(/^bundle_(shelf|add): refused: /);
  }
}

describe("three windows with long calls in flight", () => {
  it("answer the short calls of each window while six long calls are held", async () => {
    await shortCallsBesideHeldOnes(2);
  });

  it("answer them while two dozen long calls are held", async () => {
    // Many more than the browser's six connections to one name, and more than a pool of sixteen
    // workers would hold, yet within what the program carries at once.
    await shortCallsBesideHeldOnes(8);
  });
});
