// What scripted measurements reach in the automation mode: the picture steps, the prop maker's
// undo history and the drawing of backgrounds, over the page's real canvases.
import { newText } from "./background_maker/bg_model";
import { drawLayer, renderBase } from "./background_maker/bg_render";
import { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks, UNDO_BUDGET } from "./picture_steps/pixels";
import { PropWork } from "./prop_maker/prop_work";
import type { FaceFinder } from "./face_engine/face_detect";
import { loadImage, onSquare } from "./face_engine/face_bridge";
import { createFaceLandmarker, type FaceLandmarker } from "../../shared/face/landmarker";
import { REST_FRAME } from "./face_engine/face_engine";
import { drawStretched } from "./face_filter_maker/stretch_draw";
import type { Marks } from "./face_filter_maker/stretch";

let video: Promise<FaceLandmarker> | null = null;
let videoTime = 0;

export function exposeForAutomation(parts: { finder: FaceFinder }): void {
  (window as unknown as { __qvStudio: unknown }).__qvStudio = {
    pixels: { borderPixels, edgeColour, floodRemove, removeHalo, removeSpecks },
    /** The prop maker's working picture with its undo history. */
    prop: { PropWork, UNDO_BUDGET },
    background: { newText, drawLayer, renderBase },
    face: {
      /** The face finder over a picture at an address, drawn on the 1024 square as the makers do. */
      async detect(address: string) {
        return (await parts.finder.detect(onSquare(await loadImage(address))))?.points ?? null;
      },
      /** One video-mode face landmarker call over a picture (the tracker made once). */
      async videoCall(picture: HTMLCanvasElement | HTMLImageElement) {
        video ??= createFaceLandmarker({ base: "/mediapipe", mode: "VIDEO", cpuOnly: true });
        const lm = await video;
        const t = performance.now();
        lm.detectForVideo(picture, (videoTime += 33));
        return performance.now() - t;
      },
    },
    stretch: {
      /** One frame of a stretched face picture on the 720 × 720 stage; answers its milliseconds. */
      frame(stage: HTMLCanvasElement, picture: HTMLCanvasElement, marks: Marks, soft: number, n = 30) {
        const g = stage.getContext("2d")!;
        const t = performance.now();
        g.fillStyle = "#eef1f4";
        g.fillRect(0, 0, stage.width, stage.height);
        drawStretched(g, picture, marks, REST_FRAME, { n, soft, mouth: [0, 1.1], s: 1 });
        g.getImageData(0, 0, 1, 1); // wait for the drawing to land
        return performance.now() - t;
      },
    },
  };
}
