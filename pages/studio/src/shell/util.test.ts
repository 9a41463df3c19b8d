import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { cleanMaskName } from "../face_engine/face_points";
import { emojiName, FEELINGS } from "../emoji_maker/emoji_model";
import { crc32, cutText, isTyping, makeZipBytes, slug, uid, ZIP_MAX_ENTRIES, ZipTooBig } from "./util";

const bytes = (text: string) => new TextEncoder().encode(text);

describe("slug", () => {
  it.each([
    ["  Ünïcode  Name!!", "Ünïcode-Name"],
    ["!!!", "item"],
    ["", "item"],
    ["a/b\\c:d..e", "abcde"],
    ["snake_case-and-dash", "snake_case-and-dash"],
    ["Ｆｕｌｌ width", "Full-width"],
    ["x".repeat(60), "x".repeat(48)],
    // A letter outside the first plane is two UTF-16 units: kept whole or left out.
    ["x".repeat(47) + "𠀀𠀀", "x".repeat(47) + "𠀀"],
  ])("%j → %j", (text, want) => expect(slug(text)).toBe(want));
});

describe("names cut to their length", () => {
  const whole = (s: string) => expect(() => encodeURIComponent(s)).not.toThrow();
  it.each([
    ["an emoji across the end is left out", "a".repeat(59) + "👍🏽b", 60, "a".repeat(59)],
    ["an emoji that fits stays", "a".repeat(59) + "😀b", 60, "a".repeat(59) + "😀"],
    ["a flag is one character of two letters", "ab🇫🇷", 3, "ab"],
    ["a letter keeps its accent", "ne\u0301e", 2, "n"],
    ["a short name is untouched", "Mr. Fox", 60, "Mr. Fox"],
  ])("%s", (_, text, max, want) => {
    const cut = cutText(text, max);
    expect(cut).toBe(want);
    whole(cut);
  });

  it("every maker's name rule cuts on whole characters", () => {
    // Cut by UTF-16 units, each of these kept half a fox.
    const long = "a".repeat(59) + "🦊🦊";
    expect(cleanMaskName(long)).toBe("a".repeat(59) + "🦊");
    expect(emojiName("b".repeat(39) + "🦊🦊", FEELINGS[0])).toBe("b".repeat(39) + "🦊");
    for (const name of [cleanMaskName(long), emojiName("b".repeat(39) + "🦊🦊", FEELINGS[0]), slug(long)]) whole(name);
  });
});

describe("uid", () => {
  it("is the time in base 36 and five base-36 characters", () => {
    expect(uid(36 ** 3, () => 0.999)).toBe("1000zzzzz");
    expect(uid(0, () => 0)).toBe("000000");
  });
});

describe("crc32", () => {
  it("gives the standard check values", () => {
    expect(crc32(bytes("123456789"))).toBe(0xcbf43926);
    expect(crc32(new Uint8Array(0))).toBe(0);
  });
});

describe("makeZipBytes", () => {
  it("of no files is exactly the 22-byte end record", () => {
    const zip = makeZipBytes([]);
    expect([...zip]).toEqual([0x50, 0x4b, 0x05, 0x06, ...new Array(18).fill(0)]);
  });

  it("writes an archive that unzip tests and reads back byte for byte, names in UTF-8", () => {
    const files = [
      { name: "Props/My props/ball.png", data: new Uint8Array([0, 1, 2, 255]) },
      { name: "Backgrounds/新年快乐.txt", data: bytes("hello") },
      { name: "empty.bin", data: new Uint8Array(0) },
    ];
    const zip = makeZipBytes(files);
    const dir = mkdtempSync(join(tmpdir(), "qvcam-zip-"));
    try {
      writeFileSync(join(dir, "a.zip"), zip);
      expect(execFileSync("unzip", ["-t", join(dir, "a.zip")]).toString()).toContain("No errors detected");
      // Read back by another reader (Python's zipfile), names as UTF-8.
      const read = JSON.parse(
        execFileSync("python3", [
          "-c",
          "import json,sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); print(json.dumps({n: z.read(n).hex() for n in z.namelist()}))",
          join(dir, "a.zip"),
        ]).toString(),
      );
      expect(read).toEqual(Object.fromEntries(files.map((f) => [f.name, Buffer.from(f.data).toString("hex")])));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 30_000); // two outside programs: slow on a busy machine

  it("points every central record at its local header", () => {
    const zip = makeZipBytes([
      { name: "a", data: bytes("xyz") },
      { name: "bb", data: bytes("") },
    ]);
    const view = new DataView(zip.buffer);
    const end = zip.length - 22;
    let at = view.getUint32(end + 16, true);
    for (let i = 0; i < view.getUint16(end + 10, true); i++) {
      expect(view.getUint32(at, true)).toBe(0x02014b50);
      const local = view.getUint32(at + 42, true);
      expect(view.getUint32(local, true)).toBe(0x04034b50);
      expect(view.getUint32(local + 14, true)).toBe(view.getUint32(at + 16, true));
      at += 46 + view.getUint16(at + 28, true);
    }
  });

  it("refuses more entries than the format counts instead of wrapping", () => {
    const many = Array.from({ length: ZIP_MAX_ENTRIES + 1 }, (_, i) => ({ name: `${i}`, data: new Uint8Array(0) }));
    expect(() => makeZipBytes(many)).toThrow(ZipTooBig);
  });
});

describe("isTyping", () => {
  it.each([
    ["input", "text", true],
    ["input", "number", true],
    ["input", "range", false],
    ["textarea", "", true],
    ["select", "", true],
    ["button", "", false],
  ])("%s %s → %s", (tag, type, want) => {
    const e = document.createElement(tag);
    if (type) e.setAttribute("type", type);
    expect(isTyping(e)).toBe(want);
  });
});
