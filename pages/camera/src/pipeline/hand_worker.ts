// The hand worker: MediaPipe's hand landmarker in a module worker of its own, so hand detection
// never blocks the picture loop. Its address carries "cb" (the content base) and "cpu".

import { FilesetResolver, HandLandmarker } from "@mediapipe/tasks-vision";

const params = new URL(self.location.href).searchParams;
const base = params.get("cb") ?? "";
let landmarker: HandLandmarker | null = null;
let lastTs = 0;

async function load(): Promise<void> {
  const files = await FilesetResolver.forVisionTasks(`${base}/mediapipe/wasm`, true);
  const make = (delegate: "GPU" | "CPU") =>
    HandLandmarker.createFromOptions(files, {
      baseOptions: { modelAssetPath: `${base}/mediapipe/hand_landmarker.task`, delegate },
      runningMode: "VIDEO",
      numHands: 2,
    });
  try {
    landmarker = await make(params.has("cpu") ? "CPU" : "GPU");
  } catch (e) {
    if (params.has("cpu")) throw e;
    landmarker = await make("CPU");
  }
}

const loaded = load().then(
  () => postMessage({ ready: true }),
  (e: unknown) => postMessage({ failed: e instanceof Error ? e.message : String(e) }),
);

self.onmessage = async (event: MessageEvent) => {
  const data = event.data as { bitmap?: unknown; id?: unknown } | null;
  // Anything but a picture is not ours to answer.
  if (!data || typeof data !== "object" || !(data.bitmap instanceof ImageBitmap)) return;
  const bitmap = data.bitmap;
  const id = data.id;
  try {
    await loaded;
    if (!landmarker) {
      postMessage({ id, landmarks: [], ms: 0 });
      return;
    }
    const ts = Math.max(lastTs + 1, Math.round(performance.now()));
    lastTs = ts;
    const start = performance.now();
    let landmarks: { x: number; y: number }[][] = [];
    try {
      const result = landmarker.detectForVideo(bitmap, ts);
      landmarks = result.landmarks.map((hand) => hand.map((p) => ({ x: p.x, y: p.y })));
    } catch {
      landmarks = [];
    }
    postMessage({ id, landmarks, ms: performance.now() - start });
  } finally {
    bitmap.close();
  }
};
