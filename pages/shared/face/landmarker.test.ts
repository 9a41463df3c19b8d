// @vitest-environment node
import { createHash } from "node:crypto";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { checkedScript } from "./landmarker";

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
