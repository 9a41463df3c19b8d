// The face finder of the face makers: the shared face landmarker in picture mode over a 1024
// square, its landmarks turned into the 15 face points. Any failure counts as no face.

import { createFaceLandmarker, type FaceLandmarker } from "../../../shared/face/landmarker";
import { pointsFromLandmarks, type FacePoints, type Landmark } from "./face_points";

/**
 * Where the face tracker's files come from. Inside the program: its own /mediapipe/ (through the
 * content base when there is one). As a website: the copies served beside the page unless the
 * site sets another same-origin folder in `window.__QVSTUDIO_TRACKER.base`; a folder on another
 * origin is taken only with a pinned `integrity` hash for its loader script.
 */
export interface TrackerConfig {
  base: string;
  integrity?: string;
}

export function trackerBase(contentAbs: (p: string) => string, program: boolean, config: unknown, pageOrigin: string): string {
  if (program) return contentAbs("/mediapipe/").replace(/\/$/, "");
  const c = config && typeof config === "object" ? (config as Partial<TrackerConfig>) : {};
  if (typeof c.base !== "string" || c.base === "") return "/mediapipe";
  let url: URL;
  try {
    url = new URL(c.base, pageOrigin);
  } catch {
    return "/mediapipe";
  }
  if (url.origin === pageOrigin) return url.href.replace(/\/$/, "");
  // Another origin's script runs only when its integrity is pinned.
  return typeof c.integrity === "string" && /^sha(256|384|512)-[A-Za-z0-9+/=]+$/.test(c.integrity) ? url.href.replace(/\/$/, "") : "/mediapipe";
}

/** Checks a remote loader script against its pinned hash before the tracker loads it. */
export async function checkIntegrity(scriptUrl: string, integrity: string): Promise<boolean> {
  const [alg, want] = integrity.split("-", 2);
  const name = { sha256: "SHA-256", sha384: "SHA-384", sha512: "SHA-512" }[alg];
  if (!name) return false;
  const bytes = await (await fetch(scriptUrl, { cache: "no-store" })).arrayBuffer();
  const got = btoa(String.fromCharCode(...new Uint8Array(await crypto.subtle.digest(name, bytes))));
  return got === want;
}

export interface Detection {
  points: FacePoints;
  landmarks: Landmark[];
}

export class FaceFinder {
  private picture: Promise<FaceLandmarker> | null = null;

  constructor(
    private readonly base: () => string,
    private readonly cpuOnly: boolean,
    private readonly integrity: string | null = null,
  ) {}

  private async load(): Promise<FaceLandmarker> {
    const base = this.base();
    if (this.integrity && !(await checkIntegrity(`${base}/wasm/vision_wasm_internal.js`, this.integrity))) {
      throw new Error("the face tracker's script does not match its pinned hash");
    }
    return createFaceLandmarker({ base, mode: "IMAGE", cpuOnly: this.cpuOnly });
  }

  /** The face points of a 1024-square picture, or null when no face is found. */
  async detect(canvas: HTMLCanvasElement | OffscreenCanvas): Promise<Detection | null> {
    try {
      this.picture ??= this.load();
      const lm = await this.picture.catch((e: unknown) => {
        this.picture = null;
        throw e;
      });
      const result = lm.detect(canvas as unknown as HTMLCanvasElement);
      const face = result.faceLandmarks?.[0];
      const points = pointsFromLandmarks(face, canvas.width);
      return points && face ? { points, landmarks: face } : null;
    } catch (e) {
      console.warn("face finder:", e);
      return null;
    }
  }
}
