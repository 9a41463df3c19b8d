// The makers' camera try-on: the teacher's real webcam (never a virtual camera, which could be
// this program's own) with the face tracker in video mode.

import type { NormalizedLandmark } from "@mediapipe/tasks-vision";
import { createFaceLandmarker, type FaceLandmarker } from "../../../shared/face/landmarker";
import { isVirtualCamera, pickWebcam } from "./face_engine";

/** Opens the first real webcam; labels hidden at first are revealed by opening the default one. */
export async function openWebcam(): Promise<MediaStream> {
  const md = navigator.mediaDevices;
  let pick = pickWebcam(await md.enumerateDevices());
  if (pick === "hidden") {
    const first = await md.getUserMedia({ video: true });
    const label = first.getVideoTracks()[0]?.label ?? "";
    if (label && !isVirtualCamera(label)) return first;
    for (const t of first.getTracks()) t.stop();
    pick = pickWebcam(await md.enumerateDevices());
  }
  if (!pick || pick === "hidden") throw new Error("no webcam found (only virtual cameras)");
  return md.getUserMedia({ video: { deviceId: { exact: pick.deviceId }, width: 1280, height: 720 } });
}

export interface LiveCamera {
  stream: MediaStream;
  video: HTMLVideoElement;
  tracker: FaceLandmarker;
  timer: number;
}

/**
 * Starts the webcam and the tracker, then hands every 33 ms the face seen (undefined when none)
 * to `onFace` until `stopLiveCamera`. A stream opened before a failure is stopped again.
 */
export async function startLiveCamera(base: string, cpuOnly: boolean, onFace: (face: NormalizedLandmark[] | undefined) => void): Promise<LiveCamera> {
  let stream: MediaStream | null = null;
  try {
    stream = await openWebcam();
    const video = document.createElement("video");
    video.muted = true;
    video.playsInline = true;
    video.srcObject = stream;
    await video.play();
    const tracker = await createFaceLandmarker({ base, mode: "VIDEO", cpuOnly });
    const live: LiveCamera = { stream, video, tracker, timer: 0 };
    live.timer = window.setInterval(() => {
      if (video.readyState >= 2) onFace(tracker.detectForVideo(video, performance.now()).faceLandmarks?.[0]);
    }, 33);
    return live;
  } catch (e) {
    for (const t of stream?.getTracks() ?? []) t.stop();
    throw e;
  }
}

export function stopLiveCamera(live: LiveCamera | null): void {
  if (!live) return;
  window.clearInterval(live.timer);
  for (const t of live.stream.getTracks()) t.stop();
  live.tracker.close();
}
