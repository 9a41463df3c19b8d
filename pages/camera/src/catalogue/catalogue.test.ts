import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { is_library_name_allowed } from "../../../shared/library_names";
// @ts-expect-error: a plain script of the build tools
import { DATA_PATH, PICTURES_PATH, PROPS_LIST_PATH, generate } from "../../../../tools/catalogue/make_catalogue.mjs";
import {
  animation_of,
  catalogue_folders,
  clear_animations,
  compare_names,
  default_folder_id,
  display_name,
  FOLDER_RENAMES,
  folder_emoji,
  folder_label,
  make_folders,
  moving_catalogue,
  promote_in_season,
  rank_of,
  register_animation,
  search_pictures,
  season_of,
  shown_props,
  sort_folders,
} from "./catalogue";
import { CATALOGUE, HIDDEN_PICTURES, KEYWORDS, MOVING_PICTURES } from "./data";

const ROWS: [string, number][] = [
  ["Alphabet", 83], ["animals bugs", 31], ["animals dinosaurs", 18], ["animals farm", 24], ["animals ocean", 72],
  ["animals zoo", 57], ["Body Parts", 95], ["building homes", 30], ["buildings other", 37], ["class subjects", 91],
  ["clothing", 64], ["colors", 17], ["country flags", 32], ["emotes", 17], ["food", 50], ["food fruit", 48],
  ["food veggies", 62], ["hats masks glasses", 51], ["holidays", 14], ["masks fun faces", 35], ["musical", 63],
  ["numbers", 44], ["Other", 95], ["people family", 28], ["people famous", 73], ["people jobs", 54],
  ["people Presidents", 14], ["people sports", 53], ["places famous", 54], ["plants", 48], ["rewards", 50],
  ["shapes", 20], ["space", 38], ["tools class helpers", 44], ["tools home", 46], ["tools school", 22],
  ["tools work", 24], ["transportation", 35], ["USA symbols", 18],
];

const MASKS = ["mask alien", "mask baby", "mask grandma", "mask grandpa", "mask green witch", "mask pumpkin scarecrow",
  "mask red dragon", "mask crazy professor", "mask frog", "mask princess", "mask cartoon dinosaur", "mask puppy", "mask kitten",
  "mask easter bunny", "mask lion", "mask robot", "mask unicorn", "mask pirate", "mask santa", "mask santa 3d", "mask king",
  "mask chubby boy", "mask chubby girl", "mask queen", "mask cowboy", "mask vampire", "mask boy alien", "mask cute ghost",
  "mask snowman", "mask donkey", "mask horse", "mask bad girl", "mask bad guy", "mask burglar girl", "mask burglar"];

describe("catalogue data", () => {
  it("has the 39 categories in order, each filled to its count, every file once", () => {
    expect(CATALOGUE.map((c) => [c.name, c.items.length])).toEqual(ROWS);
    for (const c of CATALOGUE) {
      expect(c.dir).toBe(c.name === "Other" ? "other" : c.name);
      const files = c.items.map((i) => i.file.toLowerCase());
      expect(new Set(files).size, c.name).toBe(files.length);
      for (const i of c.items) {
        expect(i.file).toMatch(/\.png$/);
        expect(i.name.toLowerCase()).toBe(i.file.slice(0, -4).toLowerCase());
        expect(i.name[0]).toBe(i.name[0].toUpperCase());
      }
    }
    expect(CATALOGUE.reduce((n, c) => n + c.items.length, 0)).toBe(1751);
  });

  it("holds the 35 face masks by name", () => {
    const masks = CATALOGUE.find((c) => c.name === "masks fun faces")!;
    expect(masks.items.map((i) => i.file)).toEqual(MASKS.map((m) => `${m}.png`));
  });

  it("has one keyword text per item, keyed by the name the teacher is shown", () => {
    const keys = CATALOGUE.flatMap((c) => c.items.map((i) => `${c.name}/${c.name === "masks fun faces" ? i.name : display_name(c.name, i.name)}`.toLowerCase()));
    expect(Object.keys(KEYWORDS).sort()).toEqual([...keys].sort());
    const all = new Set<string>();
    let total = 0;
    for (const [key, text] of Object.entries(KEYWORDS)) {
      const words = text.split(" ");
      expect(words.length, key).toBeGreaterThanOrEqual(4);
      expect(words.length, key).toBeLessThanOrEqual(47);
      expect(text, key).toMatch(/^[a-z0-9]+( [a-z0-9]+)*$/);
      expect([...new Set(words)].sort(), key).toEqual(words);
      words.forEach((w) => all.add(w));
      total += words.length;
    }
    expect(total / keys.length).toBeGreaterThan(12);
    expect(all.size).toBeGreaterThan(3000);
    // a renamed picture is found under its shown name
    expect(KEYWORDS["hats masks glasses/scuba goggles clear lens"]).toContain("mask");
    expect(KEYWORDS["animals zoo/alligator"].split(" ")).toEqual(expect.arrayContaining(["gator", "gators", "crocodile", "reptile"]));
  });

  it("hides the 159 duplicates, every one a picture of the catalogue", () => {
    const paths = new Set(CATALOGUE.flatMap((c) => c.items.map((i) => `${c.dir}/${i.file}`)));
    expect(HIDDEN_PICTURES.size).toBe(159);
    for (const h of HIDDEN_PICTURES) expect(paths.has(h), h).toBe(true);
    const per: Record<string, number> = {};
    for (const h of HIDDEN_PICTURES) per[h.split("/")[0]] = (per[h.split("/")[0]] ?? 0) + 1;
    expect(per).toEqual({
      Alphabet: 26, numbers: 10, "food fruit": 2, transportation: 6, musical: 18, plants: 17, "places famous": 13,
      "people sports": 12, "people famous": 10, other: 9, rewards: 9, "buildings other": 7, "tools work": 6,
      "building homes": 5, "tools class helpers": 3, food: 2, "people Presidents": 2, space: 2,
    });
    expect(HIDDEN_PICTURES.has("Alphabet/Q classic basic.png")).toBe(true);
    expect(HIDDEN_PICTURES.has("tools work/desk phone.png")).toBe(true);
    expect(HIDDEN_PICTURES.has("people Presidents/Abraham Lincoln bobblehead.png")).toBe(true);
  });

  it("has the 87 moving pictures: 32 waving flags and the named frame counts", () => {
    expect(MOVING_PICTURES).toHaveLength(87);
    const flags = MOVING_PICTURES.filter((m) => m.name.endsWith(" flag"));
    expect(flags).toHaveLength(32);
    expect(flags[0].name).toBe("Argentina flag");
    expect(flags[31].name).toBe("Vietnam flag");
    const counts = Object.fromEntries(MOVING_PICTURES.map((m) => [m.name, [m.frames, m.fps]]));
    expect(counts["chomping dentures"]).toEqual([40, 12]);
    expect(counts["genie lamp"]).toEqual([10, 10]);
    expect(counts["tooth fairy white"]).toEqual([6, 10]);
    expect(counts["walking mummy"]).toEqual([48, 3.4]);
    expect(MOVING_PICTURES.filter((m) => m.frames === 8 && m.fps === 10)).toHaveLength(83);
    expect(new Set(MOVING_PICTURES.map((m) => m.name)).size).toBe(87);
  });

  it("is what the catalogue script makes from its packages and table", () => {
    const made = generate();
    expect(made.warnings).toEqual([]);
    expect(made.data === readFileSync(DATA_PATH, "utf8"), "data.ts differs: run tools/catalogue/make_catalogue.mjs").toBe(true);
    expect(made.pictures === readFileSync(PICTURES_PATH, "utf8"), "pictures.json differs: run tools/catalogue/make_catalogue.mjs").toBe(true);
    expect(made.props === readFileSync(PROPS_LIST_PATH, "utf8"), "library.json differs: run tools/catalogue/make_catalogue.mjs").toBe(true);
  }, 60_000);

  it("lists for the studio every still picture the prop folders show, by the file it is served as and the names shown", () => {
    const list = JSON.parse(readFileSync(PROPS_LIST_PATH, "utf8"));
    const want = catalogue_folders().flatMap((f) =>
      shown_props(f)
        .filter((p) => p.official)
        .map((p) => ({
          d: p.official!.slice(0, p.official!.lastIndexOf("/")),
          file: p.official!.slice(p.official!.lastIndexOf("/") + 1).replace(/\.png$/, ".webp"),
          n: p.name,
          f: FOLDER_RENAMES[f.name] ?? f.name,
        })),
    );
    expect(list).toEqual(want);
    expect(list).toHaveLength(1751 - 32 - 159);
    expect(list).toContainEqual({ d: "masks fun faces", file: "mask alien.webp", n: "Alien face", f: "Fun Face Filters" });
  });
});

describe("built-in folders", () => {
  const folders = catalogue_folders();

  it("are named as the library takes a folder: a picture dropped into one is saved under its name", () => {
    expect(folders.map((f) => f.name).filter((n) => !is_library_name_allowed(n))).toEqual([]);
  });

  it("are the categories, flags replaced by the moving flags, and a Moving folder", () => {
    expect(folders.map((f) => f.id)).toEqual([...ROWS.map(([n]) => n), "Moving"]);
    const flags = folders.find((f) => f.id === "country flags")!;
    expect(flags.props[0]).toEqual({ id: "moving:Argentina flag", name: "Argentina", path: "/props/moving/Argentina%20flag-1.webp", category: "country flags" });
    const moving = folders.at(-1)!;
    expect(moving.emoji).toBe("✨");
    expect(moving.props).toHaveLength(55);
    expect(moving.props.find((p) => p.id === "moving:beating heart")?.name).toBe("Beating heart");
    const alligator = folders.find((f) => f.id === "animals zoo")!.props.find((p) => p.name === "Alligator")!;
    expect(alligator).toEqual({
      id: "official:animals zoo/alligator.png", name: "Alligator", path: "/props/official/animals%20zoo/alligator.png",
      category: "animals zoo", official: "animals zoo/alligator.png",
    });
    expect(folders.find((f) => f.id === "masks fun faces")!.props[0].name).toBe("Alien face");
    expect(default_folder_id(folders)).toBe("Other");
  });

  it("leave the hidden duplicates out of what the teacher sees", () => {
    const alphabet = folders.find((f) => f.id === "Alphabet")!;
    expect(alphabet.props).toHaveLength(83);
    expect(shown_props(alphabet)).toHaveLength(57);
    const shown = folders.reduce((n, f) => n + shown_props(f).length, 0);
    expect(shown).toBe(1751 - 32 - 159 + 87);
  });

  it("without flags or categories still has a fallback", () => {
    const empty = make_folders([], [{ name: "a flag", frames: 8, fps: 10 }]);
    expect(empty.map((f) => [f.id, f.props.length])).toEqual([["Moving", 1], ["Other", 0]]);
    expect(default_folder_id(make_folders([{ name: "Zoo", dir: "Zoo", items: [] }], []))).toBe("Zoo");
  });

  it.each([
    ["transportation", "🚌"], ["people sports", "⚽"], ["hats masks glasses", "🎩"], ["Hats and glasses", "🎩"],
    ["masks fun faces", "🎭"], ["moving", "✨"], ["people famous", "⭐"], ["places famous", "🗺️"], ["Body Parts", "📁"],
    ["My Stuff", "📁"], ["animals zoo", "🦁"], ["Alphabet", "🔤"],
  ])("folder %s gets %s", (name, emoji) => expect(folder_emoji(name)).toBe(emoji));

  it("show renamed pictures and masks by their shown names", () => {
    expect(display_name("hats masks glasses", "Scuba mask clear lens")).toBe("Scuba goggles clear lens");
    expect(display_name("Other", "Old tv frame")).toBe("Old TV frame");
    expect(display_name("masks fun faces", "Mask alien")).toBe("Alien face");
    expect(display_name("masks fun faces", "Scuba mask clear lens")).toBe("Scuba mask clear lens face");
  });
});

describe("folder order", () => {
  it.each([
    ["12. Animals", 12, "Animals"], ["3) Food", 3, "Food"], ["7 - Sea", 7, "Sea"], ["2 Space", 2, "Space"], ["4_x", 4, "x"],
    ["1234567 Too long", null, "1234567 Too long"], ["2024", null, "2024"], ["  Plain  ", null, "Plain"], ["5.", null, "5."],
  ])("%s has number %s and label %s", (name, num, label) => expect(folder_label(name)).toEqual({ num, label }));

  it("puts numbered folders first by number, then the rest by name", () => {
    const names = ["zebra", "10 Ten", "Apple", "2 two", "2 Also", "Äpfel 10", "Äpfel 9"];
    expect(sort_folders(names, (n) => n)).toEqual(["2 Also", "2 two", "10 Ten", "Äpfel 9", "Äpfel 10", "Apple", "zebra"]);
    expect(compare_names("item 2", "Item 10")).toBeLessThan(0);
  });

  it.each([
    ["3. Halloween", "2026-10-01", "in-season"], ["3. Halloween", "2026-10-31", "in-season"], ["3. Halloween", "2026-11-01", "out-of-season"],
    ["Winter Holidays", "2027-01-03", "in-season"], ["winter-holidays!", "2026-12-31", "in-season"], ["St Patricks Day", "2026-03-10", "in-season"],
    ["Birthdays", "2026-06-01", "always"], ["Animals", "2026-06-01", "none"],
  ])("%s on %s is %s", (name, day, want) => {
    const [y, m, d] = day.split("-").map(Number);
    expect(season_of(name, new Date(y, m - 1, d))).toBe(want);
  });

  it("never puts a row with a day its month lacks in season, and only in-season folders move up", () => {
    expect(season_of("X", new Date(2026, 3, 10), [{ folder: "X", start: "04-01", end: "04-31", always: false }])).toBe("out-of-season");
    const order = promote_in_season(["Animals", "Birthdays", "Summer", "2. Halloween"], (n) => n, new Date(2026, 9, 5));
    expect(order).toEqual(["2. Halloween", "Animals", "Birthdays", "Summer"]);
  });
});

describe("moving pictures for the live picture", () => {
  it("give every frame of a moving prop's address", async () => {
    const { animationOf } = await import("../pipeline/compose_math");
    const path = catalogue_folders().find((f) => f.id === "Moving")!.props.find((p) => p.id === "moving:walking mummy")!.path;
    const anim = animationOf(path, moving_catalogue(), {});
    expect(anim?.frames).toHaveLength(48);
    expect(anim?.fps).toBe(3.4);
    expect(anim?.frames[47]).toBe("/props/moving/walking%20mummy-48.webp");
  });
});

describe("animation registry", () => {
  const frames = (n: number) => Array.from({ length: n }, (_, i) => `/packs/x/my%20dog-${i + 1}.webp`);
  it("keeps lists of 2 to 16 frames under the first address, plain and decoded", () => {
    clear_animations();
    register_animation(frames(17), 10);
    register_animation(frames(1), 10);
    expect(animation_of(frames(17)[0])).toBeNull();
    register_animation(frames(3), 0);
    expect(animation_of("/packs/x/my%20dog-1.webp")).toEqual({ frames: frames(3), fps: 8 });
    expect(animation_of("/packs/x/my dog-1.webp")?.fps).toBe(8);
    register_animation(frames(2), 99);
    expect(animation_of("/packs/x/my dog-1.webp")?.fps).toBe(30);
    expect(animation_of("%E0%A4%A")).toBeNull();
    clear_animations();
    expect(animation_of(frames(2)[0])).toBeNull();
  });
});

describe("search", () => {
  const zoo = { name: "Alligator", category: "animals zoo" };
  const pictures = [
    zoo,
    { name: "Alien face", category: "masks fun faces" },
    { name: "Red fox", category: "My animals" },
    { name: "Fox red", category: "My animals" },
    { name: "Item 10", category: "x" },
    { name: "item 2", category: "x" },
    { name: "Scuba goggles clear lens", category: "hats masks glasses" },
  ];

  it.each([
    ["gator", zoo, 10], ["alli", zoo, 2], ["ALLIGATOR", zoo, 0], ["rep", zoo, 11], ["swamp gat", zoo, 11], ["crocodile", zoo, 10],
    ["red fo", { name: "Fox red" }, 4], ["fo re", { name: "Red fox" }, 4], ["red fo", { name: "Red fox" }, 2], ["fox", { name: "Red fox" }, 1],
    ["fo", { name: "Red fox" }, 3], ["red_fox", { name: "Red fox" }, 0], ["  Red -- fox ", { name: "Red fox" }, 0],
    ["alien", { name: "Alien face", category: "masks fun faces" }, 1], ["costume", { name: "Alien face", category: "masks fun faces" }, 10],
    ["snorkel", { name: "Scuba goggles clear lens", category: "hats masks glasses" }, 11],
    ["gator", { name: "Alligator", category: "My animals" }, null], ["zzz", zoo, null],
    // A repeated word still makes a query of several words.
    ["cat cat", { name: "Cat" }, 4], ["fox fox", { name: "Red fox" }, 4], ["cat  cat", { name: "Cat" }, 4], ["cat", { name: "Cat" }, 0],
  ])("%s ranks %o at %s", (query, picture, want) => expect(rank_of(picture, query)).toBe(want));

  it("orders by rank, then by name with numbers as numbers whatever the case", () => {
    expect(search_pictures(pictures, "item").map((p) => p.name)).toEqual(["item 2", "Item 10"]);
    expect(search_pictures(pictures, "red").map((p) => p.name)).toEqual(["Fox red", "Red fox"]);
    expect(search_pictures(pictures, "gator")).toEqual([zoo]);
    expect(search_pictures(pictures, "fox fox").map((p) => p.name)).toEqual(["Fox red", "Red fox"]);
  });

  it("finds nothing for separators alone, nor for a very long query", () => {
    for (const q of ["", "   ", "-", "__", " - _ "]) expect(search_pictures(pictures, q)).toEqual([]);
    expect(search_pictures(pictures, "zq ".repeat(3334))).toEqual([]);
    expect(search_pictures(pictures, `gator ${"alligator ".repeat(1000)}`)).toEqual([zoo]);
    expect(search_pictures(pictures, "x".repeat(10_000))).toEqual([]);
  });

  it("searches the whole catalogue: gator finds the alligator first", () => {
    const all = catalogue_folders().flatMap((f) => shown_props(f));
    const found = search_pictures(all, "gator");
    expect(found[0].name).toBe("Alligator");
    expect(search_pictures(all, "heart").length).toBeGreaterThan(10);
  });
});
