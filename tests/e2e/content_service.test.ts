import { spawn, type ChildProcess } from "node:child_process";
import type { KeyObject } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { FrameChannel } from "./machine.mjs";
import { describedAnswer } from "./described";
import { request, startProgram, type Running } from "./program";
import { contentAnswers, makeKey, serviceMain } from "./service";
import { until as waitUntil, call } from "./harness.mjs";

// The content service end to end: the fake service over loopback TLS with a test key, the
// headless program installing, serving and repairing its pictures.

interface Pack {
  release: string;
  files: { path: string; bytes: Buffer; engine?: string }[];
}

// A large picture, the same in every release, comes slowly: the main page is open and listening
// before the first install ends.
const slowPicture = Buffer.alloc(32 * 65_536, 7);

const pack = (release: string): Pack => ({
  release,
  files: [
    { path: "backgrounds/nature/wide.jpg", bytes: slowPicture },
    { path: "props/official/animals/cat.png", bytes: Buffer.from(`cat of ${release} `.repeat(40)) },
    { path: "backgrounds/nature/lake.jpg", bytes: Buffer.from(`lake of ${release} `.repeat(40)) },
    { path: "engines/cut.js", bytes: Buffer.from(`export const release = "${release}";\n`), engine: "cpu" },
  ],
});

/** Lays a release out the way the service serves it: the release answer, the list and the files. */
function publish(folder: string, p: Pack, key: KeyObject) {
  for (const [rel, bytes] of Object.entries(contentAnswers(p.release, p.files, key))) {
    mkdirSync(dirname(join(folder, rel)), { recursive: true });
    writeFileSync(join(folder, rel), bytes);
  }
}

let service: ChildProcess;
let serviceOut = "";
let program: Running;
let published: string;
const key = makeKey();
let contentFolder = "";
let browser: Browser;
let mainPage: Page;
const pageEvents: { name: string; payload: unknown }[] = [];
let pageLoads = 0;

/**
 * The main window's page in Chromium, standing in for the program's web view: like the web view,
 * every load runs the window's environment as the program has it at that moment.
 */
async function openMainPage(): Promise<Page> {
  const page = await browser.newPage();
  await page.exposeFunction("__recordEvent", (name: string, payload: unknown) => pageEvents.push({ name, payload }));
  await page.addInitScript(
    ({ port, key }: { port: number; key: string }) => {
      const x = new XMLHttpRequest();
      x.open("GET", `http://ipc.localhost:${port}/env?window=main`, false);
      x.setRequestHeader("Qvcam-Invoke-Key", key);
      x.send();
      (0, eval)(x.responseText);
      (window as unknown as { __QVCAM_ENV: { test: boolean } }).__QVCAM_ENV.test = true;
    },
    { port: program.port, key: program.key },
  );
  page.on("load", () => pageLoads++);
  await page.goto(`http://localhost:${program.port}/camera/index.html`);
  await page.waitForFunction(() => "__qvcamIpc" in window);
  await page.evaluate(async () => {
    const ipc = (window as unknown as { __qvcamIpc: { listen: (e: string, h: (p: unknown) => void) => void; eventsReady: () => Promise<void> } }).__qvcamIpc;
    const record = (window as unknown as { __recordEvent: (n: string, p: unknown) => void }).__recordEvent;
    for (const name of ["content-progress", "content-ready"]) ipc.listen(name, (p) => record(name, p));
    await ipc.eventsReady();
  });
  return page;
}

const until = (what: string, test: () => boolean | Promise<boolean>) => waitUntil(what, test, 90_000, () => program?.logText() ?? "");

const invoke = (command: string, args: unknown = {}) => call(program, command, args);

async function republish(p: Pack) {
  publish(published, p, key.privateKey);
  const before = serviceOut.split("reloaded").length;
  service.stdin!.write("reload\n");
  await until("the service to reload", () => serviceOut.split("reloaded").length > before);
}

beforeAll(async () => {
  browser = await launchBrowser();
  const root = mkdtempSync(join(tmpdir(), "qvcam-service-"));
  published = join(root, "published");
  mkdirSync(published);
  publish(published, pack("r1"), key.privateKey);
  service = spawn(serviceMain, [join(root, "ca"), published], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, FAKE_SERVICE_TRICKLE_MS: "400", FAKE_SERVICE_TRICKLE_PREFIX: "/c/" },
  });
  service.stdout!.on("data", (d) => (serviceOut += d));
  await until("the fake service", () => /^https:\/\/\S+ \S+\n/.test(serviceOut));
  const [base, ca] = serviceOut.split("\n")[0].split(" ");
  program = await startProgram({
    env: { QVCAM_TEST_SERVICE: base, QVCAM_TEST_CA_FILE: ca, QVCAM_TEST_CONTENT_KEY: key.text },
  });
  contentFolder = join(program.root, "programdata", "Brindlemoss Cam", "Content");
  mainPage = await openMainPage();
}, 120_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
  service?.stdin?.end();
  service?.kill();
});

const scheme = (path: string, headers: Record<string, string> = {}) =>
  request(program.port, `qvcontent.localhost:${program.port}`, "GET", path, { "Qvcam-Invoke-Key": program.key, ...headers });

describe("the content service", () => {
  it("installs release 1 at once on a computer without content and serves it", async () => {
    await until("the first install", () => existsSync(join(contentFolder, ".qvcontent")));
    await until("the list files", () => existsSync(join(contentFolder, ".release")));
    expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r1");
    expect(program.logText()).toContain("[content] no picture folder yet: downloading the pictures");
    const folders = (await describedAnswer(program, "content_folders")) as { folders: { key: string; total: number; here: number }[] };
    expect(folders.folders.map((f) => f.key)).toEqual(["backgrounds/nature", "engines", "props/official/animals"]);
    for (const f of folders.folders) expect(f.here).toBe(f.total);

    const r1 = pack("r1");
    const picture = await scheme("/props/official/animals/cat.png");
    expect(picture.status).toBe(200);
    expect(picture.headers["content-type"]).toBe("image/png");
    expect(picture.body).toBe(r1.files[1].bytes.toString());
    const part = await scheme("/props/official/animals/cat.png", { Range: "bytes=4-9" });
    expect(part.status).toBe(206);
    expect(part.headers["content-range"]).toBe(`bytes 4-9/${r1.files[1].bytes.length}`);
    expect(part.body).toBe(r1.files[1].bytes.subarray(4, 10).toString());
    // The code file came after the start-up check: the refresh renewed the served list.
    const code = await scheme("/engines/cut.js", { Origin: `http://localhost:${program.port}` });
    expect(code.status).toBe(200);
    expect(code.headers["access-control-allow-origin"]).toBe(`http://localhost:${program.port}`);
    expect((await scheme("/engines/../.release")).status).toBe(404);
  }, 120_000);

  it("tells the main page, which reloads onto the downloaded pictures", async () => {
    await until("the main page to reload", () => pageLoads >= 2);
    const progress = pageEvents.filter((e) => e.name === "content-progress").map((e) => e.payload as { done?: number; total?: number });
    expect(progress.length).toBeGreaterThan(0);
    expect(progress.some((p) => typeof p.done === "number" && typeof p.total === "number")).toBe(true);
    expect(pageEvents.filter((e) => e.name === "content-ready").map((e) => e.payload)).toEqual([null]);
    // "content-ready" comes after the last progress report.
    expect(pageEvents.at(-1)!.name).toBe("content-ready");

    await mainPage.waitForFunction(() => "__qvcamIpc" in window);
    const base = await mainPage.evaluate(() => (window as unknown as { __QVCAM_ENV: { contentBase: string } }).__QVCAM_ENV.contentBase);
    expect(base).toBe(`http://qvcontent.localhost:${program.port}`);
    const loaded = await mainPage.evaluate(async (base: string) => {
      const picture = await fetch(`${base}/props/official/animals/cat.png`);
      const code = await fetch(`${base}/engines/cut.js`);
      const part = await fetch(`${base}/props/official/animals/cat.png`, { headers: { Range: "bytes=4-9" } });
      return {
        picture: [picture.status, (await picture.text()).length],
        code: [code.status, await code.text()],
        part: [part.status, await part.text()],
      };
    }, base);
    const cat = pack("r1").files[1].bytes;
    expect(loaded.picture).toEqual([200, cat.length]);
    expect(loaded.code).toEqual([200, 'export const release = "r1";\n']);
    expect(loaded.part).toEqual([206, cat.subarray(4, 10).toString()]);
  }, 120_000);

  it("fetches release 2 on request and repairs a damaged picture", async () => {
    await republish(pack("r2"));
    expect(await describedAnswer(program, "content_get", { folder: null })).toBe("These pictures are on this computer.");
    expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r2");
    for (const f of pack("r2").files) expect(readFileSync(join(contentFolder, f.path)).equals(f.bytes)).toBe(true);

    writeFileSync(join(contentFolder, "backgrounds/nature/lake.jpg"), "damaged");
    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(readFileSync(join(contentFolder, "backgrounds/nature/lake.jpg")).equals(pack("r2").files[2].bytes)).toBe(true);
    const unknown = await invoke("content_get", { folder: "../x" });
    expect(unknown.body).toContain("unknown folder");
  }, 120_000);

  it("sends no request while a class app watches", async () => {
    const channel = new FrameChannel(program.shmPrefix);
    const timer = setInterval(() => channel.beat(), 100);
    try {
      channel.beat();
      await until("the program to see the reader", async () => ((await describedAnswer(program, "camera_demand")) as { watching: boolean }).watching);
      await republish(pack("r3"));
      expect(await describedAnswer(program, "content_get", { folder: null })).toBe(
        "A class is using the camera. The pictures arrive by themselves after the class.",
      );
      expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r2");
    } finally {
      clearInterval(timer);
      channel.close();
      rmSync(channel.file, { force: true });
    }
  }, 180_000);
});
