import { spawn, type ChildProcess } from "node:child_process";
import { createServer, type Socket } from "node:net";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { chromium, type Browser, type Page } from "playwright-core";
import { startProgram, xvfbRun, type Running } from "./program";
import { call, until } from "./harness.mjs";
import { freePort, invoke, qtWindowEnv, whenTakingKeys, windowPage, withMainPage } from "./qt_window.mjs";

// What the teacher keeps through the pages in the real Qt window: the browser storage of the
// pages, kept from one start of the program to the next on the same data folders, and the files
// the pages hand over as downloads, saved in the Downloads folder.
const root = mkdtempSync(join(tmpdir(), "qvcam-storage-"));
const downloads = join(root, "profile", "Downloads");
const sentence = "[Name] reads aloud with feeling.";
const exported = [{ cat: "impression", lvl: "fantastic", en: sentence, cn: "" }];
let program: Running | undefined;
let debugPort = 0;
// Where this run's lines begin in the log, which runs on the same folders share.
let logFrom = 0;

async function start(folders = root): Promise<Running> {
  debugPort = await freePort();
  const logs = join(folders, "local", "BrindlemossCam", "logs");
  logFrom = existsSync(logs) ? readdirSync(logs).reduce((n, f) => n + readFileSync(join(logs, f), "utf8").length, 0) : 0;
  // A bare X server has no tray host: the tray menu is reached through its test command.
  program = await startProgram({
    root: folders,
    headless: false,
    // A session bus of its own: without one, the window's first call to it may hang for a minute.
    command: ["dbus-run-session", "--", ...xvfbRun()],
    env: { ...qtWindowEnv(debugPort), QVCAM_TEST_TRAY_MENU: "1" },
  });
  return program;
}

// Quits as the teacher does, from the tray menu, and waits for the process to end.
async function quit(p: Running): Promise<void> {
  const ended = new Promise<number | null>((done) => {
    if (p.child.exitCode !== null) done(p.child.exitCode);
    p.child.once("exit", (code) => done(code));
  });
  await withMainPage(debugPort, (page) => invoke(page, "tray_menu_pick", { item: "quit" }).catch(() => undefined));
  expect(await ended, p.output().slice(-3000)).toBe(0);
  // The profile went after its pages, as the browser needs it to.
  expect(p.output()).not.toMatch(/ERROR: AddressSanitizer|runtime error:|still not deleted/);
  // The end waited until the browser had closed the pages' storage.
  expect(p.logText().slice(logFrom)).not.toContain("local storage was still open");
  await p.stop();
  program = undefined;
}

/** The window's page once it shows, over the debugging port; the browser lets go of it after. */
async function withWindowPage<T>(label: string, work: (page: Page) => Promise<T>): Promise<T> {
  const browser: Browser = await chromium.connectOverCDP(`http://127.0.0.1:${debugPort}`, { noDefaults: true } as never);
  try {
    const page = await until(`the ${label} window's page`, async () => {
      const p = await windowPage(browser, label);
      const shown = await p?.evaluate(() => document.readyState === "complete" && !!document.querySelector("#root *")).catch(() => false);
      return shown ? p : undefined;
    });
    return await work(page);
  } finally {
    await browser.close().catch(() => undefined);
  }
}

async function openGenerator(): Promise<void> {
  await withMainPage(debugPort, async (page) => expect(await invoke(page, "generator_open", {})).toEqual({ status: 200, body: "null" }));
}

// Presses a button of the page with the keyboard, as a user's press: a download needs one.
async function press(page: Page, selector: string): Promise<void> {
  await page.evaluate((selector) => (document.querySelector(selector) as HTMLElement).focus(), selector);
  await page.keyboard.press("Enter");
}

const status = (page: Page) => page.evaluate(() => document.querySelector("#status")?.textContent ?? "");

/** The exported list in the Downloads folder once the download has written it. */
function exportedFile(name: string): unknown {
  try {
    return JSON.parse(readFileSync(join(downloads, name), "utf8"));
  } catch {
    return undefined;
  }
}

afterAll(async () => {
  await program?.stop();
  rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
});

describe("the teacher's data in the real window", () => {
  let port = 0;

  it("keeps what the pages stored to the next start, also when the teacher quits at once", async () => {
    const first = await start();
    port = first.port;
    await openGenerator();
    await withWindowPage("generator", async (page) => {
      await page.evaluate(() => ((document.querySelector("#mEn")!.closest("details") as HTMLDetailsElement).open = true));
      await page.evaluate(() => (document.querySelector("#mEn") as HTMLInputElement).focus());
      await whenTakingKeys(page);
      await page.keyboard.type(sentence);
      await press(page, "#mAdd");
      let said = "";
      await until("the sentence to be saved", async () => (said = await status(page)).startsWith("Saved.") || undefined, undefined, () => said);
      // A record in the pages' IndexedDB, as the studio keeps its work.
      await page.evaluate(
        () =>
          new Promise<void>((done, fail) => {
            const open = indexedDB.open("qvcam-e2e-kept", 1);
            open.onupgradeneeded = () => open.result.createObjectStore("kept");
            open.onerror = () => fail(open.error);
            open.onsuccess = () => {
              const t = open.result.transaction("kept", "readwrite");
              t.objectStore("kept").put({ made: "first run" }, "record");
              t.oncomplete = () => done();
              t.onerror = () => fail(t.error);
            };
          }),
      );
    });
    await quit(first);

    const second = await start();
    // The same origin as before: the storage the browser keeps for it is the pages' again.
    expect(second.port).toBe(port);
    await openGenerator();
    await withWindowPage("generator", async (page) => {
      const kept = await page.evaluate(async () => ({
        stored: localStorage.getItem("qv-private-generator-mine-v1"),
        listed: document.querySelector("#mList")?.textContent ?? "",
        record: await new Promise((done, fail) => {
          const open = indexedDB.open("qvcam-e2e-kept", 1);
          open.onerror = () => fail(open.error);
          open.onsuccess = () => {
            const read = open.result.transaction("kept").objectStore("kept").get("record");
            read.onsuccess = () => done(read.result);
            read.onerror = () => fail(read.error);
          };
        }),
      }));
      expect(JSON.parse(kept.stored ?? "null")).toEqual(exported);
      expect(kept.listed).toContain(sentence);
      expect(kept.record).toEqual({ made: "first run" });
    });
    expect(existsSync(join(root, "local", "BrindlemossCam", "EBWebView"))).toBe(true);
  }, 300_000);

  it("saves the generator's export in the Downloads folder, and a second one beside it, never over it", async () => {
    await withWindowPage("generator", async (page) => {
      await page.evaluate(() => ((document.querySelector("#mEn")!.closest("details") as HTMLDetailsElement).open = true));
      await whenTakingKeys(page);
      await press(page, "#mExport");
      expect(await status(page)).toBe("Saved my-sentences.json to your Downloads.");
      expect(await until("the export in Downloads", () => exportedFile("my-sentences.json"))).toEqual(exported);
      await press(page, "#mExport");
      expect(await until("the second export", () => exportedFile("my-sentences (1).json"))).toEqual(exported);
      expect(exportedFile("my-sentences.json")).toEqual(exported);
    });
    expect(readdirSync(downloads).sort()).toEqual(["my-sentences (1).json", "my-sentences.json"]);
    await quit(program!);
  }, 180_000);

  // An empty or cut file (a power cut while it was written) says nothing: the browser's storage
  // of the pages' origin does, and the next start is on that port again.
  it("comes back on the pages' port after its file was cut, and the pages find what they kept", async () => {
    const file = join(root, "local", "BrindlemossCam", ".page-port.json");
    for (const cut of ["", '{"port":']) {
      writeFileSync(file, cut);
      const again = await start();
      expect(again.port).toBe(port);
      expect(JSON.parse(readFileSync(file, "utf8"))).toEqual({ port });
      await until("the log line", () => again.logText().includes(`taking ${port}, where the browser keeps the pages' storage`) || undefined);
      await openGenerator();
      await withWindowPage("generator", async (page) => {
        const stored = await page.evaluate(() => localStorage.getItem("qv-private-generator-mine-v1"));
        expect(JSON.parse(stored ?? "null")).toEqual(exported);
      });
      await quit(again);
    }
  }, 300_000);

  // The end waits for the browser to close the pages' storage. A window asked for by another
  // thread meanwhile is refused: the profile it would need is going. Another program's lock on
  // the storage's lock file keeps the end waiting for all of its time.
  it("ends cleanly when windows are asked for while the end waits for the pages' storage, and keeps what they stored", async () => {
    const p = await start();
    const stamp = `last words ${Date.now()}`;
    const env = await withMainPage(debugPort, async (page) => {
      await page.evaluate((stamp) => localStorage.setItem("qvcam-e2e-last", stamp), stamp);
      return page.evaluate(() => {
        const env = (window as unknown as { __QVCAM_ENV: { port: number; invokeKey: string } }).__QVCAM_ENV;
        return { port: env.port, key: env.invokeKey };
      });
    });
    const lock = join(root, "local", "BrindlemossCam", "EBWebView", "Local Storage", "leveldb", "LOCK");
    // A group of its own: the shell under flock holds the lock too, and goes with it.
    const holder = spawn("flock", ["-n", lock, "-c", "echo held; exec sleep 600"], { stdio: ["ignore", "pipe", "ignore"], detached: true });
    const holderGone = new Promise((gone) => holder.once("exit", gone));
    try {
      await new Promise<void>((held, failed) => {
        holder.stdout!.once("data", () => held());
        holder.once("exit", (code) => failed(new Error(`flock ended with ${code}`)));
      });
      const ended = new Promise<void>((done) => (p.child.exitCode !== null ? done() : p.child.once("exit", () => done())));
      let over = false;
      void ended.then(() => (over = true));
      const ask = async () => {
        while (!over) await call(env, "generator_open", {}, "main").catch(() => undefined);
      };
      const asking = [ask(), ask()];
      await call(env, "tray_menu_pick", { item: "quit" }, "main").catch(() => undefined);
      await ended;
      await Promise.all(asking);
    } finally {
      process.kill(-holder.pid!, "SIGKILL");
      await holderGone;
    }
    expect(p.child.exitCode, p.output().slice(-3000)).toBe(0);
    expect(p.output()).not.toMatch(/ERROR: AddressSanitizer|runtime error:|still not deleted/);
    expect(p.logText()).toContain("the program is closing: no new window");
    await p.stop();
    program = undefined;

    await start();
    await withMainPage(debugPort, async (page) => expect(await page.evaluate(() => localStorage.getItem("qvcam-e2e-last"))).toBe(stamp));
    await quit(program!);
  }, 300_000);
});

describe("the pages' port without windows", () => {
  it("is the port of the last run too, and another free one while a program holds it", async () => {
    const folders = mkdtempSync(join(tmpdir(), "qvcam-port-"));
    const runs: Running[] = [];
    try {
      const first = await startProgram({ root: folders });
      runs.push(first);
      const port = first.port;
      await first.stop();
      const again = await startProgram({ root: folders });
      runs.push(again);
      expect(again.port).toBe(port);
      // A second program on the same folders while the first still serves.
      const beside = await startProgram({ root: folders });
      runs.push(beside);
      expect(beside.port).not.toBe(port);
      await until("the log line", () => beside.logText().includes(`the pages' port ${port} is taken by another program`) || undefined);
    } finally {
      for (const r of runs) await r.stop();
      rmSync(folders, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }, 180_000);
});

/** What a run's main page keeps in IndexedDB: adds `item` and answers its origin and every item. */
function keepItem(item: string): Promise<{ origin: string; items: string[] }> {
  return withMainPage(debugPort, (page) =>
    page.evaluate(
      (item) =>
        new Promise<{ origin: string; items: string[] }>((done, fail) => {
          const open = indexedDB.open("qvcam-e2e-library", 1);
          open.onupgradeneeded = () => open.result.createObjectStore("items", { autoIncrement: true });
          open.onerror = () => fail(open.error);
          open.onsuccess = () => {
            const t = open.result.transaction("items", "readwrite");
            t.objectStore("items").add(item);
            t.onerror = () => fail(t.error);
            t.oncomplete = () => {
              const all = open.result.transaction("items").objectStore("items").getAll();
              all.onerror = () => fail(all.error);
              all.onsuccess = () => done({ origin: location.origin, items: all.result as string[] });
            };
          };
        }),
      item,
    ),
  );
}

describe("the pages' storage while another program holds their port", () => {
  it("stays theirs: the pages keep their address and what they saved, and it is all there once the port is free", async () => {
    const folders = mkdtempSync(join(tmpdir(), "qvcam-held-"));
    const heard: string[] = [];
    const sockets: Socket[] = [];
    const holder = createServer((s) => {
      sockets.push(s);
      s.on("data", (d) => heard.push(String(d)));
    });
    try {
      const first = await start(folders);
      const port = first.port;
      expect(await keepItem("first run")).toEqual({ origin: `http://localhost:${port}`, items: ["first run"] });
      await quit(first);

      await new Promise<void>((ready, fail) => holder.once("error", fail).listen(port, "127.0.0.1", () => ready()));
      const second = await start(folders);
      expect(second.port).not.toBe(port);
      await until("the log line", () => second.logText().includes(`the pages' port ${port} is taken by another program`) || undefined);
      // The pages at their own address see the first run's item and save one beside it; their
      // calls reach the program under their names at that port too.
      expect(await keepItem("second run")).toEqual({ origin: `http://localhost:${port}`, items: ["first run", "second run"] });
      const answer = await withMainPage(debugPort, (page) => invoke(page, "log_event", { text: "while the port is held" }));
      expect(answer).toEqual({ status: 200, body: "null" });
      expect(second.logText()).toContain("[page] while the port is held");
      await quit(second);
      expect(heard).toEqual([]);
      for (const s of sockets) s.destroy();
      await new Promise((done) => holder.close(done));

      const third = await start(folders);
      expect(third.port).toBe(port);
      expect(await keepItem("third run")).toEqual({
        origin: `http://localhost:${port}`,
        items: ["first run", "second run", "third run"],
      });
      await quit(third);
    } finally {
      await program?.stop();
      program = undefined;
      holder.close();
      rmSync(folders, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }, 400_000);
});

/**
 * A listener on [::1]:`port` of another account (uid 65534 where the test runs as root, else
 * simply another process), as a program that is not ours holds one; it tells what it heard.
 */
async function listenOnIpv6Loopback(port: number): Promise<{ child: ChildProcess; heard: () => string }> {
  const script = [
    "import socket, sys",
    "s = socket.socket(socket.AF_INET6)",
    "s.bind(('::1', int(sys.argv[1])))",
    "s.listen()",
    "print('listening', flush=True)",
    "while True:",
    "    c, _ = s.accept()",
    "    c.settimeout(5)",
    "    try:",
    "        data = c.recv(4096)",
    "    except OSError:",
    "        data = b''",
    "    print('heard', data, flush=True)",
    "    c.close()",
  ].join("\n");
  const otherAccount = process.getuid?.() === 0 ? { uid: 65534, gid: 65534 } : {};
  const child = spawn("python3", ["-c", script, String(port)], { ...otherAccount, stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  child.stdout!.on("data", (d) => (out += d));
  child.stderr!.on("data", (d) => (out += d));
  await new Promise<void>((ready, fail) => {
    child.stdout!.on("data", () => out.includes("listening") && ready());
    child.on("exit", (code) => fail(new Error(`the listener on [::1]:${port} ended with ${code}: ${out}`)));
  });
  return { child, heard: () => out.replace("listening\n", "") };
}

/** The page "/" as the browser asks for it at `address`:`port`. */
function pageOver(address: string, port: number): Promise<number> {
  return new Promise((done, fail) => {
    const req = httpRequest({ host: address, port, path: "/", headers: { Host: `localhost:${port}` } }, (res) => {
      res.resume();
      res.on("end", () => done(res.statusCode ?? 0));
    });
    req.on("error", fail);
    req.end();
  });
}

describe("the pages' port beside another account's listener on ::1", () => {
  it("is not taken: the window's pages, and the key it sends, go to the program only", async () => {
    const folders = mkdtempSync(join(tmpdir(), "qvcam-port6-"));
    const held = await freePort();
    mkdirSync(join(folders, "local", "BrindlemossCam"), { recursive: true });
    writeFileSync(join(folders, "local", "BrindlemossCam", ".page-port.json"), JSON.stringify({ port: held }));
    // The browser asks "localhost" on ::1 first: there, another account listens on the remembered port.
    const other = await listenOnIpv6Loopback(held);
    let run: Running | undefined;
    try {
      const debug = await freePort();
      run = await startProgram({
        root: folders,
        headless: false,
        command: ["dbus-run-session", "--", ...xvfbRun()],
        env: qtWindowEnv(debug),
      });
      expect(run.port).not.toBe(held);
      const line = `the pages' port ${held} is taken by another program`;
      await until("the log line", () => run!.logText().includes(line) || undefined);
      // The window's page works, its calls with the key included.
      const answer = await withMainPage(debug, (page) => invoke(page, "log_event", { text: "from the window" }));
      expect(answer).toEqual({ status: 200, body: "null" });
      expect(run.logText()).toContain("[page] from the window");
      // The program answers on both loopback addresses.
      expect(await pageOver("::1", run.port)).toBe(200);
      expect(await pageOver("127.0.0.1", run.port)).toBe(200);
      expect(other.heard()).toBe("");
    } finally {
      await run?.stop();
      other.child.kill("SIGKILL");
      rmSync(folders, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
    }
  }, 180_000);
});
