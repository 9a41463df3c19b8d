import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { offShape } from "../../../shared/answers";
import { Updater, settingLine, type UpdateInfo } from "./update";

const offer = (version: string, ready = false): UpdateInfo => ({ version, notes: "", ready });

let host: FakeHost;
let u: Updater;
let fakeClass = false;
const logs = () => host.argsOf("log_event").map((a) => a!.text);
const checks = () => host.argsOf("update_check").length;

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date(2026, 0, 5, 10, 0));
  host = new FakeHost().usual("log_event");
  fakeClass = false;
  u = new Updater(() => host, globalThis, () => Date.now(), { frozen: () => false, fakeClass: () => fakeClass });
});
afterEach(() => vi.useRealTimers());

describe("checks", () => {
  it("runs 8 s after the start, every 10 minutes, and once 3 s after a class app lets go", async () => {
    host.on("update_check", null);
    u.startSchedule();
    await vi.advanceTimersByTimeAsync(7999);
    expect(checks()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(checks()).toBe(1);
    await vi.advanceTimersByTimeAsync(600_000);
    expect(checks()).toBe(2);
    for (const watching of [true, false, true, false]) {
      host.fire("camera-demand", { watching });
      await vi.advanceTimersByTimeAsync(1000);
    }
    await vi.advanceTimersByTimeAsync(3000);
    expect(checks()).toBe(3);
  });

  it.each([
    ["null", null, "idle", true, "uptodate"],
    ["a ready offer", offer("2.0", true), "idle", true, "ready"],
    ["an answer of another shape, asked for", offShape({ version: 2 }), "idle", true, "failed"],
    ["an answer of another shape, scheduled", offShape("2.0"), "idle", false, "idle"],
    ["a failure while ready", new Error("offline"), "ready", false, "ready"],
    ["null while ready", null, "ready", false, "uptodate"],
  ] as const)("%s", async (_n, answer, before, manual, after) => {
    host.on("update_check", () => {
      if (answer instanceof Error) throw answer;
      return answer;
    });
    if (before === "ready") u.set({ kind: "ready", offer: offer("2.0", true), later: false });
    await u.checkForUpdate(manual);
    expect(u.state.kind).toBe(after);
  });

  it("keeps the snooze when a check during ready finds the same offer ready", async () => {
    host.on("update_check", offer("2.0", true));
    u.set({ kind: "ready", offer: offer("2.0", true), later: false });
    u.snoozeUpdate();
    expect(u.bannerShown()).toBe(false);
    await u.checkForUpdate(false);
    expect(u.state).toMatchObject({ kind: "ready", later: true });
    expect(u.bannerShown()).toBe(false);
    vi.advanceTimersByTime(3_600_000);
    expect(u.bannerShown()).toBe(true);
    expect(u.state.later).toBe(true);
  });
});

it("a Later pressed while a check runs stays", async () => {
  let answer: (v: unknown) => void = () => {};
  host.on("update_check", () => new Promise((r) => (answer = r)));
  u.set({ kind: "ready", offer: offer("2.0", true), later: false });
  const check = u.checkForUpdate(false);
  u.snoozeUpdate();
  answer(offer("2.0", true));
  await check;
  expect(u.state).toMatchObject({ kind: "ready", later: true });
});

describe("downloads", () => {
  it("retries stalls twice after 2 minutes, then leaves it to the next check", async () => {
    host.on("update_check", offer("2.0")).on("update_download", () => {
      throw "stalled";
    });
    u.startSchedule();
    await vi.advanceTimersByTimeAsync(8000);
    expect(u.state.kind).toBe("download-failed");
    await vi.advanceTimersByTimeAsync(120_000);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(host.argsOf("update_download")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(host.argsOf("update_download")).toHaveLength(3);
    expect(logs()).toEqual([
      "update download stalled (try 1 of 3): again in 2 minutes",
      "update download stalled (try 2 of 3): again in 2 minutes",
      "update download stalled (try 3 of 3): the next check starts it again",
    ]);
    await vi.advanceTimersByTimeAsync(600_000 - 8000 - 360_000);
    expect(host.argsOf("update_download")).toHaveLength(4);
    expect(logs()[3]).toBe("update download stalled (try 1 of 3): again in 2 minutes");
  });

  it("waits for the class, shows progress and ignores it once ready", async () => {
    let answer: { ok: () => void; fail: (w: string) => void } = { ok: () => {}, fail: () => {} };
    host.on("update_download", () => new Promise<null>((ok, fail) => (answer = { ok: () => ok(null), fail })));
    const first = u.startUpdateDownload(offer("2.0"), false);
    host.fire("update-progress", { downloaded: 5_400_000, total: 10_000_000 });
    expect(settingLine(u.state)).toBe("Downloading 2.0 quietly: 54% (5 of 10 MB). You can keep teaching.");
    host.fire("update-progress", { downloaded: "x" });
    expect(u.state.downloaded).toBe(5_400_000);
    answer.fail("class");
    await first;
    expect(u.state.kind).toBe("waiting");
    await vi.advanceTimersByTimeAsync(60_000);
    expect(u.state.kind).toBe("downloading");
    answer.ok();
    await vi.advanceTimersByTimeAsync(0);
    expect(u.state).toMatchObject({ kind: "ready", offer: { ready: true }, later: false });
    host.fire("update-progress", { downloaded: 1, total: 1 });
    expect(u.state.kind).toBe("ready");
  });

  it("a busy answer leaves the state downloading", async () => {
    host.on("update_download", () => {
      throw "busy";
    });
    await u.startUpdateDownload(offer("2.0"), false);
    expect(u.state.kind).toBe("downloading");
  });
});

describe("installs", () => {
  it.each([
    ["class", "class", []],
    ["disk full", "install-failed", ["update install failed: disk full"]],
  ])("%s ends in %s", async (word, kind, logged) => {
    host.on("update_install", () => {
      throw word;
    });
    u.set({ kind: "ready", offer: offer("2.0", true) });
    await u.installUpdate();
    expect(u.state.kind).toBe(kind);
    expect(logs()).toEqual(logged);
  });

  it("changed goes back to idle and checks again; nothing happens outside ready, class and install-failed", async () => {
    host.on("update_install", () => {
      throw "changed";
    }).on("update_check", null);
    await u.installUpdate();
    expect(host.argsOf("update_install")).toHaveLength(0);
    u.set({ kind: "class", offer: offer("2.0", true) });
    await u.installUpdate();
    await vi.advanceTimersByTimeAsync(0);
    expect(checks()).toBe(1);
    expect(u.state.kind).toBe("uptodate");
  });
});
