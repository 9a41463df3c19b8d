// Props on the picture: stamping library items, dropped files and tiles, clearing, and the
// teacher's stored sizes and mask offsets of worn pictures.

import { errorText, type Host } from "../host";
import type { SettingsStore } from "../settings";
import { stampItem, wornKind, type PropItem, type PropRules } from "../panels/stamp";
import { propRules } from "../face/rules";
import { faceOffsetMoved } from "../face/placement";
import { measurePicture, type Measure } from "../panels/measure";
import { MASK_DY_KEY, RECENT_KEY, pushRecent, readIds, readMaskDy, rememberMaskDy } from "../panels/props";
import { builtInItem } from "../catalogue/items";
import { check_dropped_files } from "../catalogue/drops";
import { AddStopped, type LibraryModel } from "../library/model";
import { library_address, library_path_of } from "../library/pictures";
import { isFaceWorn, type Prop, type Scene } from "../scene/record";
import { FACE_ZOOM_KEY, faceZoomUpdate, measuredPicture, readFaceZoom, startPlacement, type StageMode } from "../scene/stage_math";
import { own_entry } from "../plain";

export interface PropEditsDeps {
  host: Host;
  settings: Pick<SettingsStore, "get" | "set">;
  updateScene(change: (scene: Scene) => Scene): void;
  scene(): Scene;
  setStageMode(mode: StageMode): void;
}

export class PropEdits {
  constructor(private readonly deps: PropEditsDeps) {}

  /** Which added pictures are worn, where and how big, with the teacher's stored sizes and mask offsets. */
  propRules: PropRules = propRules(
    (src) => own_entry(readFaceZoom(this.deps.settings.get(FACE_ZOOM_KEY)), src) ?? 1,
    (src) => own_entry(readMaskDy(this.deps.settings.get(MASK_DY_KEY)), src) ?? 0,
  );
  measure: (src: string) => Promise<Measure | null> = measurePicture;

  /** Puts a library item on the picture (a tile click, a drop, the frame). */
  async stamp(item: PropItem, at?: { x: number; y: number }, fromTile = false): Promise<void> {
    const m = wornKind(item, this.propRules) ? null : await this.measure(measuredPicture(item.path, item.name));
    const sized = m ? startPlacement(m.natural, m.bounds, item.name) : { scale: 1, dx: 0, dy: 0 };
    const hint = "fx" in sized || "fy" in sized ? { x: sized.fx ?? 0.27, y: sized.fy ?? 0.52 } : null;
    this.deps.updateScene((s) => stampItem(s, item, this.propRules, Date.now(), sized, hint, at));
    this.deps.setStageMode("move");
    if (fromTile) this.deps.settings.set(RECENT_KEY, JSON.stringify(pushRecent(readIds(this.deps.settings.get(RECENT_KEY), 9), item.id)));
  }

  /** Takes every prop and distortion off the picture. */
  clearProps(): void {
    this.deps.updateScene((s) => (s.props.length || s.effects.length ? { ...s, props: [], effects: [] } : s));
  }

  /** Remembers the teacher's size for each face-worn picture. */
  rememberFaceZoom(props: Prop[]): void {
    const stored = readFaceZoom(this.deps.settings.get(FACE_ZOOM_KEY));
    const next = faceZoomUpdate(stored, props);
    if (next) this.deps.settings.set(FACE_ZOOM_KEY, JSON.stringify(next));
  }

  /** A face-worn prop moved on the stage: its new offset in face heights (masks move theirs by the same change). */
  movedWorn(id: string, faceOffsetY: number): void {
    if (!Number.isFinite(faceOffsetY)) return;
    this.deps.updateScene((s) => ({
      ...s,
      props: s.props.map((p) => {
        if (p.id !== id) return p;
        const moved = faceOffsetMoved(p, faceOffsetY, isFaceWorn(p) && this.propRules.isMaskPicture(p.src));
        if (moved.maskDy !== undefined) {
          // Masks keep where the teacher put them for the next time they go on.
          const stored = rememberMaskDy(readMaskDy(this.deps.settings.get(MASK_DY_KEY)), p.src, moved.maskDy);
          if (stored) this.deps.settings.set(MASK_DY_KEY, JSON.stringify(stored));
        }
        return { ...p, ...moved };
      }),
    }));
    // A library picture keeps the offset with its file, for the next time it goes on.
    const moved = this.deps.scene().props.find((p) => p.id === id);
    const path = moved && library_path_of(moved.src);
    if (path) this.library?.setTracking(path, faceOffsetY);
  }

  /** The page's library model: dropped files are stored through it and its items stamped. */
  library: LibraryModel | null = null;

  /** A library item by id: as the library lists it (own, pack and placed catalogue pictures), else the catalogue's. */
  itemById(id: string): PropItem | null {
    for (const f of this.library?.folders ?? []) for (const s of f.sections) for (const i of s.items) if (i.id === id) return i;
    return builtInItem(id);
  }

  /**
   * Files dropped on the stage: the usable pictures are added to the library's landing folder as
   * the library adds props (shrunk, stored as pictures) and go onto the picture, the i-th of n
   * stored ones at place(i, n). Answers the drop's message for the teacher.
   */
  async dropFiles(files: File[], place: (index: number, count: number) => { x: number; y: number }): Promise<string | null> {
    const verdict = check_dropped_files(files);
    if (verdict.accepted.length === 0) return verdict.message;
    const now = Date.now();
    // Put on the picture in the add's own turn: a rename of the landing folder asked meanwhile is
    // done after, so the props name the pictures where they are.
    const putOn = async (stored: string[]) => {
      const added: Prop[] = [];
      for (const [i, rel] of stored.entries()) {
        const src = library_address(rel);
        const m = await this.measure(src);
        const sized = m ? startPlacement(m.natural, m.bounds) : { scale: 1, dx: 0, dy: 0 };
        const at = place(i, stored.length);
        added.push({ id: `prop-${now}-${i}`, src, x: at.x + sized.dx, y: at.y + sized.dy, scale: sized.scale });
      }
      if (added.length) {
        this.deps.updateScene((s) => ({ ...s, props: [...s.props, ...added] }));
        this.deps.setStageMode("move");
      }
    };
    try {
      if (!this.library) throw new Error("the picture library is not open");
      await this.library.addProps(null, verdict.accepted, putOn);
    } catch (e) {
      // What was added and what was left out: by the drop rules, and by the library with its own
      // words for each file, or where the add stopped.
      if (e instanceof AddStopped) return e.words(verdict.rejected);
      return `Could not add the pictures: ${errorText(e)}`;
    }
    return verdict.message;
  }

  /** A prop tile dropped on the stage: stamps that item at the drop point (an unknown id does nothing). */
  async dropProp(id: string, point: { x: number; y: number }): Promise<string | null> {
    const item = this.itemById(id);
    if (item) await this.stamp(item, point);
    return null;
  }
}
