import { describe, expect, it, vi } from "vitest";
import { propBox } from "./layers";
import { Pictures, safeAddress } from "./pictures";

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
    const drawFor = (use: "live" | "still", ms: number, srcs: string[], every = use === "live" ? 33 : 200, sweeping = true) => {
      for (let gone = 0; gone < ms; gone += every) {
        t += every;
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
    return { pictures, bitmaps, forgotten, sweep, drawFor, loaded, isClosed, decodes: () => decodes };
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

  it("a pause of any length keeps the live scene's pictures, and the pause picture's once she is live again; pictures no drawing asks for go", async () => {
    const s = setup();
    const [sky, stamp, before] = await s.loaded("/backgrounds/sky.jpg", "/props/stamp.png", "/backgrounds/old.jpg");
    // The backdrop changed 30 s before the pause: the old one is no scene's any more.
    s.drawFor("live", 30_000, ["/backgrounds/sky.jpg", "/props/stamp.png"]);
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
    s.drawFor("live", 40_000, ["/backgrounds/sky.jpg", "/props/stamp.png"]);
    expect(s.forgotten).toEqual([before]);
    // The pause picture waits for the next pause, however long she is live.
    s.drawFor("live", 5 * 60_000, ["/backgrounds/sky.jpg", "/props/stamp.png"]);
    expect(s.isClosed(still)).toBe(false);
    // A still shown a minute and more no longer asks for the old one: it goes.
    s.drawFor("still", 70_000, ["/backgrounds/other.jpg"]);
    expect(s.forgotten).toEqual([before, still]);
    expect([sky, stamp].some(s.isClosed)).toBe(false);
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
