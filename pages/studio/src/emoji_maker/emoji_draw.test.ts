import { afterEach, describe, expect, it, vi } from "vitest";
import { ArtCache, EXTRA_WAIT_MS, FACE_LATE, finishedFace, missingExtras, refuseMissing, type Missing } from "./emoji_draw";
import { feelingOf } from "./emoji_model";

/** An image whose outcome the test decides. */
class HeldImage {
  static made: HeldImage[] = [];
  onload: (() => void) | null = null;
  onerror: (() => void) | null = null;
  src = "";
  complete = false;
  naturalWidth = 0;
  constructor() {
    HeldImage.made.push(this);
  }
  arrive() {
    this.complete = true;
    this.naturalWidth = 1500;
    this.onload?.();
  }
  fail() {
    this.complete = true;
    this.onerror?.();
  }
  /** Dropping its address stops the browser's request. */
  removeAttribute(name: string) {
    if (name === "src") this.src = "";
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  HeldImage.made = [];
});

describe("a listed finished face", () => {
  const happy = feelingOf("happy");
  const listed = new Set(["feeling__happy__yellow"]);
  const setUp = () => {
    vi.stubGlobal("Image", HeldImage);
    const settled = vi.fn();
    const art = new ArtCache((n) => `/emoji-art/${n}.webp`, settled);
    expect(art.get("feeling__happy__yellow")).toBeNull();
    return { art, settled, img: HeldImage.made[0] };
  };

  it("is drawn once it arrives, and the emoji is drawn again then", () => {
    const { art, settled, img } = setUp();
    expect(finishedFace(happy, "#ffcc33", listed, art)).toBe("feeling__happy__yellow");
    img.arrive();
    expect(settled).toHaveBeenCalledTimes(1);
    expect(art.get("feeling__happy__yellow")).toBe(img);
    expect(finishedFace(happy, "#ffcc33", listed, art)).toBe("feeling__happy__yellow");
  });

  it("counts as missing once it fails and asks for a redraw, which does not ask again; after a retry it is asked for again", async () => {
    const { art, settled, img } = setUp();
    img.fail();
    await new Promise((r) => setTimeout(r, 0));
    expect(settled).toHaveBeenCalledTimes(1);
    expect(art.failed("feeling__happy__yellow")).toBe(true);
    expect(finishedFace(happy, "#ffcc33", listed, art)).toBeNull();
    expect(art.get("feeling__happy__yellow")).toBeNull();
    expect(HeldImage.made).toHaveLength(1);
    art.retry();
    expect(finishedFace(happy, "#ffcc33", listed, art)).toBe("feeling__happy__yellow");
    expect(art.get("feeling__happy__yellow")).toBeNull();
    expect(HeldImage.made).toHaveLength(2);
    HeldImage.made[1].arrive();
    expect(art.get("feeling__happy__yellow")).toBe(HeldImage.made[1]);
  });
});

describe("an emoji drawn for saving", () => {
  it("waits for every chosen extra, and for what a drawing asks once some arrived, before the last drawing", async () => {
    vi.stubGlobal("Image", HeldImage);
    const art = new ArtCache((n) => `/emoji-art/${n}.webp`, () => {});
    const drawn: string[][] = [];
    // Like a beard: its mouth cut-out is asked for only once the beard is here.
    const draw = () => {
      const here = ["face", "hat", "beard"].filter((n) => art.get(n));
      if (art.get("beard")) art.get("mouth");
      drawn.push(here);
    };
    let missing: Missing | null = null;
    const saving = art.drawSettled(draw).then((m) => (missing = m));
    const byName = (n: string) => HeldImage.made.find((i) => i.src.includes(`/${n}.webp`))!;
    byName("face").arrive();
    byName("beard").arrive();
    await Promise.resolve();
    expect(missing).toBeNull();
    // The hat fails: the drawing is not held back for it, and it is answered as missing.
    byName("hat").fail();
    await new Promise((r) => setTimeout(r, 0));
    expect(missing).toBeNull();
    byName("mouth").arrive();
    await saving;
    expect(drawn.at(-1)).toEqual(["face", "beard"]);
    expect(art.get("mouth")).not.toBeNull();
    expect(missing).toEqual({ late: [], failed: ["hat"] });
  });

  // The network was down a moment: the window is not left refusing every save with that hat.
  it("asks again at the next save for an extra that failed before, and draws it once it comes", async () => {
    vi.stubGlobal("Image", HeldImage);
    const art = new ArtCache((n) => `/emoji-art/${n}.webp`, () => {});
    const drawn: string[][] = [];
    const draw = () => drawn.push(["face", "hat"].filter((n) => art.get(n)));
    const byName = (n: string) => HeldImage.made.filter((i) => i.src.includes(`/${n}.webp`)).at(-1)!;
    const first = art.drawSettled(draw);
    byName("face").arrive();
    byName("hat").fail();
    expect(await first).toEqual({ late: [], failed: ["hat"] });
    expect(missingExtras(await art.drawSettled(() => {}))).toBeNull();
    const second = art.drawSettled(draw);
    expect(HeldImage.made.filter((i) => i.src.includes("/hat.webp"))).toHaveLength(2);
    byName("hat").arrive();
    expect(await second).toEqual({ late: [], failed: [] });
    expect(drawn.at(-1)).toEqual(["face", "hat"]);
  });

  it("stops waiting for a picture that never comes once the wait is over, and answers which one it went without", async () => {
    vi.useFakeTimers();
    try {
      vi.stubGlobal("Image", HeldImage);
      const art = new ArtCache((n) => `/emoji-art/${n}.webp`, () => {});
      const drawn: string[][] = [];
      const draw = () => drawn.push(["feeling__happy__yellow", "hat__cowboy__brown", "glasses__round__black"].filter((n) => art.get(n)));
      let left: Missing | null = null;
      const saving = art.drawSettled(draw).then((l) => (left = l));
      const byName = (n: string) => HeldImage.made.find((i) => i.src.includes(`/${n}.webp`))!;
      byName("feeling__happy__yellow").arrive();
      byName("glasses__round__black").arrive();
      const hung = byName("hat__cowboy__brown");
      await vi.advanceTimersByTimeAsync(EXTRA_WAIT_MS - 1);
      expect(left).toBeNull();
      await vi.advanceTimersByTimeAsync(1);
      await saving;
      expect(left).toEqual({ late: ["hat__cowboy__brown"], failed: [] });
      expect(drawn.at(-1)).toEqual(["feeling__happy__yellow", "glasses__round__black"]);
      expect(vi.getTimerCount()).toBe(0);

      // The hat given up on is let go, not kept waiting for ever: its request is stopped, and the
      // next save asks for it again and draws it once it comes.
      expect([hung.src, hung.onload, hung.onerror]).toEqual(["", null, null]);
      expect(art.failed("hat__cowboy__brown")).toBe(false);
      const again = art.drawSettled(draw);
      const asked = HeldImage.made.filter((i) => i.src.includes("/hat__cowboy__brown.webp"));
      expect(asked).toHaveLength(1);
      asked[0].arrive();
      expect(await again).toEqual({ late: [], failed: [] });
      expect(drawn.at(-1)).toEqual(["feeling__happy__yellow", "hat__cowboy__brown", "glasses__round__black"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it.each<[Missing, string | null]>([
    [{ late: [], failed: [] }, null],
    [{ late: ["hat__cowboy__brown"], failed: [] }, "the hat did not arrive in time, so nothing was saved. Try again in a moment."],
    [{ late: [], failed: ["glasses__round__black"] }, "the glasses could not be loaded, so nothing was saved. Try again in a moment, or choose another."],
    [
      { late: ["hair__bob__brown", "hair__bob__brown__back", "mask__zorro__black"], failed: ["beard__full__brown", "mouth/happy"] },
      "the beard could not be loaded and the hair and the eye mask did not arrive in time, so nothing was saved. Try again in a moment, or choose another.",
    ],
  ])("the words for %j missing", (missing, want) => {
    expect(missingExtras(missing)).toBe(want);
  });

  it("saves nothing when the face itself had not come, nor when a chosen extra is missing", () => {
    const face = "feeling__happy__yellow";
    expect(() => refuseMissing({ late: [face, "hat__cowboy__brown"], failed: [] }, face)).toThrow(FACE_LATE);
    expect(() => refuseMissing({ late: [], failed: ["hat__cowboy__brown"] }, face)).toThrow("the hat could not be loaded");
    expect(() => refuseMissing({ late: [], failed: [] }, face)).not.toThrow();
  });
});
