import { createHash, generateKeyPairSync, sign, type KeyObject } from "node:crypto";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import { startProgram } from "./program";

// The headless program's start-up check of the installed code files against the signed list.
function makeKey() {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const x = publicKey.export({ format: "jwk" }).x!;
  return { text: Buffer.from(x, "base64url").toString("base64"), privateKey };
}

const sha256 = (bytes: string) => createHash("sha256").update(bytes).digest("hex");

interface Layout {
  release: string;
  signer: KeyObject;
  changeCode?: boolean;
}

function layOut(root: string, { release, signer, changeCode }: Layout) {
  const content = join(root, "programdata", "Brindlemoss Cam", "Content");
  mkdirSync(join(content, "engine"), { recursive: true });
  writeFileSync(join(content, ".qvcontent"), "");
  const files = [
    { path: "engine/a.js", bytes: "export const a = 1;\n", engine: "cpu" },
    { path: "engine/b.wasm", bytes: "\0asm", engine: "cpu" },
  ];
  const manifest = JSON.stringify({
    version: "r1",
    files: files.map((f) => ({ path: f.path, sha256: sha256(f.bytes), size: f.bytes.length, edition: "free", engine: f.engine })),
  });
  for (const f of files) writeFileSync(join(content, f.path), f.bytes);
  if (changeCode) writeFileSync(join(content, "engine/a.js"), "export const a = 2;\n");
  writeFileSync(join(content, ".manifest.json"), manifest);
  writeFileSync(join(content, ".manifest.sig"), sign(null, Buffer.from(manifest), signer).toString("base64"));
  writeFileSync(join(content, ".release"), release + "\n");
}

async function startLog(layout: Layout, keyText: string): Promise<string> {
  const program = await startProgram({
    env: { QVCAM_TEST_CONTENT_KEY: keyText },
    prepare: (root) => layOut(root, layout),
  });
  try {
    return program.logText();
  } finally {
    await program.stop();
  }
}

const noList =
  "[content] no signed picture list beside the pictures: code files are not served until Repair pictures fetches it";

describe("content check at start", () => {
  const key = makeKey();

  it("leaves out a changed code file", async () => {
    const log = await startLog({ release: "r1", signer: key.privateKey, changeCode: true }, key.text);
    expect(log).toContain("[content] 1 code files missing or changed: not served (Repair pictures fixes them)");
    expect(log).toContain(`[app] test setting QVCAM_TEST_CONTENT_KEY = ${key.text}`);
    expect(log).not.toContain(noList);
  });

  it("serves nothing under a forged list, another release's list or a small-order key", async () => {
    const other = makeKey();
    const identity = Buffer.alloc(32);
    identity[0] = 1;
    const cases: [Layout, string][] = [
      [{ release: "r1", signer: other.privateKey }, key.text],
      [{ release: "r0", signer: key.privateKey }, key.text],
      [{ release: "r1", signer: key.privateKey }, identity.toString("base64")],
    ];
    for (const [layout, keyText] of cases) {
      const log = await startLog(layout, keyText);
      expect(log).toContain(noList);
      expect(log).not.toContain("code files missing or changed");
    }
  });
});
