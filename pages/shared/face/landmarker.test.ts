// @vitest-environment node
import { execFileSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { checkedScript, hasBlendshapes, zipMembers } from "./landmarker";

// A loader script on a real loopback server, as a website's other origin would serve it.
const SCRIPT = "self.ModuleFactory = () => 'the checked loader';\n";
const hash = (alg: string, text: string) => `${alg}-${createHash(alg).update(text).digest("base64")}`;
let server: Server;
let url: string;

beforeAll(async () => {
  server = createServer((req, res) => (req.url === "/wasm/loader.js" ? res.writeHead(200).end(SCRIPT) : res.writeHead(404).end()));
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  url = `http://127.0.0.1:${(server.address() as AddressInfo).port}/wasm/loader.js`;
});
afterAll(() => new Promise<void>((done) => server.close(() => done())));

describe("a pinned loader script", () => {
  it.each(["sha256", "sha384", "sha512"])("with a matching %s hash comes back as the very bytes checked", async (alg) => {
    const address = await checkedScript(url, hash(alg, SCRIPT));
    expect(address).toMatch(/^blob:/);
    expect(await (await fetch(address)).text()).toBe(SCRIPT);
  });

  it.each([
    ["another script's hash", hash("sha384", SCRIPT + " "), "does not match its pinned hash"],
    ["an unknown digest", `md5-${createHash("md5").update(SCRIPT).digest("base64")}`, "is not sha256, sha384 or sha512"],
    ["no digest name", "abc", "is not sha256, sha384 or sha512"],
  ])("is refused with %s", async (_, integrity, why) => {
    await expect(checkedScript(url, integrity)).rejects.toThrow(why);
  });

  it("is refused when it cannot be fetched", async () => {
    await expect(checkedScript(url.replace("loader.js", "gone.js"), hash("sha384", SCRIPT))).rejects.toThrow("could not be fetched (404)");
  });
});

/** A ZIP file of stored members, as the model bundles are made, with an archive comment. */
function zip(names: string[], comment = ""): Uint8Array {
  const parts: Buffer[] = [];
  const central: Buffer[] = [];
  let at = 0;
  for (const name of names) {
    const n = Buffer.from(name);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(n.length, 26);
    const body = Buffer.from("data");
    local.writeUInt32LE(body.length, 18);
    local.writeUInt32LE(body.length, 22);
    const entry = Buffer.alloc(46);
    entry.writeUInt32LE(0x02014b50, 0);
    entry.writeUInt16LE(n.length, 28);
    entry.writeUInt32LE(at, 42);
    central.push(entry, n);
    parts.push(local, n, body);
    at += local.length + n.length + body.length;
  }
  const dir = Buffer.concat(central);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(names.length, 8);
  end.writeUInt16LE(names.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(at, 16);
  end.writeUInt16LE(Buffer.byteLength(comment), 20);
  return new Uint8Array(Buffer.concat([...parts, dir, end, Buffer.from(comment)]));
}

describe("a face model bundle", () => {
  const face = ["face_detector.tflite", "face_landmarks_detector.tflite", "geometry_pipeline_metadata_landmarks.binarypb"];

  it("names its members from the central directory, also behind an archive comment", () => {
    expect(zipMembers(zip(face))).toEqual(face);
    expect(zipMembers(zip(face, "made here"))).toEqual(face);
  });

  it.each([
    ["without the blend-shape model", face, false],
    ["with it", [...face, "face_blendshapes.tflite"], true],
    ["with it in a folder", [...face, "models/face_blendshapes.tflite"], true],
    ["with a look-alike name", [...face, "face_blendshapes.tflite.bak"], false],
  ])("%s asks for blend shapes: %s", (_, names, want) => {
    expect(hasBlendshapes(zip(names as string[]))).toBe(want);
  });

  it("that is not a ZIP file, or is cut short, has no members", () => {
    expect(zipMembers(new TextEncoder().encode("not a zip file at all, just some text"))).toEqual([]);
    const whole = zip(face);
    const cut = new Uint8Array([...whole.subarray(0, 40), ...whole.subarray(whole.length - 22)]);
    expect(zipMembers(cut)).toEqual([]);
  });

  const shipped = resolve(__dirname, "../../../build/models/mediapipe/face_landmarker.task");
  it.skipIf(!existsSync(shipped))("as the project makes it has no blend-shape model", () => {
    const names = zipMembers(new Uint8Array(readFileSync(shipped)));
    expect(names).toContain("face_landmarks_detector.tflite");
    expect(hasBlendshapes(new Uint8Array(readFileSync(shipped)))).toBe(false);
  });
});

describe("the face check picture", () => {
  it("is exactly what tools/make_face_check.py makes", () => {
    const root = resolve(__dirname, "../../..");
    expect(() =>
      execFileSync("/usr/bin/python3", [resolve(root, "tools/make_face_check.py"), "--check", resolve(__dirname, "face_check.jpg")], { stdio: "pipe" }),
    ).not.toThrow();
  });
});
