import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { WorkInFlight } from "../work";
import type { Look } from "../settings";
import { LookModel, freeLookName, lookBoxes, lookPictures, lookTrackers } from "./model";
import { coverCrop, pickLookPicture, useLook, type SwitchDeps } from "./switch";
import { saveLook } from "./actions";
import { fakeAnswer } from "../../../shared/answers";
import { clear_animations, register_animation } from "../catalogue/catalogue";
import { Masks } from "../face/masks";

/** A program side whose look_store fails while `failing` is set; stored versions are kept by id. */
function fakeStore(stored: Look[] = []) {
  const store = {
    failing: false,
    files: new Map<string, Look>(stored.map((l) => [l.id, l])),
    puts: [] as Look[],
    drops: [] as string[],
    looksFetch: async () => [...store.files.values()],
    async lookStore(look: Look) {
      store.puts.push(look);
      if (store.failing) throw new Error("disk full");
      store.files.set(look.id, JSON.parse(JSON.stringify(look)));
    },
    async lookDrop(id: string) {
      store.drops.push(id);
      store.files.delete(id);
    },
  };
  return store;
}

function makeModel(store = fakeStore(), work = new WorkInFlight()) {
  const consoleLines: string[] = [];
  const logLines: string[] = [];
  let now = 1_700_000_000_000;
  const model = new LookModel({
    store,
    timers: globalThis,
    now: () => now++,
    console: (t) => consoleLines.push(t),
    log: (t) => logLines.push(t),
    work,
  });
  return { model, store, consoleLines, logLines, work };
}

const settle = () => vi.advanceTimersByTimeAsync(0);

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe("look names", () => {
  it.each([
    ["none yet", [], "Look 1"],
    ["count + 1 is taken, so the next one", ["Look 1", "Look 3"], "Look 4"],
    ["a free lower number is not reused", ["Look 2", "Look 3"], "Look 4"],
    ["other names do not count as taken", ["Maths", "Art"], "Look 3"],
    ["count + 1 free", ["Look 7"], "Look 2"],
  ])("%s", (_, names, expected) => {
    expect(freeLookName(names.map((name) => ({ name })))).toBe(expected);
  });

  it("loading sorts by creation and names unnamed looks in that order, storing them again", async () => {
    const { model, store } = makeModel(
      fakeStore([
        { id: "c", createdAt: 30, name: " " },
        { id: "a", createdAt: 10 },
        { id: "b", createdAt: 20, name: "" },
        { id: "d", createdAt: 40, name: "Maths" },
        { id: "e", createdAt: 20, name: "Art" }, // equal times keep the listed order
      ]),
    );
    await model.load();
    expect(model.looks.map((l) => [l.id, l.name])).toEqual([
      // The named looks after an unnamed one count: two of them, so numbering starts at 3.
      ["a", "Look 3"],
      ["b", "Look 4"],
      ["e", "Art"],
      ["c", "Look 5"],
      ["d", "Maths"],
    ]);
    await settle();
    expect(store.puts.map((l) => l.id).sort()).toEqual(["a", "b", "c"]);
    expect(store.files.get("c")!.name).toBe("Look 5");
  });

  it("three unnamed looks get 1, 2 and 3; an unnamed look counts the named ones after it", async () => {
    const three = makeModel(fakeStore([{ id: "c", createdAt: 3 }, { id: "a", createdAt: 1 }, { id: "b", createdAt: 2 }]));
    await three.model.load();
    expect(three.model.looks.map((l) => l.name)).toEqual(["Look 1", "Look 2", "Look 3"]);
    const { model } = makeModel(fakeStore([{ id: "a", createdAt: 1 }, { id: "b", createdAt: 2, name: "Look 2" }, { id: "c", createdAt: 3, name: "Look 3" }]));
    await model.load();
    expect(model.looks[0].name).toBe("Look 4");
  });

  it("a look file whose pictures are not texts loads without them; an answer that is not a list loads nothing", async () => {
    const odd = { id: "a", createdAt: 1, name: "Maths", thumb: 5, still: { src: "x" } } as unknown as Look;
    const { model } = makeModel(fakeStore([odd, { id: "b", createdAt: 2, name: "Art", thumb: "data:image/jpeg;base64,AA" }]));
    await model.load();
    expect(model.looks[0]).toEqual({ id: "a", createdAt: 1, name: "Maths" });
    expect(model.looks[1].thumb).toBe("data:image/jpeg;base64,AA");
    const store = fakeStore();
    store.looksFetch = async () => ({ looks: [] }) as unknown as Look[];
    const notList = makeModel(store);
    await notList.model.load();
    expect(notList.model.looks).toEqual([]);
  });

  // Her prop folder renamed while the stored looks were read: they name the folder's new place.
  it("a folder renamed while the looks load takes the loaded looks along, stored again", async () => {
    const at = (dir: string) => ({ id: "p", src: `http://qvfile.localhost:5/Props/${dir}/lion.png?v=2` });
    const store = fakeStore([
      { id: "a", name: "Zoo", createdAt: 1, settings: { props: [at("Zoo")] } },
      { id: "b", name: "Other", createdAt: 2, settings: { props: [at("Zoo2")] } },
    ]);
    let read!: () => void;
    const fetched = store.looksFetch;
    store.looksFetch = () => new Promise<void>((r) => (read = r)).then(fetched);
    const { model } = makeModel(store);
    const loading = model.load();
    model.carry({ from: "Props/Zoo", to: "Props/Safari" });
    read();
    await loading;
    await settle();
    const srcs = (l: Look | undefined) => (l?.settings as { props: { src: string }[] }).props.map((p) => p.src);
    expect([srcs(model.find("a")), srcs(model.find("b"))]).toEqual([[at("Safari").src], [at("Zoo2").src]]);
    expect(store.puts.map((l) => [l.id, srcs(l)])).toEqual([["a", [at("Safari").src]]]);
  });

  it("a failed list leaves the list empty", async () => {
    const store = fakeStore();
    store.looksFetch = () => Promise.reject(new Error("no settings folder"));
    const { model } = makeModel(store);
    await model.load();
    expect(model.looks).toEqual([]);
  });

  it("save appends a named look that becomes active and is stored; rename trims, blank keeps the name", async () => {
    const { model, store } = makeModel();
    const scene = { props: [{ id: "p", src: "/props/a.webp" }], bgMode: "blur" };
    const first = model.save(scene, "data:thumb", "data:still");
    scene.props.length = 0; // the look keeps its own copy
    const second = model.save({}, "data:t2");
    expect([first.name, second.name]).toEqual(["Look 1", "Look 2"]);
    expect(first.id).toMatch(/^look-\d+$/);
    expect((first.settings as { props: unknown[] }).props).toHaveLength(1);
    expect(second).not.toHaveProperty("still");
    expect(model.view.activeId).toBe(second.id);
    await settle();
    expect(store.files.get(first.id)!.still).toBe("data:still");

    model.rename(first.id, "  Reading corner ");
    model.rename(second.id, "   ");
    await settle();
    expect(model.looks.map((l) => l.name)).toEqual(["Reading corner", "Look 2"]);
    expect(store.files.get(first.id)!.name).toBe("Reading corner");
  });
});

describe("storing looks", () => {
  it("a failed store is tried again 5 s later with the teacher's latest change", async () => {
    const { model, store, consoleLines } = makeModel();
    store.failing = true;
    const look = model.save({}, "data:t");
    await settle();
    expect(consoleLines).toEqual(["looks: saving failed, trying again in 5 seconds: disk full"]);
    // A rename while the program cannot store: its own attempt fails as well.
    model.rename(look.id, "Art");
    await settle();
    store.failing = false;
    await vi.advanceTimersByTimeAsync(4999);
    expect(store.files.has(look.id)).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    expect(store.files.get(look.id)!.name).toBe("Art");
    // Nothing is left to retry.
    const puts = store.puts.length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(store.puts.length).toBe(puts);
  });

  it("a look removed during a retry is not stored again", async () => {
    const { model, store } = makeModel();
    store.failing = true;
    const look = model.save({}, "data:t");
    await settle();
    model.remove(look.id);
    store.failing = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(store.puts).toHaveLength(1);
    expect(store.files.has(look.id)).toBe(false);
    expect(store.drops).toEqual([look.id]);
    expect(model.looks).toEqual([]);
  });

  it("after six failed attempts the tile is marked not saved, and its next change stores it and clears the mark", async () => {
    const { model, store, consoleLines, logLines } = makeModel();
    store.failing = true;
    const look = model.save({}, "data:t");
    await vi.advanceTimersByTimeAsync(5 * 5000 + 1000);
    expect(store.puts).toHaveLength(6);
    expect(consoleLines).toHaveLength(6);
    expect(model.view.unsaved).toEqual({ [look.id]: "disk full" });
    expect(logLines).toEqual([`look not saved: "Look 1": disk full`]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(store.puts).toHaveLength(6);

    store.failing = false;
    model.setStill(look.id, "data:still");
    await settle();
    expect(store.files.get(look.id)).toMatchObject({ id: look.id, still: "data:still", name: "Look 1" });
    expect(model.view.unsaved).toEqual({});
  });

  it.each([
    ["stored on a retry", (_m: LookModel, s: ReturnType<typeof fakeStore>) => void (s.failing = false), 5000],
    ["given up after six attempts", () => {}, 5 * 5000],
    ["removed while waiting for its retry", (m: LookModel, _s: unknown, id: string) => m.remove(id), 0],
  ])("a look's change is work in flight until it is %s", async (_n, end, ms) => {
    const { model, store, work } = makeModel();
    store.failing = true;
    const look = model.save({}, "data:t");
    await settle();
    expect(work.running()).toEqual(["look save"]);
    end(model, store, look.id);
    await vi.advanceTimersByTimeAsync(Math.max(0, ms - 1));
    if (ms > 0) expect(work.running()).toEqual(["look save"]);
    await vi.advanceTimersByTimeAsync(1);
    expect(work.running()).toEqual([]);
  });

  it("removing a look drops its file; a failing drop still takes it off the list", async () => {
    const store = fakeStore([{ id: "a", createdAt: 1, name: "A" }, { id: "b", createdAt: 2, name: "B" }]);
    store.lookDrop = async (id: string) => {
      store.drops.push(id);
      throw new Error("busy");
    };
    const { model } = makeModel(store);
    await model.load();
    model.setActive("a");
    model.remove("a");
    await settle();
    expect(model.looks.map((l) => l.id)).toEqual(["b"]);
    expect(model.view.activeId).toBeNull();
    expect(store.drops).toEqual(["a"]);
  });

  it("outside the program nothing is stored, listed or dropped", async () => {
    const model = new LookModel({ store: {}, timers: globalThis, now: () => 5, console: () => {}, log: () => {} });
    await model.load();
    const look = model.save({}, "data:t");
    model.rename(look.id, "x");
    model.remove(look.id);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(model.looks).toEqual([]);
  });
});

describe("switching to a look", () => {
  const look: Look = {
    id: "look-1",
    name: "Space",
    createdAt: 1,
    thumb: "data:t",
    settings: {
      backdrop: { kind: "picture", src: "/backgrounds/moon.webp" },
      props: [
        { id: "p1", src: "/props/masks%20fun%20faces/mask%20frog.webp", faceTrack: true },
        { id: "p2", src: "/props/moving/parrot-1.webp", shoulder: "left" },
        { id: "p3", src: "/props/masks%20fun%20faces/mask%20frog.webp", faceTrack: true },
      ],
    },
  };

  it("names the backdrop, every prop and its extra pictures once, and the trackers its worn props need", () => {
    expect(lookPictures(look, (src) => (src.includes("parrot") ? ["/props/moving/parrot-2.webp"] : []))).toEqual([
      "/backgrounds/moon.webp",
      "/props/masks%20fun%20faces/mask%20frog.webp",
      "/props/moving/parrot-1.webp",
      "/props/moving/parrot-2.webp",
    ]);
    expect(lookPictures(look)).toEqual(
      expect.arrayContaining(["/props/blink/mask%20frog.webp", "/props/smile/mask%20frog.webp"]),
    );
    expect(lookTrackers(look)).toEqual({ face: true, shoulder: true });
    expect(lookTrackers({ id: "x", settings: { props: [{ src: "/a.webp" }] } })).toEqual({ face: false, shoulder: false });
    expect(lookPictures({ id: "x", settings: { backdrop: { kind: "blur" }, props: "bad" } })).toEqual([]);
  });

  it("names a library picture kept with an earlier run's port as the scene will, so the preloaded one is used", () => {
    const old: Look = {
      id: "x",
      settings: {
        backdrop: { kind: "picture", src: "http://qvfile.localhost:41873/Backgrounds/sky.jpg" },
        props: [{ id: "p", src: "http://qvfile.localhost:41873/Props/Mine/cat.png" }],
      },
    };
    expect(lookPictures(old, () => [])).toEqual(["http://qvfile.localhost/Backgrounds/sky.jpg", "http://qvfile.localhost/Props/Mine/cat.png"]);
  });

  it("tells the box each picture will be shown in, as the scene names it: a huge prop is decoded no larger ahead of the switch", async () => {
    const huge: Look = {
      id: "look-huge",
      name: "Huge",
      createdAt: 2,
      thumb: "data:t",
      settings: {
        backdrop: { kind: "picture", src: "http://qvfile.localhost:41873/Backgrounds/sky.jpg" },
        bgZoom: 1.5,
        props: [
          { id: "p", src: "http://qvfile.localhost:41873/Props/My%20Props/huge.png", x: 640, y: 360, scale: 3 },
          { id: "m", src: "/props/moving/walking%20mummy-1.webp", x: 100, y: 100, scale: 1 },
        ],
      },
    };
    const boxes = lookBoxes(huge);
    expect(boxes.get("http://qvfile.localhost/Props/My%20Props/huge.png")).toEqual([432, 432]);
    expect(boxes.get("http://qvfile.localhost/Backgrounds/sky.jpg")).toEqual([1920, 1920]);
    expect(boxes.get("/props/moving/walking%20mummy-48.webp")).toEqual([144, 144]);
    // Every picture preloaded has its box.
    expect(lookPictures(huge).filter((src) => !boxes.has(src))).toEqual([]);

    const { model } = makeModel(fakeStore([huge]));
    await model.load();
    let asked: ReadonlyMap<string, [number, number]> | undefined;
    await useLook(model, "look-huge", switchDeps({ preloadReady: async (_srcs, _ms, b) => void (asked = b) }).deps);
    expect(asked && Object.fromEntries(asked)).toEqual(Object.fromEntries(boxes));
  });

  it("preloads every frame of a catalogue or pack moving prop and a built-in mask's pictures as the compositor asks for them", () => {
    const withProps = (...srcs: string[]): Look => ({ id: "x", settings: { props: srcs.map((src, i) => ({ id: `p${i}`, src })) } });
    const mummy = lookPictures(withProps("/props/moving/walking%20mummy-1.webp"));
    expect(mummy).toHaveLength(48);
    expect(mummy[47]).toBe("/props/moving/walking%20mummy-48.webp");
    const dog = ["/packs/x/dog-1.webp", "/packs/x/dog-2.webp", "/packs/x/dog-3.webp"];
    register_animation(dog, 6);
    try {
      expect(lookPictures(withProps(dog[0]))).toEqual(dog);
    } finally {
      clear_animations();
    }
    const variants = ["/props/blink/mask%20frog.webp", "/props/smile/mask%20frog.webp"];
    for (const src of ["/props/official/masks%20fun%20faces/mask%20frog.png", "/props/official/masks fun faces/mask frog.png"]) {
      expect(lookPictures(withProps(src))).toEqual([src, ...variants]);
    }
    const masks = new Masks({ image: () => null, fetchJson: async () => null });
    expect(masks.pictures({ id: "p", src: "/props/official/masks fun faces/mask frog.png", x: 0, y: 0, scale: 1 })).toEqual(variants);
  });

  function switchDeps(over: Partial<SwitchDeps> = {}) {
    const calls: string[] = [];
    let scene: unknown = {};
    const deps: SwitchDeps = {
      preloadReady: async (srcs, ms) => {
        calls.push(`preload ${srcs.length} ${ms}`);
      },
      warmFace: async () => calls.push("warm face"),
      warmShoulders: async () => calls.push("warm shoulders"),
      applySettings: (s) => {
        scene = { applied: s };
        calls.push(`apply ${JSON.stringify((s as { backdrop: unknown }).backdrop)}`);
      },
      scene: () => scene,
      paused: () => false,
      still: async () => "data:new-still",
      timers: globalThis,
      log: (t) => calls.push(t),
      ...over,
    };
    return { deps, calls };
  }

  // A picture of hers deleted, or renamed outside the program: the look says which it went without.
  it("names on the look the pictures of hers found gone when it is put on, and forgets them once it is whole", async () => {
    const cat = "http://qvfile.localhost/Props/Farm/cat%20big.png";
    const withCat = { ...look, settings: { props: [{ id: "p1", src: cat }, { id: "p2", src: "http://qvfile.localhost/Props/Farm/hen.png" }] } };
    const { model } = makeModel(fakeStore([withCat]));
    await model.load();
    let gone = [cat];
    const { deps, calls } = switchDeps({ gone: async (srcs) => srcs.filter((s) => gone.includes(s)), applySettings: () => {} });
    await useLook(model, "look-1", deps);
    expect(model.view.missing).toEqual({ "look-1": ["cat big.png"] });
    expect(calls).toContain('look "Space": not in the library any more: cat big.png');
    gone = [];
    await useLook(model, "look-1", deps);
    expect(model.view.missing).toEqual({});
  });

  it("gets pictures and trackers ready, applies, logs and takes a still 1.5 s later", async () => {
    const { model } = makeModel(fakeStore([look]));
    await model.load();
    const { deps, calls } = switchDeps();
    await useLook(model, "look-1", deps);
    expect(calls).toEqual([
      "preload 5 1500",
      "warm face",
      "warm shoulders",
      'apply {"kind":"picture","src":"/backgrounds/moon.webp"}',
      "look switched: Space",
    ]);
    expect(model.view.activeId).toBe("look-1");
    await vi.advanceTimersByTimeAsync(1499);
    expect(model.find("look-1")!.still).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(model.find("look-1")!.still).toBe("data:new-still");
  });

  it("applies when its pictures never become ready, and takes no still while paused or when it has one", async () => {
    const { model } = makeModel(fakeStore([look, { ...look, id: "look-2", createdAt: 2, still: "data:old" }]));
    await model.load();
    let paused = false;
    const { deps, calls } = switchDeps({ preloadReady: () => new Promise(() => {}), paused: () => paused, warmFace: () => Promise.reject(new Error("no model")) });
    const done = useLook(model, "look-1", deps);
    await vi.advanceTimersByTimeAsync(2000);
    await done;
    expect(calls).toContain("look switched: Space");
    paused = true;
    await vi.advanceTimersByTimeAsync(1500);
    expect(model.find("look-1")!.still).toBeUndefined();

    paused = false;
    const other = useLook(model, "look-2", { ...deps, preloadReady: async () => {} });
    await other;
    await vi.advanceTimersByTimeAsync(3000);
    expect(model.find("look-2")!.still).toBe("data:old");
  });
});

describe("a later switch replaces an earlier one", () => {
  /** A step that answers when told to. */
  function gate() {
    let open!: () => void;
    const p = new Promise<void>((r) => (open = r));
    return { p, open };
  }
  const red: Look = { id: "red", name: "Red", createdAt: 1, thumb: "data:t", settings: { backdrop: { kind: "colour", colour: "red" }, props: [{ id: "p", src: "/props/slow.webp" }] } };
  const blue: Look = { id: "blue", name: "Blue", createdAt: 2, thumb: "data:t", settings: { backdrop: { kind: "colour", colour: "blue" } } };

  /** A live picture that shows the applied look's colour, and pictures that load when their gate opens. */
  async function stage(looks: Look[] = [red, blue]) {
    const { model } = makeModel(fakeStore(looks));
    await model.load();
    const lines: string[] = [];
    const loading = new Map<string, ReturnType<typeof gate>>();
    let scene: { colour: string } = { colour: "none" };
    const deps: SwitchDeps = {
      preloadReady: (srcs) => loading.get(srcs.join(" "))?.p ?? Promise.resolve(),
      applySettings: (s) => (scene = { colour: (s as { backdrop: { colour: string } }).backdrop.colour }),
      scene: () => scene,
      paused: () => false,
      still: async () => `data:${scene.colour}`,
      timers: globalThis,
      log: (t) => lines.push(t),
    };
    const slow = (src: string) => {
      const g = gate();
      loading.set(src, g);
      return g;
    };
    const teacherEdits = () => (scene = { ...scene });
    return { model, deps, lines, slow, teacherEdits, shown: () => scene.colour };
  }

  it.each([
    ["the earlier look's pictures arrive after the later switch applied", true],
    ["the earlier look's pictures arrive while the later switch still waits", false],
  ])("the last click wins: %s", async (_, laterFirst) => {
    const { model, deps, lines, slow, shown } = await stage();
    const redPictures = slow("/props/slow.webp");
    const first = useLook(model, "red", deps);
    const bluePictures = slow("");
    const second = useLook(model, "blue", deps);
    if (laterFirst) {
      bluePictures.open();
      await second;
      redPictures.open();
    } else {
      redPictures.open();
      await settle();
      expect(shown()).toBe("none");
      bluePictures.open();
    }
    await Promise.all([first, second]);
    expect(lines).toEqual(["look switched: Blue"]);
    expect(shown()).toBe("blue");
    expect(model.view.activeId).toBe("blue");
    await vi.advanceTimersByTimeAsync(3000);
    expect(model.find("red")!.still).toBeUndefined();
    expect(model.find("blue")!.still).toBe("data:blue");
  });

  it.each([
    ["another look is put on", async (t: Awaited<ReturnType<typeof stage>>) => void (await useLook(t.model, "blue", t.deps)), undefined],
    ["the teacher changes the scene", async (t: Awaited<ReturnType<typeof stage>>) => void t.teacherEdits(), undefined],
    [
      "another look and then this one again",
      async (t: Awaited<ReturnType<typeof stage>>) => {
        await useLook(t.model, "blue", t.deps);
        await useLook(t.model, "red", t.deps);
      },
      "data:red",
    ],
    ["nothing", async () => {}, "data:red"],
  ])("a look's still is a picture of that look: after %s", async (_, meanwhile, redStill) => {
    const t = await stage();
    await useLook(t.model, "red", t.deps);
    await vi.advanceTimersByTimeAsync(500);
    await meanwhile(t);
    await vi.advanceTimersByTimeAsync(5000);
    expect(t.model.find("red")!.still).toBe(redStill);
    expect(t.model.find("blue")!.still).not.toBe("data:red");
  });

  it("a look removed while its switch waits is not put on", async () => {
    const { model, deps, lines, slow, shown } = await stage();
    const redPictures = slow("/props/slow.webp");
    const switching = useLook(model, "red", deps);
    await model.remove("red");
    redPictures.open();
    await switching;
    expect(shown()).toBe("none");
    expect(model.view.activeId).not.toBe("red");
    expect(lines).toEqual([]);
  });

  it("a picture the teacher chose while the still was taken is kept", async () => {
    const t = await stage();
    const taking = gate();
    await useLook(t.model, "red", { ...t.deps, still: () => taking.p.then(() => "data:auto") });
    await vi.advanceTimersByTimeAsync(1500);
    t.model.setPictures("red", "data:chosen", "data:chosen-thumb");
    taking.open();
    await settle();
    expect(t.model.find("red")!.still).toBe("data:chosen");
  });
});

describe("a look action holds a reload from the click until the look is stored", () => {
  /** A step that answers when told to. */
  function gate<T>(value: T) {
    let open!: () => void;
    const p = new Promise<T>((r) => (open = () => r(value)));
    return { p, open };
  }

  it('"Save this look" while its pictures are taken', async () => {
    const work = new WorkInFlight();
    const { model, store } = makeModel(fakeStore(), work);
    await model.load();
    const thumb = gate("data:thumb");
    const frame = {
      picture: { snapshot: () => thumb.p, still: async () => "data:still" },
      log: () => {},
      lookModel: model,
      state: { scene: {} },
    } as unknown as Parameters<typeof saveLook>[0];
    const saving = saveLook(frame, work);
    expect(work.running()).toEqual(["look save"]);
    // What the pictures show is what is saved, not a change made while they are drawn.
    (frame.state as { scene: unknown }).scene = { mirror: true };
    thumb.open();
    await saving;
    expect(store.puts.map((l) => [l.thumb, l.settings])).toEqual([["data:thumb", {}]]);
    expect(work.running()).toEqual([]);
  });

  // Her prop folder renamed while the pictures are drawn: the look names the folder's new place.
  it('"Save this look" while a folder of its pictures is renamed', async () => {
    const { model, store } = makeModel(fakeStore(), new WorkInFlight());
    await model.load();
    const thumb = gate("data:thumb");
    const lion = { id: "p", src: "http://qvfile.localhost/Props/Zoo/lion.png" };
    const zoo2 = { id: "q", src: "http://qvfile.localhost/Props/Zoo2/lion.png" };
    const frame = {
      picture: { snapshot: () => thumb.p },
      log: () => {},
      lookModel: model,
      state: { scene: { props: [lion, zoo2] } },
    } as unknown as Parameters<typeof saveLook>[0];
    model.carry({ from: "Props/Old", to: "Props/Zoo" });
    const saving = saveLook(frame, new WorkInFlight());
    model.carry({ from: "Props/Zoo", to: "Props/Safari" });
    thumb.open();
    await saving;
    expect(store.puts.map((l) => (l.settings as { props: { src: string }[] }).props.map((p) => p.src))).toEqual([
      ["http://qvfile.localhost/Props/Safari/lion.png", "http://qvfile.localhost/Props/Zoo2/lion.png"],
    ]);
  });

  it('"Use this setup" while its pictures and trackers get ready, then the still', async () => {
    const work = new WorkInFlight();
    const { model } = makeModel(fakeStore([{ id: "a", name: "Maths", createdAt: 1, settings: { props: [{ id: "p", src: "/a.webp", faceTrack: true }] } }]), work);
    await model.load();
    const pictures = gate(undefined);
    const face = gate(undefined);
    const switching = useLook(model, "a", {
      preloadReady: () => pictures.p,
      warmFace: () => face.p,
      applySettings: () => {},
      scene: () => null,
      paused: () => false,
      still: async () => "data:still",
      timers: globalThis,
      log: () => {},
      work,
    });
    expect(work.running()).toEqual(["look switch"]);
    pictures.open();
    await settle();
    expect(work.running()).toEqual(["look switch"]);
    face.open();
    await switching;
    expect(model.view.activeId).toBe("a");
    expect(work.running()).toEqual(["look still"]);
  });

  it("choosing a look's picture: the open dialog holds the reload but not the program's end, the picture drawn holds both", async () => {
    const work = new WorkInFlight();
    const { model } = makeModel(fakeStore([{ id: "a", name: "Maths", createdAt: 1 }]), work);
    await model.load();
    const picked = gate<unknown>(new Uint8Array([1]).buffer);
    const drawn = gate<void>(undefined);
    const choosing = pickLookPicture(model, "a", {
      invoke: () => picked.p,
      decode: async () => {
        await drawn.p;
        return { width: 4, height: 3, source: {} as CanvasImageSource, close: () => {} };
      },
      encode: async (_s, _iw, _ih, w) => `data:${w}`,
      log: () => {},
      work,
    });
    expect(work.running()).toEqual(["file choice"]);
    let ended = false;
    await work.settled().then(() => (ended = true));
    expect(ended).toBe(true);
    picked.open();
    for (let i = 0; i < 10 && !work.running().includes("look picture"); i++) await Promise.resolve();
    expect(work.running()).toEqual(["look picture"]);
    ended = false;
    void work.settled().then(() => (ended = true));
    await Promise.resolve();
    expect(ended).toBe(false);
    drawn.open();
    await choosing;
    expect(model.find("a")!.still).toBe("data:1280");
    expect(work.running()).toEqual([]);
  });
});

describe("a look's own picture", () => {
  it("a picture chosen later wins even when the earlier one is drawn last", async () => {
    const { model } = makeModel(fakeStore([{ id: "a", name: "Maths", createdAt: 1 }]));
    await model.load();
    const answers = [new Uint8Array([1]).buffer, new Uint8Array([2]).buffer];
    let slowDecode!: () => void;
    const deps = {
      invoke: async () => answers.shift(),
      decode: async (bytes: Blob) => {
        const first = new Uint8Array(await bytes.arrayBuffer())[0];
        if (first === 1) await new Promise<void>((r) => (slowDecode = r));
        return { width: 4, height: 3, source: { first } as unknown as CanvasImageSource, close: () => {} };
      },
      encode: async (source: CanvasImageSource, _iw: number, _ih: number, w: number) => `data:${(source as unknown as { first: number }).first}@${w}`,
      log: () => {},
    };
    const earlier = pickLookPicture(model, "a", deps);
    await settle();
    await pickLookPicture(model, "a", deps);
    slowDecode();
    await earlier;
    expect(model.find("a")).toMatchObject({ still: "data:2@1280", thumb: "data:2@192" });
  });

  it.each([
    ["wide picture: sides cropped", 3200, 1000, 1280, 720, { sx: (3200 - 1000 * (16 / 9)) / 2, sy: 0 }],
    ["tall picture: top and bottom cropped", 1000, 2000, 192, 108, { sx: 0, sy: (2000 - 1000 * (9 / 16)) / 2 }],
  ])("cover fit, %s", (_, iw, ih, w, h, at) => {
    const r = coverCrop(iw, ih, w, h);
    expect(r.sx).toBeCloseTo(at.sx);
    expect(r.sy).toBeCloseTo(at.sy);
    expect(r.sw / r.sh).toBeCloseTo(16 / 9);
  });

  it("stores the chosen picture as still and thumb, and logs any failure", async () => {
    vi.useRealTimers();
    const { model } = makeModel(fakeStore([{ id: "a", name: "Maths", createdAt: 1 }]));
    await model.load();
    const lines: string[] = [];
    const sizes: string[] = [];
    let answer: unknown = new Uint8Array([1, 2, 3]).buffer;
    let closed = 0;
    let encodeFails = false;
    const deps = {
      invoke: async (command: string) => {
        if (answer instanceof Error) throw answer;
        return fakeAnswer(command, answer);
      },
      decode: async () => ({ width: 640, height: 480, source: {} as CanvasImageSource, close: () => void closed++ }),
      encode: async (_s: CanvasImageSource, _iw: number, _ih: number, w: number, h: number, q: number) => {
        if (encodeFails) throw new Error("out of memory");
        sizes.push(`${w}x${h}@${q}`);
        return `data:${w}`;
      },
      log: (t: string) => lines.push(t),
    };
    await pickLookPicture(model, "a", deps);
    expect(model.find("a")).toMatchObject({ still: "data:1280", thumb: "data:192" });
    expect(sizes).toEqual(["1280x720@0.85", "192x108@0.8"]);
    expect(lines).toEqual(['look picture changed: "Maths"']);
    expect(closed).toBe(1);

    answer = new ArrayBuffer(0); // the teacher cancelled
    await pickLookPicture(model, "a", deps);
    answer = new Error("the dialog is busy");
    await pickLookPicture(model, "a", deps);
    expect(lines.slice(1)).toEqual(["look picture: the dialog is busy"]);

    // The decoded picture is let go when drawing it fails too.
    answer = new Uint8Array([1, 2, 3]).buffer;
    encodeFails = true;
    await pickLookPicture(model, "a", deps);
    expect(lines.slice(2)).toEqual(["look picture: out of memory"]);
    expect(closed).toBe(2);
  });
});
