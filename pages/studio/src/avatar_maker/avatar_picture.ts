// A saved project's pieces with their pictures loaded, and a saved character avatar drawn as one
// picture: its pieces without the dummy on a transparent picture at the test dummy frame, so
// that the stretch mode lines it up by its size alone.

import { TRIGGERS, type Activation } from "../face_engine/face_engine";
import { loadImage } from "../face_engine/face_bridge";
import { piecesFrom } from "./mask_editor";
import { readProject, type Project } from "./mask_project";
import { DUMMY_FRAME, renderScene, type Piece } from "./scene";
import { uid } from "../shell/util";
import type { Library, LibItem } from "../library/library";

/** Every reaction at rest; the "all the time" ones at their start, as the saved preview shows them. */
function resting(): Activation {
  const act = {} as Activation;
  for (const t of TRIGGERS) act[t] = { a: t === "idle" ? 1 : 0, ph: 0 };
  return act;
}

/** A read project's pieces with new ids, once every picture in it (swap pictures too) has loaded. */
export async function loadPieces(project: Project): Promise<Piece[]> {
  const pictures = new Map<string, { img: CanvasImageSource; aspect: number }>();
  for (const q of project.pieces) {
    for (const src of [q.image, ...q.behaviors.map((b) => b.alt?.image ?? null)]) {
      if (!src || pictures.has(src)) continue;
      const img = await loadImage(src);
      pictures.set(src, { img, aspect: img.width / (img.height || 1) });
    }
  }
  return piecesFrom(project.pieces, pictures, () => uid());
}

/** A saved mask project of the library; throws naming the file when it is not one that can be read. */
export async function readSavedProject(library: Library, item: LibItem): Promise<Project> {
  const fileName = (item.path ?? "").split("/").pop() ?? "";
  let raw: unknown;
  try {
    raw = JSON.parse(await (await library.store.read(item.path ?? "")).text());
  } catch {
    throw new Error(`“${fileName}” is not a face filter file`);
  }
  const r = readProject(raw, fileName);
  if (!r.ok) throw new Error(`“${fileName}”: ${r.reason}`);
  return r.project;
}

/** The 1024 × 1280 picture of an avatar project read from the library; throws with the reason it cannot. */
export async function avatarPicture(raw: unknown, fileName: string): Promise<HTMLCanvasElement> {
  const read = readProject(raw, fileName);
  if (!read.ok) throw new Error(read.reason);
  if (read.project.mode === "stretch") throw new Error("it is a stretch face filter, not an avatar");
  const pieces = await loadPieces(read.project);
  const c = document.createElement("canvas");
  c.width = 1024;
  c.height = 1280;
  const g = c.getContext("2d", { willReadFrequently: true })!;
  renderScene(g, { ...DUMMY_FRAME, pieces, act: resting(), anchors: null, skin: read.project.skin, dummy: false, blank: true });
  return c;
}
