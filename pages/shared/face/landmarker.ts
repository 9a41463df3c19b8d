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

function fileset(base: string): ReturnType<typeof FilesetResolver.forVisionTasks> {
  let files = filesets.get(base);
  if (!files) {
    files = FilesetResolver.forVisionTasks(`${base}/wasm`);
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
