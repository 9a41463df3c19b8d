// @vitest-environment node
// The database is fake-indexeddb; Node's own Blob survives its structured clone as a browser's does.
import { IDBFactory } from "fake-indexeddb";
import { describe, expect, it, vi } from "vitest";
import { camFileName, camPropFolder, displayName, INDEX_FILE, Library, readIndex, type CamLibrary, type FileStore, type LibIndex, type LibItem } from "./library";
import { BrowserStore, FolderStore, openStudioDb } from "./stores";
import { FolderMode, programStatus } from "./folder_mode";
import { pageSharing, windowTurn, type IndexSharing } from "./shared_index";

/**
 * A folder in memory: paths to blobs, folders implied by the paths. `caseBlind` is a disk that
 * does not tell letter case apart (Windows): a path finds the file however it is spelt, and a
 * file keeps the spelling it was made with.
 */
class MemoryFolder implements FileStore {
  /** A browser database is the same map of paths. */
  kind: FileStore["kind"] = "folder";
  files = new Map<string, Blob>();
  index: unknown = null;
  constructor(
    readonly name = "Lessons",
    readonly caseBlind = false,
  ) {}
  private at(path: string) {
    if (!this.caseBlind) return path;
    return [...this.files.keys()].find((k) => k.toLowerCase() === path.toLowerCase()) ?? path;
  }
  async write(path: string, blob: Blob) {
    this.files.set(this.at(path), blob);
  }
  async read(path: string) {
    const b = this.files.get(this.at(path));
    if (!b) throw new Error(`Missing file ${path}`);
    return b;
  }
  async exists(path: string) {
    return this.files.has(this.at(path));
  }
  async remove(path: string) {
    this.files.delete(this.at(path));
  }
  async listFiles(dir: string) {
    return [...this.files.keys()].filter((p) => p.startsWith(`${dir}/`) && !p.slice(dir.length + 1).includes("/")).map((p) => p.slice(dir.length + 1));
  }
  async listDirs(dir: string) {
    const out = new Set<string>();
    for (const p of this.files.keys()) {
      if (!p.startsWith(`${dir}/`)) continue;
      const rest = p.slice(dir.length + 1).split("/");
      if (rest.length > 1) out.add(rest[0]);
    }
    return [...out].sort();
  }
  async loadIndex() {
    return this.index;
  }
  async saveIndex(index: LibIndex) {
    this.index = JSON.parse(JSON.stringify(index));
  }
}

/**
 * The program's library as library_save, library_rename and library_delete answer: names cleaned
 * (runs of spaces as one, no dots or spaces at the ends, at most 80 characters however that cuts),
 * only pictures saved, a taken name gets the next free number.
 */
class FakeCam implements CamLibrary {
  files = new Set<string>();
  /** What each copy holds. */
  held = new Map<string, string>();
  log: string[] = [];
  failSave = false;
  /** The folders renamed (`to`) or deleted (null) in the big window, in order: the marks are 1, 2, … */
  folderEvents: { from: string; to: string | null }[] = [];
  async mark() {
    return this.folderEvents.length + 1;
  }
  renameFolder(from: string, to: string) {
    for (const p of [...this.files].filter((f) => f.startsWith(`${from}/`))) {
      this.files.delete(p);
      this.files.add(to + p.slice(from.length));
      if (this.held.has(p)) this.held.set(to + p.slice(from.length), this.held.get(p)!);
      this.held.delete(p);
    }
    this.folderEvents.push({ from, to });
  }
  deleteFolder(folder: string) {
    for (const p of [...this.files].filter((f) => f.startsWith(`${folder}/`))) {
      this.files.delete(p);
      this.held.delete(p);
    }
    this.folderEvents.push({ from: folder, to: null });
  }
  /** The teacher's own picture put under `path` in the big window. */
  putHers(path: string, text: string) {
    this.files.add(path);
    this.held.set(path, text);
  }
  async read(path: string) {
    return this.files.has(path) ? new Blob([this.held.get(path) ?? ""]) : null;
  }
  async save(folder: string, name: string, blob: Blob, since?: number | null) {
    this.log.push(`save ${folder}/${name}`);
    // A folder renamed since the mark is followed; one deleted since refuses the save.
    for (const e of since == null ? [] : this.folderEvents.slice(since - 1)) {
      if (folder !== e.from) continue;
      if (e.to === null) throw Object.assign(new Error("Could not copy it into your Cam library: its folder was removed while it was being saved"), { folderRemoved: true });
      folder = e.to;
    }
    if (this.failSave) throw new Error("Could not copy it into your Cam library: the drive is full");
    // The folder is taken as it stands: a name part with a colon is refused.
    if (folder.split("/").some((part) => part.includes(":"))) throw new Error(`Could not copy it into your Cam library: not allowed: ${folder}`);
    const clean = [...name.replace(/\s+/g, " ").replace(/^[. ]+|[. ]+$/g, "")].slice(0, 80).join("") || "Untitled";
    if (!/\.(png|jpe?g|gif|webp|bmp|svg|avif)$/i.test(clean)) throw new Error("Could not copy it into your Cam library: only pictures can be saved here");
    let path = `${folder}/${clean}`;
    for (let n = 2; this.files.has(path); n++) path = `${folder}/${clean.replace(/(\.\w+)$/, ` (${n})$1`)}`;
    this.files.add(path);
    this.held.set(path, await blob.text());
    return path;
  }
  async rename(from: string, name: string) {
    this.log.push(`rename ${from} -> ${name}`);
    const to = `${from.slice(0, from.lastIndexOf("/"))}/${name}`;
    if (this.files.has(to)) return "";
    this.files.delete(from);
    this.files.add(to);
    this.held.set(to, this.held.get(from) ?? "");
    this.held.delete(from);
    return to;
  }
  async remove(path: string) {
    this.log.push(`delete ${path}`);
    this.files.delete(path);
    this.held.delete(path);
  }
}

const png = (text = "png") => new Blob([text], { type: "image/png" });

async function browserLibrary(cam: CamLibrary | null = null) {
  const db = await openStudioDb(() => new IDBFactory());
  const lib = new Library(new BrowserStore(db), cam);
  await lib.load();
  return lib;
}

describe("saving props", () => {
  it("gives a second prop of the same name and category the next free path", async () => {
    const lib = await browserLibrary();
    const a = await lib.saveProp({ name: "Red ball", category: "Toys", blob: png() });
    const b = await lib.saveProp({ name: "Red ball", category: "Toys", blob: png() });
    expect([a.path, b.path]).toEqual(["props/Toys/Red-ball.png", "props/Toys/Red-ball-2.png"]);
    expect((await lib.saveProp({ name: "", category: " ", blob: png() })).category).toBe("My props");
  });

  it("replacing keeps the id and path, writes the new Cam copy before removing the old, and keeps its name", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const first = await lib.saveProp({ name: "Ball", category: "Toys", blob: png("one") });
    expect(first.camPath).toBe("Props/Toys/Ball.png");
    cam.log = [];
    const again = await lib.saveProp({ name: "Ball", category: "Toys", blob: png("two"), replaceId: first.id });
    expect(again.id).toBe(first.id);
    expect(again.path).toBe(first.path);
    expect(cam.log).toEqual(["save Props/Toys/Ball.png", "delete Props/Toys/Ball.png", "rename Props/Toys/Ball (2).png -> Ball.png"]);
    expect(again.camPath).toBe("Props/Toys/Ball.png");
    expect([...cam.files]).toEqual(["Props/Toys/Ball.png"]);
    expect(await (await lib.store.read(first.path!)).text()).toBe("two");
    expect(lib.list("prop")).toHaveLength(1);
  });

  it("a failed Cam copy saves the studio item, keeps its old copy for the next good save to replace, and keeps the words for the maker", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const first = await lib.saveProp({ name: "Ball", category: "Toys", blob: png("one") });
    expect(lib.copyFailure(first)).toBeNull();
    cam.failSave = true;
    cam.log = [];
    // Replacing: the old copy stays where it was and is still the item's.
    const again = await lib.saveProp({ name: "Ball", category: "Toys", blob: png("two"), replaceId: first.id });
    expect(again.id).toBe(first.id);
    expect(again.camPath).toBe("Props/Toys/Ball.png");
    expect(lib.copyFailure(again)).toBe("Could not copy it into your Cam library: the drive is full");
    expect(cam.log).toEqual(["save Props/Toys/Ball.png"]);
    expect([...cam.held]).toEqual([["Props/Toys/Ball.png", "one"]]);
    expect(await (await lib.store.read(again.path!)).text()).toBe("two");
    // A new item and a background alike, without a copy of their own.
    const other = await lib.saveProp({ name: "Kite", category: "Toys", blob: png() });
    expect([other.camPath, lib.where(other), lib.copyFailure(other)]).toEqual(["", "", "Could not copy it into your Cam library: the drive is full"]);
    const bg = await lib.saveBackground({ name: "Sky", blob: png(), project: {} });
    expect([bg.camPath, lib.copyFailure(bg)]).toEqual(["", "Could not copy it into your Cam library: the drive is full"]);
    // The next save that copies clears the failure and leaves one copy, with the latest picture, under its name.
    cam.failSave = false;
    const fixed = await lib.saveProp({ name: "Ball", category: "Toys", blob: png("three"), replaceId: first.id });
    expect(lib.copyFailure(fixed)).toBeNull();
    expect(fixed.camPath).toBe("Props/Toys/Ball.png");
    expect([...cam.held].filter(([p]) => p.startsWith("Props/Toys/B"))).toEqual([["Props/Toys/Ball.png", "three"]]);
  });

  it.each([
    ["a name the program cleans", "Ball  big", "Props/Toys/Ball big.png"],
    ["a name whose own copy took a free number", "Ball", "Props/Toys/Ball (2).png"],
  ])("saving again over itself keeps the copy's own name: %s", async (_, name, want) => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    cam.files.add("Props/Toys/Ball.png"); // made in the big window
    const first = await lib.saveProp({ name, category: "Toys", blob: png("0") });
    expect(first.camPath).toBe(want);
    for (const text of ["1", "2", "3"]) {
      const again = await lib.saveProp({ name, category: "Toys", blob: png(text), replaceId: first.id });
      expect(again.camPath).toBe(want);
      expect(cam.held.get(want)).toBe(text);
      expect(cam.files.size).toBe(2);
    }
    // Under another name or in another folder, the copy follows the new name.
    const renamed = await lib.saveProp({ name: "Kite", category: "Toys", blob: png(), replaceId: first.id });
    expect(renamed.camPath).toBe("Props/Toys/Kite.png");
    const moved = await lib.saveProp({ name: "Kite", category: "Fun", blob: png(), replaceId: first.id });
    expect(moved.camPath).toBe("Props/Fun/Kite.png");
    expect([...cam.files].sort()).toEqual(["Props/Fun/Kite.png", "Props/Toys/Ball.png"]);
  });

  it.each([
    { what: "her own picture under the copy's name stays; the copy keeps a free name", hers: "her photo", marked: true, left: "her photo", camPath: "Props/Fruit/Apple (2).png" },
    { what: "an entry saved before marks were kept treats a changed copy as hers", hers: "her photo", marked: false, left: "her photo", camPath: "Props/Fruit/Apple (2).png" },
    { what: "an entry saved before marks were kept still replaces a copy that holds this very picture", hers: "two", marked: false, left: "two", camPath: "Props/Fruit/Apple.png" },
  ])("a save over the studio's own copy: $what", async ({ hers, marked, left, camPath }) => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const first = await lib.saveProp({ name: "Apple", category: "Fruit", blob: png("one") });
    if (!marked) {
      delete first.camSize;
      delete first.camSha256;
    }
    // Deleted in the big window, then her own photo added there under the name.
    await cam.remove("Props/Fruit/Apple.png");
    cam.putHers("Props/Fruit/Apple.png", hers);
    cam.log = [];
    const again = await lib.saveProp({ name: "Apple", category: "Fruit", blob: png("two"), replaceId: first.id });
    expect(cam.held.get("Props/Fruit/Apple.png")).toBe(left);
    expect(again.camPath).toBe(camPath);
    expect(cam.held.get(again.camPath!)).toBe("two");
    expect(lib.where(again)).toBe(` → saved in your Cam library (${camPath})`);
    if (left === "her photo") expect(cam.log).toEqual(["save Props/Fruit/Apple.png"]);
  });

  it.each([
    { kind: "prop", copy: "Props/Fruit/Apple.png" },
    { kind: "background", copy: "Backgrounds/Apple.jpg" },
  ])("a $kind saved before marks were kept leaves one copy at its first save again, and her own picture stays", async ({ kind, copy }) => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const save = (text: string, replaceId?: string) =>
      kind === "prop" ? lib.saveProp({ name: "Apple", category: "Fruit", blob: png(text), replaceId }) : lib.saveBackground({ name: "Apple", blob: png(text), project: {}, replaceId });
    const unmarked = async (text: string) => {
      const item = await save(text);
      await lib.store.saveIndex({ version: 1, items: lib.index.items.map(({ camSize: _s, camSha256: _h, ...rest }) => rest) });
      await lib.load();
      expect(lib.find(item.id)?.camSha256).toBeUndefined();
      return item.id;
    };
    const id = await unmarked("one");
    const again = await save("two", id);
    expect([...cam.held]).toEqual([[copy, "two"]]);
    expect(again.camPath).toBe(copy);
    // A copy that is not what the entry last sent is hers: it stays.
    await lib.deleteItem(id);
    await cam.remove(copy);
    const next = await unmarked("three");
    cam.putHers(copy, "her photo");
    const mine = await save("four", next);
    expect(cam.held.get(copy)).toBe("her photo");
    expect(cam.held.get(mine.camPath!)).toBe("four");
  });

  it("a copy deleted in the big window is not removed again, and a background's copy is kept like a prop's", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const sky = await lib.saveBackground({ name: "Sky", blob: png("one"), project: {} });
    cam.putHers("Backgrounds/Sky.jpg", "her sky");
    const again = await lib.saveBackground({ name: "Sky", blob: png("two"), project: {}, replaceId: sky.id });
    expect([again.camPath, cam.held.get("Backgrounds/Sky.jpg")]).toEqual(["Backgrounds/Sky (2).jpg", "her sky"]);
    // Its mark is kept with the index entry: the next save replaces its own copy again.
    const stored = readIndex(JSON.parse(JSON.stringify(lib.index))).items[0];
    expect([stored.camSize, stored.camSha256?.length]).toEqual([3, 64]);
    const third = await lib.saveBackground({ name: "Sky", blob: png("three"), project: {}, replaceId: sky.id });
    expect(third.camPath).toBe("Backgrounds/Sky (2).jpg");
    expect([...cam.held].sort()).toEqual([["Backgrounds/Sky (2).jpg", "three"], ["Backgrounds/Sky.jpg", "her sky"]]);
    await cam.remove("Backgrounds/Sky (2).jpg");
    cam.log = [];
    await lib.saveBackground({ name: "Sky", blob: png("four"), project: {}, replaceId: sky.id });
    expect(cam.log).toEqual(["save Backgrounds/Sky.jpg"]);
  });

  it("copies of work begun before a rename of their Cam folder are gathered in the renamed folder, index and all", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const since = await lib.camMark();
    const cow = await lib.saveProp({ name: "Cow", category: "Farm", blob: png(), since });
    cam.renameFolder("Props/Farm", "Props/Farm animals");
    const pig = await lib.saveProp({ name: "Pig", category: "Farm", blob: png(), since });
    expect([cow.camPath, pig.camPath]).toEqual(["Props/Farm/Cow.png", "Props/Farm animals/Pig.png"]);
    expect(await lib.gatherCopies([cow, pig], "Farm")).toBe("Farm animals");
    expect(lib.list("prop").map((i) => i.camPath)).toEqual(["Props/Farm animals/Cow.png", "Props/Farm animals/Pig.png"]);
    expect([...cam.files].sort()).toEqual(["Props/Farm animals/Cow.png", "Props/Farm animals/Pig.png"]);
    // Nothing moved: the folder is the category's own.
    const hen = await lib.saveProp({ name: "Hen", category: "Barn", blob: png(), since: await lib.camMark() });
    expect(await lib.gatherCopies([hen], "Barn")).toBeNull();
  });

  it.each([
    {
      what: "in the renamed folder it is replaced there, under its own name",
      category: "Farm",
      cam: ["save Props/Farm/Ball.png", "delete Props/Farm animals/Ball.png", "rename Props/Farm animals/Ball (2).png -> Ball.png"],
      files: ["Props/Farm animals/Ball.png"],
    },
    {
      what: "in another folder it is removed from there",
      category: "Toys",
      cam: ["save Props/Farm/Ball.png", "delete Props/Toys/Ball.png"],
      files: ["Props/Farm animals/Ball.png"],
    },
  ])("a replacing save whose Cam folder was renamed between the click and the copy leaves one copy: the old one $what", async ({ category, cam: log, files }) => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const first = await lib.saveProp({ name: "Ball", category, blob: png("one") });
    const since = await lib.camMark();
    cam.renameFolder("Props/Farm", "Props/Farm animals");
    cam.log = [];
    const again = await lib.saveProp({ name: "Ball", category: "Farm", blob: png("two"), replaceId: first.id, since });
    expect(cam.log).toEqual(log);
    expect([...cam.files]).toEqual(files);
    expect(again.camPath).toBe("Props/Farm animals/Ball.png");
    expect(cam.held.get("Props/Farm animals/Ball.png")).toBe("two");
  });

  it("a copy whose Cam folder was deleted after the work began is refused and said so; one asked after the delete makes it again", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const since = await lib.camMark();
    const cow = await lib.saveProp({ name: "Cow", category: "Farm", blob: png(), since });
    cam.deleteFolder("Props/Farm");
    const pig = await lib.saveProp({ name: "Pig", category: "Farm", blob: png(), since });
    expect([lib.copyFolderRemoved(cow), lib.copyFolderRemoved(pig)]).toEqual([false, true]);
    expect(pig.camPath).toBe("");
    expect(lib.copyFailure(pig)).toBe("Could not copy it into your Cam library: its folder was removed while it was being saved");
    expect(cam.files.size).toBe(0);
    const hen = await lib.saveProp({ name: "Hen", category: "Farm", blob: png(), since: await lib.camMark() });
    expect([hen.camPath, lib.copyFolderRemoved(hen)]).toEqual(["Props/Farm/Hen.png", false]);
  });

  it("a save that names no mark takes one when asked: its folder deleted before the copy is not made again", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    await lib.saveProp({ name: "Grin", category: "Emoji masks", blob: png() });
    const save = cam.save.bind(cam);
    cam.save = async (...args: Parameters<FakeCam["save"]>) => {
      cam.deleteFolder("Props/Emoji masks");
      cam.save = save;
      return save(...args);
    };
    const smile = await lib.saveProp({ name: "Smile", category: "Emoji masks", blob: png() });
    expect(lib.copyFolderRemoved(smile)).toBe(true);
    expect([...cam.files]).toEqual([]);
  });

  it("an unnamed prop, background or face filter is saved under its default name, file and all", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const prop = await lib.saveProp({ name: "", category: "Toys", blob: png() });
    expect([prop.name, prop.path, prop.camPath]).toEqual(["Prop", "props/Toys/Prop.png", "Props/Toys/Prop.png"]);
    const bg = await lib.saveBackground({ name: "", blob: png(), project: {} });
    expect([bg.name, bg.path, bg.projectPath, bg.camPath]).toEqual(["Background", "backgrounds/Background.jpg", "backgrounds/Background.bg.json", "Backgrounds/Background.jpg"]);
    const mask = await lib.saveMask({ name: "", previewBlob: null, json: {} });
    expect([mask.name, mask.path]).toEqual(["Face filter", "masks/character/Face-filter.mask.json"]);
  });
});

/** A folder whose writes can be held: the first write after `hold()` waits for `release()`. */
class HeldFolder extends MemoryFolder {
  private gate: { reached: () => void; open: Promise<void> } | null = null;
  private release_: () => void = () => {};
  fail = false;
  hold(): Promise<void> {
    let release!: () => void;
    const open = new Promise<void>((r) => (release = r));
    this.release_ = release;
    return new Promise<void>((reached) => (this.gate = { reached, open }));
  }
  release() {
    this.release_();
  }
  override async write(path: string, blob: Blob) {
    const gate = this.gate;
    this.gate = null;
    if (gate) {
      gate.reached();
      await gate.open;
    }
    if (this.fail) throw new Error("the disk is full");
    return super.write(path, blob);
  }
}

describe("a delete while a save of the same item runs", () => {
  // The kind, how it is saved, and how many Cam copies its save makes.
  const kinds: [string, (lib: Library, replaceId?: string) => Promise<{ id: string }>, number][] = [
    ["a prop", (lib, replaceId) => lib.saveProp({ name: "Ball", category: "Toys", blob: png(), replaceId }), 1],
    ["a background", (lib, replaceId) => lib.saveBackground({ name: "Sky", blob: png(), project: { layers: [] }, replaceId }), 1],
    ["a face filter", (lib, replaceId) => lib.saveMask({ name: "Fox", previewBlob: png(), json: {}, replaceId }), 0],
  ];

  it.each(kinds)("waits for the save: %s stays deleted, with no file left and no Cam copy written after", async (_, save, copies) => {
    const cam = new FakeCam();
    const folder = new HeldFolder();
    const lib = new Library(folder, cam);
    const first = await save(lib);
    const reached = folder.hold();
    const saving = save(lib, first.id);
    await reached;
    const deleting = lib.deleteItem(first.id);
    cam.log = [];
    folder.release();
    await Promise.all([saving, deleting]);
    expect(lib.index.items).toEqual([]);
    expect((folder.index as LibIndex).items).toEqual([]);
    expect([...folder.files.keys()]).toEqual([]);
    // The Cam copy is the save's own, made before the delete; nothing is copied after it.
    expect(cam.log.filter((l) => l.startsWith("save"))).toHaveLength(copies);
    expect(cam.files.size).toBe(copies);
    // Saved again, the work is a new item.
    const again = await save(lib, first.id);
    expect(again.id).not.toBe(first.id);
    expect(lib.index.items).toHaveLength(1);
  });

  it("a save still waiting for its folder to be chosen goes before the delete asked after it", async () => {
    const folder = new MemoryFolder();
    const lib = new Library(folder, null);
    const first = await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    let chosen: () => void = () => {};
    let asked: () => void = () => {};
    const asking = new Promise<void>((resolve) => (asked = resolve));
    lib.beforeSave = () => {
      asked();
      return new Promise<void>((resolve) => (chosen = resolve));
    };
    const saving = lib.saveProp({ name: "Ball", category: "Toys", blob: png(), replaceId: first.id });
    await asking;
    const deleting = lib.deleteItem(first.id);
    chosen();
    await Promise.all([saving, deleting]);
    expect(lib.index.items).toEqual([]);
    expect([...folder.files.keys()]).toEqual([]);
  });

  it("a failed save does not hold up the delete that waits for it", async () => {
    const folder = new HeldFolder();
    const lib = new Library(folder, null);
    const first = await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    const reached = folder.hold();
    const saving = lib.saveProp({ name: "Ball", category: "Toys", blob: png(), replaceId: first.id });
    await reached;
    folder.fail = true;
    const deleting = lib.deleteItem(first.id);
    folder.release();
    await expect(saving).rejects.toThrow("the disk is full");
    await deleting;
    expect(lib.index.items).toEqual([]);
    expect([...folder.files.keys()]).toEqual([]);
  });
});

describe("a folder adopted while saves and deletes run", () => {
  const kinds: [string, (lib: Library) => Promise<LibItem>][] = [
    ["a prop", (lib) => lib.saveProp({ name: "Ball", category: "Toys", blob: png() })],
    ["a background", (lib) => lib.saveBackground({ name: "Sky", blob: png(), project: { layers: [] } })],
    ["a face filter", (lib) => lib.saveMask({ name: "Fox", previewBlob: png(), json: {} })],
  ];
  const filesOf = (i: LibItem) => [i.path, i.preview, i.projectPath].filter((p): p is string => !!p);

  function heldBrowser() {
    const browser = new HeldFolder("browser");
    browser.kind = "browser";
    return browser;
  }

  it.each(kinds)("%s being written when the folder is chosen ends in the browser whole and is moved into the folder", async (_, save) => {
    const browser = heldBrowser();
    const lib = new Library(browser, null);
    const reached = browser.hold();
    const saving = save(lib);
    await reached;
    const folder = new MemoryFolder();
    const adopting = lib.adopt(folder);
    browser.release();
    const item = await saving;
    expect(await adopting).toEqual({ found: 0, moved: 1 });
    expect(lib.store).toBe(folder);
    expect(lib.index.items.map((i) => i.id)).toEqual([item.id]);
    expect((folder.index as LibIndex).items.map((i) => i.id)).toEqual([item.id]);
    expect(filesOf(item).length).toBeGreaterThan(0);
    for (const p of filesOf(item)) expect(await folder.exists(p)).toBe(true);
  });

  it.each(kinds)("%s whose save chooses the folder first writes every file there", async (_, save) => {
    const browser = new BrowserStore(await openStudioDb(() => new IDBFactory()));
    const lib = new Library(browser, null);
    await lib.load();
    const dir = new MemoryDir("Lessons");
    dir.permission = "granted";
    const folders = new FolderMode(lib, browser, () => {}, { showDirectoryPicker: async () => dir as unknown as FileSystemDirectoryHandle });
    lib.beforeSave = () => folders.beforeSave();
    const item = await save(lib);
    expect(lib.store.kind).toBe("folder");
    for (const p of filesOf(item)) expect([await lib.store.exists(p), await browser.exists(p)]).toEqual([true, false]);
  });

  it("a delete asked while the browser items move deletes the moved item", async () => {
    const lib = new Library(heldBrowser(), null);
    const item = await lib.saveBackground({ name: "Sky", blob: png(), project: {} });
    const folder = new HeldFolder();
    const reached = folder.hold();
    const adopting = lib.adopt(folder);
    await reached;
    const deleting = lib.deleteItem(item.id);
    folder.release();
    await Promise.all([adopting, deleting]);
    expect(lib.index.items).toEqual([]);
    expect((folder.index as LibIndex).items).toEqual([]);
    expect([...folder.files.keys()]).toEqual([]);
  });
});

describe("saves of one name at once", () => {
  // The kind, a save of it under a name, and the files each save writes beside its main one.
  const kinds: [string, (lib: Library, name: string, text: string) => Promise<LibItem>, (path: string) => string[]][] = [
    ["props", (lib, name, text) => lib.saveProp({ name, category: "Toys", blob: png(text) }), () => []],
    ["backgrounds", (lib, name, text) => lib.saveBackground({ name, blob: png(text), project: { name: text } }), (p) => [p.replace(/\.jpg$/, ".bg.json")]],
    ["face filters", (lib, name, text) => lib.saveMask({ name, previewBlob: png(`${text} preview`), json: { name: text } }), (p) => [p.replace(/\.mask\.json$/, ".png")]],
  ];

  it.each(kinds)("two new %s of one name get a file and an entry each, with the Cam copies", async (_, save, beside) => {
    const cam = new FakeCam();
    const folder = new MemoryFolder();
    const lib = new Library(folder, cam);
    const saved = await Promise.all([save(lib, "Ball", "first"), save(lib, "Ball", "second")]);
    const paths = saved.map((i) => i.path!);
    expect(new Set(paths).size).toBe(2);
    expect((folder.index as LibIndex).items.map((i) => i.path).sort()).toEqual([...paths].sort());
    const files = paths.flatMap((p) => [p, ...beside(p)]);
    expect(new Set(files).size).toBe(files.length);
    expect(await (await folder.read(paths[0])).text()).toContain("first");
    expect(await (await folder.read(paths[1])).text()).toContain("second");
    for (const p of paths) for (const b of beside(p)) expect(folder.files.has(b)).toBe(true);
  });

  it("a name typed with a free number waits for the saves that could take that path", async () => {
    const folder = new MemoryFolder();
    const lib = new Library(folder, null);
    const saved = await Promise.all(["Ball", "Ball", "Ball-2", "ball-3"].map((name, i) => lib.saveProp({ name, category: "Toys", blob: png(`${i}`) })));
    const paths = saved.map((i) => i.path!.toLowerCase());
    expect(new Set(paths).size).toBe(4);
    for (const [i, item] of saved.entries()) expect(await (await folder.read(item.path!)).text()).toBe(`${i}`);
  });

  it("index writes that overlap end with every entry in the folder's file", async () => {
    // The folder's file is written from the index as it stood when each write began.
    class SlowIndex extends MemoryFolder {
      first: (() => void) | null = null;
      started = 0;
      override async saveIndex(index: LibIndex) {
        const text = JSON.stringify(index);
        if (this.started++ === 0) await new Promise<void>((r) => (this.first = r));
        this.index = JSON.parse(text);
      }
    }
    const folder = new SlowIndex();
    const lib = new Library(folder, null);
    const saves = [lib.saveProp({ name: "Ball", category: "Toys", blob: png() }), lib.saveProp({ name: "Cup", category: "Toys", blob: png() })];
    await vi.waitFor(() => expect(folder.first).not.toBeNull());
    // The second save has its entry listed: its own write waits for the first to end.
    await vi.waitFor(() => expect(lib.index.items).toHaveLength(2));
    folder.first!();
    await Promise.all(saves);
    expect((folder.index as LibIndex).items.map((i) => i.name)).toEqual(["Ball", "Cup"]);
  });
});

describe("the name of a Cam copy", () => {
  const x = (n: number) => "x".repeat(n);
  it.each([
    ["a short name", "Red ball", "Prop", ".png", "Red ball.png"],
    ["a long file name, cut so that the ending fits", x(120), "Prop", ".png", `${x(76)}.png`],
    ["a long background name", x(79), "Background", ".jpg", `${x(76)}.jpg`],
    ["exactly the length that fits", x(76), "Prop", ".png", `${x(76)}.png`],
    ["whole characters, never half of one, within the 255 bytes a file name may take", "😀".repeat(90), "Prop", ".png", `${"😀".repeat(62)}.png`],
    ["a cut at a space or dot loses them", `${x(75)} . more`, "Prop", ".png", `${x(75)}.png`],
    ["only spaces", "   ", "Prop", ".png", "Prop.png"],
    ["only dots and spaces", ". . ...", "Background", ".jpg", "Background.jpg"],
    ["characters Windows refuses", 'a:b?  "c"\u0007', "Prop", ".png", "a b c.png"],
  ])("%s", (_, name, fallback, ending, want) => {
    expect(camFileName(name, fallback, ending)).toBe(want);
  });

  it.each([
    ["characters Windows refuses", "Unit 3: Plants", "Props/Unit 3 Plants"],
    ["a trailing dot", "Hats.", "Props/Hats"],
    ["a device word", "CON", "Props/CON_"],
    ["a device word before a dot", "com1 .x", "Props/com1_ .x"],
    ["a word that only starts like one", "Console", "Props/Console"],
    ["a slash stays one folder", "Hats/Big", "Props/Hats Big"],
    ["a backslash stays one folder", "a\\b", "Props/a b"],
    ["nothing left", ".", "Props/My props"],
  ])("a prop category with %s goes to one folder inside Props", async (_, category, folder) => {
    expect(camPropFolder(category)).toBe(folder);
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const prop = await lib.saveProp({ name: "Leaf", category, blob: png() });
    expect([lib.copyFailure(prop), prop.camPath, prop.category]).toEqual([null, `${folder}/Leaf.png`, category]);
  });

  it("a device word as a file name is marked as the library marks it", () => {
    expect(["CON", "nul.x", "LPT\u00b2"].map((n) => camFileName(n, "Prop", ".png"))).toEqual(["CON_.png", "nul_.x.png", "LPT\u00b2_.png"]);
  });

  it("a prop or background whose name the library would cut or clean away still reaches the Cam", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const long = await lib.saveProp({ name: `A picture with a very long file name ${x(60)}`, category: "Toys", blob: png() });
    expect(lib.copyFailure(long)).toBeNull();
    expect(long.camPath).toBe(`Props/Toys/A picture with a very long file name ${x(39)}.png`);
    const dots = await lib.saveProp({ name: " .. ", category: "Toys", blob: png() });
    expect([lib.copyFailure(dots), dots.camPath]).toEqual([null, "Props/Toys/Prop.png"]);
    const bg = await lib.saveBackground({ name: `Our class ${x(90)}`, blob: png(), project: {} });
    expect([lib.copyFailure(bg), bg.camPath]).toEqual([null, `Backgrounds/Our class ${x(66)}.jpg`]);
    // Saved again over itself, the cut copy keeps its place.
    const again = await lib.saveProp({ name: long.name!, category: "Toys", blob: png("2"), replaceId: long.id });
    expect(again.camPath).toBe(long.camPath);
    expect(cam.held.get(long.camPath!)).toBe("2");
  });
});

describe("the index", () => {
  it("survives a new window (the database keeps it) and a broken one reads as new", async () => {
    const factory = new IDBFactory();
    const one = new Library(new BrowserStore(await openStudioDb(() => factory)), null);
    await one.load();
    await one.saveBackground({ name: "Sky", blob: png(), project: { layers: [] } });
    const two = new Library(new BrowserStore(await openStudioDb(() => factory)), null);
    await two.load();
    expect(two.list("background").map((i) => [i.path, i.projectPath])).toEqual([["backgrounds/Sky.jpg", "backgrounds/Sky.bg.json"]]);
    expect(readIndex({ items: "no" })).toEqual({ version: 1, items: [] });
    expect(readIndex([1])).toEqual({ version: 1, items: [] });
  });

  it("a hand-written folder index keeps only fields of the right type", async () => {
    const folder = new MemoryFolder();
    await folder.write("props/Hats/cap.png", png());
    folder.index = {
      version: 1,
      items: [
        { id: "a", kind: "prop", name: { evil: true }, category: ["Hats"], path: "props/Hats/cap.png", camPath: 7, createdAt: "soon", publish: "yes", imported: "no" },
        { id: "b", kind: "mask", name: "Cat", path: 12, mode: "sideways", prefab: 1 },
        { id: "c", kind: "sticker", name: "Odd", path: "props/x.png" },
        { id: 4, kind: "prop", name: "Numbered" },
        null,
        "text",
      ],
    };
    const lib = new Library(folder, null);
    await lib.load();
    expect(lib.index.items).toEqual([{ id: "a", kind: "prop", path: "props/Hats/cap.png" }, { id: "b", kind: "mask", name: "Cat" }]);
    // The scan then drops the entry without a file and finds the picture once.
    expect(await lib.scan()).toBe(0);
    expect(lib.list("prop").map((i) => i.path)).toEqual(["props/Hats/cap.png"]);
    expect(lib.list("mask")).toEqual([]);
  });

  it("a hand-written index that lists one id twice keeps both entries, each with its own id", async () => {
    const folder = new MemoryFolder();
    for (const p of ["props/Hats/cap.png", "props/Hats/top.png", "props/Hats/bow.png"]) await folder.write(p, png(p));
    folder.index = {
      version: 1,
      items: [
        { id: "a", kind: "prop", name: "Cap", path: "props/Hats/cap.png" },
        { id: "a", kind: "prop", name: "Top hat", path: "props/Hats/top.png" },
        { id: "a", kind: "prop", name: "Cap again", path: "props/Hats/cap.png" },
        { id: "b", kind: "prop", name: "Bow", path: "props/Hats/bow.png" },
      ],
    };
    const lib = new Library(folder, null);
    await lib.load();
    const ids = lib.index.items.map((i) => i.id);
    expect(ids[0]).toBe("a");
    expect(ids[3]).toBe("b");
    expect(new Set(ids).size).toBe(4);
    const [, top, again] = lib.index.items;
    // Each acts on its own entry; a file another entry still shows stays.
    await lib.saveProp({ name: "top", category: "Hats", blob: png("new top"), replaceId: top.id });
    expect(lib.find("a")?.name).toBe("Cap");
    expect(await (await folder.read("props/Hats/top.png")).text()).toBe("new top");
    await lib.deleteItem(again.id);
    expect(lib.index.items.map((i) => i.name)).toEqual(["Cap", "top", "Bow"]);
    expect(await folder.exists("props/Hats/cap.png")).toBe(true);
    await lib.deleteItem(top.id);
    expect(lib.index.items.map((i) => i.name)).toEqual(["Cap", "Bow"]);
    expect(await folder.exists("props/Hats/top.png")).toBe(false);
    // The new ids are written with the index.
    expect((folder.index as LibIndex).items.map((i) => i.id)).toEqual(["a", "b"]);
  });

  it("a delete whose index cannot be written keeps the entry and its files, and says why", async () => {
    const lib = await browserLibrary();
    const item = await lib.saveBackground({ name: "Sky", blob: png(), project: {} });
    const store = lib.store;
    const save = store.saveIndex.bind(store);
    store.saveIndex = async () => {
      throw new Error("The disk is full.");
    };
    let told = 0;
    lib.on(() => (told += 1));
    await expect(lib.deleteItem(item.id)).rejects.toThrow("The disk is full.");
    expect(lib.find(item.id)).toBe(item);
    expect(await store.exists("backgrounds/Sky.jpg")).toBe(true);
    expect(await store.exists("backgrounds/Sky.bg.json")).toBe(true);
    expect(told).toBe(0);
    store.saveIndex = save;
    await lib.deleteItem(item.id);
    expect([lib.find(item.id), await store.exists("backgrounds/Sky.jpg"), told]).toEqual([undefined, false, 1]);
  });

  it("a delete whose index write fails puts back its entry and keeps the one another save listed meanwhile", async () => {
    const folder = new MemoryFolder();
    const lib = new Library(folder, null);
    const ball = await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    const write = folder.saveIndex.bind(folder);
    let reached: () => void = () => {};
    let fail: () => void = () => {};
    const failing = new Promise<void>((r) => (reached = r));
    folder.saveIndex = async () => {
      folder.saveIndex = write;
      reached();
      await new Promise<void>((r) => (fail = r));
      throw new Error("The disk is full.");
    };
    const deleting = lib.deleteItem(ball.id);
    await failing;
    const saving = lib.saveProp({ name: "Cup", category: "Toys", blob: png() });
    await vi.waitFor(() => expect(lib.index.items.map((i) => i.name)).toContain("Cup"));
    fail();
    await expect(deleting).rejects.toThrow("The disk is full.");
    const cup = await saving;
    expect(lib.index.items.map((i) => i.id).sort()).toEqual([ball.id, cup.id].sort());
    expect((folder.index as LibIndex).items.map((i) => i.id).sort()).toEqual([ball.id, cup.id].sort());
  });

  it("deleting removes the studio's files but never the Cam copy", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const item = await lib.saveBackground({ name: "Sky", blob: png(), project: {} });
    await lib.deleteItem(item.id);
    expect(await lib.store.exists("backgrounds/Sky.jpg")).toBe(false);
    expect(await lib.store.exists("backgrounds/Sky.bg.json")).toBe(false);
    expect(cam.files.has("Backgrounds/Sky.jpg")).toBe(true);
  });
});

describe("folders", () => {
  it("scans pictures into categories and names, and masks by their folder", async () => {
    const folder = new MemoryFolder();
    for (const p of ["props/Hats/cap.png", "props/Fun/Party/hat.webp", "props/loose_one.JPG", "props/Hats/notes.txt", "backgrounds/03 - sea-view.jpg", "masks/prefab/cat.mask.json", "masks/prefab/cat.png", "masks/character/dog.mask.json"]) {
      await folder.write(p, png());
    }
    const lib = new Library(folder, null);
    await lib.load();
    expect(await lib.scan()).toBe(6);
    expect(lib.list("prop").map((i) => [i.category, i.name])).toEqual([
      ["Fun / Party", "Hat"],
      ["Hats", "Cap"],
      ["Uncategorized", "Loose one"],
    ]);
    expect(lib.list("background")[0].name).toBe("Sea view");
    const masks = lib.list("mask").map((i) => [i.name, i.mode, i.prefab ?? false, i.preview]);
    expect(masks).toEqual([
      ["Cat", "stretch", true, "masks/prefab/cat.png"],
      ["Dog", "character", false, ""],
    ]);
  });

  it("adopting a folder moves the browser items once and says how many", async () => {
    const lib = await browserLibrary();
    await lib.saveProp({ name: "Ball", category: "Toys", blob: png("ball") });
    const folder = new MemoryFolder();
    const first = await lib.adopt(folder);
    expect(first).toEqual({ found: 0, moved: 1 });
    expect(await (await folder.read("props/Toys/Ball.png")).text()).toBe("ball");
    // The same browser items again: already in the folder's index.
    const again = await browserLibrary();
    await again.saveProp({ name: "Ball", category: "Toys", blob: png("ball") });
    expect((await again.adopt(folder)).moved).toBe(0);
  });

  it("a folder whose index cannot be written is not adopted: the library stays in the browser as it was", async () => {
    const lib = await browserLibrary();
    const browser = lib.store;
    await lib.saveProp({ name: "Ball", category: "Toys", blob: png("ball") });
    const folder = new MemoryFolder();
    folder.saveIndex = async () => {
      throw new Error("TypeMismatchError");
    };
    await expect(lib.adopt(folder)).rejects.toThrow("TypeMismatchError");
    expect(lib.store).toBe(browser);
    expect(lib.list("prop").map((i) => i.path)).toEqual(["props/Toys/Ball.png"]);
    await lib.saveProp({ name: "Cup", category: "Toys", blob: png("cup") });
    expect(await (await browser.read("props/Toys/Cup.png")).text()).toBe("cup");
  });

  it("a file on disk that no item lists still takes its path", async () => {
    const folder = new MemoryFolder();
    await folder.write("props/Toys/Ball.png", png());
    const lib = new Library(folder, null);
    expect(await lib.uniquePath("props/Toys", "Ball", ".png")).toBe("props/Toys/Ball-2.png");
  });
});

describe("entries of a hand-made index that share one file", () => {
  const text = async (store: FileStore, path: string) => (await store.read(path)).text();

  /** Two entries on one picture: the second spells its path as given; the disk ignores case. */
  async function sharing(spelt: string) {
    const folder = new MemoryFolder("Lessons", true);
    await folder.write("props/Hats/cap.png", png("cap"));
    folder.index = {
      version: 1,
      items: [
        { id: "a", kind: "prop", name: "Cap", category: "Hats", path: "props/Hats/cap.png" },
        { id: "b", kind: "prop", name: "Cap again", category: "Hats", path: spelt },
      ],
    };
    const lib = new Library(folder, null);
    await lib.load();
    return { folder, lib };
  }

  const spellings = ["props/Hats/cap.png", "props/Hats/Cap.png", "./props/Hats/cap.png", "props//Hats/cap.png"];
  const operations: [string, (lib: Library) => Promise<unknown>, string[]][] = [
    ["deleting the first", (lib) => lib.deleteItem("a"), ["b"]],
    ["deleting the second", (lib) => lib.deleteItem("b"), ["a"]],
    ["saving the first again over itself", (lib) => lib.saveProp({ name: "cap", category: "Hats", blob: png("new"), replaceId: "a" }), ["a", "b"]],
    ["saving the second again over itself", (lib) => lib.saveProp({ name: "cap", category: "Hats", blob: png("new"), replaceId: "b" }), ["a", "b"]],
    ["saving a new prop of that name", (lib) => lib.saveProp({ name: "cap", category: "Hats", blob: png("new") }), ["a", "b", expect.any(String)]],
  ];
  describe.each(spellings)("spelt %j", (spelt) => {
    it.each(operations)("%s keeps the picture the other entry still shows", async (_, operation, ids) => {
      const { folder, lib } = await sharing(spelt);
      await operation(lib);
      expect(lib.index.items.map((i) => i.id)).toEqual(ids);
      expect(await text(folder, "props/Hats/cap.png")).toBe("cap");
      // A save that could not use the shared file went to the next free name.
      for (const i of lib.index.items) if (i.path !== "props/Hats/cap.png" && i.path !== spelt) expect(i.path).toBe("props/Hats/cap-2.png");
    });

    it("deleting both removes the file once no entry refers to it", async () => {
      const { folder, lib } = await sharing(spelt);
      await lib.deleteItem("b");
      await lib.deleteItem("a");
      expect(lib.index.items).toEqual([]);
      expect(folder.files.size).toBe(0);
    });
  });

  it.each([
    ["background, whose project file", { preview: "backgrounds/Sky.bg.json" }, (lib: Library) => lib.saveBackground({ name: "Sky", blob: png(), project: {} }), "backgrounds/Sky-2.jpg"],
    ["face filter, whose picture", { path: "masks/character/cat.PNG" }, (lib: Library) => lib.saveMask({ name: "Cat", previewBlob: png(), json: {} }), "masks/character/Cat-2.mask.json"],
  ])("a new %s another entry holds, goes to the next free name", async (_, holds: { path?: string; preview?: string }, save, want) => {
    const folder = new MemoryFolder("Lessons", true);
    const held = holds.preview ?? holds.path!;
    await folder.write(held, png("held"));
    folder.index = { version: 1, items: [{ id: "o", kind: "prop", path: "props/x/y.png", ...holds }] };
    const lib = new Library(folder, null);
    await lib.load();
    expect((await save(lib)).path).toBe(want);
    expect(await text(folder, held)).toBe("held");
  });

  it("saving over an item leaves the Cam copy that another entry also records", async () => {
    const cam = new FakeCam();
    const lib = await browserLibrary(cam);
    const first = await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    lib.index.items.push({ id: "b", kind: "prop", name: "Ball too", path: "props/Toys/Other.png", camPath: "props\\toys\\ball.png" });
    const again = await lib.saveProp({ name: "Ball", category: "Toys", blob: png(), replaceId: first.id });
    expect([...cam.files].sort()).toEqual(["Props/Toys/Ball (2).png", "Props/Toys/Ball.png"]);
    expect(again.camPath).toBe("Props/Toys/Ball (2).png");
  });

  it("adopting a folder leaves behind a browser item that would write over a file the folder's entries hold", async () => {
    const lib = await browserLibrary();
    await lib.saveProp({ name: "Ball", category: "Toys", blob: png("browser") });
    await lib.saveBackground({ name: "Sky", blob: png("sky"), project: {} });
    const folder = new MemoryFolder("Lessons", true);
    await folder.write("props/toys/ball.png", png("folder"));
    await folder.write("backgrounds/other.jpg", png("other"));
    await folder.write("backgrounds/sky.bg.json", png("project"));
    folder.index = { version: 1, items: [{ id: "f", kind: "background", path: "backgrounds/other.jpg", projectPath: "backgrounds/sky.bg.json" }] };
    expect(await lib.adopt(folder)).toEqual({ found: 1, moved: 0 });
    expect(await text(folder, "props/Toys/Ball.png")).toBe("folder");
    expect(await text(folder, "backgrounds/sky.bg.json")).toBe("project");
  });

  it.each([
    ["ignores case: the entry spelt otherwise is that file", true, ["Cap.png"], ["props/Hats/CAP.png"]],
    ["tells case apart: a file of another spelling is another picture", false, ["CAP.png", "cap.png"], ["props/Hats/CAP.png", "props/Hats/cap.png"]],
  ])("a scan of a disk that %s", async (_, caseBlind, files, want) => {
    const folder = new MemoryFolder("Lessons", caseBlind);
    for (const f of files) await folder.write(`props/Hats/${f}`, png());
    folder.index = { version: 1, items: [{ id: "a", kind: "prop", path: "props/Hats/CAP.png" }] };
    const lib = new Library(folder, null);
    await lib.load();
    await lib.scan();
    expect(lib.list("prop").map((i) => i.path).sort()).toEqual(want);
  });
});

describe("export", () => {
  it("puts every readable file under its path and the index last", async () => {
    const lib = await browserLibrary();
    await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    await lib.saveMask({ name: "Cat", previewBlob: png(), json: { v: 1 }, mode: "stretch", prefab: true });
    const bytes = new Uint8Array(await (await lib.exportZip()).arrayBuffer());
    const text = new TextDecoder("latin1").decode(bytes);
    const names = [...text.matchAll(/PK\x01\x02[\s\S]{42}([^\x00]*?)(?=PK)/g)].map((m) => m[1]);
    expect(names).toEqual(["props/Toys/Ball.png", "masks/prefab/Cat.mask.json", "masks/prefab/Cat.png", "brindlemoss-library.json"]);
  });
});

describe("displayName", () => {
  it.each([
    ["03 - sea-view.jpg", "Sea view"],
    ["red__ball.png", "Red ball"],
    ["cat.mask.json", "Cat"],
    ["2024.png", ""],
  ])("%j → %j", (file, want) => expect(displayName(file)).toBe(want));
});

describe("a browser database that will not open", () => {
  it.each([
    ["no database at all", () => undefined],
    ["reading it throws (storage blocked)", () => { throw new DOMException("denied", "SecurityError"); }],
    ["opening throws", () => ({ open: () => { throw new DOMException("no", "UnknownError"); } }) as unknown as IDBFactory],
  ])("%s: the studio starts without one", async (_, factory) => {
    expect(await openStudioDb(factory as () => IDBFactory | undefined)).toBeNull();
  });

  it("a newer database than ours is refused, and the one left is not touched", async () => {
    const factory = new IDBFactory();
    const newer = factory.open("qv-studio", 2);
    await new Promise((r) => (newer.onsuccess = r));
    newer.result.close();
    expect(await openStudioDb(() => factory)).toBeNull();
  });

  it("an open that does not answer in time starts without one, and its late answer is closed", async () => {
    const req = { result: null as unknown, onsuccess: null as null | (() => void) };
    const factory = { open: () => req } as unknown as IDBFactory;
    expect(await openStudioDb(() => factory, 20)).toBeNull();
    let closed = 0;
    req.result = { close: () => (closed += 1) };
    req.onsuccess?.();
    expect(closed).toBe(1);
  });

  it("saves nothing, says so, and tells the teacher what to do in each mode", async () => {
    const browser = new BrowserStore(null);
    const lib = new Library(browser, new FakeCam());
    await lib.load();
    expect(browser.opened).toBe(false);
    await expect(lib.saveProp({ name: "Ball", category: "Toys", blob: png() })).rejects.toThrow("This browser cannot store files.");
    expect(lib.index.items).toEqual([]);

    expect(programStatus(true)).toMatchObject({ text: "Saved to your Brindlemoss Cam library", tone: "good" });
    expect(programStatus(false)).toMatchObject({ text: "Cannot save: storage could not be opened", tone: "bad" });
    expect(programStatus(false).problem).toContain("close the studio and open it again");
    const website = (picker: boolean) =>
      new FolderMode(lib, browser, () => {}, picker ? { showDirectoryPicker: async () => ({}) as FileSystemDirectoryHandle } : {}).status();
    expect(website(true)).toMatchObject({ text: "Cannot save: storage could not be opened", tone: "bad", reconnect: false });
    expect(website(true).problem).toContain("Click “Choose library folder” to save your work to a folder on your computer instead");
    expect(website(false).problem).toContain("open the studio in Chrome or Edge");
    // A working database keeps the usual words and no problem.
    const working = new FolderMode(await browserLibrary(), new BrowserStore(await openStudioDb(() => new IDBFactory())), () => {}, {}).status();
    expect(working).toEqual({ text: "Saving in this browser only", tone: "warn", title: expect.any(String), reconnect: false });
  });
});

/**
 * A directory handle in memory, as the browser's folder picker hands one over. A read-only one
 * (a locked drive, a folder without write rights) lists and reads but refuses every write.
 */
class MemoryDir {
  readonly kind = "directory" as const;
  children = new Map<string, MemoryDir | { kind: "file"; name: string; blob: Blob }>();
  permission: "granted" | "denied" | "prompt" = "prompt";
  constructor(
    readonly name: string,
    readonly readOnly = false,
  ) {}
  private refuse(): never {
    throw new DOMException("The folder cannot be written.", "NoModificationAllowedError");
  }
  async queryPermission() {
    return this.permission;
  }
  async requestPermission() {
    return this.permission;
  }
  async getDirectoryHandle(name: string, o: { create?: boolean } = {}) {
    const c = this.children.get(name);
    if (c instanceof MemoryDir) return c;
    if (c || !o.create) throw new DOMException(name, "NotFoundError");
    if (this.readOnly) this.refuse();
    const d = new MemoryDir(name);
    this.children.set(name, d);
    return d;
  }
  async getFileHandle(name: string, o: { create?: boolean } = {}) {
    let c = this.children.get(name);
    if (c instanceof MemoryDir) throw new DOMException(name, "TypeMismatchError");
    if (!c) {
      if (!o.create) throw new DOMException(name, "NotFoundError");
      if (this.readOnly) this.refuse();
      c = { kind: "file", name, blob: new Blob([]) };
      this.children.set(name, c);
    }
    const file = c;
    return {
      kind: "file",
      getFile: async () => file.blob,
      createWritable: async () => {
        if (this.readOnly) this.refuse();
        const parts: Blob[] = [];
        return { write: async (b: Blob) => void parts.push(b), close: async () => void (file.blob = new Blob(parts)) };
      },
    };
  }
  async removeEntry(name: string) {
    if (this.readOnly) this.refuse();
    this.children.delete(name);
  }
  async *entries() {
    yield* this.children.entries();
  }
}

describe("reconnecting a remembered folder", () => {
  async function remembered(dir: MemoryDir) {
    const toasts: string[] = [];
    const browser = new BrowserStore(await openStudioDb(() => new IDBFactory()));
    const lib = new Library(browser, null);
    await lib.load();
    const folders = new FolderMode(lib, browser, (t) => toasts.push(t), { showDirectoryPicker: async () => dir as unknown as FileSystemDirectoryHandle });
    folders.pending = dir as unknown as FileSystemDirectoryHandle;
    return { lib, folders, toasts };
  }

  it.each([
    ["the teacher's OK, a folder that can be written", "granted", false, ["Library folder reconnected"], "folder", "Saving to folder: Lessons"],
    ["the teacher's OK, a folder that then refuses every write", "granted", true, ["This folder is read-only. Choose another folder."], "browser", "Saving in this browser only"],
    ["no OK", "denied", false, ["Could not reconnect the folder. Choose it again."], "browser", "Folder “Lessons” needs your OK — click Reconnect"],
  ] as const)("%s: says only what happened", async (_, permission, readOnly, said, kind, pill) => {
    const dir = new MemoryDir("Lessons", readOnly);
    dir.permission = permission;
    const { lib, folders, toasts } = await remembered(dir);
    await folders.reconnect();
    expect(toasts).toEqual(said);
    expect(lib.store.kind).toBe(kind);
    expect(folders.status().text).toBe(pill);
    // Saving goes where the pill says.
    const saved = await lib.saveProp({ name: "Ball", category: "Toys", blob: png() });
    expect(await lib.store.exists(saved.path!)).toBe(true);
    expect(dir.children.has("props")).toBe(kind === "folder");
  });
});

/**
 * The tabs of one page: one turn for all of them (a Web Lock), and news that reaches every tab
 * but the one that tells. `news: false` keeps each tab's list as it loaded it; `locks: false` is
 * a browser without Web Locks, where each tab has only its own turn.
 */
function page({ news = true, locks = true } = {}) {
  const turn = windowTurn();
  const names = windowTurn();
  const ears = new Set<() => void>();
  return (): IndexSharing => {
    let mine: (() => void) | null = null;
    return {
      turn: locks ? turn : windowTurn(),
      names: locks ? names : windowTurn(),
      acrossWindows: locks,
      tell: () => {
        if (news) for (const ear of [...ears]) if (ear !== mine) ear();
      },
      hear: (heard) => {
        mine = heard;
        ears.add(heard);
        return () => ears.delete(heard);
      },
    };
  };
}

describe("one library open in several tabs", () => {
  /** Each store, as each new tab opens it: the browser's database, a folder, the folder's own file. */
  const stores: [string, () => Promise<() => Promise<FileStore>>][] = [
    [
      "the browser's database",
      async () => {
        const factory = new IDBFactory();
        return async () => new BrowserStore(await openStudioDb(() => factory));
      },
    ],
    [
      "a folder",
      async () => {
        const dir = new MemoryDir("Lessons");
        await new FolderStore(dir as unknown as FileSystemDirectoryHandle).prepare();
        return async () => new FolderStore(dir as unknown as FileSystemDirectoryHandle);
      },
    ],
  ];
  const mask = (lib: Library, name: string) => lib.saveMask({ name, previewBlob: png(name), json: { name } });

  async function tabs(store: () => Promise<FileStore>, sharing: () => IndexSharing, n = 2): Promise<Library[]> {
    const out: Library[] = [];
    for (let i = 0; i < n; i++) {
      const lib = new Library(await store(), null, undefined, sharing());
      await lib.load();
      out.push(lib);
    }
    return out;
  }
  const names = (lib: Library) => lib.index.items.map((i) => i.name).sort();

  it.each(stores)("in %s, a save in each tab keeps both; a third tab lists both", async (_, open) => {
    const store = await open();
    const [a, b] = await tabs(store, page({ news: false }));
    await mask(a, "Fox");
    await mask(b, "Cat");
    const [c] = await tabs(store, page());
    expect(names(c)).toEqual(["Cat", "Fox"]);
    // The tab that wrote last lists what it read back too.
    expect(names(b)).toEqual(["Cat", "Fox"]);
  });

  it.each(stores)("in %s, a delete in one tab is not undone by the other, and drops nothing it did not remove", async (_, open) => {
    const store = await open();
    const [first] = await tabs(store, page());
    const fox = await mask(first, "Fox");
    await mask(first, "Owl");
    const [a, b] = await tabs(store, page({ news: false }));
    await a.deleteItem(fox.id);
    // B still shows the fox: its save, publish mark and delete leave it deleted.
    await mask(b, "Cat");
    await b.setPublish(b.list("mask").find((i) => i.name === "Owl")!.id, "queued");
    await b.deleteItem(fox.id);
    await mask(a, "Hen");
    const [c] = await tabs(store, page());
    expect(names(c)).toEqual(["Cat", "Hen", "Owl"]);
    expect(c.list("mask").find((i) => i.name === "Owl")?.publish).toBe("queued");
    expect(await c.store.exists(fox.path!)).toBe(false);
  });

  it.each(stores)("in %s, saves of both tabs at once are all listed, each under its own file", async (_, open) => {
    const store = await open();
    const [a, b] = await tabs(store, page());
    const saved = await Promise.all(["Fox", "Cat", "Owl", "Hen"].flatMap((n) => [mask(a, n), mask(b, n)]));
    const [c] = await tabs(store, page());
    expect(c.index.items.map((i) => i.id).sort()).toEqual(saved.map((i) => i.id).sort());
    expect(new Set(c.index.items.map((i) => i.path)).size).toBe(8);
  });

  it("in a browser without Web Locks, the database's own turn keeps the saves of two tabs whose writes meet", async () => {
    const factory = new IDBFactory();
    // The first two reads of the index (one by each tab) wait for each other.
    let read = 0;
    let both: () => void = () => {};
    const met = new Promise<void>((r) => (both = r));
    const store = async () => {
      const db = new BrowserStore(await openStudioDb(() => factory));
      const load = db.loadIndex.bind(db);
      db.loadIndex = async () => {
        const value = await load();
        if (++read > 2) return value;
        if (read === 2) both();
        await met;
        return value;
      };
      return db;
    };
    const sharing = page({ locks: false });
    const [a, b] = [new Library(await store(), null, undefined, sharing()), new Library(await store(), null, undefined, sharing())];
    await Promise.all([mask(a, "Fox"), mask(b, "Cat")]);
    both();
    const [c] = await tabs(() => store(), page(), 1);
    expect(names(c)).toEqual(["Cat", "Fox"]);
  });

  it("the other tabs hear of a change and show it; an item saved over there is read again", async () => {
    const store = await stores[0][1]();
    const [a, b] = await tabs(store, page());
    let told = 0;
    b.on(() => (told += 1));
    const fox = await mask(a, "Fox");
    await vi.waitFor(() => expect(names(b)).toEqual(["Fox"]));
    expect(told).toBeGreaterThan(0);
    const shown = b.find(fox.id)!;
    await a.saveMask({ name: "Fox", previewBlob: png("new"), json: {}, replaceId: fox.id, publish: true });
    await vi.waitFor(() => expect(b.version(fox.id)).toBe(1));
    // The tab's own object for the item is the one updated.
    expect([b.find(fox.id), shown.publish]).toEqual([shown, "queued"]);
    await a.deleteItem(fox.id);
    await vi.waitFor(() => expect(b.index.items).toEqual([]));
  });

  it("a delete in a tab that has not seen the other's save over the item removes the files that save wrote", async () => {
    const store = await stores[1][1]();
    const [a, b] = await tabs(store, page({ news: false }));
    const fox = { ...(await mask(a, "Fox")) };
    await b.load();
    const renamed = { ...(await a.saveMask({ name: "Red fox", previewBlob: png(), json: {}, replaceId: fox.id })) };
    expect([b.find(fox.id)?.path, renamed.path]).toEqual([fox.path, "masks/character/Red-fox.mask.json"]);
    await b.deleteItem(fox.id);
    for (const p of [fox.path!, fox.preview!, renamed.path!, renamed.preview!]) expect(await b.store.exists(p)).toBe(false);
  });

  it.each([
    ["cannot be parsed", "it is not a valid index"],
    ["cannot be read", "The file is locked"],
  ])("in a folder, an index file that %s stops a save and an adopt; nothing is written over it", async (how, reason) => {
    const dir = new MemoryDir("Lessons");
    const folder = () => new FolderStore(dir as unknown as FileSystemDirectoryHandle);
    await folder().prepare();
    const [a, b] = await tabs(async () => folder(), page({ news: false }));
    await mask(a, "One");
    await mask(a, "Two");
    await b.load();
    const kept = await (await folder().read(INDEX_FILE)).text();
    const getFileHandle = dir.getFileHandle.bind(dir);
    const damaged = '{"version": 1, "items": [';
    if (how === "cannot be parsed") await folder().write(INDEX_FILE, new Blob([damaged]));
    else {
      dir.getFileHandle = async (name: string, o?: { create?: boolean }) => {
        const h = await getFileHandle(name, o);
        if (name !== INDEX_FILE || o?.create) return h;
        return { ...h, getFile: async () => Promise.reject(new DOMException("The file is locked.", "NotReadableError")) };
      };
    }
    const words = `the library's index (${INDEX_FILE}) could not be read: ${reason}. Nothing was changed, so that no item it lists is lost. Mend or remove that file in the library folder, then try again.`;
    await expect(mask(b, "Three")).rejects.toThrow(words);
    await expect(b.deleteItem(b.list("mask").find((i) => i.name === "One")!.id)).rejects.toThrow(words);
    // A window adopting the folder says why and stays in the browser.
    const toasts: string[] = [];
    const browser = new BrowserStore(await openStudioDb(() => new IDBFactory()));
    const lib = new Library(browser, null);
    await lib.load();
    await new FolderMode(lib, browser, (t) => toasts.push(t), { showDirectoryPicker: async () => dir as unknown as FileSystemDirectoryHandle }).choose();
    expect([lib.store.kind, toasts]).toEqual(["browser", [`Could not use this folder: ${words}`]]);
    dir.getFileHandle = getFileHandle;
    expect(await (await folder().read(INDEX_FILE)).text()).toBe(how === "cannot be parsed" ? damaged : kept);
    // Readable again (or mended), the next save keeps every entry.
    await folder().write(INDEX_FILE, new Blob([kept]));
    await mask(b, "Three");
    const [c] = await tabs(async () => folder(), page(), 1);
    expect(names(c)).toEqual(["One", "Three", "Two"]);
  });

  it("in a folder, a missing index file is a new one, and an index kept in the browser that cannot be read stops a save too", async () => {
    const dir = new MemoryDir("Lessons");
    const folder = new FolderStore(dir as unknown as FileSystemDirectoryHandle);
    await folder.prepare();
    const [a] = await tabs(async () => folder, page(), 1);
    await mask(a, "One");
    expect((JSON.parse(await (await folder.read(INDEX_FILE)).text()) as LibIndex).items.map((i) => i.name)).toEqual(["One"]);
    const [db] = await tabs(await stores[0][1](), page(), 1);
    await mask(db, "One");
    const load = db.store.loadIndex.bind(db.store);
    db.store.loadIndex = async () => Promise.reject(new DOMException("The read failed.", "UnknownError"));
    await expect(mask(db, "Two")).rejects.toThrow("The read failed.");
    db.store.loadIndex = load;
    expect(readIndex(await db.store.loadIndex()).items.map((i) => i.name)).toEqual(["One"]);
  });

  it("a delete in one tab while the other saves the item over it leaves no entry without its files", async () => {
    const store = await stores[1][1]();
    const [a, b] = await tabs(store, page({ news: false }));
    const fox = await mask(a, "Fox");
    await b.load();
    // B's delete runs once A has written its files under the same names, before A lists them.
    const write = a.store.write.bind(a.store);
    a.store.write = async (path: string, blob: Blob) => {
      await write(path, blob);
      if (path === fox.preview) await b.deleteItem(fox.id);
    };
    await expect(a.saveMask({ name: "Fox", previewBlob: png("new"), json: {}, replaceId: fox.id })).rejects.toThrow("“Fox” was deleted in another window while it was being saved.");
    const [c] = await tabs(store, page(), 1);
    expect(c.index.items).toEqual([]);
    // Saved under another name, its new files stay and it is listed again.
    const owl = { ...(await mask(a, "Owl")) };
    await b.load();
    a.store.write = async (path: string, blob: Blob) => {
      await write(path, blob);
      if (path === "masks/character/Snowy-owl.png") await b.deleteItem(owl.id);
    };
    const snowy = await a.saveMask({ name: "Snowy owl", previewBlob: png(), json: {}, replaceId: owl.id });
    const [d] = await tabs(store, page(), 1);
    expect(d.index.items.map((i) => [i.id, i.path])).toEqual([[owl.id, snowy.path]]);
    for (const p of [snowy.path!, snowy.preview!]) expect(await d.store.exists(p)).toBe(true);
    for (const p of [owl.path!, owl.preview!]) expect(await d.store.exists(p)).toBe(false);
  });

  it("a delete of an entry another tab deleted already removes nothing: a new save of that name keeps its files", async () => {
    const store = await stores[1][1]();
    const [a, b] = await tabs(store, page({ news: false }));
    const fox = await mask(a, "Fox");
    await b.load();
    await a.deleteItem(fox.id);
    // B, not yet told, deletes the fox it shows while A saves a new one under the same file names.
    const write = a.store.write.bind(a.store);
    a.store.write = async (path: string, blob: Blob) => {
      await write(path, blob);
      if (path === fox.preview) await b.deleteItem(fox.id);
    };
    const again = await mask(a, "Fox");
    expect([again.path, again.preview]).toEqual([fox.path, fox.preview]);
    const [c] = await tabs(store, page(), 1);
    expect(c.index.items.map((i) => i.id)).toEqual([again.id]);
    for (const p of [again.path!, again.preview!]) expect(await c.store.exists(p)).toBe(true);
  });

  it("two tabs adopting one folder at once list each of its files once, and move in each tab's items", async () => {
    const dir = new MemoryDir("Lessons");
    const folder = () => new FolderStore(dir as unknown as FileSystemDirectoryHandle);
    await folder().prepare();
    await folder().write("props/Hats/cap.png", png());
    const sharing = page();
    const [a, b] = await Promise.all(
      [0, 1].map(async () => {
        const lib = new Library(new BrowserStore(await openStudioDb(() => new IDBFactory())), null, undefined, sharing());
        await lib.load();
        return lib;
      }),
    );
    await mask(a, "Fox");
    await mask(b, "Cat");
    const found = await Promise.all([a.adopt(folder()), b.adopt(folder())]);
    expect(found.map((f) => f.found)).toEqual([1, 0]);
    const [c] = await tabs(async () => folder(), page());
    expect(c.index.items.map((i) => i.name).sort()).toEqual(["Cap", "Cat", "Fox"]);
  });
});

describe("the page's sharing", () => {
  it("takes a Web Lock of the library's own name where the browser has them, and tells by BroadcastChannel", async () => {
    const asked: string[] = [];
    const locks = { request: async <T,>(name: string, work: () => Promise<T>) => (asked.push(name), work()) };
    const win = (() => ({ navigator: { locks }, BroadcastChannel: globalThis.BroadcastChannel })) as unknown as () => Window & typeof globalThis;
    const one = pageSharing(win());
    const two = pageSharing(win());
    expect([one.acrossWindows, await one.turn(async () => 7), asked]).toEqual([true, 7, ["brindlemoss-studio-library"]]);
    let heard = 0;
    const stop = two.hear(() => (heard += 1));
    one.tell();
    await vi.waitFor(() => expect(heard).toBe(1));
    stop();
  });

  it("without Web Locks or BroadcastChannel: this window's own turn, and news by a storage event", async () => {
    const listeners = new Set<(e: StorageEvent) => void>();
    const values = new Map<string, string>();
    const win = {
      navigator: {},
      localStorage: { setItem: (k: string, v: string) => void values.set(k, v) },
      addEventListener: (_: string, l: (e: StorageEvent) => void) => listeners.add(l),
      removeEventListener: (_: string, l: (e: StorageEvent) => void) => listeners.delete(l),
    } as unknown as Window & typeof globalThis;
    const sharing = pageSharing(win);
    expect(sharing.acrossWindows).toBe(false);
    // One at a time: the second waits for the first to end.
    const order: string[] = [];
    let end: (() => void) | null = null;
    const first = sharing.turn(() => new Promise<void>((r) => (end = r)).then(() => void order.push("first")));
    const second = sharing.turn(async () => void order.push("second"));
    await vi.waitFor(() => expect(end).not.toBeNull());
    expect(order).toEqual([]);
    end!();
    await Promise.all([first, second]);
    expect(order).toEqual(["first", "second"]);
    let heard = 0;
    sharing.hear(() => (heard += 1));
    sharing.tell();
    const [key] = [...values.keys()];
    for (const l of listeners) l({ key: "other" } as StorageEvent);
    for (const l of listeners) l({ key } as StorageEvent);
    expect([key, heard]).toEqual(["brindlemoss-studio-library", 1]);
  });
});
