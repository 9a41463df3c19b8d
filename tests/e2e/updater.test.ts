import { spawn, spawnSync, type ChildProcess } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { request as httpRequest } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FrameChannel, windowsBuild } from "./machine.mjs";
import { request, startProgram, type Running } from "./program";
import { programVersion, serviceMain } from "./service";
import { until, call, WINDOWS_11 } from "./harness.mjs";
import { describedAnswer } from "./described";

// The updater end to end: the headless program asks the fake update service, downloads a
// stand-in installer signed by the minisign command, refuses a tampered one, and hands a good one
// to the installer, which it starts by its full path before it ends.

const runningVersion = programVersion;

const work = mkdtempSync(join(tmpdir(), "qvcam-e2e-updater-"));

function minisign(args: string[]) {
  const r = spawnSync("minisign", args, { encoding: "utf8" });
  if (r.status !== 0) throw new Error(`minisign ${args.join(" ")}: ${r.stderr}`);
}

// One key pair for the run, made by the minisign command; the program gets the public key file's base64.
minisign(["-G", "-W", "-p", join(work, "update.pub"), "-s", join(work, "update.key")]);
const keyText = readFileSync(join(work, "update.pub")).toString("base64");

const ranFile = join(work, "installer-ran.txt");
const installer = `#!/bin/sh\necho "$0 $*" > '${ranFile}.tmp'\nmv '${ranFile}.tmp' '${ranFile}'\n`;

interface Service {
  base: string;
  caFile: string;
  child: ChildProcess;
}

/** Serves the update record for the running version and `served` as the installer signed for `signed`. */
async function serve(name: string, served: string, signed: string): Promise<Service> {
  const folder = join(work, name);
  const files = join(folder, "files");
  mkdirSync(join(files, "v1", "update", "linux", "x86_64"), { recursive: true });
  writeFileSync(join(folder, "setup"), signed, { mode: 0o755 });
  minisign([
    "-S", "-s", join(work, "update.key"), "-m", join(folder, "setup"), "-x", join(folder, "setup.minisig"),
    "-t", "timestamp:1765650000\tfile:setup\tversion:1.5.0",
  ]);
  writeFileSync(join(files, "setup"), served);
  const record = {
    version: "1.5.0",
    notes: "Faster start",
    url: "{{service}}/setup",
    signature: readFileSync(join(folder, "setup.minisig")).toString("base64"),
  };
  writeFileSync(join(files, "v1", "update", "linux", "x86_64", runningVersion), JSON.stringify(record));
  const child = spawn(serviceMain, [join(folder, "ca"), files], { stdio: ["pipe", "pipe", "inherit"] });
  const line = await new Promise<string>((done, fail) => {
    let out = "";
    child.stdout!.on("data", (d) => {
      out += d;
      if (out.includes("\n")) done(out.trim());
    });
    child.on("exit", (code) => fail(new Error(`fake service ended with ${code}`)));
  });
  const [base, caFile] = line.split(" ");
  return { base, caFile, child };
}

async function start(service: Service): Promise<Running> {
  return startProgram({
    env: {
      QVCAM_TEST_SERVICE: service.base,
      QVCAM_TEST_CA_FILE: service.caFile,
      QVCAM_TEST_UPDATE_KEY: keyText,
      QVCAM_WINDOWS_BUILD: String(WINDOWS_11),
      TMPDIR: join(work, "tmp"),
    },
    prepare: (root) => {
      windowsBuild(root, WINDOWS_11);
      mkdirSync(join(work, "tmp"), { recursive: true });
    },
  });
}

const invoke = (p: Running, command: string) => call(p, command);
const watching = async (p: Running) => ((await describedAnswer(p, "camera_demand")) as { watching: boolean }).watching;

/** The payloads of one event as they arrive on the window's event stream. */
function listen(p: Running, event: string): { payloads: unknown[]; ready: Promise<void>; close: () => void } {
  const payloads: unknown[] = [];
  let close = () => {};
  const ready = new Promise<void>((done, fail) => {
    const req = httpRequest(
      {
        host: "127.0.0.1",
        port: p.port,
        path: "/events?window=main",
        headers: { Host: `ipc.localhost:${p.port}`, "Qvcam-Invoke-Key": p.key },
      },
      (res) => {
        let buffer = "";
        res.setEncoding("utf8");
        res.on("data", (d: string) => {
          buffer += d;
          let end;
          while ((end = buffer.indexOf("\n\n")) >= 0) {
            const record = buffer.slice(0, end);
            buffer = buffer.slice(end + 2);
            const name = /^event: (.*)$/m.exec(record)?.[1];
            const data = /^data: (.*)$/m.exec(record)?.[1];
            if (name === event && data !== undefined) payloads.push(JSON.parse(data));
          }
        });
        done();
      },
    );
    req.on("error", fail);
    req.end();
    close = () => req.destroy();
  });
  return { payloads, ready, close };
}


const services: Service[] = [];
afterAll(() => {
  for (const s of services) s.child.kill();
  rmSync(work, { recursive: true, force: true });
});

describe("updater", () => {
  it("refuses a tampered installer and keeps nothing", async () => {
    const tampered = installer.replace("echo", "echp");
    const service = await serve("tampered", tampered, installer);
    services.push(service);
    const p = await start(service);
    try {
      expect(await describedAnswer(p, "update_check")).toEqual({ version: "1.5.0", notes: "Faster start", ready: false });
      const download = await invoke(p, "update_download");
      expect(download.status).toBe(422);
      expect(download.body).toBe("the signature does not match the file");
      expect(await describedAnswer(p, "update_check")).toMatchObject({ ready: false });
      expect(p.logText()).toContain("[update] download failed: the signature does not match the file");
      expect(existsSync(ranFile)).toBe(false);
    } finally {
      await p.stop();
    }
  });

  describe("with a good installer", () => {
    let service: Service;
    let p: Running;
    beforeAll(async () => {
      service = await serve("good", installer, installer);
      services.push(service);
      p = await start(service);
    });
    afterAll(async () => {
      await p?.stop();
    });

    it("offers the update and answers class to download and install while a class app watches", async () => {
      expect(await describedAnswer(p, "update_check")).toEqual({ version: "1.5.0", notes: "Faster start", ready: false });
      const channel = new FrameChannel(p.shmPrefix);
      channel.beat();
      const timer = setInterval(() => channel.beat(), 100);
      try {
        await until("the program to see the class app", async () => (await watching(p)) === true);
        for (const command of ["update_download", "update_install"]) {
          const a = await invoke(p, command);
          expect([a.status, a.body]).toEqual([422, "class"]);
        }
        const log = p.logText();
        expect(log).toContain("[update] download waits for after class: a class app is using the camera");
        expect(log).toContain("[update] install refused: a class app is using the camera");
        expect(log).not.toContain("[update] downloading 1.5.0");
      } finally {
        clearInterval(timer);
        channel.close();
      }
      await until("the class app to be gone", async () => (await watching(p)) === false);
    });

    it("downloads with progress and then says ready", async () => {
      const progress = listen(p, "update-progress");
      await progress.ready;
      const download = await invoke(p, "update_download");
      expect(download.status, download.body).toBe(200);
      expect(download.body).toBe("null");
      await until("the last progress event", () => progress.payloads.length >= 2);
      progress.close();
      expect(progress.payloads[0]).toEqual({ downloaded: installer.length, total: installer.length });
      expect(progress.payloads.at(-1)).toEqual({ downloaded: 1, total: 1 });
      expect(await describedAnswer(p, "update_check")).toEqual({ version: "1.5.0", notes: "Faster start", ready: true });
      const log = p.logText();
      expect(log).toContain("[update] checked: version 1.5.0 is ready (this is " + runningVersion + ")");
      expect(log).toContain("[update] downloaded and verified (0 MB): ready to install");
    });

    it("starts the installer by its full path with --passive and ends with exit code 0", async () => {
      const ended = new Promise<number | null>((done) => p.child.once("exit", (code) => done(code)));
      void invoke(p, "update_install").catch(() => {});
      expect(await ended).toBe(0);
      await until("the installer to run", () => existsSync(ranFile));
      const [program, ...args] = readFileSync(ranFile, "utf8").trim().split(" ");
      expect(args).toEqual(["--passive"]);
      expect(program.startsWith(join(work, "tmp") + "/")).toBe(true);
      expect(readFileSync(program, "utf8")).toBe(installer);
      expect(statSync(dirname(program)).mode & 0o777).toBe(0o700);
      expect(p.logText()).toContain("[update] installing 1.5.0");
    });
  });
});
