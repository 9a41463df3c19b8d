import { execFileSync } from "node:child_process";
import { existsSync, readdirSync, statSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { writeClip } from "./clip";
import { onWindows11, request, setUpWith, until } from "./harness.mjs";
import { envScript, startProgram, type Running } from "./program";
import { png } from "./png";

// The main page's reload for downloaded pictures against what the teacher has going, in the real
// program started hidden as Windows starts it at sign-in ("--background"), with the built pages in
// Chromium: "content-ready" reaches the page over the program's event stream. The webcam she
// turned on stays on, and a recording running when the pictures arrive is finished and plays
// before the page reloads.

let program: Running;
let browser: Browser;
let page: Page;
let library: string;
const errors: string[] = [];
let loads = 0;

const contentReady = async () => {
  const sent = await request(
    program.port,
    `ipc.localhost:${program.port}`,
    "POST",
    "/emit",
    { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" },
    JSON.stringify({ event: "content-ready", payload: null }),
  );
  expect(sent.status).toBe(204);
};

// The page's frame as the automation mode shows it, the few parts these tests use.
type Seen = { props: { src: string }[]; paths: unknown[]; effects: string[]; clock: { kind: string; runningSince: number | null } };
type Frame = {
  state: { scene: Seen };
  picture: { snapshot?: unknown } | null;
  lookModel: { view: { looks: { id: string }[]; activeId: string | null } };
  props: { dropProp(id: string, at: { x: number; y: number }): Promise<unknown> };
  addStroke(stroke: unknown): void;
  updateScene(change: (s: Seen) => Seen): void;
  host: { emit(event: string, payload: unknown): Promise<void> };
};
type Automation = { __qvcam?: { frame?: Frame } };
const frameReady = () => page.waitForFunction(() => !!(window as unknown as Automation).__qvcam?.frame?.picture?.snapshot, undefined, { timeout: 60_000 });
const scene = () => page.evaluate(() => (window as unknown as Automation).__qvcam!.frame!.state.scene);
const looks = () => page.evaluate(() => (window as unknown as Automation).__qvcam!.frame!.lookModel.view);

/** Clicks the button and sends "content-ready" in the same turn: the pictures arrive while its work runs. */
async function clickAsPicturesArrive(button: string, index = 0): Promise<void> {
  await page.evaluate(
    ({ button, index }) => {
      const b = Array.from(document.querySelectorAll("button")).filter((e) => e.textContent?.trim() === button)[index];
      if (!b) throw new Error(`no button "${button}"`);
      b.click();
      void (window as unknown as Automation).__qvcam!.frame!.host.emit("content-ready", null);
    },
    { button, index },
  );
}

const recordings = () => (existsSync(join(library, "Recordings")) ? readdirSync(join(library, "Recordings")).filter((n) => n.endsWith(".mp4")) : []);

beforeAll(async () => {
  const windows11 = onWindows11();
  program = await startProgram({ ...windows11, args: ["--background"] });
  // No automatic cut-out: the recording measures the recorder, not the segmenter.
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "off" }) });
  library = join(program.root, "profile", "Documents", "Brindlemoss Cam");
  const clip = join(program.root, "clip.y4m");
  writeClip(clip);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("load", () => loads++);
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
}, 180_000);

afterAll(async () => {
  await browser?.close();
  await program?.stop();
});

describe("the reload for downloaded pictures", () => {
  it('keeps "Turn camera on" after a hidden start', { timeout: 180_000 }, async () => {
    const on = page.getByRole("button", { name: "Turn camera on" });
    await on.waitFor({ timeout: 60_000 });
    await on.click();
    await page.getByRole("button", { name: "Turn camera off" }).waitFor({ timeout: 60_000 });

    const before = loads;
    await contentReady();
    await until("the page to reload", () => (loads > before ? true : null));
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain("page reloaded: the webcam stays wanted");
    await page.getByRole("button", { name: "Turn camera off" }).waitFor({ timeout: 60_000 });
    expect(await page.getByRole("button", { name: "Turn camera on" }).count()).toBe(0);
  });

  it("keeps a look saved and a setup used as the pictures arrive, and the props, drawing and clock the class sees", { timeout: 240_000 }, async () => {
    await frameReady();
    await page.evaluate(() => {
      const frame = (window as unknown as Automation).__qvcam!.frame!;
      void frame.props.dropProp("official:Alphabet/B capital.png", { x: 900, y: 400 });
      frame.addStroke({ points: [{ x: 100, y: 100 }, { x: 400, y: 300 }], color: "#ef4444", width: 3 });
      frame.updateScene((s) => ({ ...s, clock: { ...s.clock, kind: "stopwatch", runningSince: Date.now() } }));
    });
    await until("the prop on the picture", async () => ((await scene()).props.length === 1 ? true : null));
    const seen = await scene();
    const lookCount = (await looks()).looks.length;

    let before = loads;
    await clickAsPicturesArrive("Save this look");
    await until("the page to reload", () => (loads > before ? true : null), 60_000);
    await frameReady();
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain("page reloaded: the picture stays as the class saw it (1 props, 1 drawings, 0 effects)");
    // The look is in the strip (read back from the program), and the picture is as it was.
    await until("the saved look after the reload", async () => ((await looks()).looks.length === lookCount + 1 ? true : null), 30_000);
    expect(await scene()).toEqual(seen);

    // "Use this setup" brings the look's prop back; the pictures arrive while it gets them ready.
    await page.evaluate(() => (window as unknown as Automation).__qvcam!.frame!.updateScene((s) => ({ ...s, props: [] })));
    before = loads;
    await clickAsPicturesArrive("Use this setup", lookCount);
    await until("the page to reload", () => (loads > before ? true : null), 60_000);
    await frameReady();
    const after = await scene();
    expect(after.props.map((p) => p.src)).toEqual(seen.props.map((p) => p.src));
    expect(after.paths).toEqual(seen.paths);
    expect(after.clock).toEqual(seen.clock);
    expect(errors).toEqual([]);
  });

  it("waits for a recording running when the pictures arrive, which is finished and plays", { timeout: 240_000 }, async () => {
    const record = page.getByTestId("record");
    await record.click();
    await record.filter({ hasText: "Stop" }).waitFor({ timeout: 60_000 });
    const sizes = () => recordings().map((n) => `${n}: ${statSync(join(library, "Recordings", n)).size} bytes`).join(", ");
    await until(
      "the recording's first pieces in its file",
      () => {
        const [name] = recordings();
        return name && statSync(join(library, "Recordings", name)).size > 0 ? true : null;
      },
      60_000,
      () => `${sizes()}\n${program.logText().slice(-3000)}`,
    );

    const before = loads;
    await contentReady();
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain(
      "downloaded pictures ready: the page reloads once this has ended: recording",
    );
    // Held: the recording goes on, and its file keeps growing.
    const [name] = recordings();
    const path = join(library, "Recordings", name);
    const size = statSync(path).size;
    await until("more of the recording in its file", () => (statSync(path).size > size ? true : null), 120_000, () => `${sizes()}\n${program.logText().slice(-4000)}`);
    expect(loads).toBe(before);
    expect(await record.textContent()).toMatch(/^Stop /);

    await record.click();
    await page.getByTestId("record-note").filter({ hasText: "Recording saved" }).waitFor({ timeout: 60_000 });
    await until("the page to reload once the note is read", () => (loads > before ? true : null), 60_000);
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain("[page] recording finished: ");

    expect(recordings()).toEqual([name]);
    const probe = JSON.parse(
      execFileSync("ffprobe", ["-v", "error", "-show_entries", "stream=codec_type:format=duration", "-of", "json", path]).toString(),
    ) as { streams: { codec_type: string }[]; format: { duration: string } };
    expect(probe.streams.map((s) => s.codec_type)).toContain("video");
    expect(Number(probe.format.duration)).toBeGreaterThan(1);
    expect(errors).toEqual([]);
  });

  it("waits for a file chooser she has open when the pictures arrive, and adds what she chose first", { timeout: 240_000 }, async () => {
    await frameReady();
    await page.getByRole("navigation", { name: "Tools" }).getByRole("button", { name: "Props", exact: true }).click();
    const chooser = page.waitForEvent("filechooser", { timeout: 60_000 });
    await page.getByRole("button", { name: "Add my own props" }).click();
    const open = await chooser;

    const before = loads;
    await contentReady();
    await expect.poll(() => program.logText(), { timeout: 30_000 }).toContain(
      "downloaded pictures ready: the page reloads once this has ended: file choice",
    );
    expect(loads).toBe(before);

    const kite = png(40, 30, () => [30, 120, 220, 255]);
    await open.setFiles({ name: "kite.png", mimeType: "image/png", buffer: kite });
    await until("the page to reload once her picture is in", () => (loads > before ? true : null), 60_000);
    const saved = readdirSync(join(library, "Props"), { recursive: true }).map(String).filter((n) => n.endsWith("kite.png"));
    expect(saved, program.logText().slice(-3000)).toHaveLength(1);
    expect(errors).toEqual([]);
  });
});
