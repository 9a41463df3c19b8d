import { describe, expect, it } from "vitest";
import { DamagedPicture, deleteFilter, FilterSaver, filterPictureGone, openStatePicture, keptAfter, listFilters, partsOf, readMaskFile, savedMaskFile, saveWords, STILL_SAVING, type FilterState, type SaveResult, type SaveWording } from "./face_filters";
import { copyPoints, MODEL } from "./face_points";

type Pic = string;

function state(over: Partial<FilterState<Pic>> = {}): FilterState<Pic> {
  return {
    open: "open",
    closed: "closed",
    smiling: "smiling",
    mouthOpen: "mouth",
    pts: copyPoints(MODEL),
    size: 1.3,
    faceOnly: false,
    name: "Fox",
    rel: "",
    relName: "",
    xf: { x: 0, y: 0, s: 1, r: 0 },
    fromCharacter: false,
    ...over,
  };
}

function fakeLibrary(
  rule: boolean | (() => Promise<boolean>) = true,
  refuse = (path: string) => !path.startsWith("Props/My face filters/"),
  written: (path: string) => Promise<void> = async () => {},
) {
  const files = new Map<string, string>();
  const calls: string[] = [];
  const events: string[] = [];
  /** Folders renamed (`to`) or deleted (null) in the big window, in order: the marks are 1, 2, … */
  const folderEvents: { from: string; to: string | null }[] = [];
  // As the program follows a path from a mark: through the renames since, refused once deleted.
  const follow = (path: string, since: number | null) => {
    for (const e of since === null ? [] : folderEvents.slice(since - 1)) {
      if (path !== e.from && !path.startsWith(`${e.from}/`)) continue;
      if (e.to === null) throw "its folder was removed while it was being saved";
      path = e.to + path.slice(e.from.length);
    }
    return path;
  };
  const saver = new FilterSaver<Pic>({
    copy: (p) => p,
    ensureRule: typeof rule === "function" ? rule : async () => rule,
    encode: async (p) => new Blob([p]),
    mark: async () => folderEvents.length + 1,
    // One step, as the program's: every file lands, or none does.
    write: async (place, picture, parts, since) => {
      let rel: string;
      if ("folder" in place) {
        const folder = follow(place.folder, since);
        rel = `${folder}/${place.name}`;
        for (let n = 2; files.has(rel); n++) rel = `${folder}/${place.name.replace(/\.png$/, "")} (${n}).png`;
      } else {
        if (refuse(place.path)) throw "only masks can be saved again";
        rel = follow(place.path, since);
      }
      // Refused as asked, before the renames since are followed.
      const asked = partsOf("path" in place ? place.path : `${place.folder}/${rel.slice(rel.lastIndexOf("/") + 1)}`).parts;
      if (parts.some(([ending]) => refuse(asked + ending))) throw "only masks can be saved again";
      const at = partsOf(rel).parts;
      files.set(rel, await picture.text());
      for (const [ending, blob] of parts) files.set(at + ending, await blob.text());
      calls.push(`write ${rel}${"path" in place ? " over" : ""}`);
      await written(rel);
      return rel;
    },
    read: async (path) => (files.has(path) ? new Blob([files.get(path)!]) : null),
    emit: async (rel) => void events.push(rel),
    now: () => 1000,
  });
  return { files, calls, events, saver, folderEvents };
}

describe("saving a face filter", () => {
  // Between the click and the first write she reads the rule, and the part pictures load: the
  // folder changed in the big window meanwhile is a change the save began before.
  it.each([
    { what: "renamed: every file goes into it", to: "Props/Old filters" as string | null, answer: { ok: true, rel: "Props/Old filters/Fox.png", name: "Fox" }, written: 5 },
    { what: "deleted: it is not made again", to: null, answer: { ok: false, message: "Could not save the face filter: its folder was removed while it was being saved" }, written: 0 },
  ])("whose folder is $what while the rule is asked", async ({ to, answer, written }) => {
    const lib: ReturnType<typeof fakeLibrary> = fakeLibrary(async () => {
      lib.folderEvents.push({ from: "Props/My face filters", to });
      return true;
    });
    expect(await lib.saver.save(state())).toEqual(answer);
    expect([...lib.files.keys()].filter((f) => f.startsWith(`${to}/`))).toHaveLength(written);
    expect([...lib.files.keys()].filter((f) => f.startsWith("Props/My face filters/"))).toEqual([]);
  });

  it("writes the picture, the three parts and the mask file, then overwrites them in place under the same name", async () => {
    const lib = fakeLibrary();
    const s = state();
    const first = await lib.saver.save(s);
    expect(first).toEqual({ ok: true, rel: "Props/My face filters/Fox.png", name: "Fox" });
    // The maker keeps where it saved; the saver writes nothing into the state it was given.
    expect(s.rel).toBe("");
    if (first.ok) Object.assign(s, { rel: first.rel, relName: first.name });
    expect([...lib.files.keys()].sort()).toEqual([
      "Props/My face filters/Fox.png",
      "Props/My face filters/_parts/Fox closed.png",
      "Props/My face filters/_parts/Fox mouth open.png",
      "Props/My face filters/_parts/Fox smiling.png",
      "Props/My face filters/_parts/Fox.mask.json",
    ]);
    const file = JSON.parse(lib.files.get("Props/My face filters/_parts/Fox.mask.json")!);
    expect(file).toMatchObject({ app: "Brindlemoss Cam", type: "qv-cam-mask", version: 1, name: "Fox", size: 1.3, faceOnly: false, closed: true, smiling: true, mouthOpen: true, saved: 1000, rule: 3 });
    expect(Object.keys(file.points)).toHaveLength(15);
    expect(lib.events).toEqual(["Props/My face filters/Fox.png"]);

    // Again without a smiling picture: same files, the old smiling picture stays, the file says false.
    lib.calls.length = 0;
    s.smiling = null;
    await lib.saver.save(s);
    expect(lib.calls).toEqual(["write Props/My face filters/Fox.png over"]);
    expect(lib.files.has("Props/My face filters/_parts/Fox smiling.png")).toBe(true);
    expect(JSON.parse(lib.files.get("Props/My face filters/_parts/Fox.mask.json")!).smiling).toBe(false);

    // A new name makes a second filter and leaves the first.
    s.name = "Fox two";
    expect(await lib.saver.save(s)).toMatchObject({ rel: "Props/My face filters/Fox two.png" });
    expect(lib.files.has("Props/My face filters/Fox.png")).toBe(true);
  });

  it("overwrites one filter when the maker hands over the name as typed", async () => {
    // The parts avatar maker keeps the typed name; the saver saved it cleaned.
    const lib = fakeLibrary();
    const typed = 'Rex: the "dog"?  ..';
    const first = await lib.saver.save(state({ name: typed }));
    expect(first).toEqual({ ok: true, rel: "Props/My face filters/Rex the dog.png", name: "Rex the dog" });
    if (!first.ok) return;
    lib.calls.length = 0;
    expect(await lib.saver.save(state({ name: typed, rel: first.rel, relName: typed }))).toMatchObject({ rel: first.rel });
    expect(lib.calls[0]).toBe("write Props/My face filters/Rex the dog.png over");
    expect([...lib.files.keys()].filter((k) => !k.includes("/_parts/"))).toEqual(["Props/My face filters/Rex the dog.png"]);
  });

  it("saves the filter as it was when asked, whatever happens to the state while the save waits", async () => {
    let agree: (yes: boolean) => void = () => {};
    const lib = fakeLibrary(() => new Promise<boolean>((resolve) => (agree = resolve)));
    const s = state({ name: "Spot", rel: "Props/My face filters/Spot.png", relName: "Spot" });
    lib.files.set("Props/My face filters/Spot.png", "old spot");
    // Opened from the library, as a filter with a path always is.
    await lib.saver.opened("Props/My face filters/Spot.png", new Blob(["old spot"]));
    const saving = lib.saver.save(s);
    // The points are moved, then the maker is cleared and given another picture, while the rule is on screen.
    s.pts.leftEye[0] = 1;
    Object.assign(s, state({ open: "cat", closed: null, smiling: null, mouthOpen: null, name: "Cat", size: 2 }));
    agree(true);
    expect(await saving).toEqual({ ok: true, rel: "Props/My face filters/Spot.png", name: "Spot" });
    expect(lib.files.get("Props/My face filters/Spot.png")).toBe("open");
    expect(lib.files.get("Props/My face filters/_parts/Spot closed.png")).toBe("closed");
    const file = JSON.parse(lib.files.get("Props/My face filters/_parts/Spot.mask.json")!);
    expect(file).toMatchObject({ name: "Spot", size: 1.3, closed: true, smiling: true, mouthOpen: true });
    expect(file.points.leftEye).toEqual(MODEL.leftEye);
    expect(lib.files.has("Props/My face filters/Cat.png")).toBe(false);
    expect(s).toMatchObject({ open: "cat", rel: "", relName: "", name: "Cat" });
  });

  it("parts of a picture saved under a free name follow its stem", async () => {
    const lib = fakeLibrary();
    lib.files.set("Props/My face filters/Fox.png", "someone else's");
    expect(await lib.saver.save(state())).toMatchObject({ rel: "Props/My face filters/Fox (2).png" });
    expect(lib.files.has("Props/My face filters/_parts/Fox (2).mask.json")).toBe(true);
  });

  it("needs a picture and the rule, and reports a refused write", async () => {
    expect(await fakeLibrary().saver.save(state({ open: null }))).toEqual({ ok: false, message: "Add a picture first (step 1)." });
    const refused = fakeLibrary(false);
    expect(await refused.saver.save(state())).toEqual({ ok: false, skipped: true });
    expect(refused.files.size).toBe(0);
    const lib = fakeLibrary();
    const s = state({ rel: "Props/Animals/Fox.png", relName: "Fox" });
    expect(await lib.saver.save(s)).toEqual({ ok: false, message: "Could not save the face filter: only masks can be saved again" });
    // A part refused: written in one step, the filter gets none of its files.
    const partial = fakeLibrary(true, (path) => path.endsWith(" closed.png"));
    expect(await partial.saver.save(state())).toEqual({ ok: false, message: "Could not save the face filter: only masks can be saved again" });
    expect(partial.files.size).toBe(0);
  });
});

describe("saving over a filter that is no longer the studio's", () => {
  it.each([
    { what: "deleted in the big window and her own picture put under its name: hers stays, the filter gets a free name", hers: "her photo", opened: false, rel: "Props/My face filters/Fox (2).png", left: "her photo" },
    { what: "deleted in the big window and nothing put there: it is written again under its name", hers: null, opened: false, rel: "Props/My face filters/Fox.png", left: "open" },
    { what: "opened from the library as it is: saved over", hers: "her photo", opened: true, rel: "Props/My face filters/Fox.png", left: "open" },
  ])("$what", async ({ hers, opened, rel, left }) => {
    const lib = fakeLibrary();
    const first = await lib.saver.save(state({ open: "first" }));
    if (!first.ok) throw new Error("the first save failed");
    lib.files.delete(first.rel);
    if (hers !== null) lib.files.set(first.rel, hers);
    if (opened) await lib.saver.opened(first.rel, new Blob([hers!]));
    const again = await lib.saver.save(state({ rel: first.rel, relName: first.name }));
    expect(again).toEqual({ ok: true, rel, name: "Fox" });
    expect(lib.files.get("Props/My face filters/Fox.png")).toBe(left);
    expect(lib.files.get(rel)).toBe("open");
    // Its parts go beside the picture they belong to.
    expect(lib.files.has(partsOf(rel).parts + ".mask.json")).toBe(true);
  });
});

describe("one save at a time", () => {
  /** A library whose next write waits for `release()`; `reached` once it waits. */
  function heldLibrary() {
    let release: () => void = () => {};
    let reached: () => void = () => {};
    const waiting = new Promise<void>((r) => (reached = r));
    const gate = new Promise<void>((r) => (release = r));
    let holding = true;
    const lib = fakeLibrary(async () => {
      if (holding) {
        holding = false;
        reached();
        await gate;
      }
      return true;
    });
    return { lib, waiting, release };
  }

  it("a save asked for while another runs is refused with words for the teacher and writes nothing; the next one goes", async () => {
    const { lib, waiting, release } = heldLibrary();
    const first = lib.saver.save(state({ name: "Fox" }));
    await waiting;
    expect(await lib.saver.save(state({ name: "Cat" }))).toEqual({ ok: false, message: STILL_SAVING });
    release();
    expect(await first).toMatchObject({ ok: true, name: "Fox" });
    expect([...lib.files.keys()].some((f) => f.includes("Cat"))).toBe(false);
    expect(await lib.saver.save(state({ name: "Cat" }))).toMatchObject({ ok: true, rel: "Props/My face filters/Cat.png" });
  });

  it("a delete of the filter being saved waits for the save, and no file of it is left", async () => {
    const { lib, waiting, release } = heldLibrary();
    const rel = "Props/My face filters/Fox.png";
    lib.files.set(rel, "old fox");
    await lib.saver.opened(rel, new Blob(["old fox"]));
    const removed: string[] = [];
    const saving = lib.saver.save(state({ rel, relName: "Fox" }));
    await waiting;
    // Listed in the library's own letter case.
    const deleting = lib.saver.delete("Props/my face filters/fox.png", {
      remove: async (path) => {
        removed.push(path);
        for (const f of lib.files.keys()) if (f.toLowerCase() === path.toLowerCase()) lib.files.delete(f);
      },
      emit: async () => {},
    });
    release();
    expect(await saving).toMatchObject({ ok: true, rel });
    expect((await deleting).ok).toBe(true);
    expect([...lib.files.keys()]).toEqual([]);
    expect(removed[0]).toBe("Props/my face filters/fox.png");
  });

  /** A library whose write answers only after `release()`: its files are written and listed by then. */
  function heldAtMaskFile() {
    let release: () => void = () => {};
    let reached: () => void = () => {};
    const waiting = new Promise<void>((r) => (reached = r));
    const gate = new Promise<void>((r) => (release = r));
    const lib = fakeLibrary(true, undefined, async () => {
      reached();
      await gate;
    });
    const removed: string[] = [];
    /** Like the program's: a file already gone is an error. */
    const deps = {
      remove: async (path: string) => {
        const f = [...lib.files.keys()].find((k) => k.toLowerCase() === path.toLowerCase());
        if (!f) throw new Error("not found");
        removed.push(f);
        lib.files.delete(f);
      },
      emit: async () => {},
    };
    return { lib, waiting, release, removed, deps };
  }

  it.each([
    { what: "a new filter", kept: {}, asked: { name: "Spot" }, deleted: "Props/my face filters/spot.png", wrote: "Props/My face filters/Spot.png" },
    {
      what: "a saved filter saved under a new name",
      kept: { "Props/My face filters/Fox.png": "old fox" },
      asked: { name: "Spot", rel: "Props/My face filters/Fox.png", relName: "Fox" },
      deleted: "Props/My face filters/Spot.png",
      wrote: "Props/My face filters/Spot.png",
    },
    {
      what: "a new filter whose name was taken",
      kept: { "Props/My face filters/Spot.png": "other spot" },
      asked: { name: "Spot" },
      deleted: "Props/My face filters/Spot (2).png",
      wrote: "Props/My face filters/Spot (2).png",
    },
  ])("a delete of $what while it saves waits for the save, and leaves no file of it", async ({ kept, asked, deleted, wrote }) => {
    const { lib, waiting, release, removed, deps } = heldAtMaskFile();
    for (const [f, text] of Object.entries(kept)) lib.files.set(f, text);
    const saving = lib.saver.save(state(asked));
    await waiting;
    expect(lib.files.has(wrote)).toBe(true);
    const deleting = lib.saver.delete(deleted, deps);
    // The delete would begin with the picture at once; it waits for the save instead.
    expect(removed).toEqual([]);
    release();
    expect(await saving).toMatchObject({ ok: true, rel: wrote });
    expect(await deleting).toMatchObject({ ok: true });
    expect(removed[0]).toBe(wrote);
    expect(Object.fromEntries(lib.files)).toEqual(kept);
  });

  it("a delete asked twice while the save runs is done once, and both answers say it is deleted", async () => {
    const { lib, waiting, release, removed, deps } = heldAtMaskFile();
    const saving = lib.saver.save(state({ name: "Spot" }));
    await waiting;
    const first = lib.saver.delete("Props/My face filters/Spot.png", deps);
    const again = lib.saver.delete("Props/my face filters/SPOT.png", deps);
    release();
    await saving;
    expect(await first).toEqual({ ok: true, message: "“Spot” deleted. It is in the Recycle Bin if you want it back." });
    expect(await again).toEqual(await first);
    expect(removed.filter((f) => f.endsWith("Spot.png"))).toEqual(["Props/My face filters/Spot.png"]);
    expect(lib.files.size).toBe(0);
    // Once done, a delete is its own again: the file is gone now, and that is said.
    expect((await lib.saver.delete("Props/My face filters/Spot.png", deps)).ok).toBe(false);
  });

  /** Removes like the program's (a file already gone is an error); each remove after the first of a delete waits for `release()`. */
  function slowParts(lib: ReturnType<typeof fakeLibrary>) {
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    const removed: string[] = [];
    let started: () => void = () => {};
    const picture = new Promise<void>((r) => (started = r));
    const deps = {
      remove: async (path: string) => {
        if (removed.length > 0) await gate;
        removed.push(path);
        started();
        const f = [...lib.files.keys()].find((k) => k.toLowerCase() === path.toLowerCase());
        if (!f) throw new Error("not found");
        lib.files.delete(f);
      },
      emit: async () => {},
    };
    return { deps, release, removed, picture };
  }

  it("a new filter saved under the name of one still being deleted keeps every file it wrote", async () => {
    const lib = fakeLibrary();
    await lib.saver.save(state({ name: "Spot" }));
    await lib.saver.save(state({ name: "Spot" }));
    const old = "Props/My face filters/Spot (2).png";
    const { deps, release, picture } = slowParts(lib);
    const deleting = lib.saver.delete(old, deps);
    // The old picture is gone, its parts not yet: the library gives the new filter the free name.
    await picture;
    const before = lib.calls.length;
    const saving = lib.saver.save(state({ name: "Spot" }));
    // Its files wait for the delete, which would remove its parts.
    await new Promise((r) => setTimeout(r, 0));
    expect(lib.calls.slice(before)).toEqual([]);
    release();
    expect(await deleting).toMatchObject({ ok: true });
    expect(await saving).toEqual({ ok: true, rel: old, name: "Spot" });
    expect(lib.calls.slice(before)).toEqual([`write ${old}`]);
    expect([...lib.files.keys()].filter((k) => k.includes("Spot (2)")).sort()).toEqual([
      old,
      "Props/My face filters/_parts/Spot (2) closed.png",
      "Props/My face filters/_parts/Spot (2) mouth open.png",
      "Props/My face filters/_parts/Spot (2) smiling.png",
      "Props/My face filters/_parts/Spot (2).mask.json",
    ]);
  });

  it("a delete asked while a save finishes its pictures is done after the save", async () => {
    const lib = fakeLibrary();
    const rel = "Props/My face filters/Fox.png";
    await lib.saver.save(state({ name: "Fox" }));
    const { deps, removed, release } = slowParts(lib);
    release();
    let drawn: () => void = () => {};
    const drawing = new Promise<void>((r) => (drawn = r));
    let asked: () => void = () => {};
    const preparing = new Promise<void>((r) => (asked = r));
    const saving = lib.saver.save(state({ name: "Fox", rel, relName: "Fox", open: null, closed: null, smiling: null, mouthOpen: null }), async (st) => {
      asked();
      await drawing;
      return { ...st, open: "drawn", name: "Other" };
    });
    await preparing;
    const deleting = lib.saver.delete(rel, deps);
    expect(removed).toEqual([]);
    drawn();
    // Written over in place, under the name asked at the click.
    expect(await saving).toEqual({ ok: true, rel, name: "Fox" });
    expect(await deleting).toMatchObject({ ok: true });
    expect(lib.files.size).toBe(0);
  });

  it.each([
    { what: "nothing to save", prepare: async () => null, answer: { ok: false, skipped: true } },
    { what: "a part picture that did not load", prepare: async () => Promise.reject(new Error("no eyes")), answer: { ok: false, message: "Could not save the face filter: no eyes" } },
    { what: "no picture", prepare: async (st: FilterState<Pic>) => ({ ...st, open: null }), answer: { ok: false, message: "Add a picture first (step 1)." } },
  ])("a save whose pictures end in $what writes nothing, and the next save goes", async ({ prepare, answer }) => {
    const lib = fakeLibrary();
    expect(await lib.saver.save(state({ open: null }), prepare)).toEqual(answer);
    expect(lib.calls).toEqual([]);
    expect(await lib.saver.save(state())).toMatchObject({ ok: true });
  });

  it("a delete asked after a save queued behind a delete is done after that save: deleted last, the filter stays deleted", async () => {
    const lib = fakeLibrary();
    await lib.saver.save(state({ name: "Fox" }));
    const rel = "Props/My face filters/Fox.png";
    const { deps, release, removed, picture } = slowParts(lib);
    const first = lib.saver.delete(rel, deps);
    await picture;
    const saving = lib.saver.save(state({ name: "Fox", rel, relName: "Fox" }));
    const last = lib.saver.delete("Props/my face filters/FOX.png", deps);
    expect(last).not.toBe(first);
    release();
    expect(await first).toMatchObject({ ok: true });
    expect(await saving).toMatchObject({ ok: true, rel });
    expect(await last).toMatchObject({ ok: true });
    expect([...lib.files.keys()]).toEqual([]);
    expect(removed.filter((f) => f.toLowerCase() === rel.toLowerCase())).toHaveLength(2);
  });
});

describe("what a maker says after a save", () => {
  // The avatar maker says where the filter is worn after every save; the four-step maker only
  // when the folder was renamed while it was saved, where the big window does not wear it.
  const avatar = { wear: "always" as const, failed: (m: string) => `Could not save the avatar: ${m}` };
  const fourStep = { wear: "renamed" as const };
  const worn = "To wear it: Props › My face filters in the big window.";
  const renamed = "Its folder was renamed while it was saved, and the big window wears face filters only from Props › My face filters.";
  it.each<[string, SaveResult, SaveWording, ReturnType<typeof saveWords>]>([
    [
      "the avatar maker's save, under the free name it took",
      { ok: true, rel: "Props/My face filters/Spot (2).png", name: "Spot" },
      avatar,
      { status: `Saved in Props › My face filters as “Spot (2)”. ${worn}`, toast: `Saved “Spot (2)” in Props › My face filters. ${worn}`, kind: "ok" },
    ],
    [
      "the four-step maker's save",
      { ok: true, rel: "Props/My face filters/Spot.png", name: "Spot" },
      fourStep,
      { status: "Saved in Props › My face filters as “Spot”.", toast: `Saved “Spot” in Props › My face filters. ${worn}`, kind: "ok" },
    ],
    ...[avatar, fourStep].map((wording): [string, SaveResult, SaveWording, ReturnType<typeof saveWords>] => [
      `a ${wording.wear === "always" ? "avatar" : "four-step"} save that went along with its folder renamed meanwhile, in that folder`,
      { ok: true, rel: "Props/Old filters/Fox.png", name: "Fox" },
      wording,
      { status: `Saved in Props › Old filters as “Fox”. ${renamed}`, toast: `Saved “Fox” in Props › Old filters. ${renamed}`, kind: "ok" },
    ]),
    ["a failure, in the status too", { ok: false, message: "the drive is full", rel: "x.png", name: "x" }, avatar, { status: "Could not save the avatar: the drive is full", toast: "Could not save the avatar: the drive is full", kind: "err" }],
    ["a save refused while another runs", { ok: false, message: STILL_SAVING }, avatar, { status: `Could not save the avatar: ${STILL_SAVING}`, toast: `Could not save the avatar: ${STILL_SAVING}`, kind: "err" }],
    ["the four-step maker's failure in its own words", { ok: false, message: "Could not save the face filter: the drive is full" }, fourStep, { status: "Could not save the face filter: the drive is full", toast: "Could not save the face filter: the drive is full", kind: "err" }],
    ["nothing when the rule was refused", { ok: false, skipped: true }, avatar, null],
  ])("%s", (_, r, wording, want) => {
    expect(saveWords(r, wording)).toEqual(want);
  });

  const before = { rel: "Props/My face filters/Spot.png", name: "Spot" };
  it.each<[string, SaveResult, { rel: string; name: string }]>([
    ["a save in the face filter folder is saved over next time", { ok: true, rel: "Props/My face filters/Fox (2).png", name: "Fox" }, { rel: "Props/My face filters/Fox (2).png", name: "Fox" }],
    ["so is one in that folder spelt in other letter case", { ok: true, rel: "Props/my face filters/Fox.png", name: "Fox" }, { rel: "Props/my face filters/Fox.png", name: "Fox" }],
    ["a save that went along with its folder renamed meanwhile is not: the next is a new one", { ok: true, rel: "Props/Old filters/Fox.png", name: "Fox" }, { rel: "", name: "" }],
    ["nor is a failure after the picture went there", { ok: false, message: "x", rel: "Props/Old filters/Fox.png", name: "Fox" }, { rel: "", name: "" }],
    ["a failure before anything was written keeps what was kept", { ok: false, message: "x" }, before],
    ["so does a save the rule stopped", { ok: false, skipped: true }, before],
  ])("what the maker keeps: %s", (_, r, want) => {
    expect(keptAfter(r, before)).toEqual(want);
  });
});

describe("listing and reading saved filters", () => {
  it("lists the saved filters' folder in any letter case, the exact spelling first, each by its path in the exact spelling", () => {
    const files = [{ name: "Fox.png" }, { name: "notes.gif" }, { name: "Cat.PNG" }];
    expect(listFilters({ props: [{ dir: "Hats", files: [{ name: "cap.png" }] }, { dir: "MY FACE FILTERS", files }] })).toEqual([
      { rel: "Props/My face filters/Fox.png", name: "Fox" },
      { rel: "Props/My face filters/Cat.PNG", name: "Cat" },
    ]);
    const both = { props: [{ dir: "my face filters", files: [{ name: "old.png" }] }, { dir: "My face filters", files }] };
    expect(listFilters(both).map((f) => f.rel)).toEqual(["Props/My face filters/Fox.png", "Props/My face filters/Cat.PNG"]);
    expect(listFilters(null)).toEqual([]);
    expect(listFilters({ props: "x" })).toEqual([]);
  });

  it("a filter listed from the folder in other letter case saves again in place", async () => {
    const [listed] = listFilters({ props: [{ dir: "my face filters", files: [{ name: "Fox.png" }] }] });
    const lib = fakeLibrary();
    expect(await lib.saver.save(state({ rel: listed.rel, relName: listed.name }))).toEqual({ ok: true, rel: "Props/My face filters/Fox.png", name: "Fox" });
    expect(lib.calls[0]).toBe("write Props/My face filters/Fox.png over");
  });

  it("finds a listed filter's parts in its own folder", () => {
    expect(partsOf("Props/my Face Filters/Fox.PNG")).toEqual({ stem: "Fox", folder: "Props/my Face Filters", parts: "Props/my Face Filters/_parts/Fox" });
  });

  it("reads a mask file's flags and counts broken points as none", () => {
    const f = readMaskFile({ points: { leftEye: [1, 2] }, size: 9, closed: true, smiling: "yes" });
    expect(f).toEqual({ points: null, size: 2.5, closed: true, smiling: false, mouthOpen: false });
    expect(readMaskFile("not json object").points).toBeNull();
  });

  const none = { points: null, size: null, closed: false, smiling: false, mouthOpen: false, fromBackup: false };
  const blinks = JSON.stringify({ type: "qv-cam-mask", size: 1.4, closed: true, smiling: true, mouthOpen: false });
  const RECORD = "Props/My face filters/_parts/Fox.mask.json";
  /** The library as the file scheme answers it: a path's answer, 404 for any other. */
  const library = (files: Record<string, () => Promise<Response>>) => (path: string) => (files[path] ?? (async () => new Response("", { status: 404 })))();
  const cut = blinks.slice(0, 40);
  it.each<[string, Record<string, () => Promise<Response>>, object]>([
    ["a file with its blinks is read with them", { [RECORD]: async () => new Response(blinks) }, { ...none, size: 1.4, closed: true, smiling: true }],
    ["a missing file counts as none", {}, none],
    ["a file gone for good counts as none", { [RECORD]: async () => new Response("", { status: 410 }) }, none],
    [
      "a file cut short is taken from the copy its last save kept",
      { [RECORD]: async () => new Response(cut), [`${RECORD}.bak`]: async () => new Response(blinks) },
      { ...none, size: 1.4, closed: true, smiling: true, fromBackup: true },
    ],
  ])("opening a saved filter: %s", async (_, files, want) => {
    expect(await savedMaskFile(library(files), RECORD)).toEqual(want);
  });

  // Opened as if it had no file, the filter would be saved back without its blinks.
  const damaged = "its face filter file “Fox.mask.json” in Props › My face filters › _parts is damaged, so it was not opened.";
  const unread = (why: string) => `its face filter file could not be read (${why}), so it was not opened.`;
  const busy = () => new Response("another program is using it", { status: 403, headers: { "Content-Type": "text/plain", "Retry-After": "1" } });
  it.each<[string, Record<string, () => Promise<Response>>, string]>([
    ["cut short, without a copy", { [RECORD]: async () => new Response(cut) }, damaged],
    ["cut short, its copy cut short too", { [RECORD]: async () => new Response(cut), [`${RECORD}.bak`]: async () => new Response(cut) }, damaged],
    ["cut short, its copy unreadable", { [RECORD]: async () => new Response(cut), [`${RECORD}.bak`]: async () => busy() }, damaged],
    ["JSON that is no record", { [RECORD]: async () => new Response("[1,2]"), [`${RECORD}.bak`]: async () => new Response("null") }, damaged],
    ["a server error", { [RECORD]: async () => new Response("boom", { status: 500 }) }, unread("the library answered 500")],
    ["a pipe", { [RECORD]: async () => new Response("it is not a plain file", { status: 403, headers: { "Content-Type": "text/plain" } }) }, unread("it is not a plain file")],
    ["a file held by another program", { [RECORD]: async () => busy() }, `${unread("another program is using it")} Try again in a moment.`],
    ["no answer", { [RECORD]: () => Promise.reject(new TypeError("Failed to fetch")) }, `${unread("the library did not answer")} Try again in a moment.`],
    [
      "an answer that broke off",
      { [RECORD]: async () => new Response(new ReadableStream({ pull: (c) => c.error(new TypeError("network error")) })) },
      `${unread("its answer broke off")} Try again in a moment.`,
    ],
  ])("opening a saved filter whose file is %s is refused, told to try again only where that helps", async (_, files, words) => {
    const refused = await savedMaskFile(library(files), RECORD).catch((e: Error) => e.message);
    expect(refused).toBe(words);
  });
});

describe("opening a saved filter's pictures", () => {
  it("names the picture that is gone by its own file name, ending in a full stop", () => {
    expect(filterPictureGone("Props/My face filters/Fox.PNG")).toBe("its picture “Fox.PNG” is no longer in Props › My face filters.");
    expect(new DamagedPicture("Props/My face filters/Fox.PNG").message).toBe("its picture “Fox.PNG” is damaged: it is not a picture that can be read.");
  });

  const PATH = "Props/My face filters/_parts/Fox smiling.png";
  const drawn = { drawn: true };
  it.each<[string, Blob | null, (path: string) => Promise<object>, object | null, string[]]>([
    ["there and drawn", new Blob(["x"]), async () => drawn, drawn, []],
    ["missing", null, async () => drawn, null, ["Its smiling picture “Fox smiling.png” is missing, so it opened without it."]],
    [
      "damaged",
      new Blob(["x"]),
      async (path) => {
        throw new DamagedPicture(path);
      },
      null,
      ["Its smiling picture “Fox smiling.png” is damaged, so it opened without it."],
    ],
  ])("a state picture %s opens the filter, a lost state said by name", async (_, bytes, draw, want, notes) => {
    const said: string[] = [];
    expect(await openStatePicture(PATH, "smiling", async () => bytes, draw, said)).toEqual(want);
    expect(said).toEqual(notes);
  });

  it("a state picture that cannot be used for another reason refuses the open", async () => {
    const tooBig = new Error("its picture “Fox smiling.png” cannot be used: it is too big.");
    const draw = async () => {
      throw tooBig;
    };
    await expect(openStatePicture(PATH, "smiling", async () => new Blob(["x"]), draw, [])).rejects.toBe(tooBig);
  });
});

describe("deleting a saved filter", () => {
  it("removes the picture, then its parts and the backups of all; a refused picture stops there", async () => {
    const removed: string[] = [];
    const events: string[] = [];
    const r = await deleteFilter("Props/My face filters/Fox.png", {
      remove: async (p) => {
        removed.push(p);
        if (p.endsWith("smiling.png")) throw "missing";
      },
      emit: async (rel) => void events.push(rel),
    });
    expect(r).toEqual({ ok: true, message: "“Fox” deleted. It is in the Recycle Bin if you want it back." });
    expect(removed).toEqual([
      "Props/My face filters/Fox.png",
      "Props/My face filters/Fox.png.bak",
      "Props/My face filters/_parts/Fox closed.png",
      "Props/My face filters/_parts/Fox closed.png.bak",
      "Props/My face filters/_parts/Fox smiling.png",
      "Props/My face filters/_parts/Fox smiling.png.bak",
      "Props/My face filters/_parts/Fox mouth open.png",
      "Props/My face filters/_parts/Fox mouth open.png.bak",
      "Props/My face filters/_parts/Fox.mask.json",
      "Props/My face filters/_parts/Fox.mask.json.bak",
    ]);
    expect(events).toEqual(["Props/My face filters/Fox.png"]);

    const locked: string[] = [];
    const refused = await deleteFilter("Props/My face filters/Fox.png", { remove: async (p) => (locked.push(p), Promise.reject("busy")), emit: async () => {} });
    expect(refused).toEqual({ ok: false, message: "Could not delete it. Close it in the big window and try again." });
    expect(locked).toHaveLength(1);
  });
});
