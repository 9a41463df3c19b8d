import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { sign } from "node:crypto";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { png } from "./png";
import { envScript, request, startProgram, type Running } from "./program";
import { makeKey, programVersion, serviceMain, sha256 } from "./service";
import { until as waitUntil } from "./harness.mjs";

// The studio inside the program with built-in pictures that are not on the computer yet: the
// fake content service over loopback TLS serves them slowly, or not at all.
const SLOW = { timeout: 90_000 };

/** A built-in prop with bytes after its end, so that it comes in several slow pieces. */
const cat = Buffer.concat([png(64, 64, (x, y) => (Math.hypot(x - 32, y - 32) < 24 ? [240, 140, 40, 255] : [0, 0, 0, 0])), Buffer.alloc(6 * 65_536)]);
const kitFiles: Record<string, Buffer> = {
  "avatar-kit/kits.json": Buffer.from(JSON.stringify([{ kit: "dog", name: "Dog" }])),
  "avatar-kit/dog/kit.json": Buffer.from(JSON.stringify({ name: "Dog", heads: { round: { file: "head-round-base.webp", place: {} } } })),
};
/** A prop of a catalogue folder whose name has a space: its address is URI-encoded, its folder is not. */
const cow = png(48, 48, (x, y) => (Math.abs(x - 24) + Math.abs(y - 24) < 20 ? [90, 60, 30, 255] : [0, 0, 0, 0]));
const files: Record<string, Buffer> = {
  "props/official/library.json": Buffer.from(
    JSON.stringify([
      { d: "animals", file: "cat.png", n: "Cat", f: "Animals" },
      { d: "animals farm", file: "cow.png", n: "Cow", f: "Animals farm" },
    ]),
  ),
  "props/official/animals/cat.png": cat,
  "props/official/animals farm/cow.png": cow,
  ...kitFiles,
};

let service: ChildProcess;
let serviceOut = "";
let program: Running;
let published = "";
let contentFolder = "";
let browser: Browser;
const key = makeKey();

const until = (what: string, test: () => boolean | Promise<boolean>) => waitUntil(what, test, 90_000, () => program?.logText() ?? "");

beforeAll(async () => {
  const root = mkdtempSync(join(tmpdir(), "qvcam-studio-content-"));
  published = join(root, "published");
  const put = (rel: string, bytes: Buffer | string) => {
    mkdirSync(dirname(join(published, rel)), { recursive: true });
    writeFileSync(join(published, rel), bytes);
  };
  const list = JSON.stringify({
    version: "r1",
    files: Object.entries(files).map(([path, bytes]) => ({ path, sha256: sha256(bytes), size: bytes.length, edition: "free" })),
  });
  put("lists/r1.json", list);
  for (const bytes of Object.values(files)) put(`c/${sha256(bytes)}`, bytes);
  put(`v1/content/${programVersion}`, JSON.stringify({ release: "r1", manifest: "/lists/r1.json", signature: sign(null, Buffer.from(list), key.privateKey).toString("base64") }));
  service = spawn(serviceMain, [join(root, "ca"), published], {
    stdio: ["pipe", "pipe", "inherit"],
    env: { ...process.env, FAKE_SERVICE_TRICKLE_MS: "250", FAKE_SERVICE_TRICKLE_PREFIX: "/c/" },
  });
  service.stdout!.on("data", (d) => (serviceOut += d));
  await until("the fake service", () => /^https:\/\/\S+ \S+\n/.test(serviceOut));
  const [base, ca] = serviceOut.split("\n")[0].split(" ");
  program = await startProgram({ env: { QVCAM_TEST_SERVICE: base, QVCAM_TEST_CA_FILE: ca, QVCAM_TEST_CONTENT_KEY: key.text } });
  contentFolder = join(program.root, "programdata", "Brindlemoss Cam", "Content");
  await until("the first install", () => existsSync(join(contentFolder, ".release")) && existsSync(join(contentFolder, "props/official/animals/cat.png")));
  browser = await launchBrowser();
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
  service?.stdin?.end();
  service?.kill();
});

async function studio(): Promise<{ page: Page; errors: string[]; bar: string[] }> {
  const opened = await request(program.port, `ipc.localhost:${program.port}`, "POST", "/studio_open", { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" }, "{}");
  expect(opened.status).toBe(200);
  let script = "";
  await expect.poll(async () => (script = await envScript(program, "studio").catch(() => "")), SLOW).not.toBe("");
  expect(script).toContain("qvcontent.localhost");
  const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  const errors: string[] = [];
  const bar: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.exposeFunction("__barSays", (text: string) => bar.push(text));
  await page.addInitScript(script);
  // Every text the status bar shows, however briefly.
  await page.addInitScript(() => {
    new MutationObserver(() => {
      const text = document.querySelector(".content-bar")?.textContent;
      if (text) (window as unknown as { __barSays: (t: string) => void }).__barSays(text);
    }).observe(document, { subtree: true, childList: true, characterData: true });
  });
  await page.goto(`http://localhost:${program.port}/studio/studio.html`);
  await page.locator("#tabs").waitFor();
  return { page, errors, bar };
}

const toast = (page: Page) => page.locator(".toast").textContent();

describe("built-in pictures not on the computer yet", () => {
  it("adds a missing prop of a catalogue folder whose name has a space", async () => {
    const { page, errors, bar } = await studio();
    const there = join(contentFolder, "props/official/animals farm/cow.png");
    await until("the cow installed", () => existsSync(there));
    rmSync(there);
    await page.locator('#tabs [data-tab="bg"]').click();
    await page.locator("#tab-bg").getByRole("button", { name: "Cow", exact: true }).click();
    await expect.poll(() => page.locator(".layers li").allTextContents(), SLOW).toEqual(["🖼 Cow"]);
    expect(existsSync(there)).toBe(true);
    expect(bar[0]).toBe("Getting these pictures...");
    expect(await page.locator(".content-bar").count()).toBe(0);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("fetches a prop's folder with its progress, and names a download that fails", async () => {
    const { page, errors, bar } = await studio();
    rmSync(join(contentFolder, "props/official/animals/cat.png"));
    await page.locator('#tabs [data-tab="bg"]').click();
    await page.locator("#tab-bg").getByRole("button", { name: "Cat", exact: true }).click();
    await expect.poll(() => page.locator(".layers li").allTextContents(), SLOW).toEqual(["🖼 Cat"]);
    expect(existsSync(join(contentFolder, "props/official/animals/cat.png"))).toBe(true);
    expect(bar[0]).toBe("Getting these pictures...");
    expect(bar.some((t) => /^Getting these pictures: \d+%$/.test(t))).toBe(true);
    expect(await page.locator(".content-bar").count()).toBe(0);

    // Gone again, and the service answers something else for it.
    rmSync(join(contentFolder, "props/official/animals/cat.png"));
    writeFileSync(join(published, "c", sha256(cat)), "not the cat");
    rmSync(join(contentFolder, ".staging"), { recursive: true, force: true });
    const reloads = serviceOut.split("reloaded").length;
    service.stdin!.write("reload\n");
    await until("the service to reload", () => serviceOut.split("reloaded").length > reloads);
    await page.locator("#tab-bg").getByRole("button", { name: "Cat", exact: true }).click();
    // The bar says it for 6 s, then the maker says it as an error.
    await expect.poll(() => bar.at(-1), SLOW).toBe("These pictures are not on this computer yet.");
    await expect.poll(() => toast(page), SLOW).toBe("These pictures are not on this computer yet.");
    expect(await page.locator(".content-bar").count()).toBe(0);
    expect(await page.locator(".layers li").allTextContents()).toEqual(["🖼 Cat"]);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);

  it("brings avatar kits that are still arriving onto the parts avatar maker's shelves", async () => {
    for (const path of Object.keys(kitFiles)) rmSync(join(contentFolder, path));
    const { page, errors, bar } = await studio();
    await page.locator('#tabs [data-tab="mask"]').click();
    await page.getByLabel("I have read this. I will use these tools for classroom teaching only.").check();
    await page.getByRole("button", { name: "Agree" }).click();
    await expect.poll(() => page.locator("#tab-avatarparts").getByRole("tablist", { name: "Shelves" }).getByRole("tab").allTextContents(), SLOW).toEqual(["Heads"]);
    for (const path of Object.keys(kitFiles)) expect(existsSync(join(contentFolder, path))).toBe(true);
    expect(bar[0]).toMatch(/^Getting the avatar pictures: \d+%$/);
    expect(errors).toEqual([]);
    await page.close();
  }, 120_000);
});
