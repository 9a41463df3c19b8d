// Draws the 1280x720 picture the class sees from the scene record: backdrop, the teacher (cut
// out by a matte or a colour key, cropped and shaped), props, drawings, banner and clock; and the
// break screens. The arithmetic lives in compose_math.ts; layers that other parts fill in (face
// placement, masks, look better, effects, rewards) enter through `LayerHooks`.

import type { PageEnv } from "../env";
import type { Prop, Scene, Stroke } from "../scene/record";
import { clockText, isFaceWorn, rewardActive } from "../scene/record";
import type { FaceRecord, ShoulderRecord } from "../face/records";
import {
  H,
  W,
  propAnimation,
  bannerBar,
  bannerFont,
  bannerLines,
  blurScale,
  clockBox,
  clockFlashes,
  clockTextWidth,
  cropClip,
  erode,
  fileName,
  frameAt,
  keyPicture,
  presence as presenceOf,
  scenePlacement,
  SCROLL_PX_PER_MS,
  scrollPeriod,
  twoLineSize,
  type Registered,
  type MovingCatalogue,
  type Placement,
  colourPixel,
} from "./compose_math";
import { Gpu, type Target } from "./gpu";
import { yuvMatrix } from "./nv12_math";
import { framePlanes, type Planes } from "./planes_math";
import { paintBreak } from "./break_screens";
import { drawStroke, strokeBounds } from "./drawings";
import { backdropBox, LayerGuard, STILL_BOX, propBox, propSquare, sceneBoxes, scenePictures, ridesShoulders, mirrorFromLeft, type Drawable, type LayerHooks, type Matte, type Still, type WornGaps } from "./layers";
import { PictureConverter } from "./picture_converter";
import { FIRST_BOX, Pictures, scenePlacementOf, sizeOf, type PictureState } from "./pictures";
import type { Use } from "./use_clock";
import { boxLimits, MAX_PIXELS, MAX_SIDE, messageOf, smallerThanItCanBe, type DecodedPicture, type Limits } from "./picture_decode";
import { decodeAddress } from "./picture_road";

type Ctx = OffscreenCanvasRenderingContext2D;
type Surface = OffscreenCanvas;

export interface CompositorOptions {
  env: Pick<PageEnv, "contentBase" | "greenTest">;
  /** The page's own origin; pictures load only from it, data:, blob: and the library and content schemes. */
  origin: string;
  canvas?: Surface;
  hooks?: LayerHooks;
  catalogue?: MovingCatalogue;
  /** Pack animations registered by frame lists; the page's registry when not given. */
  animations?: Registered;
  /** The preview picture of a props or backgrounds picture. */
  previewOf?: (address: string) => string | null;
  now?: () => number;
  makeSurface?: (w: number, h: number) => Surface;
  /** Told when a lost graphics context was made again. */
  onRebuilt?: (text: string) => void;
  /** Where a picture or a layer that cannot be drawn is told, once. */
  log?: (text: string) => void;
  /** Turns a picture address into a bitmap; the browser's decode road when not given. */
  decode?: (url: string, anonymous: boolean, limits: Limits, drawing: Limits) => Promise<DecodedPicture>;
}

type Filter = { filt: number[]; useFilt: number };
type Clip = { clipKind: number; clipRect: number[] };
const NO_CLIP: Clip = { clipKind: 0, clipRect: [0, 0, 0, 0] };
const EMPTY_RGB: [number, number, number] = [0x0f, 0x17, 0x2a];

/** The teacher's colour as the shaders take it (brightness, contrast, saturation as fractions). */
function filterOf(c: Scene["color"]): Filter {
  const on = c.brightness !== 100 || c.contrast !== 100 || c.saturation !== 100;
  return { filt: [c.brightness / 100, c.contrast / 100, c.saturation / 100], useFilt: on ? 1 : 0 };
}

/** Webcam planes copied out of a video frame, waiting for `draw`. */
type Prepared = Planes & { frame: object };

const SHARP_SKIP = 30;
const SHARP_COUNT = 90;
const SHARP_LIMIT_MS = 12;

export class Compositor {
  private gpu: Gpu;
  private readonly hooks: LayerHooks;
  private readonly now: () => number;
  private readonly make: (w: number, h: number) => Surface;
  /** NV12 of the composed picture (or of any other picture) from the compositor's own graphics context. */
  readonly converter: PictureConverter;

  /** Share of person seen by the colour key. */
  presence = 0;
  lookBetter = 0;
  shoulders: ShoulderRecord | null = null;
  legacyMatte = false;
  /**
   * The room without the teacher (the "blur" backdrop's top layer) is drawn and blurred at
   * 1 / this of the picture's size. Half size is the road; full size is there to measure the
   * half-size picture against.
   */
  roomBlurDivisor: 1 | 2 = 2;
  edgeOk = true;
  sharpKey: boolean;
  keyNote: string | null = null;
  wornGaps: WornGaps = { noPicture: 0, noFace: 0, last: "" };
  counters = { pictures: 0, breaks: 0 };

  private readonly pictures: Pictures;
  private readonly animStart = new Map<string, number>();
  private readonly surfaces = new Map<string, { s: Surface; c: Ctx }>();
  private readonly layerKeys = new Map<string, string>();
  private readonly layerTextures = new Map<string, WebGLTexture>();
  private readonly layerGuard = new LayerGuard(
    (text) => this.options.log?.(text),
    () => this.gpu.gl.disable(this.gpu.gl.SCISSOR_TEST),
  );
  private prepared: Prepared | null = null;
  private lastWebcam: { gpu: Gpu; pl: Placement; mirror: boolean } | null = null;
  private readonly planeStore = { bytes: new Uint8Array(0) };
  private keyBytes: Uint8Array | null = null;
  private measurer: Ctx | null = null;
  private bannerOffset = 0;
  private bannerScrolled = false;
  private bannerX = 0;
  private bannerPeriod = 0;
  /** The live clock at the last live picture: the banner scrolls by the live time since. */
  private lastLiveTime: number | null = null;
  private keyTimes: number[] = [];
  private keyPictures = 0;
  private sharpChecked = false;

  constructor(private readonly options: CompositorOptions) {
    this.make = options.makeSurface ?? ((w, h) => new OffscreenCanvas(w, h));
    this.gpu = new Gpu();
    this.converter = new PictureConverter(this);
    this.hooks = options.hooks ?? {};
    this.now = options.now ?? (() => performance.now());
    this.sharpKey = options.env.greenTest !== "oldgreen";
    // No picture is larger than a texture of this graphics chip can be.
    const maxTexture = Number(this.gpu.gl.getParameter(this.gpu.gl.MAX_TEXTURE_SIZE)) || MAX_SIDE;
    const limits = { maxSide: Math.min(MAX_SIDE, maxTexture), maxPixels: MAX_PIXELS };
    const decode = options.decode ?? decodeAddress;
    this.pictures = new Pictures({
      env: options.env,
      origin: options.origin,
      previewOf: options.previewOf,
      // Read at each ask: automation may set the page's clock.
      now: () => this.now(),
      make: this.make,
      // A picture is decoded no larger than the box it is shown in: its texture is uploaded on the
      // picture loop's thread.
      decode: async (url, anonymous, box) => {
        const fit = boxLimits(box, limits, FIRST_BOX);
        const got = await decode(url, anonymous, fit.pixels, fit.drawing);
        return { ...got, sharper: smallerThanItCanBe(got, limits) };
      },
      log: options.log,
    });
  }

  /** The composed picture (a WebGL canvas; made anew when the graphics context was lost). */
  get canvas(): OffscreenCanvas {
    return this.gpu.canvas;
  }

  /** The composed picture as a texture of the current context. */
  pictureTexture(): WebGLTexture {
    return this.gpu.picture.tex;
  }

  private surface(name: string, w: number, h: number, readBack = false): { s: Surface; c: Ctx } {
    let got = this.surfaces.get(name);
    if (!got) {
      const s = this.make(w, h);
      const c = s.getContext("2d", readBack ? { willReadFrequently: true } : undefined) as Ctx | null;
      if (!c) throw new Error("no 2D canvas");
      got = { s, c };
      this.surfaces.set(name, got);
    }
    const { s, c } = got;
    if (s.width !== w || s.height !== h) {
      s.width = w;
      s.height = h;
    }
    c.setTransform(1, 0, 0, 1, 0, 0);
    c.globalAlpha = 1;
    c.globalCompositeOperation = "source-over";
    c.filter = "none";
    c.clearRect(0, 0, s.width, s.height);
    return got;
  }

  // --- pictures ---

  /** The decoded picture, or null (the first ask starts decoding it); see `Pictures.image`. */
  image(address: string, use?: Use, box?: [number, number]): ImageBitmap | null {
    return this.pictures.image(address, use, box);
  }

  /**
   * The scenes that may be drawn next: the live scene (drawn or waiting through a break) and the
   * stills. Their pictures are kept, those of the live scene loaded ahead; nothing is drawn and
   * no clock moves. Cheap enough for every break picture.
   */
  refer(scene: Scene, stills: (Still | null)[]): void {
    const images = stills.flatMap((s) => (s?.kind === "image" ? [s.src] : []));
    this.pictures.refer({ live: scenePictures(scene, this.hooks, this.options), stills: images, boxes: sceneBoxes(scene, this.options) });
  }

  /** Where a picture stands, for `box` when given (see `Pictures.state`). */
  pictureState(address: string, box?: [number, number]): PictureState {
    return this.pictures.state(address, box);
  }

  /** A decoded picture's own size (its proportions, which its box-sized bitmap rounds). */
  pictureNatural(address: string, picture: Drawable): [number, number] {
    return this.pictures.natural(address) ?? sizeOf(picture);
  }

  /** New content arrived: pictures that were not there are asked for again. */
  contentArrived(): void {
    this.pictures.contentArrived();
  }

  /** Her library changed: its pictures that were not there are asked for again. */
  libraryChanged(): void {
    this.pictures.libraryChanged();
  }

  /** Lets these pictures' bitmaps go before the next frame (their files changed). */
  releasePictures(match: (address: string) => boolean): void {
    this.pictures.release(match);
  }

  /** Between frames: the bitmaps no frame asked for lately are closed with their textures. */
  private sweepPictures(gpu: Gpu): void {
    this.pictures.sweep((bitmap) => gpu.forget(bitmap));
  }

  /**
   * The texture of a picture, uploaded once; null when the graphics chip refuses it, which then
   * fails the picture (told once, left out or its preview standing in).
   */
  private stillTexture(gpu: Gpu, address: string, picture: ImageBitmap): WebGLTexture | null {
    try {
      return gpu.still(picture);
    } catch (e) {
      this.pictures.fail(address, `the graphics chip refused it: ${messageOf(e)}`);
      return null;
    }
  }

  /** One layer of the picture: a failure costs this layer only (see `LayerGuard`). */
  private guarded(name: string, draw: () => void): void {
    this.layerGuard.run(name, draw);
  }

  /**
   * A 2D surface uploaded as a texture. A surface the browser refuses (it holds a picture it will
   * not let be read) is never used again: the next paint gets a fresh one.
   */
  private uploadSurface(gpu: Gpu, texture: string, surface: string, s: Surface): WebGLTexture {
    try {
      return gpu.upload(texture, s);
    } catch (e) {
      this.surfaces.delete(surface);
      throw e;
    }
  }

  /** Starts loading pictures ahead of their use. */
  preload(srcs: string[]): void {
    this.pictures.preload(srcs);
  }

  /** She asked for these pictures anew: one not drawn yet is asked again now. */
  askAnew(srcs: string[]): void {
    const asked = new Set(srcs);
    this.pictures.askAnew((address) => asked.has(address));
  }

  /** The drawn picture of a "scene" backdrop, made once. */
  scene(id: string): Surface | null {
    return this.pictures.scene(id);
  }

  // --- the live picture ---

  /**
   * Copies the webcam picture's planes out of a video frame ahead of `draw` (the copy is
   * asynchronous); `draw` then uploads them. Frames of other kinds are uploaded whole in `draw`.
   */
  async bringIn(frame: Drawable | null): Promise<void> {
    this.prepared = null;
    if (!frame) return;
    const planes = await framePlanes(frame, this.planeStore);
    this.prepared = planes ? { ...planes, frame } : null;
  }

  /** The graphics side, made again when its context was lost. */
  ready(): Gpu {
    if (!this.gpu.gl.isContextLost()) return this.gpu;
    try {
      this.gpu = new Gpu();
    } catch (e) {
      throw new Error(`the graphics context was lost and could not be made again: ${(e as Error).message}`);
    }
    this.layerKeys.clear();
    this.converter.rebuilds += 1;
    this.options.onRebuilt?.(`picture converter: graphics context lost, made a new one (${this.converter.rebuilds} so far)`);
    return this.gpu;
  }

  private webcamIn(gpu: Gpu, frame: Drawable): void {
    const p = this.prepared;
    if (p && p.frame === frame) {
      gpu.planesIn(p.format, p.width, p.height, p.bytes, p.layout);
      gpu.camMatrix = yuvMatrix(p.matrix, p.fullRange);
    } else {
      gpu.rgbIn(frame as TexImageSource);
    }
    this.prepared = null;
  }

  draw(frame: Drawable | null, scene: Scene, matte: Matte | null, face: FaceRecord | null, stroke: Stroke | null): void {
    const gpu = this.ready();
    gpu.collectPending();
    this.pictures.drawing("live");
    this.sweepPictures(gpu);
    const now = this.now();
    this.counters.pictures += 1;
    gpu.fill(gpu.picture, EMPTY_RGB);

    const [fw, fh] = frame ? sizeOf(frame) : [0, 0];
    const cutOn = scene.remove !== "off";
    const live = !!frame && fw > 0 && fh > 0;
    if (live) this.webcamIn(gpu, frame!);
    const pl = live ? scenePlacement(scene, fw, fh) : null;
    if (pl) this.lastWebcam = { gpu, pl, mirror: scene.mirror };
    const filter = filterOf(scene.color);
    const matteTex = matte && scene.remove === "auto" ? gpu.upload("matte", matte.canvas as TexImageSource) : null;
    const softs = matte && matteTex ? this.softMattes(gpu, matte, matteTex, scene) : null;
    // The teacher is a layer of her own with the colour key, or with Automatic once it has a mask.
    // Until Automatic's first mask (its first seconds at every start, or a PC where no segmenter
    // loads) she is not drawn at all: the class sees the backdrop she chose, never her room.
    const layered = !!pl && (scene.remove === "green" || (scene.remove === "auto" && !!softs));
    const awaitingMatte = !!pl && scene.remove === "auto" && !layered;
    // What she wears (a hat, a mask, wings) waits with her: over the backdrop alone it floats.
    const worn = (p: Prop) => isFaceWorn(p) || ridesShoulders(p, cutOn);

    if (!cutOn) {
      if (pl && scene.cropBox) this.guarded("room filler", () => this.roomFiller(gpu, pl, scene, filter, NO_CLIP));
    } else {
      this.guarded("backdrop", () => this.backdrop(gpu, pl, scene, softs, filter));
      for (const p of scene.props) if (p.shoulder === "back" && !(awaitingMatte && worn(p))) this.guarded("prop", () => this.prop(gpu, p, face, now, cutOn));
    }

    const hooks = this.hooks;
    const mirrorFx = scene.effects.includes("mirror") && !!pl;
    hooks.keepEffects?.(scene.effects);
    const clip = this.clipOf(scene, pl);
    if (!pl) {
      this.guarded("starting", () =>
        this.layer(gpu, "starting", "starting", 440, 330, 400, 60, (c) => {
          c.fillStyle = "#94a3b8";
          c.font = "28px system-ui, sans-serif";
          c.textAlign = "center";
          c.textBaseline = "middle";
          c.fillText("Starting camera…", W / 2, H / 2);
        }),
      );
    } else {
      this.guarded("teacher", () => {
        if (scene.remove === "green") {
          this.colourKey(gpu, pl, scene, filter, clip, mirrorFx);
        } else if (scene.remove === "auto" && matteTex && softs) {
          this.person(gpu, pl, scene, matteTex, softs.person, filter, clip, mirrorFx);
        } else if (scene.remove === "off") {
          gpu.into(gpu.picture, false, true);
          gpu.run(gpu.teacher, { ...this.camUniforms(gpu, pl, scene.mirror), ...filter, ...clip, useMatte: 0, useRepair: 0 }, gpu.camera().textures);
        }
      });
    }

    // Look better lays her own face from the webcam: none while she is hidden.
    if (this.lookBetter > 0 && hooks.lookBetter && !awaitingMatte) {
      this.guarded("look better", () => {
        const note = hooks.lookBetter!(gpu, face, this.lookBetter);
        if (note) this.keyNote = note;
      });
    }
    if (mirrorFx && !layered) this.guarded("mirror", () => this.mirrorHalf(gpu, face));
    for (const p of scene.props) if (!(cutOn && p.shoulder === "back") && !(awaitingMatte && worn(p))) this.guarded("prop", () => this.prop(gpu, p, face, now, cutOn));
    if (scene.paths.length || stroke) {
      const all = stroke ? [...scene.paths, stroke] : scene.paths;
      const b = strokeBounds(all);
      if (b) {
        this.guarded("drawings", () =>
          this.layer(gpu, "strokes", JSON.stringify(all), b.x, b.y, b.w, b.h, (c) => {
            for (const s of all) drawStroke(c, s);
          }),
        );
      }
    }
    if (scene.effects.length) this.guarded("effects", () => this.effects(gpu, scene, now, face, frame));
    this.guarded("banner", () => this.banner(gpu, scene));
    this.guarded("clock", () => this.clock(gpu, scene, Date.now()));
    if (hooks.reward && scene.reward.kind !== "none" && rewardActive(scene.reward, Date.now())) {
      this.guarded("reward", () => {
        const rc = this.hookCanvas("reward");
        hooks.reward!(rc, scene, Date.now(), face);
        this.lay(gpu, this.uploadSurface(gpu, "reward", "hooks:reward", rc.canvas), 0, 0, W, H);
      });
    }
    gpu.present();
    this.lastLiveTime = this.pictures.clock.time("live");
  }

  /** The effects over the picture (and those that change the picture itself). */
  private effects(gpu: Gpu, scene: Scene, now: number, face: FaceRecord | null, frame: Drawable | null): void {
    const hooks = this.hooks;
    {
      const list = scene.effects;
      // The overlay is laid only when an effect draws on it: an empty 1280x720 upload on every
      // picture costs as much as a small effect.
      const overlay = (part: "all" | "under" | "over") => {
        const hc = this.hookCanvas(part);
        hooks.effects!(hc, list, now, face, frame, part);
        this.lay(gpu, this.uploadSurface(gpu, `effects:${part}`, `hooks:${part}`, hc.canvas), 0, 0, W, H);
      };
      const drawn = list.filter((e) => e !== "bw" && e !== "mirror");
      if (hooks.effects && list.includes("bw") && list.includes("underwater")) {
        // Underwater's water is drawn before black and white greys the picture.
        hooks.pictureEffects?.(gpu, ["underwater"], now);
        overlay("under");
        hooks.pictureEffects?.(gpu, ["bw"], now);
        if (drawn.length > 1) overlay("over");
      } else {
        hooks.pictureEffects?.(gpu, list, now);
        if (hooks.effects && drawn.length) overlay("all");
      }
    }
  }

  /**
   * The mirror effect without a cut-out: the half of the picture on the face's side (the left
   * one without a face) is laid mirrored over the other half. Two copies, no shader pass.
   */
  private mirrorHalf(gpu: Gpu, face: FaceRecord | null): void {
    const gl = gpu.gl;
    const half = W / 2;
    const fromLeft = mirrorFromLeft(face);
    const spare = gpu.target("mirrorHalf", half, H);
    const x0 = fromLeft ? 0 : half;
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, gpu.picture.fbo);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, spare.fbo);
    // Destination x running backwards mirrors the copy.
    gl.blitFramebuffer(x0, 0, x0 + half, H, half, 0, 0, H, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    gl.bindFramebuffer(gl.READ_FRAMEBUFFER, spare.fbo);
    gl.bindFramebuffer(gl.DRAW_FRAMEBUFFER, gpu.picture.fbo);
    const to = fromLeft ? half : 0;
    gl.blitFramebuffer(0, 0, half, H, to, 0, to + half, H, gl.COLOR_BUFFER_BIT, gl.NEAREST);
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
  }

  /**
   * The colour of the last webcam picture at a picture point, as it lies in a 320x180 copy placed
   * like the scene's webcam picture (the colour picker's view).
   */
  pickColor(x: number, y: number): { r: number; g: number; b: number } | null {
    const last = this.lastWebcam;
    if (!last || last.gpu !== this.gpu || this.gpu.gl.isContextLost()) return null;
    const gpu = this.gpu;
    const gl = gpu.gl;
    const [px, py] = colourPixel(x, y);
    const t = gpu.target("colour", 320, 180);
    gpu.into(t, false);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(px, py, 1, 1);
    gpu.run(gpu.cam, { ...this.camUniforms(gpu, last.pl, last.mirror, 4), useMatte: 0, size: [320, 180] }, gpu.camera().textures);
    gl.disable(gl.SCISSOR_TEST);
    const rgba = new Uint8Array(4);
    gl.readPixels(px, py, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, rgba);
    return { r: rgba[0], g: rgba[1], b: rgba[2] };
  }

  private hookCanvas(name: string): Ctx {
    const { c } = this.surface(`hooks:${name}`, W, H);
    return c;
  }

  private camUniforms(gpu: Gpu, pl: Placement, mirror: boolean, q = 1): Record<string, number | number[]> {
    return { ...gpu.camera().uniforms, pl: [pl.dx / q, pl.dy / q, pl.dw / q, pl.dh / q], mirrorW: mirror ? W / q : 0 };
  }

  /** The crop clip of the teacher; `mirror` mirrors the crop box (the twin's clip is the mirror of the teacher's). */
  private clipOf(scene: Scene, pl: Placement | null, mirror = scene.mirror): Clip {
    const kind = scene.crop === "circle" ? 1 : scene.crop === "rounded" ? 2 : 0;
    return { clipKind: kind, clipRect: this.cropRect(scene, pl, mirror) };
  }

  private cropRect(scene: Scene, pl: Placement | null, mirror = scene.mirror): number[] {
    if (!scene.cropBox || !pl) return [0, 0, 0, 0];
    const r = cropClip(pl, scene.cropBox);
    return [mirror ? W - r.x - r.w : r.x, r.y, r.w, r.h];
  }

  /** Lays a texture over the picture at (x, y, w, h), optionally mirrored, filtered and clipped. */
  private lay(
    gpu: Gpu,
    tex: WebGLTexture,
    x: number,
    y: number,
    w: number,
    h: number,
    extra: Record<string, number | number[]> = {},
    mirror = false,
    onto: Target = gpu.picture,
  ): void {
    gpu.into(onto, false, true);
    const mw = onto.w;
    const inv = mirror ? [-1 / w, 0, 0, 0, 1 / h, 0, (mw - x) / w, -y / h, 1] : [1 / w, 0, 0, 0, 1 / h, 0, -x / w, -y / h, 1];
    // Only the pixels the picture covers are drawn.
    const gl = gpu.gl;
    const x0 = Math.max(0, Math.floor(mirror ? mw - x - w : x));
    const y0 = Math.max(0, Math.floor(y));
    const x1 = Math.min(mw, Math.ceil((mirror ? mw - x - w : x) + w));
    const y1 = Math.min(onto.h, Math.ceil(y + h));
    if (x1 <= x0 || y1 <= y0) return;
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(x0, y0, x1 - x0, y1 - y0);
    gpu.run(gpu.tex, { inv, times: 1, ...extra }, { src: tex });
    gl.disable(gl.SCISSOR_TEST);
  }

  /** A layer drawn with the 2D canvas, painted and uploaded again only when its key changes. */
  private layer(gpu: Gpu, name: string, key: string, x: number, y: number, w: number, h: number, paint: (c: Ctx) => void): void {
    const lx = Math.floor(x);
    const ly = Math.floor(y);
    const lw = Math.max(1, Math.ceil(x + w) - lx);
    const lh = Math.max(1, Math.ceil(y + h) - ly);
    const full = `${key}|${lx},${ly},${lw},${lh}`;
    let tex = this.layerTextures.get(name);
    if (this.layerKeys.get(name) !== full || !tex) {
      const { s, c } = this.surface(`layer:${name}`, lw, lh);
      c.translate(-lx, -ly);
      paint(c);
      tex = this.uploadSurface(gpu, `layer:${name}`, `layer:${name}`, s);
      this.layerTextures.set(name, tex);
      this.layerKeys.set(name, full);
    }
    this.lay(gpu, tex, lx, ly, lw, lh);
  }

  /** A blur over a target, through a second target of its size. */
  private blurTarget(gpu: Gpu, t: Target, spare: Target, sigma: number): void {
    if (sigma < 0.2) return;
    gpu.into(spare);
    gpu.run(gpu.blur, { dir: [1, 0], sigma, useUnder: 0 }, { src: t.tex });
    gpu.into(t);
    gpu.run(gpu.blur, { dir: [0, 1], sigma, useUnder: 0 }, { src: spare.tex });
  }

  /** The webcam picture blurred over the whole picture, drawn small and scaled up (the blur hides the difference). */
  private roomFiller(gpu: Gpu, pl: Placement, scene: Scene, filter: Filter, clip: Clip): void {
    const grow = 40;
    const cover = Math.max((W + 2 * grow) / pl.dw, (H + 2 * grow) / pl.dh, 1);
    const dw = pl.dw * cover + 2 * grow;
    const dh = pl.dh * cover + 2 * grow;
    const cx = pl.dx + pl.dw / 2;
    const cy = pl.dy + pl.dh / 2;
    const x = Math.min(-grow, Math.max(W + grow - dw, cx - dw / 2));
    const y = Math.min(-grow, Math.max(H + grow - dh, cy - dh / 2));
    const t = this.blurredSmall(gpu, { dx: x, dy: y, dw, dh, scale: pl.scale }, scene, filter, 24, "filler");
    this.lay(gpu, t.tex, 0, 0, W, H, clip);
  }

  /** The webcam picture at a placement, filtered and blurred at quarter size (the blur hides the difference). */
  private blurredSmall(gpu: Gpu, at: Placement, scene: Scene, filter: Filter, blurPx: number, name: string): Target {
    const q = 4;
    const t = gpu.target(name, W / q, H / q);
    const spare = gpu.target("quarterSpare", W / q, H / q);
    gpu.into(t);
    gpu.run(gpu.cam, { ...this.camUniforms(gpu, at, scene.mirror, q), ...filter, useMatte: 0, size: [W / q, H / q] }, gpu.camera().textures);
    this.blurTarget(gpu, t, spare, blurPx / q);
    return t;
  }

  private backdrop(gpu: Gpu, pl: Placement | null, scene: Scene, softs: { room: WebGLTexture } | null, filter: Filter): void {
    const b = scene.backdrop;
    if (b.kind === "blur") {
      if (!pl) return;
      const s = blurScale(scene.blurStrength);
      let clip: Clip = NO_CLIP;
      if (scene.cropBox) {
        this.roomFiller(gpu, pl, scene, filter, NO_CLIP);
        clip = { clipKind: 0, clipRect: this.cropRect(scene, pl) };
      }
      this.blurBackdrop(gpu, pl, scene, softs && !this.legacyMatte ? softs.room : null, filter, s, clip);
      return;
    }
    const picture = b.kind === "picture" ? this.image(b.src, undefined, backdropBox(scene)) : this.scene(b.id);
    if (!picture) return;
    const [nw, nh] = b.kind === "picture" ? this.pictureNatural(b.src, picture as Drawable) : sizeOf(picture as Drawable);
    if (!nw || !nh) return;
    const tex = b.kind === "picture" ? this.stillTexture(gpu, b.src, picture as ImageBitmap) : gpu.still(picture);
    if (!tex) return;
    const p = scenePlacementOf(nw, nh, scene.bgZoom, scene.bgX, scene.bgY);
    if (b.kind === "picture") this.pictures.shown(b.src, p.dw, p.dh);
    this.lay(gpu, tex, p.dx, p.dy, p.dw, p.dh);
  }

  /**
   * The teacher's placement 30 pixels larger on every side, blurred at quarter size; over it, with
   * a matte, the room without the teacher, drawn and blurred at half size (`roomBlurDivisor`) and
   * laid three times, so no blurred outline of the teacher shows behind her. One full-size pass
   * lays both.
   */
  private blurBackdrop(gpu: Gpu, pl: Placement, scene: Scene, soft: WebGLTexture | null, filter: Filter, s: number, clip: Clip): void {
    const grown = { ...pl, dx: pl.dx - 30, dy: pl.dy - 30, dw: pl.dw + 60, dh: pl.dh + 60 };
    const blurred = this.blurredSmall(gpu, grown, scene, filter, 20 * s, "backdrop");
    if (!soft) {
      this.lay(gpu, blurred.tex, 0, 0, W, H, clip);
      return;
    }
    const d = this.roomBlurDivisor;
    const w = W / d;
    const h = H / d;
    const room = gpu.target("room", w, h);
    const spare = gpu.target("roomSpare", w, h);
    gpu.into(room);
    // Unfiltered here: the colour filter comes with the laying, as for a layer drawn three times.
    gpu.run(gpu.cam, { ...this.camUniforms(gpu, pl, scene.mirror, d), useMatte: 1, size: [w, h] }, { ...gpu.camera().textures, matte: soft });
    this.blurTarget(gpu, room, spare, (10 * s) / d);
    gpu.into(gpu.picture, false, true);
    gpu.run(gpu.backLay, { ...filter, ...clip }, { blurred: blurred.tex, roomOnly: room.tex });
  }

  /**
   * The matte softened for the room-only layer (6 pixels) and for the person (1 pixel, 1.5 more
   * for a small matte, and up to 4 more with the smoothing; none on the old matte road), both
   * blurred together at the matte's own size (it is scaled up anyway).
   */
  private softMattes(gpu: Gpu, matte: Matte, matteTex: WebGLTexture, scene: Scene): { room: WebGLTexture; person: WebGLTexture } {
    const mw = matte.canvas.width;
    const mh = matte.canvas.height;
    if (mw <= 0 || mh <= 0) return { room: matteTex, person: matteTex };
    const blur = this.legacyMatte ? 0 : 1 + (mw < 400 ? 1.5 : 0) + (scene.autoSmooth / 100) * 4;
    const k = mw / W;
    const sigmas = { sigmaA: 6 * k, sigmaB: (Math.round(blur * 10) / 10) * k };
    const first = gpu.pair("matteFirst", mw, mh);
    gpu.run(gpu.pairBlur, { ...sigmas, dir: [1, 0] }, { srcA: matteTex, srcB: matteTex });
    const second = gpu.pair("matteSecond", mw, mh);
    gpu.run(gpu.pairBlur, { ...sigmas, dir: [0, 1] }, { srcA: first.a, srcB: first.b });
    return { room: second.a, person: blur > 0 ? second.b : matteTex };
  }

  private person(gpu: Gpu, pl: Placement, scene: Scene, matteTex: WebGLTexture, soft: WebGLTexture, filter: Filter, clip: Clip, twin: boolean): void {
    let repair: { spread: WebGLTexture; inner: WebGLTexture } | null = null;
    if (!this.legacyMatte && this.edgeOk && scene.edgeColor !== 0) {
      try {
        repair = this.edgeRepair(gpu, pl, matteTex);
      } catch {
        this.edgeOk = false;
      }
    }
    gpu.into(gpu.picture, false, true);
    const textures: Record<string, WebGLTexture> = { ...gpu.camera().textures, matte: soft };
    if (repair) Object.assign(textures, repair);
    const uniforms = { ...filter, useMatte: 1, useRepair: repair ? 1 : 0 };
    // The mirror effect's twin: the same person layer mirrored across the picture, under the teacher.
    if (twin) gpu.run(gpu.teacher, { ...this.camUniforms(gpu, pl, !scene.mirror), ...uniforms, ...this.clipOf(scene, pl, !scene.mirror) }, textures);
    gpu.run(gpu.teacher, { ...this.camUniforms(gpu, pl, scene.mirror), ...uniforms, ...clip }, textures);
  }

  /** The person's border painted with colours spread from its inside, at quarter size. */
  private edgeRepair(gpu: Gpu, pl: Placement, matteTex: WebGLTexture): { spread: WebGLTexture; inner: WebGLTexture } {
    const q = 4;
    const w = W / q;
    const h = H / q;
    const cam = gpu.camera();
    const first = gpu.pair("edgeFirst", w, h);
    gpu.run(gpu.interior, { ...this.camUniforms(gpu, pl, false, q), size: [w, h] }, { ...cam.textures, matte: matteTex });
    const spare = gpu.target("quarterSpare", w, h);
    const spread = gpu.target("edgeSpread", w, h);
    gpu.into(spare);
    gpu.run(gpu.blur, { dir: [1, 0], sigma: 2, useUnder: 0 }, { src: first.b });
    gpu.into(spread);
    gpu.run(gpu.blur, { dir: [0, 1], sigma: 2, useUnder: 1 }, { src: spare.tex, under: first.b });
    return { spread: spread.tex, inner: first.a };
  }

  private colourKey(gpu: Gpu, pl: Placement, scene: Scene, filter: Filter, clip: Clip, twin: boolean): void {
    const started = this.now();
    const kw = W / 2;
    const kh = H / 2;
    const key = gpu.target("key", kw, kh);
    gpu.into(key);
    gpu.run(gpu.cam, { ...this.camUniforms(gpu, pl, false, 2), useMatte: 0, size: [kw, kh] }, gpu.camera().textures);
    if (!this.keyBytes) this.keyBytes = new Uint8Array(kw * kh * 4);
    const px = this.keyBytes;
    gpu.readRgba(key, px);
    const alpha = keyPicture(px, kw, kh, scene);
    this.presence = presenceOf(alpha);
    // Premultiplied, as every texture here is.
    for (let p = 0, i = 0; p < alpha.length; p++, i += 4) {
      const a = alpha[p];
      if (a !== 255) {
        px[i] = Math.round((px[i] * a) / 255);
        px[i + 1] = Math.round((px[i + 1] * a) / 255);
        px[i + 2] = Math.round((px[i + 2] * a) / 255);
      }
      px[i + 3] = a;
    }
    const keyed = gpu.uploadBytes("keyed", kw, kh, "rgba", px);
    const inner = this.sharpKey ? gpu.uploadBytes("keyInner", kw, kh, "alpha", erode(alpha, kw, kh, 2)) : null;
    const teacher = (mirror: boolean, clip: Clip) => {
      this.lay(gpu, keyed, 0, 0, W, H, { ...filter, ...clip }, mirror);
      if (!inner) return;
      gpu.into(gpu.picture, false, true);
      gpu.run(gpu.teacher, { ...this.camUniforms(gpu, pl, mirror), ...filter, ...clip, useMatte: 1, useRepair: 0 }, { ...gpu.camera().textures, matte: inner });
    };
    // The mirror effect's twin first, mirrored across the picture, then the teacher over it.
    if (twin) teacher(!scene.mirror, this.clipOf(scene, pl, !scene.mirror));
    teacher(scene.mirror, clip);
    this.checkSharp(this.now() - started);
  }


  /** Sharp colours stay on only where the key is fast enough; measured once a page. */
  private checkSharp(ms: number): void {
    if (this.sharpChecked) return;
    this.keyPictures += 1;
    if (this.keyPictures <= SHARP_SKIP) return;
    this.keyTimes.push(ms);
    if (this.keyTimes.length < SHARP_COUNT) return;
    this.sharpChecked = true;
    const avg = this.keyTimes.reduce((a, b) => a + b, 0) / this.keyTimes.length;
    if (!this.sharpKey) return;
    if (avg > SHARP_LIMIT_MS) {
      this.sharpKey = false;
      this.keyNote = `green screen: sharp colors took ${avg.toFixed(1)} ms a picture, too slow here: the 640x360 picture is used`;
    } else {
      this.keyNote = `green screen: sharp colors (the key took ${avg.toFixed(1)} ms a picture)`;
    }
  }

  /** Takes the log note (once). */
  takeKeyNote(): string | null {
    const n = this.keyNote;
    this.keyNote = null;
    return n;
  }

  takeWornGaps(): WornGaps {
    const g = this.wornGaps;
    this.wornGaps = { noPicture: 0, noFace: 0, last: "" };
    return g;
  }

  private frameOf(prop: Prop, now: number, square: [number, number]): string {
    const anim = propAnimation(prop.src, this.options);
    if (!anim) return prop.src;
    let start = this.animStart.get(prop.src);
    if (start === undefined) {
      const all = anim.frames.map((f) => this.image(f, undefined, square) !== null).every(Boolean);
      if (!all) return anim.frames[0];
      start = now;
      this.animStart.set(prop.src, start);
    }
    return anim.frames[frameAt(anim, now - start)];
  }

  private prop(gpu: Gpu, prop: Prop, face: FaceRecord | null, now: number, cutOn: boolean): void {
    const faceWorn = isFaceWorn(prop);
    const square = propSquare(prop, faceWorn ? face : null);
    const src = this.frameOf(prop, now, square);
    const own = this.image(src, undefined, square);
    const address = own ? src : prop.src;
    const picture = own ?? (src !== prop.src ? this.image(prop.src, undefined, square) : null);
    if (!picture) {
      if (faceWorn) this.gap("picture not ready", prop, "noPicture");
      return;
    }
    if (faceWorn && !face) this.gap("no face yet", prop, "noFace");
    const mask = faceWorn && face ? (this.hooks.maskLayer?.(prop, picture, face, now) ?? null) : null;
    if (mask) {
      // Its mesh draws the whole picture at the mask's own size, past the prop's box.
      if (mask.side) this.pictures.shown(address, mask.side, mask.side);
      // Painted anew on every picture (the face moves), on one surface shared by all masks.
      this.layer(gpu, "mask", `${this.counters.pictures} ${prop.id}`, mask.x, mask.y, mask.w, mask.h, mask.paint);
      return;
    }
    const natural = this.pictureNatural(address, picture);
    const worn = (faceWorn && face) || ridesShoulders(prop, cutOn) ? (this.hooks.wornPlace?.(prop, face, this.shoulders, natural) ?? null) : null;
    const box = propBox(prop, natural, faceWorn ? face : null, worn);
    if (box.w <= 0 || box.h <= 0) return;
    this.pictures.shown(address, box.w, box.h);
    const cos = Math.cos(box.roll);
    const sin = Math.sin(box.roll);
    const f = box.flip ? -1 : 1;
    // Picture pixel to the prop picture's 0..1: undo the turn and flip about the prop's centre.
    const inv = [
      (f * cos) / box.w,
      -sin / box.h,
      0,
      (f * sin) / box.w,
      cos / box.h,
      0,
      (-f * (cos * box.x + sin * box.y)) / box.w + 0.5,
      (sin * box.x - cos * box.y) / box.h + 0.5,
      1,
    ];
    const r = Math.hypot(box.w, box.h) / 2 + 2;
    const x0 = Math.max(0, Math.floor(box.x - r));
    const y0 = Math.max(0, Math.floor(box.y - r));
    const x1 = Math.min(W, Math.ceil(box.x + r));
    const y1 = Math.min(H, Math.ceil(box.y + r));
    if (x1 <= x0 || y1 <= y0) return;
    const tex = this.stillTexture(gpu, address, picture);
    if (!tex) return;
    const gl = gpu.gl;
    gpu.into(gpu.picture, false, true);
    gl.enable(gl.SCISSOR_TEST);
    gl.scissor(x0, y0, x1 - x0, y1 - y0);
    gpu.run(gpu.tex, { inv, times: 1 }, { src: tex });
    gl.disable(gl.SCISSOR_TEST);
  }

  private gap(what: string, prop: Prop, count: "noPicture" | "noFace"): void {
    this.wornGaps[count] += 1;
    this.wornGaps.last = `${what}: ${fileName(prop.src)}`;
  }

  private banner(gpu: Gpu, scene: Scene): void {
    const b = scene.banner;
    const lines = bannerLines(b.text);
    // Only live time scrolls it: after a pause it goes on from where the class last saw it.
    const dt = this.lastLiveTime === null ? 0 : Math.max(0, this.pictures.clock.time("live") - this.lastLiveTime);
    if (!b.enabled || lines.length === 0) return;
    const bar = bannerBar(b);
    const still = b.mode === "static" || (b.mode === "pause" && !this.bannerScrolled);
    const one = lines.join("  •  ");
    if (!still) {
      const m = this.measure();
      m.font = bannerFont(b);
      const period = scrollPeriod(m.measureText(one).width);
      if (b.mode === "scroll") {
        this.bannerOffset += SCROLL_PX_PER_MS * dt;
        this.bannerScrolled = true;
      }
      this.bannerX = W - (this.bannerOffset % period);
      this.bannerPeriod = period;
    }
    const x = this.bannerX;
    const period = this.bannerPeriod;
    const key = JSON.stringify([b, still, still ? 0 : Math.round(x * 4) / 4]);
    this.layer(gpu, "banner", key, 0, bar.y, W, bar.height, (c) => {
      c.fillStyle = b.bgColor;
      c.fillRect(0, bar.y, W, bar.height);
      c.fillStyle = b.textColor;
      c.textBaseline = "middle";
      const mid = bar.y + bar.height / 2;
      if (still && lines.length === 2) {
        const e = twoLineSize(b.fontSize, (size) => {
          c.font = bannerFont(b, size);
          return Math.max(c.measureText(lines[0]).width, c.measureText(lines[1]).width);
        });
        if (e !== null) {
          c.font = bannerFont(b, e);
          c.textAlign = "center";
          c.fillText(lines[0], W / 2, mid - 0.56 * e);
          c.fillText(lines[1], W / 2, mid + 0.56 * e);
          return;
        }
      }
      c.font = bannerFont(b);
      if (still) {
        c.textAlign = "center";
        c.fillText(one, W / 2, mid);
        return;
      }
      c.textAlign = "left";
      c.fillText(one, x, mid);
      c.fillText(one, x + period, mid);
    });
  }

  /** A 2D context for measuring text only. */
  private measure(): Ctx {
    if (!this.measurer) this.measurer = this.make(1, 1).getContext("2d") as Ctx;
    return this.measurer;
  }

  private clock(gpu: Gpu, scene: Scene, wall: number): void {
    const clock = scene.clock;
    const t = clockText(clock, wall);
    if (!t) return;
    const m = this.measure();
    const font = `bold ${2 * clock.size}px system-ui, sans-serif`;
    m.font = font;
    const zero = m.measureText("0").width;
    const width = clockTextWidth(t.text, zero, (ch) => m.measureText(ch).width);
    const box = clockBox(clock, scene.banner, width);
    const red = t.done && clockFlashes(wall);
    const key = JSON.stringify([t.text, red, clock, box]);
    this.layer(gpu, "clock", key, box.x - 2, box.y - 2, box.w + 4, box.h + 4, (c) => {
      c.font = font;
      c.save();
      c.globalAlpha = 0.82;
      c.fillStyle = red ? "#dc2626" : clock.bgColor;
      c.beginPath();
      c.roundRect(box.x, box.y, box.w, box.h, box.radius);
      c.fill();
      c.restore();
      c.fillStyle = clock.color;
      c.textAlign = "left";
      c.textBaseline = "middle";
      let x = box.x + clock.size;
      for (const ch of t.text) {
        const cw = ch >= "0" && ch <= "9" ? zero : ch === ":" ? 0.42 * zero : ch === " " ? 0.5 * zero : c.measureText(ch).width;
        c.fillText(ch, x + (cw - c.measureText(ch).width) / 2, box.y + box.h / 2);
        x += cw;
      }
    });
  }


  // --- break screens ---

  /** One break picture: the still when its picture is there, else the pause card. */
  drawBreak(still: Still | null): boolean {
    const gpu = this.ready();
    gpu.collectPending();
    this.pictures.drawing("still");
    this.sweepPictures(gpu);
    this.counters.breaks += 1;
    const picture = still ? (still.kind === "image" ? this.image(still.src, undefined, STILL_BOX) : this.scene(still.id)) : null;
    if (still?.kind === "image" && picture) {
      // A still covers the whole picture.
      const [nw, nh] = this.pictureNatural(still.src, picture as Drawable);
      const k = nw && nh ? Math.max(W / nw, H / nh) : 0;
      if (k) this.pictures.shown(still.src, nw * k, nh * k);
    }
    let drew: boolean;
    try {
      drew = this.breakPicture(gpu, still, picture);
    } catch (e) {
      // The still cannot be drawn: the class gets the pause card, painted on a fresh surface.
      if (!picture) throw e;
      if (still?.kind === "image") this.pictures.fail(still.src, `it could not be drawn: ${messageOf(e)}`);
      drew = this.breakPicture(gpu, still, null);
    }
    gpu.present();
    return drew;
  }

  private breakPicture(gpu: Gpu, still: Still | null, picture: CanvasImageSource | null): boolean {
    const { s, c } = this.surface("break", W, H);
    const natural = still?.kind === "image" && picture ? this.pictureNatural(still.src, picture as Drawable) : undefined;
    const drew = paintBreak(c, still, picture, this.now(), natural);
    gpu.fill(gpu.picture, EMPTY_RGB);
    this.lay(gpu, this.uploadSurface(gpu, "break", "break", s), 0, 0, W, H);
    return drew;
  }

  /** Copies the picture to the on-screen preview. */
  copyTo(preview: HTMLCanvasElement | null): void {
    if (!preview) return;
    const p = preview.getContext("2d");
    if (!p) return;
    p.clearRect(0, 0, preview.width, preview.height);
    p.drawImage(this.canvas, 0, 0, preview.width, preview.height);
  }
}
