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
  it("counts every command as work in flight until it answers or fails, raw bodies too", async () => {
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
    expect(work.running()).toEqual(["settings_save", "library_append"]);
    answer();
    await saved;
    stored();
    expect(await appended).toBe("library_append done");
    expect(work.running()).toEqual([]);
  });
});
