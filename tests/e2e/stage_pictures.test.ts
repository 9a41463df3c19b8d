import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser, Page } from "playwright-core";
import type { Prop } from "../../pages/camera/src/scene/record";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { oneColourClip, type Rgb } from "./clip";
import { onWindows11, setUpWith, until } from "./harness.mjs";
import { at, FrameChannel, gapWatch } from "./machine.mjs";
import { halvesPng, solidPng } from "./png";
import { envScript, startProgram, type Running } from "./program";

// Pictures the stage cannot draw, in the teacher's own folders, on the real program with the real
// page: an SVG with embedded web content (a canvas may never read it) as a prop, as the backdrop
// and as the pause picture, a 16000x16000 PNG copied into her Props folder, and an SVG wrapping
// that PNG. The class keeps getting pictures with the rest of the picture right; the huge PNG is
// drawn scaled, the SVG wrapping it left out.
//
// The webcam shows the green-screen colour only and the scene keys it out, so the class's picture
// is the backdrop and the props alone.

const GREEN_SCREEN: Rgb = [0, 177, 64];
const MAGENTA: Rgb = [200, 40, 160];
const RED: Rgb = [220, 40, 40];
const BLUE: Rgb = [40, 40, 220];
const YELLOW: Rgb = [240, 200, 30];
const EMPTY: Rgb = [15, 23, 42];
const TEAL: Rgb = [13, 148, 136];
const ROYAL: Rgb = [37, 99, 235];
const CYAN: Rgb = [30, 200, 220];
const ORANGE: Rgb = [240, 120, 20];

/** SVGs that leave their size to the browser: a viewBox alone, and a width alone with a viewBox. */
const VIEWBOX_SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 90"><rect width="160" height="90" fill="rgb(30,200,220)"/></svg>';
const WIDTH_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="320" viewBox="0 0 160 90"><rect width="160" height="90" fill="rgb(240,120,20)"/></svg>';

const FOREIGN_SVG =
  '<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><rect width="400" height="300" fill="#ffffff"/>' +
  '<foreignObject x="0" y="0" width="400" height="300"><div xmlns="http://www.w3.org/1999/xhtml" style="font: 40px sans-serif; color: #000">Our class rules</div></foreignObject></svg>';

let program: Running;
let channel: FrameChannel;
let beating: ReturnType<typeof setInterval>;
let browser: Browser;
let page: Page;
const errors: string[] = [];

const library = () => join(program.root, "profile", "Documents", "Brindlemoss Cam");
const address = (path: string) => `http://qvfile.localhost/${path.split("/").map(encodeURIComponent).join("/")}`;
const SVG = address("Props/My Props/class rules.svg");
const SKY = address("Backgrounds/sky.png");
const STAMP = address("Props/My Props/stamp.png");
const HUGE = address("Props/My Props/huge.png");
const WRAPPED = address("Props/My Props/wrapped photo.svg");
const VIEWBOX = address("Props/My Props/responsive.svg");
const WIDTH_ONLY = address("Props/My Props/one side.svg");
const THIRD = address("Props/My Props/third.svg");
const THIRD_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="320" height="180"><rect width="320" height="180" fill="rgb(37,99,235)"/></svg>';

let hugePng: Buffer | undefined;
/** The 16000x16000 picture: red left of its middle, blue right of it. */
const huge = () => (hugePng ??= halvesPng(16000, RED, BLUE));

type Q = { frame: { updateScene(f: (s: Record<string, unknown>) => Record<string, unknown>): void }; compositor: { counters: { pictures: number; breaks: number } } };
const setScene = (change: Record<string, unknown>) =>
  page.evaluate((change) => (window as unknown as { __qvcam: Q }).__qvcam.frame.updateScene((s) => ({ ...s, ...change })), change);
const prop = (id: string, src: string, x: number, y: number, scale: number): Prop => ({ id, src, x, y, scale });

/** Whether a picture of the channel shows these colours at these points. */
function shows(picture: Buffer, points: [number, number, Rgb][]): boolean {
  return points.every(([x, y, rgb]) => {
    const want = yuvOf(rgb);
    const got = nv12At(picture, x, y);
    return Math.abs(got.y - want.y) <= 10 && Math.abs(got.cb - want.cb) <= 12 && Math.abs(got.cr - want.cr) <= 12;
  });
}

/**
 * Waits until `count` pictures in a row reached the class showing the points (pictures keep
 * coming, and they are right), reading the channel as a class app does.
 */
async function classSees(what: string, points: [number, number, Rgb][], count = 10, limit = 150_000): Promise<void> {
  let run = 0;
  let last = 0n;
  let seen = "";
  await until(
    what,
    () => {
      const newest = channel.latest();
      if (!newest || newest.seq === last) return null;
      last = newest.seq;
      seen = JSON.stringify(points.map(([x, y]) => nv12At(newest.picture, x, y)));
      run = shows(newest.picture, points) ? run + 1 : 0;
      return run >= count ? true : null;
    },
    limit,
    () => `seen ${seen}\n${program.logText().slice(-3000)}`,
  );
}

/** Waits until the stage preview on her screen shows the colours at these points. */
async function previewShows(points: [number, number, Rgb][]): Promise<void> {
  const at = points.map(([x, y]) => [x, y]);
  const read = () =>
    page.evaluate((at) => {
      const c = document.querySelector<HTMLCanvasElement>("[data-testid=preview]")!.getContext("2d")!;
      return at.map(([x, y]) => [...c.getImageData(x, y, 1, 1).data].slice(0, 3));
    }, at);
  await expect.poll(async () => (await read()).every((rgb, i) => rgb.every((v, k) => Math.abs(v - points[i][2][k]) <= 12)) || (await read())).toBe(true);
}

type Gaps = { largest: number; count: number };

/**
 * Decoding the huge picture takes a gigabyte and many seconds, beside the picture loop: the
 * class's pictures come as they came before (a busy machine's own stalls allowed for).
 */
function expectNoLongGap(before: Gaps, during: Gaps): void {
  expect(during.count).toBeGreaterThan(30);
  const bound = Math.max(2000, 2 * before.largest);
  expect(during.largest, `largest gap while the huge picture was decoded: ${during.largest.toFixed(0)} ms; before it ${before.largest.toFixed(0)} ms`).toBeLessThan(bound);
}

/** Log lines naming a picture that cannot be drawn. */
const failedLines = (name: string) => program.logText().split("\n").filter((l) => l.includes(`picture cannot be drawn: "${name}"`));

beforeAll(async () => {
  program = await startProgram(onWindows11());
  await setUpWith(program, { "qvcam.scene.v1": JSON.stringify({ remove: "green" }) });
  mkdirSync(join(library(), "Props", "My Props"), { recursive: true });
  mkdirSync(join(library(), "Backgrounds"), { recursive: true });
  writeFileSync(join(library(), "Props", "My Props", "class rules.svg"), FOREIGN_SVG);
  writeFileSync(join(library(), "Props", "My Props", "stamp.png"), solidPng(64, 64, YELLOW));
  writeFileSync(join(library(), "Backgrounds", "sky.png"), solidPng(320, 180, MAGENTA));
  writeFileSync(join(library(), "Props", "My Props", "responsive.svg"), VIEWBOX_SVG);
  writeFileSync(join(library(), "Props", "My Props", "one side.svg"), WIDTH_SVG);
  writeFileSync(join(library(), "Props", "My Props", "third.svg"), THIRD_SVG);
  channel = new FrameChannel(program.shmPrefix);
  beating = setInterval(() => channel.beat(), 100);
  const clip = join(program.root, "green-screen.y4m");
  oneColourClip(clip, GREEN_SCREEN);
  browser = await launchBrowser(fakeWebcamArgs(clip));
  page = await browser.newPage({ viewport: { width: 1280, height: 900 } });
  page.on("pageerror", (e) => errors.push(e.message));
  await page.addInitScript(await envScript(program));
  await page.goto(`http://localhost:${program.port}/`);
  await page.getByTestId("pause").waitFor({ timeout: 60_000 });
}, 180_000);

afterAll(async () => {
  clearInterval(beating);
  await browser?.close();
  channel?.close();
  await program?.stop();
});

describe("an SVG with embedded web content in her props", () => {
  it("as a prop: left out, told once, and the class gets the rest of the picture, her preview too", async () => {
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("rules", SVG, 640, 360, 3), prop("stamp", STAMP, 200, 200, 1)] });
    const drawnBefore = await page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.pictures);
    // the SVG's place shows the backdrop; the stamp beside it is drawn
    const rest: [number, number, Rgb][] = [
      [8, 8, MAGENTA],
      [640, 360, MAGENTA],
      [200, 200, YELLOW],
      [1272, 712, MAGENTA],
    ];
    await classSees("the backdrop and the stamp, without the SVG", rest);
    await previewShows(rest);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.pictures)).toBeGreaterThan(drawnBefore + 30);
    expect(failedLines("class rules.svg")).toHaveLength(1);
    expect(failedLines("class rules.svg")[0]).toMatch(/will not let it be drawn.*; it is left out$/);
  });

  it("as the backdrop: the empty colour behind the props, pictures flowing", async () => {
    await setScene({ backdrop: { kind: "picture", src: SVG }, props: [prop("stamp", STAMP, 200, 200, 1)] });
    await classSees("the empty colour and the stamp", [
      [8, 8, EMPTY],
      [640, 360, EMPTY],
      [200, 200, YELLOW],
    ]);
    expect(failedLines("class rules.svg")).toHaveLength(1);
  });

  it("as the pause picture: Pause sends the card, and so does the card when she picks it", async () => {
    await page.getByTestId("pause-chooser").click();
    await page.getByRole("button", { name: "My background", exact: true }).click();
    await page.keyboard.press("Escape");
    await page.getByTestId("pause").click();
    await expect.poll(() => page.getByTestId("pill").textContent()).toBe("Paused");
    const card: [number, number, Rgb][] = [
      [4, 4, TEAL],
      [1276, 716, ROYAL],
    ];
    await classSees("the pause card while the SVG is the pause picture", card, 5);
    await page.getByTestId("pause-chooser").click();
    await page.getByRole("button", { name: '"Be right back" card' }).click();
    await page.keyboard.press("Escape");
    const breaks = await page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.breaks);
    await classSees("the card she picked", card, 5);
    await expect.poll(() => page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.breaks)).toBeGreaterThan(breaks + 5);
    await page.getByTestId("pause").click();
    await classSees("the live picture again", [[200, 200, YELLOW]]);
    expect(failedLines("class rules.svg")).toHaveLength(1);
  });
});

describe("a 16000x16000 picture copied into her Props folder", () => {
  it("put on, it never holds the class's pictures and is drawn scaled", async () => {
    writeFileSync(join(library(), "Props", "My Props", "huge.png"), huge());
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [] });
    await classSees("the backdrop alone", [[640, 360, MAGENTA]]);

    const gaps = gapWatch(channel);
    let before: Gaps;
    let during: Gaps;
    try {
      // How this machine delivers now, over as many pictures as the huge one will be watched for.
      await classSees("pictures before the huge one", [[640, 360, MAGENTA]], 40);
      before = gaps.take();
      // A 432-pixel box: red left of the middle, blue right of it.
      await setScene({ props: [prop("huge", HUGE, 640, 360, 3)] });
      await classSees(
        "the huge picture, scaled into its box",
        [
          [560, 360, RED],
          [720, 360, BLUE],
          [8, 8, MAGENTA],
          [1000, 360, MAGENTA],
        ],
        30,
      );
      during = gaps.take();
    } finally {
      gaps.stop();
    }
    expectNoLongGap(before, during);
    expect(Number(channel.i64(at.latest))).toBeGreaterThan(0);
    expect(program.logText()).not.toContain('picture cannot be drawn: "huge.png"');
    expect(program.logText()).not.toContain("picture error");
    expect(errors).toEqual([]);
  });

  it("a look holding it, put on after minutes live: the pictures keep coming, and it is decoded no larger than its box", async () => {
    writeFileSync(join(library(), "Props", "My Props", "huge.png"), huge());
    const drawn: [number, number, Rgb][] = [
      [560, 360, RED],
      [720, 360, BLUE],
      [8, 8, MAGENTA],
    ];
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("huge", HUGE, 640, 360, 3)] });
    await classSees("the huge picture", drawn);
    const withIt = await saveLook();
    await setScene({ props: [] });
    await classSees("the backdrop alone", [[640, 360, MAGENTA]]);
    const without = await saveLook();
    const state = () => page.evaluate((src) => (window as unknown as { __qvcam: { compositor: { pictureState(s: string): string } } }).__qvcam.compositor.pictureState(src), HUGE);
    const bitmapSize = () =>
      page.evaluate((src) => {
        const b = (window as unknown as { __qvcam: { compositor: { image(s: string): ImageBitmap | null } } }).__qvcam.compositor.image(src);
        return b ? [b.width, b.height] : null;
      }, HUGE);

    // Minutes of live pictures without it: its bitmap is let go, the switch decodes it again.
    await minutesOf("live");
    expect(await state()).toBe("loading");
    const gaps = gapWatch(channel);
    let before: Gaps;
    let during: Gaps;
    try {
      await classSees("pictures before the switch", [[640, 360, MAGENTA]], 40);
      before = gaps.take();
      await useLook(withIt);
      await classSees("the look's huge picture", drawn, 30);
      during = gaps.take();
    } finally {
      gaps.stop();
    }
    // The pictures keep coming through the switch; how long the gaps are is the look switch
    // benchmark's to measure, side by side.
    expect(during.count, `largest gap ${during.largest.toFixed(0)} ms; before it ${before.largest.toFixed(0)} ms`).toBeGreaterThan(30);
    // Its texture is the 432-pixel box it is shown in, not the stage's largest.
    expect(await bitmapSize()).toEqual([432, 432]);
    await useLook(without);
    await classSees("the backdrop alone again", [[640, 360, MAGENTA]]);
    expect(program.logText()).not.toContain("picture error");
    expect(program.logText()).not.toContain('picture cannot be drawn: "huge.png"');
    expect(errors).toEqual([]);
  });

  it("an SVG wrapping it, put on as a prop: left out before it is drawn, told once, the pictures flowing", async () => {
    const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300"><image href="data:image/png;base64,${huge().toString("base64")}" width="400" height="300"/></svg>`;
    writeFileSync(join(library(), "Props", "My Props", "wrapped photo.svg"), svg);
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("wrapped", WRAPPED, 640, 360, 3), prop("stamp", STAMP, 200, 200, 1)] });
    await until("the log to name the SVG", () => failedLines("wrapped photo.svg").length > 0 || null, 150_000, () => program.logText().slice(-3000));
    const drawnBefore = await page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.pictures);
    // Its place shows the backdrop; drawing it would have held the page's thread for seconds.
    await classSees(
      "the backdrop and the stamp, without the SVG",
      [
        [560, 360, MAGENTA],
        [720, 360, MAGENTA],
        [200, 200, YELLOW],
      ],
      30,
    );
    await expect.poll(() => page.evaluate(() => (window as unknown as { __qvcam: Q }).__qvcam.compositor.counters.pictures)).toBeGreaterThan(drawnBefore + 30);
    expect(failedLines("wrapped photo.svg")).toHaveLength(1);
    expect(failedLines("wrapped photo.svg")[0]).toMatch(/: it is too large to draw: it holds a picture of 16000x16000 pixels; it is left out$/);
    expect(errors).toEqual([]);
  });
});

/** " Save this look": the new look's tile button name ("Look: Look <n>"), once its tile shows. */
async function saveLook(): Promise<string> {
  const names = await page.getByTestId("look-tile").count();
  await page.locator('button[title="Save what students see now as a look"]').click();
  const name = `Look: Look ${names + 1}`;
  await page.getByRole("button", { name }).waitFor({ timeout: 60_000 });
  return name;
}

/** "Use this setup" on the look whose tile button has this name. */
async function useLook(name: string): Promise<void> {
  const tile = page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name }) });
  await tile.hover();
  await tile.locator('button[title^="Use this look"]').click();
}

/** Chooses what the class sees while she is paused, from the stage's chooser. */
async function pauseShows(choice: "My background" | '"Be right back" card'): Promise<void> {
  await page.getByTestId("pause-chooser").click();
  await page.getByRole("button", { name: choice, exact: true }).click();
  await page.keyboard.press("Escape");
}

async function setPaused(paused: boolean): Promise<void> {
  await page.getByTestId("pause").click();
  await expect.poll(async () => (await page.getByTestId("pill").textContent()) === "Paused").toBe(paused);
}

describe("SVGs that leave their size to the browser", () => {
  it.each([
    ["a viewBox alone", VIEWBOX, "responsive.svg", CYAN],
    ["a width alone", WIDTH_ONLY, "one side.svg", ORANGE],
  ] as const)("%s: drawn as a prop, as the backdrop and as the pause picture", async (_what, src, name, colour) => {
    // A prop at its proportions (16:9 in a 288-pixel box): its middle and its sides show it, above and below it the backdrop.
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("svg", src, 640, 360, 2), prop("stamp", STAMP, 200, 200, 1)] });
    const asProp: [number, number, Rgb][] = [
      [640, 360, colour],
      [520, 360, colour],
      [760, 360, colour],
      [640, 260, MAGENTA],
      [200, 200, YELLOW],
    ];
    await classSees(`the ${name} prop`, asProp);
    await previewShows(asProp);

    await setScene({ backdrop: { kind: "picture", src }, props: [prop("stamp", STAMP, 200, 200, 1)] });
    await classSees(`the ${name} backdrop`, [
      [8, 8, colour],
      [1272, 712, colour],
      [200, 200, YELLOW],
    ]);

    await pauseShows("My background");
    await setPaused(true);
    await classSees(`the ${name} pause picture`, [
      [8, 8, colour],
      [1272, 8, colour],
      [640, 300, colour],
    ]);
    await setPaused(false);
    await pauseShows('"Be right back" card');
    await classSees("the live picture again", [[200, 200, YELLOW]]);
    expect(failedLines(name)).toEqual([]);
    expect(errors).toEqual([]);
  });
});

type Clocked = {
  now: () => number;
  draw(...args: unknown[]): void;
  drawBreak(still: unknown): boolean;
  pictures: { clock: { time(use: string): number }; sweptAt: number | null };
};

type Use = "live" | "still";

/**
 * Minutes of the page's own clock go by while `use` is drawn (the break, or the live picture): the
 * compositor's clock, which the stage's pictures read, runs 0.9 s ahead with each such picture;
 * the real sweep runs on it.
 */
async function minutesOf(use: Use): Promise<void> {
  const startedAt = await page.evaluate((use) => {
    const c = (window as unknown as { __qvcam: { compositor: Clocked } }).__qvcam.compositor;
    const w = window as unknown as { __ahead?: { ms: number; on: Use | null } };
    if (!w.__ahead) {
      const real = c.now;
      const draw = c.draw.bind(c);
      const drawBreak = c.drawBreak.bind(c);
      const ahead: { ms: number; on: Use | null } = { ms: 0, on: null };
      c.now = () => real() + ahead.ms;
      c.draw = (...args) => {
        if (ahead.on === "live") ahead.ms += 900;
        return draw(...(args as Parameters<typeof draw>));
      };
      c.drawBreak = (still) => {
        if (ahead.on === "still") ahead.ms += 900;
        return drawBreak(still);
      };
      w.__ahead = ahead;
    }
    w.__ahead.on = use;
    return c.now();
  }, use);
  const ahead = () =>
    page.evaluate((use) => {
      const c = (window as unknown as { __qvcam: { compositor: Clocked } }).__qvcam.compositor;
      return { now: c.now(), swept: c.pictures.sweptAt ?? 0, time: c.pictures.clock.time(use) };
    }, use);
  const before = (await ahead()).time;
  const minutes = 150_000;
  await until(`minutes of the page's clock drawing the ${use} picture, swept on`, async () => {
    const got = await ahead();
    return got.swept - startedAt > minutes || null;
  }, 150_000);
  await page.evaluate(() => ((window as unknown as { __ahead: { on: unknown } }).__ahead.on = null));
  expect((await ahead()).time - before).toBeGreaterThan(60_000);
}

const breakOfMinutes = () => minutesOf("still");

/**
 * Resume, then the first 30 live pictures that reach the class: each one has every point (none
 * the empty colour where a picture belongs). The channel is read as often as pictures come, from
 * the click on.
 */
async function resumeAndEveryLivePictureShows(points: [number, number, Rgb][]): Promise<void> {
  let last = channel.latest()?.seq ?? 0n;
  await page.getByTestId("pause").click();
  const live: string[] = [];
  const end = Date.now() + 60_000;
  while (live.length < 30) {
    if (Date.now() > end) throw new Error(`only ${live.length} live pictures after the break\n${program.logText().slice(-3000)}`);
    const newest = channel.latest();
    if (newest && newest.seq !== last) {
      last = newest.seq;
      const card = shows(newest.picture, [[4, 4, TEAL]]);
      if (!card) live.push(shows(newest.picture, points) ? "all" : JSON.stringify(points.map(([x, y]) => nv12At(newest.picture, x, y))));
    }
    await new Promise((r) => setTimeout(r, 2));
  }
  expect(live.filter((l) => l !== "all")).toEqual([]);
  await expect.poll(() => page.getByTestId("pill").textContent()).not.toBe("Paused");
}

describe("a break of minutes", () => {
  it("the first live picture after it has her backdrop and prop", async () => {
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("stamp", STAMP, 200, 200, 1)] });
    const both: [number, number, Rgb][] = [
      [8, 8, MAGENTA],
      [640, 360, MAGENTA],
      [200, 200, YELLOW],
    ];
    await classSees("the backdrop and the stamp", both);
    await setPaused(true);
    await classSees("the pause card", [[4, 4, TEAL]], 5);
    await breakOfMinutes();
    await resumeAndEveryLivePictureShows(both);
    expect(errors).toEqual([]);
  });

  it("a look put on and a prop added during it: every live picture after it has the look's backdrop and prop and the new prop", async () => {
    writeFileSync(join(library(), "Backgrounds", "sea.png"), solidPng(320, 180, CYAN));
    writeFileSync(join(library(), "Props", "My Props", "star.png"), solidPng(64, 64, ORANGE));
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("stamp", STAMP, 200, 200, 1)] });
    await classSees("the backdrop and the stamp", [
      [8, 8, MAGENTA],
      [200, 200, YELLOW],
    ]);
    const name = await saveLook();
    await setScene({ backdrop: { kind: "picture", src: address("Backgrounds/sea.png") }, props: [] });
    await classSees("the sea", [[8, 8, CYAN], [200, 200, CYAN]]);
    await setPaused(true);
    await classSees("the pause card", [[4, 4, TEAL]], 5);

    // During the break she points at the look and puts it on, then adds a prop she never used.
    await useLook(name);
    await until("the switch", () => program.logText().includes(`look switched: ${name.slice("Look: ".length)}`) || null, 60_000);
    await page.evaluate(
      (star) =>
        (window as unknown as { __qvcam: Q }).__qvcam.frame.updateScene((s) => ({ ...s, props: [...(s.props as unknown[]), { id: "star", src: star, x: 1000, y: 500, scale: 1 }] })),
      address("Props/My Props/star.png"),
    );
    await breakOfMinutes();
    await resumeAndEveryLivePictureShows([
      [8, 8, MAGENTA],
      [640, 360, MAGENTA],
      [200, 200, YELLOW],
      [1000, 500, ORANGE],
    ]);
    expect(errors).toEqual([]);
  });

  it("a freeze after minutes live shows the look's still at once: no live picture after the first still, and never the card", async () => {
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("stamp", STAMP, 200, 200, 1)] });
    await classSees("the backdrop and the stamp", [
      [8, 8, MAGENTA],
      [200, 200, YELLOW],
    ]);
    const name = await saveLook();
    // Live on another backdrop: the still (the sky) tells itself from the live picture (the sea).
    writeFileSync(join(library(), "Backgrounds", "sea.png"), solidPng(320, 180, CYAN));
    await setScene({ backdrop: { kind: "picture", src: address("Backgrounds/sea.png") }, props: [] });
    await classSees("the sea", [[8, 8, CYAN]]);
    await minutesOf("live");

    let last = channel.latest()?.seq ?? 0n;
    await page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name }) }).getByRole("button", { name }).click();
    const seen: string[] = [];
    const end = Date.now() + 60_000;
    while (seen.filter((s) => s === "still").length < 10) {
      if (Date.now() > end) throw new Error(`pictures after the freeze: ${seen.join(", ")}\n${program.logText().slice(-3000)}`);
      const newest = channel.latest();
      if (newest && newest.seq !== last) {
        last = newest.seq;
        const p = newest.picture;
        seen.push(shows(p, [[8, 8, MAGENTA], [200, 200, YELLOW]]) ? "still" : shows(p, [[4, 4, TEAL]]) ? "card" : shows(p, [[8, 8, CYAN]]) ? "live" : "other");
      }
      await new Promise((r) => setTimeout(r, 2));
    }
    const first = seen.indexOf("still");
    expect(seen.slice(0, first).filter((s) => s !== "live")).toEqual([]);
    expect(seen.slice(first)).toEqual(seen.slice(first).map(() => "still"));
    expect(program.logText()).toContain(`freeze: "${name.slice("Look: ".length)}" (class sees this still)`);
    await page.getByTestId("look-tile").filter({ has: page.getByRole("button", { name }) }).getByRole("button", { name }).click();
    await classSees("live again", [[8, 8, CYAN]]);
    expect(errors).toEqual([]);
  });

  it("a backdrop with a viewBox alone is drawn at the size the class sees it, not stretched from the browser's small box, and again larger when zoomed", async () => {
    const drawnAt = () =>
      page.evaluate((src) => {
        const b = (window as unknown as { __qvcam: { compositor: { image(src: string): ImageBitmap | null } } }).__qvcam.compositor.image(src)!;
        return [b.width, b.height];
      }, VIEWBOX);
    await setScene({ backdrop: { kind: "picture", src: VIEWBOX }, props: [], bgZoom: 1 });
    await classSees("the viewBox backdrop", [[8, 8, CYAN], [1272, 712, CYAN]]);
    // The picture covered, at the picture's proportions: about 1280x720, no more.
    const [w, h] = await drawnAt();
    expect([w, h].map((n) => Math.round(n / 10))).toEqual([128, 72]);
    // Zoomed twice: drawn again for the larger picture (within the stage's 2048x2048 pixels).
    await setScene({ backdrop: { kind: "picture", src: VIEWBOX }, props: [], bgZoom: 2 });
    const [zw, zh] = await until("the backdrop drawn again for its zoom", async () => {
      const [a, b] = await drawnAt();
      return a > w ? [a, b] : null;
    });
    expect([zw, zh].map((n) => Math.round(n / 10))).toEqual([256, 144]);
    expect(errors).toEqual([]);
  });
});

// Last in the file: the harness takes a crash of any of the page's frames for the page's own, and
// answers nothing more through the page once it saw one.
describe("the drawing page lost mid-lesson", () => {
  it("its renderer crashed, her SVG comes with a look, a tile click and the same look again, within seconds, never told as her file's fault", async () => {
    // One SVG prop is on: the drawing page is open and drew it.
    await setScene({ backdrop: { kind: "picture", src: SKY }, props: [prop("svg", VIEWBOX, 640, 360, 2)] });
    await classSees("the first SVG prop", [[640, 360, CYAN]]);
    // The page's own session, which goes on after the harness took the page for crashed.
    const session = await page.context().newCDPSession(page);
    const run = async <T>(expression: string): Promise<T> => {
      const got = (await session.send("Runtime.evaluate", { expression, awaitPromise: true, returnByValue: true })) as { result: { value: T }; exceptionDetails?: unknown };
      expect(got.exceptionDetails).toBeUndefined();
      return got.result.value;
    };
    const frame = "window.__qvcam.frame";
    const putOn = (scene: Record<string, unknown>) => run(`${frame}.updateScene((s) => ({ ...s, ...${JSON.stringify(scene)} })), true`);
    const drawing = page.frames().find((f) => new URL(f.url()).hostname === "draw.localhost");
    expect(drawing).toBeDefined();
    // Its renderer crashes (a crash, an out-of-memory kill): a frame of another process tells the page nothing.
    const cdp = await page.context().newCDPSession(drawing!);
    void cdp.send("Page.crash").catch(() => undefined);
    await until("the drawing page's renderer gone", () => drawing!.evaluate(() => null).then(() => null, () => true));
    // A look with another SVG of hers: drawn by a new drawing page, not minutes later.
    const look = { backdrop: { kind: "picture", src: SKY }, props: [prop("third", THIRD, 640, 360, 2)] };
    await putOn(look);
    await classSees("her SVG after the drawing page crashed", [[640, 360, ROYAL], [640, 80, MAGENTA]], 10, 60_000);
    // A tile click measures the picture: its size, at once.
    expect(await run<{ natural: [number, number] } | null>(`${frame}.props.measure(${JSON.stringify(THIRD)})`)).toMatchObject({ natural: [320, 180] });
    // The same look again, after another.
    await putOn({ backdrop: { kind: "picture", src: SKY }, props: [] });
    await classSees("the look taken off", [[640, 360, MAGENTA]]);
    await putOn(look);
    await classSees("the same look again", [[640, 360, ROYAL]], 10, 60_000);
    expect([...failedLines("third.svg"), ...failedLines("responsive.svg")]).toEqual([]);
    expect(await run<number>("document.querySelectorAll('iframe').length")).toBe(1);
  });
});
