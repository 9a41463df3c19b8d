import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { REWARD_MS, startScene } from "../scene/record";
import type { Still } from "./layers";
import type { AutoCutout } from "./cutout";
import { PictureLoop, RewardTiming, StallWatch, type LoopDeps, type LoopInputs, type PictureFrame } from "./picture_loop";
import { FakeReader } from "./reader_fake";
import { onNewContent } from "../content/arrivals";
import type { ContentFolder, ContentState } from "../content/store";
import { faceParts } from "../face/setup";

const frame = () => {
  const f = { displayWidth: 640, displayHeight: 480, closed: 0, close: () => void (f.closed += 1) };
  return f as unknown as PictureFrame & { closed: number };
};

function setup(inputs: Partial<LoopInputs> = {}, sendFails: (n: number) => string | null = () => null, more: Partial<LoopDeps> = {}) {
  const lines: string[] = [];
  const draws: string[] = [];
  const sent: number[] = [];
  const reader = new FakeReader();
  const track = { label: "USB Camera", stopped: false, readyState: "live", getSettings: () => ({ width: 640, height: 480, frameRate: 30, deviceId: "0123456789abcdef" }), stop() { this.stopped = true; } };
  const stream = { getVideoTracks: () => [{ clone: () => track }] } as unknown as MediaStream;
  const host = new FakeHost().usual("get_status", "report_page_stats");
  let n = 0;
  const input: LoopInputs = {
    paused: false,
    frozen: null,
    pauseScreen: null,
    scene: { ...startScene(), remove: "off" },
    livePath: null,
    lookBetter: 0,
    preview: null,
    ...inputs,
  };
  const gaps = { noPicture: 0, noFace: 0, last: "" };
  const grown = { done: false };
  const referred: { backdrop: unknown; stills: (string | null)[] }[] = [];
  let note: string | null = null;
  const loop = new PictureLoop(
    {
      host,
      log: (t) => lines.push(t),
      compositor: {
        canvas: {} as OffscreenCanvas,
        legacyMatte: false,
        lookBetter: 0,
        draw: (_f, scene, _m, _face, stroke) => {
          draws.push(`live${stroke ? " stroke" : ""}${scene.mirror ? " mirrored" : ""}`);
          if (scene.props.length) {
            gaps.noFace += 1;
            gaps.last = "no face yet: hat.png";
          }
        },
        drawBreak: (still: Still | null) => {
          draws.push(`break ${still ? (still.kind === "image" ? still.src : still.id) : "card"}${still?.caption ? " caption" : ""}`);
          return still !== null;
        },
        image: (src) => (src !== "/not-yet.jpg" && src !== "/gone.webp" ? {} : null),
        // "/small.jpg" is there decoded for a small box: for any box it is loading until it grew.
        pictureState: (src, box) => (src === "/gone.webp" ? "left out" : src === "/not-yet.jpg" || (src === "/small.jpg" && box && !grown.done) ? "loading" : "there"),
        refer: (scene, stills) => referred.push({ backdrop: scene.backdrop, stills: stills.map((x) => (x?.kind === "image" ? x.src : null)) }),
        copyTo: () => {},
        takeKeyNote: () => {
          const n = note;
          note = null;
          return n;
        },
        takeWornGaps: () => {
          const g = { ...gaps };
          Object.assign(gaps, { noPicture: 0, noFace: 0, last: "" });
          return g;
        },
      },
      sender: {
        send: async () => {
          const failure = sendFails(++n);
          if (failure) throw new Error(failure);
          sent.push(n);
          return { convertMs: 2, sendMs: 1, uploadMs: 1, readMs: 1 };
        },
      },
      openReader: () => reader,
      stallInfo: () => "microphones: none",
      now: () => Date.now(),
      timers: { setInterval: (f, ms) => setInterval(f, ms), clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>) },
      visibility: null,
      onStats: () => {},
      ...more,
    },
    () => input,
  );
  return { loop, lines, draws, sent, reader, track, stream, host, input, referred, grown, setNote: (n: string) => (note = n) };
}

async function pictures(s: ReturnType<typeof setup>, count: number, everyMs = 33) {
  const frames = [];
  for (let i = 0; i < count; i++) {
    const f = frame();
    frames.push(f);
    s.reader.deliver(f);
    await vi.advanceTimersByTimeAsync(everyMs);
  }
  return frames;
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the picture loop", () => {
  it("draws, closes and hands over every picture, and reports each second", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    const frames = await pictures(s, 30);
    await vi.advanceTimersByTimeAsync(10);
    expect(frames.every((f) => f.closed === 1)).toBe(true);
    expect(s.sent.length).toBe(30);
    expect((globalThis as unknown as { __qvcamDrawStats: { frames: number } }).__qvcamDrawStats.frames).toBe(30);
    expect(s.lines.slice(0, 2)).toEqual([
      "webcam: USB Camera, 640x480 at 30 fps (the app asks for 1280x720)",
      "webcam pictures arriving: 640x480",
    ]);
    const report = JSON.parse(s.host.argsOf("report_page_stats")[0]!.stats as string);
    expect(report).toMatchObject({ remove: "off", backdrop: "blur", engine: { fps: 30, sentFps: 30, convertMs: 2 } });
    s.loop.dispose();
  });

  it("ends with it what the page subscribed to for its parts: new content and the Studio's masks reach no ended pipeline", () => {
    const host = new FakeHost();
    const watchers = new Set<() => void>();
    const store = {
      state: { loaded: true, folders: {}, progress: null, words: "", busy: null } as ContentState,
      subscribe: (w: () => void) => (watchers.add(w), () => void watchers.delete(w)),
    };
    let arrived = 0;
    const face = faceParts({ contentBase: "", test: false }, host, () => {});
    const s = setup({}, () => null, { subscriptions: [onNewContent(store, () => (arrived += 1)), () => face.stop()] });
    store.state = { ...store.state, folders: { animals: { here: 3, bytes_here: 30 } as ContentFolder } };
    watchers.forEach((w) => w());
    expect(arrived).toBe(1);
    expect(host.listening("studio-mask-changed")).toBe(1);
    s.loop.dispose();
    expect(watchers.size).toBe(0);
    expect(host.listening("studio-mask-changed")).toBe(0);
    s.loop.dispose();
  });

  it("logs a lasting picture error once, then only how often it came again", async () => {
    const s = setup({}, (n) => (n >= 3 && n < 300 ? "no frame buffer yet" : null));
    s.loop.setStream(s.stream);
    await pictures(s, 330);
    await vi.advanceTimersByTimeAsync(10_000);
    const errors = s.lines.filter((l) => l.startsWith("picture error"));
    expect(errors[0]).toBe("picture error: no frame buffer yet");
    expect(errors.length).toBeLessThanOrEqual(3);
    expect(errors.slice(1).every((l) => /^picture error: no frame buffer yet \(again \d+ times in \d+ s\)$/.test(l))).toBe(true);
    const counted = errors.slice(1).reduce((sum, l) => sum + Number(/again (\d+)/.exec(l)![1]), 0);
    expect(counted).toBe(297 - 1);
    expect(s.sent.length).toBe(330 - 297); // the loop went on and recovered
    s.loop.dispose();
  });

  it("reports a webcam stall once, and once more when pictures flow again", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    await pictures(s, 5);
    await vi.advanceTimersByTimeAsync(6000);
    await pictures(s, 3);
    const stall = s.lines.filter((l) => l.includes("delivered no picture") || l.includes("flowing again"));
    expect(stall.length).toBe(2);
    expect(stall[0]).toMatch(/^webcam delivered no picture for [34] s \(track state: live; window visible; worst page timer lateness .*; webcam USB Camera \(012345..cdef\); microphones: none\)$/);
    expect(stall[1]).toMatch(/^webcam pictures flowing again after 6\.\d s \(window visible; /);
    s.loop.dispose();
  });

  it("a stall before the first picture is reported once, and the first picture says how long it took", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    await vi.advanceTimersByTimeAsync(5000);
    await pictures(s, 3);
    const stall = s.lines.filter((l) => l.includes("delivered no picture") || l.includes("flowing again") || l.includes("arriving"));
    expect(stall).toHaveLength(3);
    expect(stall[0]).toMatch(/^webcam delivered no picture for [34] s \(track state: live; /);
    expect(stall[1]).toMatch(/^webcam pictures flowing again after 5\.0 s \(window visible; /);
    expect(stall[2]).toBe("webcam pictures arriving: 640x480");
    s.loop.dispose();
  });

  it("shows a loaded still instead of the webcam while frozen, and the pause card while the still is not ready", async () => {
    const s = setup({ frozen: { kind: "image", src: "/look.jpg", caption: false } });
    s.loop.setStream(s.stream);
    const frames = await pictures(s, 2);
    expect(s.draws).toEqual(["break /look.jpg", "break /look.jpg"]);
    // A still that is loading (the looks just read after a reload) or cannot load: the class never
    // sees her live while the page says she is frozen.
    s.input.frozen = { kind: "image", src: "/not-yet.jpg", caption: false };
    frames.push(...(await pictures(s, 12, 33)));
    const whileLoading = s.draws.slice(2);
    expect(whileLoading.length).toBeGreaterThan(0);
    expect(new Set(whileLoading)).toEqual(new Set(["break card"]));
    expect(frames.every((f) => f.closed === 1)).toBe(true);
    s.input.frozen = null;
    await pictures(s, 2);
    expect(s.draws.slice(-2)).toEqual(["live", "live"]);
    s.loop.dispose();
  });

  it("keeps sending the pause card while paused without a webcam", async () => {
    const s = setup({ paused: true });
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.draws.length).toBe(5);
    expect(new Set(s.draws)).toEqual(new Set(["break card"]));
    s.input.paused = false;
    s.input.frozen = { kind: "image", src: "/look.jpg", caption: false };
    await vi.advanceTimersByTimeAsync(200);
    expect(s.draws.at(-1)).toBe("break /look.jpg");
    s.input.frozen = null;
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.draws.length).toBe(6);
    s.loop.dispose();
  });

  it("hands over no live picture while paused, even with the webcam still running", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    await pictures(s, 2);
    s.input.paused = true;
    const before = s.draws.length;
    const frames = await pictures(s, 12, 33);
    expect(frames.every((f) => f.closed === 1)).toBe(true);
    const whilePaused = s.draws.slice(before);
    expect(whilePaused.length).toBeGreaterThan(0);
    expect(new Set(whilePaused)).toEqual(new Set(["break card"]));
    s.input.paused = false;
    await pictures(s, 2);
    expect(s.draws.slice(-2)).toEqual(["live", "live"]);
    s.loop.dispose();
  });

  it("tells the scenes that wait with every break picture, paused or frozen, the live scene as she changes it", async () => {
    const pause: Still = { kind: "image", src: "/pause.jpg", caption: false };
    const s = setup({ paused: true, pauseScreen: pause });
    s.loop.setStream(s.stream);
    await pictures(s, 30, 33);
    expect(s.referred.length).toBeGreaterThanOrEqual(4);
    expect(s.referred.at(-1)).toEqual({ backdrop: { kind: "blur" }, stills: ["/pause.jpg", null] });
    // A backdrop put on during the break is told before she is live again, no live picture drawn.
    s.input.scene = { ...s.input.scene, backdrop: { kind: "picture", src: "/hall.jpg" } };
    await vi.advanceTimersByTimeAsync(200);
    expect(s.referred.at(-1)?.backdrop).toEqual({ kind: "picture", src: "/hall.jpg" });
    expect(s.draws.some((d) => d.startsWith("live"))).toBe(false);
    // Frozen on a still with the webcam running: the break routine draws nothing, and still tells.
    s.input.paused = false;
    s.input.frozen = { kind: "image", src: "/look.jpg", caption: false };
    const told = s.referred.length;
    await pictures(s, 12, 33);
    expect(s.referred.length).toBeGreaterThan(told);
    expect(s.referred.at(-1)?.stills).toEqual(["/pause.jpg", "/look.jpg"]);
    s.loop.dispose();
  });

  it("while she is live, tells every look's still a freeze may show, so none is let go however long she stays live", async () => {
    const s = setup({ freezable: ["data:image/jpeg;a", "data:image/jpeg;b"] });
    s.loop.setStream(s.stream);
    await pictures(s, 12, 33);
    expect(s.draws.every((d) => d === "live")).toBe(true);
    expect(s.referred.at(-1)?.stills).toEqual([null, null, "data:image/jpeg;a", "data:image/jpeg;b"]);
    // A look deleted: its still is no longer told.
    s.input.freezable = ["data:image/jpeg;b"];
    await pictures(s, 7, 33);
    expect(s.referred.at(-1)?.stills).toEqual([null, null, "data:image/jpeg;b"]);
    s.loop.dispose();
  });

  it("a look switch waits up to 1.5 s for pictures still loading, not for one that is not there", async () => {
    const s = setup();
    let done = false;
    void s.loop.preloadReady(["/look.jpg", "/gone.webp"]).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(30);
    expect(done).toBe(true);
    done = false;
    void s.loop.preloadReady(["/look.jpg", "/not-yet.jpg", "/gone.webp"]).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(1400);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(200);
    expect(done).toBe(true);
    s.loop.dispose();
  });

  it("a look switch waits for a picture there smaller until it is decoded for the look's box", async () => {
    const s = setup();
    let done = false;
    void s.loop.preloadReady(["/small.jpg"], 1500, new Map([["/small.jpg", [432, 432]]])).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(500);
    expect(done).toBe(false);
    s.grown.done = true;
    await vi.advanceTimersByTimeAsync(30);
    expect(done).toBe(true);
    s.loop.dispose();
  });

  it("ends a run cleanly when the stream goes away", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    await pictures(s, 3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.loop.stats).not.toBeNull();
    s.loop.setStream(null);
    expect([s.reader.cancelled, s.track.stopped, s.loop.stats]).toEqual([true, true, null]);
    const reports = s.host.argsOf("report_page_stats").length;
    await vi.advanceTimersByTimeAsync(5000);
    expect(s.host.argsOf("report_page_stats").length).toBe(reports);
    s.loop.dispose();
  });
});

describe("the loop's share of the scene", () => {
  it("draws the current scene with the live stroke, logs a key note once and skipped worn props at most every 3 s", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    s.input.scene = { ...s.input.scene, mirror: true, props: [{ id: "p", src: "/hat.png", x: 1, y: 1, scale: 1, faceTrack: true }] };
    s.input.livePath = { points: [{ x: 1, y: 1 }], color: "#000", width: 3 };
    s.setNote("green screen: sharp colors (the key took 3.0 ms a picture)");
    await pictures(s, 1);
    s.setNote("green screen: sharp colors (the key took 3.0 ms a picture)");
    await pictures(s, 99, 33); // 3.3 s of pictures
    expect(s.draws[0]).toBe("live stroke mirrored");
    expect(s.lines.filter((l) => l.startsWith("green screen"))).toEqual(["green screen: sharp colors (the key took 3.0 ms a picture)"]);
    const gaps = s.lines.filter((l) => l.startsWith("worn prop not drawn"));
    expect(gaps[0]).toBe("worn prop not drawn in 1 picture(s) (0 picture not ready, 1 no face yet): no face yet: hat.png");
    expect(gaps).toHaveLength(2);
    expect(gaps[1]).toMatch(/^worn prop not drawn in (9\d) picture\(s\) \(0 picture not ready, \1 no face yet\)/);
    s.loop.dispose();
  });

  it("shows the chosen pause still with its caption", async () => {
    const s = setup({ paused: true, pauseScreen: { kind: "scene", id: "whiteboard", caption: true } });
    await vi.advanceTimersByTimeAsync(200);
    expect(s.draws.at(-1)).toBe("break whiteboard caption");
    s.loop.dispose();
  });
});

describe("the stall watch", () => {
  it("keeps the worst timer lateness of the last 10 s and times one status call at a time", () => {
    const w = new StallWatch();
    w.tick(0);
    w.tick(1250); // 1000 ms late
    for (let t = 1500; t <= 11_000; t += 250) w.tick(t);
    expect(w.summary(11_000)).toContain("lateness in the last 10 s: 1000 ms");
    w.tick(11_250);
    w.tick(11_500);
    expect(w.summary(11_500)).toContain("lateness in the last 10 s: 0 ms; last program round trip: none yet");
    expect(w.pingStarted(12_000)).toBe(true);
    expect(w.pingStarted(13_000)).toBe(false);
    expect(w.summary(13_500)).toContain("a call has waited 1500 ms for its answer");
    w.pingEnded(14_000);
    expect(w.summary(15_000)).toContain("last program round trip: 2000 ms (1.0 s ago)");
  });
});

/** A cut-out stand-in that records what the loop asks of it. */
function fakeCutout() {
  const calls: string[] = [];
  const c = {
    presence: 0.3,
    levelInUse: "balanced",
    engineLabel: "Built-in",
    note: null,
    native: false,
    waitedMs: 0,
    governor: { budget: 28, lastAvg: 0 },
    picture: async () => {
      calls.push("picture");
      return { canvas: { width: 256, height: 256 } };
    },
    fed: (ms: number) => calls.push(`fed ${ms >= 0}`),
    reset: () => calls.push("reset"),
    loadBalanced: () => calls.push("load balanced"),
    measure: async (setting: string) => void calls.push(`measure ${setting}`),
    pictureSteps: () => ({ ran: true, input: 1, model: 5, wait: 0, cleanup: 2, own: false }),
    skipped: () => 0,
    runsOn: () => "CPU",
  };
  return { cutout: c as unknown as AutoCutout, c, calls };
}

describe("the picture loop's cut-out", () => {
  it("starts the segmenter and the benchmark after 3 s, and cuts out every live picture", async () => {
    const { cutout, calls } = fakeCutout();
    const s = setup({ scene: { ...startScene(), remove: "auto" }, quality: "auto", cutEngine: "cpu" }, () => null, { cutout });
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toEqual(["load balanced", "measure cpu"]);
    s.loop.setStream(s.stream);
    await pictures(s, 3);
    expect(calls.slice(2)).toEqual(["picture", "fed true", "picture", "fed true", "picture", "fed true"]);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.loop.stats).toMatchObject({ cutQuality: "balanced", cutEngine: "Built-in" });
    s.loop.dispose();
  });

  it("pauses the cut-out while frozen on a still or paused, saying so, and resets it then and in other modes", async () => {
    const { cutout, calls } = fakeCutout();
    const s = setup({ scene: { ...startScene(), remove: "auto" }, quality: "fast" }, () => null, { cutout });
    s.loop.setStream(s.stream);
    await pictures(s, 1);
    s.input.frozen = { kind: "image", src: "/still.jpg", caption: false };
    await pictures(s, 2);
    s.input.frozen = null;
    await pictures(s, 1);
    // Back live, the outline she had before the freeze or the pause is not drawn round her again.
    s.input.paused = true;
    await pictures(s, 1);
    s.input.paused = false;
    await pictures(s, 1);
    // A fixed quality feeds no governor.
    expect(calls.filter((c) => c !== "load balanced" && !c.startsWith("measure"))).toEqual(["picture", "reset", "reset", "picture", "reset", "picture"]);
    expect(s.lines.filter((l) => /frozen|live again/.test(l))).toEqual([
      "frozen on a still: automatic cut-out paused (the class sees the still)",
      "live again: automatic cut-out running",
    ]);
    s.input.scene = { ...startScene(), remove: "off" };
    await pictures(s, 1);
    expect(calls.at(-1)).toBe("reset");
    s.loop.dispose();
  });

  it.each([
    ["paused (a freeze on a look without a picture shows the pause card)", (i: { paused: boolean }) => void (i.paused = true)],
    ["frozen on a still", (i: { frozen: unknown }) => void (i.frozen = { kind: "image", src: "/still.jpg", caption: false })],
  ])("tells no cut-out level while %s, so the slow-PC note reads no cut-out", async (_n, hold) => {
    const { cutout } = fakeCutout();
    const s = setup({ scene: { ...startScene(), remove: "auto" }, quality: "fast" }, () => null, { cutout });
    s.loop.setStream(s.stream);
    await pictures(s, 3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.loop.stats).toMatchObject({ cutQuality: "balanced" });
    hold(s.input as never);
    await pictures(s, 3);
    await vi.advanceTimersByTimeAsync(1000);
    expect(s.loop.stats).toMatchObject({ cutQuality: null, cutEngine: null });
    s.loop.dispose();
  });

  it("calls the person back after 6 s away and 1 s back", async () => {
    const { cutout, c } = fakeCutout();
    let back = 0;
    const s = setup({ scene: { ...startScene(), remove: "auto" }, onPersonBack: () => back++ }, () => null, { cutout });
    s.loop.setStream(s.stream);
    await pictures(s, 10, 100);
    c.presence = 0;
    await pictures(s, 65, 100);
    c.presence = 0.3;
    await pictures(s, 12, 100);
    expect(back).toBe(1);
    s.loop.dispose();
  });
});

describe("the timing report", () => {
  it("comes after 20 s, then every 60 s, with Auto's budget also without a cut-out", async () => {
    const s = setup();
    s.loop.setStream(s.stream);
    await pictures(s, 30 * 21);
    const timing = s.lines.filter((l) => l.startsWith("timing"));
    expect(timing).toHaveLength(1);
    expect(timing[0]).toMatch(
      /^timing, last 2\d s \(ms\): webcam picture every 33\.0; no cut-out \(off\); drawing 0\.0; to class app: hand-over 1\.0, wait for picture 1\.0, send 1\.0; whole picture \d+\.\d; Auto's budget 28\.0$/,
    );
    s.loop.dispose();
  });

  it("with the in-page cut-out tells its steps and Auto's last average, or the level chosen", async () => {
    const { cutout } = fakeCutout();
    const s = setup({ scene: { ...startScene(), remove: "auto" }, quality: "balanced" }, () => null, { cutout });
    s.loop.setStream(s.stream);
    await pictures(s, 30 * 21);
    const timing = s.lines.find((l) => l.startsWith("timing"))!;
    expect(timing).toContain("; cut-out balanced on 6");
    expect(timing).toContain(": input 1.0, model 5.0, wait for mask 0.0, clean-up 2.0; drawing 0.0;");
    expect(timing).toMatch(/; Auto's budget 28\.0 \(Auto's last average 0\.0; Auto off: balanced chosen\)$/);
    s.loop.dispose();
  });
});

describe("the loop's green screen", () => {
  it("takes the colour key's presence: a teacher away for 6 s and back for 1 s is called back once", async () => {
    let back = 0;
    const s = setup({ scene: { ...startScene(), remove: "green" }, onPersonBack: () => back++ });
    const compositor = s.loop["deps"].compositor as { presence?: number };
    compositor.presence = 0.4;
    s.loop.setStream(s.stream);
    await pictures(s, 10, 100);
    compositor.presence = 0.005;
    await pictures(s, 65, 100);
    expect(back).toBe(0);
    compositor.presence = 0.4;
    await pictures(s, 12, 100);
    expect(back).toBe(1);
    // Standing in front of the green wall all along is no return.
    await pictures(s, 30, 100);
    expect(back).toBe(1);
    s.loop.dispose();
  });
});

describe("a reward's timing", () => {
  const great = (startedAt: number) => ({ ...startScene().reward, kind: "great" as const, startedAt });

  it("runs from its first to its last picture and is told when it ended", () => {
    const r = new RewardTiming();
    expect(r.picture(great(1000), 500, 0, 3)).toBeNull();
    const lines: string[] = [];
    // Pictures every 40 ms, one late one of 250 ms; the loop clock is apart from the wall clock.
    let at = 10_000;
    for (let wall = 1000; wall < 4200; ) {
      const gap = wall === 2000 ? 250 : 40;
      const line = r.picture(great(1000), wall, at, wall === 1400 ? 9.25 : 5);
      if (line) lines.push(line);
      wall += gap;
      at += gap;
    }
    expect(lines).toHaveLength(1);
    expect(lines[0]).toBe("reward great played 3.0 s: 70 pictures, slowest picture gap 250 ms, slowest drawing 9.3 ms, average drawing 5.1 ms");
  });

  it("a reward started again while it plays is told as two", () => {
    const r = new RewardTiming();
    r.picture(great(0), 100, 100, 4);
    r.picture(great(0), 200, 200, 4);
    expect(r.picture(great(250), 300, 300, 4)).toBe("reward great played 0.1 s: 2 pictures, slowest picture gap 100 ms, slowest drawing 4.0 ms, average drawing 4.0 ms");
    expect(r.picture(great(250), 5000, 5000, 4)).toBe("reward great played 0.0 s: 1 pictures, slowest picture gap 0 ms, slowest drawing 4.0 ms, average drawing 4.0 ms");
  });

  it("is logged by the loop once the reward is over", async () => {
    const s = setup({ scene: { ...startScene(), reward: great(Date.now()) } });
    s.loop.setStream(s.stream);
    await pictures(s, Math.ceil(REWARD_MS.great / 100) + 5, 100);
    expect(s.lines.filter((l) => l.startsWith("reward "))).toEqual([
      expect.stringMatching(/^reward great played 2\.9 s: 30 pictures, slowest picture gap 100 ms, slowest drawing 0\.0 ms, average drawing 0\.0 ms$/),
    ]);
    s.loop.dispose();
  });
});

describe("the picture loop's face tracking", () => {
  function fakeTracking() {
    const calls: string[] = [];
    const t = {
      face: null as { x: number } | null,
      shoulders: null,
      faceSeen: false,
      faceSlot: { start: () => calls.push("start face") },
      picture: (_f: unknown, _s: unknown, needs: { face: boolean; presenceCheck: boolean }) => {
        calls.push(needs.face ? "face" : needs.presenceCheck ? "check" : "none");
        if (needs.face) t.face = { x: 1 };
      },
    };
    return { t, calls };
  }
  const hat = { id: "h", src: "/hat.png", x: 0, y: 0, scale: 1, faceTrack: true };

  it("starts the face model after 3 s, tracks live pictures only and hands the face to the compositor", async () => {
    const { t, calls } = fakeTracking();
    const faces: unknown[] = [];
    const s = setup({ scene: { ...startScene(), remove: "off", props: [hat] } }, () => null, { tracking: t as never });
    const draw = s.loop["deps"].compositor.draw;
    s.loop["deps"].compositor.draw = (f, scene, m, face, stroke) => {
      faces.push(face);
      draw(f, scene, m, face, stroke);
    };
    await vi.advanceTimersByTimeAsync(3000);
    expect(calls).toEqual(["start face"]);
    s.loop.setStream(s.stream);
    await pictures(s, 2);
    s.input.frozen = { kind: "image", src: "/still.jpg", caption: false };
    await pictures(s, 2);
    expect(calls.slice(1)).toEqual(["face", "face"]);
    expect(faces).toEqual([{ x: 1 }, { x: 1 }]);
    s.loop.dispose();
  });

  it("follows the face while a great reward plays and stops when it ends", async () => {
    const { t, calls } = fakeTracking();
    const scene = { ...startScene(), reward: { ...startScene().reward, kind: "great" as const, startedAt: Date.now() } };
    const s = setup({ scene }, () => null, { tracking: t as never });
    s.loop.setStream(s.stream);
    await pictures(s, 3, 100);
    await pictures(s, Math.ceil(REWARD_MS.great / 100), 100);
    await pictures(s, 5, 100);
    expect(calls.filter((c) => c !== "start face").slice(0, 3)).toEqual(["face", "face", "face"]);
    expect(calls.slice(-5)).toEqual(["none", "none", "none", "none", "none"]);
    s.loop.dispose();
  });

  it("counts a seen face as a person while the cut-out is off", async () => {
    const { t, calls } = fakeTracking();
    let back = 0;
    const s = setup({ onPersonBack: () => back++ }, () => null, { tracking: t as never });
    s.loop.setStream(s.stream);
    await pictures(s, 70, 100);
    t.faceSeen = true;
    await pictures(s, 12, 100);
    expect(calls.every((c) => c === "check" || c === "start face")).toBe(true);
    expect(back).toBe(1);
    s.loop.dispose();
  });
});
