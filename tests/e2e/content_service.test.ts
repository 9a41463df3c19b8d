import { spawn, type ChildProcess } from "node:child_process";
import { createHash, generateKeyPairSync, sign, type KeyObject } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FrameChannel } from "./machine.mjs";
import { request, startProgram, type Answer, type Running } from "./program";

// The content service end to end: the fake service over loopback TLS with a test key, the
// headless program installing, serving and repairing its pictures.
const servicePath = resolve(__dirname, "../../build/test/tests/service/fake_service_main");
const version = /kProgramVersion = "([^"]+)"/.exec(readFileSync(resolve(__dirname, "../../app/version.h"), "utf8"))![1];
const sha256 = (bytes: Buffer) => createHash("sha256").update(bytes).digest("hex");

function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const x = publicKey.export({ format: "jwk" }).x!;
  return { text: Buffer.from(x, "base64url").toString("base64"), privateKey };
}

interface Pack {
  release: string;
  files: { path: string; bytes: Buffer; engine?: string }[];
}

const pack = (release: string): Pack => ({
  release,
  files: [
    { path: "props/official/animals/cat.png", bytes: Buffer.from(`cat of ${release} `.repeat(40)) },
    { path: "backgrounds/nature/lake.jpg", bytes: Buffer.from(`lake of ${release} `.repeat(40)) },
    { path: "engines/cut.js", bytes: Buffer.from(`export const release = "${release}";\n`), engine: "cpu" },
  ],
});

/** Lays a release out the way the service serves it: the release answer, the list and the files. */
function publish(folder: string, p: Pack, key: KeyObject) {
  const list = JSON.stringify({
    version: p.release,
    files: p.files.map((f) => ({
      path: f.path,
      sha256: sha256(f.bytes),
      size: f.bytes.length,
      edition: "free",
      ...(f.engine ? { engine: f.engine } : {}),
    })),
  });
  const put = (rel: string, bytes: Buffer | string) => {
    mkdirSync(dirname(join(folder, rel)), { recursive: true });
    writeFileSync(join(folder, rel), bytes);
  };
  put(`lists/${p.release}.json`, list);
  for (const f of p.files) put(`c/${sha256(f.bytes)}`, f.bytes);
  put(
    `v1/content/${version}`,
    JSON.stringify({ release: p.release, manifest: `/lists/${p.release}.json`, signature: sign(null, Buffer.from(list), key).toString("base64") }),
  );
}

let service: ChildProcess;
let serviceOut = "";
let program: Running;
let published: string;
const key = makeKey();
let contentFolder = "";

async function until(what: string, test: () => boolean | Promise<boolean>, seconds = 90) {
  const deadline = Date.now() + seconds * 1000;
  while (!(await test())) {
    if (Date.now() > deadline) throw new Error(`waited in vain for ${what}\n${program?.logText()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function invoke(command: string, args: unknown = {}): Promise<Answer> {
  return request(
    program.port,
    `ipc.localhost:${program.port}`,
    "POST",
    `/${command}`,
    { "Qvcam-Invoke-Key": program.key, "Content-Type": "application/json" },
    JSON.stringify(args),
  );
}
const answerOf = async (command: string, args: unknown = {}) => {
  const a = await invoke(command, args);
  expect(a.status, `${command}: ${a.body}`).toBe(200);
  return JSON.parse(a.body) as unknown;
};

async function republish(p: Pack) {
  publish(published, p, key.privateKey);
  const before = serviceOut.split("reloaded").length;
  service.stdin!.write("reload\n");
  await until("the service to reload", () => serviceOut.split("reloaded").length > before, 20);
}

beforeAll(async () => {
  const root = mkdtempSync(join(tmpdir(), "qvcam-service-"));
  published = join(root, "published");
  mkdirSync(published);
  publish(published, pack("r1"), key.privateKey);
  service = spawn(servicePath, [join(root, "ca"), published], { stdio: ["pipe", "pipe", "inherit"] });
  service.stdout!.on("data", (d) => (serviceOut += d));
  await until("the fake service", () => /^https:\/\/\S+ \S+\n/.test(serviceOut), 30);
  const [base, ca] = serviceOut.split("\n")[0].split(" ");
  program = await startProgram({
    env: { QVCAM_TEST_SERVICE: base, QVCAM_TEST_CA_FILE: ca, QVCAM_TEST_CONTENT_KEY: key.text },
  });
  contentFolder = join(program.root, "programdata", "Brindlemoss Cam", "Content");
}, 120_000);

afterAll(async () => {
  await program?.stop();
  service?.stdin?.end();
  service?.kill();
});

const scheme = (path: string, headers: Record<string, string> = {}) =>
  request(program.port, `qvcontent.localhost:${program.port}`, "GET", path, headers);

describe("the content service", () => {
  it("installs release 1 at once on a computer without content and serves it", async () => {
    await until("the first install", () => existsSync(join(contentFolder, ".qvcontent")));
    await until("the list files", () => existsSync(join(contentFolder, ".release")));
    expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r1");
    expect(program.logText()).toContain("[content] no picture folder yet: downloading the pictures");
    const folders = (await answerOf("content_folders")) as { folders: { key: string; total: number; here: number }[] };
    expect(folders.folders.map((f) => f.key)).toEqual(["backgrounds/nature", "engines", "props/official/animals"]);
    for (const f of folders.folders) expect(f.here).toBe(f.total);

    const r1 = pack("r1");
    const picture = await scheme("/props/official/animals/cat.png");
    expect(picture.status).toBe(200);
    expect(picture.headers["content-type"]).toBe("image/png");
    expect(picture.body).toBe(r1.files[0].bytes.toString());
    const part = await scheme("/props/official/animals/cat.png", { Range: "bytes=4-9" });
    expect(part.status).toBe(206);
    expect(part.headers["content-range"]).toBe(`bytes 4-9/${r1.files[0].bytes.length}`);
    expect(part.body).toBe(r1.files[0].bytes.subarray(4, 10).toString());
    // The code file came after the start-up check: the refresh renewed the served list.
    const code = await scheme("/engines/cut.js", { Origin: `http://localhost:${program.port}` });
    expect(code.status).toBe(200);
    expect(code.headers["access-control-allow-origin"]).toBe(`http://localhost:${program.port}`);
    expect((await scheme("/engines/../.release")).status).toBe(404);
  }, 120_000);

  it("fetches release 2 on request and repairs a damaged picture", async () => {
    await republish(pack("r2"));
    expect(await answerOf("content_get", { folder: null })).toBe("These pictures are on this computer.");
    expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r2");
    for (const f of pack("r2").files) expect(readFileSync(join(contentFolder, f.path)).equals(f.bytes)).toBe(true);

    writeFileSync(join(contentFolder, "backgrounds/nature/lake.jpg"), "damaged");
    expect(await answerOf("content_repair")).toBe("Repaired: 1 picture file was downloaded again.");
    expect(readFileSync(join(contentFolder, "backgrounds/nature/lake.jpg")).equals(pack("r2").files[1].bytes)).toBe(true);
    const unknown = await invoke("content_get", { folder: "../x" });
    expect(unknown.body).toContain("unknown folder");
  }, 120_000);

  it("sends no request while a class app watches", async () => {
    const channel = new FrameChannel(program.shmPrefix);
    const timer = setInterval(() => channel.beat(), 100);
    try {
      channel.beat();
      await until("the program to see the reader", async () => ((await answerOf("camera_demand")) as { watching: boolean }).watching, 30);
      await republish(pack("r3"));
      expect(await answerOf("content_get", { folder: null })).toBe(
        "A class is using the camera. The pictures arrive by themselves after the class.",
      );
      expect(readFileSync(join(contentFolder, ".release"), "utf8")).toBe("r2");
    } finally {
      clearInterval(timer);
      channel.close();
      rmSync(channel.file, { force: true });
    }
  }, 60_000);
});
