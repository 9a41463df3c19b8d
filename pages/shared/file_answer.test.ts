import { afterEach, describe, expect, it, vi } from "vitest";
import { not_there, passes, unread_reason } from "./file_answer";
import { library_file_bytes } from "./file_mark";
import { pictureBytesAt, PictureNotThere } from "./picture";

const answer = (status: number, body = "") => new Response(body || null, { status, headers: body ? { "Content-Type": "text/plain; charset=utf-8" } : {} });

afterEach(() => vi.unstubAllGlobals());

describe("the file scheme's answer for one of her files", () => {
  it.each([
    [404, "", "", true, "the library answered 404"],
    [410, "", "", true, "the library answered 410"],
    [403, "it is not a plain file", "text/plain; charset=utf-8", false, "it is not a plain file"],
    [403, "another program is using it", "text/plain", false, "another program is using it", true],
    [403, "<html>no</html>", "text/html", false, "the library answered 403"],
    [500, "busy", "text/plain", false, "the library answered 500"],
  ])("%i %j (%s) is not there: %s, and its reason reads %j (passing: %s)", async (status, body, type, gone, reason, passing = false) => {
    const headers: Record<string, string> = type ? { "Content-Type": type } : {};
    if (passing) headers["Retry-After"] = "1";
    const r = new Response(body || null, { status, headers });
    expect(not_there(r)).toBe(gone);
    expect(passes(r)).toBe(passing);
    expect(await unread_reason(r)).toBe(reason);
  });

  // Every reader takes only "not there" for no file: one there but unreadable throws its reason.
  it("reads a file there but unreadable as a refusal with its reason, and only a missing one as none", async () => {
    const fetch = vi.fn(async (url: string) => (url.includes("pipe") ? answer(403, "it is not a plain file") : answer(404)));
    vi.stubGlobal("fetch", fetch);
    expect(await library_file_bytes("Props/My face filters/gone.png", "http://localhost:5")).toBeNull();
    await expect(library_file_bytes("Props/My face filters/_parts/pipe.mask.json", "http://localhost:5")).rejects.toThrow(
      "“Props/My face filters/_parts/pipe.mask.json” could not be read: it is not a plain file",
    );
    expect(fetch.mock.calls[1][0]).toBe("http://qvfile.localhost:5/Props/My%20face%20filters/_parts/pipe.mask.json");
    await expect(pictureBytesAt("http://qvfile.localhost:5/Props/A/gone.png")).rejects.toBeInstanceOf(PictureNotThere);
    await expect(pictureBytesAt("http://qvfile.localhost:5/Props/A/pipe.png")).rejects.toThrow(/^it is not a plain file$/);
  });
});
