import { describe, expect, it } from "vitest";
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
