import { afterEach, describe, expect, it, vi } from "vitest";
import { AnswerShapeError, answers } from "./answers";
import { call_failure, env, eventsReady, invoke, invokeRaw, IpcFailure, LONG_COMMANDS, schemeUrl } from "./ipc";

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

  // Only the handler's own answer says the command refused; a caller that retries later must be
  // able to tell it from a call the handler never saw.
  it.each<[string, () => Promise<Response>, string, string]>([
    ["the handler's error text", async () => new Response("only pictures can be saved here", { status: 422 }), "refused", "only pictures can be saved here"],
    ["no connection", async () => Promise.reject(new TypeError("Failed to fetch")), "unanswered", "command library_save could not reach the program: TypeError: Failed to fetch"],
    ["the server's internal error", async () => new Response("internal error", { status: 500 }), "unanswered", "internal error"],
    ["a body cut short", async () => new Response("the body ended before its length", { status: 400 }), "unanswered", "the body ended before its length"],
    ["a wrong key", async () => new Response("invoke key missing or wrong", { status: 403 }), "unanswered", "invoke key missing or wrong"],
    ["an unknown command", async () => new Response("Command library_save not found", { status: 404 }), "refused", "Command library_save not found"],
    ["a body too large", async () => new Response("", { status: 413 }), "refused", "command library_save failed: HTTP 413"],
  ])("a call that meets %s rejects so that the caller can tell: %s", async (_what, answer, kind, text) => {
    window.__QVCAM_ENV = { port: 7 };
    vi.stubGlobal("fetch", vi.fn(answer));
    const e = await invokeRaw("library_save", new Uint8Array([1])).then(
      () => null,
      (e: unknown) => e,
    );
    expect(call_failure(e)).toBe(kind);
    expect(e instanceof IpcFailure ? e.message : e).toBe(text);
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

describe("connections", () => {
  // The browser opens six connections to one host name, shared by every window: a call that
  // may last, or a page's event stream, must never hold one that a short call waits for.
  const hostOf = (url: string) => new URL(url).host;
  const added = '{"dir":"d","name":"n","type":"props","count":1,"replaced":false}';
  const described: Record<string, string> = {
    bundle_add: added,
    pack_import: added,
    get_status: '{"state":"on","message":null}',
    content_get: '"done"',
  };
  // Answers every command as the program does (null where it answers nothing).
  function programFetch() {
    const fetch = vi.fn(async (url: string) => {
      const command = new URL(url).pathname.slice(1);
      return new Response(described[command] ?? "null", { headers: { "content-type": "application/json" } });
    });
    vi.stubGlobal("fetch", fetch);
    return fetch;
  }

  it("sends each long call to a name of its own and every short call to the command host", async () => {
    window.__QVCAM_ENV = { port: 7, invokeKey: "k" };
    const fetch = programFetch();
    await Promise.all([
      invoke("bundle_add", { id: "a" }),
      invoke("bundle_add", { id: "b" }),
      invoke("update_download"),
      invokeRaw("pack_import", new Uint8Array([1])),
      invoke("get_status"),
      invoke("log_event", { text: "x" }),
      invoke("settings_save", { values: {} }),
    ]);
    const hosts = fetch.mock.calls.map((c) => hostOf((c as unknown as [string])[0]));
    const [long, short] = [hosts.slice(0, 4), hosts.slice(4)];
    for (const h of long) expect(h).toMatch(/^ipc-\d{1,9}\.localhost:7$/);
    expect(new Set(long).size).toBe(4);
    expect(short).toEqual(["ipc.localhost:7", "ipc.localhost:7", "ipc.localhost:7"]);
    expect(fetch.mock.calls.map((c) => new URL((c as unknown as [string])[0]).pathname)).toEqual([
      "/bundle_add",
      "/bundle_add",
      "/update_download",
      "/pack_import",
      "/get_status",
      "/log_event",
      "/settings_save",
    ]);
  });

  it("opens the page's event stream on a name no call of the page uses", async () => {
    window.__QVCAM_ENV = { port: 7, window: "bar", invokeKey: "k" };
    const opened: string[] = [];
    class FakeSource extends EventTarget {
      static OPEN = 1;
      readyState = 0;
      constructor(url: string) {
        super();
        opened.push(url);
      }
    }
    vi.stubGlobal("EventSource", FakeSource);
    const fetch = programFetch();
    void eventsReady();
    await invoke("content_get", {});
    expect(opened).toHaveLength(1);
    const stream = new URL(opened[0]);
    expect(stream.host).toMatch(/^ipc-\d{1,9}\.localhost:7$/);
    expect(stream.pathname + stream.search).toBe("/events?window=bar&key=k");
    expect(hostOf((fetch.mock.calls[0] as unknown as [string])[0])).not.toBe(stream.host);
  });

  it("names only commands the pages send", () => {
    expect([...LONG_COMMANDS].filter((c) => !(c in answers))).toEqual([]);
  });
});

describe("answers at the edge", () => {
  afterEach(() => {
    vi.unstubAllEnvs();
    vi.useRealTimers();
  });

  const bareList = '[{"key":"props/animals","total":1,"here":1,"bytes_total":1,"bytes_here":1}]';

  it("pass an answer of its described shape, and any answer of a command without one", async () => {
    window.__QVCAM_ENV = { port: 7 };
    fakeFetch(200, '{"folders":[]}', "application/json");
    await expect(invoke("content_folders")).resolves.toEqual({ folders: [] });
    fakeFetch(200, '{"anything":1}', "application/json");
    await expect(invoke("tray_menu_pick", { item: "quit" })).resolves.toEqual({ anything: 1 });
  });

  it("refuse an answer of the wrong shape under test, naming the command and the place", async () => {
    window.__QVCAM_ENV = { port: 7 };
    fakeFetch(200, bareList, "application/json");
    const call = invoke("content_folders");
    await expect(call).rejects.toBeInstanceOf(AnswerShapeError);
    await expect(call).rejects.toThrow("the answer of content_folders has the wrong shape at answer: Invalid input: expected object, received array");
    fakeFetch(200, '"Props/x.png"', "application/json");
    await expect(invokeRaw("pack_import", new Uint8Array([1]))).rejects.toThrow("the answer of pack_import has the wrong shape at answer:");
  });

  it("in use log a wrong shape once per command and pass the answer on", async () => {
    vi.stubEnv("MODE", "production");
    window.__QVCAM_ENV = { port: 7, invokeKey: "k" };
    // log_event answers with nothing, as the program does
    const fetch = vi.fn(async (url: string) => new Response(url.endsWith("/log_event") ? "null" : bareList, { headers: { "content-type": "application/json" } }));
    vi.stubGlobal("fetch", fetch);
    await expect(invoke("content_folders")).resolves.toEqual(JSON.parse(bareList));
    await expect(invoke("content_folders")).resolves.toEqual(JSON.parse(bareList));
    const logged = fetch.mock.calls
      .map((c) => c as unknown as [string, RequestInit])
      .filter(([url]) => url.endsWith("/log_event"))
      .map(([, init]) => JSON.parse(String(init.body)).text);
    expect(logged).toEqual([expect.stringContaining("the answer of content_folders has the wrong shape at answer: ")]);
  });

  it("in a page with the test hook also raise it where a page that swallows the rejection cannot hide it", async () => {
    vi.stubEnv("MODE", "production");
    vi.useFakeTimers();
    window.__QVCAM_ENV = { port: 7, test: true };
    fakeFetch(200, '{"watching":"yes"}', "application/json");
    await invoke("camera_demand").catch(() => {});
    expect(() => vi.runAllTimers()).toThrow("the answer of camera_demand has the wrong shape at answer.watching");
  });
});
