import { afterEach, describe, expect, it, vi } from "vitest";
import { drawnBitmap, drawOrigin, importedVectorSize, pagesOrigin, SvgDrawer, svgDrawer, SvgDrawFailure, svgDrawSize, svgOwnSize, DRAW_LOSSES, FRAME_DRAW_MS, FRAME_READY_MS, PULSE_MS, PULSES_MISSED, REOPEN_MS, type DrawFrame, type DrawnSvg, type SvgSizeRule } from "./svg_draw";

const bitmap = (width: number, height: number) => ({ width, height, close() {} }) as unknown as ImageBitmap;
const file = new Blob(["<svg/>"], { type: "image/svg+xml" });
const rule: SvgSizeRule = { limits: { maxSide: 4096, maxPixels: 2048 * 2048 } };

/**
 * A drawing page that answers when told, and what was asked of it. Its pulse answers each asking
 * at once while `alive` (its process there, whatever its own thread is drawing).
 */
function fakeFrame() {
  const asked: { id: number; rule: SvgSizeRule }[] = [];
  let closed = false;
  const state = { alive: true };
  const frame: DrawFrame = {
    post: (ask) => asked.push({ id: ask.id, rule: ask.rule }),
    ping: () => void (state.alive && queueMicrotask(() => frame.onAnswer({ alive: true }))),
    onAnswer: () => {},
    onGone: () => {},
    close: () => void (closed = true),
  };
  const answer = (i: number, width = 4) => frame.onAnswer({ id: asked[i].id, bitmap: bitmap(width, 4), natural: [width, 4] });
  return { frame, asked, answer, closed: () => closed, state };
}

/** A drawer over these pages, one opened each time one is asked for, with its log. */
function drawerOver(frames: ReturnType<typeof fakeFrame>[]) {
  let n = 0;
  const lines: string[] = [];
  const open = vi.fn(async () => frames[n++].frame);
  return { drawer: new SvgDrawer(open, undefined, (l) => lines.push(l)), open, lines };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe("the size a drawing is drawn at", () => {
  it.each<[string, [number, number], SvgSizeRule, [number, number], [number, number]]>([
    ["as large as the stage's limits allow, at its proportions", [1600, 900], rule, [2730, 1536], [1600, 900]],
    ["a box's limits", [1600, 900], { limits: { maxSide: 640, maxPixels: 640 * 360 } }, [640, 360], [1600, 900]],
    ["one the browser gives no size, drawn square at the side given", [0, 0], { limits: { maxSide: 300, maxPixels: 1e6 }, unsized: 300 }, [300, 300], [300, 300]],
    ["imported at the size it names, which is its size", [300, 150], { own: { width: 800, height: 400, ratio: 2 }, longest: 1920 }, [800, 400], [800, 400]],
    ["imported larger than the longest side: scaled down", [300, 150], { own: { width: 4000, height: 2000, ratio: 2 }, longest: 1920 }, [1920, 960], [1920, 960]],
  ])("%s", (_what, natural, r, size, reported) => {
    expect(svgDrawSize(natural, r)).toEqual({ size, natural: reported });
  });

  it("one of no size with no side given is no drawing", () => {
    expect(() => svgDrawSize([0, 150], rule)).toThrow(SvgDrawFailure);
  });
});

describe("the size an SVG is imported at", () => {
  const svg = (attrs: string) => `<svg xmlns="http://www.w3.org/2000/svg" ${attrs}><rect width="10" height="10"/></svg>`;
  // The browser's box for each: its named size, or a default box at the viewBox's proportions.
  it.each<[string, string, { width: number; height: number }, number, [number, number]]>([
    ["60 mm square with a viewBox: its CSS size", svg('width="60mm" height="60mm" viewBox="0 0 60 60"'), { width: 227, height: 227 }, 1024, [227, 227]],
    ["a viewBox alone: the default side at its proportions", svg('viewBox="0 0 400 200"'), { width: 300, height: 150 }, 1024, [1024, 512]],
    ["a tall viewBox alone, for a backdrop", svg('viewBox="0 0 90 160"'), { width: 84, height: 150 }, 1920, [1080, 1920]],
    ["percent sizes: as a viewBox alone", svg('width="100%" height="100%" viewBox="0 0 30 10"'), { width: 450, height: 150 }, 1024, [1024, 341]],
    ["a width alone: the height by the viewBox", svg('width="2in" viewBox="0 0 4 3"'), { width: 192, height: 144 }, 1024, [192, 144]],
    ["a height alone in points", svg('height="72pt" viewBox="0 0 2 1"'), { width: 192, height: 96 }, 1024, [192, 96]],
    ["centimetres and picas", svg('width="10.16cm" height="24pc"'), { width: 384, height: 384 }, 1024, [384, 384]],
    ["plain numbers are pixels, never scaled up", svg('width="24" height="16"'), { width: 24, height: 16 }, 1024, [24, 16]],
    ["an A4 page in millimetres: scaled down to the import's side", svg('width="210mm" height="297mm" viewBox="0 0 210 297"'), { width: 794, height: 1123 }, 1024, [724, 1024]],
    ["a width alone with no viewBox: the browser's box gives the height", svg('width="100"'), { width: 100, height: 150 }, 1024, [100, 150]],
    ["a unit it can't read: as a side it leaves open", svg('width="3vw" height="3vw" viewBox="0 0 1 1"'), { width: 150, height: 150 }, 1024, [1024, 1024]],
  ])("%s", (_what, markup, natural, longest, want) => {
    expect(importedVectorSize(svgOwnSize(markup), natural, longest)).toEqual(want);
  });

  it("reads the root element past the prolog, whatever a comment or doctype holds", () => {
    const markup = `<?xml version="1.0"?>\n<!-- <svg width="1" height="1"> -->\n<!DOCTYPE svg [<!ENTITY a "<svg width='2'>">]>\n<svg xmlns="http://www.w3.org/2000/svg"\n  width='60mm' height="30mm"\n  viewBox="0 0 60 30"><svg width="5" height="5"/></svg>`;
    const own = svgOwnSize(markup);
    expect([own.width?.toFixed(2), own.height?.toFixed(2), own.ratio]).toEqual(["226.77", "113.39", 2]);
  });
});

describe("the drawing page's origin", () => {
  it.each<[string, string | null, string | null]>([
    ["http://localhost:4100", "http://draw.localhost:4100", null],
    ["http://draw.localhost:4100", null, "http://localhost:4100"],
    ["http://qvfile.localhost:4100", null, null],
    ["https://localhost:4100", null, null],
    ["null", null, null],
  ])("%s", (origin, draw, pages) => {
    expect(drawOrigin(origin)).toBe(draw);
    expect(pagesOrigin(origin)).toBe(pages);
  });
});

describe("the road of every drawing", () => {
  afterEach(() => vi.useRealTimers());

  it("goes to the drawing page while it answers; this thread never draws", async () => {
    const { frame, asked } = fakeFrame();
    const here = vi.fn<(f: Blob, r: SvgSizeRule) => Promise<DrawnSvg>>();
    const drawer = new SvgDrawer(async () => frame, here);
    expect(await drawer.offThread()).toBe(true);
    const first = drawer.draw(file, rule);
    const second = drawer.draw(file, { limits: { maxSide: 512, maxPixels: 512 * 512 } });
    await settle();
    expect(asked.map((a) => a.id)).toEqual([1, 2]);
    // Answers come in any order, each to its own ask.
    frame.onAnswer({ id: 2, bitmap: bitmap(512, 288), natural: [1600, 900] });
    frame.onAnswer({ id: 1, fault: "tainted" });
    expect((await second).bitmap.width).toBe(512);
    await expect(first).rejects.toMatchObject({ fault: "tainted" });
    expect(here).not.toHaveBeenCalled();
  });

  it("where the drawing page does not open, draws on this thread, says so, and never tries the page again", async () => {
    const open = vi.fn(async () => null);
    const lines: string[] = [];
    const here = vi.fn(async () => ({ bitmap: bitmap(10, 10), natural: [10, 10] as [number, number] }));
    const drawer = new SvgDrawer(open, here, (l) => lines.push(l));
    expect((await drawer.draw(file, rule)).bitmap.width).toBe(10);
    expect(await drawer.offThread()).toBe(false);
    await drawer.draw(file, rule);
    expect(open).toHaveBeenCalledTimes(1);
    expect(here).toHaveBeenCalledTimes(2);
    expect(lines).toEqual(["drawings: the drawing page did not open; drawings are drawn on the page's own thread"]);
  });

  it("a page whose process is gone is noticed within seconds; what it was asked is drawn by a new one, the drawing it was drawing last", async () => {
    vi.useFakeTimers();
    const frames = [fakeFrame(), fakeFrame()];
    const { drawer, lines } = drawerOver(frames);
    const [a, b] = [drawer.draw(file, rule), drawer.draw(file, { limits: { maxSide: 512, maxPixels: 512 * 512 } })];
    // Drawing a detailed SVG for a minute, its pulse still answers: nothing is asked again.
    await vi.advanceTimersByTimeAsync(60_000);
    expect([frames[0].closed(), frames[1].asked]).toEqual([false, []]);
    // Its renderer crashes: a crashed frame of another process says nothing.
    frames[0].state.alive = false;
    await vi.advanceTimersByTimeAsync(PULSE_MS * (PULSES_MISSED + 1));
    expect(frames[0].closed()).toBe(true);
    expect(frames[1].asked.map((x) => x.rule)).toEqual([{ limits: { maxSide: 512, maxPixels: 512 * 512 } }, rule]);
    frames[1].answer(0, 2);
    frames[1].answer(1, 3);
    expect([(await a).bitmap.width, (await b).bitmap.width]).toEqual([3, 2]);
    expect(lines).toEqual(["drawings: the drawing page was lost (it stopped answering); 2 drawings are asked again of a new one"]);
  });

  it("on a computer so busy this thread's own timer comes late, a silent page is not lost; silence while the timer is on time is", async () => {
    vi.useFakeTimers();
    const frames = [fakeFrame(), fakeFrame()];
    const { drawer } = drawerOver(frames);
    const got = drawer.draw(file, rule);
    await vi.advanceTimersByTimeAsync(0);
    // Every process starved for a minute: the page's pulse says nothing, and each of this
    // thread's askings comes seconds after it was due.
    frames[0].state.alive = false;
    for (let i = 0; i < 20; i++) {
      vi.setSystemTime(Date.now() + 2000);
      await vi.advanceTimersByTimeAsync(PULSE_MS);
    }
    expect(frames[0].closed()).toBe(false);
    frames[0].state.alive = true;
    frames[0].answer(0, 7);
    expect((await got).bitmap.width).toBe(7);
    // On time, the silence of a page that is gone is noticed within seconds.
    const next = drawer.draw(file, rule);
    await vi.advanceTimersByTimeAsync(0);
    frames[0].state.alive = false;
    await vi.advanceTimersByTimeAsync(PULSE_MS * PULSES_MISSED);
    expect(frames[0].closed()).toBe(false);
    await vi.advanceTimersByTimeAsync(PULSE_MS);
    expect(frames[0].closed()).toBe(true);
    frames[1].answer(0, 5);
    expect((await next).bitmap.width).toBe(5);
  });

  it("after a loss, a new page slow to open is tried again later; drawings never go to this thread", async () => {
    vi.useFakeTimers();
    const [first, last] = [fakeFrame(), fakeFrame()];
    const pages = [first.frame, null, last.frame];
    const open = vi.fn(async () => pages.shift() ?? null);
    const here = vi.fn<(f: Blob, r: SvgSizeRule) => Promise<DrawnSvg>>();
    const lines: string[] = [];
    const drawer = new SvgDrawer(open, here, (l) => lines.push(l));
    const got = drawer.draw(file, rule);
    await vi.advanceTimersByTimeAsync(0);
    first.frame.onGone();
    await vi.advanceTimersByTimeAsync(0);
    expect(open).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(REOPEN_MS);
    expect(open).toHaveBeenCalledTimes(3);
    last.answer(0, 6);
    expect((await got).bitmap.width).toBe(6);
    expect(await drawer.offThread()).toBe(true);
    expect(here).not.toHaveBeenCalled();
    expect(lines[1]).toBe(`drawings: a new drawing page did not open; it is tried again in ${REOPEN_MS / 1000} s`);
  });

  it("a drawing that was being drawn each time its page was lost fails as lost; the others are drawn", async () => {
    vi.useFakeTimers();
    const frames = Array.from({ length: DRAW_LOSSES + 1 }, () => fakeFrame());
    const { drawer } = drawerOver(frames);
    const killer = drawer.draw(file, rule);
    const failed = expect(killer).rejects.toMatchObject({ fault: "lost" });
    const fine = drawer.draw(file, rule);
    await vi.advanceTimersByTimeAsync(0);
    frames[0].frame.onGone();
    await vi.advanceTimersByTimeAsync(0);
    // The new page draws the other first, then dies on the same drawing, again and again.
    frames[1].answer(0);
    expect((await fine).bitmap.width).toBe(4);
    for (const lost of frames.slice(1, DRAW_LOSSES)) {
      expect(lost.asked).not.toEqual([]);
      lost.state.alive = false;
      await vi.advanceTimersByTimeAsync(PULSE_MS * (PULSES_MISSED + 1));
      expect(lost.closed()).toBe(true);
    }
    await failed;
    expect(frames[DRAW_LOSSES].asked).toEqual([]);
  });

  it("a page that answers its pulse but draws nothing for the limit is dropped; what it was asked is drawn by a new one", async () => {
    vi.useFakeTimers();
    const frames = [fakeFrame(), fakeFrame()];
    const { drawer } = drawerOver(frames);
    // Ten props of detailed art, each taking most of the page's limit.
    const asked = Array.from({ length: 10 }, () => drawer.draw(file, rule));
    await vi.advanceTimersByTimeAsync(0);
    for (let i = 0; i < 6; i++) {
      await vi.advanceTimersByTimeAsync(FRAME_DRAW_MS - 1000);
      frames[0].answer(i);
    }
    for (const p of asked.slice(0, 6)) expect((await p).bitmap.width).toBe(4);
    expect(frames[0].closed()).toBe(false);
    // Then it draws nothing more: the four left go to a new page, the one it hung on last.
    await vi.advanceTimersByTimeAsync(FRAME_DRAW_MS);
    expect(frames[0].closed()).toBe(true);
    expect(frames[1].asked.map((x) => x.id)).toEqual([8, 9, 10, 7]);
    // The new page is not dropped by the old one's clock while it draws.
    await vi.advanceTimersByTimeAsync(FRAME_DRAW_MS - 1000);
    expect(frames[1].closed()).toBe(false);
    for (let i = 0; i < 4; i++) frames[1].answer(i);
    expect((await Promise.all(asked.slice(6))).map((d) => d.bitmap.width)).toEqual([4, 4, 4, 4]);
  });

  it("answers of a page that was dropped are not taken", async () => {
    vi.useFakeTimers();
    const frames = [fakeFrame(), fakeFrame()];
    const { drawer } = drawerOver(frames);
    const got = drawer.draw(file, rule);
    await vi.advanceTimersByTimeAsync(0);
    frames[0].frame.onGone();
    await vi.advanceTimersByTimeAsync(0);
    frames[0].answer(0, 9);
    frames[1].answer(0, 5);
    expect((await got).bitmap.width).toBe(5);
  });
});

describe("the page's one drawer", () => {
  afterEach(() => vi.useRealTimers());

  it("tells the page's log what befalls its drawing page", async () => {
    vi.useFakeTimers();
    const lines: string[] = [];
    const drawer = svgDrawer((l) => lines.push(l));
    expect(svgDrawer()).toBe(drawer);
    // Here no drawing page ever says it is there.
    const off = drawer.offThread();
    await vi.advanceTimersByTimeAsync(FRAME_READY_MS);
    expect(await off).toBe(false);
    expect(lines).toEqual(["drawings: the drawing page did not open; drawings are drawn on the page's own thread"]);
  });
});

describe("a picture the browser opened, drawn into a bitmap", () => {
  /** Canvases that copy what is drawn on them, as their alpha; `blank` ones of the picture's size draw it as nothing. */
  function canvases(blank: boolean) {
    const made: { width: number; height: number }[] = [];
    const make = (width: number, height: number) => {
      const canvas = {
        width,
        height,
        alpha: 0,
        getContext: () => g,
        transferToImageBitmap: () => Object.assign(bitmap(width, height), { alpha: canvas.alpha }),
      };
      const glance = width === 16 && height === 16;
      const g = {
        imageSmoothingQuality: "low",
        clearRect: () => {},
        drawImage: (src: { alpha?: number }) => void (glance || !blank ? (canvas.alpha = Math.max(canvas.alpha, src.alpha ?? 0)) : 0),
        getImageData: (_x: number, _y: number, w: number, h: number) => {
          const data = new Uint8ClampedArray(4 * w * h);
          for (let i = 3; i < data.length; i += 4) data[i] = canvas.alpha;
          return { data };
        },
      };
      made.push(canvas);
      return canvas;
    };
    return { make, made };
  }
  const svg = { alpha: 255 } as unknown as CanvasImageSource;
  const clear = { alpha: 0 } as unknown as CanvasImageSource;

  it.each<[string, CanvasImageSource, boolean, string | null]>([
    ["a picture drawn as it is", svg, false, null],
    ["a picture holding something, drawn as nothing", svg, true, "nothing"],
    ["a clear picture drawn clear", clear, true, null],
  ])("%s", (_what, source, blank, refused) => {
    const { make, made } = canvases(blank);
    let got: unknown;
    try {
      got = drawnBitmap(source, 300, 150, make);
    } catch (e) {
      got = e instanceof SvgDrawFailure ? { fault: e.fault } : e;
    }
    if (refused) expect(got).toEqual({ fault: refused });
    else expect(got).toMatchObject({ width: 300, height: 150 });
    expect(made[0]).toMatchObject({ width: 300, height: 150 });
  });
});
