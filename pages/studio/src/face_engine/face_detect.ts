// The face finder of the face makers: the shared face landmarker in picture mode over a 1024
// square, its landmarks turned into the 15 face points. Any failure counts as no face.

import { createFaceLandmarker, type FaceLandmarker } from "../../../shared/face/landmarker";
import { pointsFromLandmarks, type FacePoints, type Landmark } from "./face_points";

/**
 * Where the face tracker's files come from. Inside the program: its own /mediapipe/ (through the
 * content base when there is one). As a website: the copies served beside the page unless the
 * site sets another folder in `window.__QVSTUDIO_TRACKER.base`; a folder on another origin is
 * taken only with an `integrity` hash ("sha384-…") for its loader script, which is then checked
 * before it runs.
 */
export interface TrackerConfig {
  base: string;
  integrity?: string;
}

export interface TrackerChoice {
  base: string;
  /** The loader script's pinned hash; set exactly when the folder is on another origin. */
  integrity: string | null;
}

const HASH = /^sha(256|384|512)-[A-Za-z0-9+/]+={0,2}$/;

export function trackerChoice(contentAbs: (p: string) => string, program: boolean, config: unknown, pageOrigin: string): TrackerChoice {
  const own = { base: "/mediapipe", integrity: null };
  if (program) return { base: contentAbs("/mediapipe/").replace(/\/$/, ""), integrity: null };
  const c = config && typeof config === "object" ? (config as Partial<TrackerConfig>) : {};
  if (typeof c.base !== "string" || c.base === "") return own;
  let url: URL;
  try {
    url = new URL(c.base, pageOrigin);
  } catch {
    return own;
  }
  const base = url.href.replace(/\/$/, "");
  if (url.origin === pageOrigin) return { base, integrity: null };
  return typeof c.integrity === "string" && HASH.test(c.integrity) ? { base, integrity: c.integrity } : own;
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
  ) {}

  private load(): Promise<FaceLandmarker> {
    return createFaceLandmarker({ base: this.base(), mode: "IMAGE", cpuOnly: this.cpuOnly });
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
