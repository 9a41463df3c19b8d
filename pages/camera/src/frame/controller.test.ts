import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { SettingsStore, type Look } from "../settings";
import { FrameController, type MicState, type RunKeeper, type WebcamView } from "./controller";
import type { Stats } from "../pipeline/picture_loop";
import { startScene, type Scene } from "../scene/record";
import { LibraryModel } from "../library/model";
import { builtInCatalogue } from "../library/context";
import type { Imaging } from "../library/pictures";
import { PictureFailure, tooBigPicture } from "../../../shared/picture";
import { WorkInFlight } from "../work";
import { propSquare } from "../pipeline/layers";

class FakeWebcam {
  state: WebcamView = { stream: null, error: null, chosen: null };
  calls: string[] = [];
  private watchers = new Set<(s: WebcamView) => void>();
  async start() {
    this.calls.push("start");
  }
  stop() {
    this.calls.push("stop");
  }
  subscribe(w: (s: WebcamView) => void) {
    this.watchers.add(w);
    return () => this.watchers.delete(w);
  }
  dispose() {}
  set(change: Partial<WebcamView>) {
    this.state = { ...this.state, ...change };
    this.watchers.forEach((w) => w(this.state));
  }
}

const mic = (muted: boolean, extra: Partial<MicState> = {}): MicState => ({
  muted,
  mics: [{ id: "m1", name: "Headset" }],
  available: 1,
  others: [],
  ...extra,
});

function setup(
  opts: {
    status?: unknown;
    background?: boolean;
    looks?: Look[] | (() => Promise<Look[]>);
    mic?: MicState | (() => MicState);
    values?: Record<string, string>;
    keeper?: RunKeeper;
    sceneKeeper?: RunKeeper;
    work?: WorkInFlight;
    /** A settings store of the page's own kind, on the given host, in place of the plain map. */
    settings?: SettingsStore;
    host?: FakeHost;
  } = {},
) {
  const lines: string[] = [];
  const host = (opts.host ?? new FakeHost())
    .on("get_status", opts.status ?? { state: "on", message: "" })
    .on("mic_state", opts.mic ?? mic(false))
    .on("mic_set", (a: Record<string, unknown> | undefined) => mic(a!.mute as boolean))
    .on("camera_demand", { watching: false })
    .usual("get_start_with_windows", "set_keep_on_top", "power_throttle", "tray_state", "webcam_ready");
  const webcam = new FakeWebcam();
  const values = new Map<string, string>(Object.entries(opts.values ?? {}));
  const sets: string[] = [];
  const shown: string[][] = [];
  const reading: { onStats: ((s: Stats | null) => void) | null } = { onStats: null };
  const pipeline = {
    poseWarms: 0,
    warmPose() {
      this.poseWarms++;
      return Promise.resolve(-1);
    },
    streams: [] as unknown[],
    refreshes: 0,
    setStream(s: unknown) {
      this.streams.push(s);
    },
    refresh() {
      this.refreshes++;
    },
    dispose() {},
    pickColor: (x: number, y: number) => (x < 640 && y < 360 ? { r: 10, g: 200, b: 60 } : null),
    webcamSize: null as { width: number; height: number } | null,
    /** What the compositor holds of each picture, as a freeze finds it. */
    states: new Map<string, "there" | "loading" | "left out">(),
    pictureState(src: string) {
      return this.states.get(src) ?? "there";
    },
    /** The pictures' own sizes asked for, with the box each is decoded for. */
    sizesAsked: [] as [string, [number, number] | undefined][],
    pictureSize(src: string, box?: [number, number]): [number, number] | null {
      this.sizesAsked.push([src, box]);
      return [1000, 260];
    },
    warms: [] as (number | undefined)[],
    warmFace(size?: number) {
      this.warms.push(size);
      return Promise.resolve(12);
    },
  };
  const frame = new FrameController({
    host,
    log: (t) => lines.push(t),
    settings: opts.settings ?? {
      get: (k) => values.get(k),
      set: (k, v) => void (values.set(k, v), sets.push(k)),
      flush: async () => {},
      looksFetch: async () => (typeof opts.looks === "function" ? opts.looks() : (opts.looks ?? [])),
      lookStore: async () => {},
      lookDrop: async () => {},
      showLooks: (l) => void shown.push(l.map((x) => x.id)),
    },
    env: { background: opts.background ?? false, windows10: false },
    webcam,
    makePipeline: (_inputs, onStats) => {
      reading.onStats = onStats;
      return pipeline;
    },
    graphicsName: () => "SwiftShader",
    timers: {
      setTimeout: (f, ms) => setTimeout(f, ms),
      clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
      setInterval: (f, ms) => setInterval(f, ms),
      clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    },
    now: () => Date.now(),
    runKeeper: opts.keeper,
    sceneKeeper: opts.sceneKeeper,
    work: opts.work ?? new WorkInFlight(),
  });
  return { frame, host, lines, webcam, pipeline, values, sets, reading, shown };
}

async function started(opts: Parameters<typeof setup>[0] = {}) {
  const s = setup(opts);
  await s.frame.start();
  await vi.advanceTimersByTimeAsync(0);
  return s;
}

describe("a prop's picture size", () => {
  it("is the picture's own size, asked for with the prop's box so it is decoded as the compositor would", async () => {
    const s = await started();
    const prop = { id: "p", src: "/props/wide.png", x: 0, y: 0, scale: 1.5 };
    expect(s.frame.pictureSize(prop)).toEqual([1000, 260]);
    expect(s.pipeline.sizesAsked).toEqual([["/props/wide.png", propSquare(prop, null)]]);
  });
});

const look = (id: string, still = true): Look => ({ id, name: `Look ${id}`, createdAt: 1, thumb: "data:t", ...(still ? { still: "data:s" } : {}) });

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("the start", () => {
  it("asks a lasting error ten more times, 500 ms apart, then shows it", async () => {
    const { frame, host } = await started({ status: { state: "error", message: "camera thread stopped" } });
    await vi.advanceTimersByTimeAsync(4999);
    expect(frame.state.status).toBeNull();
    await vi.advanceTimersByTimeAsync(1);
    expect(host.argsOf("get_status").length).toBe(11);
    expect(frame.state.status).toEqual({ state: "error", message: "camera thread stopped" });
  });

  it("goes on once an error turns to on", async () => {
    const answers = [{ state: "error", message: "" }, { state: "error", message: "" }, { state: "on", message: "" }];
    const { frame, host } = await started({ status: () => answers.shift() ?? { state: "on", message: "" } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(frame.state.status?.state).toBe("on");
    expect(host.argsOf("get_status").length).toBe(3);
  });

  it("shows a rejected status call as an error, without asking again", async () => {
    const { frame, host } = await started({
      status: () => {
        throw new Error("no camera thread");
      },
    });
    await vi.advanceTimersByTimeAsync(6000);
    expect(frame.state.status).toEqual({ state: "error", message: "no camera thread" });
    expect(host.argsOf("get_status").length).toBe(1);
  });

  it("replaces the status with set_up's answer, showing the waiting card meanwhile", async () => {
    const { frame, host } = await started({ status: { state: "needs_setup", message: "" } });
    let finish!: (s: unknown) => void;
    host.on("set_up", () => new Promise((r) => (finish = r)));
    const done = frame.setUp();
    expect(frame.state.settingUp).toBe(true);
    finish({ state: "on", message: "" });
    await done;
    expect([frame.state.settingUp, frame.state.status?.state]).toEqual([false, "on"]);
  });
});

describe("the webcam rule", () => {
  it("opens the webcam with the stored choice once the camera is on", async () => {
    const { webcam, lines, frame } = await started();
    expect(webcam.calls).toEqual(["start"]);
    expect(lines).toContain("webcam on");
    frame.togglePause();
    expect(webcam.calls).toEqual(["start", "stop"]);
    expect(lines).toContain("webcam off: paused by the teacher");
  });

  it("started hidden, waits for a class app, and nothing turns it off when the class leaves", async () => {
    const { webcam, lines, host } = await started({ background: true });
    expect(webcam.calls).toEqual([]);
    host.fire("camera-demand", { watching: true });
    expect(lines).toContain("first class app asked for a picture: webcam on");
    host.fire("camera-demand", { watching: false });
    expect(webcam.calls).toEqual(["start"]);
  });

  it("the teacher's buttons set the wish", async () => {
    const { webcam, lines, frame } = await started({ background: true });
    frame.turnCameraOn();
    frame.turnCameraOff();
    expect(webcam.calls).toEqual(["start", "stop"]);
    expect(lines).toContain('webcam off: waiting for a class or "Turn camera on" (light off)');
  });

  it("tries a failed webcam again every 5 s while it should run", async () => {
    const { webcam, lines, frame } = await started();
    webcam.set({ error: "No webcam was found. Plug in a webcam. Brindlemoss Cam finds it by itself." });
    expect(lines.at(-1)).toBe("webcam problem: No webcam was found. Plug in a webcam. Brindlemoss Cam finds it by itself. - trying again in 5 s");
    await vi.advanceTimersByTimeAsync(5000);
    expect(webcam.calls).toEqual(["start", "start"]);
    webcam.set({ error: "still none" });
    frame.togglePause();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(webcam.calls).toEqual(["start", "start", "stop"]);
  });

  it("hands each new stream to the picture loop and settles each newly chosen webcam", async () => {
    const { webcam, pipeline, host } = await started();
    host.on("webcam_keep30", "USB Camera: Low Light Compensation already off");
    const stream = {} as MediaStream;
    webcam.set({ stream, chosen: { deviceId: "a", label: "USB Camera", rule: "real" } });
    webcam.set({ error: null });
    expect(pipeline.streams).toEqual([stream]);
    expect(host.argsOf("webcam_ready").length).toBe(1);
  });
});

describe("pause, freeze and live", () => {
  it("F9 with no saved look only logs", async () => {
    const { frame, lines, host } = await started();
    host.fire("hotkey-f9");
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen).toBeNull();
    expect(lines.at(-1)).toBe("F9 pressed: no look saved yet, nothing to freeze on");
  });

  it("F9 freezes on the first look, muting the microphone, and F9 again unmutes it", async () => {
    const { frame, lines, host } = await started({ looks: [look("a", false), look("b")] });
    host.fire("hotkey-f9");
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen?.id).toBe("a");
    expect(lines).toContain('freeze: "Look a" (class sees this still; small picture: an older look)');
    await vi.advanceTimersByTimeAsync(2500);
    host.fire("hotkey-f9");
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen).toBeNull();
    expect(lines).toContain("live again (F9) after 2.5 s frozen");
    expect(host.argsOf("mic_set")).toEqual([
      { mute: true, why: "freeze" },
      { mute: false, why: "freeze ended" },
    ]);
    expect(host.argsOf("tray_state")).toEqual([
      { frozen: false, muted: false },
      { frozen: true, muted: false },
      { frozen: true, muted: true },
      { frozen: false, muted: true },
      { frozen: false, muted: false },
    ]);
  });

  it("a freeze while the microphone is already muted leaves it muted when going live", async () => {
    const { frame, host } = await started({ looks: [look("a")], mic: mic(true) });
    await frame.freeze(look("a"));
    await frame.goLive("Resume");
    expect(host.argsOf("mic_set")).toEqual([]);
  });

  it("a freeze leaves pause, and the tray item then goes live", async () => {
    const { frame, lines, host } = await started({ looks: [look("a")] });
    frame.togglePause();
    await frame.freeze(look("a"));
    expect(frame.state.paused).toBe(false);
    host.fire("tray-toggle-pause");
    await vi.advanceTimersByTimeAsync(0);
    expect(lines.some((l) => l.startsWith("live again (tray menu)"))).toBe(true);
    host.fire("tray-toggle-pause");
    expect(frame.state.paused).toBe(true);
  });

  it("shows its list of looks to outside scripts as it changes", async () => {
    const { frame, shown } = await started({ looks: [look("a")] });
    await frame.lookModel.load();
    expect(shown.at(-1)).toEqual(["a"]);
    const added = frame.lookModel.save({}, "data:t");
    expect(shown.at(-1)).toEqual(["a", added.id]);
    frame.lookModel.remove("a");
    expect(shown.at(-1)).toEqual([added.id]);
  });

  it("deleting the frozen look goes live", async () => {
    const { frame, lines } = await started({ looks: [look("a"), look("b")] });
    await frame.freeze(look("a"));
    frame.setLooks([look("b")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(lines.some((l) => l.startsWith("live again (the look was deleted)"))).toBe(true);
  });

  it("gives the picture loop the look's still, or its thumbnail for an older look", async () => {
    const { frame } = await started({ looks: [look("a"), look("b", false)] });
    await frame.freeze(look("a"));
    expect(frame.loopInputs().frozen).toEqual({ kind: "image", src: "data:s", caption: false });
    await frame.freeze(look("b", false));
    expect(frame.loopInputs().frozen?.src).toBe("data:t");
  });

  it.each<[string, Look, "there" | "loading" | "left out", string]>([
    ["a still that is there", look("a"), "there", '(class sees this still)'],
    ["an older look's small picture that is there", look("a", false), "there", "(class sees this still; small picture: an older look)"],
    ["a still still loading", look("a"), "loading", "(class sees the pause picture until this still has loaded)"],
    ["a still that cannot be drawn", look("a"), "left out", "(its picture cannot be drawn: class sees the pause picture)"],
  ])("the freeze's log line says what the class sees: %s", async (_what, frozenOn, state, seen) => {
    const { frame, lines, pipeline } = await started({ looks: [frozenOn] });
    pipeline.states.set(frozenOn.still ?? frozenOn.thumb!, state);
    await frame.freeze(frozenOn);
    expect(lines).toContain(`freeze: "Look a" ${seen}`);
  });

  it("gives the picture loop every look's still to keep for a freeze, an older look's thumbnail for it", async () => {
    const { frame } = await started({ looks: [look("a"), look("b", false), { id: "c", createdAt: 3 }] });
    await frame.lookModel.load();
    expect(frame.loopInputs().freezable).toEqual(["data:s", "data:t"]);
  });

  it("hides her behind the pause picture when the look has no picture at all, and shows her again when she goes live", async () => {
    const bare: Look = { id: "c", name: "Hand-made", createdAt: 1 };
    const { frame, lines, webcam } = await started({ looks: [bare] });
    await frame.lookModel.load();
    await frame.freeze(bare);
    expect(lines).toContain('freeze: "Hand-made" (the look has no picture: class sees the pause picture)');
    const inputs = frame.loopInputs();
    expect([inputs.frozen, inputs.paused]).toEqual([null, true]);
    // The webcam stays on: going live is instant.
    expect(webcam.calls).toEqual(["start"]);
    await frame.goLive("Resume");
    expect(frame.loopInputs().paused).toBe(false);
  });
});

describe("a reload of the page (downloaded pictures arrived)", () => {
  function memoryKeeper(): RunKeeper & { text: string | null } {
    return {
      text: null,
      read() {
        return this.text;
      },
      write(text) {
        this.text = text;
      },
    };
  }

  it("keeps the freeze and the mute it made: the tray hears them again, and going live unmutes", async () => {
    const keeper = memoryKeeper();
    const before = await started({ looks: [look("a")], keeper });
    await before.frame.lookModel.load();
    await before.frame.freeze(look("a"));
    await vi.advanceTimersByTimeAsync(4000);
    before.frame.dispose();

    // The reloaded page: the microphone is still muted, the looks come a little later.
    let looksNow: (l: Look[]) => void = () => {};
    const looks = new Promise<Look[]>((r) => (looksNow = r));
    const after = await started({ looks: () => looks, mic: mic(true), keeper });
    expect(after.frame.state.frozen).toMatchObject({ id: "a", mutedMic: true });
    expect(after.lines).toContain('page reloaded: still frozen on "Look a"; its freeze muted the microphone');
    expect(after.host.argsOf("tray_state")).toEqual([{ frozen: true, muted: true }]);
    // Until the looks are read the class sees the pause picture, then the look's still.
    void after.frame.lookModel.load();
    expect([after.frame.loopInputs().frozen, after.frame.loopInputs().paused]).toEqual([null, true]);
    looksNow([look("a")]);
    await vi.advanceTimersByTimeAsync(0);
    expect(after.frame.loopInputs()).toMatchObject({ paused: false, frozen: { src: "data:s" } });

    await vi.advanceTimersByTimeAsync(1000);
    await after.frame.onF9();
    expect(after.lines).toContain("live again (F9) after 5.0 s frozen");
    expect(after.host.argsOf("mic_set")).toEqual([{ mute: false, why: "freeze ended" }]);
    expect(after.host.argsOf("tray_state").at(-1)).toEqual({ frozen: false, muted: false });
    expect(keeper.text).toBeNull();
  });

  it("goes live and unmutes when the frozen look is gone from the reloaded list", async () => {
    const keeper = memoryKeeper();
    const before = await started({ looks: [look("a")], keeper });
    await before.frame.freeze(look("a"));
    before.frame.dispose();
    const after = await started({ looks: [look("b")], mic: mic(true), keeper });
    await after.frame.lookModel.load();
    await vi.advanceTimersByTimeAsync(0);
    expect(after.frame.state.frozen).toBeNull();
    expect(after.lines.some((l) => l.startsWith("live again (the look was deleted)"))).toBe(true);
    expect(after.host.argsOf("mic_set")).toEqual([{ mute: false, why: "freeze ended" }]);
  });

  it.each([
    ["a hidden start, then \"Turn camera on\"", true, (f: FrameController) => f.turnCameraOn(), true, "page reloaded: the webcam stays wanted"],
    ["a hidden start, then a class app asking", true, null, true, "page reloaded: the webcam stays wanted"],
    ["a usual start, then \"Turn camera off\"", false, (f: FrameController) => f.turnCameraOff(), false, 'page reloaded: the webcam stays off ("Turn camera off")'],
  ] as const)("keeps the webcam wish of %s", async (_name, background, act, wanted, line) => {
    const keeper = memoryKeeper();
    const before = await started({ keeper, background });
    if (act) act(before.frame);
    else before.host.fire("camera-demand", { watching: true });
    before.frame.dispose();
    const after = await started({ keeper, background });
    expect(after.frame.state.wanted).toBe(wanted);
    expect(after.webcam.calls.length > 0).toBe(wanted);
    expect(after.lines).toContain(line);
  });

  it("keeps nothing when the wish is back to the starting one", async () => {
    const keeper = memoryKeeper();
    const before = await started({ keeper, background: true });
    before.frame.turnCameraOn();
    before.frame.turnCameraOff();
    expect(keeper.text).toBeNull();
  });

  it("keeps the whole picture the class sees, a running stopwatch too, read back once", async () => {
    const sceneKeeper = memoryKeeper();
    const before = await started({ sceneKeeper });
    const clock = { ...before.frame.state.scene.clock, kind: "stopwatch" as const, runningSince: Date.now() - 5000 };
    before.frame.updateScene((s) => ({
      ...s,
      props: [{ id: "p1", src: "/props/moving/parrot-1.webp", x: 100, y: 80, scale: 1.5 }],
      effects: ["snow"],
      clock,
    }));
    before.frame.addStroke({ points: [{ x: 1, y: 2 }, { x: 30, y: 40 }], color: "#ef4444", width: 3 });
    const seen = before.frame.state.scene;
    before.frame.keepScene();
    before.frame.dispose();

    const after = await started({ sceneKeeper, values: Object.fromEntries(before.values) });
    expect(after.frame.state.scene).toEqual(seen);
    expect(after.lines).toContain("page reloaded: the picture stays as the class saw it (1 props, 1 drawings, 1 effects)");
    after.frame.dispose();

    // Another reload starts from the stored scene: no props, drawings, effects, nor a running clock.
    const later = await started({ sceneKeeper, values: Object.fromEntries(after.values) });
    expect(later.frame.state.scene).toMatchObject({ props: [], paths: [], effects: [], clock: { kind: "stopwatch", runningSince: null } });
  });

  it("keeps a pause: the webcam stays off", async () => {
    const keeper = memoryKeeper();
    const before = await started({ keeper });
    before.frame.togglePause();
    before.frame.dispose();
    const after = await started({ keeper });
    expect(after.frame.state.paused).toBe(true);
    expect(after.webcam.calls).toEqual([]);
    expect(after.lines).toContain("page reloaded: still paused");
  });

  it("tells a tray left showing another state what the page knows, even when the microphone cannot be asked", async () => {
    const quiet = await started({ keeper: memoryKeeper() });
    expect(quiet.host.argsOf("tray_state")).toEqual([{ frozen: false, muted: false }]);
    const failing = await started({
      mic: () => {
        throw new Error("no audio endpoints");
      },
    });
    expect(failing.host.argsOf("tray_state")).toEqual([{ frozen: false, muted: false }]);
  });
});

describe("the microphone", () => {
  it.each([
    ["no microphone on", { available: 0 }, "No microphone is switched on in Windows."],
    ["already muted", { available: 2 }, "Your microphone is already muted in Windows."],
  ])("explains a mute that did not take (%s)", async (_n, extra, note) => {
    const { frame, host } = await started();
    host.on("mic_set", mic(false, extra));
    await frame.toggleMute();
    expect(frame.state.micNote).toBe(note);
  });

  it("a freeze whose mute did not take explains it like the Mute button, and going live unmutes nothing", async () => {
    const { frame, host } = await started({ looks: [look("a")] });
    host.on("mic_set", mic(false, { available: 0 }));
    await frame.freeze(look("a"));
    expect(frame.state.micNote).toBe("No microphone is switched on in Windows.");
    expect(frame.state.frozen?.mutedMic).toBe(false);
    await frame.goLive("Resume");
    expect(host.argsOf("mic_set")).toEqual([{ mute: true, why: "freeze" }]);
  });

  it("tells the teacher to mute in the class app when muting fails", async () => {
    const { frame, host, lines } = await started();
    host.on("mic_set", () => {
      throw new Error("no audio endpoints");
    });
    await frame.toggleMute();
    expect(frame.state.micNote).toBe(
      "Your microphone could not be muted. Use the mute button in your class app now. (no audio endpoints)",
    );
    expect(lines.at(-1)).toBe("mute failed: no audio endpoints");
  });

  it("logs microphones muted elsewhere and follows the mic-changed event", async () => {
    const { frame, host, lines } = await started();
    host.fire("mic-changed", mic(false, { others: [{ id: "x", name: "Webcam mic" }] }));
    expect(lines.at(-1)).toBe("microphone muted in Windows, shown in the app: Webcam mic");
    expect(frame.stallInfo()).toBe("power throttling: unknown; microphones: Headset (m1)");
  });
});

describe("window commands", () => {
  it("stores keep-on-top and flushes the settings before a restart", async () => {
    const { frame, host, values } = await started();
    host.on("restart_app", null);
    frame.setKeepOnTop(true);
    expect(values.get("qvcam.onTop")).toBe("true");
    await frame.restart();
    expect(host.calls.map((c) => c.command).filter((c) => ["set_keep_on_top", "restart_app"].includes(c))).toEqual([
      "set_keep_on_top",
      "set_keep_on_top",
      "restart_app",
    ]);
  });
});

describe("the scene record", () => {
  it("loads checked from the settings and stores once, 400 ms after the last of quick changes", async () => {
    const { frame, values, sets } = setup({ values: { "qvcam.scene.v1": JSON.stringify({ crop: "circle", zoom: "x" }) } });
    expect([frame.state.scene.crop, frame.state.scene.zoom]).toEqual(["circle", 1]);
    for (let i = 0; i < 5; i++) {
      frame.updateScene((sc) => ({ ...sc, panX: i / 10 }));
      await vi.advanceTimersByTimeAsync(100);
    }
    expect(sets).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(sets).toEqual(["qvcam.scene.v1"]);
    expect(JSON.parse(values.get("qvcam.scene.v1")!).panX).toBe(0.4);
    frame.updateScene((sc) => sc);
    await vi.advanceTimersByTimeAsync(500);
    expect(sets).toHaveLength(1);
  });

  it.each([
    ["the page's end", (_frame: FrameController, store: SettingsStore) => store.flush()],
    ["a quit", (frame: FrameController) => frame.quit()],
    ["a restart", (frame: FrameController) => frame.restart()],
  ])("a banner typed just before %s reaches the saved settings whole", async (_what, end) => {
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on("settings_save", null).on("quit_app", null).on("restart_app", null);
    const store = new SettingsStore(host, { values: () => ({}), looks: async () => [] }, globalThis as never, () => {});
    await store.start();
    const { frame } = setup({ settings: store, host });
    for (const text of ["H", "Hi", "Hi c", "Hi class"]) {
      frame.updateScene((sc) => ({ ...sc, banner: { ...sc.banner, enabled: true, text } }));
      await vi.advanceTimersByTimeAsync(100);
    }
    await end(frame, store);
    const saves = host.argsOf("settings_save") as { values: Record<string, string> }[];
    expect(saves.length).toBeGreaterThan(0);
    expect(JSON.parse(saves.at(-1)!.values["qvcam.scene.v1"]).banner.text).toBe("Hi class");
    // Saved before the program is asked to end.
    const commands = host.calls.map((c) => c.command);
    const ending = commands.findIndex((c) => c === "quit_app" || c === "restart_app");
    if (ending >= 0) expect(commands.slice(0, ending)).toContain("settings_save");
  });

  it.each([
    ["quit_app", (frame: FrameController) => frame.quit()],
    ["restart_app", (frame: FrameController) => frame.restart()],
  ])("a save that never answers does not keep %s from being asked", async (command, end) => {
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on(command, null);
    const store = new SettingsStore(host, { values: () => ({}), looks: async () => [] }, globalThis as never, () => {});
    await store.start();
    host.on("settings_save", () => new Promise(() => {}));
    const { frame } = setup({ settings: store, host });
    frame.updateScene((sc) => ({ ...sc, banner: { ...sc.banner, enabled: true, text: "Hi" } }));
    const ended = end(frame);
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.calls.map((c) => c.command)).not.toContain(command);
    await vi.advanceTimersByTimeAsync(5000);
    await ended;
    expect(host.calls.map((c) => c.command)).toContain(command);
  });

  it("stores a pending change when the page goes away", () => {
    const { frame, sets } = setup();
    frame.updateScene((sc) => ({ ...sc, mirror: true }));
    frame.dispose();
    expect(sets).toEqual(["qvcam.scene.v1"]);
  });
});

describe("the stage's share of the frame", () => {
  it("shows the whole webcam picture while cropping, and Done makes the rectangle the crop box", async () => {
    const { frame } = await started({ values: { "qvcam.scene.v1": JSON.stringify({ zoom: 2, panX: 0.5, mirror: true }) } });
    frame.setStageMode("crop");
    expect(frame.state.crop.rect).toEqual({ x: 192, y: 108, w: 896, h: 504 });
    expect(frame.loopInputs().scene).toMatchObject({ cropBox: null, zoom: 1, panX: 0, panY: 0, mirror: true });
    frame.setCrop({ rect: { x: 0, y: 0, w: 640, h: 360 }, keep169: true });
    frame.cropDone();
    // Mirrored: the left half of the picture is the right half of the webcam.
    expect(frame.state.scene).toMatchObject({ cropBox: { x: 0.5, y: 0, w: 0.5, h: 0.5 }, zoom: 1, panX: 0 });
    expect([frame.state.stageMode, frame.state.crop.rect]).toEqual(["move", null]);
  });

  it("crops over the webcam picture the loop last drew: a 4:3 one reaches past the stage's top and bottom", async () => {
    const { frame, pipeline } = await started();
    pipeline.webcamSize = { width: 640, height: 480 };
    frame.setStageMode("crop");
    frame.setCrop({ rect: { x: 0, y: 0, w: 1280, h: 360 }, keep169: false });
    frame.cropDone();
    // the stage's top half is the webcam's rows 60 to 240 of 480
    expect(frame.state.scene.cropBox).toEqual({ x: 0, y: 0.125, w: 1, h: 0.375 });
    frame.setStageMode("crop");
    expect(frame.state.crop.rect).toEqual({ x: 0, y: 0, w: 1280, h: 360 });
  });

  it("warms the face model once per page with a small detection when the rewards menu opens", async () => {
    const { frame, pipeline } = await started();
    frame.warmForRewards();
    frame.warmForRewards();
    expect(pipeline.warms).toEqual([64]);
  });

  it("picks the key colour from the loop's colour canvas", async () => {
    const { frame } = await started();
    frame.setStageMode("pick");
    frame.pickKey(100, 100);
    expect(frame.state.scene).toMatchObject({ chromaColor: { r: 10, g: 200, b: 60 }, hslSatMax: 100 });
    expect(frame.state.stageMode).toBe("move");
    const before = frame.state.scene;
    frame.pickKey(900, 600); // nothing there yet
    expect(frame.state.scene).toBe(before);
  });

  it("keeps drawings for undo and remembers the size of face-worn pictures", async () => {
    const { frame, values } = await started();
    const line = { points: [{ x: 0, y: 0 }, { x: 50, y: 0 }], color: "#000", width: 6, kind: "line" as const };
    frame.addStroke(line);
    frame.addStroke({ ...line, color: "#fff" });
    frame.undoDrawing();
    expect(frame.state.scene.paths).toEqual([line]);
    frame.updateScene((s) => ({ ...s, props: [{ id: "a", src: "/props/hat.png", x: 1, y: 1, scale: 2.8, fit: 1.4, faceTrack: true }] }));
    expect(JSON.parse(values.get("qvcam.faceZoom")!)).toEqual({ "/props/hat.png": 2 });
  });

  it("adds an undo step for an eraser gesture only when it erased something, and one for the whole gesture", async () => {
    const { frame } = await started();
    const a = { points: [{ x: 0, y: 0 }, { x: 50, y: 0 }], color: "#000", width: 6, kind: "line" as const };
    const b = { ...a, points: [{ x: 0, y: 300 }, { x: 50, y: 300 }] };
    frame.addStroke(a);
    frame.addStroke(b);
    const steps = frame.undo.size;
    const missed = { before: frame.state.scene.paths };
    frame.eraseAt({ x: 600, y: 600 }, 20, missed);
    expect(frame.undo.size).toBe(steps);
    const gesture = { before: frame.state.scene.paths };
    frame.eraseAt({ x: 25, y: 0 }, 20, gesture);
    frame.eraseAt({ x: 25, y: 300 }, 20, gesture);
    expect(frame.state.scene.paths).toEqual([]);
    expect(frame.undo.size).toBe(steps + 1);
    frame.undoDrawing();
    expect(frame.state.scene.paths).toEqual([a, b]);
  });

  it("erases what a quick sweep crossed between two pointer events", async () => {
    const { frame } = await started();
    const across = { points: [{ x: 0, y: 200 }, { x: 600, y: 200 }], color: "#000", width: 2, kind: "line" as const };
    const aside = { ...across, points: [{ x: 0, y: 600 }, { x: 600, y: 600 }] };
    frame.addStroke(across);
    frame.addStroke(aside);
    const gesture = { before: frame.state.scene.paths };
    frame.eraseAt({ x: 300, y: 0 }, 20, gesture);
    frame.eraseAt({ x: 300, y: 400 }, 20, gesture);
    expect(frame.state.scene.paths).toEqual([aside]);
  });

  it("stores the pause-screen choice and shows it while paused", async () => {
    const { frame, values } = await started();
    expect(frame.loopInputs().pauseScreen).toBeNull();
    frame.setPauseChoice({ kind: "backdrop", backdrop: { kind: "scene", id: "whiteboard" }, caption: false });
    expect(JSON.parse(values.get("qvcam.pauseScreen.v1")!)).toMatchObject({ kind: "backdrop", caption: false });
    expect(frame.loopInputs().pauseScreen).toEqual({ kind: "scene", id: "whiteboard", caption: false });
  });
});

describe("the side panel's tools", () => {
  it.each([
    ["draw", "draw"],
    ["banner", "move"],
    ["greenscreen", "move"],
  ] as const)("opening %s sets the stage mode %s", async (tool, mode) => {
    const { frame } = await started();
    frame.setStageMode("pick");
    frame.openTool(tool);
    expect(frame.state.tool).toBe(tool);
    expect(frame.state.stageMode).toBe(mode);
  });

  it("Clear all keeps the drawing for Undo; Clear Props empties props and effects", async () => {
    const { frame } = await started();
    frame.addStroke({ points: [{ x: 1, y: 1 }, { x: 9, y: 9 }], color: "#ef4444", width: 6 });
    frame.updateScene((s) => ({ ...s, props: [{ id: "p", src: "/a.png", x: 1, y: 1, scale: 1 }], effects: ["snow"] }));
    frame.clearDrawing();
    expect(frame.state.scene.paths).toEqual([]);
    frame.undoDrawing();
    expect(frame.state.scene.paths).toHaveLength(1);
    frame.props.clearProps();
    expect(frame.state.scene).toMatchObject({ props: [], effects: [] });
  });
});

describe("the mini bar's bridge", () => {
  const barStates = (host: FakeHost) => host.emitted.filter((e) => e.event === "bar-state");

  it("sends the state to the bar only when what it shows changes, and again on hello", async () => {
    const { frame, host } = await started({ looks: [look("a")] });
    await vi.advanceTimersByTimeAsync(0);
    const first = barStates(host);
    expect(first.at(-1)).toMatchObject({ target: "bar", payload: { frozen: null, paused: false, props: 0, looks: [{ id: "a", name: "Look a" }] } });
    const count = first.length;
    frame.setStageMode("draw");
    frame.updateScene((s) => ({ ...s, mirror: true }));
    expect(barStates(host)).toHaveLength(count);
    frame.togglePause();
    expect(barStates(host)).toHaveLength(count + 1);
    host.fire("bar-hello");
    expect(barStates(host)).toHaveLength(count + 2);
    expect(barStates(host).at(-1)!.payload).toMatchObject({ paused: true });
  });

  it("acts on the bar's buttons as on its own", async () => {
    const { frame, host, lines } = await started({ looks: [look("a")] });
    await vi.advanceTimersByTimeAsync(0);
    host.fire("bar-action", { kind: "look", id: "a" });
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen?.id).toBe("a");
    // Be right back while frozen goes live first and ends paused
    host.fire("bar-action", { kind: "pause" });
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen).toBeNull();
    expect(frame.state.paused).toBe(true);
    host.fire("bar-action", { kind: "live" });
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.paused).toBe(false);
    frame.updateScene((s) => ({ ...s, props: [{ id: "p", src: "/a.png", x: 1, y: 1, scale: 1 }], effects: ["snow", "rain"] }));
    host.fire("bar-action", { kind: "clear-props" });
    expect(frame.state.scene.props).toEqual([]);
    expect(lines).toEqual(
      expect.arrayContaining(['mini bar: look "Look a"', "mini bar: Pause", "live again (mini bar Pause) after 0.0 s frozen", "mini bar: Live", "mini bar: Remove all props (1, distortions 2)"]),
    );
  });

  it("Be right back while frozen hides the teacher before the microphone answers", async () => {
    const { frame, host, lines, webcam } = await started({ looks: [look("a")] });
    await vi.advanceTimersByTimeAsync(0);
    host.fire("bar-action", { kind: "look", id: "a" });
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state.frozen?.id).toBe("a");
    // The unmute that going live asks for takes its time.
    let answer: (m: MicState) => void = () => {};
    host.on("mic_set", () => new Promise<MicState>((r) => (answer = r)));
    host.fire("bar-action", { kind: "pause" });
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.argsOf("mic_set").at(-1)).toEqual({ mute: false, why: "freeze ended" });
    const inputs = frame.loopInputs();
    expect([inputs.frozen, inputs.paused]).toEqual([null, true]);
    expect(webcam.calls.at(-1)).toBe("stop");
    expect(lines.slice(-3)).toEqual(["live again (mini bar Pause) after 0.0 s frozen", 'Pause pressed: class sees "Be right back"', "webcam off: paused by the teacher"]);
    answer(mic(false));
    await vi.advanceTimersByTimeAsync(0);
    expect([frame.state.frozen, frame.state.paused, frame.state.mic.muted]).toEqual([null, true, false]);
  });

  it.each([
    ["an unknown kind", { kind: "dance" }],
    ["a look that is not in the list", { kind: "look", id: "gone" }],
    ["no payload", undefined],
    ["a look without its id", { kind: "look" }],
  ])("changes nothing for %s", async (_n, payload) => {
    const { frame, host, lines } = await started({ looks: [look("a")] });
    await vi.advanceTimersByTimeAsync(0);
    const before = frame.state;
    const logged = lines.length;
    expect(() => host.fire("bar-action", payload)).not.toThrow();
    await vi.advanceTimersByTimeAsync(0);
    expect(frame.state).toBe(before);
    expect(lines.length).toBe(logged);
  });
});

describe("stamping from a tile", () => {
  it("places the measured prop, turns the pen off and puts the item first among the recent ones", async () => {
    const { frame, values } = await started({ values: { "qvcam.recentProps": JSON.stringify(["a", "b", "star"]) } });
    frame.props.measure = async () => ({ natural: [144, 144], bounds: null });
    frame.setStageMode("draw");
    await frame.props.stamp({ id: "star", name: "star", path: "/props/star.png" }, undefined, true);
    expect(frame.state.stageMode).toBe("move");
    // a 144-pixel square at 40 % of the width, 30 % of the height: the height rule wins (216 / 144)
    expect(frame.state.scene.props[0]).toMatchObject({ src: "/props/star.png", x: 1280 * 0.27, y: 720 * 0.52, scale: 1.5 });
    expect(JSON.parse(values.get("qvcam.recentProps")!)).toEqual(["star", "a", "b"]);
  });

  it("sizes the genie lamp by its frame 7, where the genie is out", async () => {
    const { frame } = await started();
    const asked: string[] = [];
    frame.props.measure = async (src) => (asked.push(src), { natural: [400, 400], bounds: null });
    await frame.props.dropProp("moving:genie lamp", { x: 640, y: 360 });
    expect(asked).toEqual(["/props/moving/genie%20lamp-7.webp"]);
    expect(frame.state.scene.props.map((p) => p.src)).toEqual(["/props/moving/genie%20lamp-1.webp"]);
  });
});

describe("a mask moved on the face", () => {
  it("remembers the mask's new offset for its picture", async () => {
    const { frame, values } = await started();
    frame.updateScene((s) => ({ ...s, props: [{ id: "m", src: "/props/mask.png", x: 640, y: 252, scale: 2, faceTrack: true, faceOffsetY: 0.1, maskDy: 0.2 }] }));
    frame.props.movedWorn("m", 0.3);
    expect(frame.state.scene.props[0]).toMatchObject({ faceOffsetY: 0.3, maskDy: 0.4 });
    expect(JSON.parse(values.get("qvcam.maskDy")!)).toEqual({ "/props/mask.png": 0.4 });
  });
});

describe("drops on the stage", () => {
  const file = (name: string, type: string, size = 8) => new File([new Uint8Array(size)], name, { type });
  // Pictures as the browser would decode them: a size per file name, none for a file that is no picture.
  const sizes: Record<string, [number, number]> = { "red one.png": [100, 100], "photo.jfif": [2048, 1536], "blue.png": [100, 100], "a.png": [10, 10] };
  const imaging: Imaging = {
    decode: async (f) => {
      const size = sizes[(f as File).name];
      return size ? { width: size[0], height: size[1], source: {} as CanvasImageSource } : null;
    },
    encode: async (_s, width, height, type) => new Blob([`${width}x${height}`], { type }),
  };

  /** A frame whose library saves into a folder listing of its own. */
  function withLibrary(listing: Record<string, unknown> = {}, pictures: Imaging = imaging) {
    const made = setup();
    const saved: { folder: string; name: string; bytes: Blob }[] = [];
    let failure: string | null = null;
    Object.assign(made.host, {
      invokeRaw: async (c: string, bytes: Blob, h: Record<string, string>) => {
        if (failure) throw new Error(failure);
        saved.push({ folder: h["x-folder"], name: h["x-name"], bytes });
        return made.host.shaped(c, `${h["x-folder"]}/${h["x-name"]}`);
      },
    });
    made.host.usual("library_mark");
    made.host.on("library_list", () => ({
      root: "R",
      props: [{ dir: "Other", files: saved.map((f) => ({ name: f.name, added: 0 })) }],
      backgrounds: [],
      packs: [],
      ...listing,
    }));
    const library = new LibraryModel({
      host: made.host,
      settings: { get: (k) => made.values.get(k), set: (k, v) => void made.values.set(k, v) },
      catalogue: builtInCatalogue,
      rules: made.frame.props.propRules,
      imaging: pictures,
    });
    made.frame.props.library = library;
    return { ...made, saved, library, fail: (text: string | null) => (failure = text) };
  }

  it("stores the usable pictures as the library adds props, shrunk, and puts each at its point", async () => {
    const { frame, saved } = withLibrary();
    frame.props.measure = async () => ({ natural: [100, 100], bounds: null });
    const answer = await frame.props.dropFiles(
      [file("red one.png", "image/png"), file("moving.gif", "image/gif"), file("photo.jfif", "")],
      (i, n) => ({ x: [[640], [601.6, 678.4]][n - 1][i], y: 370.8 }),
    );
    expect(answer).toBe("2 pictures added. 1 left out. “moving.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    // The PNG small enough stays as it came; the JPEG with the jfif ending becomes a PNG at most 1,024 pixels wide.
    expect(saved.map((f) => [f.folder, f.name, f.bytes.type])).toEqual([
      ["Props/Other", "red one.png", "image/png"],
      ["Props/Other", "photo.png", "image/png"],
    ]);
    expect(await saved[1].bytes.text()).toBe("1024x768");
    const props = frame.state.scene.props;
    expect(props.map((p) => [p.src, Math.round(p.x * 10) / 10, Math.round(p.y * 10) / 10])).toEqual([
      ["http://qvfile.localhost/Props/Other/red%20one.png", 601.6, 370.8],
      ["http://qvfile.localhost/Props/Other/photo.png", 678.4, 370.8],
    ]);
    expect(new Set(props.map((p) => p.id)).size).toBe(2);
    expect(frame.state.stageMode).toBe("move");
  });

  it("says a dropped picture was added when the library left the others out, each with its own words", async () => {
    const tooLong = tooBigPicture(20000, 4);
    const { frame, saved } = withLibrary({}, {
      decode: async (f, longest) => {
        if ((f as File).name.startsWith("strip")) throw new PictureFailure("too big", tooLong);
        return imaging.decode(f, longest);
      },
      encode: imaging.encode,
    });
    frame.props.measure = async () => ({ natural: [100, 100], bounds: null });
    const answer = await frame.props.dropFiles(
      [file("red one.png", "image/png"), file("strip a.png", "image/png"), file("moving.gif", "image/gif"), file("strip b.png", "image/png")],
      () => ({ x: 640, y: 360 }),
    );
    expect(answer).toBe(
      `1 picture added. 3 left out. “moving.gif” is not a picture we can use. Please use a PNG, JPG or WebP picture. “strip a.png”: ${tooLong} “strip b.png”: ${tooLong}`,
    );
    expect(saved.map((f) => f.name)).toEqual(["red one.png"]);
    expect(frame.state.scene.props).toHaveLength(1);
  });

  it("refuses a file that is no picture with the library's text, and names a file the library could not save", async () => {
    const { frame, saved, fail } = withLibrary();
    const place = () => ({ x: 1, y: 1 });
    expect(await frame.props.dropFiles([], place)).toMatch(/^Nothing was dropped/);
    expect(await frame.props.dropFiles([file("empty.png", "image/png", 0)], place)).toBe(
      "1 file was left out (not a PNG, JPG or WebP picture, or too big).",
    );
    expect(await frame.props.dropFiles([file("words.png", "image/png")], place)).toBe(
      "“words.png” is not a picture we can use. Please use a PNG, JPG or WebP picture.",
    );
    expect(saved).toEqual([]);
    fail("the disk is full");
    expect(await frame.props.dropFiles([file("a.png", "image/png")], place)).toBe("Could not add “a.png”: the disk is full");
    expect(frame.state.scene.props).toEqual([]);
  });

  it("stamps a dropped catalogue or pack tile at the drop point; an unknown id does nothing", async () => {
    const { frame, library } = withLibrary({
      packs: [{ dir: "hats-1", manifest: { name: "Party Things", type: "props", items: [{ file: "cone.png", name: "Cone" }] } }],
    });
    await library.refresh();
    frame.props.measure = async () => null;
    await frame.props.dropProp("nobody's prop", { x: 900, y: 200 });
    expect(frame.state.scene.props).toEqual([]);
    await frame.props.dropProp("official:animals zoo/alligator.png", { x: 900, y: 200 });
    await frame.props.dropProp("pack:hats-1:0", { x: 300, y: 400 });
    expect(frame.state.scene.props.map((p) => [p.src, p.x, p.y])).toEqual([
      ["/props/official/animals%20zoo/alligator.png", 900, 200],
      ["http://qvfile.localhost/Packs/hats-1/cone.png", 300, 400],
    ]);
  });
});

describe("a worn library picture moved on the face", () => {
  it("keeps its offset with the file, and the next start puts it on there", async () => {
    const { frame, host, values } = setup();
    host.on("library_list", { root: "R", props: [{ dir: "Hats", files: [{ name: "top hat.png", added: 0 }] }], backgrounds: [], packs: [] });
    const model = () =>
      new LibraryModel({ host, settings: { get: (k) => values.get(k), set: (k, v) => void values.set(k, v) }, catalogue: builtInCatalogue, rules: frame.props.propRules });
    frame.props.library = model();
    await frame.props.library.refresh();
    const id = "file:Props/Hats/top hat.png";
    await frame.props.stamp(frame.props.itemById(id)!);
    const worn = frame.state.scene.props[0];
    expect(worn.faceTrack).toBeTruthy();
    frame.props.movedWorn(worn.id, -0.35);
    expect(JSON.parse(values.get("qvcam.library.v1")!).files).toEqual({ "Props/Hats/top hat.png": { faceTrack: true, faceOffsetY: -0.35 } });

    // After a restart: a new library from the stored view state.
    frame.props.clearProps();
    frame.props.library = model();
    await frame.props.library.refresh();
    await frame.props.stamp(frame.props.itemById(id)!);
    expect(frame.state.scene.props[0]).toMatchObject({ src: "http://qvfile.localhost/Props/Hats/top%20hat.png", faceOffsetY: -0.35 });
  });
});

describe("what the main window watches", () => {
  const stats = (fps: number, cutQuality: string | null = "lightest"): Stats => ({
    fps,
    sentFps: fps,
    drawMs: 5,
    cutOutMs: 20,
    convertMs: 1,
    sendMs: 1,
    cutQuality,
    cutEngine: "Built-in",
    cutEngineNote: null,
    cutEngineRestart: null,
  });

  it("shows the slow computer note after five slow readings in a row, once, and turns removal off from it", async () => {
    const { frame, lines, reading } = await started();
    const say = (s: Stats | null) => reading.onStats!(s);
    for (const s of [stats(12), stats(12), stats(12), stats(12), stats(25), null, stats(12), stats(12), stats(12), stats(12)]) say(s);
    expect(frame.state.slowNote).toBe("hidden");
    // Another level, or a null reading (no webcam), breaks the row too; the fifth in a row shows it.
    say(stats(12, "fast"));
    for (let i = 0; i < 4; i++) say(stats(12.4));
    expect(frame.state.slowNote).toBe("hidden");
    say(stats(12.4));
    expect(frame.state.slowNote).toBe("shown");
    expect(lines.filter((l) => l.startsWith("very slow PC"))).toEqual(["very slow PC: 12 pictures a second at the lightest cut-out; suggested Off or a green screen"]);
    frame.slowNoteRemovalOff();
    expect([frame.state.slowNote, frame.state.scene.remove]).toEqual(["dismissed", "off"]);
    expect(lines).toContain("very slow PC note: turned Remove my room off");
    // Dismissed for the page's life.
    frame.updateScene((s) => ({ ...s, remove: "auto" }));
    for (let i = 0; i < 10; i++) say(stats(10));
    expect(frame.state.slowNote).toBe("dismissed");
    expect(lines.filter((l) => l.startsWith("very slow PC:"))).toHaveLength(1);
  });

  it("counts no slow reading while room removal is not Automatic", async () => {
    const { frame, reading } = await started();
    frame.updateScene((s) => ({ ...s, remove: "green" }));
    for (let i = 0; i < 10; i++) reading.onStats!(stats(8));
    expect(frame.state.slowNote).toBe("hidden");
    frame.slowNoteKeep();
    expect(frame.state.slowNote).toBe("dismissed");
  });

  it("logs the picture 600 ms after its description last changed, and not for other edits", async () => {
    const { frame, lines } = await started();
    const now = () => lines.filter((l) => l.startsWith("picture now"));
    frame.updateScene((s) => ({ ...s, remove: "green" }));
    await vi.advanceTimersByTimeAsync(300);
    frame.updateScene((s) => ({ ...s, chromaMode: "hsl" }));
    await vi.advanceTimersByTimeAsync(599);
    expect(now()).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(now()).toEqual(["picture now: room removal green, behind: blur, HSL hue 142 range 70 saturation 30-100 lightness 12-85, zoom 1"]);
    // A drawing is no part of the description.
    frame.addStroke({ points: [{ x: 1, y: 1 }], color: "#000", width: 3 });
    frame.updateScene((s) => ({ ...s, backdrop: { kind: "picture", src: "data:image/png;base64,AAAA" }, remove: "auto", bgZoom: 1.5 }));
    await vi.advanceTimersByTimeAsync(600);
    expect(now().slice(1)).toEqual(["picture now: room removal auto, behind: picture data (26 chars), zoom 1.5"]);
    // A slider that moves and comes back before the pause tells nothing new.
    frame.updateScene((s) => ({ ...s, bgZoom: 2 }));
    await vi.advanceTimersByTimeAsync(300);
    frame.updateScene((s) => ({ ...s, bgZoom: 1.5 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(now()).toHaveLength(2);
  });

  it("warms the face, then the shoulders, 90 s after the start when a look holds worn props", async () => {
    const worn: Scene = { ...startScene(), props: [{ id: "h", src: "/props/hat.webp", x: 0, y: 0, scale: 1, faceTrack: true }, { id: "w", src: "/props/wings.webp", x: 0, y: 0, scale: 1, shoulder: "back" }] };
    const { frame, pipeline, lines } = await started({ looks: [{ ...look("1"), settings: worn }] });
    await vi.advanceTimersByTimeAsync(89_000);
    expect(pipeline.warms).toEqual([]);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(pipeline.warms).toEqual([undefined]);
    expect(lines).toContain("face tracking warmed up in advance (first reading 12 ms)");
    await vi.advanceTimersByTimeAsync(1_999);
    expect(pipeline.poseWarms).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pipeline.poseWarms).toBe(1);
    expect(lines).toContain("shoulder tracking could not be warmed up");
    // Never again, not even for new needs.
    frame.updateScene((s) => ({ ...s, props: [{ id: "p", src: "/props/parrot.webp", x: 0, y: 0, scale: 1, shoulder: "right" }] }));
    await vi.advanceTimersByTimeAsync(200_000);
    expect([pipeline.warms.length, pipeline.poseWarms]).toEqual([1, 1]);
  });

  it("warms at once when a worn prop comes after the 90 s, and not at all without one", async () => {
    const { frame, pipeline } = await started();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(pipeline.warms).toEqual([]);
    frame.updateScene((s) => ({ ...s, props: [{ id: "p", src: "/props/parrot.webp", x: 0, y: 0, scale: 1, shoulder: "right" }] }));
    await vi.advanceTimersByTimeAsync(0);
    expect([pipeline.warms.length, pipeline.poseWarms]).toEqual([0, 1]);
  });

  it("needs that come later wait only for the rest of the 90 s; a page closed in the pause warms no shoulders", async () => {
    const { frame, pipeline } = await started();
    await vi.advanceTimersByTimeAsync(60_000);
    const hat = { id: "h", src: "/props/hat.webp", x: 0, y: 0, scale: 1, faceTrack: true };
    frame.updateScene((s) => ({ ...s, props: [hat, { ...hat, id: "w", faceTrack: undefined, shoulder: "back" }] }));
    await vi.advanceTimersByTimeAsync(29_999);
    expect(pipeline.warms).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(pipeline.warms).toEqual([undefined]);
    frame.dispose();
    await vi.advanceTimersByTimeAsync(5_000);
    expect(pipeline.poseWarms).toBe(0);
  });

  it("a worn prop put on and taken off before the moment warms nothing", async () => {
    const { frame, pipeline } = await started();
    const hat = { id: "h", src: "/props/hat.webp", x: 0, y: 0, scale: 1, faceTrack: true };
    await vi.advanceTimersByTimeAsync(30_000);
    frame.updateScene((s) => ({ ...s, props: [hat] }));
    frame.updateScene((s) => ({ ...s, props: [] }));
    await vi.advanceTimersByTimeAsync(100_000);
    expect(pipeline.warms).toEqual([]);
  });
});

describe("the teacher's work a reload must not cut", () => {
  it("counts a stroke from its first point to its end, and a scene change until it is handed to the settings", async () => {
    const work = new WorkInFlight();
    const { frame, sets } = await started({ work });
    const stroke = { points: [{ x: 1, y: 2 }], color: "#ef4444", width: 3, tool: "pen" } as unknown as Parameters<FrameController["setLivePath"]>[0];
    frame.setLivePath(stroke);
    frame.setLivePath(stroke);
    expect(work.running()).toEqual(["drawing"]);
    frame.setLivePath(null);
    expect(work.running()).toEqual([]);

    frame.updateScene((s) => ({ ...s, zoom: 1.5 }));
    expect(work.running()).toEqual(["scene save"]);
    await vi.advanceTimersByTimeAsync(400);
    expect(sets).toContain("qvcam.scene.v1");
    expect(work.running()).toEqual([]);
  });
});
