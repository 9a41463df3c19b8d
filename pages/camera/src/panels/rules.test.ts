import { describe, expect, it } from "vitest";
import { clockText, loadScene, startScene, startStop, type Clock, type Scene } from "../scene/record";
import { library_address } from "../library/pictures";
import { backdropOptions, chooseBackdrop, currentOption, edgeText, fileStem, groupsOf } from "./background";
import { preview_path } from "../content/addresses";
import { RESET_SLIDERS, keyColour, movePair } from "./greenscreen";
import { propDisplayName, pushRecent, readMaskDy, rememberMaskDy, toggleFavourite } from "./props";
import { NOT_A_BACKUP, parseBackup, qualityNote, qualityOf } from "./settings_rules";
import { bannerTyped, countdownField, outlineFor, wordsLines, wordsScale, wordsTyped, wordsY } from "./words";

const scene = (change: Partial<Scene> = {}): Scene => ({ ...startScene(), ...change });

describe("the key colour rule", () => {
  it.each([
    ["the default green", { r: 0, g: 177, b: 64 }, { hslHue: 142, hslSatMin: 30, hslSatMax: 100, hslLightMin: 12, hslLightMax: 85 }],
    // a grey has no hue; its low saturation would give a negative minimum, held at 0
    ["a pure grey wall", { r: 128, g: 128, b: 128 }, { hslHue: 0, hslSatMin: 0, hslSatMax: 100, hslLightMin: 12, hslLightMax: 85 }],
    ["a very dark green", { r: 0, g: 20, b: 5 }, { hslHue: 135, hslSatMin: 30, hslSatMax: 100, hslLightMin: 0, hslLightMax: 85 }],
    ["a pale green near white", { r: 220, g: 250, b: 220 }, { hslHue: 120, hslSatMin: 30, hslSatMax: 100, hslLightMin: 12, hslLightMax: 100 }],
  ])("%s", (_name, rgb, want) => {
    const got = keyColour(rgb);
    expect(got).toMatchObject({ chromaColor: rgb, ...want });
  });
});

describe("min and max pairs", () => {
  it.each([
    ["min dragged past max stops at max", "min", 90, { hslSatMin: 60 }],
    ["min below max is kept", "min", 20, { hslSatMin: 20 }],
    ["max dragged below min stops at min", "max", 10, { hslSatMax: 40 }],
  ] as const)("%s", (_n, end, value, want) => {
    const s = scene({ hslSatMin: 40, hslSatMax: 60 });
    expect(movePair(s, ["hslSatMin", "hslSatMax"], end, value)).toEqual(want);
  });

  it("Reset sliders in HSL mode keeps the mode, the colour and the picked hue", () => {
    const s = { ...scene({ chromaMode: "hsl", hslHue: 200, hslRange: 10, chromaThreshold: 150, chromaColor: { r: 1, g: 2, b: 3 } }), ...RESET_SLIDERS };
    expect(s).toMatchObject({ chromaMode: "hsl", hslHue: 200, hslRange: 70, chromaThreshold: 90, chromaColor: { r: 1, g: 2, b: 3 } });
  });
});

describe("backgrounds", () => {
  const options = backdropOptions((p) => p);

  it.each([
    ["off becomes automatic", "off", "auto"],
    ["a green screen stays", "green", "green"],
    ["automatic stays", "auto", "auto"],
  ] as const)("choosing a picture: %s", (_n, remove, want) => {
    const s = chooseBackdrop(scene({ remove }), { kind: "picture", src: "/backgrounds/starter-pack/classroom-2.jpg" });
    expect(s.remove).toBe(want);
  });

  it("lists blur, whiteboard and the twelve starters in order, with Your pictures last", () => {
    expect(options.slice(0, 3).map((o) => o.name)).toEqual(["Blur my room", "Whiteboard", "Office"]);
    expect(options).toHaveLength(14);
    expect(groupsOf(options).map((g) => g.name)).toEqual(["Basics", "Starter Pack", "Your pictures"]);
  });

  it.each([
    ["a known starter", "/backgrounds/starter-pack/outer-space.jpg", "Outer Space", false],
    ["a picture of an old look", "http://qvfile.localhost/Backgrounds/My%20garden.png", "My garden", true],
    // a malformed escape must not throw: the raw name stays
    ["a malformed escape", "http://qvfile.localhost/Backgrounds/50%25%zz off.jpg", "50%25%zz off", true],
    ["a name with nothing left", "http://x/.png", "Your picture", true],
  ])("the current option of %s", (_n, src, name, extra) => {
    const got = currentOption(options, { kind: "picture", src });
    expect(got.option.name).toBe(name);
    expect(got.extra).toBe(extra);
    if (extra) expect(got.option.group).toBe("Your pictures");
  });

  it("finds the teacher's picture of a scene stored with an earlier run's port in her list, once", () => {
    const mine = library_address("Backgrounds/My garden.jpg");
    const withMine = backdropOptions((p) => p, [], [{ name: "My garden", src: mine, rel: "Backgrounds/My garden.jpg" }]);
    const stored = loadScene(JSON.stringify({ backdrop: { kind: "picture", src: "http://qvfile.localhost:41873/Backgrounds/My%20garden.jpg" } }));
    const got = currentOption(withMine, stored.backdrop);
    expect(got.extra).toBe(false);
    expect(got.option.mine).toBe("Backgrounds/My garden.jpg");
  });

  it.each([
    ["/backgrounds/starter-pack/outer-space.jpg", "/previews/backgrounds/starter-pack/outer-space.webp"],
    ["/props/official/animals zoo/alligator.PNG", "/previews/props/official/animals zoo/alligator.webp"],
    ["http://qvfile.localhost/Backgrounds/mine.jpg", null],
  ])("the preview of %s is %s", (address, preview) => {
    expect(preview_path(address)).toBe(preview);
  });

  it("reads the edge fit", () => {
    expect([-3, 0, 4].map(edgeText)).toEqual(["Tighter 3", "Normal", "Looser 4"]);
    expect(fileStem("a/b/c%2")).toBe("c%2");
  });
});

describe("banner and words text", () => {
  it("keeps two banner lines", () => {
    expect(bannerTyped("one\r\ntwo\nthree")).toBe("one\ntwo");
  });

  it.each([
    ["five lines keep four", "a\nb\nc\nd\ne", "a\nb\nc\nd"],
    ["a 50-letter line is cut to 40", "x".repeat(50), "x".repeat(40)],
    ["the budget of 120 empties the fourth line", ["a", "b", "c", "d"].map((c) => c.repeat(40)).join("\n"), ["a", "b", "c"].map((c) => c.repeat(40)).join("\n") + "\n"],
  ])("as typed: %s", (_n, typed, want) => {
    expect(wordsTyped(typed)).toBe(want);
  });

  it.each([
    ["four lines of 40 render as three", ["a", "b", "c", "d"].map((c) => c.repeat(40)).join("\n"), 3],
    ["blank lines and runs of spaces go", "  apple \n\n\t pear  \t tree", 2],
    ["only spaces render nothing", "   \n \t ", 0],
  ])("for drawing: %s", (_n, text, lines) => {
    expect(wordsLines(text)).toHaveLength(lines);
  });

  it("tidies spaces inside a line", () => {
    expect(wordsLines(" pear  \t tree ")).toEqual(["pear tree"]);
  });

  it.each([
    ["#ffffff", "#1e293b"],
    ["#1e3a8a", "#ffffff"],
    ["#e11d48", "#ffffff"],
    ["not a colour", "#ffffff"],
  ])("%s words get a %s outline", (colour, outline) => {
    expect(outlineFor(colour)).toBe(outline);
  });

  it("the fifth words land at the height of the first", () => {
    expect([0, 1, 2, 3, 4].map((k) => Math.round(wordsY(k) * 10) / 10)).toEqual([158.4, 244.8, 331.2, 417.6, 158.4]);
  });

  it("words too wide for the picture shrink to 90 % of its width", () => {
    // 3000 x 206 at Medium (88/120): 2200 wide would pass 1152, so the long side becomes 1152
    expect(wordsScale(3000, 206, "medium") * 144).toBeCloseTo(1152, 6);
    expect(wordsScale(400, 206, "large") * 144).toBeCloseTo((130 / 120) * 400, 6);
  });

  it.each([
    ["12", 599, 12],
    ["abc", 599, 0],
    ["", 59, 0],
    ["-5", 59, 0],
    ["75", 59, 59],
    ["9999", 599, 599],
    ["3.7", 59, 3],
  ])("countdown field %j within 0 to %i reads %i", (text, max, want) => {
    expect(countdownField(text, max)).toBe(want);
  });
});

describe("the countdown and clock readings", () => {
  it("a 1-minute countdown reads 1:00.00, 0:00.00 when done, and starts again from the full minute", () => {
    let c: Clock = { ...startScene().clock, kind: "countdown", countdownSec: 60 };
    expect(clockText(c, 0)!.text).toBe("1:00.00");
    c = startStop(c, 1000);
    expect(clockText(c, 70_000)).toEqual({ text: "0:00.00", done: true });
    c = startStop(c, 80_000);
    expect(clockText(c, 80_000)!.text).toBe("1:00.00");
    expect(clockText(c, 81_000)!.text).toBe("0:59.00");
  });

  it("a 12-hour clock reads 12:05 AM five minutes after midnight", () => {
    const at = new Date(2026, 0, 5, 0, 5, 0).getTime();
    expect(clockText({ ...startScene().clock, kind: "clock" }, at)!.text).toBe("12:05 AM");
  });
});

describe("props", () => {
  it.each([
    ["data:image/png;base64,xx", "My picture"],
    ["blob:http://x/123", "My picture"],
    ["/props/official/animals/happy_cat--big.png?v=2", "Happy cat big"],
    ["http://qvfile.localhost/Props/My%20Hats/top%20hat.png", "Top hat"],
    ["http://qvfile.localhost/Props/100%.png", "100%"],
    ["http://qvfile.localhost/Props/_-_.png", "Prop"],
  ])("%s is named %s", (src, name) => {
    expect(propDisplayName(src)).toBe(name);
  });

  it("favourites keep 60: a 61st star is dropped; unstarring removes", () => {
    const sixty = Array.from({ length: 60 }, (_, i) => `p${i}`);
    expect(toggleFavourite(sixty, "new")).toEqual(sixty);
    expect(toggleFavourite(["a", "b"], "a")).toEqual(["b"]);
  });

  it("the tenth recent prop drops the oldest; a repeated one moves to the front", () => {
    const nine = Array.from({ length: 9 }, (_, i) => `p${i}`);
    expect(pushRecent(nine, "x")).toEqual(["x", ...nine.slice(0, 8)]);
    expect(pushRecent(["a", "b", "c"], "c")).toEqual(["c", "a", "b"]);
  });

  it.each([
    ["a change under 0.0005 is not written", { m: 0.2 }, 0.2004, null],
    ["an offset of 0 removes the entry", { m: 0.2, n: 0.1 }, 0, { n: 0.1 }],
    ["values are held within -1 and 1, to the thousandth", {}, 1.23456, { m: 1 }],
    ["a new offset is rounded", {}, -0.12345, { m: -0.123 }],
  ])("mask offsets: %s", (_n, stored, value, want) => {
    expect(rememberMaskDy(stored, "m", value)).toEqual(want);
  });

  it("reads stored mask offsets leniently", () => {
    expect(readMaskDy('{"a": 3, "b": "x", "c": -0.5}')).toEqual({ a: 1, b: 0, c: -0.5 });
    expect(readMaskDy("not json")).toEqual({});
    expect(readMaskDy('{"http://qvfile.localhost:41873/Props/My%20face%20filters/fox.png": 0.25}')).toEqual({
      "http://qvfile.localhost/Props/My%20face%20filters/fox.png": 0.25,
    });
  });
});

describe("settings", () => {
  it.each([
    ["auto", "lightest", "Auto picks the best your computer can do while keeping up with your webcam. Now: Lightest, for very slow computers."],
    ["auto", "balanced", "Auto picks the best your computer can do while keeping up with your webcam. Now: Balanced."],
    ["auto", null, "Auto picks the best your computer can do while keeping up with your webcam"],
    ["fast", "fast", "For slower computers."],
  ] as const)("quality %s running at %s", (q, now, note) => {
    expect(qualityNote(q, now)).toBe(note);
  });

  it("a forced quality wins; an unknown stored one counts as auto", () => {
    expect(qualityOf("fast", "best")).toBe("fast");
    expect(qualityOf("", "turbo")).toBe("auto");
  });

  it("a file that is not JSON is no backup", () => {
    expect(parseBackup("hello")).toEqual({ ok: false });
    expect(parseBackup('{"values":{}}')).toEqual({ ok: true, value: { values: {} } });
    expect(NOT_A_BACKUP).toBe("That file is not a Brindlemoss Cam settings file.");
  });
});
