// The face landmarker both pages run: MediaPipe's FaceLandmarker from the folder that holds
// "wasm/" and "face_landmarker.task". Blend shapes stay off, because no blend-shape model exists
// here (asking for them fails the load); ./expression.ts measures the expressions instead.

import { FaceLandmarker, FilesetResolver } from "@mediapipe/tasks-vision";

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
  const digest = DIGESTS[integrity.slice(0, dash)];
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

/**
 * One face landmarker (one face), on the graphics card when it starts there, else on the
 * processor. Rejects when neither starts.
 */
export async function createFaceLandmarker(choice: FaceLandmarkerChoice): Promise<FaceLandmarker> {
  const files = await fileset(choice.base);
  const make = (delegate: "GPU" | "CPU") =>
    FaceLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetPath: `${choice.base}/face_landmarker.task`, delegate },
      runningMode: choice.mode,
      numFaces: 1,
      outputFaceBlendshapes: false,
      outputFacialTransformationMatrixes: false,
    });
  if (choice.cpuOnly) return make("CPU");
  try {
    return await make("GPU");
  } catch {
    (choice.log ?? console.warn)("face model: graphics-card start failed, using the processor");
    return make("CPU");
  }
}
