import { execFileSync } from "node:child_process";
import { sign, type KeyObject } from "node:crypto";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { BundleShelf, LibraryListing } from "../../pages/shared/answers";
import { describedAnswer, fitsItsDescription } from "./described";
import { startProgram, type Running } from "./program";
import {
  listed,
  makeKey,
  pack,
  picture,
  sha256,
  shelfAnswers,
  startService,
  startSwitchboard,
  zip,
  type Service,
  type Switchboard,
} from "./service";

// Picture packs and bundles end to end: the headless program trusts a test key and a fake
// HTTPS service, imports packs over the wire, and adds bundles from the service's shelf.
//
// One program serves every case. Each case has a fake service of its own, which the switchboard
// (the program's one service address) connects while the case runs; before each case the packs
// folder is emptied, and a case reads only the log lines written since it began.

const key = makeKey();
let switchboard: Switchboard;
let program: Running;
let service: Service | undefined;
let logFrom = 0;

beforeAll(async () => {
  switchboard = await startSwitchboard();
  program = await startProgram({
    env: { QVCAM_TEST_SERVICE: switchboard.base + "/", QVCAM_TEST_CONTENT_KEY: key.text, QVCAM_TEST_CA_FILE: switchboard.ca },
  });
});

afterAll(async () => {
  await program?.stop();
  switchboard?.stop();
});

beforeEach(() => {
  const packs = packsOf(program);
  for (const name of existsSync(packs) ? readdirSync(packs) : []) rmSync(join(packs, name), { recursive: true, force: true });
  logFrom = program.logText().length;
});

afterEach(() => {
  switchboard.connect(undefined);
  service?.stop();
  service = undefined;
});

/** The program, with the case's own service answering behind the switchboard. */
async function start(answers: Record<string, string | Buffer> = {}, trickleMs = 0) {
  service = await startService(answers, trickleMs);
  switchboard.connect(service);
  return program;
}

/** The log lines the program wrote since the case began. */
const newLog = (p: Running) => p.logText().slice(logFrom);

const packsOf = (p: Running) => join(p.root, "profile", "Documents", "Brindlemoss Cam", "Packs");

function send(p: Running, path: string, headers: Record<string, string>, body: Buffer | string) {
  return new Promise<{ status: number; text: string }>((done, fail) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: p.port,
        method: "POST",
        path,
        headers: { Host: `ipc.localhost:${p.port}`, "Qvcam-Invoke-Key": p.key, ...headers },
      },
      (res) => {
        const chunks: Buffer[] = [];
        res.on("data", (d: Buffer) => chunks.push(d));
        res.on("end", () => done({ status: res.statusCode ?? 0, text: Buffer.concat(chunks).toString("utf8") }));
      },
    );
    req.on("error", fail);
    req.end(body);
  });
}
const call = (p: Running, command: string, args: object = {}) =>
  send(p, `/${command}`, { "Content-Type": "application/json" }, JSON.stringify(args));
const importPack = (p: Running, bytes: Buffer) =>
  send(p, "/pack_import", { "Content-Type": "application/octet-stream" }, bytes);

// The "bundle-progress" events of window "main" from now on.
function listen(p: Running): Promise<{ events: object[]; close: () => void }> {
  return new Promise((done, fail) => {
    const events: object[] = [];
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: p.port,
        path: `/events?window=main&key=${encodeURIComponent(p.key)}`,
        headers: { Host: `ipc.localhost:${p.port}` },
      },
      (res) => {
        let buffer = "";
        res.setEncoding("utf8");
        res.on("data", (d: string) => {
          buffer += d;
          let end;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            const block = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const name = /^event: (.*)$/m.exec(block)?.[1];
            const data = /^data: (.*)$/m.exec(block)?.[1];
            if (name === "bundle-progress" && data) events.push(JSON.parse(data));
          }
        });
        done({ events, close: () => req.destroy() });
      },
    );
    req.on("error", (e) => (events.length ? undefined : fail(e)));
    req.end();
  });
}

// Every path below a folder with its bytes.
function tree(folder: string): Record<string, string> {
  const out: Record<string, string> = {};
  if (!existsSync(folder)) return out;
  for (const e of readdirSync(folder, { recursive: true, withFileTypes: true })) {
    const full = join(e.parentPath ?? (e as unknown as { path: string }).path, e.name);
    out[full.slice(folder.length)] = e.isFile() ? sha256(readFileSync(full)) : "folder";
  }
  return out;
}

describe("picture packs", () => {
  const pictures = { "a.png": picture(3000, 1), "animals/cat.png": picture(70_000, 2) };

  it("imports a signed pack, lists it, replaces it and refuses hostile packs", async () => {
    const p = await start();
    const good = pack(key.privateKey, "Zoo", pictures, { id: "zoo", version: "1.0" });
    const first = await importPack(p, good);
    expect(first).toEqual({
      status: 200,
      text: JSON.stringify({ dir: "Zoo", name: "Zoo", type: "props", count: 2, replaced: false }),
    });
    const zoo = join(packsOf(p), "Zoo");
    expect(readFileSync(join(zoo, "animals/cat.png")).equals(pictures["animals/cat.png"])).toBe(true);
    expect(existsSync(join(zoo, "manifest.json"))).toBe(true);
    expect(existsSync(join(zoo, "manifest.sig"))).toBe(false);

    const listing = (await describedAnswer(p, "library_list")) as LibraryListing;
    expect(listing.packs).toHaveLength(1);
    expect(listing.packs[0].dir).toBe("Zoo");
    expect(listing.packs[0].manifest.id).toBe("zoo");

    const second = await importPack(p, good);
    expect(fitsItsDescription("pack_import", { status: second.status, body: second.text })).toMatchObject({ replaced: true });
    expect(readdirSync(packsOf(p))).toEqual(["Zoo"]);
    expect(newLog(p)).toContain("[app] pack added: Zoo (props, 2 items)");

    const before = tree(packsOf(p));
    const other = makeKey();
    const hostile: [Buffer, string][] = [
      [Buffer.alloc(0), "This file isn't a Brindlemoss Cam pack. Packs end in .qvpack."],
      [pack(other.privateKey, "Zoo", pictures), "This bundle is not from Brindlemoss, or it was changed. Download it again from the Bundles page."],
      [pack(key.privateKey, "Zoo", { "../x.png": picture(10, 3) }), `"../x.png" has a path a pack can't use.`],
      [pack(key.privateKey, "Zoo", { "CON.png": picture(10, 3) }), `"CON.png" has a path a pack can't use.`],
      [pack(key.privateKey, "Zoo", { "a./b.png": picture(10, 3) }), `"a./b.png" has a path a pack can't use.`],
      [
        pack(key.privateKey, "Zoo", { "Cat.png": picture(10, 3), "cat.png": picture(10, 4) }),
        `"cat.png" is in the pack twice.`,
      ],
      [
        zip([{ name: "x.png", data: picture(10, 5) }]),
        "This file isn't a Brindlemoss Cam pack. Packs end in .qvpack. (no manifest.json inside)",
      ],
      [zipBomb(key.privateKey), `"z.png" in the pack is damaged.`],
    ];
    for (const [bytes, text] of hostile) {
      expect(await importPack(p, bytes)).toEqual({ status: 422, text });
      expect(tree(packsOf(p))).toEqual(before);
    }
    expect(await call(p, "pack_import", {})).toEqual({ status: 422, text: "expected raw bytes" });
  });
});

// A folder of her own in Packs under the name a pack takes: the pack never deletes it. It goes to
// the desktop's trash with words in the answer, from a pack file and from the shelf alike, and an
// earlier import of the pack is still replaced as before.
describe("a folder of her own at a pack's name", () => {
  const pictures = { "a.png": picture(3000, 1) };
  const zoo = pack(key.privateKey, "Zoo", pictures, { bundle: { id: "zoo", version: "1.2" } });
  const moved = "Your own folder \"Zoo\" in Packs was moved to the Recycle Bin to make room for this pack.";
  const trash = (p: Running) => join(p.root, "xdg-data", "Trash", "files");
  const hers = (p: Running, text: string) => {
    rmSync(join(packsOf(p), "Zoo"), { recursive: true, force: true });
    mkdirSync(join(packsOf(p), "Zoo"), { recursive: true });
    writeFileSync(join(packsOf(p), "Zoo", "mine.png"), text);
  };
  const binned = (p: Running) =>
    (existsSync(trash(p)) ? readdirSync(trash(p)) : [])
      .filter((n) => existsSync(join(trash(p), n, "mine.png")))
      .map((n) => readFileSync(join(trash(p), n, "mine.png"), "utf8"));

  it("goes to the trash with words, whether the pack comes from a file or the shelf", async () => {
    const p = await start(shelfAnswers([listed("zoo", "1.2", zoo)], { url: "/b/zoo-1.2.qvpack?t", sha256: sha256(zoo) }, { "zoo-1.2.qvpack": zoo }));
    const answers = [
      async () => {
        const r = await importPack(p, zoo);
        return fitsItsDescription("pack_import", { status: r.status, body: r.text });
      },
      async () => {
        const r = await call(p, "bundle_add", { id: "zoo" });
        return fitsItsDescription("bundle_add", { status: r.status, body: r.text });
      },
    ];
    for (const [i, add] of answers.entries()) {
      hers(p, `MINE ${i}`);
      expect(await add()).toEqual({ dir: "Zoo", name: "Zoo", type: "props", count: 1, replaced: false, note: moved });
      expect(binned(p)).toContain(`MINE ${i}`);
      expect(readdirSync(join(packsOf(p), "Zoo")).sort()).toEqual(["a.png", "manifest.json"]);
    }
    // The pack's own folder is replaced as before, without words.
    const again = await importPack(p, zoo);
    expect(JSON.parse(again.text)).toEqual({ dir: "Zoo", name: "Zoo", type: "props", count: 1, replaced: true });
  });
});

// What she put into an installed pack's folder in Explorer stays when the pack is imported again
// or updated from the shelf: in the new folder where she put it, under a free name when the new
// pack brings a file of the same name, and the answer says so.
describe("her own files inside a pack's folder", () => {
  const v1 = pack(key.privateKey, "Zoo", { "a.png": picture(3000, 1) }, { bundle: { id: "zoo", version: "1.0" } });
  const lion = picture(2000, 3);
  const v2 = pack(key.privateKey, "Zoo", { "a.png": picture(3000, 2), "lion.png": lion }, { bundle: { id: "zoo", version: "2.0" } });

  it("are kept when the pack is imported again or updated from the shelf", async () => {
    const p = await start(shelfAnswers([listed("zoo", "2.0", v2)], { url: "/b/zoo-2.0.qvpack?t", sha256: sha256(v2) }, { "zoo-2.0.qvpack": v2 }));
    const zoo = join(packsOf(p), "Zoo");
    const updates = [
      ["imported again", async () => importPack(p, v2)],
      ["updated from the shelf", async () => call(p, "bundle_add", { id: "zoo" })],
    ] as const;
    for (const [how, update] of updates) {
      rmSync(zoo, { recursive: true, force: true });
      expect((await importPack(p, v1)).status, how).toBe(200);
      writeFileSync(join(zoo, "my own lion.png"), "MY LION");
      writeFileSync(join(zoo, "lion.png"), "HER LION");
      const r = await update();
      expect(r.status, `${how}: ${r.text}`).toBe(200);
      expect(JSON.parse(r.text), how).toMatchObject({
        dir: "Zoo",
        replaced: true,
        note:
          'Your own "my own lion.png" in the pack\'s folder was kept. Your own "lion.png" is kept as "lion (2).png": the pack has a file of that name.',
      });
      expect(readdirSync(zoo).sort(), how).toEqual(["a.png", "lion (2).png", "lion.png", "manifest.json", "my own lion.png"]);
      expect(readFileSync(join(zoo, "my own lion.png"), "utf8"), how).toBe("MY LION");
      expect(readFileSync(join(zoo, "lion (2).png"), "utf8"), how).toBe("HER LION");
      expect(readFileSync(join(zoo, "lion.png")).equals(lion), how).toBe(true);
      expect(readdirSync(packsOf(p)), how).toEqual(["Zoo"]);
    }
  });
});

// A pipe where a pack's manifest belongs: reading it would wait for a writer for ever, and hold the
// library screen and the shelf with it on this listing and every later one.
describe("a pack folder holding a pipe", () => {
  it("is left out, and the library and the shelf answer every time", async () => {
    const zoo = pack(key.privateKey, "Zoo", { "a.png": picture(3000, 1) }, { bundle: { id: "zoo", version: "1.2" } });
    const p = await start(shelfAnswers([listed("zoo", "1.2", zoo)], {}));
    expect((await importPack(p, zoo)).status).toBe(200);
    mkdirSync(join(packsOf(p), "Stuck"));
    execFileSync("mkfifo", [join(packsOf(p), "Stuck", "manifest.json")]);
    for (const round of [1, 2]) {
      const listing = (await describedAnswer(p, "library_list")) as LibraryListing;
      expect([round, listing.packs.map((x) => x.dir)]).toEqual([round, ["Zoo"]]);
      const shelf = (await describedAnswer(p, "bundle_shelf")) as BundleShelf;
      expect([round, shelf.installed]).toEqual([round, { zoo: "1.2" }]);
    }
  });
});

// A 1,000,000-byte picture of zeros, deflated about 1000 to 1.
function zipBomb(signer: KeyObject) {
  const zeros = Buffer.alloc(1_000_000);
  const manifest = Buffer.from(
    JSON.stringify({ name: "Zoo", type: "props", items: [{ file: "z.png" }], files: { "z.png": sha256(zeros) } }),
  );
  return zip([
    { name: "manifest.json", data: manifest },
    { name: "manifest.sig", data: Buffer.from(sign(null, manifest, signer).toString("base64")) },
    { name: "z.png", data: zeros, deflate: true },
  ]);
}

describe("the bundle shelf", () => {
  const pictures = { "a.png": picture(3000, 1), "b.png": picture(600_000, 2) };
  const zoo = pack(key.privateKey, "Zoo", pictures, { id: "own", version: "9", bundle: { id: "zoo", version: "1.2" } });

  it("lists the bundles and adds a slowly served one with progress", async () => {
    const p = await start(
      shelfAnswers(
        [listed("zoo", "1.2", zoo), listed("sea", "2", zoo)],
        { url: "/b/zoo-1.2.qvpack?token=1", sha256: sha256(zoo) },
        { "zoo-1.2.qvpack": zoo },
      ),
      60,
    );
    const shelf = (await describedAnswer(p, "bundle_shelf")) as BundleShelf;
    expect(Object.keys(shelf)).toEqual(["bundles", "installed", "service"]);
    expect(shelf.bundles.map((b) => b.id)).toEqual(["zoo", "sea"]);
    expect(shelf.installed).toEqual({});
    expect(shelf.service).toBe(switchboard.base);

    const progress = await listen(p);
    const added = await call(p, "bundle_add", { id: "zoo" });
    progress.close();
    expect(added).toEqual({
      status: 200,
      text: JSON.stringify({ dir: "Zoo", name: "Zoo", type: "props", count: 2, replaced: false }),
    });
    expect(progress.events.length).toBeGreaterThan(0);
    for (const e of progress.events) expect(e).toMatchObject({ id: "zoo", total: zoo.length });
    expect(readFileSync(join(packsOf(p), "Zoo", "b.png")).equals(pictures["b.png"])).toBe(true);
    expect(newLog(p)).toContain("[app] bundle zoo 1.2: added from the Bundles shelf");

    const again = (await describedAnswer(p, "bundle_shelf")) as BundleShelf;
    expect(again.installed).toEqual({ zoo: "1.2" });
    expect(await call(p, "bundle_add", { id: "Zoo" })).toEqual({ status: 422, text: "unknown bundle" });
  }, 120_000);

  const later = "The bundle could not be downloaded just now. Try again in a minute.";
  const cases: [string, () => Record<string, string | Buffer>, string][] = [
    [
      "a file of another length",
      () => shelfAnswers([listed("zoo", "1.2", zoo, zoo.length + 1)], { url: "/b/zoo-1.2.qvpack?t", sha256: sha256(zoo) }, { "zoo-1.2.qvpack": zoo }),
      "The bundle did not download completely. Check the internet connection and try again.",
    ],
    [
      "another SHA-256",
      () => shelfAnswers([listed("zoo", "1.2", zoo, zoo.length, "0".repeat(64))], { url: "/b/zoo-1.2.qvpack?t", sha256: "0".repeat(64) }, { "zoo-1.2.qvpack": zoo }),
      "The downloaded bundle is not the one we published, so it was not added. Try again; if it happens again, tell us.",
    ],
    [
      "a link for another version",
      () => shelfAnswers([listed("zoo", "1.2", zoo)], { url: "/b/zoo-1.1.qvpack?t", sha256: sha256(zoo) }, { "zoo-1.1.qvpack": zoo }),
      later,
    ],
    [
      "a pack signed with another key",
      () => {
        const forged = pack(makeKey().privateKey, "Zoo", pictures);
        return shelfAnswers([listed("zoo", "1.2", forged)], { url: "/b/zoo-1.2.qvpack?t", sha256: sha256(forged) }, {
          "zoo-1.2.qvpack": forged,
        });
      },
      "This bundle is not from Brindlemoss, or it was changed. Download it again from the Bundles page.",
    ],
    ["no such bundle", () => shelfAnswers([listed("sea", "1", zoo)], {}), "This bundle is not on the list any more."],
    [
      "a size over 512 MiB",
      () => shelfAnswers([listed("zoo", "1.2", zoo, 536_870_913)], { url: "/b/zoo-1.2.qvpack?t", sha256: sha256(zoo) }),
      "This bundle is too big to add.",
    ],
    ["a list that is not there", () => ({}), "The bundle list could not be loaded just now. Try again in a minute."],
    ["a list without sizes", () => ({ "v1/bundles/_": JSON.stringify({ bundles: [{ id: "zoo" }] }) }), "The bundle list could not be read."],
    [
      "a list over 2 MiB",
      () => ({ "v1/bundles/_": JSON.stringify({ bundles: [], pad: "x".repeat(2_200_000) }) }),
      "The bundle list could not be read.",
    ],
  ];
  for (const [name, answers, text] of cases) {
    it(`refuses ${name}`, async () => {
      const p = await start(answers());
      expect(await call(p, "bundle_add", { id: "zoo" })).toEqual({ status: 422, text });
      expect(tree(packsOf(p))).toEqual({});
      if (name.startsWith("a list")) expect(await call(p, "bundle_shelf")).toEqual({ status: 422, text });
      if (name.startsWith("a pack")) expect(newLog(p)).toContain("[app] bundle zoo 1.2: refused");
    });
  }
});
