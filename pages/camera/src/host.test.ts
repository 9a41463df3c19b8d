import { describe, expect, it } from "vitest";
import { workingHost } from "./host";
import { FakeHost } from "./host_fake";
import { WorkInFlight } from "./work";
import { errorText } from "./host";

describe("an error as the page's one line", () => {
  it.each([
    ["an Error", new Error("disk full"), "disk full"],
    ["a command's text", "not a look id: 7", "not a look id: 7"],
    ["an error object of another kind, by its message", new DOMException("The requested file could not be read.", "NotReadableError"), "The requested file could not be read."],
    ["an object without a message, as JSON", { code: 5 }, '{"code":5}'],
    ["nothing", undefined, "undefined"],
  ])("%s", (_n, e, text) => expect(errorText(e)).toBe(text));
});

describe("the page's host", () => {
  it("counts the commands that write the teacher's work until they answer or fail, raw bodies too, by her names", async () => {
    const work = new WorkInFlight();
    let answer: () => void = () => {};
    const fake = new FakeHost().on("settings_save", () => new Promise((r) => (answer = () => r(null)))).on("looks_put", () => {
      throw new Error("disk full");
    });
    let stored: () => void = () => {};
    const raw = Object.assign(fake, {
      invokeRaw: <T,>(command: string) => new Promise<T>((r) => (stored = () => r(`${command} done` as T))),
    });
    const host = workingHost(raw, work);
    const saved = host.invoke("settings_save", { values: {} });
    const appended = host.invokeRaw!("library_append", new Uint8Array(3));
    await expect(host.invoke("looks_put", { look: { id: "a" } })).rejects.toThrow("disk full");
    expect(work.running()).toEqual(["settings save", "recording"]);
    answer();
    await saved;
    stored();
    expect(await appended).toBe("library_append done");
    expect(work.running()).toEqual([]);
  });

  it("never holds the reload for the page's own traffic, however long it runs", async () => {
    // What a running picture loop, the status poll and the page's reports send all the time.
    const traffic = [
      "frame_ready",
      "request_frame_buffer",
      "cutout_buffer",
      "cutout_run",
      "cutout_bench",
      "cutout_alt_size",
      "get_status",
      "report_page_stats",
      "mic_state",
      "power_throttle",
      "log_event",
      "content_get",
      "content_folders",
      "camera_demand",
      "webcam_steady",
      "tray_state",
      "library_list",
      "toString",
      "constructor",
    ];
    const fake = new FakeHost();
    for (const c of traffic) fake.on(c, () => new Promise(() => {}));
    const raw = Object.assign(fake, { invokeRaw: <T,>() => new Promise<T>(() => {}) });
    const work = new WorkInFlight();
    const host = workingHost(raw, work);
    for (const c of traffic) {
      void host.invoke(c, {});
      void host.invokeRaw!(c, new Uint8Array(1));
    }
    expect(work.running()).toEqual([]);
    let idle = false;
    void work.idle().then(() => (idle = true));
    await Promise.resolve();
    expect(idle).toBe(true);
  });

});
