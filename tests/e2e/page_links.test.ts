import { chmodSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { PAGE_LINKS } from "../../pages/camera/src/panels/links";
import { call, until } from "./harness.mjs";
import { startProgram, type Running } from "./program";

// Every web page the camera page offers goes through the running program's own `open_link` rule: each
// one is handed to the desktop opener (a stand-in that notes it), and an address of no page of
// ours is still refused.

let program: Running;
let desktop: string;
const opened = () => (existsSync(join(desktop, "opened")) ? readFileSync(join(desktop, "opened"), "utf8").split("\n").filter(Boolean) : []);

beforeAll(async () => {
  desktop = mkdtempSync(join(tmpdir(), "qvcam-links-"));
  writeFileSync(join(desktop, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$@" >> "${join(desktop, "opened")}"\n`);
  chmodSync(join(desktop, "xdg-open"), 0o755);
  program = await startProgram({ env: { PATH: `${desktop}:${process.env.PATH}` } });
}, 180_000);

afterAll(async () => {
  await program?.stop();
  rmSync(desktop, { recursive: true, force: true });
});

describe("the pages' links through the program's open_link", () => {
  it("opens every address the camera page offers", async () => {
    const links = [...PAGE_LINKS];
    for (const url of links) {
      const answer = await call(program, "open_link", { url }, "main");
      expect([url, answer.status, answer.body]).toEqual([url, 200, "null"]);
    }
    await until("every link handed to the browser", () => (opened().length === links.length ? true : null));
    // Each link starts its own opener process, so they may finish in any order.
    expect(opened().sort()).toEqual(links.sort());
  });

  it("refuses an address that is none of ours", async () => {
    const answer = await call(program, "open_link", { url: "https://learn.microsoft.com/cpp/windows/latest-supported-vc-redist" }, "main");
    expect(answer.body).toContain("not one of our pages");
  });
});
