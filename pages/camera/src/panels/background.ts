// The background tool's options and rules: which backdrop is current, what a choice changes and
// how the edge sliders read.

import type { Backdrop, Scene } from "../scene/record";
import { address_file_name } from "../../../shared/content_address";

export interface BackdropOption {
  key: string;
  backdrop: Backdrop;
  name: string;
  thumb: { src: string } | { swatch: string };
  group: string;
  /** The pack's folder, for a pack's pictures. */
  pack?: string;
  /** The library path, for the teacher's own pictures. */
  mine?: string;
}

export const STARTERS: [string, string][] = [
  ["private-office", "Office"],
  ["classroom-2", "Classroom"],
  ["public-library", "Library"],
  ["living-room-1", "Living Room"],
  ["outer-space", "Outer Space"],
  ["under-the-sea", "Under the Sea"],
  ["den-1", "Study"],
  ["classroom-1", "Bright Classroom"],
  ["great-wall", "Great Wall"],
  ["living-room-2", "Sunny Living Room"],
  ["office-bright", "Teacher Office"],
  ["den-2", "Reading Room"],
];

export const YOUR_PICTURES = "Your pictures";

export function optionKey(b: Backdrop): string {
  if (b.kind === "blur") return "blur";
  if (b.kind === "scene") return `scene:${b.id}`;
  return `picture:${b.src}`;
}

const BLUR: BackdropOption = {
  key: "blur",
  backdrop: { kind: "blur" },
  name: "Blur my room",
  thumb: { swatch: "radial-gradient(#94a3b8,#475569)" },
  group: "Basics",
};
const WHITEBOARD: BackdropOption = {
  key: "scene:whiteboard",
  backdrop: { kind: "scene", id: "whiteboard" },
  name: "Whiteboard",
  thumb: { swatch: "linear-gradient(#f7f8f5 85%,#b8bec6 85%)" },
  group: "Basics",
};

/** A file name without its folder and extension, decoded when it can be (a bad escape stays as typed). */
export function fileStem(src: string): string {
  const file = address_file_name(src);
  const dot = file.lastIndexOf(".");
  return dot >= 0 ? file.slice(0, dot) : file;
}

export interface PackPictures {
  dir: string;
  name: string;
  items: { name: string; src: string; thumb?: string }[];
}
export interface OwnPicture {
  name: string;
  src: string;
  rel: string;
}

/** Every option in its order: basics, starters, packs, then the teacher's own. */
export function backdropOptions(
  contentPath: (path: string) => string,
  packs: PackPictures[] = [],
  own: OwnPicture[] = [],
): BackdropOption[] {
  const list = [BLUR, WHITEBOARD];
  for (const [id, name] of STARTERS) {
    // The compositor finds content pictures itself; the scene keeps the plain address.
    const src = `/backgrounds/starter-pack/${id}.jpg`;
    list.push({
      key: `picture:${src}`,
      backdrop: { kind: "picture", src },
      name,
      thumb: { src: contentPath(`/backgrounds/starter-pack/thumbs/${id}.jpg`) },
      group: "Starter Pack",
    });
  }
  for (const p of packs) {
    for (const it of p.items) {
      list.push({ key: `picture:${it.src}`, backdrop: { kind: "picture", src: it.src }, name: it.name, thumb: { src: it.thumb ?? it.src }, group: p.name, pack: p.dir });
    }
  }
  for (const o of own) {
    list.push({ key: `picture:${o.src}`, backdrop: { kind: "picture", src: o.src }, name: o.name, thumb: { src: o.src }, group: YOUR_PICTURES, mine: o.rel });
  }
  return list;
}

/** The option of the scene's backdrop; a backdrop in no list becomes one of the teacher's pictures. */
export function currentOption(options: BackdropOption[], b: Backdrop): { option: BackdropOption; extra: boolean } {
  const key = optionKey(b);
  const found = options.find((o) => o.key === key);
  if (found) return { option: found, extra: false };
  if (b.kind === "blur") return { option: BLUR, extra: true };
  if (b.kind === "scene") return { option: { ...WHITEBOARD, key, backdrop: b, name: b.id }, extra: true };
  return {
    option: { key, backdrop: b, name: fileStem(b.src) || "Your picture", thumb: { src: b.src }, group: YOUR_PICTURES },
    extra: true,
  };
}

/** Groups in order of first appearance, "Your pictures" always there and last. */
export function groupsOf(options: BackdropOption[]): { name: string; options: BackdropOption[] }[] {
  const groups = new Map<string, BackdropOption[]>();
  for (const o of options) {
    if (o.group === YOUR_PICTURES) continue;
    groups.set(o.group, [...(groups.get(o.group) ?? []), o]);
  }
  groups.set(YOUR_PICTURES, options.filter((o) => o.group === YOUR_PICTURES));
  return [...groups].map(([name, options]) => ({ name, options }));
}

/** Choosing a backdrop switches the room removal on when it was off; a green screen stays. */
export function chooseBackdrop(scene: Scene, backdrop: Backdrop): Scene {
  return { ...scene, backdrop, remove: scene.remove === "off" ? "auto" : scene.remove };
}

export function edgeText(v: number): string {
  if (v === 0) return "Normal";
  return v < 0 ? `Tighter ${-v}` : `Looser ${v}`;
}

export const EDGE_START = { autoSmooth: 40, autoEdge: -1, autoHair: 0 } as const;
export const edgesAtStart = (s: Scene) =>
  s.autoSmooth === EDGE_START.autoSmooth && s.autoEdge === EDGE_START.autoEdge && s.autoHair === EDGE_START.autoHair;

