import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { chromium, type Browser } from "playwright-core";
import { programPath, startProgram, type Running } from "./program";

// The real Qt WebEngine window under a virtual X server, inspected through its debugging port.
let program: Running;
let debugPort: number;

async function freePort(): Promise<number> {
  const server = createServer();
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as { port: number }).port;
  await new Promise((done) => server.close(done));
  return port;
}

interface Target {
  type: string;
  url: string;
  title: string;
}

async function mainTarget(): Promise<Target | undefined> {
  for (let i = 0; i < 120; i++) {
    try {
      const list = (await (await fetch(`http://127.0.0.1:${debugPort}/json/list`)).json()) as Target[];
      const page = list.find((t) => t.type === "page" && t.title === "Brindlemoss Cam");
      if (page) return page;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 500));
  }
  return undefined;
}

beforeAll(async () => {
  debugPort = await freePort();
  program = await startProgram({
    headless: false,
    command: ["xvfb-run", "-a"],
    env: { QTWEBENGINE_REMOTE_DEBUGGING: String(debugPort), QT_QPA_PLATFORM: "xcb" },
    // The size the teacher left the window at last time.
    prepare: (root) => {
      const folder = join(root, "local", "BrindlemossCam");
      mkdirSync(folder, { recursive: true });
      writeFileSync(join(folder, ".window-state.json"), '{"main":{"x":40,"y":30,"width":900,"height":600}}');
    },
  });
}, 120_000);

afterAll(async () => {
  await program?.stop();
});

describe("the window shell", () => {
  it("shows the embedded main page at its remembered size, with its environment and a working wire", async () => {
    const target = await mainTarget();
    expect(target?.url).toBe(`http://localhost:${program.port}/camera/index.html`);

    const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
    try {
      const page = browser.contexts().flatMap((c) => c.pages()).find((p) => p.url() === target?.url);
      expect(page).toBeDefined();
      const answer = await page!.evaluate(async () => {
        const env = (window as unknown as { __QVCAM_ENV: { page: string; port: number; invokeKey: string } })
          .__QVCAM_ENV;
        const r = await fetch(`http://ipc.localhost:${env.port}/get_start_with_windows`, {
          method: "POST",
          headers: { "Qvcam-Invoke-Key": env.invokeKey, "Content-Type": "application/json" },
          body: "{}",
        });
        return { page: env.page, status: r.status, body: await r.text(), size: [innerWidth, innerHeight] };
      });
      expect(answer).toEqual({ page: "app", status: 200, body: "false", size: [900, 600] });
    } finally {
      await browser.close().catch(() => undefined);
    }
  }, 90_000);

  it("hands a second start over to the running one, which goes on", async () => {
    const second = spawn("xvfb-run", ["-a", programPath], { env: program.env, stdio: "ignore", detached: true });
    const code = await new Promise<number | null>((done) => {
      const timer = setTimeout(() => {
        process.kill(-second.pid!, "SIGKILL");
        done(-1);
      }, 60_000);
      second.on("exit", (c) => {
        clearTimeout(timer);
        done(c);
      });
    });
    expect(code).toBe(0);
    expect(program.child.exitCode).toBeNull();
    expect(await mainTarget()).toBeDefined();
  }, 90_000);
});
