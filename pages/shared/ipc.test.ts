import { afterEach, describe, expect, it, vi } from "vitest";
import { env, invoke, invokeRaw, schemeUrl } from "./ipc";

afterEach(() => {
  vi.unstubAllGlobals();
  delete window.__QVCAM_ENV;
});

function fakeFetch(status: number, body: string, type: string) {
  const fetch = vi.fn(async () => new Response(body, { status, headers: { "content-type": type } }));
  vi.stubGlobal("fetch", fetch);
  return fetch;
}

describe("ipc", () => {
  it("merges the program's record over the defaults and builds addresses from it", () => {
    window.__QVCAM_ENV = { port: 4242, page: "bar" };
    expect(env().page).toBe("bar");
    expect(env().spikeSeconds).toBe(20);
    expect(schemeUrl("qvfile", "Props/a b.png")).toBe("http://qvfile.localhost:4242/Props/a b.png");
  });

  it("sends the key and window with every command and rejects with the handler's text unchanged", async () => {
    window.__QVCAM_ENV = { port: 7, window: "studio", invokeKey: "k" };
    const fetch = fakeFetch(422, "The folder is full.\nFree some space.", "text/plain; charset=utf-8");
    await expect(invoke("library_mkdir", { folder: "x" })).rejects.toBe("The folder is full.\nFree some space.");
    const [url, init] = fetch.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe("http://ipc.localhost:7/library_mkdir");
    expect(init.headers).toMatchObject({ "Qvcam-Invoke-Key": "k", "Qvcam-Window": "studio" });
    expect(init.body).toBe('{"folder":"x"}');
  });

  it("encodes raw-body header values as URI components", async () => {
    window.__QVCAM_ENV = { port: 7 };
    const fetch = fakeFetch(200, '"saved"', "application/json");
    await expect(invokeRaw("library_save", new Uint8Array([1, 2]), { "x-name": "café 100%.png" })).resolves.toBe("saved");
    const init = (fetch.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.headers).toMatchObject({
      "x-name": "caf%C3%A9%20100%25.png",
      "Content-Type": "application/octet-stream",
    });
  });
});
