// What the compositor draws besides the webcam picture and what other parts fill in: the layer
// hooks (face placement, masks, look better, effects, rewards) and where a prop is drawn.

import type { Gpu } from "./gpu";
import { isFaceWorn, type Prop, type Scene } from "../scene/record";
import type { FaceRecord, ShoulderRecord } from "../face/records";
import { H, propAnimation, W } from "./compose_math";
import { messageOf } from "./picture_decode";

type Ctx = OffscreenCanvasRenderingContext2D;

/** Any picture the compositor can draw, with its size. */
export type Drawable = CanvasImageSource & { displayWidth?: number; displayHeight?: number; width?: number; height?: number };

/** The person matte: its alpha channel is the person, in picture space. */
export interface Matte {
  canvas: CanvasImageSource & { width: number; height: number };
}

/** Where a worn prop sits: centre, square size, turn and flip. */
export interface WornPlace {
  x: number;
  y: number;
  size: number;
  roll: number;
  flip: boolean;
}

/** Layers filled by the face tracking, masks, look better, effects and rewards. */
export interface LayerHooks {
  wornPlace?(prop: Prop, face: FaceRecord | null, shoulders: ShoulderRecord | null, natural: [number, number]): WornPlace | null;
  /**
   * A mask or face filter over the face: the picture area it covers and how to paint it (in
   * picture coordinates); none when the prop is drawn as an ordinary worn prop.
   */
  maskLayer?(prop: Prop, picture: Drawable, face: FaceRecord, now: number): MaskLayer | null;
  /** The pictures a prop's mask draws besides the prop's own (its variants, the smoke). */
  maskPictures?(prop: Prop): string[];
  /** Look better over the face, on the picture in the graphics context; answers a note for the log, or null. */
  lookBetter?(gpu: Gpu, face: FaceRecord | null, amount: number): string | null;
  /** Keeps the effect layer to the scene's list on every picture (effects that left forget their state). */
  keepEffects?(effects: string[]): void;
  /** Effects that change the composed picture itself (black and white, the underwater wobble). */
  pictureEffects?(gpu: Gpu, effects: string[], now: number): void;
  /** Effects drawn over the picture: all, or those before or after black and white. */
  effects?(ctx: Ctx, effects: string[], now: number, face: FaceRecord | null, frame: Drawable | null, part?: "all" | "under" | "over"): void;
  /** The pictures these effects draw. */
  effectPictures?(effects: string[]): string[];
  reward?(ctx: Ctx, scene: Scene, now: number, face: FaceRecord | null): void;
}

/**
 * Every picture a scene's live drawing asks for: the backdrop, each prop with its animation
 * frames and its mask's pictures, and the effects' pictures.
 */
export function scenePictures(scene: Scene, hooks: Pick<LayerHooks, "maskPictures" | "effectPictures">, moving: Parameters<typeof propAnimation>[1] = {}): string[] {
  const out: string[] = [];
  if (scene.backdrop.kind === "picture" && scene.backdrop.src) out.push(scene.backdrop.src);
  for (const p of scene.props) {
    if (!p.src) continue;
    out.push(p.src, ...(propAnimation(p.src, moving)?.frames ?? []));
    if (isFaceWorn(p) && hooks.maskPictures) out.push(...hooks.maskPictures(p));
  }
  if (scene.effects.length && hooks.effectPictures) out.push(...hooks.effectPictures(scene.effects));
  return [...new Set(out)];
}

export interface MaskLayer {
  x: number;
  y: number;
  w: number;
  h: number;
  /** The side the mask's whole picture is drawn at (it may reach past the picture). */
  side?: number;
  paint(c: Ctx): void;
}

export type Still = { kind: "image"; src: string; caption: boolean } | { kind: "scene"; id: string; caption: boolean };

export interface WornGaps {
  noPicture: number;
  noFace: number;
  last: string;
}

/**
 * Draws the layers of one picture: a layer that fails costs that layer only, never the picture,
 * and is told once for each layer and reason.
 */
export class LayerGuard {
  private readonly told = new Set<string>();

  constructor(
    private readonly log: (text: string) => void,
    /** Puts shared drawing state back after a layer stopped half-way. */
    private readonly reset: () => void = () => {},
  ) {}

  /** Whether the layer was drawn. */
  run(name: string, draw: () => void): boolean {
    try {
      draw();
      return true;
    } catch (e) {
      this.reset();
      const text = `picture layer not drawn (${name}): ${messageOf(e)}`;
      if (!this.told.has(text)) {
        this.told.add(text);
        this.log(text);
      }
      return false;
    }
  }
}

export const isShoulder = (p: Prop) => p.shoulder === "left" || p.shoulder === "right" || p.shoulder === "back";

/** Whether a shoulder prop follows the shoulders now: a "back" one only with a cut-out, else it stays where it was put. */
export const ridesShoulders = (p: Prop, cutOn: boolean) => isShoulder(p) && (cutOn || p.shoulder !== "back");

/** The mirror effect without a cut-out copies the face's half: the left one unless the face is right of the middle. */
export function mirrorFromLeft(face: Pick<FaceRecord, "x"> | null): boolean {
  return !face || face.x <= W / 2;
}

/** Where a prop is drawn: centre, fitted picture size and its square (also the stage's hit box). */
export function propBox(
  prop: Prop,
  natural: [number, number],
  face: Pick<FaceRecord, "w"> | null,
  worn: WornPlace | null,
): { x: number; y: number; w: number; h: number; size: number; roll: number; flip: boolean } {
  let size: number;
  if (worn) size = worn.size;
  else if (isFaceWorn(prop) && face) size = face.w * prop.scale;
  else if (isFaceWorn(prop) || isShoulder(prop)) size = 280 * prop.scale;
  else size = 144 * prop.scale;
  const [nw, nh] = natural;
  const k = nw > 0 && nh > 0 ? size / Math.max(nw, nh) : 0;
  const x = worn ? worn.x : prop.x;
  const y = worn ? worn.y : prop.y;
  return { x, y, w: nw * k, h: nh * k, size, roll: worn?.roll ?? 0, flip: worn?.flip ?? false };
}

// The boxes a picture is first decoded for, before its proportions are known: decoded again
// larger only when shown larger (see `Pictures.shown`).

/** A still covers the whole picture. */
export const STILL_BOX: [number, number] = [W, H];

/** A prop's picture is fitted into a square of this side. */
export function propSquare(prop: Prop, face: Pick<FaceRecord, "w"> | null): [number, number] {
  const side = propBox(prop, [1, 1], face, null).size;
  return [side, side];
}

/** A backdrop covers the picture zoomed: a square of its width holds a landscape picture's cover. */
export function backdropBox(scene: Pick<Scene, "bgZoom">): [number, number] {
  return [W * scene.bgZoom, W * scene.bgZoom];
}

/**
 * The boxes the scene's backdrop picture and props (each frame of a moving one) are expected to be
 * shown in, the largest for a picture used twice.
 */
export function sceneBoxes(scene: Pick<Scene, "props" | "backdrop" | "bgZoom">, moving: Parameters<typeof propAnimation>[1] = {}): Map<string, [number, number]> {
  const boxes = new Map<string, [number, number]>();
  const grow = (src: string, box: [number, number]) => {
    const had = boxes.get(src);
    boxes.set(src, had ? [Math.max(had[0], box[0]), Math.max(had[1], box[1])] : box);
  };
  for (const prop of scene.props) {
    if (!prop.src) continue;
    const square = propSquare(prop, null);
    for (const src of [prop.src, ...(propAnimation(prop.src, moving)?.frames ?? [])]) grow(src, square);
  }
  if (scene.backdrop.kind === "picture" && scene.backdrop.src) grow(scene.backdrop.src, backdropBox(scene));
  return boxes;
}
