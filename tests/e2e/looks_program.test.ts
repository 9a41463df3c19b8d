import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs, webglRenderer } from "./chromium.mjs";
import { FrameChannel, windowsBuild } from "./machine.mjs";
import { solidPng } from "./png";
import { envScript, startProgram, type Running } from "./program";
import { call } from "./harness.mjs";

// Saved looks through the real program: a look stored with looks_put is a file in the settings
// folder, and after the program starts again the camera page lists it in "My Looks" and can put
// its arrangement on the picture: its face-worn prop sits on the teacher's face (the fake webcam
// plays the astronaut clip) in the channel a class app reads.

const WINDOWS_11 = 22631;

const CLIP = resolve(__dirname, "../../build/test-media/astronaut.y4m");
const RED: [number, number, number] = [220, 40, 40];

let settings: string;
let browser: Browser;
let channel: FrameChannel | null = null;
let beating: ReturnType<typeof setInterval> | undefined;
const running: Running[] = [];
// The program started again after looks_put stored the look: every case uses it, started once per
// file (one more start costs a minute).
let program: Running;

function start() {
  return startProgram({
    env: { QVCAM_WINDOWS_BUILD: String(WINDOWS_11), APPDATA: settings },
    prepare: (root) => void windowsBuild(root, WINDOWS_11),
  }).then((p) => (running.push(p), p));
}


async function invoke(p: Running, command: string, args: unknown = {}) {
  const a = await call(p, command, args);
  expect(a.status, `${command}: ${a.body}`).toBe(200);
  return JSON.parse(a.body) as unknown;
}

beforeAll(async () => {
  expect(existsSync(CLIP), "the astronaut clip is made by ./dev setup").toBe(true);
  settings = mkdtempSync(join(tmpdir(), "qvcam-looks-"));
  browser = await launchBrowser(fakeWebcamArgs(CLIP));
});

afterAll(async () => {
  await browser?.close();
  clearInterval(beating);
  channel?.close();
  for (const p of running) await p.stop();
  rmSync(settings, { recursive: true, force: true });
});

/** Whether the channel's picture is near a colour at a point (4:2:0, so a little blurred). */
function channelNear(picture: Uint8Array, x: number, y: number, rgb: [number, number, number]): boolean {
  const want = yuvOf(rgb);
  const got = nv12At(picture, Math.round(x), Math.round(y));
  return Math.abs(got.y - want.y) <= 16 && Math.abs(got.cb - want.cb) <= 16 && Math.abs(got.cr - want.cr) <= 16;
}

/** The page's face record (picture coordinates), or null while none is seen. */
function faceOf(page: Page): Promise<{ x: number; y: number; w: number } | null> {
  return page.evaluate(() => {
    const face = (window as unknown as { __qvcam?: { tracking?: { face: { x: number; y: number; w: number } | null } } }).__qvcam?.tracking?.face;
    return face ? { x: face.x, y: face.y, w: face.w } : null;
  });
}

const look = {
  id: "look-1765000000000",
  name: "Maths corner",
  createdAt: 1765000000000,
  // A 1x1 JPEG is enough for the tile.
  thumb:
    "data:image/jpeg;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8UHRofHh0aHBwgJC4nICIsIxwcKDcpLDAxNDQ0Hyc5PTgyPC4zNDL/wAALCAABAAEBAREA/8QAFAABAAAAAAAAAAAAAAAAAAAACf/EABQQAQAAAAAAAAAAAAAAAAAAAAD/2gAIAQEAAD8AKp//2Q==",
  settings: {
    remove: "off",
    banner: { enabled: true, position: "bottom", text: "Maths at ten" },
    // Worn on the face; its stored place is only where it shows without a face.
    props: [{ id: "worn", src: `data:image/png;base64,${solidPng(64, 64, RED).toString("base64")}`, x: 120, y: 120, scale: 0.5, fit: 0.5, faceTrack: true, faceOffsetY: 0 }],
  },
};

describe("saved looks across a restart", () => {
  const folder = () => join(settings, "Brindlemoss Cam Settings", "Looks");
  // What the first start left in the folder and listed, for the first case to check.
  let firstStart: { files: string[]; listed: unknown };

  beforeAll(async () => {
    const first = await start();
    expect(await invoke(first, "looks_put", { look })).toBeNull();
    firstStart = { files: readdirSync(folder()), listed: await invoke(first, "looks_list") };
    await first.stop();
    running.splice(running.indexOf(first), 1);
    // A look file edited by hand, whose pictures are not addresses: the page lists it without them.
    writeFileSync(join(folder(), "look-1765000000001.json"), JSON.stringify({ id: "look-1765000000001", name: "Odd one", createdAt: 1765000000001, thumb: 5, still: { src: 1 } }));

    program = await start();
    expect(await invoke(program, "set_up")).toEqual({ state: "on", message: null });
    const ch = new FrameChannel(program.shmPrefix);
    channel = ch;
    beating = setInterval(() => ch.beat(), 100);
  }, 240_000);

  it("looks_put stores the look, refuses bad ones with their texts, the next start shows it in My Looks, and Use this setup puts its worn prop on her face in the channel", { timeout: 240_000 }, async () => {
    expect(firstStart.files).toEqual([`${look.id}.json`]);
    expect(JSON.parse(readFileSync(join(folder(), `${look.id}.json`), "utf8"))).toEqual(look);
    expect(firstStart.listed).toEqual([look]);
    const second = program;
    for (const [args, text] of [
      [{}, "a look needs an id"],
      [{ look: { name: "no id" } }, "a look needs an id"],
      [{ look: { id: "../settings" } }, "not a look id: ../settings"],
    ] as const) {
      const a = await call(second, "looks_put", args);
      expect(a.status).not.toBe(200);
      expect(a.body).toContain(text);
    }

    const ch = channel!;
    const page = await browser.newPage();
    const errors: string[] = [];
    const consoleLines: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    page.on("console", (m) => consoleLines.push(m.text()));
    // The trackers start as on a teacher's computer: the graphics card, checked on a known face.
    await page.addInitScript(() => Object.assign(window, { __qvcamShippedTrackers: true }));
    await page.addInitScript(await envScript(second));
    await page.goto(`http://localhost:${second.port}/`);
    const tile = page.getByRole("button", { name: "Look: Maths corner" });
    await tile.waitFor({ timeout: 60_000 });
    expect(await page.getByTestId("looks-strip").textContent()).toContain("Maths corner");
    await page.getByRole("button", { name: "Look: Odd one" }).waitFor({ timeout: 60_000 });

    // Use this setup: the look's arrangement goes on the picture.
    const maths = page.getByTestId("look-tile").filter({ has: tile });
    await maths.hover();
    await maths.getByRole("button", { name: " Use this setup" }).click();
    await expect.poll(() => second.logText()).toContain("look switched: Maths corner");

    // The face model starts on the graphics card and, on software graphics, moves to the
    // processor after its check; then the class's picture shows the prop on her face.
    let seen: { face: { x: number; y: number; w: number } | null; onFace: boolean; stored: boolean } = { face: null, onFace: false, stored: false };
    const faceBy = Date.now() + 60_000;
    while (Date.now() < faceBy) {
      const face = await faceOf(page);
      const newest = ch.latest();
      if (face && newest) {
        seen = { face, onFace: channelNear(newest.picture, face.x, face.y, RED), stored: channelNear(newest.picture, 120, 120, RED) };
        if (seen.onFace) break;
      }
      await new Promise((r) => setTimeout(r, 200));
    }
    expect(seen.face, second.logText()).not.toBeNull();
    expect(Math.abs(seen.face!.x - 640)).toBeLessThan(160);
    expect(seen.onFace, `face at ${JSON.stringify(seen.face)}`).toBe(true);
    if (/llvmpipe|SwiftShader/i.test(await webglRenderer(page))) {
      expect(consoleLines).toContain("face model: graphics-card start failed, using the processor");
    }
    expect(seen.stored).toBe(false);

    // The program's own list still has it, now with the still taken 1.5 s after the switch.
    const until = Date.now() + 60_000;
    let stored = (await invoke(second, "looks_list")) as { still?: string }[];
    while (!stored[0]?.still && Date.now() < until) {
      await new Promise((r) => setTimeout(r, 200));
      stored = (await invoke(second, "looks_list")) as { still?: string }[];
    }
    expect(stored[0].still).toMatch(/^data:image\/jpeg;base64,/);
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a look naming a moving picture constructor-1.webp switches and the picture loop keeps composing it", { timeout: 180_000 }, async () => {
    const p = program;
    const ch = channel!;
    const odd = {
      id: "look-1765000000002",
      name: "Odd moving",
      createdAt: 1765000000002,
      thumb: look.thumb,
      // A name every object answers through its prototype, in the built-in moving pictures' place
      // and in a pack's.
      settings: {
        remove: "off",
        props: [
          { id: "odd-1", src: "/props/moving/constructor-1.webp", x: 400, y: 360, scale: 1 },
          { id: "odd-2", src: "http://qvfile.localhost/Props/Odd/props/moving/__proto__-1.webp", x: 880, y: 360, scale: 1 },
        ],
      },
    };
    expect(await invoke(p, "looks_put", { look: odd })).toBeNull();
    const logFrom = p.logText().length;
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(await envScript(p));
    await page.goto(`http://localhost:${p.port}/`);

    const use = async (name: string) => {
      const tile = page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name: `Look: ${name}` }) });
      await tile.waitFor({ timeout: 60_000 });
      await tile.hover();
      await tile.getByRole("button", { name: " Use this setup" }).click();
      await expect.poll(() => p.logText().slice(logFrom), { timeout: 60_000, interval: 100 }).toContain(`look switched: ${name}`);
    };
    await use("Odd moving");
    // Pictures composed with both props on them reach the channel.
    const seqOf = () => Number(ch.latest()?.seq ?? -1);
    const after = seqOf();
    await expect.poll(seqOf, { timeout: 60_000, interval: 100 }).toBeGreaterThan(after + 30);
    // The page's lines reach the program in order: once the next switch is logged, a picture error
    // of the pictures before it would be there too.
    await use("Maths corner");
    const since = p.logText().slice(logFrom);
    expect(since).not.toContain("picture error");
    expect(errors).toEqual([]);
    await page.close();
  });
  it("the last Use this setup wins over an earlier one still waiting for its picture, and only the applied look gets a still", { timeout: 180_000 }, async () => {
    const p = program;
    const slow = {
      id: "look-1765000000003",
      name: "Slow red",
      createdAt: 1765000000003,
      thumb: look.thumb,
      settings: { remove: "off", banner: { enabled: true, position: "bottom", text: "Red class" }, props: [{ id: "held", src: `http://localhost:${p.port}/held/red.png`, x: 200, y: 200, scale: 1 }] },
    };
    const quick = {
      id: "look-1765000000004",
      name: "Quick blue",
      createdAt: 1765000000004,
      thumb: look.thumb,
      settings: { remove: "off", banner: { enabled: true, position: "bottom", text: "Blue class" }, props: [] },
    };
    for (const l of [slow, quick]) expect(await invoke(p, "looks_put", { look: l })).toBeNull();
    const logFrom = p.logText().length;
    const page = await browser.newPage();
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    // The red look's picture answers only when the test lets it.
    let release!: () => void;
    const released = new Promise<void>((r) => (release = r));
    await page.route("**/held/red.png", async (route) => {
      await released;
      await route.fulfill({ contentType: "image/png", body: solidPng(64, 64, RED) });
    });
    await page.addInitScript(await envScript(p));
    await page.goto(`http://localhost:${p.port}/`);
    for (const name of [slow.name, quick.name]) await page.getByRole("button", { name: `Look: ${name}` }).waitFor({ timeout: 60_000 });

    // Both clicks in one turn: the red switch is still waiting for its picture when blue is asked for.
    await page.evaluate((names) => {
      for (const name of names) {
        const tile = Array.from(document.querySelectorAll("[data-testid=look-tile]")).find((t) => t.querySelector(`[aria-label="Look: ${name}"]`));
        (tile?.querySelector(".look-use") as HTMLButtonElement).click();
      }
    }, [slow.name, quick.name]);
    await expect.poll(() => p.logText().slice(logFrom), { timeout: 60_000, interval: 100 }).toContain("look switched: Quick blue");
    release();
    type Automation = { __qvcam: { frame: { work: { running(): string[] }; state: { scene: { banner: { text: string } } } } } };
    const switching = () => page.evaluate(() => (window as unknown as Automation).__qvcam.frame.work.running().includes("look switch"));
    await expect.poll(switching, { timeout: 60_000, interval: 100 }).toBe(false);

    expect(await page.evaluate(() => (window as unknown as Automation).__qvcam.frame.state.scene.banner.text)).toBe("Blue class");
    const active = page.locator("[data-testid=look-tile].active");
    await expect.poll(() => active.count()).toBe(1);
    expect(await active.getByRole("button", { name: "Look: Quick blue" }).count()).toBe(1);
    // Blue's still is taken 1.5 s after it was put on; red, never put on, gets none.
    const listed = async () => (await invoke(p, "looks_list")) as { id: string; still?: string }[];
    await expect.poll(async () => (await listed()).find((l) => l.id === quick.id)?.still, { timeout: 60_000, interval: 200 }).toMatch(/^data:image\/jpeg;base64,/);
    expect((await listed()).find((l) => l.id === slow.id)?.still).toBeUndefined();
    expect(p.logText().slice(logFrom)).not.toContain("look switched: Slow red");
    expect(errors).toEqual([]);
    await page.close();
  });

  it("a prop folder renamed in the Props panel takes the saved look's props, the live picture and the recent props along; a look put on without one of its pictures names it", { timeout: 240_000 }, async () => {
    const p = program;
    const props = join(p.root, "profile", "Documents", "Brindlemoss Cam", "Props");
    mkdirSync(join(props, "Zoo"), { recursive: true });
    writeFileSync(join(props, "Zoo", "lion.png"), solidPng(64, 64, RED));
    writeFileSync(join(props, "Zoo", "zebra.png"), solidPng(64, 64, [240, 240, 240]));
    const zoo = {
      id: "look-1765000000005",
      name: "Zoo day",
      createdAt: 1765000000005,
      thumb: look.thumb,
      settings: { remove: "off", props: [{ id: "lion", src: "http://qvfile.localhost/Props/Zoo/lion.png", x: 300, y: 300, scale: 1 }] },
    };
    expect(await invoke(p, "looks_put", { look: zoo })).toBeNull();
    const logFrom = p.logText().length;
    const page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
    const errors: string[] = [];
    page.on("pageerror", (e) => errors.push(e.message));
    await page.addInitScript(await envScript(p));
    await page.goto(`http://localhost:${p.port}/`);
    type Automation = { __qvcam: { frame: { setting(k: string): string | undefined; state: { scene: { props: { src: string }[] } } } } };
    const sceneSrcs = () => page.evaluate(() => (window as unknown as Automation).__qvcam.frame.state.scene.props.map((x) => x.src));
    const recent = () => page.evaluate(() => JSON.parse((window as unknown as Automation).__qvcam.frame.setting("qvcam.recentProps") ?? "[]") as string[]);
    const tile = page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name: "Look: Zoo day" }) });
    const use = async () => {
      const from = p.logText().length;
      await tile.hover();
      await tile.getByRole("button", { name: " Use this setup" }).click();
      await expect.poll(() => p.logText().slice(from), { timeout: 60_000, interval: 100 }).toContain("look switched: Zoo day");
    };

    // She puts the zebra on from its folder, then the look with the lion.
    await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).click();
    const folderRow = (name: string) => page.getByRole("group", { name: "Prop folders" }).getByRole("button", { name: new RegExp(`^${name} \\d+$`) });
    await folderRow("Zoo").click();
    await page.getByRole("button", { name: "zebra", exact: true }).click();
    await expect.poll(recent).toEqual(["file:Props/Zoo/zebra.png"]);
    await tile.waitFor({ timeout: 60_000 });
    await use();
    expect(await sceneSrcs()).toEqual(["http://qvfile.localhost/Props/Zoo/lion.png"]);

    // The folder renamed in the Props panel: everything that named it names the new folder.
    await page.getByRole("button", { name: "Rename Zoo" }).click();
    await page.getByLabel("New name for Zoo").fill("Safari");
    await page.getByLabel("New name for Zoo").press("Enter");
    await folderRow("Safari").waitFor({ timeout: 60_000 });
    const lookFile = join(folder(), `${zoo.id}.json`);
    await expect.poll(() => JSON.parse(readFileSync(lookFile, "utf8")).settings.props[0].src).toBe("http://qvfile.localhost/Props/Safari/lion.png");
    expect(await sceneSrcs()).toEqual(["http://qvfile.localhost/Props/Safari/lion.png"]);
    expect(await recent()).toEqual(["file:Props/Safari/zebra.png"]);
    await use();
    expect(await sceneSrcs()).toEqual(["http://qvfile.localhost/Props/Safari/lion.png"]);
    expect(await tile.getByTestId("look-missing").count()).toBe(0);

    // The lion deleted outside the program: put on again, the look says which picture it is without.
    rmSync(join(props, "Safari", "lion.png"));
    await use();
    await expect.poll(() => tile.getByTestId("look-missing").textContent()).toBe("Missing: lion.png");
    await expect.poll(() => p.logText().slice(logFrom)).toContain('look "Zoo day": not in the library any more: lion.png');
    expect(errors).toEqual([]);
    await page.close();
  });
});
