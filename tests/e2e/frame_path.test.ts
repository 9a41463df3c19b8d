import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { nv12At, yuvOf } from "../../pages/camera/src/pipeline/nv12_math";
import { launchBrowser } from "./browser";
import { fakeWebcamArgs } from "./chromium.mjs";
import { QUARTERS, writeClip } from "./clip";
import { at, FRAME_BYTES, FrameChannel, mfNow, windowsBuild } from "./machine.mjs";
import { envScript, programPath, request, startProgram, type Answer, type Running } from "./program";
import { until as waitUntil, call } from "./harness.mjs";

// The headless program's frame path end to end, on the teacher's road: pictures reach the frame
// channel a class app's camera component made, "Set up camera" registers the camera files the
// build ships beside the program and the camera turns on, and the camera page in the real browser
// feeds the channel from a fake webcam.

interface PageIpc {
  listen: (event: string, handler: (payload: unknown) => void) => () => void;
  eventsReady: () => Promise<void>;
}

const WINDOWS_11 = 22631;

let program: Running;
let channel: FrameChannel | null = null;

const invoke = (command: string, args: unknown = {}) => call(program, command, args);
const answerOf = async (command: string, args: unknown = {}) => {
  const a = await invoke(command, args);
  expect(a.status, `${command}: ${a.body}`).toBe(200);
  return JSON.parse(a.body) as unknown;
};

/** POSTs bytes to the frame scheme the way the page does (or with another method). */
function postFrame(picture: Buffer, extra: Record<string, string> = {}, method = "POST"): Promise<Answer> {
  return new Promise((done, fail) => {
    import("node:http").then(({ request: httpRequest }) => {
      const req = httpRequest(
        {
          host: "127.0.0.1",
          port: program.port,
          method,
          path: "/frame",
          headers: {
            Host: `qvframe.localhost:${program.port}`,
            "Content-Type": "application/octet-stream",
            // Node sends a DELETE's body without its length unless told.
            "Content-Length": String(picture.length),
            "Qvcam-Invoke-Key": program.key,
            ...extra,
          },
        },
        (res) => {
          let body = "";
          res.on("data", (d) => (body += d));
          res.on("end", () => done({ status: res.statusCode ?? 0, headers: res.headers, body }));
        },
      );
      req.on("error", fail);
      req.end(picture);
    }, fail);
  });
}

const picture = (seed: number) => {
  const p = Buffer.alloc(FRAME_BYTES);
  for (let i = 0; i < p.length; i += 4099) p[i] = (seed * 31 + i) & 0xff;
  p[0] = seed;
  return p;
};

const watching = async () => ((await answerOf("camera_demand")) as { watching: boolean }).watching;

/** Acts as a class app reading the channel (its heartbeat) until the returned stop is called. */
async function readChannel(): Promise<() => void> {
  const ch = channel!;
  ch.beat();
  const timer = setInterval(() => ch.beat(), 100);
  await until("the program to see the reader", watching);
  return () => clearInterval(timer);
}

const until = (what: string, test: () => boolean | Promise<boolean>) => waitUntil(what, test, undefined, () => program.logText());

beforeAll(async () => {
  program = await startProgram({
    env: { QVCAM_WINDOWS_BUILD: String(WINDOWS_11) },
    // Windows 11 without the camera source: the camera needs its setup.
    prepare: (root) => void windowsBuild(root, WINDOWS_11),
  });
  // The webcam's colours pass through unchanged: no cut-out.
  expect((await invoke("settings_save", { values: { "qvcam.scene.v1": '{"remove":"off"}' } })).status).toBe(200);
});

afterAll(async () => {
  channel?.close();
  await program?.stop();
});

describe("pictures posted to the frame scheme", () => {
  it("are kept without a channel; a new channel gets the last one, then each lands in slot sequence mod 3", async () => {
    const first = picture(1);
    expect((await postFrame(first)).status).toBe(200);
    expect(await answerOf("camera_demand")).toEqual({ watching: false });
    // Older than 0.3 s, the page's last picture is worth handing to a class app that opens the camera.
    await new Promise((r) => setTimeout(r, 500));

    channel = new FrameChannel(program.shmPrefix);
    const stopReading = await readChannel();
    await until("the last picture in the new channel", () => channel!.i64(at.latest) === 1n);
    expect(channel.slot(1).equals(first)).toBe(true);
    expect(program.logText()).toMatch(/a class app opened the camera while the page sent nothing for \d+\.\d s: it got the last picture/);

    const sent = new Map<bigint, Buffer>();
    for (const seed of [2, 3, 4, 5]) {
      const p = picture(seed);
      const before = channel.i64(at.latest);
      const sentAt = mfNow();
      expect((await postFrame(p)).status).toBe(200);
      const seq = channel.i64(at.latest);
      expect(seq).toBe(before + 1n);
      sent.set(seq, p);
      const slot = Number(seq % 3n);
      expect(channel.slot(slot).equals(p), `slot ${slot} holds picture ${seq}`).toBe(true);
      const lock = channel.i64(at.slotLock(slot));
      expect(lock % 2n).toBe(0n);
      expect(lock).toBeGreaterThan(0n);
      const time = channel.i64(at.slotTime(slot));
      expect(time).toBeGreaterThanOrEqual(sentAt);
      expect(time).toBeLessThanOrEqual(mfNow());
      expect(channel.i64(at.writerHeartbeat)).toBeGreaterThanOrEqual(time);
    }
    // The three newest pictures all stay readable, each in its own slot.
    for (const [seq, p] of [...sent].slice(-3)) expect(channel.slot(Number(seq % 3n)).equals(p)).toBe(true);

    const latest = channel.i64(at.latest);
    for (const wrong of [Buffer.alloc(FRAME_BYTES - 1), Buffer.alloc(0)]) expect((await postFrame(wrong)).status).toBe(400);
    // Larger than a picture: refused before it is read.
    const larger = await postFrame(Buffer.alloc(FRAME_BYTES + 1));
    expect([larger.status, larger.body]).toEqual([413, `the body is too large: ${FRAME_BYTES + 1} bytes, more than ${FRAME_BYTES}`]);
    expect(channel.i64(at.latest)).toBe(latest);
    stopReading();
  });

  it("are taken with any method and whatever type the body names", async () => {
    const stopReading = await readChannel();
    const cases: [string, string][] = [
      ["PUT", "application/octet-stream"],
      ["PATCH", "application/octet-stream"],
      ["DELETE", "application/octet-stream"],
      ["POST", "application/x-www-form-urlencoded"],
      ["POST", "multipart/form-data; boundary=x"],
      ["POST", "text/plain"],
    ];
    let seed = 20;
    for (const [method, type] of cases) {
      const p = picture(++seed);
      const before = channel!.i64(at.latest);
      const sent = await postFrame(p, { "Content-Type": type }, method);
      expect([method, type, sent.status]).toEqual([method, type, 200]);
      expect(channel!.i64(at.latest)).toBe(before + 1n);
      expect(channel!.latest()?.picture.equals(p), `${method} ${type}`).toBe(true);
    }
    stopReading();
  });

  it("make camera_demand follow a class app that starts and stops reading", async () => {
    const stopReading = await readChannel();
    stopReading();
    await until("not watching", async () => !(await watching()));
    expect(program.logText()).toContain("[camera] no class app has asked for a picture for 5 s");
  });

  it("take the raw-body command road with the same checks", async () => {
    const raw = (body: Buffer, type: string) =>
      request(program.port, `ipc.localhost:${program.port}`, "POST", "/push_frame_ipc", {
        "Qvcam-Invoke-Key": program.key,
        "Content-Type": type,
      }, body as unknown as string);
    const stopReading = await readChannel();
    const seq = channel!.i64(at.latest);
    expect((await raw(picture(9), "application/octet-stream")).status).toBe(200);
    expect(channel!.latest()?.picture.equals(picture(9))).toBe(true);
    expect(channel!.i64(at.latest)).toBe(seq + 1n);
    const refused = await raw(Buffer.alloc(10), "application/octet-stream");
    expect([refused.status, refused.body]).toEqual([422, "wrong frame size"]);
    const json = await raw(Buffer.from("{}"), "application/json");
    expect([json.status, json.body]).toEqual([422, "expected raw bytes"]);
    expect(channel!.i64(at.latest)).toBe(seq + 1n); // neither refusal published anything
    const buffer = await invoke("request_frame_buffer");
    expect([buffer.status, buffer.body]).toEqual([422, "this web view offers no shared buffers"]);
    const slot = await invoke("frame_ready", { slot: 0 });
    expect([slot.status, slot.body]).toEqual([422, "no frame buffer yet"]);
    stopReading();
  });
});

describe("the frame scheme's cross-origin answer", () => {
  it("gives our page its own origin back with Vary: Origin, and another site nothing", async () => {
    const ours = `http://localhost:${program.port}`;
    const preflight = (origin: string) =>
      request(program.port, `qvframe.localhost:${program.port}`, "OPTIONS", "/frame", {
        Origin: origin,
        "Access-Control-Request-Method": "POST",
        "Access-Control-Request-Headers": "content-type",
      });
    // A second copy of a header would show here joined to the first, and the browser refuses those.
    const asked = await preflight(ours);
    expect(asked.status).toBe(204);
    expect(asked.headers["access-control-allow-origin"]).toBe(ours);
    expect(asked.headers.vary).toBe("Origin");
    expect(asked.body).toBe("");
    // What the scheme allows, on its pre-flight and on every answer.
    for (const answer of [asked, await postFrame(picture(11), { Origin: ours })]) {
      expect(answer.headers["access-control-allow-methods"]).toBe("POST, OPTIONS");
      expect(answer.headers["access-control-allow-headers"]).toBe("*");
    }

    const sent = await postFrame(picture(11), { Origin: ours });
    expect(sent.status).toBe(200);
    expect(sent.headers["access-control-allow-origin"]).toBe(ours);
    expect(sent.headers.vary).toBe("Origin");

    for (const foreign of ["https://evil.example", "http://localhost:8080"]) {
      const refused = await preflight(foreign);
      expect(refused.status, foreign).toBe(403);
      expect(refused.headers["access-control-allow-origin"], foreign).toBeUndefined();
    }
    const foreignPost = await postFrame(Buffer.alloc(10), { Origin: "https://evil.example" });
    expect(foreignPost.status).toBe(403);
    expect(foreignPost.headers["access-control-allow-origin"]).toBeUndefined();
  });
});

describe("the camera status", () => {
  it("needs the setup on a bare machine; Set up camera registers the shipped source and the camera turns on", async () => {
    // "state" before "message", as the page reads them.
    expect((await invoke("get_status")).body).toBe('{"state":"needs_setup","message":null}');

    // The teacher's button: the setup script shipped beside the program registers the camera
    // component shipped with it, then the camera is registered.
    expect(await answerOf("set_up")).toEqual({ state: "on", message: null });
    const shipped = join(dirname(programPath), "camera", "QVCamSource.dll");
    const registered = readFileSync(join(program.root, "programdata", "BrindlemossCam", "registry",
      "HKEY_LOCAL_MACHINE", "software", "classes", "clsid", "{737ac46a-47c1-42f8-b6ba-fa593c8adb59}",
      "inprocserver32", "="), "utf8");
    expect(registered).toBe(`REG_SZ\n${shipped}`);
    // The Windows build's own component: a PE file, not a stand-in.
    expect(readFileSync(shipped).subarray(0, 2).toString("latin1")).toBe("MZ");

    expect((await invoke("turn_on")).body).toBe('{"state":"on","message":null}');
    expect((await invoke("get_status")).body).toBe('{"state":"on","message":null}');
    const log = program.logText();
    const order = [
      "[app] camera setup/repair asked for: Windows will ask for permission once (the teacher answers Yes)",
      "[app] camera setup/repair finished: the camera files are in place and registered",
      "[app] camera registered: Brindlemoss Cam is in class apps' camera lists",
    ].map((line) => log.indexOf(line));
    expect(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), log).toBe(true);
  });
});

describe("the camera page in the real browser", () => {
  let browser: Browser;
  let clipFolder: string;

  beforeAll(async () => {
    clipFolder = join(program.root, "clip");
    mkdirSync(clipFolder, { recursive: true });
    const clip = join(clipFolder, "quarters.y4m");
    writeClip(clip);
    browser = await launchBrowser(fakeWebcamArgs(clip));
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("feeds the channel NV12 pictures of the webcam's colours while the camera is on", async () => {
    const ch = channel!;
    const beating = setInterval(() => ch.beat(), 100);
    try {
      const page = await browser.newPage();
      const errors: string[] = [];
      page.on("pageerror", (e) => errors.push(e.message));
      await page.addInitScript(await envScript(program));
      await page.goto(`http://localhost:${program.port}/`);

      const start = ch.i64(at.latest);
      await until("40 pictures from the page", () => ch.i64(at.latest) >= start + 40n);
      const newest = ch.latest();
      expect(newest).not.toBeNull();
      for (const q of QUARTERS) {
        const want = yuvOf(q.rgb);
        const got = nv12At(newest!.picture, q.at[0], q.at[1]);
        // The browser's own YUV to RGB step comes before ours: allow a few levels.
        expect(Math.abs(got.y - want.y), `${q.name} luma ${got.y} vs ${want.y}`).toBeLessThanOrEqual(6);
        expect(Math.abs(got.cb - want.cb), `${q.name} Cb ${got.cb} vs ${want.cb}`).toBeLessThanOrEqual(8);
        expect(Math.abs(got.cr - want.cr), `${q.name} Cr ${got.cr} vs ${want.cr}`).toBeLessThanOrEqual(8);
      }
      expect(await answerOf("get_status")).toEqual({ state: "on", message: null });
      expect(await answerOf("camera_demand")).toEqual({ watching: true });
      await expect.poll(() => program.logText()).toContain("[page] webcam on");

      // The class app stops reading: every page hears it.
      await page.evaluate(async () => {
        const w = window as unknown as { heard: unknown[]; __qvcamIpc: PageIpc };
        w.heard = [];
        w.__qvcamIpc.listen("camera-demand", (p) => w.heard.push(p));
        await w.__qvcamIpc.eventsReady();
      });
      clearInterval(beating);
      await page.waitForFunction(() => (window as unknown as { heard: unknown[] }).heard.length > 0, null, {
        timeout: 60_000,
      });
      expect(await page.evaluate(() => (window as unknown as { heard: unknown[] }).heard)).toEqual([{ watching: false }]);
      expect(errors).toEqual([]);
      await page.close();
    } finally {
      clearInterval(beating);
    }
  });
});

describe("the camera removal mode", () => {
  it("takes the registered camera out of the camera list and ends without starting the program", () => {
    const cameras = join(program.root, "roaming", "BrindlemossCam", "registry", "HKEY_CURRENT_USER", "software",
      "brindlemosscam", "virtualcameras");
    const listed = () => (existsSync(cameras) ? readdirSync(cameras) : []);
    expect(listed()).toHaveLength(1); // registered by set_up above
    const env = { ...program.env };
    delete env.QVCAM_HEADLESS_KEY_FILE;
    const run = spawnSync(programPath, ["--remove-camera", "--background"], { env, encoding: "utf8", timeout: 60_000 });
    expect(run.status).toBe(0);
    expect(run.stdout).not.toContain("listening");
    expect(listed()).toEqual([]);
  });
});
