// The browser's landmarkers for the camera page: the shared face landmarker and the pose
// landmarker, in video mode, from the page's MediaPipe folder.

import { FilesetResolver, PoseLandmarker, type ImageSource } from "@mediapipe/tasks-vision";
import { createFaceLandmarker } from "../../../shared/face/landmarker";
import { contentPath, type PageEnv } from "../env";
import type { TrackingDeps } from "./tracking";

/**
 * The automation mode runs the trackers on the processor (a headless browser's graphics are
 * software), unless the window asks for the road a teacher's computer takes
 * (`__qvcamShippedTrackers`): the graphics card, checked on a known face, else the processor.
 */
export function processorOnly(env: Pick<PageEnv, "test">, win: unknown = globalThis): boolean {
  return env.test && (win as { __qvcamShippedTrackers?: unknown }).__qvcamShippedTrackers !== true;
}

export function browserLandmarkers(env: Pick<PageEnv, "contentBase" | "test">): Pick<TrackingDeps, "loadFace" | "loadPose" | "grey"> {
  const base = contentPath(env, "/mediapipe");
  const greys = new Map<number, OffscreenCanvas>();
  const cpuOnly = processorOnly(env);
  return {
    loadFace: async () => {
      const face = await createFaceLandmarker({ base, mode: "VIDEO", cpuOnly });
      return { detectForVideo: (p, ts) => face.detectForVideo(p as ImageSource, ts) };
    },
    async loadPose() {
      const files = await FilesetResolver.forVisionTasks(`${base}/wasm`);
      const make = (delegate: "GPU" | "CPU") =>
        PoseLandmarker.createFromOptions(files, {
          baseOptions: { modelAssetPath: `${base}/pose_landmarker_lite.task`, delegate },
          runningMode: "VIDEO",
          numPoses: 1,
        });
      let pose: PoseLandmarker;
      if (cpuOnly) pose = await make("CPU");
      else {
        try {
          pose = await make("GPU");
        } catch {
          console.warn("pose model: graphics-card start failed, using the processor");
          pose = await make("CPU");
        }
      }
      // Video mode only: the pose model follows the person from picture to picture.
      return { detectForVideo: (p, ts) => pose.detectForVideo(p as ImageSource, ts) };
    },
    grey(size = 256) {
      let picture = greys.get(size);
      if (!picture) {
        picture = new OffscreenCanvas(size, size);
        const c = picture.getContext("2d")!;
        c.fillStyle = "#808080";
        c.fillRect(0, 0, size, size);
        greys.set(size, picture);
      }
      return picture;
    },
  };
}
