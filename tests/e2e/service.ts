import { spawn, type ChildProcess } from "node:child_process";
import { createHash, generateKeyPairSync, randomBytes, sign, type KeyObject } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer as createHttpsServer, request as httpsRequest } from "node:https";
import type { AddressInfo } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { crc32, deflateRawSync } from "node:zlib";

// The fake HTTPS service of the bundle tests and the signed packs it serves.
export const serviceMain = resolve(__dirname, "../../build/test/tests/service/fake_service_main");

/** The program's version, as it asks the service for its pictures and updates. */
export const programVersion = /kProgramVersion = "([^"]+)"/.exec(
  readFileSync(resolve(__dirname, "../../core/version.h"), "utf8"),
)![1];

export const sha256 = (b: Buffer) => createHash("sha256").update(b).digest("hex");

export function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const x = publicKey.export({ format: "jwk" }).x!;
  return { text: Buffer.from(x, "base64url").toString("base64"), privateKey };
}

export interface ZipEntry {
  name: string;
  data: Buffer;
  deflate?: boolean;
  link?: boolean;
}

// A ZIP archive: stored or deflated entries, a Unix link mode where asked.
export function zip(entries: ZipEntry[]): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const e of entries) {
    const name = Buffer.from(e.name, "utf8");
    const body = e.deflate ? deflateRawSync(e.data) : e.data;
    const crc = crc32(e.data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(e.deflate ? 8 : 0, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(e.data.length, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, body);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(0x0314, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(e.deflate ? 8 : 0, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(body.length, 20);
    central.writeUInt32LE(e.data.length, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(((e.link ? 0o120777 : 0o100644) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += 30 + name.length + body.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

// Bytes that do not deflate, like real pictures; `seed` only tells calls apart.
export const picture = (n: number, seed: number) => Buffer.concat([Buffer.from([seed & 0xff]), randomBytes(n - 1)]);

export function pack(signer: KeyObject, name: string, pictures: Record<string, Buffer>, more: object = {}, extra: ZipEntry[] = []) {
  const files = Object.fromEntries(Object.entries(pictures).map(([p, b]) => [p, sha256(b)]));
  const manifest = Buffer.from(
    JSON.stringify({ name, type: "props", items: Object.keys(pictures).map((file) => ({ file })), files, ...more }, null, 2),
  );
  const sig = Buffer.from(sign(null, manifest, signer).toString("base64"));
  return zip([
    { name: "manifest.json", data: manifest },
    { name: "manifest.sig", data: sig },
    ...Object.entries(pictures).map(([p, b], i) => ({ name: p, data: b, deflate: i % 2 === 1 })),
    ...extra,
  ]);
}

export interface ContentFile {
  path: string;
  bytes: Buffer;
  engine?: string;
}

/** A picture release as the service serves it: the release answer, the signed list and the files. */
export function contentAnswers(release: string, files: ContentFile[], signer: KeyObject): Record<string, Buffer | string> {
  const list = JSON.stringify({
    version: release,
    files: files.map((f) => ({
      path: f.path,
      sha256: sha256(f.bytes),
      size: f.bytes.length,
      edition: "free",
      ...(f.engine ? { engine: f.engine } : {}),
    })),
  });
  const answers: Record<string, Buffer | string> = { [`lists/${release}.json`]: list };
  for (const f of files) answers[`c/${sha256(f.bytes)}`] = f.bytes;
  answers[`v1/content/${programVersion}`] = JSON.stringify({
    release,
    manifest: `/lists/${release}.json`,
    signature: sign(null, Buffer.from(list), signer).toString("base64"),
  });
  return answers;
}

export interface Service {
  base: string;
  ca: string;
  stop: () => void;
}

// fake_service_main over a folder of answers; "_" answers its folder's own path. With `trickleMs`
// the files under `tricklePrefix` ("/b/", the bundle files, unless named) come slowly.
export async function startService(answers: Record<string, string | Buffer>, trickleMs = 0, tricklePrefix?: string): Promise<Service> {
  const folder = mkdtempSync(join(tmpdir(), "qvcam-bundles-service-"));
  mkdirSync(join(folder, "files"));
  for (const [path, body] of Object.entries(answers)) {
    const file = join(folder, "files", path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, body);
  }
  const child: ChildProcess = spawn(serviceMain, [join(folder, "ca"), join(folder, "files")], {
    env: {
      ...process.env,
      ...(trickleMs ? { FAKE_SERVICE_TRICKLE_MS: String(trickleMs) } : {}),
      ...(tricklePrefix ? { FAKE_SERVICE_TRICKLE_PREFIX: tricklePrefix } : {}),
    },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const line = await new Promise<string>((done, fail) => {
    let out = "";
    child.stdout!.on("data", (d) => {
      out += d;
      if (out.includes("\n")) done(out.split("\n")[0]);
    });
    child.on("exit", (code) => fail(new Error(`fake service ended with ${code}`)));
    // A service not built: without this the start waits for ever.
    child.on("error", fail);
  });
  const [base, ca] = line.split(" ");
  return {
    base,
    ca,
    stop: () => {
      child.stdin!.end();
      child.kill();
      rmSync(folder, { recursive: true, force: true });
    },
  };
}

export interface Switchboard extends Service {
  /** Sends every request from now on to this service (none: 404 to all, as a service with no files). */
  connect: (service: Service | undefined) => void;
}

/**
 * One HTTPS address for a program that runs through several cases, each with a fake service of
 * its own: every request goes on unchanged to the service last connected, its answer comes back
 * as it streams (a slowly served file stays slow). Its certificate is that of a service kept
 * idle for the purpose, so the program trusts it with that service's authority file.
 */
export async function startSwitchboard(): Promise<Switchboard> {
  const idle = await startService({});
  const folder = dirname(idle.ca);
  let target: { url: URL; ca: Buffer } | undefined;
  const server = createHttpsServer(
    { key: readFileSync(join(folder, "server.key")), cert: readFileSync(join(folder, "server.pem")) },
    (req, res) => {
      if (!target) return void req.resume().on("end", () => res.writeHead(404).end());
      const onward = httpsRequest(
        {
          host: "127.0.0.1",
          servername: "localhost",
          port: target.url.port,
          method: req.method,
          path: req.url,
          headers: { ...req.headers, host: target.url.host },
          ca: target.ca,
        },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      onward.on("error", () => res.destroy());
      req.pipe(onward);
    },
  );
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return {
    base: `https://localhost:${(server.address() as AddressInfo).port}`,
    ca: idle.ca,
    connect: (service) => (target = service && { url: new URL(service.base), ca: readFileSync(service.ca) }),
    stop: () => {
      server.closeAllConnections();
      server.close();
      idle.stop();
    },
  };
}

export function listed(id: string, version: string, file: Buffer, size = file.length, sha = sha256(file)) {
  return { id, version, title: `Bundle ${id}`, pictures: 2, size, sha256: sha, preview: `/previews/${id}.png` };
}

export function shelfAnswers(bundles: object[], link: object | string, files: Record<string, Buffer> = {}) {
  const answers: Record<string, string | Buffer> = {
    "v1/bundles/_": JSON.stringify({ bundles }),
    "v1/bundles/link": typeof link === "string" ? link : JSON.stringify(link),
  };
  for (const [name, bytes] of Object.entries(files)) answers[`b/${name}`] = bytes;
  return answers;
}

