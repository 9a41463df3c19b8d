import { createReadStream, existsSync } from "node:fs";
import { dirname, extname, join, normalize, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// The built pages served as the program serves them, for the tests and benchmarks that play the
// program with a stand-in of their own.

const builtPages = resolve(dirname(fileURLToPath(import.meta.url)), "../../pages/dist");
// The MediaPipe files the program serves at /mediapipe/ from beside itself (tools/make_models.py).
const models = resolve(dirname(fileURLToPath(import.meta.url)), "../../build/models/mediapipe");
/** @type {Record<string, string>} */
const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".wasm": "application/wasm" };

/**
 * What a stand-in for the program answers to the camera page's start-up commands.
 * @type {Record<string, unknown>}
 */
export const STAND_IN_ANSWERS = {
  settings_load: { values: {}, moved: true },
  get_status: { state: "on", message: "" },
  camera_demand: { watching: false },
  mic_state: { muted: false, mics: [], available: 0, others: [] },
  looks_list: [],
  power_throttle: "power throttling: off",
  get_start_with_windows: false,
};

/**
 * Answers with the file of the built pages the request names, or 404 outside them.
 * @param {import("node:http").IncomingMessage} req
 * @param {import("node:http").ServerResponse} res
 */
export function serveBuiltPage(req, res) {
  const path = decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname);
  // A benchmark comparing builds of the pages side by side names the one to serve.
  const dist = process.env.QVCAM_PAGES_DIR ? resolve(process.env.QVCAM_PAGES_DIR) : builtPages;
  const root = path.startsWith("/mediapipe/") ? models : dist;
  const file = normalize(join(root, path.startsWith("/mediapipe/") ? path.slice("/mediapipe".length) : path));
  if (!file.startsWith(root) || !existsSync(file)) return void res.writeHead(404).end();
  res.writeHead(200, { "content-type": types[extname(file)] ?? "application/octet-stream" });
  createReadStream(file).pipe(res);
}

/**
 * The whole body of a request.
 * @param {import("node:http").IncomingMessage} req
 * @returns {Promise<Buffer>}
 */
export function readBody(req) {
  return new Promise((done) => {
    /** @type {Buffer[]} */
    const parts = [];
    req.on("data", (p) => parts.push(p));
    req.on("end", () => done(Buffer.concat(parts)));
  });
}
