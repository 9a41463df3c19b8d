import { describe, expect, it } from "vitest";
import { ENV_DEFAULTS } from "./env";
import { FakeHost } from "./host_fake";
import { pageLogger } from "./page_log";
import { reloadOnContent, reportPageErrors, startSettings } from "./start";
import { BeforeEnd, WorkInFlight } from "./work";

describe("the page start", () => {
  it("reports uncaught errors and unhandled rejections with the page's name", async () => {
    const host = new FakeHost().usual("report_page_stats");
    const win = new EventTarget() as unknown as Window;
    reportPageErrors(host, { ...ENV_DEFAULTS, page: "bar" }, win);
    win.dispatchEvent(Object.assign(new Event("error"), { message: "x is not a function" }));
    win.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: new Error("mic_set failed") }));
    win.dispatchEvent(Object.assign(new Event("unhandledrejection"), { reason: "plain text" }));
    expect(host.argsOf("report_page_stats").map((a) => JSON.parse(a!.stats as string))).toEqual([
      { page: "bar", error: "x is not a function" },
      { page: "bar", error: "mic_set failed" },
      { page: "bar", error: "plain text" },
    ]);
  });

  it.each([
    ["the main window", "the page is hidden for unloading", true, 1],
    ["the mini bar", "the page is hidden for unloading", false, 0],
    ["the main window", "the program closes", true, 1],
    ["the mini bar", "the program closes", false, 0],
  ])("%s writes its settings when %s: %s", async (_n, when, main, saves) => {
    const host = new FakeHost().on("settings_load", { values: { "qvcam.onTop": "true" }, moved: true }).usual("settings_save", "looks_list", "pages_handed_over");
    const win = new EventTarget() as unknown as Window;
    const settings = await startSettings(host, main, win);
    settings.set("qvcam.onTop", "false");
    if (when === "the program closes") host.fire("app-closing");
    else win.dispatchEvent(new Event("pagehide"));
    await Promise.resolve();
    expect(host.argsOf("settings_save").length).toBe(saves);
    expect((win as unknown as { qvSettings: { get(k: string): string } }).qvSettings.get("qvcam.onTop")).toBe("false");
  });

  it("at the program's end the main page says it has handed over only once its save is answered, or at once with nothing to save", async () => {
    const calls: string[] = [];
    let answerSave = () => {};
    const host = new FakeHost()
      .on("settings_load", { values: { "qvcam.onTop": "true" }, moved: true })
      .usual("looks_list")
      .on("settings_save", () => new Promise((r) => (calls.push("save"), (answerSave = () => r(null)))))
      .on("pages_handed_over", () => (calls.push("handed over"), null));
    const settings = await startSettings(host, true, new EventTarget() as unknown as Window);
    settings.set("qvcam.onTop", "false");
    host.fire("app-closing");
    await settle();
    expect(calls).toEqual(["save"]);
    answerSave();
    await settle();
    expect(calls).toEqual(["save", "handed over"]);
  });

  it("at the program's end the main page hands over only once what it finishes first has finished, also when that fails", async () => {
    for (const fails of [false, true]) {
      const calls: string[] = [];
      const host = new FakeHost()
        .on("settings_load", { values: {}, moved: true })
        .usual("looks_list", "settings_save")
        .on("pages_handed_over", () => (calls.push("handed over"), null));
      const end = new BeforeEnd();
      let finished = () => {};
      end.add(() => new Promise<void>((ok, bad) => (finished = () => (calls.push("recording finished"), fails ? bad(new Error("disk full")) : ok()))));
      await startSettings(host, true, new EventTarget() as unknown as Window, end);
      host.fire("app-closing");
      await settle();
      expect(calls).toEqual([]);
      finished();
      await settle();
      expect(calls).toEqual(["recording finished", "handed over"]);
    }
  });

  it("at the program's end and at a reload the page goes only once its last log lines are through, a finisher's own among them", async () => {
    for (const leaving of ["the program's end", "a reload"] as const) {
      const calls: string[] = [];
      let answerLine = () => {};
      const host = new FakeHost()
        .on("settings_load", { values: {}, moved: true })
        .usual("looks_list", "settings_save")
        .on("log_event", (a: Record<string, unknown> | undefined) => new Promise((r) => (answerLine = () => (calls.push(`logged ${String(a?.text)}`), r(null)))))
        .on("pages_handed_over", () => (calls.push("handed over"), null));
      const end = new BeforeEnd();
      const log = pageLogger(host, end);
      if (leaving === "the program's end") {
        end.add(async () => log("recording saved (0:03)"));
        await startSettings(host, true, new EventTarget() as unknown as Window, end);
        host.fire("app-closing");
      } else {
        reloadOnContent(host, ENV_DEFAULTS, { work: new WorkInFlight(), log, reload: () => calls.push("reloaded"), end });
        log("cut-out ready");
        host.fire("content-ready");
      }
      await settle();
      expect(calls).toEqual([]);
      answerLine();
      await settle();
      expect(calls).toEqual(leaving === "a reload" ? ["logged cut-out ready", "reloaded"] : ["logged recording saved (0:03)", "handed over"]);
    }
  });

  it.each([
    ["the settings are still loading", "load hangs"],
    ["the settings could not be loaded", "load fails"],
    ["the save is refused", "save fails"],
  ])("at the program's end the main page says it has handed over when %s, and never writes a map it did not load", async (_n, how) => {
    const host = new FakeHost().usual("looks_list", "pages_handed_over");
    if (how === "load hangs") host.on("settings_load", () => new Promise(() => {}));
    else if (how === "load fails") host.on("settings_load", () => Promise.reject(new Error("disk gone")));
    else host.on("settings_load", { values: { "qvcam.onTop": "true" }, moved: true });
    host.on("settings_save", () => Promise.reject(new Error("disk full")));
    const started = startSettings(host, true, new EventTarget() as unknown as Window);
    if (how !== "load hangs") await started;
    host.fire("app-closing");
    await settle();
    expect(host.argsOf("pages_handed_over")).toHaveLength(1);
    expect(host.argsOf("settings_save")).toHaveLength(how === "save fails" ? 1 : 0);
  });

  it("window.qvSettings.looks follows the page's list of looks, the stored list until the page has one", async () => {
    const stored = [{ id: "a", name: "Look 1", createdAt: 1 }];
    const host = new FakeHost().on("settings_load", { values: {}, moved: true }).usual("settings_save").on("looks_list", stored);
    const win = new EventTarget() as unknown as Window;
    const settings = await startSettings(host, true, win);
    const global = () => (win as unknown as { qvSettings: { looks: { id: string }[] } }).qvSettings;
    await Promise.resolve();
    expect(global().looks.map((l) => l.id)).toEqual(["a"]);
    settings.showLooks([...stored, { id: "b", name: "Look 2", createdAt: 2 }]);
    expect(global().looks.map((l) => l.id)).toEqual(["a", "b"]);
    settings.showLooks([]);
    expect(global().looks).toEqual([]);
  });

  it("reloads on new content only while the pictures come from inside the program", async () => {
    for (const [contentBase, reloads] of [["", 1], ["http://qvcontent.localhost:7", 0]] as const) {
      const host = new FakeHost();
      let n = 0;
      reloadOnContent(host, { ...ENV_DEFAULTS, contentBase }, { work: new WorkInFlight(), log: () => {}, reload: () => n++ });
      host.fire("content-ready");
      await settle();
      expect(n).toBe(reloads);
    }
  });

  it("hears the pictures arrive while the page starts and reloads once it is up", async () => {
    const host = new FakeHost();
    const work = new WorkInFlight();
    const lines: string[] = [];
    let n = 0;
    let up!: () => void;
    const keptAt: number[] = [];
    reloadOnContent(host, ENV_DEFAULTS, { work, log: (t) => lines.push(t), reload: () => n++, beforeReload: () => keptAt.push(n), ready: new Promise<void>((r) => (up = r)) });
    host.fire("content-ready");
    await settle();
    expect(n).toBe(0);
    // What the starting page began meanwhile is waited for too.
    const save = work.begin("look save");
    up();
    await settle();
    expect([n, lines]).toEqual([0, ["downloaded pictures ready: the page reloads once this has ended: look save"]]);
    save();
    await settle();
    expect(n).toBe(1);
    // What the page keeps across the reload is written once, right before it.
    expect(keptAt).toEqual([0]);
  });

  it("holds the reload until the teacher's work has ended, says so once, and reloads once", async () => {
    const host = new FakeHost();
    const work = new WorkInFlight();
    const lines: string[] = [];
    let n = 0;
    reloadOnContent(host, ENV_DEFAULTS, { work, log: (t) => lines.push(t), reload: () => n++ });
    const recording = work.begin("recording");
    const save = work.begin("library save");
    host.fire("content-ready");
    host.fire("content-ready");
    await settle();
    expect([n, lines]).toEqual([0, ["downloaded pictures ready: the page reloads once this has ended: recording, library save"]]);
    recording();
    await settle();
    expect(n).toBe(0);
    save();
    await settle();
    expect(n).toBe(1);
    expect(lines.length).toBe(1);
  });

  it("work she begins while the page's last lines go out holds the reload as well", async () => {
    let answerLine = () => {};
    const host = new FakeHost().on("log_event", () => new Promise((r) => (answerLine = () => r(null))));
    const work = new WorkInFlight();
    const end = new BeforeEnd();
    const log = pageLogger(host, end);
    let n = 0;
    reloadOnContent(host, ENV_DEFAULTS, { work, log, reload: () => n++, end });
    log("cut-out ready");
    host.fire("content-ready");
    await settle();
    const recording = work.begin("recording");
    answerLine();
    await settle();
    expect(n).toBe(0);
    recording();
    answerLine();
    await settle();
    expect(n).toBe(1);
  });
});

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}
