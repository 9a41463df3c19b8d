// The face landmarker both pages run: MediaPipe's FaceLandmarker from the folder that holds
// "wasm/" and "face_landmarker.task". Blend shapes are asked for only when the model bundle
// carries their model (asking without it fails the load); without them ./expression.ts measures
// the expressions from the mesh.

import { FaceLandmarker, FilesetResolver } from "@mediapipe/tasks-vision";
import faceCheckUrl from "./face_check.jpg";
import { own_entry } from "../own";

export type { FaceLandmarker };

export interface FaceLandmarkerChoice {
  /** The folder's address without a trailing slash, e.g. "/mediapipe" or the content scheme's. */
  base: string;
  /** "IMAGE" for single pictures, "VIDEO" for a running picture stream. */
  mode: "IMAGE" | "VIDEO";
  /** Processor only: the automation mode's tests and benchmarks (headless WebGL is software). */
  cpuOnly: boolean;
  /** Where the graphics-card fallback is written; the console when absent. */
  log?: (line: string) => void;
}

const filesets = new Map<string, ReturnType<typeof FilesetResolver.forVisionTasks>>();

// Folders whose loader script is pinned by hash: a folder on a web address of another origin.
const pinned = new Map<string, string>();

/** From now on the loader script of `base` runs only when it matches `integrity` ("sha384-…"). */
export function pinLoader(base: string, integrity: string): void {
  pinned.set(base, integrity);
  filesets.delete(base);
}

const DIGESTS: Record<string, string> = { sha256: "SHA-256", sha384: "SHA-384", sha512: "SHA-512" };

/**
 * The script at `url` as a blob address holding exactly the bytes that were checked against
 * `integrity`, so what runs is what was checked; throws when they differ.
 */
export async function checkedScript(url: string, integrity: string): Promise<string> {
  const dash = integrity.indexOf("-");
  const digest = own_entry(DIGESTS, integrity.slice(0, dash));
  if (dash < 0 || !digest) throw new Error(`the face tracker's pinned hash "${integrity}" is not sha256, sha384 or sha512`);
  const r = await fetch(url, { cache: "no-store", credentials: "omit" });
  if (!r.ok) throw new Error(`the face tracker's script could not be fetched (${r.status})`);
  const bytes = new Uint8Array(await r.arrayBuffer());
  const hash = new Uint8Array(await crypto.subtle.digest(digest, bytes));
  let binary = "";
  for (const b of hash) binary += String.fromCharCode(b);
  if (btoa(binary) !== integrity.slice(dash + 1)) throw new Error("the face tracker's script does not match its pinned hash");
  return URL.createObjectURL(new Blob([bytes], { type: "text/javascript" }));
}

function fileset(base: string): ReturnType<typeof FilesetResolver.forVisionTasks> {
  let files = filesets.get(base);
  if (!files) {
    const pin = pinned.get(base);
    files = pin
      ? checkedScript(`${base}/wasm/vision_wasm_internal.js`, pin).then((loader) => ({ wasmLoaderPath: loader, wasmBinaryPath: `${base}/wasm/vision_wasm_internal.wasm` }))
      : FilesetResolver.forVisionTasks(`${base}/wasm`);
    // A failed fetch may succeed later.
    files.catch(() => filesets.delete(base));
    filesets.set(base, files);
  }
  return files;
}

/** The names of a ZIP file's members (a ".task" bundle), from its central directory; [] when it is none. */
export function zipMembers(bytes: Uint8Array): string[] {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  // The end record sits in the last 22 bytes plus a comment of at most 65,535.
  let end = -1;
  for (let i = bytes.length - 22; i >= Math.max(0, bytes.length - 22 - 65_535); i--) {
    if (view.getUint32(i, true) === 0x06054b50) {
      end = i;
      break;
    }
  }
  if (end < 0) return [];
  const count = view.getUint16(end + 10, true);
  let at = view.getUint32(end + 16, true);
  const names: string[] = [];
  const text = new TextDecoder();
  for (let n = 0; n < count; n++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== 0x02014b50) return [];
    const nameLength = view.getUint16(at + 28, true);
    const skip = view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
    if (at + 46 + nameLength > bytes.length) return [];
    names.push(text.decode(bytes.subarray(at + 46, at + 46 + nameLength)));
    at += 46 + nameLength + skip;
  }
  return names;
}

/** Whether a face landmarker bundle carries the blend-shape model. */
export function hasBlendshapes(task: Uint8Array): boolean {
  return zipMembers(task).some((name) => /(^|\/)face_blendshapes\.tflite$/.test(name));
}

async function fetchBytes(url: string, what: string): Promise<Uint8Array> {
  const r = await fetch(url);
  if (!r.ok) throw new Error(`${what} could not be fetched (${r.status})`);
  return new Uint8Array(await r.arrayBuffer());
}

/** The picture a graphics-card start is checked on: a teacher in front of her wall, as a webcam shows her. */
async function checkPicture(): Promise<ImageBitmap> {
  const r = await fetch(faceCheckUrl);
  if (!r.ok) throw new Error(`the face check picture could not be fetched (${r.status})`);
  return createImageBitmap(await r.blob());
}

/**
 * Whether a landmarker finds the face in the check picture. Some software graphics (virtual
 * machines, remote desktops) start the graphics-card landmarker, which then never finds a face.
 * A video-mode landmarker is given the timestamp 0, before any real picture's.
 */
export function findsCheckFace(landmarker: Pick<FaceLandmarker, "detect" | "detectForVideo">, mode: "IMAGE" | "VIDEO", picture: ImageBitmap): boolean {
  const r = mode === "VIDEO" ? landmarker.detectForVideo(picture, 0) : landmarker.detect(picture);
  return r.faceLandmarks.length > 0;
}

/**
 * One face landmarker (one face), on the graphics card when it starts there and finds the face
 * of the check picture, else on the processor. Rejects when neither starts.
 */
export async function createFaceLandmarker(choice: FaceLandmarkerChoice): Promise<FaceLandmarker> {
  const files = await fileset(choice.base);
  const task = await fetchBytes(`${choice.base}/face_landmarker.task`, "the face model");
  const blendshapes = hasBlendshapes(task);
  const make = (delegate: "GPU" | "CPU") =>
    FaceLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetBuffer: task, delegate },
      runningMode: choice.mode,
      numFaces: 1,
      outputFaceBlendshapes: blendshapes,
      outputFacialTransformationMatrixes: false,
    });
  if (choice.cpuOnly) return make("CPU");
  // Without its picture a start cannot be checked, and the landmarker is kept as it started.
  const picture = await checkPicture().catch(() => null);
  let gpu: FaceLandmarker | null = null;
  try {
    gpu = await make("GPU");
    if (!picture || findsCheckFace(gpu, choice.mode, picture)) return gpu;
  } catch {
    // Reported below.
  } finally {
    picture?.close();
  }
  gpu?.close();
  (choice.log ?? console.warn)("face model: graphics-card start failed, using the processor");
  return make("CPU");
}
