import { describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import {
  WEBCAM_STOPPED,
  WebcamSource,
  WebcamSwitches,
  afterWebcamOpened,
  chooseWebcam,
  failureText,
  nameForm,
  type MediaDevicesLike,
} from "./webcam";

const cam = (deviceId: string, label: string) => ({ deviceId, label });

describe("choosing a webcam", () => {
  const logi = cam("a", "Logitech C920 (046d:082d)");
  const obs = cam("o", "OBS Virtual Camera");
  const many = cam("m", "ManyCam Video Source");
  it.each([
    ["the saved id", [obs, logi], "a", "x", "a", "saved"],
    ["the saved name when the id changed", [obs, cam("b", "Logitech C920")], "gone", "Logitech C920", "b", "name"],
    ["the name without a different USB id", [cam("c", "Logitech C920 ( 046d:0999 )")], "gone", logi.label, "c", "name"],
    ["the first real webcam", [obs, many, logi], null, null, "a", "real"],
    ["a real webcam over a stale saved choice", [obs, logi], "gone", "Other Cam", "a", "real"],
    ["any webcam when all are virtual and nothing is saved", [many, obs], null, null, "m", "any"],
    ["nothing when all are virtual and a choice is saved", [many, obs], "gone", "Logitech", null, null],
    ["nothing from an empty list", [], null, null, null, null],
  ])("%s", (_name, devices, savedId, savedName, id, rule) => {
    const choice = chooseWebcam(devices, savedId, savedName);
    expect(choice ? [choice.device.deviceId, choice.rule] : [null, null]).toEqual([id, rule]);
  });

  it.each([
    ["OBS Virtual Camera", true],
    ["Brindlemoss Cam", true],
    ["Snap Camera", true],
    ["Unity Video Capture", true],
    ["XSplit VCam", true],
    ["Jobs camera", false], // "obs" only as a word
    ["HD Pro Webcam C920", false],
  ])("%s counts as virtual: %s", (label, virtual) => {
    expect(chooseWebcam([cam("x", label)], "saved", null) === null).toBe(virtual);
  });

  it("compares names without the bracketed USB id, case or blanks", () => {
    expect(nameForm("  HD Webcam (0c45:6366) ")).toBe("hd webcam");
    expect(nameForm("HD Webcam (front)")).toBe("hd webcam (front)");
  });
});

describe("failure texts", () => {
  it.each([
    ["NotAllowedError", "Windows is blocking the webcam."],
    ["SecurityError", "Windows is blocking the webcam."],
    ["NotFoundError", "No webcam was found."],
    ["DevicesNotFoundError", "No webcam was found."],
    ["NotReadableError", "Another app is using your webcam."],
    ["TrackStartError", "Another app is using your webcam."],
    ["OverconstrainedError", "Your webcam could not start at this quality."],
  ])("%s", (name, start) => {
    expect(failureText({ name, message: "x" }).startsWith(start)).toBe(true);
  });
  it("uses the message of any other failure, else a plain sentence", () => {
    expect(failureText({ name: "AbortError", message: "Timeout starting video source" })).toBe(
      "Timeout starting video source",
    );
    expect(failureText({ name: "AbortError" })).toBe("The camera could not be started.");
  });
});

/** Media devices with a fixed set of cameras; opening answers a stream for the device asked. */
class FakeMedia implements MediaDevicesLike {
  opened: string[] = [];
  stopped: string[] = [];
  fail = new Map<string, string>();
  tracks: FakeTrack[] = [];
  constructor(public cams: { deviceId: string; label: string }[]) {}
  async enumerateDevices() {
    return this.cams.map((c) => ({ ...c, kind: "videoinput", groupId: "", toJSON() {} }) as MediaDeviceInfo);
  }
  async getUserMedia(c: MediaStreamConstraints) {
    const v = c.video as MediaTrackConstraints | true;
    const id = v === true ? undefined : (v.deviceId as { exact?: string; ideal?: string } | undefined);
    const exact = id?.exact;
    const device = exact ? this.cams.find((d) => d.deviceId === exact) : (this.cams.find((d) => d.deviceId === id?.ideal) ?? this.cams[0]);
    const failure = this.fail.get(device?.deviceId ?? "") ?? (device ? undefined : "NotFoundError");
    if (failure) throw Object.assign(new Error(failure), { name: failure });
    this.opened.push(device!.deviceId);
    const track = new FakeTrack(device!, this);
    this.tracks.push(track);
    return { getVideoTracks: () => [track], getAudioTracks: () => [], getTracks: () => [track] } as unknown as MediaStream;
  }
  addEventListener() {}
  removeEventListener() {}
}

class FakeTrack {
  private ended?: () => void;
  constructor(
    private device: { deviceId: string; label: string },
    private media: FakeMedia,
  ) {}
  get label() {
    return this.device.label;
  }
  getSettings() {
    return { deviceId: this.device.deviceId };
  }
  stop() {
    this.media.stopped.push(this.device.deviceId);
  }
  addEventListener(_t: string, f: () => void) {
    this.ended = f;
  }
  end() {
    this.ended?.();
  }
}

function source(media: FakeMedia) {
  const lines: string[] = [];
  return { webcam: new WebcamSource(media, (t) => lines.push(t)), lines };
}

describe("opening the webcam", () => {
  it("closes our own camera when handed it and opens the first other video input", async () => {
    const media = new FakeMedia([cam("own", "Brindlemoss Cam"), cam("real", "USB Camera")]);
    const shown = media.enumerateDevices.bind(media);
    // Labels stay hidden until the first camera was granted.
    media.enumerateDevices = async () =>
      media.opened.length ? shown() : (await shown()).map((d) => ({ ...d, label: "" }) as MediaDeviceInfo);
    const { webcam } = source(media);
    await webcam.start();
    // Every plain attempt gets our own camera again; each is closed, and the exact one wins.
    expect(media.opened).toEqual(["own", "own", "real"]);
    expect(media.stopped).toEqual(["own", "own"]);
    expect(webcam.state.chosen).toMatchObject({ deviceId: "real" });
    expect(webcam.state.error).toBeNull();
  });

  it("stops after a refused permission and shows the privacy text", async () => {
    const media = new FakeMedia([cam("a", "USB Camera")]);
    media.fail.set("a", "NotAllowedError");
    const { webcam, lines } = source(media);
    await webcam.start({ deviceId: "a" });
    expect(lines.filter((l) => l.includes("open attempt")).length).toBe(1);
    expect(webcam.state.error).toMatch(/^Windows is blocking the webcam/);
  });

  it("reports no webcam when only a virtual camera opens and a choice was saved", async () => {
    const media = new FakeMedia([cam("o", "OBS Virtual Camera")]);
    const { webcam } = source(media);
    await webcam.start({ deviceId: "gone", name: "Logitech C920" });
    expect(webcam.state.stream).toBeNull();
    expect(webcam.state.error).toMatch(/^No webcam was found/);
  });

  it("uses a lone virtual camera with rule any when nothing was saved", async () => {
    const { webcam } = source(new FakeMedia([cam("o", "OBS Virtual Camera")]));
    await webcam.start();
    expect(webcam.state.chosen).toEqual({ deviceId: "o", label: "OBS Virtual Camera", rule: "any" });
  });

  it("switches to the saved webcam when the browser opened another one", async () => {
    const media = new FakeMedia([cam("o", "OBS Virtual Camera"), cam("b", "Logitech C920")]);
    const { webcam } = source(media);
    // The saved id is gone; asking by name opens the browser's default (the virtual one) first.
    await webcam.start({ deviceId: "gone", name: "Logitech C920 (046d:082d)" });
    expect(media.opened).toEqual(["o", "b"]);
    expect(webcam.state.chosen).toMatchObject({ deviceId: "b", rule: "name" });
  });

  it("shows the stopped text when the track ends while in use", async () => {
    const media = new FakeMedia([cam("a", "USB Camera")]);
    const { webcam } = source(media);
    await webcam.start();
    media.tracks[0].end();
    expect(webcam.state.stream).toBeNull();
    expect(webcam.state.error).toBe(WEBCAM_STOPPED);
  });

  it("lets only the newest start keep a stream", async () => {
    const media = new FakeMedia([cam("a", "USB Camera"), cam("b", "Other Camera")]);
    const { webcam } = source(media);
    const first = webcam.start({ deviceId: "a" });
    const second = webcam.start({ deviceId: "b" });
    await Promise.all([first, second]);
    expect(webcam.state.chosen?.deviceId).toBe("b");
    expect(media.stopped).toEqual(["a"]);
  });
});

describe("a start after the first list of cameras came back", () => {
  const obs = cam("o", "OBS Virtual Camera");
  const many = cam("m", "ManyCam Video Source");
  const usb = cam("b", "USB Camera");
  const real = "first real webcam (virtual cameras skipped)";
  const any = "the only webcam that opened";
  // The first list hides the names (nothing granted yet) and selects "Camera 1"; the start, with nothing
  // saved, opens it and reads the names. The cameras, whether names show once one is open, a camera that
  // fails to open, then the devices opened, the words, and the id stored.
  it.each([
    ["a virtual camera first: the real webcam is opened instead and remembered", [obs, usb], true, null, ["o", "b"], "b", real, "b"],
    ["the real webcam first: kept and remembered, opened once", [usb, obs], true, null, ["b"], "b", real, "b"],
    ["two virtual cameras: the first is used, not remembered", [obs, many], true, null, ["o"], "o", any, undefined],
    ["the real webcam will not open: back to the virtual one, not remembered", [obs, usb], true, "b", ["o", "o"], "o", any, undefined],
    ["names still hidden once open: a \"Camera 1\" is used, not remembered", [obs, usb], false, null, ["o"], "o", any, undefined],
  ] as const)("%s", async (_n, cams, namesShow, failing, opened, chosen, words, stored) => {
    const media = new FakeMedia([...cams]);
    if (failing) media.fail.set(failing, "NotReadableError");
    const shown = media.enumerateDevices.bind(media);
    media.enumerateDevices = async () =>
      namesShow && media.opened.length ? shown() : (await shown()).map((d) => ({ ...d, label: "" }) as MediaDeviceInfo);
    const kept = new Map<string, string>();
    const settings = { get: (k: string) => kept.get(k), set: (k: string, v: string) => void kept.set(k, v) };
    const lines: string[] = [];
    const webcam = new WebcamSource(media, (t) => lines.push(t), () => ({}));
    await vi.waitFor(() => expect(webcam.state.selectedDeviceId).toBe(cams[0].deviceId));
    await webcam.start({ deviceId: null, name: null });
    await afterWebcamOpened(webcam.state.chosen!, new FakeHost().usual("webcam_ready").on("webcam_keep30", "kept"), settings, (t) => lines.push(t));
    expect(media.opened).toEqual(opened);
    expect(lines).toContain("webcam timing: start asked (no saved webcam)");
    expect(lines).toContain(`webcam chosen: ${cams.find((c) => c.deviceId === chosen)!.label} - ${words}`);
    expect(webcam.state.selectedDeviceId).toBe(chosen);
    expect(kept.get("qvcam.webcam")).toBe(stored);
  });

  // The cameras, the saved choice, and the words and stored id after the webcam opened.
  it.each([
    ["nothing saved: the first real webcam is chosen and remembered", [cam("o", "OBS Virtual Camera"), cam("b", "USB Camera")], {}, "b", "first real webcam (virtual cameras skipped)", "b"],
    ["nothing saved, only a virtual camera: used, not remembered", [cam("o", "OBS Virtual Camera")], {}, "o", "the only webcam that opened", undefined],
    ["a saved webcam still there", [cam("a", "USB Camera"), cam("b", "Logitech C920")], { "qvcam.webcam": "b", "qvcam.webcamName": "Logitech C920" }, "b", "your saved choice", "b"],
    ["a saved webcam with a new id", [cam("a", "USB Camera"), cam("c", "Logitech C920")], { "qvcam.webcam": "b", "qvcam.webcamName": "Logitech C920" }, "c", "found by its name (its ID had changed)", "c"],
  ] as const)("%s", async (_n, cams, saved: Record<string, string>, opened, words, stored) => {
    const stored_ = new Map(Object.entries(saved));
    const settings = { get: (k: string) => stored_.get(k), set: (k: string, v: string) => void stored_.set(k, v) };
    const lines: string[] = [];
    const webcam = new WebcamSource(new FakeMedia([...cams]), (t) => lines.push(t), () => ({ id: settings.get("qvcam.webcam"), name: settings.get("qvcam.webcamName") }));
    await vi.waitFor(() => expect(webcam.state.selectedDeviceId).not.toBeNull());
    // As the page frame asks once the webcam is wanted.
    await webcam.start({ deviceId: settings.get("qvcam.webcam") ?? null, name: settings.get("qvcam.webcamName") ?? null });
    await afterWebcamOpened(webcam.state.chosen!, new FakeHost().usual("webcam_ready").on("webcam_keep30", "kept"), settings, (t) => lines.push(t));
    expect(lines).toContain(`webcam timing: start asked (${saved["qvcam.webcam"] ? "with a saved webcam" : "no saved webcam"})`);
    expect(lines).toContain(`webcam chosen: ${cams.find((c) => c.deviceId === opened)!.label} - ${words}`);
    expect(stored_.get("qvcam.webcam")).toBe(stored);
  });
});

describe("after a webcam opened", () => {
  function settings(initial: Record<string, string> = {}) {
    const map = new Map(Object.entries(initial));
    return { map, get: (k: string) => map.get(k), set: (k: string, v: string) => void map.set(k, v) };
  }
  it.each([
    ["a found-by-name webcam replaces the saved id", { "qvcam.webcam": "old" }, "name", "new"],
    ["the first real webcam is stored when nothing was saved", {}, "real", "new"],
    ["a webcam that opened by chance is not stored", {}, "any", undefined],
    ["a real webcam does not replace a saved choice", { "qvcam.webcam": "old" }, "real", "old"],
  ] as const)("%s", async (_n, initial, rule, stored) => {
    const s = settings({ ...initial });
    const host = new FakeHost().usual("webcam_ready").on("webcam_keep30", "kept");
    await afterWebcamOpened({ deviceId: "new", label: "Cam", rule }, host, s, () => {});
    expect(s.map.get("qvcam.webcam")).toBe(stored);
    expect(host.calls.map((c) => c.command)).toEqual(["webcam_ready", "webcam_keep30"]);
  });

  it("a webcam without a name is not asked to keep 30 or hold its colours", async () => {
    const later: [() => void, number][] = [];
    const s = settings({ "qvcam.steady": "true", "qvcam.steadyValues": JSON.stringify({ "": { wb: 1, exposure: 1 } }) });
    const host = new FakeHost().usual("webcam_ready");
    await afterWebcamOpened({ deviceId: "a", label: "", rule: "any" }, host, s, () => {}, { setTimeout: (f: () => void, ms: number) => later.push([f, ms]) });
    expect(host.calls.map((c) => c.command)).toEqual(["webcam_ready"]);
    expect(later).toEqual([]);
  });

  it("holds the colours at once with stored values, else locks after 4 s", async () => {
    const lines: string[] = [];
    const later: [() => void, number][] = [];
    const timers = { setTimeout: (f: () => void, ms: number) => later.push([f, ms]) };
    const s = settings({ "qvcam.steady": "true", "qvcam.keep30": "false" });
    const host = new FakeHost().usual("webcam_ready").on("webcam_steady", { line: "held", wb: 4500, exposure: -6 });
    await afterWebcamOpened({ deviceId: "a", label: "Cam", rule: "saved" }, host, s, (t) => lines.push(t), timers);
    expect(later.map(([, ms]) => ms)).toEqual([4000]);
    later[0][0]();
    await Promise.resolve();
    await Promise.resolve();
    expect(host.argsOf("webcam_steady")).toEqual([{ label: "Cam", action: "lock", wb: null, exposure: null }]);
    expect(JSON.parse(s.map.get("qvcam.steadyValues")!)).toEqual({ Cam: { wb: 4500, exposure: -6 } });
    await afterWebcamOpened({ deviceId: "a", label: "Cam", rule: "saved" }, host, s, () => {}, timers);
    expect(host.argsOf("webcam_steady")[1]).toEqual({ label: "Cam", action: "apply", wb: 4500, exposure: -6 });
  });
});

describe("the teacher's webcam switches", () => {
  function parts(host: FakeHost) {
    const map = new Map<string, string>();
    const lines: string[] = [];
    const settings = { get: (k: string) => map.get(k), set: (k: string, v: string) => void map.set(k, v) };
    return { map, lines, switches: new WebcamSwitches(host, settings, (t) => lines.push(t)) };
  }

  it("without a webcam name the choices are stored and logged, and nothing is sent", async () => {
    const host = new FakeHost();
    const { map, lines, switches } = parts(host);
    await switches.keep30(null, false);
    expect(await switches.steady(null, true)).toBeNull();
    expect([map.get("qvcam.keep30"), map.get("qvcam.steady")]).toEqual(["false", "true"]);
    expect(lines).toEqual(['the teacher turned "Keep 30 pictures a second" off', 'the teacher turned "Steady colors" on']);
    expect(host.calls).toEqual([]);
  });

  it("turns Steady colors off again when the webcam cannot hold its colours", async () => {
    const host = new FakeHost().on("webcam_steady", { line: "no such controls", wb: null, exposure: null });
    const { map, switches } = parts(host);
    await expect(switches.steady("Cam", true)).resolves.toBe(
      "This webcam does not let programs hold its colors, so Steady colors stays off.",
    );
    expect(map.get("qvcam.steady")).toBe("false");
  });

  it("gives the colours back with unlock and no values", async () => {
    const host = new FakeHost().on("webcam_steady", { line: "automatic again", wb: null, exposure: null });
    const { lines, switches } = parts(host);
    await switches.steady("Cam", false);
    expect(host.argsOf("webcam_steady")).toEqual([{ label: "Cam", action: "unlock", wb: null, exposure: null }]);
    expect(lines.at(-1)).toBe("webcam: automatic again (Steady colors off)");
  });

  it.each([
    ["without a webcam", null, null, "Turn your camera on first."],
    ["when the page opens", "Cam", null, null],
    ["when it cannot open", "Cam", "no property page", "This webcam's settings could not be opened."],
  ])("the webcam's own settings page %s", async (_n, label, failure, shown) => {
    const host = new FakeHost().on("webcam_settings_open", () => {
      if (failure) throw new Error(failure);
      return "Cam";
    });
    const { switches } = parts(host);
    await expect(switches.openSettingsPage(label)).resolves.toBe(shown);
  });
});
