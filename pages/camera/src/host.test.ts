import { describe, expect, it } from "vitest";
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
