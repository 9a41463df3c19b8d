import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { offShape } from "../../../shared/answers";
import { picture_address, preview_address, preview_fallback } from "./addresses";
import { ContentStore, NOT_DOWNLOADED, content_folder_key, contentGrew, type ContentFolder } from "./store";

const withContent = { contentBase: "http://qvcontent.localhost:9" };
const alligator = `/props/official/${encodeURIComponent("animals zoo")}/alligator.png`;

describe("address rules", () => {
  it.each([
    [alligator, "props/official/animals zoo"],
    ["/props/official/bad%zz/a.png", "props/official/bad%zz"],
    ["/props/moving/bouncing%20ball-3.webp", "props/moving"],
    ["/backgrounds/sky.jpg", "backgrounds"],
    ["/backgrounds/starter-pack/sea.jpg", "backgrounds/starter-pack"],
    ["avatar-kit", "avatar-kit"],
  ])("%s belongs to %s", (address, key) => {
    expect(content_folder_key(address)).toBe(key);
  });

  it("fetches catalogue stills as WebP and previews under previews/", () => {
    expect(picture_address(alligator, withContent)).toBe(`http://qvcontent.localhost:9/props/official/animals%20zoo/alligator.webp`);
    expect(picture_address("/backgrounds/sky.PNG", { contentBase: "" })).toBe("/backgrounds/sky.PNG");
    expect(preview_address(alligator, withContent)).toBe(`http://qvcontent.localhost:9/previews/props/official/animals%20zoo/alligator.webp`);
    expect(preview_address("/backgrounds/sky.JPEG", { contentBase: "" })).toBe("/previews/backgrounds/sky.webp");
    expect(preview_fallback("/effects/snow.webp", { contentBase: "" })).toBeNull();
  });
});

describe("the content store", () => {
  /** The stage asks on every frame a preview stands in; a few asks a minute stand for them. */
  const minutesOfFrames = async (minutes: number) => {
    for (let minute = 0; minute < minutes; minute++) {
      store.get_missing_folder(alligator);
      store.get_missing_folder(alligator.replace("alligator", "zebra"));
      store.get_missing_folder("/effects/snow.webp");
      await vi.advanceTimersByTimeAsync(60_000);
    }
  };
  let host: FakeHost;
  let store: ContentStore;
  beforeEach(() => {
    vi.useFakeTimers();
    host = new FakeHost().on("content_folders", offShape({ folders: [{ key: "props/moving", here: 1, total: 3, bytes_here: 1, bytes_total: 3 }, { key: 7 }] }));
    store = new ContentStore(() => host, { setInterval: (fn, ms) => setInterval(fn, ms), now: () => Date.now() });
  });
  afterEach(() => vi.useRealTimers());

  it("follows progress events and ignores ones without counts", async () => {
    store.subscribe(() => {});
    await vi.runOnlyPendingTimersAsync();
    expect(store.state.loaded).toBe(true);
    expect(Object.keys(store.state.folders)).toEqual(["props/moving"]);
    const cases: [unknown, unknown][] = [
      [{ done: 2, total: 10, folder: "props" }, { done: 2, total: 10, folder: "props" }],
      [{ done: "3", total: 10 }, { done: 2, total: 10, folder: "props" }],
      [{ done: 4 }, { done: 2, total: 10, folder: "props" }],
      [null, { done: 2, total: 10, folder: "props" }],
      [{ done: 10, total: 10 }, null],
    ];
    host.fire("content-progress", cases[0][0]);
    for (const [payload, progress] of cases) {
      host.fire("content-progress", payload);
      expect(store.state.progress).toEqual(progress);
    }
    host.fire("content-progress", { wait: "Waiting for the class to end." });
    expect(store.state.words).toBe("Waiting for the class to end.");
  });

  it("refreshes every 4 s only while a download runs, and listens again after a failed listen", async () => {
    let fails = 2;
    const listen = host.listen.bind(host);
    host.listen = (e, h) => {
      if (fails-- > 0) throw new Error("no stream");
      return listen(e, h);
    };
    // Two failed starts and one that listens; the fourth subscription finds the store started.
    for (let i = 0; i < 4; i++) store.subscribe(() => {});
    expect(host.listening("content-progress")).toBe(1);
    expect(host.argsOf("content_folders")).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(8000);
    expect(host.argsOf("content_folders")).toHaveLength(3);
    // One 4-second timer, however many starts it took.
    host.fire("content-progress", { done: 1, total: 5, folder: null });
    await vi.advanceTimersByTimeAsync(4000);
    expect(host.argsOf("content_folders")).toHaveLength(4);
  });

  it("sends one request at a time and says when it failed", async () => {
    let answer: (v: unknown) => void = () => {};
    host.on("content_get", () => new Promise((r) => (answer = r)));
    const first = store.get_pictures("props/moving");
    expect(store.state.busy).toBe("props/moving");
    expect(await store.get_pictures(null)).toBe("");
    answer("Done.");
    expect(await first).toBe("Done.");
    expect(host.argsOf("content_get")).toEqual([{ folder: "props/moving" }]);
    host.on("content_get", () => {
      throw "no internet";
    });
    expect(await store.get_pictures(null)).toBe(NOT_DOWNLOADED);
    expect(store.state).toMatchObject({ busy: null, progress: null, words: NOT_DOWNLOADED });
  });

  it("asks for a missing picture's folder whose pictures are all here once, and again only after new content arrived", async () => {
    const counts = (here: number) => offShape({ folders: [{ key: "props/official/animals zoo", here, total: here, bytes_here: here * 10, bytes_total: here * 10 }] });
    host.on("content_folders", counts(9)).on("content_get", "These pictures are on this computer.");
    store.subscribe(() => {});
    await vi.runOnlyPendingTimersAsync();
    // Asked for on every frame its preview stands in, for an hour of lesson: one request.
    await minutesOfFrames(60);
    expect(host.argsOf("content_get")).toEqual([{ folder: "props/official/animals zoo" }]);
    // The download's end with nothing new (its own answer, another folder's run): still quiet.
    host.fire("content-progress", { phase: "done", folder: null, words: "" });
    await minutesOfFrames(60);
    expect(host.argsOf("content_get")).toHaveLength(1);
    // New pictures in the folder: asked for once more.
    host.on("content_folders", counts(10));
    host.fire("content-progress", { phase: "done", folder: null, words: "" });
    await vi.runOnlyPendingTimersAsync();
    await minutesOfFrames(60);
    expect(host.argsOf("content_get")).toEqual([{ folder: "props/official/animals zoo" }, { folder: "props/official/animals zoo" }]);
  });

  it.each([
    ["the request fails (no connection)", () => Promise.reject(new Error("no connection"))],
    ["the request brings nothing yet", () => "The pictures could not be downloaded."],
  ])("asks for a folder still short of pictures again a minute later when %s", async (_n, answer) => {
    host.on("content_folders", offShape({ folders: [{ key: "props/official/animals zoo", here: 3, total: 9, bytes_here: 30, bytes_total: 90 }] }));
    host.on("content_get", answer);
    store.subscribe(() => {});
    await vi.runOnlyPendingTimersAsync();
    store.get_missing_folder(alligator);
    await vi.advanceTimersByTimeAsync(59_000);
    store.get_missing_folder(alligator);
    expect(host.argsOf("content_get")).toHaveLength(1);
    // From 59 s on, a minute apart: at 119 s and 179 s.
    await minutesOfFrames(3);
    expect(host.argsOf("content_get")).toHaveLength(3);
  });

  it("asks for a missing picture's folder after the request under way, not in its place", async () => {
    let answer: (v: unknown) => void = () => {};
    host.on("content_get", () => new Promise((r) => (answer = r)));
    const everything = store.get_pictures(null);
    store.get_missing_folder(alligator);
    answer("");
    await everything;
    host.on("content_get", "");
    store.get_missing_folder(alligator);
    store.get_missing_folder(alligator);
    await vi.runOnlyPendingTimersAsync();
    expect(host.argsOf("content_get")).toEqual([{ folder: null }, { folder: "props/official/animals zoo" }]);
  });
});

const countOf = (key: string, here: number, bytes_here = here * 100): ContentFolder => ({ key, here, total: 10, bytes_here, bytes_total: 1000 });
const countsOf = (...list: ContentFolder[]) => Object.fromEntries(list.map((f) => [f.key, f]));

describe("new content on this computer", () => {
  it.each<[string, ReturnType<typeof countsOf>, ReturnType<typeof countsOf>, boolean]>([
    ["nothing changed", countsOf(countOf("props/space", 3)), countsOf(countOf("props/space", 3)), false],
    ["a folder got pictures", countsOf(countOf("props/space", 3)), countsOf(countOf("props/space", 5)), true],
    ["a folder appeared", countsOf(countOf("props/space", 3)), countsOf(countOf("props/space", 3), countOf("props/smile", 1)), true],
    ["a picture was repaired (same count, other bytes)", countsOf(countOf("props/space", 3, 300)), countsOf(countOf("props/space", 3, 320)), true],
    ["a folder lost pictures only", countsOf(countOf("props/space", 3), countOf("backgrounds", 2)), countsOf(countOf("props/space", 2, 300)), false],
    ["a folder named like an object member", countsOf(), countsOf(countOf("constructor", 0, 0)), true],
  ])("%s", (_what, before, after, grew) => expect(contentGrew(before, after)).toBe(grew));
});
