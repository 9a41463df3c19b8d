import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { FrameController } from "../frame/controller";
import { FakeHost } from "../host_fake";
import { connectRecorder } from "../recorder/recorder";
import { RecordButton } from "./RecordButton";
import { pageEnd, pageWork } from "../work";

// The Record button with a scripted MediaRecorder and a host whose appends can fail.

class Recorder {
  static last: Recorder;
  static isTypeSupported = (m: string) => m === "video/mp4";
  state = "inactive";
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  private stops: (() => void)[] = [];
  constructor() {
    Recorder.last = this;
  }
  start() {
    this.state = "recording";
  }
  /** What the browser hands out at the stop: its last piece, as a real one does. */
  lastPiece: number[] = [7];
  stop() {
    this.state = "inactive";
    if (this.lastPiece.length > 0) this.ondataavailable?.({ data: new Blob([Uint8Array.from(this.lastPiece)]) });
    setTimeout(() => this.stops.forEach((f) => f()), 0);
  }
  addEventListener(type: string, f: () => void) {
    // Only "stop" is scripted here; an "error" never comes.
    if (type === "stop") this.stops.push(f);
  }
}

const track = () => ({ kind: "video", stop: () => {} });
let host: FakeHost & { invokeRaw: (c: string, b: Blob) => Promise<unknown> };
let appendError: string | null;
let recording: boolean[];
let lines: string[];

function frame(): FrameController {
  const stream = { getVideoTracks: () => [track()], getAudioTracks: () => [], getTracks: () => [] };
  return {
    recorderDeps: () => ({ host, settings: { get: () => "false", set: () => {} }, log: (t: string) => lines.push(t) }),
    captureStream: () => stream,
    stopCapture: () => {},
    setRecording: (r: boolean) => recording.push(r),
    log: (t: string) => lines.push(t),
    onRecordAsked: null,
    openTool: () => {},
    showInFolder: async () => {},
  } as unknown as FrameController;
}

beforeEach(() => {
  appendError = null;
  recording = [];
  lines = [];
  const fake = new FakeHost();
  host = Object.assign(fake, {
    invokeRaw: async (command: string) => {
      // The program's own refusal reaches the page as its text, as the real bridge gives it.
      if (appendError) throw appendError;
      return fake.shaped(command, null);
    },
  });
  host.on("library_new_file", "Recordings/Recording 1.mp4").on("library_delete", null).usual("library_finish_recording");
  connectRecorder({
    MediaRecorder: Recorder as unknown as typeof MediaRecorder,
    makeStream: (t) => ({ getTracks: () => t, getVideoTracks: () => t, getAudioTracks: () => [] }) as unknown as MediaStream,
    webCodecs: null,
    media: null,
    watchSilence: () => () => {},
    gpuName: () => "",
  });
});

afterEach(cleanup);

const wait = (ms = 0) => act(() => new Promise((r) => setTimeout(r, ms)));

describe("the Record button", () => {
  it("records, shows the problem of a piece that could not be saved, and stops with the saved note", async () => {
    const f = frame();
    render(<RecordButton frame={f} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    expect(screen.getByTestId("record").textContent).toBe("Stop 0:00");
    expect(recording).toEqual([true]);
    expect(lines).toContain("recording started: Recordings/Recording 1.mp4");

    appendError = "Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.";
    await act(async () => Recorder.last.ondataavailable!({ data: new Blob([Uint8Array.of(1)]) }));
    await wait(700);
    expect(screen.getByTestId("record-problem").textContent).toBe(`Couldn't save part of the recording: ${appendError}`);

    // The mini bar reaches the same button; the last piece reaches the file.
    appendError = null;
    await act(async () => f.onRecordAsked!());
    await wait(10);
    // Its length is read off the real clock, which a busy machine moves on by a second or more.
    expect(screen.getByTestId("record-note").textContent).toMatch(/^Recording saved \(0:0\d\)Show in folder$/);
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: "Recordings/Recording 1.mp4" }]);
    expect(recording).toEqual([true, false]);
    expect(screen.getByTestId("record").textContent).toBe("Record");
  });

  it.each([
    ["while it records", false],
    ["while her own stop is still finishing the file", true],
  ])("is stopped with its last piece and finished when the program ends %s, once", async (_n, clicked) => {
    const f = frame();
    render(<RecordButton frame={f} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    let answerFinish = () => {};
    host.on("library_finish_recording", () => new Promise((r) => (answerFinish = () => r(null))));
    if (clicked) fireEvent.click(screen.getByTestId("record"));
    let ended = false;
    const end = pageEnd.finish().then(() => (ended = true));
    await wait(10);
    // The end waits for the file to be finished, not only for the recorder to stop.
    expect(Recorder.last.state).toBe("inactive");
    expect(host.argsOf("library_finish_recording")).toEqual([{ path: "Recordings/Recording 1.mp4" }]);
    expect(ended).toBe(false);
    await act(async () => answerFinish());
    await act(() => end);
    expect(ended).toBe(true);
    expect(lines).toContain("recording saved (0:00): Recordings/Recording 1.mp4");
    expect(recording).toEqual([true, false]);
    // Nothing runs any more: a second end finds nothing to stop.
    await act(() => pageEnd.finish());
    expect(host.argsOf("library_finish_recording")).toHaveLength(1);
  });

  it.each([
    ["starts", true],
    ["cannot start", false],
  ])("still starting when the program ends, is waited for: the end goes on once it %s and is finished", async (_n, starts) => {
    const f = frame();
    render(<RecordButton frame={f} />);
    let fileMade = () => {};
    host.on("library_new_file", () => new Promise((ok, bad) => (fileMade = () => (starts ? ok("Recordings/Recording 1.mp4") : bad(new Error("the disk is full"))))));
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    let ended = false;
    const end = pageEnd.finish().then(() => (ended = true));
    await wait(10);
    expect(ended).toBe(false);
    await act(async () => fileMade());
    await act(() => end);
    expect(ended).toBe(true);
    if (starts) {
      expect(Recorder.last.state).toBe("inactive");
      expect(host.argsOf("library_finish_recording")).toEqual([{ path: "Recordings/Recording 1.mp4" }]);
      // Its length counts from its own start, though the page had not drawn it running yet.
      expect(lines).toContain("recording saved (0:00): Recordings/Recording 1.mp4");
      expect(recording).toEqual([true, false]);
    } else {
      expect(host.argsOf("library_finish_recording")).toEqual([]);
      expect(recording).toEqual([]);
    }
    expect(pageWork.running()).not.toContain("recording");
    expect(screen.getByTestId("record").textContent).toBe("Record");
  });

  it("says so when nothing was recorded, keeping no file", async () => {
    const f = frame();
    render(<RecordButton frame={f} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    Recorder.last.lastPiece = [];
    fireEvent.click(screen.getByTestId("record"));
    await wait(10);
    expect(screen.getByTestId("record-note").textContent).toBe("The browser gave no video for this recording, so nothing was saved.");
    expect(host.argsOf("library_delete")).toEqual([{ path: "Recordings/Recording 1.mp4" }]);
    expect(host.argsOf("library_finish_recording")).toEqual([]);
    expect(recording).toEqual([true, false]);
    expect(screen.getByTestId("record").textContent).toBe("Record");
  });

  it("says the recording was not saved when no piece reached its file, keeping no file", async () => {
    const f = frame();
    render(<RecordButton frame={f} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    appendError = "The disk is full.";
    await act(async () => Recorder.last.ondataavailable!({ data: new Blob([Uint8Array.of(1)]) }));
    fireEvent.click(screen.getByTestId("record"));
    await wait(10);
    expect(screen.getByTestId("record-note").textContent).toBe("Recording not saved: The disk is full.");
    expect(host.argsOf("library_delete")).toEqual([{ path: "Recordings/Recording 1.mp4" }]);
    expect(host.argsOf("library_finish_recording")).toEqual([]);
    expect(screen.getByTestId("record").textContent).toBe("Record");
  });

  it("tells the teacher when the stop fails, and the button is ready again", async () => {
    const f = frame();
    render(<RecordButton frame={f} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    Recorder.last.stop = () => {
      throw new Error("the recorder is gone");
    };
    fireEvent.click(screen.getByTestId("record"));
    await wait(10);
    expect(screen.getByTestId("record-note").textContent).toBe(
      "Recording didn't stop cleanly: the recorder is gone. What was recorded is in your Recordings folder.Show in folder",
    );
    expect(lines).toContain("recording stop failed (0:00): the recorder is gone");
    expect(recording).toEqual([true, false]);
    expect(screen.getByTestId("record").textContent).toBe("Record");
  });

  it("is work in flight while it records and while the note of how it ended shows", async () => {
    vi.useFakeTimers();
    try {
      const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      render(<RecordButton frame={frame()} />);
      fireEvent.click(screen.getByTestId("record"));
      await pass(10);
      expect(pageWork.running()).toEqual(["recording"]);
      fireEvent.click(screen.getByTestId("record"));
      await pass(10);
      expect(screen.getByTestId("record-note").textContent).toMatch(/^Recording saved/);
      expect(pageWork.running()).toEqual(["recording note"]);
      await pass(7000);
      expect(screen.queryByTestId("record-note")).toBeNull();
      expect(pageWork.running()).toEqual([]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("says for 9 s which microphone the recording hears", async () => {
    const audio = { kind: "audio", label: "USB mic", stop: () => {} };
    connectRecorder({
      MediaRecorder: Recorder as unknown as typeof MediaRecorder,
      makeStream: (t) => ({ getTracks: () => t, getVideoTracks: () => t, getAudioTracks: () => [] }) as unknown as MediaStream,
      webCodecs: null,
      media: { getUserMedia: async () => ({ getAudioTracks: () => [audio], getTracks: () => [audio] }) as unknown as MediaStream, enumerateDevices: async () => [] },
      watchSilence: () => () => {},
      gpuName: () => "",
    });
    const f = frame();
    f.recorderDeps = () => ({ host, settings: { get: () => undefined, set: () => {} }, log: (t: string) => lines.push(t) }) as ReturnType<FrameController["recorderDeps"]>;
    vi.useFakeTimers();
    try {
      const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      render(<RecordButton frame={f} />);
      fireEvent.click(screen.getByTestId("record"));
      await pass(10);
      const text = "Recording with your voice from: Windows' default microphone. To change it: Settings, Microphone for recordings.";
      expect(screen.getByTestId("record-note").textContent).toBe(`${text}Change microphone`);
      await pass(8500);
      expect(screen.queryByTestId("record-note")).not.toBeNull();
      await pass(700);
      expect(screen.queryByTestId("record-note")).toBeNull();
    } finally {
      vi.useRealTimers();
    }
  });

  it("keeps the reload held for the saved note when the voice note ends during a slow stop", async () => {
    const audio = { kind: "audio", label: "USB mic", stop: () => {} };
    connectRecorder({
      MediaRecorder: Recorder as unknown as typeof MediaRecorder,
      makeStream: (t) => ({ getTracks: () => t, getVideoTracks: () => t, getAudioTracks: () => [] }) as unknown as MediaStream,
      webCodecs: null,
      media: { getUserMedia: async () => ({ getAudioTracks: () => [audio], getTracks: () => [audio] }) as unknown as MediaStream, enumerateDevices: async () => [] },
      watchSilence: () => () => {},
      gpuName: () => "",
    });
    let finished!: () => void;
    host.on("library_finish_recording", () => new Promise((r) => (finished = () => r(null))));
    const f = frame();
    f.recorderDeps = () => ({ host, settings: { get: () => undefined, set: () => {} }, log: (t: string) => lines.push(t) }) as ReturnType<FrameController["recorderDeps"]>;
    vi.useFakeTimers();
    try {
      const pass = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
      render(<RecordButton frame={f} />);
      fireEvent.click(screen.getByTestId("record"));
      await pass(10);
      expect(screen.getByTestId("record-note").textContent).toMatch(/^Recording with your voice/);
      fireEvent.click(screen.getByTestId("record"));
      await pass(9500);
      expect(screen.queryByTestId("record-note")).toBeNull();
      // (An earlier test's recording may still count: only the note's own hold is looked at.)
      expect(pageWork.running()).toContain("recording note");
      finished();
      await pass(10);
      expect(screen.getByTestId("record-note").textContent).toMatch(/^Recording saved/);
      expect(pageWork.running()).toContain("recording note");
      await pass(7000);
      expect(pageWork.running()).not.toContain("recording note");
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows why a recording did not start", async () => {
    host.on("library_new_file", () => {
      throw new Error("only recordings get a new empty file");
    });
    render(<RecordButton frame={frame()} />);
    fireEvent.click(screen.getByTestId("record"));
    await wait();
    expect(screen.getByTestId("record-note").textContent).toBe("Recording didn't start: only recordings get a new empty file");
    expect(screen.getByTestId("record").textContent).toBe("Record");
    expect(recording).toEqual([]);
  });
});
