import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { errorText } from "../host";
import { plainCatalogue, type CatalogueFolder } from "./catalogue_port";
import { IDBFactory } from "fake-indexeddb";
import { AddStopped, FOLDER_GONE_TEXT, FolderGone, LibraryModel, MOVE_FOLDER_GONE_TEXT, MIGRATED_KEY, PICTURE_GONE_TEXT, MOVED_IDS_KEY, MOVING_KEY, PicturesRefused, VIEW_KEY, markOldPictureMoved, readOldPictureDatabase, readViewState, type Listing, type ModelDeps, type OldRecord } from "./model";
import { WorkInFlight } from "../work";
import { invokeRaw } from "../../../shared/ipc";
import { clean_library_name } from "../../../shared/library_names";
import { LIBRARY_WRITE_FAILURE, data_address_blob, library_address, library_path_of, type Imaging } from "./pictures";
import { PictureFailure, tooBigPicture } from "../../../shared/picture";

// A host that also takes raw-body commands and keeps what was saved.
class Host extends FakeHost {
  saved: { folder: string; name: string; bytes: Blob; since?: string }[] = [];
  /** The library's mark as the program answers it. */
  mark = 1;
  constructor() {
    super();
    this.on("library_mark", () => this.mark);
  }
  failSaves = 0;
  /** The failure a save of the named picture meets, or null. */
  failing: (name: string) => unknown = () => null;
  /** True for a save that never answers, as when the page goes away in the middle of it. */
  held: (name: string) => boolean = () => false;
  invokeRaw<T>(command: string, bytes: Blob | BufferSource, headers: Record<string, string> = {}): Promise<T> {
    this.calls.push({ command, args: headers });
    if (command === "library_save") {
      if (this.failSaves > 0) {
        this.failSaves--;
        return Promise.reject(LIBRARY_WRITE_FAILURE);
      }
      const failure = this.failing(headers["x-name"]);
      if (failure !== null) return Promise.reject(failure);
      if (this.held(headers["x-name"])) return new Promise<T>(() => {});
      this.saved.push({ folder: headers["x-folder"], name: headers["x-name"], bytes: bytes as Blob, ...(headers["x-since"] ? { since: headers["x-since"] } : {}) });
      return Promise.resolve(this.shaped<T>(command, `${headers["x-folder"]}/${headers["x-name"]}`));
    }
    if (command === "pack_import") return Promise.resolve(this.shaped<T>(command, { dir: "Sea", name: "Sea", type: "props", count: 1, replaced: false }));
    return Promise.reject("unknown");
  }
}

// Pictures as "WxH" text; "broken" decodes to nothing. Encoding records the size and type.
const imaging: Imaging = {
  async decode(file) {
    const m = /^(\d+)x(\d+)$/.exec(await file.text());
    return m ? { width: Number(m[1]), height: Number(m[2]), source: {} as CanvasImageSource } : null;
  },
  async encode(_s, w, h, type) {
    return new Blob([`${w}x${h}`], { type });
  },
};
const file = (name: string, text: string, type: string) => new File([text], name, { type });

const FOLDERS: CatalogueFolder[] = [
  { id: "Alphabet", name: "Alphabet", emoji: "🔤", props: [{ id: "official:Alphabet/A.png", name: "A", path: "/props/official/Alphabet/A.png", category: "Alphabet", official: "Alphabet/A.png" }] },
  {
    id: "masks fun faces",
    name: "masks fun faces",
    emoji: "🎭",
    props: [
      { id: "official:masks fun faces/alien.png", name: "Alien face", path: "/props/official/masks%20fun%20faces/alien.png", category: "masks fun faces", official: "masks fun faces/alien.png" },
      { id: "official:masks fun faces/hidden.png", name: "Hidden", path: "/props/official/masks%20fun%20faces/hidden.png", category: "masks fun faces", official: "masks fun faces/hidden.png" },
    ],
  },
  { id: "Other", name: "Other", emoji: "📁", props: [] },
];

/** The listing as the program sends it: every file carries the time it was added. */
const sent = (l: Listing) => {
  const files = (f: Listing["backgrounds"]) => f.map((x) => ({ added: 0, ...x }));
  return { ...l, props: l.props.map((p) => ({ ...p, files: files(p.files) })), backgrounds: files(l.backgrounds) };
};

function setup(listing: Partial<Listing> = {}, stored: Record<string, string> = {}, over: Partial<ModelDeps> = {}) {
  const host = new Host();
  host.on("library_list", () => sent({ root: "C:\\Lib", props: [], backgrounds: [], packs: [], ...listing }));
  const values = new Map(Object.entries(stored));
  const catalogue = { ...plainCatalogue(), catalogue_folders: () => FOLDERS, is_hidden: (p: string) => p.endsWith("hidden.png") };
  const settings = { get: (k: string) => values.get(k), set: (k: string, v: string) => void values.set(k, v) };
  const rules = { isFaceProp: (src: string) => /glasses/i.test(src), faceOffsetOf: (src: string) => (/glasses/i.test(src) ? -0.05 : 0) };
  const records: OldRecord[] = [];
  const lines: string[] = [];
  const model = new LibraryModel({
    host,
    settings,
    catalogue,
    rules,
    imaging,
    oldRecords: async () => records,
    log: (line) => lines.push(line),
    now: () => 1234,
    ...over,
  });
  return { host, model, values, catalogue, records, lines };
}

const keys = (m: LibraryModel) => m.folders.map((f) => f.key);
const folder = (m: LibraryModel, key: string) => m.folders.find((f) => f.key === key)!;

describe("view state", () => {
  it.each([
    [undefined, ["b:Alphabet"]],
    ["not json", ["b:Alphabet"]],
    ['{"open":[]}', []],
    ['{"open":"x","names":{"Alphabet":"ABC"}}', ["b:Alphabet"]],
  ])("%s opens %j", (text, open) => {
    expect(readViewState(text).open).toEqual(open);
  });

  it("keeps only entries of the kinds it reads, so a hand-edited record still builds every folder", async () => {
    const text = JSON.stringify({
      names: { Alphabet: ["ABC"], Other: "More" },
      dirs: { Alphabet: 5 },
      followHead: { Mine: true, Other: "no" },
      files: { "Props/Mine/a.png": "yes", "Props/Mine/b.png": { faceTrack: "on", faceOffsetY: 0.1 } },
      placed: { "official:Alphabet/A.png": 1 },
    });
    expect(readViewState(text)).toEqual({
      names: { Other: "More" },
      dirs: {},
      followHead: { Mine: true },
      files: { "Props/Mine/b.png": { faceOffsetY: 0.1 } },
      placed: {},
      open: ["b:Alphabet"],
    });
    const { model } = setup({ props: [{ dir: "Mine", files: [{ name: "a.png" }, { name: "b.png" }] }] }, { [VIEW_KEY]: text });
    await model.refresh();
    expect(keys(model)).toEqual(["b:Alphabet", "b:masks fun faces", "u:Mine", "b:Other"]);
    expect(folder(model, "b:Other").name).toBe("More");
    expect(folder(model, "u:Mine").sections[0].items.map((i) => [i.name, i.faceTrack, i.faceOffsetY])).toEqual([
      ["a", true, -0.05],
      ["b", true, 0.1],
    ]);
  });

  it("opens one folder at a time and closes all when the open one is toggled", async () => {
    const { model } = setup({ props: [{ dir: "Mine", files: [] }] });
    await model.refresh();
    expect(model.folders.filter((f) => f.open).map((f) => f.key)).toEqual(["b:Alphabet"]);
    model.toggleOpen("u:Mine");
    expect(model.folders.filter((f) => f.open).map((f) => f.key)).toEqual(["u:Mine"]);
    model.toggleOpen("u:Mine");
    expect(model.folders.filter((f) => f.open)).toEqual([]);
  });

  it("adding a pack of props keeps the open folder and opens the pack's", async () => {
    const { model, values } = setup();
    await model.refresh();
    await model.addPack(new Blob(["pack"]));
    expect(JSON.parse(values.get(VIEW_KEY)!).open).toEqual(["b:Alphabet", "p:Sea"]);
  });
});

describe("folders over a listing", () => {
  const listing: Partial<Listing> = {
    props: [
      { dir: "alphabet", files: [{ name: "b.png" }, { name: "a 10.png" }, { name: "a 9.png" }] },
      { dir: "2 Fun", files: [] },
      { dir: "10 More", files: [] },
      { dir: "Party hats", files: [{ name: "cone.png" }] },
    ],
    backgrounds: [{ name: "sky.jpg" }],
    packs: [
      { dir: "Faces", manifest: { name: "Faces", type: "props", items: [{ file: "x.png", folder: "Fun Face Filters" }] } },
      { dir: "Zoo", manifest: { name: "Zoo", type: "props", items: [{ file: "a/lion.png", name: "Lion", frames: ["l1.png", "l2.png"], fps: 12, headScale: 1.5 }, { file: "sun glasses.png" }] } },
      { dir: "Empty", manifest: { name: "Empty", type: "props", items: [] } },
      { dir: "Sky", manifest: { name: "Skies", type: "backgrounds", items: [{ file: "blue.jpg" }, { file: 3 }] } },
      { dir: "Words", manifest: { name: "Words", type: "banners", items: [{ text: "Hello" }, { name: "x" }] } },
    ],
  };

  it("a pack removal the program refuses in part still shows what stands after it", async () => {
    let packs = listing.packs ?? [];
    const { model, host } = setup(listing);
    host.on("library_list", () => sent({ root: "C:\\Lib", props: [], backgrounds: [], ...listing, packs }));
    host.on("library_delete", () => {
      // The bin refused: the pack's own files went, her own files stay in a plain folder.
      packs = packs.filter((p) => p.dir !== "Zoo");
      throw new Error("The Recycle Bin couldn't take the pack, so its own pictures were removed. Your own “Mine” in Packs/Zoo were kept.");
    });
    await model.refresh();
    await expect(model.removePack("Zoo")).rejects.toThrow("were kept");
    expect(keys(model)).not.toContain("p:Zoo");
  });

  it("merges, places and orders every kind of folder", async () => {
    const { model, catalogue } = setup(listing);
    await model.refresh();
    // numbered names first, then by name; the lower-case disk folder joins the built-in one
    expect(keys(model)).toEqual(["u:2 Fun", "u:10 More", "b:Alphabet", "p:Empty", "b:masks fun faces", "b:Other", "u:Party hats", "p:Zoo"]);
    expect(folder(model, "u:2 Fun").name).toBe("Fun");
    const alphabet = folder(model, "b:Alphabet");
    expect(alphabet.sections[0].items.map((i) => i.name)).toEqual(["A", "a 9", "a 10", "b"]);
    expect(alphabet.sections[0].items[1]).toMatchObject({ id: "file:Props/alphabet/a 9.png", rel: "Props/alphabet/a 9.png", faceTrack: false, faceOffsetY: 0 });
    const fun = folder(model, "b:masks fun faces");
    expect(fun.fullName).toBe("Fun Face Filters");
    expect(fun.sections[0].items.map((i) => i.id)).toEqual(["official:masks fun faces/alien.png", "pack:Faces:0"]);
    // a follow-head folder name puts its pictures on the head, with the default offset
    expect(folder(model, "u:Party hats").sections[0].items[0]).toMatchObject({ faceTrack: true, faceOffsetY: -0.05 });
    const zoo = folder(model, "p:Zoo");
    expect(zoo).toMatchObject({ pack: true, dir: "Packs/Zoo", emoji: "📦", count: 2 });
    expect(zoo.sections[0].items.map((i) => [i.name, i.faceTrack, i.faceScale])).toEqual([
      ["Lion", false, 1.5],
      ["sun glasses", true, undefined],
    ]);
    expect([...catalogue.animations.values()][0]).toEqual({ frames: [library_address("Packs/Zoo/l1.png"), library_address("Packs/Zoo/l2.png")], fps: 12 });
    expect(model.backgrounds).toEqual([{ id: "bgfile:sky.jpg", name: "sky", path: library_address("Backgrounds/sky.jpg"), rel: "Backgrounds/sky.jpg" }]);
    expect(model.packBackgrounds).toEqual([{ dir: "Sky", name: "Skies", items: [{ name: "blue", path: library_address("Packs/Sky/blue.jpg") }] }]);
    expect(model.packBanners[0].items).toEqual([{ text: "Hello", name: "Hello" }]);
    expect(model.landingKey).toBe("b:Other");
  });

  it("a catalogue picture says whether it follows the head only when the teacher chose it for its folder", async () => {
    const { model } = setup(listing, { [VIEW_KEY]: JSON.stringify({ followHead: { Alphabet: true } }) });
    await model.refresh();
    // no choice for Fun Face Filters: the picture carries no follow-head value or offset, so the
    // prop rules decide where it is worn
    const alien = folder(model, "b:masks fun faces").sections[0].items.find((i) => i.id === "official:masks fun faces/alien.png")!;
    expect("faceTrack" in alien || "faceOffsetY" in alien).toBe(false);
    expect(folder(model, "b:Alphabet").sections[0].items.find((i) => i.id === "official:Alphabet/A.png")).toMatchObject({ faceTrack: true });
    await model.setFollowHead(folder(model, "b:masks fun faces"), false);
    expect(folder(model, "b:masks fun faces").sections[0].items.find((i) => i.id === "official:masks fun faces/alien.png")).toMatchObject({ faceTrack: false });
  });

  it("a failing listing gives an empty library", async () => {
    const { model, host } = setup(listing);
    await model.refresh();
    host.on("library_list", () => {
      throw "no";
    });
    await model.refresh();
    expect(model.root).toBe("");
    expect(keys(model)).toEqual(["b:Alphabet", "b:masks fun faces", "b:Other"]);
  });

  // The dir is where the first picture dropped into the folder is saved: a name the library takes.
  it.each([
    ["  Week: 1 ", "Week: 1", "Week 1"],
    ["Pets etc.", "Pets etc.", "Pets etc"],
    ["CON", "CON", "CON_"],
    ["Art\tclub", "Art\tclub", "Art club"],
    ["???", "???", "Other"],
  ])("renaming a built-in folder without a disk folder to %j keeps the name and cleans the dir", async (typed, name, dir) => {
    const { model, host } = setup();
    await model.refresh();
    await model.renameFolder(folder(model, "b:Other"), typed);
    expect(host.argsOf("library_rename")).toEqual([]);
    expect(model.viewState.names).toEqual({ Other: name });
    expect(model.viewState.dirs).toEqual({ Other: dir });
    expect(folder(model, "b:Other").fullName).toBe(name);
    await model.addProps(folder(model, "b:Other"), [file("a.png", "10x10", "image/png")]);
    expect(host.saved.map((s) => s.folder)).toEqual([`Props/${dir}`]);
  });

  it("a stored dir the library refuses is read as one it takes, with its follow-head choice; others stay", () => {
    const view = readViewState(
      JSON.stringify({ dirs: { Pets: "Pets etc.", Other: "Week  1", Hats: "CON", Odd: "?." }, followHead: { "Pets etc.": true, CON: false, "CON_": true } }),
    );
    expect(view.dirs).toEqual({ Pets: "Pets etc", Other: "Week  1", Hats: "CON_" });
    expect(view.followHead).toEqual({ "Pets etc.": true, CON: false, "CON_": true, "Pets etc": true });
  });

  it("renaming a teacher's folder on disk carries its settings along, and tells where it went", async () => {
    const moved = vi.fn();
    const { model, host } = setup({ props: [{ dir: "Mine", files: [{ name: "a.png" }] }] }, {
      [VIEW_KEY]: JSON.stringify({ open: ["u:Mine"], files: { "Props/Mine/a.png": { faceTrack: true, faceOffsetY: 0.2 } }, followHead: { Mine: true }, placed: { "official:Alphabet/A.png": "u:Mine" } }),
    }, { moved });
    host.on("library_rename", () => "Props/Ours");
    await model.refresh();
    expect(folder(model, "u:Mine").sections[0].items.map((i) => i.id)).toEqual(["file:Props/Mine/a.png", "official:Alphabet/A.png"]);
    await model.renameFolder(folder(model, "u:Mine"), "Ours");
    expect(host.argsOf("library_rename")).toEqual([{ from: "Props/Mine", name: "Ours" }]);
    expect(model.viewState).toMatchObject({ open: ["u:Ours"], files: { "Props/Ours/a.png": { faceTrack: true, faceOffsetY: 0.2 } }, followHead: { Ours: true }, placed: { "official:Alphabet/A.png": "u:Ours" } });
    expect(moved.mock.calls).toEqual([[{ from: "Props/Mine", to: "Props/Ours" }]]);
  });

  it("holds a reload through a rename and a move until the pictures' settings follow them", async () => {
    const work = new WorkInFlight();
    const { model, host } = setup({ props: [{ dir: "Mine", files: [{ name: "a.png" }] }, { dir: "Yours", files: [] }] }, {
      [VIEW_KEY]: JSON.stringify({ open: ["u:Mine"], files: { "Props/Mine/a.png": { faceTrack: true, faceOffsetY: 0.2 } } }),
    }, { work });
    let answer!: () => void;
    host.on("library_rename", () => new Promise((r) => (answer = () => r("Props/Ours"))));
    await model.refresh();
    const renaming = model.renameFolder(folder(model, "u:Mine"), "Ours");
    expect(work.running()).toEqual(["rename"]);
    await vi.waitFor(() => expect(answer).toBeDefined());
    answer();
    await renaming;
    expect(work.running()).toEqual([]);
    expect(model.viewState.files).toEqual({ "Props/Ours/a.png": { faceTrack: true, faceOffsetY: 0.2 } });

    let answerMove: (() => void) | undefined;
    host.on("library_move", () => new Promise((r) => (answerMove = () => r("Props/Yours/a.png"))));
    const item = { id: "file:Props/Ours/a.png", rel: "Props/Ours/a.png" } as Parameters<typeof model.moveProp>[0];
    const moving = model.moveProp(item, folder(model, "u:Yours"));
    expect(work.running()).toEqual(["move"]);
    await vi.waitFor(() => expect(answerMove).toBeDefined());
    answerMove!();
    await moving;
    expect(work.running()).toEqual([]);
    expect(model.viewState.files).toEqual({ "Props/Yours/a.png": { faceTrack: true, faceOffsetY: 0.2 } });
  });

  it("a failing command leaves the view state alone and reaches the caller", async () => {
    const { model, host, values } = setup({ props: [{ dir: "Mine", files: [] }] });
    host.on("library_rename", () => {
      throw "Windows is still busy with this folder. Try again in a moment.";
    });
    await model.refresh();
    await expect(model.renameFolder(folder(model, "u:Mine"), "Ours")).rejects.toBe("Windows is still busy with this folder. Try again in a moment.");
    expect(values.get(VIEW_KEY)).toBeUndefined();
  });
});

// The program's side of a library: folders on disk as the sets of the files saved into each, and
// its renames and deletes under rising marks. A save with a mark goes where its folder went since,
// through every rename and delete since the mark in turn (names as Windows compares them, a folder
// with all below it), and is refused once the folder was removed; without one it goes where asked.
function libraryOnDisk(host: Host, dirs: string[]) {
  const disk = new Map<string, string[]>(dirs.map((d) => [d, []]));
  const events: { mark: number; from: string; to: string | null }[] = [];
  const mark = () => events.length + 1;
  host.on("library_mark", () => mark());
  const list = () => sent({ root: "R", props: [...disk].map(([dir, names]) => ({ dir, files: names.map((name) => ({ name })) })), backgrounds: [], packs: [] });
  host.on("library_list", list);
  const arrange = (from: string, to: string | null) => {
    if (to !== null) disk.set(to, disk.get(from) ?? []);
    disk.delete(from);
    events.push({ mark: mark(), from, to });
  };
  const rename = (a: { from: string; name: string }) => (arrange(a.from.slice("Props/".length), a.name), `Props/${a.name}`);
  host.on("library_rename", rename);
  host.on("library_delete", (a: { path: string }) => (arrange(a.path.slice("Props/".length), null), null));
  // A prop folder dir asked for by work begun at the mark `since`, where it is now (null: deleted).
  const follow = (since: number | null, asked: string): string | null => {
    let dir: string | null = asked;
    const under = (from: string, d: string) => d.toLowerCase() === from.toLowerCase() || d.toLowerCase().startsWith(`${from.toLowerCase()}/`);
    for (const e of since === null ? [] : events.filter((x) => x.mark >= since)) {
      if (dir !== null && under(e.from, dir)) dir = e.to === null ? null : e.to + dir.slice(e.from.length);
    }
    return dir;
  };
  host.on("library_move", (a: { from: string; folder: string; since?: number; folder_since?: number }) => {
    const [, asked, name] = a.from.split("/");
    const dir = follow(a.since ?? null, asked);
    if (dir === null || !(disk.get(dir) ?? []).includes(name)) throw "that picture is not there any more";
    const to = follow(a.folder_since ?? a.since ?? null, a.folder.slice("Props/".length));
    if (to === null) throw "its folder was removed while it was being saved";
    disk.set(dir, (disk.get(dir) ?? []).filter((n) => n !== name));
    disk.set(to, [...(disk.get(to) ?? []), name]); // the program makes a missing target
    return `Props/${to}/${name}`;
  });
  const save = host.invokeRaw.bind(host);
  host.invokeRaw = <T,>(command: string, bytes: Blob | BufferSource, headers: Record<string, string> = {}) => {
    if (!headers["x-folder"]?.startsWith("Props/")) return save<T>(command, bytes, headers);
    const since = headers["x-since"] === undefined ? null : Number(headers["x-since"]);
    const dir = follow(since, headers["x-folder"].slice("Props/".length));
    if (dir === null) return Promise.reject("its folder was removed while it was being saved");
    disk.set(dir, [...(disk.get(dir) ?? []), headers["x-name"]]);
    return save<T>(command, bytes, { ...headers, "x-folder": `Props/${dir}` });
  };
  return { disk, arrange, rename, mark, list };
}

describe("work on a prop folder in turn", () => {
  // An add of three pictures whose second waits to be shrunk until `go`; the program's folder
  // on disk as a set of the files saved into each folder, renamed and deleted with it.
  function farm() {
    let go: () => void = () => {};
    const gate = new Promise<void>((r) => (go = r));
    const gated: Imaging = {
      ...imaging,
      decode: async (f, longest) => {
        if ((f as File).name === "b.png") await gate;
        return imaging.decode(f, longest);
      },
    };
    const made = setup({}, {}, { imaging: gated });
    const { disk, arrange } = libraryOnDisk(made.host, ["Farm"]);
    const pictures = ["a.png", "b.png", "c.png"].map((n) => file(n, "10x10", "image/png"));
    return { ...made, disk, arrange, pictures, go: () => go() };
  }

  it("a delete asked while pictures are added waits for the add: the folder does not come back", async () => {
    const { model, host, disk, pictures, go } = farm();
    await model.refresh();
    const since = model.folderChanges();
    const adding = model.addProps(folder(model, "u:Farm"), pictures);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    const deleting = model.deleteFolder(folder(model, "u:Farm"));
    await new Promise((r) => setTimeout(r, 0));
    expect(host.argsOf("library_delete")).toEqual([]);
    go();
    expect(await adding).toEqual(["Props/Farm/a.png", "Props/Farm/b.png", "Props/Farm/c.png"]);
    await deleting;
    expect(model.folderNow("Farm", since)).toBeNull();
    expect([...disk.keys()]).toEqual([]);
    expect(model.folders.some((f) => f.key === "u:Farm")).toBe(false);
  });

  it("a folder removed by another window mid-add: the pictures saved before went with it, none is put on, and the files after are told", async () => {
    const { model, host, disk, arrange, pictures, go } = farm();
    await model.refresh();
    const used: string[][] = [];
    const adding = model.addProps(folder(model, "u:Farm"), [...pictures, file("d.png", "10x10", "image/png")], (saved) => void used.push(saved)).catch((e: unknown) => e);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    arrange("Farm", null);
    go();
    const stopped = await adding;
    expect(stopped).toBeInstanceOf(FolderGone);
    expect((stopped as FolderGone).saved).toEqual([]);
    expect((stopped as FolderGone).message).toBe(`${FOLDER_GONE_TEXT} 2 files were not tried.`);
    expect(used).toEqual([[]]);
    expect(disk.size).toBe(0);
    expect(model.folders.some((f) => f.key === "u:Farm")).toBe(false);
  });

  it("a rename asked while pictures are added waits for the add: every picture ends in the renamed folder", async () => {
    const { model, host, disk, pictures, go } = farm();
    await model.refresh();
    const farmFolder = folder(model, "u:Farm");
    const since = model.folderChanges();
    const adding = model.addProps(farmFolder, pictures);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    const renaming = model.renameFolder(farmFolder, "Farm animals");
    go();
    await Promise.all([adding, renaming]);
    expect(Object.fromEntries(disk)).toEqual({ "Farm animals": ["a.png", "b.png", "c.png"] });
    expect(model.folders.filter((f) => !f.builtIn).map((f) => f.key)).toEqual(["u:Farm animals"]);
    // the add's answer names the folder as it was, and the page tells where its pictures are now
    expect(await adding).toEqual(["Props/Farm/a.png", "Props/Farm/b.png", "Props/Farm/c.png"]);
    expect(model.folderNow("Farm", since)).toBe("Farm animals");
    expect(model.folderNow("Farm", model.folderChanges())).toBe("Farm");
  });

  it("an add asked after a rename of its folder saves where the folder is then; after a delete it saves nothing", async () => {
    const { model, disk, pictures, go } = farm();
    await model.refresh();
    const stale = folder(model, "u:Farm");
    const renaming = model.renameFolder(stale, "Barn");
    const adding = model.addProps(stale, pictures);
    go();
    await renaming;
    expect(await adding).toEqual(["Props/Barn/a.png", "Props/Barn/b.png", "Props/Barn/c.png"]);
    const barn = folder(model, "u:Barn");
    const deleting = model.deleteFolder(barn);
    const late = model.addProps(barn, pictures).catch((e) => e);
    await deleting;
    const stopped = await late;
    expect(stopped).toBeInstanceOf(AddStopped);
    expect(stopped.message).toBe(FOLDER_GONE_TEXT);
    expect(stopped.saved).toEqual([]);
    expect([...disk.keys()]).toEqual([]);
  });

  it("pictures put on the picture by the add are named where they are: a rename waits for that too", async () => {
    const { model, disk, pictures, go } = farm();
    await model.refresh();
    const farmFolder = folder(model, "u:Farm");
    const used: string[][] = [];
    const adding = model.addProps(farmFolder, pictures, async (saved) => {
      used.push(saved.filter((rel) => (disk.get(rel.split("/")[1]) ?? []).includes(rel.split("/")[2])));
    });
    const renaming = model.renameFolder(farmFolder, "Barn");
    go();
    await Promise.all([adding, renaming]);
    expect(used).toEqual([["Props/Farm/a.png", "Props/Farm/b.png", "Props/Farm/c.png"]]);
  });

  // A move and a picture delete asked while an add into Farm runs, behind a delete or rename of Farm.
  function farmWithPictures() {
    const made = farm();
    made.disk.set("Farm", ["cow.png"]);
    made.disk.set("Field", ["hen.png"]);
    made.host.on("library_delete", (a: { path: string }) => {
      const [, dir, name] = a.path.split("/");
      if (name === undefined) made.disk.delete(dir);
      else if (!(made.disk.get(dir) ?? []).includes(name)) throw "that picture is not there any more";
      else made.disk.set(dir, made.disk.get(dir)!.filter((n) => n !== name));
      return null;
    });
    return made;
  }
  const item = (rel: string) => ({ id: `file:${rel}`, rel }) as Parameters<LibraryModel["moveProp"]>[0];

  it("a move into a folder deleted while the move waited is refused and does not bring the folder back", async () => {
    const { model, host, disk, pictures, go } = farmWithPictures();
    await model.refresh();
    const farmFolder = folder(model, "u:Farm");
    const adding = model.addProps(farmFolder, pictures);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    const deleting = model.deleteFolder(farmFolder);
    const moving = model.moveProp(item("Props/Field/hen.png"), farmFolder).catch((e) => e);
    go();
    await Promise.all([adding, deleting]);
    expect((await moving).message).toBe(MOVE_FOLDER_GONE_TEXT);
    expect(Object.fromEntries(disk)).toEqual({ Field: ["hen.png"] });
  });

  it("a move into or out of a folder renamed while the move waited goes where the folder is then", async () => {
    const { model, host, disk, pictures, go } = farmWithPictures();
    await model.refresh();
    const farmFolder = folder(model, "u:Farm");
    const fieldFolder = folder(model, "u:Field");
    const adding = model.addProps(farmFolder, pictures);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    const renaming = model.renameFolder(farmFolder, "Barn");
    const into = model.moveProp(item("Props/Field/hen.png"), farmFolder);
    const outOf = model.moveProp(item("Props/Farm/cow.png"), fieldFolder);
    const removing = model.deleteFile("Props/Farm/a.png");
    go();
    await Promise.all([adding, renaming, into, outOf, removing]);
    expect(Object.fromEntries(disk)).toEqual({ Barn: ["b.png", "c.png", "hen.png"], Field: ["cow.png"] });
    expect(host.argsOf("library_delete")).toEqual([{ path: "Props/Barn/a.png" }]);
  });

  it("a second rename or a delete asked while a rename waits changes the keys the folder has by then", async () => {
    for (const last of ["rename", "delete"]) {
      const { model, host, pictures, go } = farmWithPictures();
      await model.refresh();
      const farmFolder = folder(model, "u:Farm");
      await model.moveProp({ id: "official:Alphabet/A.png", name: "A" } as Parameters<LibraryModel["moveProp"]>[0], farmFolder);
      model.toggleOpen("u:Farm");
      const adding = model.addProps(farmFolder, pictures);
      await vi.waitFor(() => expect(host.saved).toHaveLength(1));
      const first = model.renameFolder(farmFolder, "Barn");
      const second = last === "rename" ? model.renameFolder(farmFolder, "Stable") : model.deleteFolder(farmFolder);
      go();
      await Promise.all([adding, first, second]);
      if (last === "rename") {
        expect(model.viewState.open).toEqual(["u:Stable"]);
        expect(model.viewState.placed).toEqual({ "official:Alphabet/A.png": "u:Stable" });
      } else {
        expect(host.argsOf("library_delete")).toEqual([{ path: "Props/Barn" }]);
        expect(model.viewState.placed).toEqual({});
      }
    }
  });
});

describe("work into a folder is tied to the folder clicked, at the click", () => {
  function program(dirs = ["Farm", "Other"]) {
    const made = setup();
    const { disk, arrange, rename, mark, list } = libraryOnDisk(made.host, dirs);
    const pictures = ["a.png", "b.png"].map((n) => file(n, "10x10", "image/png"));
    return { ...made, disk, arrange, rename, mark, list, pictures };
  }

  // Between the click and the files picked (a file chooser left open), the folder is renamed or
  // deleted, by this page or by another window only the program hears of.
  it.each([
    ["renamed here", (m: LibraryModel) => m.renameFolder(folder(m, "u:Farm"), "Barn"), { Barn: ["a.png", "b.png"], Other: [] }],
    ["deleted here", (m: LibraryModel) => m.deleteFolder(folder(m, "u:Farm")), { Other: [] }],
    ["renamed by another window", (_m: LibraryModel, arrange: (f: string, t: string | null) => void) => arrange("Farm", "Barn"), { Barn: ["a.png", "b.png"], Other: [] }],
    ["deleted by another window", (_m: LibraryModel, arrange: (f: string, t: string | null) => void) => arrange("Farm", null), { Other: [] }],
  ])("%s: the pictures go where the folder is now, or nowhere, and it is never made again", async (_how, change, after) => {
    const { model, host, disk, arrange, pictures } = program();
    await model.refresh();
    const click = model.folderClick(folder(model, "u:Farm"));
    await click.mark;
    await change(model, arrange);
    const saved = await model.addProps(click, pictures).catch((e: unknown) => e);
    expect(Object.fromEntries(disk)).toEqual(after);
    if ("Barn" in after) {
      expect(saved).toEqual(["Props/Barn/a.png", "Props/Barn/b.png"]);
      expect(host.saved.map((x) => x.since)).toEqual(["1", "1"]); // the mark of the click
    } else {
      expect(saved).toBeInstanceOf(FolderGone);
      expect((saved as FolderGone).message).toBe(FOLDER_GONE_TEXT);
      expect((saved as FolderGone).saved).toEqual([]);
    }
  });

  // The folder is asked for as it was at the click, so that the program follows each change once:
  // a change to the name it took after (Barn renamed away, then Farm renamed Barn) is not its own.
  type Step = (m: LibraryModel, arrange: (f: string, t: string | null) => void) => Promise<unknown> | void;
  const here =
    (from: string, to: string | null): Step =>
    (m) =>
      to === null ? m.deleteFolder(folder(m, `u:${from}`)) : m.renameFolder(folder(m, `u:${from}`), to);
  const elsewhere =
    (from: string, to: string | null): Step =>
    (_m, arrange) =>
      arrange(from, to);
  it.each([
    ["Barn renamed Shed, then Farm renamed Barn, here", [here("Barn", "Shed"), here("Farm", "Barn")], { Barn: ["a.png", "b.png"], Shed: [], Other: [] }],
    ["Barn deleted, then Farm renamed Barn, here", [here("Barn", null), here("Farm", "Barn")], { Barn: ["a.png", "b.png"], Other: [] }],
    ["Barn renamed Shed, then Farm renamed Barn, elsewhere", [elsewhere("Barn", "Shed"), elsewhere("Farm", "Barn")], { Barn: ["a.png", "b.png"], Shed: [], Other: [] }],
    ["Barn deleted, then Farm renamed Barn, elsewhere", [elsewhere("Barn", null), elsewhere("Farm", "Barn")], { Barn: ["a.png", "b.png"], Other: [] }],
    ["Barn renamed Shed here, then Farm renamed barn elsewhere", [here("Barn", "Shed"), elsewhere("Farm", "barn")], { barn: ["a.png", "b.png"], Shed: [], Other: [] }],
    ["Farm renamed Hay, then Hay renamed Shed, here", [here("Farm", "Hay"), here("Hay", "Shed")], { Shed: ["a.png", "b.png"], Barn: [], Other: [] }],
    ["Farm renamed Hay here, then Hay renamed Shed elsewhere", [here("Farm", "Hay"), elsewhere("Hay", "Shed")], { Shed: ["a.png", "b.png"], Barn: [], Other: [] }],
    ["Farm renamed Hay here, then Hay deleted elsewhere", [here("Farm", "Hay"), elsewhere("Hay", null)], { Barn: [], Other: [] }],
  ])("%s: each change is followed once", async (_how, steps, after) => {
    const { model, disk, arrange, pictures } = program(["Farm", "Barn", "Other"]);
    await model.refresh();
    const click = model.folderClick(folder(model, "u:Farm"));
    await click.mark;
    for (const step of steps) await step(model, arrange);
    const noted: { paths: string[]; since: number }[] = [];
    const saved = await model.addProps(click, pictures, (paths) => void noted.push({ paths, since: model.folderChanges() })).catch((e: unknown) => e);
    expect(Object.fromEntries(disk)).toEqual(after);
    const into = Object.entries(after).find(([, names]) => names.length > 0)?.[0];
    if (into) {
      expect(saved).toEqual([`Props/${into}/a.png`, `Props/${into}/b.png`]);
      // where they were saved is where the folder is: nothing of this page's is followed again
      expect(model.folderNow(into, noted[0].since)).toBe(into);
    } else {
      expect(saved).toBeInstanceOf(FolderGone);
    }
  });

  it("a rename sent but not answered at the click: the mark is read after its answer, and the folder is followed once", async () => {
    const { model, host, disk, rename, pictures } = program(["Farm", "Other"]);
    await model.refresh();
    let answer!: () => void;
    host.on("library_rename", (a: { from: string; name: string }) => {
      const done = rename(a); // done on disk already, the answer still on its way
      return new Promise((r) => (answer = () => r(done)));
    });
    const renaming = model.renameFolder(folder(model, "u:Farm"), "Barn");
    await vi.waitFor(() => expect(answer).toBeDefined());
    const click = model.folderClick(folder(model, "u:Farm"));
    answer();
    await renaming;
    expect(await model.addProps(click, pictures)).toEqual(["Props/Barn/a.png", "Props/Barn/b.png"]);
    expect(Object.fromEntries(disk)).toEqual({ Barn: ["a.png", "b.png"], Other: [] });
  });

  // The "+" of Farm clicked while "Barn renamed Shed" (or "Barn deleted") and then "Farm renamed
  // Barn" are asked: the program does them in the order it gets them, and their answers (and the
  // listings of the refreshes after them) may reach the page in either order. The pictures go
  // where Farm went, and the page says so.
  it.each([
    ["Barn renamed Shed", ["Barn", "Shed"], { Barn: ["a.png", "b.png"], Shed: [], Other: [] }],
    ["Barn deleted", ["Barn", null], { Barn: ["a.png", "b.png"], Other: [] }],
  ] as const)("%s, then Farm renamed Barn, unanswered at the click: the pictures go where Farm went, whichever answer comes first", async (_how, [from, to], after) => {
    for (const newestFirst of [false, true]) {
      const { model, host, disk, arrange, pictures } = program(["Farm", "Barn", "Other"]);
      await model.refresh();
      // done on disk when asked; the answers wait in `unanswered`
      const unanswered: (() => void)[] = [];
      const held = (answer: unknown) => new Promise((r) => unanswered.push(() => r(answer)));
      host.on("library_rename", (a: { from: string; name: string }) => (arrange(a.from.slice("Props/".length), a.name), held(`Props/${a.name}`)));
      host.on("library_delete", (a: { path: string }) => (arrange(a.path.slice("Props/".length), null), held(null)));
      const first = to === null ? model.deleteFolder(folder(model, `u:${from}`)) : model.renameFolder(folder(model, `u:${from}`), to);
      await vi.waitFor(() => expect(unanswered).toHaveLength(1));
      const second = model.renameFolder(folder(model, "u:Farm"), "Barn");
      await new Promise((r) => setTimeout(r, 0)); // the second on its way too, where the page sends it at once
      const click = model.folderClick(folder(model, "u:Farm"));
      let done = false;
      const both = Promise.all([first, second]).finally(() => (done = true));
      while (!done) {
        await new Promise((r) => setTimeout(r, 0));
        (newestFirst ? unanswered.pop() : unanswered.shift())?.();
      }
      await both;
      const noted: number[] = [];
      const saved = await model.addProps(click, pictures, () => void noted.push(model.folderChanges()));
      expect(saved).toEqual(["Props/Barn/a.png", "Props/Barn/b.png"]);
      expect(Object.fromEntries(disk)).toEqual(after);
      // the note after the add names the folder the pictures are in
      expect(model.folderNow("Barn", noted[0])).toBe("Barn");
    }
  });

  // The rename is answered, the listing after it not yet: the page still shows Farm and its
  // pictures, and work asked on them then is on the folder renamed Barn.
  it.each([
    ["the + of the folder", "add"],
    ["the delete of a picture in it", "delete"],
    ["follow-head turned on for it", "follow"],
  ] as const)("%s, asked as an older listing shows it after its rename here was answered, goes where it went", async (_how, work) => {
    const { model, host, disk, rename, list, pictures } = program(["Farm", "Other"]);
    disk.set("Farm", ["hen.png"]);
    await model.refresh();
    let answer: (() => void) | null = null;
    host.on("library_rename", (a: { from: string; name: string }) => {
      // the listing asked after the rename is held; those after it answer at once
      host.on("library_list", () => {
        host.on("library_list", list);
        return new Promise((r) => (answer = () => r(list())));
      });
      return rename(a);
    });
    host.on("library_delete", (a: { path: string }) => {
      const [, dir, name] = a.path.split("/");
      disk.set(dir, disk.get(dir)!.filter((n) => n !== name));
      return null;
    });
    const renaming = model.renameFolder(folder(model, "u:Farm"), "Barn");
    await vi.waitFor(() => expect(answer).not.toBeNull());
    const shown = folder(model, "u:Farm");
    if (work === "add") {
      const click = model.folderClick(shown);
      answer!();
      await renaming;
      expect(await model.addProps(click, pictures)).toEqual(["Props/Barn/a.png", "Props/Barn/b.png"]);
      expect(Object.fromEntries(disk)).toEqual({ Barn: ["hen.png", "a.png", "b.png"], Other: [] });
    } else if (work === "delete") {
      const deleting = model.deleteFile(shown.sections[0].items[0].rel!);
      answer!();
      await Promise.all([renaming, deleting]);
      expect(Object.fromEntries(disk)).toEqual({ Barn: [], Other: [] });
    } else {
      model.setFollowHead(shown, true);
      answer!();
      await renaming;
      expect(folder(model, "u:Barn").followHead).toBe(true);
    }
  });

  it("a folder not on disk at the click is followed by the page, which alone knows its renames", async () => {
    const { model, host, disk, pictures } = program(["Farm"]);
    await model.refresh();
    const click = model.folderClick(null); // the landing folder, not made yet
    await model.renameFolder(folder(model, "b:Other"), "Misc");
    expect(await model.addProps(click, pictures)).toEqual(["Props/Misc/a.png", "Props/Misc/b.png"]);
    expect(host.saved.map((x) => x.since)).toEqual(["1", "1"]);
    expect([...disk.keys()].sort()).toEqual(["Farm", "Misc"]);
  });

  it("a folder chosen follows its renames here and is gone after its delete", async () => {
    const { model } = program();
    await model.refresh();
    const chosen = model.folderAt(folder(model, "u:Farm"));
    await model.renameFolder(folder(model, "u:Farm"), "Barn");
    expect(model.folderOf(chosen)?.key).toBe("u:Barn");
    const again = model.folderAt(folder(model, "u:Barn"));
    await model.deleteFolder(folder(model, "u:Barn"));
    expect(model.folderOf(chosen)).toBeNull();
    expect(model.folderOf(again)).toBeNull();
  });

  it("a picture chosen for a move is found in its folder renamed before the folder to move it to was picked", async () => {
    const { model, disk, pictures } = program();
    await model.refresh();
    await model.addProps(folder(model, "u:Farm"), pictures.slice(0, 1));
    const item = folder(model, "u:Farm").sections[0].items[0];
    const chosen = model.folderAt(folder(model, "u:Farm"));
    await model.renameFolder(folder(model, "u:Farm"), "Barn");
    await model.moveProp(item, folder(model, "b:Other"), chosen);
    expect(Object.fromEntries(disk)).toEqual({ Barn: [], Other: ["a.png"] });
  });

  // "Move to another folder" clicked, then another window renames or deletes the picture's own
  // folder before the folder to move into is picked, or the folder picked just after the pick:
  // each folder is followed from the mark of its own click, and a deleted one is never made again.
  it.each([
    ["the picture's folder renamed before the pick", ["Field", "Meadow"], false, { Farm: ["hen.png"], Meadow: [], Other: [] }, null],
    ["the picture's folder deleted before the pick", ["Field", null], false, { Farm: [], Other: [] }, PICTURE_GONE_TEXT],
    ["the target renamed after the pick", ["Farm", "Barn"], true, { Barn: ["hen.png"], Field: [], Other: [] }, null],
    ["the target deleted after the pick", ["Farm", null], true, { Field: ["hen.png"], Other: [] }, MOVE_FOLDER_GONE_TEXT],
  ] as const)("a move after %s by another window follows it from its click's mark", async (_how, [from, to], afterPick, after, refused) => {
    const { model, host, disk, arrange, mark } = program(["Farm", "Field", "Other"]);
    disk.set("Field", ["hen.png"]);
    await model.refresh();
    const hen = folder(model, "u:Field").sections[0].items[0];
    const click = model.folderClick(folder(model, "u:Field"));
    await click.mark;
    if (afterPick) {
      // the mark of the pick is read, then the other window's change lands
      host.on("library_mark", () => {
        const picked = mark();
        arrange(from, to);
        return picked;
      });
    } else {
      arrange(from, to);
    }
    const moved = await model.moveProp(hen, folder(model, "u:Farm"), click).then(
      () => null,
      (e: unknown) => errorText(e),
    );
    expect(moved).toBe(refused);
    expect(Object.fromEntries(disk)).toEqual(after);
    if (refused !== PICTURE_GONE_TEXT) expect(host.argsOf("library_move")).toEqual([{ from: "Props/Field/hen.png", folder: "Props/Farm", since: 1, folder_since: afterPick ? 1 : 2 }]);
  });

  // The folder is picked from the names shown at the pick: renames and deletes made between the
  // click on "Move to another folder" and the pick, here or by another window and shown by a
  // refresh, are behind the name she picks and are not followed again.
  const swaps: [string, [string, string | null][], Record<string, string[]>][] = [
    ["Barn deleted, then Farm renamed Barn", [["Barn", null], ["Farm", "Barn"]], { Barn: ["pig.png", "hen.png"], Field: [] }],
    ["Barn renamed Old, then Farm renamed Barn", [["Barn", "Old"], ["Farm", "Barn"]], { Barn: ["pig.png", "hen.png"], Old: ["cow.png"], Field: [] }],
  ];
  it.each(swaps.flatMap(([how, changes, after]) => [true, false].map((here) => [`${how}, ${here ? "here" : "by another window"}`, changes, here, after] as const)))(
    "%s before the pick: the picture goes to the folder picked",
    async (_how, changes, here, after) => {
      const { model, disk, arrange } = program(["Farm", "Barn", "Field"]);
      disk.set("Farm", ["pig.png"]);
      disk.set("Barn", ["cow.png"]);
      disk.set("Field", ["hen.png"]);
      await model.refresh();
      const hen = folder(model, "u:Field").sections[0].items[0];
      const click = model.folderClick(folder(model, "u:Field"));
      await click.mark;
      for (const [from, to] of changes) {
        if (!here) arrange(from, to);
        else if (to === null) await model.deleteFolder(folder(model, `u:${from}`));
        else await model.renameFolder(folder(model, `u:${from}`), to);
      }
      await model.refresh(); // the page shows them: a focus refresh, or its own
      await model.moveProp(hen, folder(model, "u:Barn"), click);
      expect(Object.fromEntries(disk)).toEqual(after);
    },
  );

  it("a background sends the mark of its click", async () => {
    const { model, host, arrange } = program();
    const click = model.libraryClick();
    await click.mark;
    arrange("Other", "Misc"); // the mark moves on
    await model.addBackground(file("sea.png", "10x10", "image/png"), click);
    expect(host.saved.map((x) => [x.folder, x.since])).toEqual([["Backgrounds", "1"]]);
  });

  it("without a mark (a program that gives none) a save goes where the page followed the folder", async () => {
    const { model, host, disk, pictures } = program();
    host.on("library_mark", () => {
      throw "unknown command";
    });
    await model.refresh();
    const click = model.folderClick(folder(model, "u:Farm"));
    await model.renameFolder(folder(model, "u:Farm"), "Barn");
    expect(await model.addProps(click, pictures)).toEqual(["Props/Barn/a.png", "Props/Barn/b.png"]);
    expect(host.saved.map((x) => x.since)).toEqual([undefined, undefined]);
    expect([...disk.keys()].sort()).toEqual(["Barn", "Other"]);
  });
});

describe("listings that answer out of order", () => {
  it("an answer that comes after a newer one never replaces it, and every caller resumes with the newest", async () => {
    const { model, host } = setup();
    const answers: ((l: unknown) => void)[] = [];
    host.on("library_list", () => new Promise((r) => answers.push(r)));
    const listing = (dir: string) => sent({ root: "R", props: [{ dir, files: [] }], backgrounds: [], packs: [] });
    const dirs = () => model.folders.filter((f) => f.key.startsWith("u:")).map((f) => f.key);

    // asked at a rename's start (still Farm), then after it (Barn): Barn answers first
    const older = model.refresh();
    const newer = model.refresh();
    let olderDone = false;
    void older.then(() => (olderDone = true));
    answers[1](listing("Barn"));
    await newer;
    answers[0](listing("Farm"));
    await older;
    expect(dirs()).toEqual(["u:Barn"]);

    // in order: the older one is not shown over the newer either, and its caller waits for the newer
    const first = model.refresh();
    const second = model.refresh();
    olderDone = false;
    void first.then(() => (olderDone = true));
    answers[2](listing("Farm"));
    await new Promise((r) => setTimeout(r, 0));
    expect(olderDone).toBe(false);
    expect(dirs()).toEqual(["u:Barn"]);
    answers[3](listing("Stable"));
    await Promise.all([first, second]);
    expect(dirs()).toEqual(["u:Stable"]);
  });
});

describe("the move-in of old pictures", () => {
  it("runs in the turn of My Props: a rename of it asked meanwhile waits, and the pictures' settings follow", async () => {
    const { model, host, records, values } = setup({ props: [{ dir: "My Props", files: [] }] });
    await model.refresh();
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let saving = false;
    const save = host.invokeRaw.bind(host);
    host.invokeRaw = async <T,>(command: string, bytes: Blob | BufferSource, headers: Record<string, string> = {}) => {
      saving = true;
      await gate;
      return save<T>(command, bytes, headers);
    };
    host.on("library_rename", (a: { name: string }) => `Props/${a.name}`);
    records.push({ id: "1", name: "glasses", folder: "MyProps", dataUrl: "data:image/png;base64,MTB4MTA=", faceTrack: true, faceOffsetY: 0.2 });
    const moving = model.migrate();
    await vi.waitFor(() => expect(saving).toBe(true));
    const renaming = model.renameFolder(folder(model, "u:My Props"), "Old props");
    await new Promise((r) => setTimeout(r, 0));
    expect(host.argsOf("library_rename")).toEqual([]);
    release();
    await Promise.all([moving, renaming]);
    expect(host.argsOf("library_rename")).toEqual([{ from: "Props/My Props", name: "Old props" }]);
    expect(JSON.parse(values.get(VIEW_KEY)!).files).toEqual({ "Props/Old props/glasses.png": { faceTrack: true, faceOffsetY: 0.2 } });
  });
});

describe("folders named like the members every object has", () => {
  const NAMES = ["toString", "constructor", "valueOf", "hasOwnProperty", "__proto__"];

  it("are listed, refreshed, closed, renamed and made like any other folder", async () => {
    const { model, host, values, lines } = setup({ props: NAMES.map((dir) => ({ dir, files: [{ name: `${dir}.png` }] })) });
    await model.refresh();
    for (const dir of NAMES) {
      expect(folder(model, `u:${dir}`)).toMatchObject({ name: dir, fullName: dir, followHead: false, count: 1 });
      expect(folder(model, `u:${dir}`).sections[0].items[0]).toMatchObject({ name: dir, faceTrack: false, faceOffsetY: 0 });
    }
    model.closeAllFolders();
    await model.refresh();
    model.setFollowHead(folder(model, "u:constructor"), true);
    expect(folder(model, "u:constructor").followHead).toBe(true);
    expect(folder(model, "u:toString").followHead).toBe(false);
    host.on("library_rename", () => "Props/valueOf");
    await model.renameFolder(folder(model, "u:constructor"), "valueOf");
    expect(model.viewState.followHead).toEqual({ valueOf: true });
    host.on("library_mkdir", (a: Record<string, unknown> | undefined) => a?.folder);
    expect(await model.createFolder("hasOwnProperty")).toBe("hasOwnProperty");
    expect(lines).toEqual([]);
    // the stored view reads back with those names as plain entries
    expect(readViewState(values.get(VIEW_KEY)).followHead).toEqual({ valueOf: true });
  });

  it("a stored view keyed by such names is read as entries and changes nothing else", async () => {
    const text = '{"followHead":{"__proto__":true,"toString":false},"names":{"__proto__":"x"},"dirs":{"constructor":"y"},"files":{"__proto__":{"faceTrack":true}},"placed":{"toString":"u:Mine"}}';
    const view = readViewState(text);
    expect(Object.getPrototypeOf(view.files)).toBe(Object.prototype);
    expect(Object.keys(view.files)).toEqual(["__proto__"]);
    const { model } = setup({ props: [{ dir: "__proto__", files: [] }, { dir: "Mine", files: [] }] }, { [VIEW_KEY]: text });
    await model.refresh();
    expect(folder(model, "u:__proto__").followHead).toBe(true);
    expect(folder(model, "u:Mine").followHead).toBe(false);
    expect(folder(model, "b:Other").fullName).toBe("Other");
  });

  it("a listing the folders cannot be made of keeps the last folders and is logged", async () => {
    const lines: string[] = [];
    const host = new Host();
    let bad = false;
    host.on("library_list", () => sent({ root: "R", props: [{ dir: "Mine", files: [] }], backgrounds: [], packs: [] }));
    const model = new LibraryModel({
      host,
      settings: { get: () => undefined, set: () => {} },
      catalogue: {
        ...plainCatalogue(),
        folder_label: (name) => {
          if (bad) throw new TypeError("e.trim is not a function");
          return { num: null, label: name };
        },
      },
      rules: { isFaceProp: () => false, faceOffsetOf: () => 0 },
      log: (l) => lines.push(l),
    });
    await model.refresh();
    const shown = model.snapshot;
    bad = true;
    await model.refresh();
    model.closeAllFolders();
    expect(model.snapshot).toBe(shown);
    expect(lines).toHaveLength(2);
    expect(lines[0]).toBe("library: the folders could not be made of the listing: e.trim is not a function");
  });

  it.each([
    ["Math/Science", "Props/Math Science"],
    ["a\\b", "Props/a b"],
    ["  Week: 1 ", "Props/Week 1"],
    ["Pets etc.", "Props/Pets etc"],
    // nothing left of the name: the library's own name for an empty one, never "Props/" alone
    ["//", "Props/Untitled"],
    ['<>:"|?*\\', "Props/Untitled"],
  ])("a new folder typed %j is made as one folder", async (typed, made) => {
    const { model, host } = setup();
    host.on("library_mkdir", (a: Record<string, unknown> | undefined) => a?.folder);
    await model.createFolder(typed);
    expect(host.argsOf("library_mkdir")).toEqual([{ folder: made }]);
  });
});

describe("adding pictures", () => {
  it.each([
    ["a 3000x2000 JPEG prop becomes a 1024x683 PNG", "photo.jpg", "3000x2000", "image/jpeg", "Props/Other", "photo.png", "1024x683", "image/png"],
    ["a 300x300 PNG prop is stored as it came", "small.png", "300x300", "image/png", "Props/Other", "small.png", "300x300", "image/png"],
  ])("%s", async (_n, name, size, type, folderPath, savedName, savedSize, savedType) => {
    const { model, host } = setup();
    await model.refresh();
    expect(await model.addProps(null, [file(name, size, type)])).toEqual([`${folderPath}/${savedName}`]);
    expect(host.saved[0]).toMatchObject({ folder: folderPath, name: savedName });
    expect(host.saved[0].bytes.type).toBe(savedType);
    expect(await host.saved[0].bytes.text()).toBe(savedSize);
  });

  it("counts an import of several pictures as work in flight from the first picture to the last, shrinking between saves included", async () => {
    const work = new WorkInFlight();
    let decodeSecond: () => void = () => {};
    const gated: Imaging = {
      ...imaging,
      decode: async (f, longest) => {
        if ((f as File).name === "b.png") await new Promise<void>((r) => (decodeSecond = r));
        return imaging.decode(f, longest);
      },
    };
    const { model, host } = setup({}, {}, { work, imaging: gated });
    const adding = model.addProps(null, [file("a.png", "10x10", "image/png"), file("b.png", "10x10", "image/png")]);
    await vi.waitFor(() => expect(host.saved).toHaveLength(1));
    expect(work.running()).toEqual(["picture import"]);
    decodeSecond();
    await adding;
    expect(work.running()).toEqual([]);
  });

  it("a 4000x3000 photo as a background becomes a 1920x1440 JPEG", async () => {
    const { model, host } = setup();
    const address = await model.addBackground(file("beach.webp", "4000x3000", "image/webp"));
    expect(host.saved[0]).toMatchObject({ folder: "Backgrounds", name: "beach.jpg" });
    expect(await host.saved[0].bytes.text()).toBe("1920x1440");
    expect(library_path_of(address)).toBe("Backgrounds/beach.jpg");
  });

  it("tells when none of the files given is a picture, and saves nothing", async () => {
    const { model, host } = setup();
    await model.refresh();
    for (const [files, text] of [
      [[file("notes.txt", "x", "text/plain")], "“notes.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture."],
      [[file("a.txt", "x", "text/plain"), file("b.pdf", "x", "application/pdf")], "2 of those files are not pictures we can use. Please use PNG, JPG or WebP pictures."],
    ] as const) {
      const refused = await model.addProps(null, [...files]).catch((e) => e);
      expect(refused).toBeInstanceOf(PicturesRefused);
      expect(refused.message).toBe(text);
      expect(refused.saved).toEqual([]);
    }
    expect(host.saved).toEqual([]);
  });

  it("refuses a picture that cannot be decoded and saves nothing of it", async () => {
    const { model, host } = setup();
    await expect(model.addBackground(file("notes.png", "broken", "image/png"))).rejects.toThrow("“notes.png” is not a picture we can use. Please use a PNG, JPG or WebP picture.");
    const refused = await model.addProps(null, [file("a.png", "broken", "image/png"), file("b.jpg", "10x10", "image/jpeg"), file("c.txt", "x", "text/plain")]).catch((e) => e);
    expect(refused).toBeInstanceOf(PicturesRefused);
    // what was added is told, and the file that is no picture at all as well
    expect(refused.message).toBe(
      "1 picture added. 2 left out. “c.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture. “a.png” is not a picture we can use. Please use a PNG, JPG or WebP picture.",
    );
    expect(refused.saved).toEqual(["Props/Other/b.png"]);
    expect(host.saved.map((s) => s.name)).toEqual(["b.png"]);
  });

  it("says what an add saved and each file it left out or did not try, with the library's own words", async () => {
    const tooLong = tooBigPicture(20000, 4);
    const wideImaging: Imaging = {
      decode: async (f) => {
        if ((f as File).name.startsWith("wide")) throw new PictureFailure("too big", tooLong);
        return imaging.decode(f, 1024);
      },
      encode: imaging.encode,
    };
    const cases: [string, File[], (h: Host) => void, string, string[]][] = [
      [
        "one good picture and two too long to decode",
        [file("good.png", "10x10", "image/png"), file("wide1.png", "x", "image/png"), file("wide2.png", "x", "image/png")],
        () => {},
        `1 picture added. 2 left out. “wide1.png”: ${tooLong} “wide2.png”: ${tooLong}`,
        ["Props/Other/good.png"],
      ],
      [
        "a save that fails stops the add: the files after it are counted",
        [file("d.txt", "x", "text/plain"), file("a.png", "10x10", "image/png"), file("b.png", "10x10", "image/png"), file("c.png", "10x10", "image/png")],
        (h) => (h.failing = (name) => (name === "b.png" ? "the disk is full" : null)),
        "1 picture added. 3 left out. “d.txt” is not a picture we can use. Please use a PNG, JPG or WebP picture. Could not add “b.png”: the disk is full. 1 file was not tried.",
        ["Props/Other/a.png"],
      ],
      [
        "a save that fails at the first file: the files after it are counted too",
        [file("a.png", "10x10", "image/png"), file("b.png", "10x10", "image/png"), file("c.png", "10x10", "image/png")],
        (h) => (h.failing = () => "the disk is full"),
        "Could not add “a.png”: the disk is full. 2 files were not tried.",
        [],
      ],
      [
        "nothing saved: the reason alone",
        [file("wide.png", "x", "image/png")],
        () => {},
        `“wide.png”: ${tooLong}`,
        [],
      ],
    ];
    for (const [what, files, prepare, words, saved] of cases) {
      const { model, host } = setup({}, {}, { imaging: wideImaging });
      await model.refresh();
      prepare(host);
      const stopped = await model.addProps(null, files).catch((e) => e);
      expect(stopped, what).toBeInstanceOf(AddStopped);
      expect(stopped.message, what).toBe(words);
      expect(stopped.saved, what).toEqual(saved);
    }
  });

  it("tells the stage when a listing shows her library otherwise, not on every refresh", async () => {
    let told = 0;
    const files = [{ name: "a.png" }];
    const { model, host } = setup({ props: [{ dir: "Mine", files }] }, {}, { listingChanged: () => told++ });
    await model.refresh();
    await model.refresh();
    expect(told).toBe(1);
    host.on("library_list", () => sent({ root: "C:\\Lib", props: [{ dir: "Mine", files: [...files, { name: "b.png" }] }], backgrounds: [], packs: [] }));
    await model.refresh();
    await model.refresh();
    expect(told).toBe(2);
  });

  it("moves a teacher's picture on disk and a built-in one only in the view, and tells where the picture went", async () => {
    const moved = vi.fn();
    const { model, host } = setup({ props: [{ dir: "Mine", files: [{ name: "a.png" }] }, { dir: "Other2", files: [] }] }, { [VIEW_KEY]: JSON.stringify({ files: { "Props/Mine/a.png": { faceTrack: true, faceOffsetY: 1 } } }) }, { moved });
    host.on("library_move", () => "Props/Other2/a.png");
    await model.refresh();
    await model.moveProp(folder(model, "u:Mine").sections[0].items[0], folder(model, "u:Other2"));
    expect(model.viewState.files).toEqual({ "Props/Other2/a.png": { faceTrack: true, faceOffsetY: 1 } });
    await model.moveProp(folder(model, "b:Alphabet").sections[0].items[0], folder(model, "u:Other2"));
    expect(model.viewState.placed).toEqual({ "official:Alphabet/A.png": "u:Other2" });
    expect(host.argsOf("library_move")).toHaveLength(1);
    expect(moved.mock.calls).toEqual([[{ from: "Props/Mine/a.png", to: "Props/Other2/a.png" }]]);
  });
});

describe("a built-in folder whose folder on disk is spelt in another letter case", () => {
  // "alphabet" on disk is the built-in "Alphabet": its pictures are keyed by the disk's spelling.
  const onDisk: Partial<Listing> = { props: [{ dir: "alphabet", files: [{ name: "a.png" }] }, { dir: "Other2", files: [{ name: "b.png" }] }] };
  const stored = { [VIEW_KEY]: JSON.stringify({ files: { "Props/alphabet/a.png": { faceTrack: true, faceOffsetY: 0.2 } }, followHead: { Alphabet: true } }) };

  it.each<[string, (m: LibraryModel, h: Host) => Promise<unknown>, (m: LibraryModel, h: Host) => void]>([
    [
      "renaming it carries its pictures' settings and its follow-head choice",
      async (m, h) => {
        h.on("library_rename", () => "Props/Letters");
        await m.renameFolder(folder(m, "b:Alphabet"), "Letters");
      },
      (m, h) => {
        expect(h.argsOf("library_rename")).toEqual([{ from: "Props/alphabet", name: "Letters" }]);
        expect(m.viewState.files).toEqual({ "Props/Letters/a.png": { faceTrack: true, faceOffsetY: 0.2 } });
        expect(m.viewState.followHead).toEqual({ Letters: true });
      },
    ],
    [
      "turning follow-head off clears its pictures' own choices",
      async (m) => m.setFollowHead(folder(m, "b:Alphabet"), false),
      (m) => {
        expect(m.viewState.files).toEqual({ "Props/alphabet/a.png": { faceOffsetY: 0.2 } });
        expect(folder(m, "b:Alphabet").sections[0].items.find((i) => i.rel === "Props/alphabet/a.png")?.faceTrack).toBe(false);
      },
    ],
    ["a picture added to it goes into the folder on disk", async (m) => m.addProps(folder(m, "b:Alphabet"), [file("c.png", "10x10", "image/png")]), (_m, h) => expect(h.saved.map((x) => x.folder)).toEqual(["Props/alphabet"])],
    [
      "a picture moved into it goes into the folder on disk",
      async (m, h) => {
        h.on("library_move", () => "Props/alphabet/b.png");
        await m.moveProp(folder(m, "u:Other2").sections[0].items[0], folder(m, "b:Alphabet"));
      },
      (_m, h) => expect(h.argsOf("library_move")).toEqual([{ from: "Props/Other2/b.png", folder: "Props/alphabet", since: 1, folder_since: 1 }]),
    ],
  ])("%s", async (_name, act, check) => {
    const { model, host } = setup(onDisk, stored);
    await model.refresh();
    expect(keys(model)).not.toContain("u:alphabet");
    expect(folder(model, "b:Alphabet").followHead).toBe(true);
    await act(model, host);
    check(model, host);
  });

  it("the default folder's pictures go into its folder on disk too", async () => {
    const { model, host } = setup({ props: [{ dir: "other", files: [] }] });
    await model.refresh();
    expect(await model.addProps(null, [file("c.png", "10x10", "image/png")])).toEqual(["Props/other/c.png"]);
    expect(host.saved.map((s) => s.folder)).toEqual(["Props/other"]);
  });
});

describe("the one-time move of old pictures", () => {
  // Data addresses as the old version stored them: canvas output in base64, and plain text.
  const base64 = (type: string, text: string) => `data:${type};base64,${btoa(text)}`;
  const old: OldRecord[] = [
    { id: 1, name: "cat", folder: "MyProps", dataUrl: base64("image/png", "2000x1000"), faceTrack: true, faceOffsetY: 0.1 },
    { id: 2, name: "", folder: "MyBackgrounds", dataUrl: base64("image/jpeg", "3840x2160") },
    { id: 3, name: "bad", dataUrl: "data:,broken" },
    { id: 4, name: "dog", dataUrl: "data:,10x10" },
  ];

  // The pages' policy refuses a request to a data address: none may be made.
  afterEach(() => vi.unstubAllGlobals());
  const noRequests = () =>
    vi.stubGlobal("fetch", () => {
      throw new TypeError("refused by the pages' policy");
    });

  it("moves every readable record without a request and then never reads the database again", async () => {
    noRequests();
    const { model, host, values, records } = setup();
    records.push(...old);
    await model.start();
    expect(host.saved.map((s) => [s.folder, s.name])).toEqual([
      ["Props/My Props", "cat.png"],
      ["Backgrounds", "picture.jpg"],
      ["Props/My Props", "bad.png"],
      ["Props/My Props", "dog.png"],
    ]);
    expect(await host.saved[0].bytes.text()).toBe("1024x512");
    expect(await host.saved[1].bytes.text()).toBe("1920x1080");
    expect(model.viewState.files).toEqual({ "Props/My Props/cat.png": { faceTrack: true, faceOffsetY: 0.1 } });
    expect(model.viewState.open).toContain("u:My Props");
    expect(values.get(MIGRATED_KEY)).toBe("1234");
    await model.start();
    expect(host.saved).toHaveLength(4);
  });

  it.each<[string, OldRecord]>([
    ["no picture text", { id: 5, name: "none" }],
    ["an address that is not a data address", { id: 5, name: "web", dataUrl: "https://example.com/cat.png" }],
    ["a damaged base64 body", { id: 5, name: "torn", dataUrl: "data:image/png;base64,@@@" }],
  ])("skips a record with %s and still counts the move as done", async (_name, record) => {
    noRequests();
    const { model, host, values, records } = setup();
    records.push(record, old[3]);
    await model.start();
    expect(host.saved.map((s) => s.name)).toEqual(["dog.png"]);
    expect(values.get(MIGRATED_KEY)).toBe("1234");
  });

  it("is not done while the library cannot be written, and a retry saves only the rest", async () => {
    const { model, host, values, records } = setup();
    records.push(...old);
    host.failSaves = 2; // cat and the background fail, bad and dog are saved
    await model.start();
    expect(values.get(MIGRATED_KEY)).toBeUndefined();
    expect(JSON.parse(values.get(MOVED_IDS_KEY)!)).toEqual(["3", "4"]);
    await model.start();
    expect(host.saved.map((s) => s.name)).toEqual(["bad.png", "dog.png", "cat.png", "picture.jpg"]);
    expect(values.get(MIGRATED_KEY)).toBe("1234");
  });

  // Records the browser cannot decode, kept as they came; the library takes every picture type.
  const SVG = '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><circle r="4" cx="5" cy="5"/></svg>';
  it.each<[string, OldRecord, string, string]>([
    ["an SVG prop", { id: 7, name: "star", dataUrl: base64("image/svg+xml", SVG), faceTrack: true, faceOffsetY: -0.2 }, "Props/My Props", "star.svg"],
    ["an SVG background", { id: 7, name: "sky", folder: "MyBackgrounds", dataUrl: base64("image/svg+xml", SVG) }, "Backgrounds", "sky.svg"],
    ["SVG markup that does not say what it is", { id: 7, name: "star", dataUrl: `data:,${encodeURIComponent(`<?xml version="1.0"?>\n${SVG}`)}` }, "Props/My Props", "star.svg"],
    ["a GIF", { id: 7, name: "spin", dataUrl: base64("image/gif", "GIF89a...") }, "Props/My Props", "spin.gif"],
    ["bytes that are no picture", { id: 7, name: "text", dataUrl: base64("image/png", "broken") }, "Props/My Props", "text.png"],
  ])("%s the browser cannot decode is saved as it came", async (_kind, record, folder, name) => {
    noRequests();
    const { model, host, values, records } = setup();
    records.push(record);
    await model.start();
    expect(host.saved.map((s) => [s.folder, s.name])).toEqual([[folder, name]]);
    expect(await host.saved[0].bytes.text()).toBe(await data_address_blob(record.dataUrl as string)!.text());
    if (record.faceTrack) expect(model.viewState.files).toEqual({ [`${folder}/${name}`]: { faceTrack: true, faceOffsetY: -0.2 } });
    expect(values.get(MIGRATED_KEY)).toBe("1234");
  });

  it.each([["   "], ["???"], [" . "], [""], [42]])("a record named %j is saved as the old version named it: picture", async (name) => {
    const { model, host, values, records } = setup();
    records.push({ id: 8, name, dataUrl: "data:,10x10", faceTrack: true, faceOffsetY: 0.3 });
    await model.start();
    expect(host.saved.map((s) => s.name)).toEqual(["picture.png"]);
    expect(model.viewState.files).toEqual({ "Props/My Props/picture.png": { faceTrack: true, faceOffsetY: 0.3 } });
    expect(values.get(MIGRATED_KEY)).toBe("1234");
  });

  /** What the pages' IPC rejects a save with when the program's server answers so, or fails so. */
  async function rejectionOf(answer: () => Promise<Response>): Promise<unknown> {
    vi.stubGlobal("fetch", vi.fn(answer));
    try {
      await invokeRaw("library_save", new Uint8Array([1]));
    } catch (e) {
      return e;
    } finally {
      vi.unstubAllGlobals();
    }
    throw new Error("the save was answered");
  }
  const answered = (status: number, text: string) => () => Promise.resolve(new Response(text, { status, headers: { "content-type": "text/plain; charset=utf-8" } }));

  it.each<[string, () => Promise<Response>, string | undefined]>([
    ["the command's refusal is told and does not hold the move back", answered(422, "only pictures can be saved here"), "1234"],
    ["a failed write holds the move back for the next start", answered(422, LIBRARY_WRITE_FAILURE), undefined],
    ["no connection holds it back", () => Promise.reject(new TypeError("Failed to fetch")), undefined],
    ["the server's internal error holds it back", answered(500, "internal error"), undefined],
    ["a body cut short holds it back", answered(400, "the body ended before its length"), undefined],
    ["a refused key holds it back", answered(403, "invoke key missing or wrong"), undefined],
  ])("%s", async (_name, answer, done) => {
    const failure = await rejectionOf(answer);
    const { model, host, values, records, lines } = setup();
    records.push(old[0], old[3]);
    host.failing = (name) => (name === "cat.png" ? failure : null);
    await model.start();
    expect(host.saved.map((s) => s.name)).toEqual(["dog.png"]);
    expect(values.get(MIGRATED_KEY)).toBe(done);
    expect(lines.includes('old pictures: the library refused "cat": only pictures can be saved here')).toBe(done !== undefined);
    if (done === undefined) expect(lines).toContain("old pictures: 1 could not be saved into the library yet; trying again at the next start");
  });

  // The page as it starts again after a reload or a quit: the settings as they were last saved,
  // the old database with the marks it got.
  function restartable(host: Host, records: OldRecord[], libraryFile?: ModelDeps["libraryFile"]) {
    const stored = new Map<string, string>();
    const database = new Map(records.map((r) => [String(r.id), r]));
    const marked: string[] = [];
    const lines: string[] = [];
    const start = (saves: () => boolean = () => true) => {
      const values = new Map(stored);
      const model = new LibraryModel({
        host,
        settings: {
          get: (k) => values.get(k),
          set: (k, v) => void values.set(k, v),
          saveNow: async () => {
            if (!saves()) return false;
            stored.clear();
            for (const [k, v] of values) stored.set(k, v);
            return true;
          },
        },
        catalogue: { ...plainCatalogue(), catalogue_folders: () => FOLDERS },
        rules: { isFaceProp: () => false, faceOffsetOf: () => 0 },
        imaging,
        oldRecords: async () => [...database.values()],
        markOldMoved: async (r) => {
          marked.push(String(r.id));
          database.set(String(r.id), { ...r, movedToLibrary: true });
        },
        libraryFile,
        log: (line) => lines.push(line),
        now: () => 1234,
      });
      return { model, values, done: model.start() };
    };
    return { stored, marked, lines, start };
  }

  const headed: OldRecord[] = [
    { id: 1, name: "cat", dataUrl: "data:,10x10", faceTrack: true, faceOffsetY: 0.1 },
    { id: 2, name: "star", dataUrl: `data:image/svg+xml,${encodeURIComponent('<svg xmlns="http://www.w3.org/2000/svg"/>')}`, faceTrack: false, faceOffsetY: -0.2 },
    { id: 3, name: "dog", dataUrl: "data:,20x20", faceTrack: true, faceOffsetY: 0.3 },
  ];
  const headSettings = {
    "Props/My Props/cat.png": { faceTrack: true, faceOffsetY: 0.1 },
    "Props/My Props/star.svg": { faceTrack: false, faceOffsetY: -0.2 },
    "Props/My Props/dog.png": { faceTrack: true, faceOffsetY: 0.3 },
  };

  it("a reload or quit in the middle loses no picture's head settings and saves none twice", async () => {
    const host = new Host();
    host.on("library_list", () => sent({ root: "", props: [], backgrounds: [], packs: [] }));
    const page = restartable(host, headed);
    host.held = (name) => name === "dog.png";
    page.start();
    await vi.waitFor(() => expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg"]));
    await vi.waitFor(() => expect(host.calls.filter((c) => c.command === "library_save")).toHaveLength(3));
    // every picture marked moved in the old database has its head settings saved already
    expect(page.marked).toEqual(["1", "2"]);
    const { files } = readViewState(page.stored.get(VIEW_KEY));
    expect(files).toEqual({ "Props/My Props/cat.png": headSettings["Props/My Props/cat.png"], "Props/My Props/star.svg": headSettings["Props/My Props/star.svg"] });

    host.held = () => false;
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", "dog.png"]);
    expect(again.model.viewState.files).toEqual(headSettings);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toEqual(headSettings);
    expect(again.values.get(MIGRATED_KEY)).toBe("1234");
  });

  // A library that keeps and lists what was saved, under a free name as the program saves it:
  // the name cleaned, into the prop folder as spelt on disk (Windows finds it in any letter case).
  class Library extends Host {
    files = new Map<string, Blob>();
    /** True for a save that lands but whose answer never reaches the page (it quit). */
    lost: (name: string) => boolean = () => false;
    /** True for a save that lands but whose answer is lost on the way: the page is told it failed. */
    cut: (name: string) => boolean = () => false;
    constructor(
      existing: Record<string, string> = {},
      readonly dir = "My Props",
    ) {
      super();
      for (const [path, text] of Object.entries(existing)) this.files.set(path, new Blob([text]));
      this.on("library_list", () => {
        const inFolder = (folder: string) => [...this.files.keys()].filter((p) => p.startsWith(`${folder}/`)).map((p) => ({ name: p.slice(folder.length + 1) }));
        return sent({ root: "", props: [{ dir: this.dir, files: inFolder(`Props/${this.dir}`) }], backgrounds: inFolder("Backgrounds"), packs: [] });
      });
    }
    invokeRaw<T>(command: string, bytes: Blob | BufferSource, headers: Record<string, string> = {}): Promise<T> {
      if (command !== "library_save") return super.invokeRaw(command, bytes, headers);
      this.calls.push({ command, args: headers });
      const asked = headers["x-folder"];
      const folder = asked.toLowerCase() === `props/${this.dir}`.toLowerCase() ? `Props/${this.dir}` : asked;
      const name = clean_library_name(headers["x-name"]);
      const dot = name.lastIndexOf(".");
      let path = `${folder}/${name}`;
      for (let n = 2; this.files.has(path); n++) path = `${folder}/${name.slice(0, dot)} (${n})${name.slice(dot)}`;
      this.files.set(path, bytes as Blob);
      const saved = path.slice(folder.length + 1);
      this.saved.push({ folder, name: saved, bytes: bytes as Blob });
      if (this.lost(name)) return new Promise<T>(() => {});
      if (this.cut(name)) return Promise.reject(new TypeError("Failed to fetch"));
      return Promise.resolve(this.shaped<T>(command, `${asked}/${saved}`));
    }
    read = async (path: string) => this.files.get(path) ?? null;
  }

  const long = `${"long name ".repeat(10)}of a dog`; // the program cuts its stem to 76 characters
  const cutLong = `${long.slice(0, 76).trimEnd()}.png`;
  it.each<[string, string, Record<string, string>, string, string]>([
    ["under the name asked for", "dog", {}, "My Props", "dog.png"],
    ["under a free name beside a picture of the teacher's of that name", "dog", { "Props/My Props/dog.png": "the teacher's own dog" }, "My Props", "dog (2).png"],
    ["under a long name the program cut to 80 characters", long, {}, "My Props", cutLong],
    ["under a cut long name beside one of that name", long, { [`Props/My Props/${cutLong}`]: "another" }, "My Props", cutLong.replace(/\.png$/, " (2).png")],
    ["into a prop folder spelt in small letters on disk", "dog", {}, "my props", "dog.png"],
  ])("a save that landed %s before a quit is found at the next start, never saved twice", async (_label, dogName, existing, dir, landedAs) => {
    const host = new Library(existing, dir);
    const page = restartable(host, [headed[0], headed[1], { ...headed[2], name: dogName }], host.read);
    host.lost = (name) => name !== "cat.png" && name !== "star.svg";
    page.start();
    await vi.waitFor(() => expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", landedAs]));
    await vi.waitFor(() => expect(page.marked).toEqual(["1", "2"]));

    host.lost = () => false;
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", landedAs]);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toMatchObject({ [`Props/${dir}/${landedAs}`]: headSettings["Props/My Props/dog.png"] });
    expect(page.marked).toEqual(["1", "2", "3"]);
    expect(again.values.get(MIGRATED_KEY)).toBe("1234");
  });

  it("a save that landed unanswered while later pictures were moved is found at the next start", async () => {
    const host = new Library();
    const owl: OldRecord = { id: 4, name: "owl", dataUrl: "data:,30x30" };
    const page = restartable(host, [...headed, owl], host.read);
    host.cut = (name) => name === "dog.png";
    const first = page.start();
    await first.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", "dog.png", "owl.png"]);
    expect(page.lines).toEqual(["old pictures: 1 could not be saved into the library yet; trying again at the next start"]);
    expect(page.marked).toEqual(["1", "2", "4"]);

    host.cut = () => false;
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", "dog.png", "owl.png"]);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toEqual(headSettings);
    expect(page.marked).toEqual(["1", "2", "4", "3"]);
    expect(again.values.get(MIGRATED_KEY)).toBe("1234");
    expect(page.stored.get(MOVING_KEY)).toBe("");
  });

  it("the one note settings of an earlier version hold is still found", async () => {
    const host = new Library({ "Props/My Props/dog.png": "20x20" });
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", new TextEncoder().encode("20x20")));
    const sha256 = Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join("");
    const page = restartable(host, headed, host.read);
    page.stored.set(MOVING_KEY, JSON.stringify({ id: "3", folder: "Props/My Props", name: "dog.png", size: 5, sha256 }));
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg"]);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toEqual(headSettings);
    expect(page.marked).toEqual(["1", "2", "3"]);
  });

  it("a save whose bytes are not in the library at the next start is sent again", async () => {
    // it reached the program, which lost it; a file of that name holds other bytes
    const host = new Library();
    const page = restartable(host, headed, host.read);
    host.lost = (name) => name === "dog.png";
    page.start();
    await vi.waitFor(() => expect(host.saved).toHaveLength(3));
    await vi.waitFor(() => expect(page.marked).toEqual(["1", "2"]));
    host.files.set("Props/My Props/dog.png", new Blob(["other bytes"]));
    host.lost = () => false;
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", "dog.png", "dog (2).png"]);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toMatchObject({ "Props/My Props/dog (2).png": headSettings["Props/My Props/dog.png"] });
  });

  it("stops while the settings cannot be saved, and marks nothing the settings do not hold", async () => {
    const host = new Host();
    host.on("library_list", () => sent({ root: "", props: [], backgrounds: [], packs: [] }));
    const page = restartable(host, headed);
    const first = page.start(() => false);
    await first.done;
    // nothing is sent that could not be noted first: it could not be told apart from a new save
    expect(host.saved.map((s) => s.name)).toEqual([]);
    expect(page.marked).toEqual([]);
    expect(first.values.get(MIGRATED_KEY)).toBeUndefined();
    expect(page.lines).toEqual(["old pictures: the settings could not be saved; moving the rest at the next start"]);
    const again = page.start();
    await again.done;
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "star.svg", "dog.png"]);
    expect(readViewState(page.stored.get(VIEW_KEY)).files).toEqual(headSettings);
    expect(page.marked).toEqual(["1", "2", "3"]);
    expect(again.values.get(MIGRATED_KEY)).toBe("1234");
  });

  it("a settings backup from before the move brings nothing in twice: the old database remembers what moved", async () => {
    noRequests();
    // the old version's database, as it left it
    const databases = new IDBFactory();
    await new Promise<void>((resolve, reject) => {
      const request = databases.open("qvcam-props", 1);
      request.onupgradeneeded = () => request.result.createObjectStore("custom-props", { keyPath: "id" });
      request.onerror = () => reject(request.error);
      request.onsuccess = () => {
        const tx = request.result.transaction("custom-props", "readwrite");
        for (const r of old) tx.objectStore("custom-props").put(r);
        tx.oncomplete = () => (request.result.close(), resolve());
      };
    });
    const host = new Host();
    host.on("library_list", () => sent({ root: "", props: [], backgrounds: [], packs: [] }));
    const startOn = async (values: Map<string, string>) => {
      const model = new LibraryModel({
        host,
        settings: { get: (k) => values.get(k), set: (k, v) => void values.set(k, v) },
        catalogue: { ...plainCatalogue(), catalogue_folders: () => FOLDERS },
        rules: { isFaceProp: () => false, faceOffsetOf: () => 0 },
        imaging,
        oldRecords: () => readOldPictureDatabase(() => databases),
        markOldMoved: (record, path) => markOldPictureMoved(record, path, () => databases),
        now: () => 1234,
      });
      await model.start();
      return values;
    };
    const cat = { "Props/My Props/cat.png": { faceTrack: true, faceOffsetY: 0.1 } };
    const first = await startOn(new Map());
    expect(first.get(MIGRATED_KEY)).toBe("1234");
    expect(readViewState(first.get(VIEW_KEY)).files).toEqual(cat);
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "picture.jpg", "bad.png", "dog.png"]);
    // the restored settings hold neither the done mark, nor the moved ids, nor cat's head settings
    const restored = await startOn(new Map());
    expect(restored.get(MIGRATED_KEY)).toBe("1234");
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png", "picture.jpg", "bad.png", "dog.png"]);
    expect(readViewState(restored.get(VIEW_KEY)).files).toEqual(cat);
    // a choice made since, kept in the restored settings, stays as it is
    const changed = { "Props/My Props/cat.png": { faceTrack: false, faceOffsetY: 0 } };
    const kept_choice = await startOn(new Map([[VIEW_KEY, JSON.stringify({ files: changed })]]));
    expect(readViewState(kept_choice.get(VIEW_KEY)).files).toEqual(changed);
    // the old records stay whole, only marked with where they went
    const kept = await readOldPictureDatabase(() => databases);
    expect(kept.map((r) => [r.id, r.dataUrl, r.movedToLibrary, r.libraryPath])).toEqual(
      old.map((r, i) => [r.id, r.dataUrl, true, ["Props/My Props/cat.png", "Backgrounds/picture.jpg", "Props/My Props/bad.png", "Props/My Props/dog.png"][i]]),
    );
  });

  // The old database as it is found: made by a newer version, without its store, or failing.
  const oldDatabase = {
    "made by a newer version": async (databases: IDBFactory) => {
      await new Promise<void>((resolve, reject) => {
        const request = databases.open("qvcam-props", 2);
        request.onupgradeneeded = () => request.result.createObjectStore("custom-props", { keyPath: "id" }).put(old[0]);
        request.onerror = () => reject(request.error);
        request.onsuccess = () => (request.result.close(), resolve());
      });
      return () => readOldPictureDatabase(() => databases);
    },
    "without its store": async (databases: IDBFactory) => {
      await new Promise<void>((resolve, reject) => {
        const request = databases.open("qvcam-props", 1);
        request.onerror = () => reject(request.error);
        request.onsuccess = () => (request.result.close(), resolve());
      });
      return () => readOldPictureDatabase(() => databases);
    },
    "whose store went away": async () => () => Promise.reject(new DOMException("the store went away", "NotFoundError")),
    "that fails to open": async () => () => Promise.reject(new DOMException("the disk is busy", "UnknownError")),
    "whose reading was aborted": async () => () => Promise.reject(new DOMException("aborted", "AbortError")),
  };

  it.each<[keyof typeof oldDatabase, boolean, string[]]>([
    ["made by a newer version", true, ["old pictures: the old picture database can never be opened here (VersionError: "]],
    ["without its store", true, []],
    ["whose store went away", true, ["old pictures: the old picture database can never be opened here (NotFoundError: the store went away); nothing to move"]],
    ["that fails to open", false, ["old pictures: the old picture database could not be read; trying again at the next start"]],
    ["whose reading was aborted", false, ["old pictures: the old picture database could not be read; trying again at the next start"]],
  ])("an old database %s: the move counts as done: %s", async (kind, done, logged) => {
    const host = new Host();
    host.on("library_list", () => sent({ root: "", props: [], backgrounds: [], packs: [] }));
    const values = new Map<string, string>();
    const lines: string[] = [];
    const model = new LibraryModel({
      host,
      settings: { get: (k) => values.get(k), set: (k, v) => void values.set(k, v) },
      catalogue: { ...plainCatalogue(), catalogue_folders: () => FOLDERS },
      rules: { isFaceProp: () => false, faceOffsetOf: () => 0 },
      imaging,
      oldRecords: await oldDatabase[kind](new IDBFactory()),
      log: (line) => lines.push(line),
      now: () => 1234,
    });
    await model.start();
    expect(values.get(MIGRATED_KEY)).toBe(done ? "1234" : undefined);
    expect(host.saved).toEqual([]);
    expect(lines).toHaveLength(logged.length);
    lines.forEach((line, i) => expect(line.startsWith(logged[i])).toBe(true));
    expect(model.viewState.open).toEqual(["b:Alphabet"]);
  });

  it("is not done while the old database cannot be read", async () => {
    const host = new Host();
    host.on("library_list", () => sent({ root: "", props: [], backgrounds: [], packs: [] }));
    const values = new Map<string, string>();
    const lines: string[] = [];
    let readable = false;
    const model = new LibraryModel({
      host,
      settings: { get: (k) => values.get(k), set: (k, v) => void values.set(k, v) },
      catalogue: { ...plainCatalogue(), catalogue_folders: () => FOLDERS },
      rules: { isFaceProp: () => false, faceOffsetOf: () => 0 },
      imaging,
      oldRecords: async () => {
        if (!readable) throw new Error("the database is busy");
        return [old[0]];
      },
      log: (line) => lines.push(line),
      now: () => 1234,
    });
    await model.start();
    expect(values.get(MIGRATED_KEY)).toBeUndefined();
    expect(lines).toEqual(["old pictures: the old picture database could not be read; trying again at the next start"]);
    readable = true;
    await model.start();
    expect(host.saved.map((s) => s.name)).toEqual(["cat.png"]);
    expect(values.get(MIGRATED_KEY)).toBe("1234");
  });
});
