import { describe, expect, it } from "vitest";
import { contentPath, isContentAddress, pageEnv } from "./env";

describe("the page environment", () => {
  it("lays the injected record over the defaults, keeping defaults for fields of the wrong type", () => {
    const env = pageEnv({ __QVCAM_ENV: { page: "bar", background: true, windows10: "yes", spikeSeconds: 5 } });
    expect([env.page, env.background, env.windows10, env.spikeSeconds, env.contentBase]).toEqual(["bar", true, false, 5, ""]);
    expect(pageEnv({}).page).toBe("app");
  });
});

describe("content paths", () => {
  const inProgram = { contentBase: "" };
  const downloaded = { contentBase: "http://qvcontent.localhost:7" };
  it.each([
    [inProgram, "props/animals/cat.png", "/props/animals/cat.png"],
    [inProgram, "/backgrounds/01_room.jpg", "/backgrounds/01_room.jpg"],
    [downloaded, "/mediapipe/face.task", "http://qvcontent.localhost:7/mediapipe/face.task"],
    [downloaded, "help/intro.md", "http://qvcontent.localhost:7/help/intro.md"],
    [downloaded, "/brand/logo-icon.png", "/brand/logo-icon.png"],
    [downloaded, "propsy/x.png", "propsy/x.png"],
  ])("%o maps %s", (env, path, want) => {
    expect(contentPath(env, path)).toBe(want);
  });
  it("tells content addresses from others", () => {
    expect(isContentAddress(downloaded, "http://qvcontent.localhost:7/props/a.png")).toBe(true);
    expect(isContentAddress(inProgram, "/effects/snow.webp")).toBe(true);
    expect(isContentAddress(inProgram, "/brand/logo-icon.png")).toBe(false);
  });
});
