// Where a stamped prop lands and how big it is. The classification of pictures (worn on the
// face, the back or a shoulder) comes from the prop rules of the picture pipeline.

import { isFaceWorn, type Prop, type Scene } from "../scene/record";
import { address_file_name } from "../../../shared/content_address";

export interface PropItem {
  id: string;
  name: string;
  path: string;
  category?: string;
  faceTrack?: boolean;
  faceOffsetY?: number;
  faceScale?: number;
}

export interface PropRules {
  isFaceProp(src: string, item: { name: string; category?: string }): boolean;
  faceOffsetOf(src: string, item: { name: string; category?: string }): number;
  faceFitOf(src: string, item: { name: string; category?: string }): number | null;
  isEmoji(src: string): boolean;
  isMaskPicture(src: string): boolean;
  faceZoomOf(src: string): number;
  isBackProp(src: string): boolean;
  shoulderSideOf(text: string): "left" | "right" | null;
  shoulderScaleOf(src: string): number;
  maskDyOf(src: string): number;
}

/** Size and offset from the picture's measure (scale 1 and no offset when unmeasured). */
export interface Sized {
  scale: number;
  dx: number;
  dy: number;
}

const decodedName = address_file_name;

/** How a stamped item is worn: on the face, the back, a shoulder, or not at all (a free prop). */
export function wornKind(item: PropItem, rules: PropRules): "face" | "back" | "left" | "right" | null {
  if (item.faceTrack ?? rules.isFaceProp(item.path, item)) return "face";
  if (rules.isBackProp(item.path)) return "back";
  return rules.shoulderSideOf(`${item.name} ${decodedName(item.path)}`);
}

/**
 * The scene after stamping an item. Worn props (face, back, shoulder) come off when the same
 * picture is already worn; every other prop is added again on every click.
 */
export function stampItem(
  scene: Scene,
  item: PropItem,
  rules: PropRules,
  now: number,
  sized: Sized,
  hint: { x: number; y: number } | null,
  at?: { x: number; y: number },
): Scene {
  const src = item.path;
  const id = `prop-${now}`;
  const kind = wornKind(item, rules);
  if (kind === "face") {
    const worn = scene.props.find((p) => isFaceWorn(p) && p.src === src);
    if (worn) return { ...scene, props: scene.props.filter((p) => p !== worn) };
    const fit = rules.isEmoji(src) ? 2.6 : (item.faceScale ?? rules.faceFitOf(src, item) ?? 1.4);
    const prop: Prop = {
      id,
      src,
      x: 640,
      y: 252,
      faceTrack: true,
      faceOffsetY: item.faceOffsetY ?? rules.faceOffsetOf(src, item),
      fit,
      scale: fit * rules.faceZoomOf(src),
    };
    const dy = rules.isMaskPicture(src) ? rules.maskDyOf(src) : 0;
    if (dy !== 0) prop.maskDy = dy;
    return { ...scene, props: [...scene.props, prop] };
  }
  if (kind === "back") {
    const worn = scene.props.find((p) => p.shoulder === "back" && p.src === src);
    if (worn) return { ...scene, props: scene.props.filter((p) => p !== worn) };
    return { ...scene, props: [...scene.props, { id, src, x: 640, y: 360, scale: rules.shoulderScaleOf(src), shoulder: "back" }] };
  }
  if (kind === "left" || kind === "right") {
    const side = kind;
    const worn = scene.props.find((p) => p.shoulder === side && p.src === src);
    if (worn) return { ...scene, props: scene.props.filter((p) => p !== worn) };
    const x = (side === "right") !== scene.mirror ? 1280 * 0.3 : 1280 * 0.7;
    return { ...scene, props: [...scene.props, { id, src, x, y: 518.4, scale: rules.shoulderScaleOf(src), shoulder: side }] };
  }
  const x = (at?.x ?? 1280 * (hint?.x ?? 0.27)) + sized.dx;
  const y = (at?.y ?? 720 * (hint?.y ?? 0.52)) + sized.dy;
  return { ...scene, props: [...scene.props, { id, src, x, y, scale: sized.scale }] };
}

/** Until the pipeline's prop rules are wired: nothing is worn, every prop is placed. */
export const PLAIN_RULES: PropRules = {
  isFaceProp: () => false,
  faceOffsetOf: () => 0,
  faceFitOf: () => null,
  isEmoji: () => false,
  isMaskPicture: () => false,
  faceZoomOf: () => 1,
  isBackProp: () => false,
  shoulderSideOf: () => null,
  shoulderScaleOf: () => 1,
  maskDyOf: () => 0,
};
