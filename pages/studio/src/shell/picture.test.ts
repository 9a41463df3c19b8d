// @vitest-environment jsdom
import { describe, expect, it, vi } from "vitest";
import { fromProject, toProject } from "../background_maker/bg_model";
import { keptPicture, PICTURE_WAIT_MS, picturesInTime, previewOnce } from "./picture";

describe("a thumbnail whose picture fails", () => {
  it("tries its preview once, and stays empty when that fails too", () => {
    const img = document.createElement("img");
    img.src = "http://content.localhost/props/a.png";
    const failed = previewOnce("http://content.localhost/previews/a.webp");
    failed({ currentTarget: img });
    expect(img.src).toBe("http://content.localhost/previews/a.webp");
    img.src = "http://content.localhost/other.png"; // whatever it holds now is left alone
    failed({ currentTarget: img });
    expect(img.src).toBe("http://content.localhost/other.png");
  });
});

describe("a picture a project keeps", () => {
  const png = Uint8Array.of(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 13, 0x49, 0x48, 0x44, 0x52, 0, 0, 0, 2, 0, 0, 0, 2, 8, 6, 0, 0, 0);
  const jpeg = Uint8Array.of(0xff, 0xd8, 0xff, 0xe0, 0, 4, 0, 0, 0xff, 0xc0, 0, 11, 8, 0, 2, 0, 2, 1, 1, 0x11, 0);
  const gif = Uint8Array.of(...[..."GIF89a"].map((c) => c.charCodeAt(0)), 2, 0, 2, 0, 0, 0, 0);
  const DRAWN = "data:image/png;base64,ZHJhd24=";
  const drawing = async () => ({ toDataURL: () => DRAWN }) as unknown as HTMLCanvasElement;

  it.each([
    ["a PNG dropped without a type", new File([png], "sky.png", { type: "" }), "data:image/png;base64,"],
    ["a JPEG that came typed as a PNG", new File([jpeg], "sky.png", { type: "image/png" }), "data:image/jpeg;base64,"],
    ["a PNG typed as itself", new File([png], "sky.png", { type: "image/png" }), "data:image/png;base64,"],
    ["a GIF: kept as its drawing", new File([gif], "sky.gif", { type: "image/gif" }), DRAWN],
  ])("%s is saved so the background opens again with it", async (_what, file, starts) => {
    const { url } = await keptPicture(file, 1920, drawing);
    expect(url.startsWith(starts)).toBe(true);
    const project = toProject("Sky", { type: "image", dataURL: url, fit: "cover" }, [{ type: "prop", name: "p", dataURL: url, baseW: 280, x: 640, y: 400, rot: 0, scale: 1, flip: false, alpha: 1 } as never]);
    const opened = fromProject(JSON.parse(JSON.stringify(project)));
    expect(opened?.base).toEqual({ type: "image", dataURL: url, fit: "cover" });
    expect(opened?.layers).toHaveLength(1);
  });
});

describe("the pictures a save waits for", () => {
  it("answers those that came in time, and names in order those that failed or were late", async () => {
    vi.useFakeTimers();
    try {
      let late: (p: string) => void = () => {};
      const asked: [string, Promise<string | null>][] = [
        ["never", new Promise(() => {})],
        ["came", Promise.resolve("came")],
        ["failed", Promise.resolve(null)],
        ["refused", Promise.reject(new Error("404"))],
        ["late", new Promise((resolve) => (late = resolve))],
      ];
      let answer: Awaited<ReturnType<typeof picturesInTime<string>>> | null = null;
      const letGo: Promise<string | null>[] = [];
      const waiting = picturesInTime(asked, PICTURE_WAIT_MS, (p) => letGo.push(p)).then((a) => (answer = a));
      await vi.advanceTimersByTimeAsync(PICTURE_WAIT_MS - 1);
      expect(answer).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await waiting;
      late("late");
      await Promise.resolve();
      expect([...answer!.got.keys()]).toEqual(["came"]);
      expect(answer!.missing).toEqual(["never", "failed", "refused", "late"]);
      // Only those still on their way are let go, for their keeper to ask again next time.
      expect(letGo).toEqual([asked[0][1], asked[4][1]]);
      expect(vi.getTimerCount()).toBe(0);
    } finally {
      vi.useRealTimers();
    }
  });

  it("answers at once when every picture has come", async () => {
    const answer = await picturesInTime([["a", Promise.resolve(1)], ["b", Promise.resolve(2)]], 60_000);
    expect(answer).toEqual({ got: new Map([["a", 1], ["b", 2]]), missing: [] });
  });
});
