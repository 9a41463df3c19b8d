import { mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { writeClip } from "./clip";
import { windowsBuild } from "./machine.mjs";
import { envScript, request, startProgram, type Running } from "./program";

// Saved looks through the real program: a look stored with looks_put is a file in the settings
// folder, and after the program starts again the camera page lists it in "My Looks" and can put
// its arrangement on the picture.

const WINDOWS_11 = 22631;

let settings: string;
let clipFolder: string;
let browser: Browser;
const running: Running[] = [];

function start() {
  return startProgram({
    env: { QVCAM_WINDOWS_BUILD: String(WINDOWS_11), APPDATA: settings },
    prepare: (root) => void windowsBuild(root, WINDOWS_11),
  }).then((p) => (running.push(p), p));
}

async function call(p: Running, command: string, args: unknown = {}) {
  const a = await request(p.port, `ipc.localhost:${p.port}`, "POST", `/${command}`, {
    "Qvcam-Invoke-Key": p.key,
    "Content-Type": "application/json",
  }, JSON.stringify(args));
  return { status: a.status, body: a.body };
}

async function invoke(p: Running, command: string, args: unknown = {}) {
  const a = await call(p, command, args);
  expect(a.status, `${command}: ${a.body}`).toBe(200);
  return JSON.parse(a.body) as unknown;
}

beforeAll(async () => {
  settings = mkdtempSync(join(tmpdir(), "qvcam-looks-"));
  clipFolder = mkdtempSync(join(tmpdir(), "qvcam-clip-"));
  writeClip(join(clipFolder, "quarters.y4m"));
  browser = await launchBrowser(fakeWebcamArgs(join(clipFolder, "quarters.y4m")));
});

afterAll(async () => {
  await browser?.close();
  for (const p of running) await p.stop();
  rmSync(settings, { recursive: true, force: true });
  rmSync(clipFolder, { recursive: true, force: true });
});

const look = {
  id: "look-1765000000000",
  name: "Maths corner",
  createdAt: 1765000000000,
  // A 1x1 JPEG is enough for the tile.
  thumb:
    "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==",
  settings: { remove: "off", banner: { enabled: true, position: "bottom", text: "Maths at ten" }, props: [] },
};

describe("saved looks across a restart", () => {
  it("looks_put stores the look, refuses bad ones with their texts, and the next start shows it in My Looks", async () => {
    const first = await start();
    expect(await invoke(first, "looks_put", { look })).toBeNull();
    for (const [args, text] of [
      [{}, "a look needs an id"],
      [{ look: { name: "no id" } }, "a look needs an id"],
      [{ look: { id: "../settings" } }, "not a look id: ../settings"],
    ] as const) {
      const a = await call(first, "looks_put", args);
      expect(a.status).not.toBe(200);
      expect(a.body).toContain(text);
    }
    const folder = join(settings, "Brindlemoss Cam Settings", "Looks");
    expect(readdirSync(folder)).toEqual([`${look.id}.json`]);
    expect(JSON.parse(readFileSync(join(folder, `${look.id}.json`), "utf8"))).toEqual(look);
    expect(await invoke(first, "looks_list")).toEqual([look]);
    await first.stop();
    running.splice(running.indexOf(first), 1);

    const second = await start();
    expect(await invoke(second, "set_up")).toEqual({ state: "on", message: null });
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(await envScript(second));
    await page.goto(`http://localhost:${second.port}/`);
    const tile = page.getByRole("button", { name: "Look: Maths corner" });
    await tile.waitFor({ timeout: 60_000 });
    expect(await page.getByTestId("looks-strip").textContent()).toContain("Maths corner");

    // Use this setup: the look's arrangement goes on the picture.
    await page.getByTestId("look-tile").hover();
    await page.getByRole("button", { name: " Use this setup" }).click();
    const deadline = Date.now() + 10_000;
    while (!second.logText().includes("look switched: Maths corner") && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    expect(second.logText()).toContain("look switched: Maths corner");

    // The program's own list still has it, now with the still taken 1.5 s after the switch.
    const until = Date.now() + 10_000;
    let stored = (await invoke(second, "looks_list")) as { still?: string }[];
    while (!stored[0]?.still && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 200));
      stored = (await invoke(second, "looks_list")) as { still?: string }[];
    }
    expect(stored[0].still).toMatch(/^data:image\/jpeg;base64,/);
    expect(errors).toEqual([]);
    await page.close();
  });
});
