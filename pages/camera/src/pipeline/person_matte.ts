// The person matte: each raw mask, from the in-page segmenter or the native engine, becomes a
// clean soft-edged alpha picture in picture space for the compositor.

import type { Scene } from "../scene/record";
import { placement } from "./compose_math";
import { LEVEL_INFO, type Level } from "./cutout_engine";
import { mergeHands, RoomPlate, type HandPrior } from "./hand_math";
import type { HandTracker } from "./hand_tracker";
import { BodyFill, boxBlur7, clean01, EdgeTable, edgeShape, ghostVeto, Islands, personPresent, presenceOf, smooth } from "./matte_math";
import { framePlanes, planesToRgba, type Planes } from "./planes_math";

/** One mask of a segmenter's answer. */
export interface SegmenterMask {
  hasWebGLTexture(): boolean;
  getAsFloat32Array(): Float32Array;
  width: number;
  height: number;
}

/** What the matte needs of MediaPipe's segmenter. */
export interface SegmenterLike {
  /**
   * Answers through `done`, whose masks live only while it runs: their values are a view of the
   * segmenter's own memory, which a copy would have to read slowly.
   */
  segmentForVideo(input: OffscreenCanvas | ImageData, now: number, done: (result: { confidenceMasks?: SegmenterMask[] }) => void): void;
}

export type WebcamPicture = CanvasImageSource & { displayWidth: number; displayHeight: number };

export interface MatteDeps {
  makeSurface(w: number, h: number): OffscreenCanvas;
  now(): number;
  /** The page environment's `experiment`. */
  experiment: string;
  /** The hand rescue, when finger fix is on. */
  hands(): HandTracker | null;
}

type Surface = { canvas: OffscreenCanvas; c: OffscreenCanvasRenderingContext2D };

export class PersonMatte {
  canvas: OffscreenCanvas;
  private ctx: OffscreenCanvasRenderingContext2D;
  private input: Surface | null = null;
  prev: Float32Array | null = null;
  private placementKey = "";
  presence = 0;
  ready = false;
  runsOn: "graphics chip" | "CPU" = "graphics chip";
  steps = { input: 0, model: 0, readback: 0, cleanup: 0 };
  lastMs = 0;
  frameNo = 0;
  ownMask = false;
  waitedMs = 0;
  soft = false;
  handsAdded = 0;
  private islands = new Islands();
  private fill = new BodyFill();
  private plate = new RoomPlate();
  private image: ImageData | null = null;
  private blurTmp = new Float32Array(0);
  private blurSums = new Float64Array(0);
  private edges = new EdgeTable();
  private raw = new Float32Array(0);
  private stamps = new Int32Array(0);
  private look: Surface | null = null;
  /** The webcam picture's planes, copied out by `bringIn` for a model on the processor. */
  private planes: (Planes & { frame: WebcamPicture; ms: number }) | null = null;
  private readonly planeStore = { bytes: new Uint8Array(0) };
  private inputImage: ImageData | null = null;

  constructor(private readonly deps: MatteDeps) {
    this.canvas = deps.makeSurface(1, 1);
    this.ctx = this.canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D;
  }

  reset(): void {
    this.prev = null;
    this.ready = false;
  }

  private key(prefix: string, scene: Scene, webcamWidth: number): string {
    const b = scene.cropBox;
    const box = b ? [b.x, b.y, b.w, b.h].map((v) => v.toFixed(3)).join(",") : "-";
    return `${prefix}|${scene.zoom}|${scene.panX}|${scene.panY}|${box}|${webcamWidth}`;
  }

  private keep(key: string): void {
    if (key !== this.placementKey) this.prev = null;
    this.placementKey = key;
  }

  /**
   * With the model on the processor, copies a webcam video frame's planes out ahead of `update`,
   * which then builds the model's input from them on the processor. Drawn through a canvas, the
   * picture went to the graphics chip and its bytes were read back for the model, which cost
   * more than the model. Other pictures, and a model on the graphics chip, keep the canvas.
   */
  async bringIn(frame: WebcamPicture, level: Level): Promise<void> {
    this.planes = null;
    const info = LEVEL_INFO[level];
    if (this.runsOn !== "CPU" || (this.ready && info.every > 1 && (this.frameNo + 1) % info.every !== 0)) return;
    const t0 = this.deps.now();
    const planes = await framePlanes(frame, this.planeStore);
    this.planes = planes ? { ...planes, frame, ms: this.deps.now() - t0 } : null;
  }

  /** The in-page road: segment the picture as the class sees it; answers whether a matte exists. */
  update(frame: WebcamPicture, scene: Scene, segmenter: SegmenterLike, level: Level, now: number, invert: boolean): boolean {
    this.frameNo += 1;
    const info = LEVEL_INFO[level];
    if (this.ready && info.every > 1 && this.frameNo % info.every !== 0) {
      this.lastMs = 0;
      return true;
    }
    const planes = this.planes?.frame === frame ? this.planes : null;
    this.planes = null;
    // The planes' copy, made by `bringIn`, is part of this picture's input.
    const t0 = this.deps.now() - (planes?.ms ?? 0);
    if (!this.input || this.input.canvas.width !== info.width || this.input.canvas.height !== info.height) {
      const canvas = this.deps.makeSurface(info.width, info.height);
      this.input = { canvas, c: canvas.getContext("2d") as OffscreenCanvasRenderingContext2D };
      this.prev = null;
    }
    this.keep(this.key(level, scene, frame.displayWidth));
    const pl = placement(frame.displayWidth, frame.displayHeight, scene.zoom, scene.panX, scene.panY, scene.cropBox);
    let input: OffscreenCanvas | ImageData;
    if (planes) {
      if (!this.inputImage || this.inputImage.width !== info.width || this.inputImage.height !== info.height) {
        this.inputImage = new ImageData(info.width, info.height);
      }
      planesToRgba(planes, pl, this.inputImage);
      input = this.inputImage;
    } else {
      const k = info.width / 1280;
      const { c, canvas } = this.input;
      c.fillStyle = "#000";
      c.fillRect(0, 0, info.width, info.height);
      c.drawImage(frame, pl.dx * k, pl.dy * k, pl.dw * k, pl.dh * k);
      input = canvas;
    }
    const t1 = this.deps.now();
    let made = false;
    segmenter.segmentForVideo(input, now, (result) => {
      const mask = result.confidenceMasks?.[0];
      if (!mask) return;
      const t2 = this.deps.now();
      this.runsOn = mask.hasWebGLTexture() ? "graphics chip" : "CPU";
      const values = mask.getAsFloat32Array();
      const t3 = this.deps.now();
      this.refine(values, mask.width, mask.height, level, invert, scene, frame);
      const t4 = this.deps.now();
      this.steps = { input: t1 - t0, model: t2 - t1, readback: t3 - t2, cleanup: t4 - t3 };
      this.lastMs = t4 - t0;
      made = true;
    });
    if (!made) return this.ready;
    this.ready = true;
    return true;
  }

  /** The native road: a mask of the source rectangle at mask size. */
  updateNative(
    mask: Float32Array | null,
    width: number,
    height: number,
    level: Level,
    scene: Scene,
    frame: WebcamPicture,
    own: boolean,
    ghostCut: boolean,
  ): boolean {
    this.frameNo += 1;
    this.ownMask = own;
    if (!mask) return this.ready;
    const t0 = this.deps.now();
    this.keep(this.key(`native|${level}`, scene, frame.displayWidth));
    this.refine(mask, width, height, level, false, scene, frame);
    if (ghostCut && !own) this.ghost(frame, scene, width, height);
    this.steps = { input: 0, model: 0, readback: 0, cleanup: this.deps.now() - t0 };
    this.lastMs = this.deps.now() - t0;
    this.ready = true;
    return true;
  }

  /** The clean-up of one raw mask into the matte. */
  refine(raw: Float32Array, width: number, height: number, level: Level, invert: boolean, scene: Scene, frame: WebcamPicture | null): void {
    const n = width * height;
    // Bad values from a model are clamped; "best" gives the room and is turned round.
    if (this.raw.length !== n) this.raw = new Float32Array(n);
    const mask = this.raw;
    if (invert) for (let i = 0; i < n; i += 1) mask[i] = 1 - clean01(raw[i]);
    else for (let i = 0; i < n; i += 1) mask[i] = clean01(raw[i]);
    let hands: HandPrior | null = null;
    const tracker = frame ? this.deps.hands() : null;
    if (tracker && frame) {
      hands = tracker.prepare({
        frame,
        zoom: scene.zoom,
        panX: scene.panX,
        panY: scene.panY,
        cropBox: scene.cropBox,
        width,
        height,
        now: this.deps.now(),
        every: 2,
        personPresent: personPresent(mask),
      });
    }
    if (!this.prev || this.prev.length !== n) this.prev = mask.slice();
    else smooth(this.prev, mask, level);
    this.islands.remove(this.prev, width, height);
    const filled = this.fill.run(this.prev, width, height);
    this.presence = presenceOf(this.prev);
    const experiment = this.deps.experiment;
    this.soft = experiment === "softedge" || (experiment === "none" && scene.backdrop.kind !== "blur");
    const edge = edgeShape(scene.autoSmooth, scene.autoEdge, scene.autoHair, level, this.soft);
    this.handsAdded = hands ? mergeHands(filled, width, height, hands, this.plate) : 0;
    if (scene.autoEdge !== 0) {
      if (this.blurTmp.length !== n) this.blurTmp = new Float32Array(n);
      if (this.blurSums.length !== width) this.blurSums = new Float64Array(width);
      boxBlur7(filled, width, height, this.blurTmp, this.blurSums);
    }
    if (!this.image || this.image.width !== width || this.image.height !== height) {
      this.image = new ImageData(width, height);
    }
    this.edges.alpha(filled, edge, this.image.data);
    if (this.canvas.width !== width || this.canvas.height !== height) {
      this.canvas.width = width;
      this.canvas.height = height;
    }
    this.ctx.putImageData(this.image, 0, 0);
    if (experiment === "smallblur") {
      const r = (1 + (width < 400 ? 1.5 : 0) + (scene.autoSmooth / 100) * 4) / (1280 / width);
      this.ctx.filter = `blur(${r}px)`;
      this.ctx.globalCompositeOperation = "copy";
      this.ctx.drawImage(this.canvas, 0, 0);
      this.ctx.filter = "none";
      this.ctx.globalCompositeOperation = "source-over";
    }
  }

  /** Native road, a picture without its own mask: matte pixels that look like the room fade. */
  private ghost(frame: WebcamPicture, scene: Scene, width: number, height: number): void {
    if (!this.image) return;
    if (!this.look || this.look.canvas.width !== width || this.look.canvas.height !== height) {
      const canvas = this.deps.makeSurface(width, height);
      this.look = { canvas, c: canvas.getContext("2d", { willReadFrequently: true }) as OffscreenCanvasRenderingContext2D };
    }
    const pl = placement(frame.displayWidth, frame.displayHeight, scene.zoom, scene.panX, scene.panY, scene.cropBox);
    const k = width / 1280;
    this.look.c.drawImage(frame, pl.dx * k, pl.dy * k, pl.dw * k, pl.dh * k);
    const rgba = this.look.c.getImageData(0, 0, width, height).data;
    if (this.stamps.length !== width * height) this.stamps = new Int32Array(width * height);
    if (ghostVeto(rgba, this.image.data, this.stamps, width, height, this.frameNo)) this.ctx.putImageData(this.image, 0, 0);
  }
}
