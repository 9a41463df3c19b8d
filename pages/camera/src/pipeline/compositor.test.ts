import { describe, expect, it, vi } from "vitest";
import { propBox, sceneBoxes, scenePictures } from "./layers";
import { startScene, type Prop, type Scene } from "../scene/record";
import { Masks } from "../face/masks";
import { SMOKE_PICTURES } from "../face/smoke";
import { effectPictures } from "../effects/effects";
import { Pictures, safeAddress } from "./pictures";
import { MissingPicture, PictureFailure } from "./picture_decode";

describe("which pictures may be drawn on the class's picture", () => {
  const origin = "http://localhost:4100";
  it.each<[string, string, { url: string; anonymous: boolean } | null]>([
    ["own pages", "/props/hat.webp", { url: "http://localhost:4100/props/hat.webp", anonymous: false }],
    ["own origin in full", "http://localhost:4100/backgrounds/a.jpg", { url: "http://localhost:4100/backgrounds/a.jpg", anonymous: false }],
    ["a data picture", "data:image/png;base64,AAAA", { url: "data:image/png;base64,AAAA", anonymous: false }],
    ["the library scheme", "http://qvfile.localhost:4100/Props/cat.png", { url: "http://qvfile.localhost:4100/Props/cat.png", anonymous: true }],
    ["the content scheme", "http://qvcontent.localhost:4100/props/a.webp", { url: "http://qvcontent.localhost:4100/props/a.webp", anonymous: true }],
    ["an object address of this page", "blob:http://localhost:4100/1234", { url: "blob:http://localhost:4100/1234", anonymous: false }],
    ["another site", "https://example.com/cat.png", null],
    ["the library scheme on another port", "http://qvfile.localhost:9999/cat.png", null],
    ["another scheme of ours", "http://qvframe.localhost:4100/frame", null],
    ["an object address of another origin", "blob:https://example.com/1234", null],
    ["a data address that is not a picture", "data:text/html,<b>x</b>", null],
    ["a file address", "file:///etc/passwd", null],
    ["protocol-relative elsewhere", "//example.com/x.png", null],
  ])("%s", (_name, address, want) => {
    expect(safeAddress(address, origin)).toEqual(want);
  });
});

describe("where the compositor loads a picture from", () => {
  it("decodes a library picture from this run's file scheme, whatever port it was kept with", () => {
    const loading: { url: string; anonymous: boolean }[] = [];
    const decode = (url: string, anonymous: boolean) => {
      loading.push({ url, anonymous });
      return new Promise<never>(() => {});
    };
    const pictures = new Pictures({ env: { contentBase: "" }, origin: "http://localhost:52001", now: () => 0, make: () => ({}) as OffscreenCanvas, decode });
    for (const address of ["http://qvfile.localhost/Backgrounds/sky.jpg", "http://qvfile.localhost:41873/Props/cat.png", "http://qvfile.localhost:52001/Props/dog.png"]) {
      expect(pictures.image(address)).toBeNull();
    }
    expect(loading).toEqual([
      { url: "http://qvfile.localhost:52001/Backgrounds/sky.jpg", anonymous: true },
      { url: "http://qvfile.localhost:52001/Props/cat.png", anonymous: true },
      { url: "http://qvfile.localhost:52001/Props/dog.png", anonymous: true },
    ]);
  });
});

describe("letting pictures no drawing asks for go", () => {
  function setup() {
    let t = 0;
    const bitmaps: { address: string; close: ReturnType<typeof vi.fn> }[] = [];
    let decodes = 0;
    const decode = async (url: string) => {
      decodes += 1;
      const bitmap = { address: url, close: vi.fn(), width: 10, height: 10 };
      bitmaps.push(bitmap);
      return { bitmap: bitmap as unknown as ImageBitmap, natural: [10, 10] as [number, number] };
    };
    const pictures = new Pictures({ env: { contentBase: "" }, origin: "http://localhost:5", now: () => t, make: () => ({}) as OffscreenCanvas, decode });
    const forgotten: unknown[] = [];
    const sweep = () => pictures.sweep((b) => forgotten.push(b));
    /** `ms` of drawing `use`, a picture every `every` ms (as the loop draws: live pictures, or the break's five a second), each asking for `srcs` and sweeping. */
    /** The current scenes, as the break routine tells them with each of its pictures. */
    const scenes: { live: string[]; stills: string[] } = { live: [], stills: [] };
    const drawFor = (use: "live" | "still", ms: number, srcs: string[], every = use === "live" ? 33 : 200, sweeping = true) => {
      for (let gone = 0; gone < ms; gone += every) {
        t += every;
        pictures.refer(scenes);
        pictures.drawing(use);
        if (sweeping) sweep();
        for (const src of srcs) pictures.image(src);
      }
    };
    const loaded = async (...addresses: string[]) => {
      pictures.drawing(pictures.clock.use);
      for (const a of addresses) pictures.image(a);
      await vi.waitFor(() => expect(addresses.every((a) => pictures.image(a) !== null)).toBe(true));
      return addresses.map((a) => pictures.image(a)!);
    };
    const isClosed = (b: ImageBitmap) => (b as unknown as { close: ReturnType<typeof vi.fn> }).close.mock.calls.length > 0;
    return { pictures, bitmaps, forgotten, sweep, drawFor, loaded, isClosed, scenes, decodes: () => decodes };
  }

  it("closes a bitmap not asked for in a minute of live pictures, with its texture, and decodes it again on the next ask", async () => {
    const s = setup();
    const [old, kept] = await s.loaded("/backgrounds/a.jpg", "/backgrounds/b.jpg");
    s.drawFor("live", 59_000, ["/backgrounds/b.jpg"]);
    expect(s.forgotten).toEqual([]);
    s.drawFor("live", 11_000, ["/backgrounds/b.jpg"]);
    expect(s.forgotten).toEqual([old]);
    expect(s.isClosed(old)).toBe(true);
    expect(s.isClosed(kept)).toBe(false);
    const [again] = await s.loaded("/backgrounds/a.jpg");
    expect(again).not.toBe(old);
    expect(s.decodes()).toBe(3);
  });

  it("a pause of any length keeps the live scene's pictures, and the pause picture's while she is live; pictures no current scene refers to go", async () => {
    const s = setup();
    const [sky, stamp, before] = await s.loaded("/backgrounds/sky.jpg", "/props/stamp.png", "/backgrounds/old.jpg");
    s.scenes.live = ["/backgrounds/sky.jpg", "/props/stamp.png"];
    s.scenes.stills = ["/backgrounds/pause.jpg"];
    // The backdrop changed 30 s before the pause: the old one is no scene's any more.
    s.drawFor("live", 30_000, s.scenes.live);
    s.drawFor("still", 1000, []);
    const [still] = await s.loaded("/backgrounds/pause.jpg");
    s.drawFor("still", 10 * 60_000, ["/backgrounds/pause.jpg"]);
    expect(s.forgotten).toEqual([]);
    // Live again: the first picture has her backdrop and prop, nothing decoded again.
    s.drawFor("live", 33, []);
    expect(s.pictures.image("/backgrounds/sky.jpg")).toBe(sky);
    expect(s.pictures.image("/props/stamp.png")).toBe(stamp);
    expect(s.decodes()).toBe(4);
    // Half a minute of live pictures more: the old backdrop has been unused a minute of them.
    s.drawFor("live", 40_000, s.scenes.live);
    expect(s.forgotten).toEqual([before]);
    // The pause picture waits for the next pause, however long she is live.
    s.drawFor("live", 5 * 60_000, s.scenes.live);
    expect(s.isClosed(still)).toBe(false);
    // She picks another pause picture: the old one goes after a minute, though she stays live.
    s.scenes.stills = ["/backgrounds/other.jpg"];
    s.drawFor("live", 70_000, s.scenes.live);
    expect(s.forgotten).toEqual([before, still]);
    expect([sky, stamp].some(s.isClosed)).toBe(false);
  });

  it("a look switched on during a 10-minute break keeps its pictures: the first live picture has them", async () => {
    const s = setup();
    s.scenes.live = ["/backgrounds/old.jpg"];
    await s.loaded("/backgrounds/old.jpg");
    s.drawFor("live", 5000, s.scenes.live);
    s.drawFor("still", 1000, []);
    // The switch loads the look's pictures while the break is drawn, then puts the look on.
    s.pictures.preload(["/backgrounds/look.jpg", "/props/star.png"]);
    await vi.waitFor(() => expect(s.pictures.image("/backgrounds/look.jpg", "live") && s.pictures.image("/props/star.png", "live")).toBeTruthy());
    const look = [s.pictures.image("/backgrounds/look.jpg", "live"), s.pictures.image("/props/star.png", "live")];
    s.scenes.live = ["/backgrounds/look.jpg", "/props/star.png"];
    // A look she only pointed at during the break: loaded for the live scene too.
    s.pictures.preload(["/backgrounds/hovered.jpg"]);
    await vi.waitFor(() => expect(s.pictures.image("/backgrounds/hovered.jpg", "live")).not.toBeNull());
    const hovered = s.pictures.image("/backgrounds/hovered.jpg", "live")!;
    s.drawFor("still", 10 * 60_000, []);
    expect(look.some((b) => s.isClosed(b!))).toBe(false);
    expect(s.isClosed(hovered)).toBe(false);
    s.drawFor("live", 33, []);
    expect([s.pictures.image("/backgrounds/look.jpg"), s.pictures.image("/props/star.png")]).toEqual(look);
    // What no scene refers to goes after a minute of live pictures.
    s.drawFor("live", 70_000, s.scenes.live);
    expect(s.isClosed(hovered)).toBe(true);
    expect(look.some((b) => s.isClosed(b!))).toBe(false);
  });

  it("a backdrop and prop put on during a break are loaded before she is live again", async () => {
    const s = setup();
    s.scenes.live = ["/backgrounds/sky.jpg"];
    await s.loaded("/backgrounds/sky.jpg");
    s.drawFor("live", 1000, s.scenes.live);
    const liveTime = s.pictures.clock.time("live");
    s.drawFor("still", 1000, []);
    s.scenes.live = ["/backgrounds/hall.jpg", "/props/star.png"];
    s.drawFor("still", 400, []);
    await vi.waitFor(() => expect(s.bitmaps.map((b) => b.address)).toEqual(expect.arrayContaining(["http://localhost:5/backgrounds/hall.jpg", "http://localhost:5/props/star.png"])));
    s.drawFor("still", 3 * 60_000, []);
    // No live picture drawn yet: the first one finds both there.
    expect(s.pictures.clock.time("live")).toBe(liveTime);
    s.drawFor("live", 33, []);
    expect(s.pictures.image("/backgrounds/hall.jpg")).not.toBeNull();
    expect(s.pictures.image("/props/star.png")).not.toBeNull();
  });

  it("a released picture goes at the next sweep though a scene refers to it, and loads again", async () => {
    const s = setup();
    const [a] = await s.loaded("/props/a.png");
    s.scenes.live = ["/props/a.png"];
    s.drawFor("still", 400, []);
    s.pictures.release((src) => src === "/props/a.png");
    s.drawFor("still", 200, []);
    expect(s.forgotten).toEqual([a]);
    await vi.waitFor(() => expect(s.pictures.image("/props/a.png")).not.toBeNull());
    expect(s.pictures.image("/props/a.png")).not.toBe(a);
  });

  it("time without drawing (a stalled webcam, a page asleep) counts for no picture", async () => {
    const s = setup();
    const [a] = await s.loaded("/backgrounds/a.jpg");
    s.drawFor("live", 1000, ["/backgrounds/a.jpg"]);
    s.drawFor("live", 10 * 60_000, [], 30_000);
    expect(s.isClosed(a)).toBe(false);
  });

  it("looks at most every 10 s", async () => {
    const s = setup();
    await s.loaded("/backgrounds/a.jpg");
    s.drawFor("live", 55_000, [], 1000, false);
    s.sweep();
    s.drawFor("live", 9_000, [], 1000, false);
    s.sweep();
    expect(s.forgotten).toHaveLength(0);
    s.drawFor("live", 1_000, [], 1000, false);
    s.sweep();
    expect(s.forgotten).toHaveLength(1);
  });

  it("a released picture goes at the next sweep unless a drawing asks for it first", async () => {
    const s = setup();
    const [a, b, c] = await s.loaded("/props/a.png?v=1", "/props/b.png?v=1", "/props/c.png");
    s.sweep();
    s.pictures.release((src) => src !== "/props/c.png");
    s.pictures.image("/props/b.png?v=1");
    s.sweep();
    expect(s.forgotten).toEqual([a]);
    expect(s.forgotten).not.toContain(b);
    expect(s.forgotten).not.toContain(c);
  });
});

describe("a stood-in picture tried again", () => {
  it.each([
    ["failed during a break, asked by live pictures", "still", "live"],
    ["failed while live, asked during a break", "live", "still"],
  ] as const)("%s: after 5 s of drawing", async (_what, failedIn, askedIn) => {
    let t = 0;
    let failing = true;
    const tries: string[] = [];
    const decode = async (url: string) => {
      tries.push(url);
      if (failing) throw new Error("not there yet");
      return { bitmap: { width: 10, height: 10, close: vi.fn() } as unknown as ImageBitmap, natural: [10, 10] as [number, number] };
    };
    const pictures = new Pictures({ env: { contentBase: "" }, origin: "http://localhost:5", now: () => t, make: () => ({}) as OffscreenCanvas, decode, previewOf: (a) => a.replace("/props/", "/previews/") });
    const drawFor = (use: "live" | "still", ms: number) => {
      for (let gone = 0; gone < ms; gone += 100) {
        t += 100;
        pictures.drawing(use);
        pictures.image("/props/star.png");
      }
    };
    drawFor(failedIn, 100);
    await vi.waitFor(() => {
      drawFor(failedIn, 100);
      expect(tries).toContain("http://localhost:5/previews/star.png");
    });
    const first = tries.filter((u) => u.endsWith("/props/star.png")).length;
    failing = false;
    drawFor(askedIn, 6000);
    await vi.waitFor(() => expect(pictures.image("/props/star.png")).not.toBeNull());
    expect(tries.filter((u) => u.endsWith("/props/star.png")).length).toBe(first + 1);
  });
});

describe("a picture that is not there", () => {
  /** Pictures whose decode answers "not there" for the addresses in `absent`, a bitmap for the rest. */
  function setup() {
    let t = 0;
    const absent = new Set<string>();
    const tries: string[] = [];
    const lines: string[] = [];
    const decode = async (url: string) => {
      tries.push(url);
      if (absent.has(new URL(url).pathname)) throw new MissingPicture("it is not there: HTTP 404");
      if (new URL(url).pathname === "/props/broken.webp") throw new PictureFailure("unreadable", "it is not a picture this computer can read");
      return { bitmap: { width: 10, height: 10, close: vi.fn() } as unknown as ImageBitmap, natural: [10, 10] as [number, number] };
    };
    const pictures = new Pictures({
      env: { contentBase: "" },
      origin: "http://localhost:5",
      now: () => t,
      make: () => ({}) as OffscreenCanvas,
      decode,
      log: (l) => lines.push(l),
      previewOf: (a) => (a.startsWith("/props/") ? `/previews${a}` : null),
    });
    /** `ms` of live pictures, each asking for `srcs`. */
    const drawFor = async (ms: number, srcs: string[]) => {
      for (let gone = 0; gone < ms; gone += 100) {
        t += 100;
        pictures.drawing("live");
        for (const src of srcs) pictures.image(src);
        await Promise.resolve();
      }
    };
    const triesOf = (path: string) => tries.filter((u) => new URL(u).pathname === path).length;
    return { pictures, absent, lines, drawFor, triesOf };
  }

  it.each([
    ["a mask's smiling picture no build makes (its preview not there either)", "/props/smile/mask%20alien.webp"],
    ["an effect's picture not downloaded", "/effects/leaf-1.webp"],
    ["a face filter's part", "/library/_parts/me%20smiling.png"],
  ])("%s: left out quietly, not asked for again until new content arrived", async (_what, address) => {
    const s = setup();
    s.absent.add(address);
    s.absent.add(`/previews${address}`);
    await s.drawFor(60_000, [address]);
    expect(s.triesOf(address)).toBe(1);
    expect(s.lines).toEqual([]);
    expect(s.pictures.image(address)).toBeNull();
    expect(s.pictures.state(address)).toBe("left out");
    // New content: asked for once more, and there now.
    s.absent.delete(address);
    s.pictures.contentArrived();
    await s.drawFor(1000, [address]);
    expect(s.triesOf(address)).toBe(2);
    expect(s.pictures.image(address)).not.toBeNull();
    expect(s.lines).toEqual([]);
  });

  it("a props picture not downloaded yet: its preview stands in until new content brings it; content without it asks once more", async () => {
    const s = setup();
    const star = "/props/space/star.webp";
    s.absent.add(star);
    await s.drawFor(30_000, [star]);
    expect(s.pictures.image(star)).not.toBeNull();
    expect(s.triesOf(star)).toBe(1);
    s.pictures.contentArrived();
    await s.drawFor(30_000, [star]);
    expect(s.triesOf(star)).toBe(2);
    s.absent.delete(star);
    s.pictures.contentArrived();
    await s.drawFor(1000, [star]);
    expect(s.triesOf(star)).toBe(3);
    expect(s.pictures.state(star)).toBe("there");
    expect(s.lines).toEqual([]);
  });

  it("one of her library pictures gone from her library (deleted while shown): left out, told once, asked for again with new content", async () => {
    const s = setup();
    const star = "http://qvfile.localhost/Props/My%20Props/star.png";
    s.absent.add("/Props/My%20Props/star.png");
    await s.drawFor(30_000, [star]);
    expect(s.pictures.state(star)).toBe("left out");
    expect(s.triesOf("/Props/My%20Props/star.png")).toBe(1);
    s.pictures.contentArrived();
    await s.drawFor(1000, [star]);
    expect(s.triesOf("/Props/My%20Props/star.png")).toBe(2);
    expect(s.lines).toEqual(['picture cannot be drawn: "star.png": it is not there: HTTP 404; it is left out']);
  });

  it("one of her library pictures copied back under the same name is asked for again when her library changes; built-in content waits for content", async () => {
    const s = setup();
    const star = "http://qvfile.localhost/Props/My%20Props/star.png";
    const leaf = "/effects/leaf-1.webp";
    s.absent.add("/Props/My%20Props/star.png");
    s.absent.add(leaf);
    await s.drawFor(1000, [star, leaf]);
    expect(s.pictures.state(star)).toBe("left out");
    s.absent.delete("/Props/My%20Props/star.png");
    s.absent.delete(leaf);
    s.pictures.libraryChanged();
    await s.drawFor(1000, [star, leaf]);
    expect(s.pictures.state(star)).toBe("there");
    expect([s.triesOf("/Props/My%20Props/star.png"), s.triesOf(leaf)]).toEqual([2, 1]);
    // The effect's picture is still asked for again when content arrives.
    s.pictures.contentArrived();
    await s.drawFor(1000, [leaf]);
    expect(s.pictures.state(leaf)).toBe("there");
  });

  it("one that is there but cannot be read is told once and still tried again every 5 s", async () => {
    const s = setup();
    await s.drawFor(12_000, ["/props/broken.webp"]);
    expect(s.triesOf("/props/broken.webp")).toBe(3);
    expect(s.lines).toEqual(['picture cannot be drawn: "broken.webp": it is not a picture this computer can read; its preview stands in']);
  });
});

describe("the pictures a live scene draws", () => {
  const scene = (over: Partial<Scene>): Scene => ({ ...startScene(), ...over });
  const hooks = {
    maskPictures: (p: Prop) => [`${p.src}#closed`],
    effectPictures: (list: string[]) => list.map((e) => `/effects/${e}.webp`),
  };
  it.each<[string, Partial<Scene>, string[]]>([
    ["a picture backdrop and a prop", { backdrop: { kind: "picture", src: "/backgrounds/sky.jpg" }, props: [{ id: "a", src: "/props/cat.png", x: 0, y: 0, scale: 1 }] }, ["/backgrounds/sky.jpg", "/props/cat.png"]],
    ["a blurred room: no picture", { backdrop: { kind: "blur" } }, []],
    ["a face-worn prop with its mask's pictures", { props: [{ id: "m", src: "/props/mask.png", x: 0, y: 0, scale: 1, faceTrack: true }] }, ["/props/mask.png", "/props/mask.png#closed"]],
    ["effects with pictures", { effects: ["leaves"] }, ["/effects/leaves.webp"]],
  ])("%s", (_what, over, want) => {
    expect(scenePictures(scene(over), hooks)).toEqual(want);
  });

  it("a moving prop with every frame, a built-in mask with its variants and smoke, leaves, fish and fireworks", () => {
    const masks = new Masks({ image: () => null, fetchJson: async () => null });
    const got = scenePictures(
      scene({
        props: [
          { id: "w", src: "/props/moving/walking%20mummy-1.webp", x: 0, y: 0, scale: 1 },
          { id: "d", src: "/props/official/masks%20fun%20faces/mask%20red%20dragon.png", x: 0, y: 0, scale: 1, faceTrack: true },
        ],
        effects: ["leaves", "underwater", "fireworks", "snow"],
      }),
      { maskPictures: (p) => masks.pictures(p), effectPictures },
    );
    expect(got.filter((a) => a.includes("walking%20mummy"))).toHaveLength(48);
    expect(got).toEqual(expect.arrayContaining(["/props/blink/mask%20red%20dragon.webp", ...SMOKE_PICTURES, "/effects/leaf-5.webp", "/effects/fish-6.webp", "/effects/fireworks-confetti.png", "/effects/fireworks-burst-sheet-3.png"]));
  });
});

describe("prop box", () => {
  const prop = { id: "p", src: "/a.png", x: 400, y: 300, scale: 2 };
  it.each<[string, Parameters<typeof propBox>, object]>([
    ["a free prop fits a 144 x scale square", [prop, [200, 100], null, null], { x: 400, y: 300, w: 288, h: 144, size: 288 }],
    ["a face-worn prop without a face stays at its place, 280 x scale", [{ ...prop, faceTrack: true }, [100, 100], null, null], { x: 400, y: 300, size: 560 }],
    ["a face-worn prop with a face: face width x scale", [{ ...prop, faceTrack: true }, [100, 50], { w: 150 }, null], { w: 300, h: 150, size: 300 }],
    ["a worn place wins", [prop, [100, 100], null, { x: 10, y: 20, size: 50, roll: 0.1, flip: true }], { x: 10, y: 20, w: 50, roll: 0.1, flip: true }],
    ["a picture without size draws nothing", [prop, [0, 0], null, null], { w: 0, h: 0 }],
  ])("%s", (_name, args, want) => {
    expect(propBox(...args)).toMatchObject(want);
  });
});

describe("the boxes a scene's pictures are first decoded for", () => {
  it("a prop's fitted square, a face-worn one's without a face, the zoomed backdrop's width, the largest for a picture used twice", () => {
    const prop = (src: string, scale: number, more: Partial<Prop> = {}): Prop => ({ id: src + scale, src, x: 640, y: 360, scale, ...more });
    const scene: Scene = {
      ...startScene(),
      props: [prop("/a.svg", 2), prop("/hat.svg", 1, { faceTrack: true }), prop("/a.svg", 3)],
      backdrop: { kind: "picture", src: "/wall.svg" },
      bgZoom: 1.5,
    };
    expect(Object.fromEntries(sceneBoxes(scene))).toEqual({ "/a.svg": [432, 432], "/hat.svg": [280, 280], "/wall.svg": [1920, 1920] });
  });

  it("every frame of a moving prop in the prop's square", () => {
    const mummy = "/props/moving/walking%20mummy-1.webp";
    const boxes = sceneBoxes({ ...startScene(), props: [{ id: "w", src: mummy, x: 0, y: 0, scale: 2 }] });
    expect(boxes.size).toBe(48);
    expect(new Set([...boxes.values()].map(String))).toEqual(new Set(["288,288"]));
  });
});
