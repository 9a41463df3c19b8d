import { describe, expect, it } from "vitest";
import { startScene, type Scene } from "../scene/record";
import {
  animationOf,
  propAnimation,
  bannerBar,
  bannerLines,
  boxBlur,
  clockBox,
  clockFlashes,
  clockTextWidth,
  colorFilter,
  cropClip,
  erode,
  frameAt,
  keyAlpha,
  keyInfo,
  keyPicture,
  pickedKey,
  placement,
  presence,
  removeSpill,
  twoLineSize,
} from "./compose_math";
import { catalogue_folders, clear_animations, make_folders, register_animation } from "../catalogue/catalogue";

const pixels = (...colors: [number, number, number][]) => {
  const a = new Uint8ClampedArray(colors.length * 4);
  colors.forEach((c, i) => a.set([...c, 255], i * 4));
  return a;
};
const scene = (change: Partial<Scene> = {}): Scene => ({ ...startScene(), ...change });

describe("placement of the webcam picture", () => {
  const close = (got: object, want: Record<string, number>) => {
    for (const [k, v] of Object.entries(want)) expect((got as Record<string, number>)[k], k).toBeCloseTo(v, 6);
  };
  it.each<[string, Parameters<typeof placement>, Record<string, number>]>([
    ["1280x720 fills the picture", [1280, 720, 1, 0, 0, null], { dx: 0, dy: 0, dw: 1280, dh: 720, scale: 1 }],
    ["4:3 covers, cut top and bottom", [640, 480, 1, 0, 0, null], { dx: 0, dy: -120, dw: 1280, dh: 960, scale: 2 }],
    ["zoom 2 panned fully right", [1280, 720, 2, 1, 0, null], { dx: 0, dy: -360, dw: 2560, dh: 1440 }],
    ["zoom 2 panned fully left", [1280, 720, 2, -1, 0, null], { dx: -1280 }],
    ["pan beyond 1 is clamped", [1280, 720, 2, 5, -5, null], { dx: 0, dy: -720 }],
    ["zoom below 1 counts as 1", [1280, 720, 0.3, 1, 1, null], { dx: 0, dy: 0, scale: 1 }],
    ["zoom NaN counts as 1", [1280, 720, NaN, NaN, 0, null], { dx: 0, dy: 0, scale: 1 }],
    ["a quarter crop box is enlarged twice and centred", [1280, 720, 1, 0, 0, { x: 0.25, y: 0.25, w: 0.5, h: 0.5 }], { scale: 2, dx: -640, dy: -360 }],
    ["a tenth is enlarged only three times cover", [1280, 720, 1, 0, 0, { x: 0.45, y: 0.45, w: 0.1, h: 0.1 }], { scale: 3, dx: 640 - 0.5 * 3840, dy: 360 - 0.5 * 2160 }],
    ["a tall box fits by its height", [1280, 720, 4, 1, 1, { x: 0, y: 0, w: 0.25, h: 1 }], { scale: 1, dx: 640 - 0.125 * 1280, dy: 0 }],
  ])("%s", (_name, args, want) => close(placement(...args), want));

  it("the crop box's clip is its rectangle at the placement", () => {
    const box = { x: 0.25, y: 0.25, w: 0.5, h: 0.5 };
    expect(cropClip(placement(1280, 720, 1, 0, 0, box), box)).toEqual({ x: 0, y: 0, w: 1280, h: 720 });
  });
});

describe("colour key", () => {
  const green: [number, number, number] = [0, 177, 64];
  it.each<[string, Partial<Scene>, [number, number, number][], number[]]>([
    ["classic: the key, a skin tone, a shirt near the soft band", {}, [green, [224, 172, 150], [60, 120, 150]], [0, 255, 255]],
    ["classic: green-dominant but dim still keyed (pure-key shortcut)", {}, [[10, 110, 30]], [0]],
    // Green leads by 32: past the dominance limit (28) but not 0.35 x the threshold, so the soft band decides.
    ["classic: within the soft band", { chromaThreshold: 100, chromaSmoothness: 40 }, [[100, 177, 145]], [Math.round(((Math.hypot(100, 0, 81) - 100) / 40) * 255)]],
    ["classic: grey does not qualify for a pure key", { chromaThreshold: 400 }, [[120, 120, 120]], [255]],
    ["classic: a non-pure key keys by distance alone", { chromaColor: { r: 100, g: 100, b: 100 }, chromaThreshold: 30 }, [[110, 100, 100], [200, 50, 50]], [0, 255]],
    ["hsl: green inside the window, red and dark outside", { chromaMode: "hsl" }, [[30, 200, 70], [200, 30, 30], [2, 10, 4]], [0, 255, 255]],
    ["yuv: the key goes, bright white stays", { chromaMode: "yuv" }, [green, [255, 255, 255], [200, 30, 30]], [0, 255, 255]],
    ["yuv: a very dark green stays (below luma min)", { chromaMode: "yuv", yuvLumaMin: 20 }, [[0, 20, 5]], [255]],
  ])("%s", (_name, change, colors, want) => {
    expect([...keyAlpha(pixels(...colors), scene(change))]).toEqual(want);
  });

  it.each<[string, Partial<Scene>, number, boolean]>([
    ["green start key", {}, 1, true],
    ["blue screen", { chromaColor: { r: 20, g: 40, b: 220 } }, 2, true],
    ["grey is not pure", { chromaColor: { r: 90, g: 90, b: 90 } }, 1, false],
    ["hsl takes its hue's colour", { chromaMode: "hsl", hslHue: 240, chromaColor: { r: 0, g: 255, b: 0 } }, 2, true],
  ])("key info: %s", (_name, change, dominant, pure) => {
    expect(keyInfo(scene(change))).toMatchObject({ dominant, pure });
  });

  it("spill takes the key's cast off kept pixels and caps edge pixels", () => {
    const px = pixels([100, 180, 90], [100, 180, 90], [100, 180, 90]);
    removeSpill(px, new Uint8Array([255, 128, 0]), 1, 50);
    expect([...px.slice(0, 3)]).toEqual([100, 140, 90]); // 180 - 80 x 0.5
    expect([...px.slice(4, 7)]).toEqual([100, 95, 90]); // edge: capped at the mean of the others
    expect([...px.slice(8, 11)]).toEqual([100, 180, 90]); // removed pixel untouched
  });

  it("trim eats the key's edge; softening blurs it; presence counts every third pixel", () => {
    const w = 7;
    const a = new Uint8Array(w * w).fill(255);
    a[3 * w + 3] = 0;
    const eroded = erode(a, w, w, 1);
    expect(eroded.filter((v) => v === 0).length).toBe(9); // the hole grown; the picture's border is not an edge
    const blurred = boxBlur(a, w, w, 1);
    expect(blurred[3 * w + 3]).toBe(Math.round((8 * 255) / 9));
    expect(blurred[0]).toBe(255);
    expect(presence(new Uint8Array([255, 0, 0, 0, 0, 0]))).toBe(0.5);
  });

  it("the whole key on a small picture: green removed, person kept, soft mode blurred", () => {
    const w = 4;
    const colors: [number, number, number][] = [];
    for (let y = 0; y < w; y++) for (let x = 0; x < w; x++) colors.push(x < 2 ? [0, 177, 64] : [200, 150, 130]);
    const classic = keyPicture(pixels(...colors), w, w, scene({ chromaTrim: 0 }));
    expect([...classic.slice(0, 4)]).toEqual([0, 0, 255, 255]);
    const soft = keyPicture(pixels(...colors), w, w, scene({ chromaMode: "yuv", chromaTrim: 0, chromaSmoothness: 30 }));
    expect([...soft.slice(0, 4)]).toEqual([51, 102, 153, 204]); // radius ceil(30 / 25) = 2, edges clamped
  });

  it.each<[string, [number, number, number], Partial<Scene>]>([
    ["a bright green", [0, 200, 50], { hslHue: 135, hslSatMax: 100, hslSatMin: 30, hslLightMin: 12, hslLightMax: 85 }],
    ["a pale wall", [200, 230, 200], { hslHue: 120, hslSatMin: 23, hslLightMin: 12, hslLightMax: 101 }],
    ["a dark grey-green", [40, 60, 40], { hslHue: 120, hslSatMin: 5, hslLightMin: -3, hslLightMax: 85 }],
  ])("picking %s", (_name, [r, g, b], want) => {
    expect(pickedKey({ r, g, b })).toMatchObject({ chromaColor: { r, g, b }, ...want });
  });
});

describe("banner and clock layout", () => {
  it.each<[string, string, string[]]>([
    ["blanks collapsed", "  Hello   class  ", ["Hello class"]],
    ["empty lines skipped, two kept", "\nOne\n\nTwo\nThree", ["One", "Two"]],
    ["only blanks", "   \n ", []],
  ])("lines: %s", (_name, text, want) => expect(bannerLines(text)).toEqual(want));

  it("two static lines shrink to fit, and fall back to one line when too small", () => {
    expect(twoLineSize(28, () => 800)).toBeCloseTo(0.62 * 56);
    expect(twoLineSize(28, (e) => (e / 34.72) * 1500)).toBeCloseTo((34.72 * 1184) / 1500);
    expect(twoLineSize(28, () => 4000)).toBeNull();
  });

  const banner: { enabled: boolean; text: string; fontSize: number; position: "top" | "bottom" } = { enabled: true, text: "Hi", fontSize: 28, position: "bottom" };
  it.each<[string, string, typeof banner, { x: number; y: number }]>([
    ["top centre", "tc", { ...banner, enabled: false }, { x: (1280 - 172) / 2, y: 28 }],
    ["bottom left above a bottom banner", "bl", banner, { x: 28, y: 692 - 108 - (100 + 24) }],
    ["bottom right with the banner at the top", "br", { ...banner, position: "top" as const }, { x: 1280 - 28 - 172, y: 692 - 108 }],
    ["top left below a top banner", "tl", { ...banner, position: "top" as const }, { x: 28, y: 28 + 124 }],
    ["an empty banner does not push", "bl", { ...banner, text: "  " }, { x: 28, y: 692 - 108 }],
  ])("clock at %s", (_name, spot, b, want) => {
    expect(clockBox({ size: 36, spot }, b, 100)).toMatchObject({ ...want, w: 172, h: 108 });
    expect(bannerBar(banner)).toEqual({ y: 720 - 24 - 100, height: 100 });
  });

  it("digits do not jitter and a done countdown flashes every half second", () => {
    const wide = (ch: string) => (ch === "A" ? 30 : 10);
    expect(clockTextWidth("1:11", 20, wide)).toBe(clockTextWidth("0:00", 20, wide));
    expect(clockTextWidth("1:05 AM", 20, wide)).toBeCloseTo(20 * 3 + 8.4 + 10 + 30 + 10);
    expect([0, 499, 500, 999, 1000].map(clockFlashes)).toEqual([true, true, false, false, true]);
  });

  it("colour filter only when something differs from 100", () => {
    expect(colorFilter({ brightness: 100, contrast: 100, saturation: 100 })).toBe("none");
    expect(colorFilter({ brightness: 120, contrast: 90, saturation: 0 })).toBe("brightness(120%) contrast(90%) saturate(0%)");
  });
});

describe("moving props", () => {
  it.each<[string, string, Record<string, { frames: number; fps: number }>, number, string]>([
    ["a catalogue prop at 8 a second", "/props/moving/cat-1.webp", { cat: { frames: 4, fps: 8 } }, 375, "/props/moving/cat-4.webp"],
    ["wraps around", "/props/moving/cat-1.webp", { cat: { frames: 4, fps: 8 } }, 500, "/props/moving/cat-1.webp"],
    ["parrot's fixed order", "/props/moving/real parrot shoulder-1.webp", {}, 8 * 125, "/props/moving/real parrot shoulder-2.webp"],
    ["content address keeps its folder", "http://qvcontent.localhost/props/moving/cat-1.webp", { cat: { frames: 2, fps: 4 } }, 250, "http://qvcontent.localhost/props/moving/cat-2.webp"],
    ["space helmet every 330 ms", "/props/official/space helmet flashing lights.webp", {}, 700, "/props/flash/space helmet flashing lights-3.webp"],
  ])("%s", (_name, src, catalogue, t, want) => {
    const a = animationOf(src, catalogue, {})!;
    expect(a.frames[frameAt(a, t)]).toBe(want);
  });

  it("registered animations are clamped to 16 frames and 1..30 a second; still pictures have none", () => {
    const frames = Array.from({ length: 20 }, (_, i) => `/f${i}.png`);
    const a = animationOf("/x.png", {}, { "/x.png": { frames, fps: 99 } })!;
    expect([a.frames.length, a.fps]).toEqual([16, 30]);
    expect(animationOf("/props/moving/unknown-1.webp", {}, {})).toBeNull();
    expect(animationOf("/props/hat.png", {}, {})).toBeNull();
    const genie = animationOf("/props/moving/genie lamp-1.webp", {}, {})!;
    expect(genie.frames).toHaveLength(60);
  });

  it("props placed from the catalogue's own encoded addresses keep their fixed orders and flashes", () => {
    const genie = catalogue_folders()
      .flatMap((f) => f.props)
      .find((p) => p.id === "moving:genie lamp")!;
    expect(genie.path).toBe("/props/moving/genie%20lamp-1.webp");
    const lamp = propAnimation(genie.path)!;
    expect(lamp.frames).toHaveLength(60);
    const plainOrder = animationOf("/props/moving/genie lamp-1.webp", {}, {})!.frames;
    expect(lamp.frames).toEqual(plainOrder.map((f) => f.replace(/ /g, "%20")));
    expect(lamp.fps).toBe(10);

    const [moving, official] = [
      make_folders([], [{ name: "real parrot left shoulder", frames: 8, fps: 8 }]),
      make_folders([{ name: "space", dir: "space things", items: [{ file: "space helmet flashing lights.png", name: "Flashing" }] }], []),
    ].map((folders) => folders.flatMap((f) => f.props)[0].path);
    const parrot = animationOf(moving, {}, {})!;
    expect(parrot.frames[frameAt(parrot, 8 * 125)]).toBe("/props/moving/real%20parrot%20left%20shoulder-2.webp");
    const helmet = animationOf(official, {}, {})!;
    expect(helmet.frames[frameAt(helmet, 700)]).toBe("/props/flash/space helmet flashing lights-3.webp");
  });

  it("by default a prop animates with the pack animations registered after the page started", () => {
    const frames = ["/packs/p/cat%20wave-1.webp", "/packs/p/cat%20wave-2.webp"];
    expect(propAnimation(frames[0])).toBeNull();
    register_animation(frames, 4);
    try {
      expect(propAnimation(frames[0])).toEqual({ frames, fps: 4 });
      expect(propAnimation("/packs/p/cat wave-1.webp")?.frames).toEqual(frames);
      expect(propAnimation("/props/moving/walking%20mummy-1.webp")?.frames).toHaveLength(48);
    } finally {
      clear_animations();
    }
    expect(propAnimation(frames[0])).toBeNull();
  });
});
