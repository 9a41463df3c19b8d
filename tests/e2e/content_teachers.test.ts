import { chmodSync, chownSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { describedAnswer } from "./described";
import { until as waitUntil } from "./harness.mjs";
import { FrameChannel } from "./machine.mjs";
import { request, startProgram, type Running } from "./program";
import { contentAnswers, makeKey, sha256, startService, startSwitchboard, type ContentFile, type Service, type Switchboard } from "./service";

// A school computer: two teachers' accounts share the one content folder under the program-data
// folder, whose folders take Windows' rule there (any account creates, only an entry's owner
// replaces it: the sticky bit). Each teacher is the real program running as an account of its own
// (a uid), against the fake service, through new releases, a lesson and restarts.
const teacherA = 4242;
const teacherB = 4343;
const asRoot = process.getuid?.() === 0;

const release = (name: string, changed: (path: string) => boolean, extra: ContentFile[] = []): ContentFile[] => [
  ...["props/official/animals/cat.png", "props/official/animals/farm/cow.png", "backgrounds/nature/lake.jpg"].map((path) => ({
    path,
    bytes: Buffer.from(`${path} of ${changed(path) ? name : "r1"} `.repeat(30)),
  })),
  { path: "mediapipe/wasm/vision.js", bytes: Buffer.from(`export const release = "${changed("mediapipe") ? name : "r1"}";\n`), engine: "cpu" },
  ...extra,
];
const owl: ContentFile = { path: "props/official/animals/owl.png", bytes: Buffer.from("owl of r2 ".repeat(30)) };
const r1 = release("r1", () => false);
const r2 = release("r2", () => true, [owl]);
// r3 adds two pictures.
const fox: ContentFile = { path: "props/official/animals/fox.png", bytes: Buffer.from("fox of r3 ".repeat(30)) };
const bee: ContentFile = { path: "props/official/animals/bee.png", bytes: Buffer.from("bee of r3 ".repeat(30)) };
const r3 = [...r2, fox, bee];
const bytesOf = (files: ContentFile[], path: string) => files.find((f) => f.path === path)!.bytes;

const key = makeKey();
// The release the later cases build on.
let published: ContentFile[] = [];
let board: Switchboard;
const services: Service[] = [];
let shared = "";
let content = "";
const homes: Record<number, string> = {};
const running: Record<number, Running | undefined> = {};

async function publish(name: string, files: ContentFile[], missing?: ContentFile) {
  const replies = contentAnswers(name, files, key.privateKey);
  if (missing) delete replies[`c/${sha256(missing.bytes)}`];
  const service = await startService(replies);
  services.push(service);
  board.connect(service);
}

/** The teacher's program, as that account, on its own data folders and the shared program data. */
async function start(uid: number): Promise<Running> {
  if (!homes[uid]) {
    homes[uid] = mkdtempSync(join(tmpdir(), `qvcam-teacher-${uid}-`));
    chownSync(homes[uid], uid, uid);
  }
  const program = await startProgram({
    root: homes[uid],
    command: ["setpriv", `--reuid=${uid}`, `--regid=${uid}`, "--clear-groups"],
    env: {
      ProgramData: join(shared, "programdata"),
      QVCAM_TEST_SERVICE: board.base,
      QVCAM_TEST_CA_FILE: join(shared, "ca.pem"),
      QVCAM_TEST_CONTENT_KEY: key.text,
    },
  });
  running[uid] = program;
  return program;
}

async function stop(uid: number) {
  await running[uid]?.stop();
  running[uid] = undefined;
}

const scheme = (program: Running, path: string) =>
  request(program.port, `qvcontent.localhost:${program.port}`, "GET", `/${path}`, { "Qvcam-Invoke-Key": program.key });

/** What each listed path answers through the teacher's program. */
async function answers(program: Running, files: ContentFile[]): Promise<Record<string, number>> {
  const out: Record<string, number> = {};
  for (const f of files) out[f.path] = (await scheme(program, f.path)).status;
  return out;
}
const allServed = (files: ContentFile[]) => Object.fromEntries(files.map((f) => [f.path, 200]));

/** Windows' rule of the program-data folder, on every folder of the content as it stands. */
function shareFolders(folder: string) {
  chmodSync(folder, 0o1777);
  for (const name of readdirSync(folder)) {
    const p = join(folder, name);
    if (lstatSync(p).isDirectory()) shareFolders(p);
  }
}

/** Runs `during` while a class app reads the teacher's camera. */
async function inLesson(program: Running, uid: number, during: () => Promise<void>) {
  const channel = new FrameChannel(program.shmPrefix);
  chownSync(channel.file, uid, uid);
  const timer = setInterval(() => channel.beat(), 100);
  try {
    channel.beat();
    await waitUntil("the camera to be watched", async () => ((await describedAnswer(program, "camera_demand")) as { watching: boolean }).watching);
    await during();
  } finally {
    clearInterval(timer);
    channel.close();
    rmSync(channel.file, { force: true });
  }
}

const get = (program: Running, folder: string | null) => describedAnswer(program, "content_get", { folder });

describe.skipIf(!asRoot)("two teachers on one computer through new releases", () => {
  beforeAll(async () => {
    board = await startSwitchboard();
    await publish("r1", r1);
    shared = mkdtempSync(join(tmpdir(), "qvcam-school-"));
    chmodSync(shared, 0o755);
    // The service's authority, where every account reads it.
    copyFileSync(board.ca, join(shared, "ca.pem"));
    chmodSync(join(shared, "ca.pem"), 0o644);
    mkdirSync(join(shared, "programdata"));
    chmodSync(join(shared, "programdata"), 0o1777);
    content = join(shared, "programdata", "Brindlemoss Cam", "Content");
  }, 60_000);

  afterAll(async () => {
    for (const uid of [teacherA, teacherB]) await stop(uid).catch(() => {});
    for (const s of services) s.stop();
    board?.stop();
    for (const p of [shared, ...Object.values(homes)]) if (p) rmSync(p, { recursive: true, force: true });
  });

  it("keeps every picture served through a one-folder get, a lesson and a restart", async () => {
    const a = await start(teacherA);
    expect(await get(a, null)).toBe("These pictures are on this computer.");
    expect(lstatSync(join(content, r1[0].path)).uid).toBe(teacherA);
    shareFolders(join(shared, "programdata", "Brindlemoss Cam"));

    // r2 changes every file and adds one; a missing picture asks for its folder alone.
    await publish("r2", r2);
    expect(await get(a, "props/official/animals")).toBe("These pictures are on this computer.");
    expect(readFileSync(join(content, "backgrounds/nature/lake.jpg")).equals(bytesOf(r1, "backgrounds/nature/lake.jpg"))).toBe(true);
    expect(await answers(a, r2)).toEqual(allServed(r2));

    // A lesson: the camera is watched, nothing is downloaded, every picture stays served, also
    // after the program is started again in the middle of it.
    await inLesson(a, teacherA, async () => {
      expect(await get(a, null)).toBe("A class is using the camera. The pictures arrive by themselves after the class.");
      expect(await answers(a, r2)).toEqual(allServed(r2));
    });
    await stop(teacherA);
    const again = await start(teacherA);
    expect(await answers(again, r2)).toEqual(allServed(r2));
    expect(again.logText()).not.toContain("not served: it does not match the signed picture list");
  }, 240_000);

  it("lets the second teacher use the first one's pictures, and names what only the first may replace", async () => {
    const b = await start(teacherB);
    // Teacher A's lake still holds r1's bytes, and only A may replace it: nothing is fetched for it.
    const words = await get(b, null);
    expect(words).toBe(
      "A picture file was not put in place (backgrounds/nature/lake.jpg): another account's copy with other bytes " +
        "stands at its name, and only that account can replace it. The Cam tries again by itself.",
    );
    const lakeStaged = `${sha256(bytesOf(r2, "backgrounds/nature/lake.jpg"))}-${bytesOf(r2, "backgrounds/nature/lake.jpg").length}`;
    expect(existsSync(join(content, ".staging", `u${teacherB}`, lakeStaged))).toBe(false);
    expect(await get(b, null)).toBe(words);
    expect(await describedAnswer(b, "content_repair")).not.toContain("internet");
    // Every picture the computer holds of a signed release is B's to use, A's files included.
    expect(await answers(b, r2)).toEqual(allServed(r2));
    expect(lstatSync(join(content, "props/official/animals/cat.png")).uid).toBe(teacherA);

    // After the lesson A's own download replaces A's file; then B finds everything in place.
    const a = running[teacherA]!;
    expect(await get(a, null)).toBe("These pictures are on this computer.");
    expect(await get(b, null)).toBe("These pictures are on this computer.");
    expect(await describedAnswer(b, "content_repair")).toBe("All pictures are in place. Nothing needed fixing.");
    expect(await answers(b, r2)).toEqual(allServed(r2));
    expect(statSync(join(content, "backgrounds/nature/lake.jpg")).uid).toBe(teacherA);
    expect(b.logText()).not.toContain("could not be moved into place");
  }, 240_000);

  it("lets the first teacher download where the second one's download stopped halfway", async () => {
    // r3 adds two pictures; the service misses one of them at first, so B's download stops with
    // B's files staged.
    await publish("r3", r3, bee);
    const a = running[teacherA]!;
    const b = running[teacherB]!;
    expect(await get(b, null)).toContain("Check the internet connection");
    expect(existsSync(join(content, ".staging", `u${teacherB}`, `${sha256(fox.bytes)}-${fox.bytes.length}`))).toBe(true);
    await publish("r3", r3);
    expect(await get(a, null)).toBe("These pictures are on this computer.");
    expect(await answers(a, r3)).toEqual(allServed(r3));
    expect(await get(b, null)).toBe("These pictures are on this computer.");
    expect(await answers(b, r3)).toEqual(allServed(r3));
  }, 240_000);

  it("serves what the second teacher installed after a restart in a lesson, though the list files stay the first one's", async () => {
    const hen: ContentFile = { path: "props/official/animals/hen.png", bytes: Buffer.from("hen of r4 ".repeat(30)) };
    const hill: ContentFile = { path: "backgrounds/nature/hill.jpg", bytes: Buffer.from("hill of r5 ".repeat(30)) };
    const r4 = [...r3, hen];
    const r5 = [...r4, hill];
    // A fetches one folder of r4, so A's lists stay beside the pictures; then B installs r5.
    await publish("r4", r4);
    expect(await get(running[teacherA]!, "props/official/animals")).toBe("These pictures are on this computer.");
    await publish("r5", r5);
    expect(await get(running[teacherB]!, null)).toBe("These pictures are on this computer.");
    expect(lstatSync(join(content, ".release")).uid).toBe(teacherA);
    expect(lstatSync(join(content, hill.path)).uid).toBe(teacherB);

    // B's program starts again in the middle of a lesson: no pass runs, every picture is served.
    await stop(teacherB);
    const b = await start(teacherB);
    await inLesson(b, teacherB, async () => expect(await answers(b, r5)).toEqual(allServed(r5)));
    expect(b.logText()).not.toContain("not served");
    published = r5;
  }, 240_000);

  const changedAt = (files: ContentFile[], name: string, paths: string[]): ContentFile[] =>
    files.map((f) => (paths.includes(f.path) ? { ...f, bytes: Buffer.from(`${f.path} of ${name} `.repeat(30)) } : f));

  it("lets each running program serve what the other installed, pictures and the page's code, without a restart", async () => {
    const a = running[teacherA]!;
    const b = running[teacherB]!;
    // The last lesson is over for both.
    for (const p of [a, b])
      await waitUntil("no class to watch", async () => !((await describedAnswer(p, "camera_demand")) as { watching: boolean }).watching);
    const before = published;
    // r6 changes a picture and the in-page cut-out's script, both A's files; A gets it mid-lesson of B.
    const r6 = changedAt(before, "r6", ["props/official/animals/cat.png", "mediapipe/wasm/vision.js"]);
    await publish("r6", r6);
    expect(await get(a, null)).toBe("These pictures are on this computer.");
    expect(await answers(b, r6)).toEqual(allServed(r6));
    expect(await get(b, null)).toBe("These pictures are on this computer.");
    expect(await answers(b, r6)).toEqual(allServed(r6));
    // r7 adds a code file; B gets it, and A's program serves it as it stands.
    const extra: ContentFile = { path: "mediapipe/wasm/extra.wasm", bytes: Buffer.from("extra of r7 ".repeat(30)), engine: "cpu" };
    const r7 = [...r6, extra];
    await publish("r7", r7);
    expect(await get(b, null)).toBe("These pictures are on this computer.");
    expect(lstatSync(join(content, extra.path)).uid).toBe(teacherB);
    expect(await answers(a, r7)).toEqual(allServed(r7));
    expect(b.logText()).not.toContain("not served");
    published = r7;
  }, 240_000);

  it("starts, answers and gets pictures beside another account's huge files at a listed picture and code file", async () => {
    const elk: ContentFile = { path: "props/official/birds/elk.png", bytes: Buffer.from("elk of r8 ".repeat(30)) };
    const big: ContentFile = { path: "mediapipe/extra/big.wasm", bytes: Buffer.from("big of r8 ".repeat(30)), engine: "cpu" };
    const r8 = [...published, elk, big];
    // B's files of 8 TiB, sparse, where r8 lists a picture and a code file, in folders B made: only
    // B may replace them.
    for (const f of [elk, big]) {
      const folder = join(content, f.path, "..");
      mkdirSync(folder);
      chownSync(folder, teacherB, teacherB);
      chmodSync(folder, 0o1777);
      writeFileSync(join(content, f.path), "");
      truncateSync(join(content, f.path), 8 * 2 ** 40);
      chownSync(join(content, f.path), teacherB, teacherB);
    }
    await publish("r8", r8);
    let a = running[teacherA]!;
    expect(await get(a, null)).toContain("another account's copy with other bytes stands at its name");
    const others = r8.filter((f) => f !== elk && f !== big);
    const hugeRefused = { ...allServed(others), [elk.path]: 404, [big.path]: 404 };
    expect(await answers(a, r8)).toEqual(hugeRefused);
    // A's program starts again with r8 kept beside the pictures: its check of code files skips the huge one.
    await stop(teacherA);
    a = await start(teacherA);
    expect(await answers(a, r8)).toEqual(hugeRefused);
    // B's own get replaces B's files; A serves them at once.
    expect(await get(running[teacherB]!, null)).toBe("These pictures are on this computer.");
    expect(await answers(a, r8)).toEqual(allServed(r8));
  }, 240_000);
});
