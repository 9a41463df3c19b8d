import { mkdirSync, readFileSync, readdirSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip, writeClip } from "./clip";
import { invoke as invokeIn, onWindows11, pictureAfter, setUpCamera } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { envScript, startProgram, type Running } from "./program";

// The teacher's road through the side panel and the mini bar: the real program, the built pages in
// Chromium with a fake webcam, and the class's channel read as a class app reads it.

type Rgb = [number, number, number];
const KEY_GREEN: Rgb = [0, 177, 64];
const SHOTS = resolve(__dirname, "../../build/test-logs/panels");
const axeText = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let greenBrowser: Browser;
let quartersBrowser: Browser;

const invoke = (command: string, args: unknown = {}) => invokeIn(program, command, args);

/** A picture the page composed after this moment (a few pictures on, so a change has landed). */
async function picture(after = 6): Promise<Buffer> {
  const newest = await pictureAfter(channel, after);
  expect(newest, program.logText()).not.toBeNull();
  return newest!.picture;
}

type Yuv = { y: number; cb: number; cr: number };

function near(pic: Buffer, x: number, y: number, colour: Rgb | Yuv, tol = 14): boolean {
  const want = Array.isArray(colour) ? yuvOf(colour) : colour;
  const got = nv12At(pic, x, y);
  return Math.abs(got.y - want.y) <= tol && Math.abs(got.cb - want.cb) <= tol && Math.abs(got.cr - want.cr) <= tol;
}

function expectNear(pic: Buffer, x: number, y: number, rgb: Rgb, what: string, tol = 14) {
  const got = nv12At(pic, x, y);
  expect(near(pic, x, y, rgb, tol), `${what} at (${x}, ${y}): got YCbCr ${got.y},${got.cb},${got.cr} want ${JSON.stringify(yuvOf(rgb))}`).toBe(true);
}

/** Whether some pixel of a box (every 4th) has the colour. */
function someNear(pic: Buffer, x0: number, y0: number, x1: number, y1: number, colour: Rgb | Yuv, tol = 16): boolean {
  for (let y = y0; y < y1; y += 4) for (let x = x0; x < x1; x += 4) if (near(pic, x, y, colour, tol)) return true;
  return false;
}

/** What a colour laid at `alpha` over the picture's pixel at (x, y) comes out as. */
function laidOver(pic: Buffer, x: number, y: number, rgb: Rgb, alpha: number): Yuv {
  const top = yuvOf(rgb);
  const under = nv12At(pic, x, y);
  const mix = (a: number, b: number) => alpha * a + (1 - alpha) * b;
  return { y: mix(top.y, under.y), cb: mix(top.cb, under.cb), cr: mix(top.cr, under.cr) };
}

/** Waits until the picture satisfies a check (pictures come 30 a second). */
async function until(check: (pic: Buffer) => boolean, what: string, seconds = 60): Promise<Buffer> {
  const deadline = Date.now() + seconds * 1000;
  let pic = await picture(2);
  while (!check(pic) && Date.now() < deadline) pic = await picture(2);
  expect(check(pic), what).toBe(true);
  return pic;
}

async function openMain(browser: Browser): Promise<{ page: Page; errors: string[] }> {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const errors: string[] = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByRole("button", { name: "Background", exact: true }).waitFor({ timeout: 60_000 });
  return { page, errors };
}

const tool = (page: Page, title: string) => page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: title, exact: true });
const panel = (page: Page) => page.getByTestId("side-panel");

async function shot(page: Page, name: string) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: join(SHOTS, `${name}.png`) });
}

/** Serious or critical accessibility faults axe finds on the page as it is. */
async function axeFaults(page: Page): Promise<string[]> {
  // Through the debugging channel: the page's own rules forbid inline scripts.
  await page.evaluate(axeText);
  return page.evaluate(async () => {
    const axe = (window as unknown as { axe: { run(o: unknown): Promise<{ violations: { id: string; impact: string; nodes: { target: unknown }[] }[] }> } }).axe;
    const r = await axe.run({ resultTypes: ["violations"] });
    return r.violations.filter((v) => v.impact === "serious" || v.impact === "critical").map((v) => `${v.id}: ${JSON.stringify(v.nodes.map((n) => n.target))}`);
  });
}

/** Drags on the stage between two picture points. */
async function dragOnStage(page: Page, from: [number, number], to: [number, number]) {
  const box = (await page.getByTestId("preview").boundingBox())!;
  const client = ([x, y]: [number, number]) => [box.x + (x / 1280) * box.width, box.y + (y / 720) * box.height] as const;
  const [ax, ay] = client(from);
  const [bx, by] = client(to);
  await page.mouse.move(ax, ay);
  await page.mouse.down();
  for (let i = 1; i <= 10; i++) await page.mouse.move(ax + ((bx - ax) * i) / 10, ay + ((by - ay) * i) / 10);
  await page.mouse.up();
}

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpCamera(program);
  const green = join(program.root, "green.y4m");
  oneColourClip(green, KEY_GREEN);
  const quarters = join(program.root, "quarters.y4m");
  writeClip(quarters);
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  greenBrowser = await launchBrowser(fakeWebcamArgs(green));
  quartersBrowser = await launchBrowser(fakeWebcamArgs(quarters));
}, 120_000);

afterAll(async () => {
  clearInterval(beating);
  await greenBrowser?.close();
  await quartersBrowser?.close();
  channel?.close();
  await program?.stop();
});

describe("the side panel in front of a green screen", () => {
  let page: Page;
  let errors: string[];

  beforeAll(async () => {
    ({ page, errors } = await openMain(greenBrowser));
  }, 180_000);

  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("Background: a green screen, then the whiteboard and a starter picture behind the teacher", async () => {
    await tool(page, "Background").click();
    await panel(page).getByRole("button", { name: "Green screen", exact: true }).click();
    await page.getByTestId("behind-you").click();
    await page.getByRole("group", { name: "Backgrounds" }).getByRole("button", { name: "Blur my room" }).click();
    // a blurred green behind a removed green is still the key green
    await until((p) => near(p, 620, 380, KEY_GREEN, 20), "the key green at (620, 380)");
    await page.getByRole("group", { name: "Backgrounds" }).getByRole("button", { name: "Whiteboard" }).click();
    await until((p) => nv12At(p, 620, 380).y > 200, "the whiteboard at (620, 380)");
    await shot(page, "background");

    await page.getByRole("group", { name: "Backgrounds" }).getByRole("button", { name: "Outer Space" }).click();
    const want = await page.evaluate(async () => {
      const img = new Image();
      img.src = "/backgrounds/starter-pack/outer-space.jpg";
      await img.decode();
      const c = new OffscreenCanvas(1280, 720);
      const g = c.getContext("2d")!;
      g.drawImage(img, 0, 0, 1280, 720);
      return [...g.getImageData(620, 380, 1, 1).data.slice(0, 3)] as [number, number, number];
    });
    await until((p) => near(p, 620, 380, want, 10), `the starter picture's ${want} at (620, 380)`);
    await page.getByRole("group", { name: "Backgrounds" }).getByRole("button", { name: "Whiteboard" }).click();
  });

  it("Green Screen shows the green screen switched on", async () => {
    await tool(page, "Green Screen").click();
    await expect.poll(() => page.getByRole("switch", { name: "Use my green screen" }).getAttribute("aria-checked")).toBe("true");
    await shot(page, "greenscreen");
  });

  it("Banner: the banner band, words on the picture and a countdown at the top", async () => {
    await tool(page, "Banner").click();
    await page.getByRole("switch", { name: "Show banner" }).click();
    await until((p) => near(p, 20, 690, [0x4f, 0x46, 0xe5]) && near(p, 1260, 660, [0x4f, 0x46, 0xe5]), "the banner band along the bottom");

    await page.getByRole("textbox", { name: "Words to put on the picture" }).fill("Hello");
    await page.getByRole("textbox", { name: "Words to put on the picture" }).press("Control+Enter");
    await until((p) => someNear(p, 560, 110, 720, 210, [0xe1, 0x1d, 0x48]), "the words around (640, 158)");
    await expect.poll(() => page.getByRole("textbox", { name: "Words to put on the picture" }).inputValue()).toBe("");

    await page.getByRole("group", { name: "Clock and timers" }).getByRole("button", { name: "Countdown" }).click();
    await page.getByRole("spinbutton", { name: "Countdown minutes" }).fill("1");
    await page.getByRole("spinbutton", { name: "Countdown seconds" }).fill("0");
    await expect.poll(() => page.getByTestId("clock-reading").textContent()).toBe("1:00.00");
    await page.getByRole("button", { name: "Start", exact: true }).click();
    // The clock's pill is its dark colour at 82 % over the whiteboard (read between the grid's lines).
    const pill = (p: Buffer) => laidOver(p, 20, 20, [0x0f, 0x17, 0x2a], 0.82);
    await until((p) => someNear(p, 540, 0, 740, 120, pill(p), 8) && !someNear(p, 0, 0, 300, 120, pill(p), 8), "the countdown's pill at the top centre");
    await expect.poll(() => page.getByTestId("clock-reading").textContent()).toMatch(/^0:5\d\.\d\d$/);
    await shot(page, "banner");
  });

  it("Draw: a stroke shows in red on its path and Undo takes it away", async () => {
    await tool(page, "Draw").click();
    await dragOnStage(page, [300, 470], [700, 470]);
    await until((p) => near(p, 500, 470, [0xef, 0x44, 0x44], 18), "the red stroke at (500, 470)");
    await shot(page, "draw");
    await page.getByRole("button", { name: "Undo" }).click();
    await until((p) => nv12At(p, 500, 470).y > 200, "the whiteboard again at (500, 470)");
  });

  it("Settings: Keep 30 off, a backup saved, and a file that is no backup refused", async () => {
    await tool(page, "Settings").click();
    await page.getByRole("switch", { name: "Keep 30 pictures a second" }).click();
    await expect.poll(() => program.logText(), { timeout: 60_000 }).toContain('the teacher turned "Keep 30 pictures a second" off');
    // webcam_keep30's answer (or its error) is logged after the call
    const answered = () => {
      const lines = program.logText().split("\n");
      const turned = lines.findIndex((l) => l.includes('the teacher turned "Keep 30 pictures a second" off'));
      return lines.slice(turned + 1).some((l) => l.includes("webcam: "));
    };
    await expect.poll(answered, { timeout: 60_000 }).toBe(true);

    await page.getByRole("button", { name: "Save my settings" }).click();
    await expect.poll(() => page.getByTestId("backup-line").textContent(), { timeout: 60_000 }).toContain("Saved.");
    const backups: string[] = [];
    const walk = (dir: string) => {
      for (const name of readdirSync(dir)) {
        const p = join(dir, name);
        if (statSync(p).isDirectory()) walk(p);
        else if (dir.endsWith("Backups")) backups.push(p);
      }
    };
    walk(program.root);
    expect(backups.length).toBeGreaterThan(0);

    await page.getByTestId("load-settings").setInputFiles({ name: "notes.json", mimeType: "application/json", buffer: Buffer.from("these are my notes") });
    await expect.poll(() => page.getByTestId("backup-line").textContent()).toBe("That file is not a Brindlemoss Cam settings file.");
    await shot(page, "settings");
  });

  it("the mini bar shows the main window's state and its Be right back pauses the picture", async () => {
    const bar = await greenBrowser.newPage({ viewport: { width: 136, height: 640 } });
    const barErrors: string[] = [];
    bar.on("pageerror", (e) => barErrors.push(e.message));
    // The headless program opens no bar window of its own: this page takes its place.
    await bar.addInitScript(`${await envScript(program)}\nwindow.__QVCAM_ENV.page = "bar";\nwindow.__QVCAM_ENV.window = "bar";`);
    // The heights the bar asks the program to fit.
    await bar.addInitScript(() => {
      const w = window as unknown as { __fits: number[] };
      w.__fits = [];
      const original = window.fetch.bind(window);
      window.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
        if (String(input).endsWith("/bar_fit") && init?.body) w.__fits.push(JSON.parse(String(init.body)).height);
        return original(input, init);
      };
    });
    await bar.goto(`http://localhost:${program.port}/`);
    await expect.poll(() => bar.getByTestId("bar-status").textContent(), { timeout: 60_000 }).toMatch(/^(LIVE|Ready)$/);
    const height = await bar.evaluate(() => Math.ceil(document.querySelector("[data-testid=bar]")!.getBoundingClientRect().height * devicePixelRatio));
    await expect.poll(() => bar.evaluate(() => (window as unknown as { __fits: number[] }).__fits.at(-1))).toBe(height);
    expect(await axeFaults(bar)).toEqual([]);
    await bar.screenshot({ path: join(SHOTS, "bar.png") });

    await bar.getByRole("button", { name: "Be right back" }).click();
    await expect.poll(() => page.getByTestId("pill").textContent(), { timeout: 60_000 }).toBe("Paused");
    await until((p) => near(p, 20, 20, [0x0d, 0x94, 0x88], 16), "the pause card in the channel");
    await expect.poll(() => bar.getByRole("button", { name: "Resume" }).count()).toBe(1);
    expect(await bar.getByTestId("bar-status").textContent()).toBe("PAUSED");
    await bar.getByRole("button", { name: "Resume" }).click();
    await expect.poll(() => page.getByTestId("pill").textContent()).not.toBe("Paused");
    expect(barErrors).toEqual([]);
    await bar.close();
  });

  it("axe finds no serious fault with any tool open", async () => {
    const faults: string[] = [];
    for (const title of ["Props", "Draw", "Banner", "Camera", "Background", "Green Screen", "Settings"]) {
      await tool(page, title).click();
      faults.push(...(await axeFaults(page)).map((f) => `${title}: ${f}`));
    }
    expect(faults).toEqual([]);
  });
});

describe("the camera tool on the four-colour clip", () => {
  let page: Page;
  let errors: string[];
  const WHITE: Rgb = [255, 255, 255];
  const RED: Rgb = [255, 0, 0];

  beforeAll(async () => {
    ({ page, errors } = await openMain(quartersBrowser));
    await tool(page, "Background").click();
    await panel(page).getByRole("button", { name: "Off", exact: true }).click();
    await until((p) => near(p, 320, 300, WHITE, 20) && near(p, 960, 300, RED, 20), "the clip's quarters");
  }, 180_000);

  afterAll(async () => {
    expect(errors).toEqual([]);
    await page?.close();
  });

  it("a crop with Done keeps only the box", async () => {
    await tool(page, "Camera").click();
    await page.getByRole("button", { name: "Crop: draw a box" }).click();
    // a new box drawn inside the clip's white quarter
    await dragOnStage(page, [80, 200], [560, 340]);
    await page.getByRole("button", { name: "Done", exact: true }).click();
    // the box fills the picture's width, whole and centred: the middle row is white from edge
    // to edge, and the red and blue quarters show nowhere
    await until(
      (p) =>
        [40, 320, 640, 960, 1240].every((x) => near(p, x, 360, WHITE, 20)) &&
        !someNear(p, 0, 0, 1280, 720, RED, 30) &&
        !someNear(p, 0, 0, 1280, 720, [0, 0, 255], 30),
      "only the white box",
    );
    await shot(page, "camera-crop");
    await page.getByRole("button", { name: "Reset crop" }).click();
    await until((p) => near(p, 320, 300, WHITE, 20) && near(p, 960, 300, RED, 20), "the whole clip again");
  });

  it("the keyboard alone reaches the rail, opens tools, moves a slider, flips a switch, switches an effect and puts words on", async () => {
    type Frame = { state: { tool: string; scene: { props: unknown[]; effects: string[]; color: { brightness: number }; mirror: boolean } } };
    const scene = () => page.evaluate(() => (window as unknown as { __qvcam: { frame: Frame } }).__qvcam.frame.state);
    const focused = () =>
      page.evaluate(() => {
        const e = document.activeElement as HTMLElement | null;
        if (!e) return "";
        const by = e.getAttribute("aria-labelledby");
        const name =
          e.getAttribute("aria-label") ??
          (by ? document.getElementById(by)?.textContent : null) ??
          (e as HTMLInputElement).labels?.[0]?.textContent ??
          e.textContent ??
          "";
        return `${e.getAttribute("role") ?? e.tagName.toLowerCase()}:${name.trim()}`;
      });
    /** Tabs on until the focused element is the one named. */
    const tabTo = async (want: string | RegExp) => {
      const is = (f: string) => (typeof want === "string" ? f === want : want.test(f));
      for (let i = 0; i < 250 && !is(await focused()); i++) await page.keyboard.press("Tab");
      expect(await focused()).toMatch(typeof want === "string" ? new RegExp(`^${want.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`) : want);
    };
    await page.locator("body").focus();
    await tabTo("button:Banner");
    expect(await page.getByRole("navigation", { name: "Tools" }).getByRole("tooltip", { name: "Banner" }).isVisible()).toBe(true);
    await page.keyboard.press("Enter");
    expect((await scene()).tool).toBe("banner");
    await tabTo("textarea:Words to put on the picture");
    await page.keyboard.type("Hi");
    await page.keyboard.press("Control+Enter");
    await expect.poll(async () => (await scene()).scene.props.length).toBe(1);

    await page.locator("body").focus();
    await tabTo("button:Camera");
    await page.keyboard.press("Enter");
    await tabTo("input:Brightness");
    await page.keyboard.press("ArrowRight");
    expect((await scene()).scene.color.brightness).toBe(101);
    await tabTo("switch:Mirror / Flip");
    await page.keyboard.press("Space");
    expect((await scene()).scene.mirror).toBe(true);
    await page.keyboard.press("Space");

    await page.locator("body").focus();
    await tabTo("button:Props");
    await page.keyboard.press("Enter");
    await tabTo(/^button:.*Distortions/);
    await page.keyboard.press("Enter");
    await tabTo(/^button:Snow falling/);
    await page.keyboard.press("Enter");
    expect((await scene()).scene.effects).toEqual(["snow"]);
    await shot(page, "props");
    await page.getByRole("button", { name: "Clear Props" }).click();
  });

  it("Mirror / Flip swaps the clip's halves", async () => {
    await tool(page, "Camera").click();
    await page.getByRole("switch", { name: "Mirror / Flip" }).click();
    await until((p) => near(p, 320, 300, RED, 20) && near(p, 960, 300, WHITE, 20), "the halves swapped");
    await shot(page, "camera");
    await page.getByRole("switch", { name: "Mirror / Flip" }).click();
  });
});
