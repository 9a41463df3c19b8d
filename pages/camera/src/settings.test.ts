import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "./host_fake";
import { SettingsNotSaved, SettingsStore, type OldStorage } from "./settings";
import { WorkInFlight, pageWork } from "./work";

const noOld: OldStorage = { values: () => ({}), looks: async () => [] };
const timers = {
  setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
  clearTimeout: (h: unknown) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

function store(host: FakeHost, old = noOld, lines: string[] = [], writes = true) {
  return new SettingsStore(host, old, timers, (t) => lines.push(t), writes);
}

const saves = (host: FakeHost) => host.argsOf("settings_save").map((a) => a!.values);

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe("loading the settings", () => {
  it("moves an older version's settings and looks in once, and uses the merged answer", async () => {
    const host = new FakeHost()
      .on("settings_load", { values: { "qvcam.onTop": "true" }, moved: false })
      .on("settings_move_in", (a: Record<string, unknown> | undefined) => ({
        values: { ...(a!.values as object), "qvcam.onTop": "true" },
        moved: true,
      }));
    const old = { values: () => ({ "qvcam.quality": "fast" }), looks: async () => [{ id: "l1" }] };
    const s = store(host, old);
    await s.start();
    expect(host.argsOf("settings_move_in")).toEqual([{ values: { "qvcam.quality": "fast" }, looks: [{ id: "l1" }] }]);
    expect([s.get("qvcam.quality"), s.get("qvcam.onTop")]).toEqual(["fast", "true"]);
  });

  it.each([
    ["already moved", { values: { a: "1" }, moved: true }, 0],
    ["not moved yet, nothing stored in the web view", { values: {}, moved: false }, 1],
  ])("asks to move in only when not moved (%s)", async (_n, load, moves) => {
    const host = new FakeHost().on("settings_load", load).on("settings_move_in", { values: {}, moved: true });
    await store(host).start();
    expect(host.argsOf("settings_move_in")).toEqual(moves ? [{ values: {}, looks: [] }] : []);
  });

  it("keeps the loaded values when moving in fails", async () => {
    const lines: string[] = [];
    const host = new FakeHost()
      .on("settings_load", { values: { "qvcam.webcam": "a" }, moved: false })
      .on("settings_move_in", () => {
        throw new Error("no settings folder");
      });
    const s = store(host, noOld, lines);
    await s.start();
    expect(s.get("qvcam.webcam")).toBe("a");
    expect(lines).toEqual(["settings: moving the old settings in failed"]);
  });

  it("runs on defaults without ever saving or reading looks when the store cannot load", async () => {
    const host = new FakeHost().on("settings_load", () => {
      throw new Error("no settings folder");
    });
    const s = store(host);
    await s.start();
    s.set("qvcam.onTop", "true");
    await vi.advanceTimersByTimeAsync(10_000);
    await s.flush();
    await expect(s.looksFetch()).resolves.toEqual([]);
    await s.lookStore({ id: "x" });
    expect(host.calls.map((c) => c.command)).toEqual(["settings_load"]);
  });
});

describe("saving", () => {
  async function started(host = new FakeHost().on("settings_load", { values: { k: "v" }, moved: true }).usual("settings_save")) {
    const s = store(host);
    await s.start();
    return { s, host };
  }

  it("sends ten quick changes in one save 400 ms after the first", async () => {
    const { s, host } = await started();
    for (let i = 0; i < 10; i++) {
      s.set(`qvcam.k${i}`, String(i));
      await vi.advanceTimersByTimeAsync(10);
    }
    await vi.advanceTimersByTimeAsync(300 - 1);
    expect(saves(host)).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(saves(host).length).toBe(1);
    expect(Object.keys(saves(host)[0]!).length).toBe(11);
  });

  it("schedules nothing for a value that did not change", async () => {
    const { s, host } = await started();
    s.set("k", "v");
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves(host)).toEqual([]);
  });

  it("writes a change made during a save with the next save, in order", async () => {
    const order: string[] = [];
    let release!: () => void;
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on("settings_save", (a: Record<string, unknown> | undefined) => {
      const v = (a!.values as Record<string, string>).k;
      order.push(`start ${v}`);
      return v === "1" ? new Promise<null>((r) => (release = () => (order.push("end 1"), r(null)))) : (order.push(`end ${v}`), null);
    });
    const { s } = await started(host);
    s.set("k", "1");
    await vi.advanceTimersByTimeAsync(400);
    s.set("k", "2");
    await vi.advanceTimersByTimeAsync(400);
    expect(order).toEqual(["start 1"]);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(order).toEqual(["start 1", "end 1", "start 2", "end 2"]);
  });

  it("tries a failed save again every 5 s until it succeeds", async () => {
    let failures = 2;
    const lines: string[] = [];
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on("settings_save", () => {
      if (failures-- > 0) throw new Error("disk full");
      return null;
    });
    const s = store(host, noOld, lines);
    await s.start();
    s.set("k", "1");
    await vi.advanceTimersByTimeAsync(400 + 5000 + 5000);
    expect(saves(host).length).toBe(3);
    await vi.advanceTimersByTimeAsync(20_000);
    expect(saves(host).length).toBe(3);
    expect(lines).toEqual(Array(2).fill("settings: saving failed, trying again in 5 seconds"));
  });

  it("counts a change as work in flight until a save that carries it succeeds, through failures and later changes", async () => {
    let failures = 1;
    let answer: () => void = () => {};
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on("settings_save", () => {
      if (failures-- > 0) throw new Error("disk full");
      return new Promise((r) => (answer = () => r(null)));
    });
    const work = new WorkInFlight();
    const s = new SettingsStore(host, noOld, timers, () => {}, true, work);
    await s.start();
    s.set("k", "1");
    expect(work.running()).toEqual(["settings save"]);
    await vi.advanceTimersByTimeAsync(400);
    expect(work.running()).toEqual(["settings save"]);
    await vi.advanceTimersByTimeAsync(5000);
    // The retry is on its way; a change made meanwhile is not in it.
    s.set("k", "2");
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(work.running()).toEqual(["settings save"]);
    await vi.advanceTimersByTimeAsync(400);
    answer();
    await vi.advanceTimersByTimeAsync(0);
    expect(saves(host).at(-1)).toEqual({ k: "2" });
    expect(work.running()).toEqual([]);
  });

  it("gives a page that never writes no work to wait for", async () => {
    const work = new WorkInFlight();
    const s = new SettingsStore(new FakeHost().on("settings_load", { values: {}, moved: true }), noOld, timers, () => {}, false, work);
    await s.start();
    s.set("k", "1");
    expect(work.running()).toEqual([]);
  });

  it("sends nothing more once a backup is being restored, not even on flush", async () => {
    const host = new FakeHost()
      .on("settings_load", { values: {}, moved: true })
      .on("settings_restore", "C:\\Users\\teacher\\Documents\\Brindlemoss Cam\\Backups\\Before loading (kept automatically) 2026-12-14 09.30.00.json")
      .on("restart_app", null);
    const { s } = await started(host);
    s.set("k", "changed");
    await s.loadBackup({ qvcamBackup: 1 });
    await s.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(host.calls.map((c) => c.command)).toEqual(["settings_load", "settings_restore", "restart_app"]);
  });

  it("lets a save in flight finish before the restore and drops the one queued behind it", async () => {
    let answerFirst = () => {};
    const host = new FakeHost()
      .on("settings_load", { values: {}, moved: true })
      .on("settings_save", () => new Promise<null>((resolve) => (answerFirst = () => resolve(null))))
      .on("settings_restore", "C:\\Users\\teacher\\Documents\\Brindlemoss Cam\\Backups\\Before loading (kept automatically) 2026-12-14 09.30.00.json")
      .on("restart_app", null);
    const { s } = await started(host);
    s.set("k", "1");
    const first = s.flush();
    await vi.advanceTimersByTimeAsync(0);
    s.set("k", "2");
    const queued = s.flush();
    const restored = s.loadBackup({ qvcamBackup: 1 });
    await vi.advanceTimersByTimeAsync(0);
    expect(host.calls.map((c) => c.command)).toEqual(["settings_load", "settings_save"]);
    // Held from the click, while the save before it ends.
    expect(pageWork.running()).toContain("settings restore");
    answerFirst();
    await Promise.all([first, queued, restored]);
    await vi.advanceTimersByTimeAsync(6000);
    expect(host.calls.map((c) => c.command)).toEqual(["settings_load", "settings_save", "settings_restore", "restart_app"]);
    expect(saves(host)).toEqual([{ k: "1" }]);
  });

  it("saves on from the loaded backup when the restart fails, and says how to use it", async () => {
    let file: Record<string, string> = { k: "old", other: "kept" };
    const host = new FakeHost()
      .on("settings_load", () => ({ values: file, moved: true }))
      .on("settings_restore", () => {
        file = { k: "from the backup", backed: "up" };
        return "Before loading (kept automatically) 2026-12-14 09.30.00.json";
      })
      .on("restart_app", () => {
        throw new Error("Brindlemoss Cam could not start again, so it keeps running: No such file or directory.");
      })
      .usual("settings_save");
    const { s } = await started(host);
    const failed = s.loadBackup({ qvcamBackup: 1 });
    await expect(failed).rejects.toThrow(
      "Brindlemoss Cam could not start again, so it keeps running: No such file or directory. The backup is loaded: quit Brindlemoss Cam and start it again to use it.",
    );
    expect(s.get("k")).toBe("from the backup");
    s.set("after", "1");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves(host)).toEqual([{ k: "from the backup", backed: "up", after: "1" }]);
  });

  it("lets saving go on when restoring a backup fails", async () => {
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).on("settings_restore", () => {
      throw new Error("This is not a Brindlemoss Cam settings file.");
    }).usual("settings_save");
    const { s } = await started(host);
    await expect(s.loadBackup({})).rejects.toThrow("not a Brindlemoss Cam settings file");
    s.set("k", "1");
    await vi.advanceTimersByTimeAsync(400);
    expect(saves(host)).toEqual([{ k: "1" }]);
  });

  it("backs up only once the latest changes are saved; a failed save refuses the backup with its reason", async () => {
    let full = true;
    const lines: string[] = [];
    const backup = "C:\\Users\\teacher\\Documents\\Brindlemoss Cam\\Backups\\Brindlemoss Cam settings 2026-12-14 09.30.00.json";
    const host = new FakeHost()
      .on("settings_load", { values: {}, moved: true })
      .on("settings_save", () => {
        if (full) throw "There is no room left on the disk.";
        return null;
      })
      .on("settings_backup", backup);
    const s = store(host, noOld, lines);
    await s.start();
    s.set("k", "latest");
    const refused = s.makeBackup();
    await expect(refused).rejects.toBeInstanceOf(SettingsNotSaved);
    await expect(refused).rejects.toThrow("There is no room left on the disk.");
    expect(host.argsOf("settings_backup")).toEqual([]);
    // The failed save is still tried again, and a later backup follows a save that worked.
    expect(lines).toEqual(["settings: saving failed, trying again in 5 seconds"]);
    full = false;
    await expect(s.makeBackup()).resolves.toBe(backup);
    expect(host.calls.map((c) => c.command).slice(-2)).toEqual(["settings_save", "settings_backup"]);
    expect(saves(host).at(-1)).toEqual({ k: "latest" });
    // flush itself still resolves whatever the save did; saveNow tells
    full = true;
    await expect(s.flush()).resolves.toBeUndefined();
    s.set("k", "later");
    await expect(s.saveNow()).resolves.toBe(false);
    full = false;
    await expect(s.saveNow()).resolves.toBe(true);
    expect(saves(host).at(-1)).toEqual({ k: "later" });
  });

  it("a secondary page never writes its copy back", async () => {
    const host = new FakeHost().on("settings_load", { values: {}, moved: true });
    const s = store(host, noOld, [], false);
    await s.start();
    s.set("k", "1");
    await s.flush();
    await vi.advanceTimersByTimeAsync(1000);
    expect(saves(host)).toEqual([]);
  });
});
