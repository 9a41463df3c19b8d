import { describe, expect, it } from "vitest";
import { fakeAnswer } from "../../../shared/answers";
import { builtInProps, Content, folderKey, type ContentFolder } from "./content";

/** A folder record; the byte counts follow the file counts unless given. */
const folder = (key: string, total: number, here: number, bytes: Partial<ContentFolder> = {}): ContentFolder => ({ key, total, here, bytes_total: total, bytes_here: here, ...bytes });

function content(base: string, answers: { folders: ContentFolder[][]; get?: () => Promise<unknown> } | null = null) {
  const bar: string[] = [];
  const calls: [string, unknown][] = [];
  let folderCall = 0;
  const ticks: (() => void)[] = [];
  const invoke = answers
    ? async (command: string, args?: Record<string, unknown>) => {
        calls.push([command, args]);
        // The program's answer: {folders: [...]}.
        if (command === "content_folders") return fakeAnswer(command, { folders: answers.folders[Math.min(folderCall++, answers.folders.length - 1)] });
        if (command === "content_get") return answers.get ? answers.get() : fakeAnswer(command, "These pictures are on this computer.");
        return null;
      }
    : null;
  const c = new Content(base, {
    invoke,
    bar: { show: (t) => bar.push(t), hide: () => bar.push("<hidden>") },
    setInterval: (fn) => ticks.push(fn),
    clearInterval: () => {},
    sleep: async () => {},
  });
  return { c, bar, calls, ticks };
}

describe("content addresses", () => {
  it.each([
    ["", "/props/official/cat.png", "/props/official/cat.png"],
    ["http://qvcontent.localhost:9", "/props/official/cat.png", "http://qvcontent.localhost:9/props/official/cat.png"],
    ["http://qvcontent.localhost:9", "/mediapipe/x.task", "http://qvcontent.localhost:9/mediapipe/x.task"],
    ["http://qvcontent.localhost:9", "emoji-art/x.webp", "emoji-art/x.webp"],
    ["http://qvcontent.localhost:9", "/propsy/x.png", "/propsy/x.png"],
    ["http://qvcontent.localhost:9", "https://elsewhere/props/x.png", "https://elsewhere/props/x.png"],
  ])("base %j: %j → %j", (base, path, want) => expect(content(base).c.abs(path)).toBe(want));

  it("names previews and the kit folder", () => {
    const { c } = content("http://qvcontent.localhost:9");
    expect(c.preview("/props/official/animals/cat.PNG")).toBe("http://qvcontent.localhost:9/previews/props/official/animals/cat.webp");
    expect(content("").c.preview("/backgrounds/sky.JPEG")).toBe("/previews/backgrounds/sky.webp");
    expect(c.kit).toBe("http://qvcontent.localhost:9/avatar-kit/");
    expect(content("").c.kit).toBe("../avatar-kit/");
  });
});

describe("folderKey", () => {
  it.each([
    ["/props/official/animals/cat/cat.png", "props/official/animals"],
    ["/backgrounds/x.webp", "backgrounds"],
    ["/backgrounds/nature/lake.jpg", "backgrounds/nature"],
    ["/props/official/cat.png", "props/official"],
    ["/x.png", "x.png"],
    // Addresses are URI-encoded; the content service names its folders plainly.
    ["/props/official/animals%20farm/cow.png", "props/official/animals farm"],
  ])("%j → %j", (path, want) => expect(folderKey(path)).toBe(want));

  it("fetches a built-in prop of a catalogue folder whose name has a space from that folder", async () => {
    const [cow] = builtInProps([{ d: "animals farm", file: "cow.png", n: "Cow", f: "Animals farm" }]);
    let here = false;
    const asked: unknown[] = [];
    const c = new Content("", {
      invoke: async (command, args) => {
        if (command === "content_get") {
          asked.push(args);
          here = true;
          return "";
        }
        return { folders: [folder("props/official/animals farm", 1, here ? 1 : 0)] };
      },
      bar: { show: () => {}, hide: () => {} },
      setInterval: () => 0,
      clearInterval: () => {},
      sleep: async () => {},
    });
    const realFetch = globalThis.fetch;
    globalThis.fetch = (async (url: string) => (here && url === cow.src ? new Response("cow") : new Response("", { status: 404 }))) as typeof fetch;
    try {
      expect(await (await c.fetchPicture(cow.src)).text()).toBe("cow");
    } finally {
      globalThis.fetch = realFetch;
    }
    expect(cow.src).toBe("/props/official/animals%20farm/cow.png");
    expect(asked).toEqual([{ folder: "props/official/animals farm" }]);
  });
});

describe("ensureFolder", () => {
  it("without the program answers at once", async () => {
    expect(await content("").c.ensureFolder("/props/official/a/b.png")).toBe("This picture is not on this computer yet.");
  });

  it("fetches the picture's folder and removes the bar once it is complete", async () => {
    const { c, bar, calls } = content("", { folders: [[folder("props/official/animals", 2, 2)]] });
    expect(await c.ensureFolder("/props/official/animals/cat/cat.png")).toBe("");
    expect(calls).toContainEqual(["content_get", { folder: "props/official/animals" }]);
    expect(bar).toEqual(["Getting these pictures...", "<hidden>"]);
  });

  it("shows the share of bytes here while the folder arrives", async () => {
    let finish = () => {};
    const { c, bar, ticks } = content("", {
      folders: [
        [folder("props/official/animals", 2, 0, { bytes_here: 1, bytes_total: 3 })],
        [folder("props/official/animals", 2, 2, { bytes_here: 3, bytes_total: 3 })],
      ],
      get: () => new Promise((done) => (finish = () => done(""))),
    });
    const answer = c.ensureFolder("/props/official/animals/cat.png");
    await new Promise((r) => setTimeout(r, 0));
    ticks[0]();
    await new Promise((r) => setTimeout(r, 0));
    finish();
    expect(await answer).toBe("");
    expect(bar).toEqual(["Getting these pictures...", "Getting these pictures: 33%", "<hidden>"]);
  });

  it("never shows the bar again for a progress answer that arrives after the fetch ended", async () => {
    let finish = () => {};
    let answerLate = () => {};
    let polls = 0;
    const bar: string[] = [];
    const ticks: (() => void)[] = [];
    const c = new Content("", {
      invoke: async (command) => {
        if (command === "content_get") return new Promise((done) => (finish = () => done("")));
        const answer = { folders: [folder("backgrounds", 2, polls++ === 0 ? 1 : 2)] };
        // The first poll's answer is held until the fetch is over.
        if (polls === 1) return new Promise((done) => (answerLate = () => done(answer)));
        return answer;
      },
      bar: { show: (t) => bar.push(t), hide: () => bar.push("<hidden>") },
      setInterval: (fn) => ticks.push(fn),
      clearInterval: () => {},
      sleep: async () => {},
    });
    const answer = c.ensureFolder("/backgrounds/x.webp");
    await new Promise((r) => setTimeout(r, 0));
    ticks[0]();
    finish();
    expect(await answer).toBe("");
    answerLate();
    await new Promise((r) => setTimeout(r, 0));
    expect(bar).toEqual(["Getting these pictures...", "<hidden>"]);
  });

  it("says the pictures are not here when the fetch ends but some are still missing", async () => {
    const { c, bar } = content("", { folders: [[folder("props/official/animals", 2, 1)]] });
    expect(await c.ensureFolder("/props/official/animals/cat.png")).toBe("These pictures are not on this computer yet.");
    expect(bar.slice(-2)).toEqual(["These pictures are not on this computer yet.", "<hidden>"]);
  });

  it("shows the failure words when the fetch fails and the folder stays incomplete", async () => {
    const { c, bar } = content("", {
      folders: [[folder("backgrounds", 3, 1)]],
      get: () => Promise.reject("offline"),
    });
    const words = "The pictures could not be downloaded. Check the internet connection and try again.";
    expect(await c.ensureFolder("/backgrounds/x.webp")).toBe(words);
    expect(bar.slice(-2)).toEqual([words, "<hidden>"]);
  });
});

describe("ensureKit", () => {
  it("answers false when every kit folder is complete, true once missing ones arrived", async () => {
    expect(await content("", { folders: [[folder("avatar-kit", 1, 1)]] }).c.ensureKit()).toBe(false);
    const arriving = content("", {
      folders: [[folder("avatar-kit/arms", 2, 0, { bytes_here: 1, bytes_total: 4 }), folder("avatar-kit", 1, 1, { bytes_here: 0, bytes_total: 0 })], [folder("avatar-kit/arms", 2, 2)]],
    });
    expect(await arriving.c.ensureKit()).toBe(true);
    expect(arriving.bar).toEqual(["Getting the avatar pictures: 25%", "<hidden>"]);
    expect(arriving.calls).toContainEqual(["content_get", { folder: "avatar-kit" }]);
  });
});

describe("builtInProps", () => {
  it("makes items with encoded addresses and skips broken entries", () => {
    expect(
      builtInProps([
        { d: "animals/farm", file: "cow #1.png", n: "Cow", f: "Animals" },
        { d: 3, file: "x.png" },
        null,
      ]),
    ).toEqual([
      {
        id: "cam:animals/farm/cow #1.png",
        kind: "prop",
        cam: true,
        name: "Cow",
        category: "Animals",
        src: "/props/official/animals/farm/cow%20%231.png",
      },
    ]);
    expect(builtInProps({ not: "a list" })).toEqual([]);
  });
});
