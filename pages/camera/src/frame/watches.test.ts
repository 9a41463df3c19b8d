import { describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { startLibrary } from "../library/context";
import type { LibraryModel } from "../library/model";
import { startScene, type Scene } from "../scene/record";
import { sceneDescription, wingsNeedBackground } from "./watches";

describe("the picture now line", () => {
  const at = (more: Partial<Scene>) => sceneDescription({ ...startScene(), ...more });

  it.each([
    ["a blur", {}, "picture now: room removal auto, behind: blur, zoom 1"],
    ["a built-in scene", { backdrop: { kind: "scene", id: "whiteboard" } }, "picture now: room removal auto, behind: scene whiteboard, zoom 1"],
    ["a picture", { backdrop: { kind: "picture", src: "/backgrounds/space.webp" }, bgZoom: 2 }, "picture now: room removal auto, behind: picture /backgrounds/space.webp, zoom 2"],
    ["a classic green screen", { remove: "green" }, "picture now: room removal green, behind: blur, classic, zoom 1"],
    ["a YUV green screen", { remove: "green", chromaMode: "yuv" }, "picture now: room removal green, behind: blur, yuv, zoom 1"],
    ["removal off", { remove: "off", chromaMode: "hsl" }, "picture now: room removal off, behind: blur, zoom 1"],
  ] as [string, Partial<Scene>, string][])("with %s", (_, more, line) => {
    expect(at(more)).toBe(line);
  });
});

describe("the wings note", () => {
  const wings = { id: "w", src: "/props/wings.webp", x: 0, y: 0, scale: 2.6, shoulder: "back" };
  const parrot = { ...wings, shoulder: "right" };
  it.each([
    ["wings with removal off", "off", [wings], true],
    ["wings with a cut-out", "auto", [wings], false],
    ["wings with a green screen", "green", [wings], false],
    ["a parrot with removal off", "off", [parrot], false],
  ] as const)("%s: %s", (_, remove, props, shown) => {
    expect(wingsNeedBackground({ ...startScene(), remove, props: [...props] })).toBe(shown);
  });
});

describe("the library", () => {
  it("is listed again when the Studio saved a face filter, until the page stops", () => {
    const host = new FakeHost();
    let listings = 0;
    const model = { start: async () => {}, refresh: async () => void listings++ } as unknown as LibraryModel;
    const stop = startLibrary(model, false, host);
    host.fire("studio-mask-changed", { rel: "Props/My face filters/Tiger.png" });
    expect(listings).toBe(1);
    stop();
    host.fire("studio-mask-changed", { rel: "Props/My face filters/Tiger.png" });
    expect(listings).toBe(1);
  });
});
