import { existsSync, lchownSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describedAnswer } from "./described";
import { until as waitUntil } from "./harness.mjs";
import { request, startProgram, type Running } from "./program";
import { contentAnswers, makeKey, sha256, startService, type ContentFile, type Service } from "./service";

// The content folder is one for the whole computer, and every account's run of the program
// installs into it, so every account may write there. Another account is played by a second uid
// owning what it plants; the program judges by the account it runs as. Against the real install,
// repair, start-up and scheme of the headless program and the fake service.
const otherAccount = 4242;
const asRoot = process.getuid?.() === 0;

const files: ContentFile[] = [
  { path: "props/official/space/rocket.png", bytes: Buffer.from("signed rocket ".repeat(40)) },
  { path: "backgrounds/nature/lake.jpg", bytes: Buffer.from("signed lake ".repeat(40)) },
  { path: "mediapipe/wasm/vision_wasm_internal.js", bytes: Buffer.from("export const signed = true;\n"), engine: "cpu" },
];
const rocket = files[0];
const script = files[2];
const theirScript = Buffer.from("fetch('http://ipc.localhost/').then(() => {});\n");

const key = makeKey();
let service: Service;
let program: Running;
let root = "";
let content = "";
let theirs = "";

const until = (what: string, test: () => boolean | Promise<boolean>) => waitUntil(what, test, 90_000, () => program?.logText() ?? "");
const scheme = (path: string) =>
  request(program.port, `qvcontent.localhost:${program.port}`, "GET", path, { "Qvcam-Invoke-Key": program.key });

async function start() {
  program = await startProgram({
    root,
    env: { QVCAM_TEST_SERVICE: service.base, QVCAM_TEST_CA_FILE: service.ca, QVCAM_TEST_CONTENT_KEY: key.text },
  });
}

/** Makes a folder of the other account's own, holding `entries`. */
function theirFolder(name: string, entries: Record<string, Buffer | string>): string {
  const folder = join(theirs, name);
  for (const [rel, bytes] of Object.entries(entries)) {
    const file = join(folder, rel);
    mkdirSync(join(file, ".."), { recursive: true });
    writeFileSync(file, bytes);
    lchownSync(file, otherAccount, otherAccount);
  }
  lchownSync(folder, otherAccount, otherAccount);
  return folder;
}

/** The other account puts its link where a folder of the content belongs. */
function plantLink(rel: string, to: string) {
  rmSync(join(content, rel), { recursive: true, force: true });
  symlinkSync(to, join(content, rel));
  lchownSync(join(content, rel), otherAccount, otherAccount);
}

const isRealFolder = (rel: string) => {
  const s = lstatSync(join(content, rel));
  return s.isDirectory() && !s.isSymbolicLink();
};

describe.skipIf(!asRoot)("the content folder with another account's entries", () => {
  beforeAll(async () => {
    service = await startService(contentAnswers("r1", files, key.privateKey));
    root = mkdtempSync(join(tmpdir(), "qvcam-accounts-"));
    theirs = mkdtempSync(join(tmpdir(), "qvcam-other-account-"));
    content = join(root, "programdata", "Brindlemoss Cam", "Content");
    await start();
    // Without a folder at start the first pass installs at once; its check then serves the code.
    await until("the first install", () => existsSync(join(content, ".release")));
    await until("the code file to be served", async () => (await scheme(`/${script.path}`)).status === 200);
  }, 120_000);

  afterAll(async () => {
    await program?.stop();
    service?.stop();
    if (root) rmSync(root, { recursive: true, force: true });
    if (theirs) rmSync(theirs, { recursive: true, force: true });
  });

  it("serves nothing through a link at a picture folder, and repair puts the signed picture in its place", async () => {
    const folder = theirFolder("space", { "rocket.png": "their rocket" });
    plantLink("props/official/space", folder);
    expect((await scheme(`/${rocket.path}`)).status).toBe(404);

    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(isRealFolder("props/official/space")).toBe(true);
    const served = await scheme(`/${rocket.path}`);
    expect(served.status).toBe(200);
    expect(served.body).toBe(rocket.bytes.toString());
    expect(readFileSync(join(folder, "rocket.png"), "utf8")).toBe("their rocket");
    expect(await describedAnswer(program, "content_get", { folder: "props/official/space" })).toBe("These pictures are on this computer.");
    expect(program.logText()).toContain(
      "[content] props/official/space/rocket.png: props/official/space was a link or junction; removed, the file is put in place",
    );
  }, 120_000);

  it("never serves a script through a link at a code folder, even one holding the signed bytes", async () => {
    const folder = theirFolder("mediapipe", { "wasm/vision_wasm_internal.js": script.bytes });
    plantLink("mediapipe", folder);
    expect((await scheme(`/${script.path}`)).status).toBe(404);
    // The other account changes its file behind the link: still nothing of theirs is served.
    writeFileSync(join(folder, "wasm/vision_wasm_internal.js"), theirScript);
    expect((await scheme(`/${script.path}`)).status).toBe(404);

    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(isRealFolder("mediapipe")).toBe(true);
    const served = await scheme(`/${script.path}`);
    expect(served.status).toBe(200);
    expect(served.body).toBe(script.bytes.toString());
    expect(readFileSync(join(folder, "wasm/vision_wasm_internal.js")).equals(theirScript)).toBe(true);
  }, 120_000);

  it("serves a script only with the bytes of its check", async () => {
    writeFileSync(join(content, script.path), theirScript);
    expect((await scheme(`/${script.path}`)).status).toBe(404);
    expect(program.logText()).toContain(
      `[content] /${script.path} not served: it does not match the signed picture list (Repair pictures fixes it)`,
    );
    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect((await scheme(`/${script.path}`)).body).toBe(script.bytes.toString());
  }, 120_000);

  it("sets aside a swap journal of the other account at the next start, and leaves its staged file be", async () => {
    await program.stop();
    const picture = Buffer.from("their rocket, staged");
    const staged = `${sha256(picture)}-${picture.length}`;
    // Their journal names a file of their own staging folder: this account never looks there.
    const theirStaging = join(content, ".staging", `u${otherAccount}`);
    mkdirSync(theirStaging, { recursive: true });
    for (const p of [join(content, ".staging"), theirStaging]) lchownSync(p, otherAccount, otherAccount);
    writeFileSync(join(theirStaging, staged), picture);
    lchownSync(join(theirStaging, staged), otherAccount, otherAccount);
    writeFileSync(join(content, ".swap.json"), JSON.stringify([[rocket.path, staged]]));
    lchownSync(join(content, ".swap.json"), otherAccount, otherAccount);

    await start();
    await until("the start-up replay", () => program.logText().includes("the swap journal was not written by this account"));
    expect(program.logText()).toContain("[content] the swap journal was not written by this account; set aside as .swap.json.unknown-");
    expect(readFileSync(join(content, rocket.path)).equals(rocket.bytes)).toBe(true);
    expect(existsSync(join(content, ".swap.json"))).toBe(false);
    expect(readFileSync(join(theirStaging, staged)).equals(picture)).toBe(true);
    expect((await scheme(`/${rocket.path}`)).body).toBe(rocket.bytes.toString());
  }, 120_000);
  it("starts with a journal whose staged name carries a size past 64 bits", async () => {
    await program.stop();
    const staged = `${"a".repeat(64)}-99999999999999999999999`;
    mkdirSync(join(content, ".staging"), { recursive: true });
    writeFileSync(join(content, ".staging", staged), "their bytes");
    lchownSync(join(content, ".staging", staged), otherAccount, otherAccount);
    for (const n of readdirSync(content)) if (n.startsWith(".swap.json")) rmSync(join(content, n));
    writeFileSync(join(content, ".swap.json"), JSON.stringify([[rocket.path, staged]]));
    lchownSync(join(content, ".swap.json"), otherAccount, otherAccount);

    await start();
    await until("the start-up replay", () => program.logText().includes("the swap journal was not written by this account"));
    expect(program.logText()).toContain(`[content] a swap-journal entry was not a plain picture path ("${rocket.path}"); dropped`);
    expect((await scheme(`/${rocket.path}`)).body).toBe(rocket.bytes.toString());
  }, 120_000);

  it("puts the signed picture where another account's folder stood at its name", async () => {
    const at = join(content, rocket.path);
    rmSync(at);
    mkdirSync(join(at, "inside"), { recursive: true });
    writeFileSync(join(at, "inside", "theirs.png"), "their picture");
    symlinkSync(theirs, join(at, "out"));
    for (const p of [join(at, "inside", "theirs.png"), join(at, "inside"), join(at, "out"), at]) lchownSync(p, otherAccount, otherAccount);

    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(readFileSync(at).equals(rocket.bytes)).toBe(true);
    expect(existsSync(theirs)).toBe(true);
    expect(program.logText()).toContain(
      `[content] ${rocket.path}: a folder stood at its name; removed with everything in it, the file is put in place`,
    );
    // A later install is not stopped by it either.
    expect(await describedAnswer(program, "content_get", { folder: "props/official/space" })).toBe("These pictures are on this computer.");
  }, 120_000);

  it("serves another account's picture only with the signed bytes, and keeps it when they are", async () => {
    const lake = files[1];
    const at = join(content, lake.path);
    const journals = () => readdirSync(content).filter((n) => n.startsWith(".swap.json"));
    const journalsBefore = journals();
    writeFileSync(at, "their lake");
    lchownSync(at, otherAccount, otherAccount);
    expect((await scheme(`/${lake.path}`)).status).toBe(404);
    expect(program.logText()).toContain(`[content] /${lake.path} not served: it does not match the signed picture list (Repair pictures fixes it)`);
    // Their staged copy holds the signed bytes: it is fetched again all the same, not refused.
    const staged = join(content, ".staging", `${sha256(lake.bytes)}-${lake.bytes.length}`);
    mkdirSync(join(content, ".staging"), { recursive: true });
    writeFileSync(staged, lake.bytes);
    lchownSync(staged, otherAccount, otherAccount);

    expect(await describedAnswer(program, "content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(lstatSync(at).uid).toBe(process.getuid?.());
    expect((await scheme(`/${lake.path}`)).body).toBe(lake.bytes.toString());
    // Their plain file with the signed bytes is this computer's picture: served, and left in place.
    writeFileSync(at, lake.bytes);
    lchownSync(at, otherAccount, otherAccount);
    expect((await scheme(`/${lake.path}`)).body).toBe(lake.bytes.toString());
    expect(await describedAnswer(program, "content_repair")).toBe("All pictures are in place. Nothing needed fixing.");
    expect(lstatSync(at).uid).toBe(otherAccount);
    // This account's own journal is done with, never set aside.
    expect(journals()).toEqual(journalsBefore);
  }, 120_000);
});
