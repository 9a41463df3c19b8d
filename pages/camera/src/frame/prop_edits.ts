// Props on the picture: stamping library items, dropped files and tiles, clearing, and the
// teacher's stored sizes and mask offsets of worn pictures.

import { errorText, type Host } from "../host";
import type { SettingsStore } from "../settings";
import { stampItem, type PropItem, type PropRules } from "../panels/stamp";
import { propRules } from "../face/rules";
import { measurePicture, type Measure } from "../panels/measure";
import { MASK_DY_KEY, RECENT_KEY, pushRecent, readIds, readMaskDy, rememberMaskDy } from "../panels/props";
import { builtInItem, LANDING_FOLDER } from "../catalogue/items";
import { check_dropped_files } from "../catalogue/drops";
import type { Prop, Scene } from "../scene/record";
import { FACE_ZOOM_KEY, faceZoomUpdate, readFaceZoom, startPlacement, type StageMode } from "../scene/stage_math";

export interface PropEditsDeps {
  host: Host;
  settings: Pick<SettingsStore, "get" | "set">;
  updateScene(change: (scene: Scene) => Scene): void;
  setStageMode(mode: StageMode): void;
}

export class PropEdits {
  constructor(private readonly deps: PropEditsDeps) {}

  /** Which added pictures are worn, where and how big, with the teacher's stored sizes and mask offsets. */
  propRules: PropRules = propRules(
    (src) => readFaceZoom(this.deps.settings.get(FACE_ZOOM_KEY))[src] ?? 1,
    (src) => readMaskDy(this.deps.settings.get(MASK_DY_KEY))[src] ?? 0,
  );
  measure: (src: string) => Promise<Measure | null> = measurePicture;

  /** Puts a library item on the picture (a tile click, a drop, the frame). */
  async stamp(item: PropItem, at?: { x: number; y: number }, fromTile = false): Promise<void> {
    const worn = this.propRules.isFaceProp(item.path, item) || item.faceTrack === true;
    const m = worn ? null : await this.measure(item.path);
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
        if (p.maskDy === undefined && !(p.faceTrack && this.propRules.isMaskPicture(p.src))) return { ...p, faceOffsetY };
        const maskDy = Math.max(-1, Math.min(1, (p.maskDy ?? 0) + faceOffsetY - (p.faceOffsetY ?? 0)));
        // Masks keep where the teacher put them for the next time they go on.
        const stored = rememberMaskDy(readMaskDy(this.deps.settings.get(MASK_DY_KEY)), p.src, maskDy);
        if (stored) this.deps.settings.set(MASK_DY_KEY, JSON.stringify(stored));
        return { ...p, faceOffsetY, maskDy };
      }),
    }));
  }

  /** The teacher's own props by id, as the props panel last listed them. */
  ownItems = new Map<string, PropItem>();

  /** A library item by id: the built-in catalogue's, then the teacher's own. */
  itemById(id: string): PropItem | null {
    return builtInItem(id) ?? this.ownItems.get(id) ?? null;
  }

  /**
   * Files dropped on the stage: the usable pictures go into the library's landing folder and onto the
   * picture, the i-th of n kept ones at place(i, n). Answers the drop's message for the teacher.
   */
  async dropFiles(files: File[], place: (index: number, count: number) => { x: number; y: number }): Promise<string | null> {
    const verdict = check_dropped_files(files);
    const { host } = this.deps;
    const now = Date.now();
    const added: Prop[] = [];
    let failure: string | null = null;
    for (const [i, file] of verdict.accepted.entries()) {
      try {
        const rel = host.invokeRaw
          ? await host.invokeRaw<string>("library_save", file, { "x-folder": LANDING_FOLDER, "x-name": file.name })
          : await host.invoke<string>("library_save", { folder: LANDING_FOLDER, name: file.name });
        const src = host.schemeUrl("qvfile", `/${String(rel).split("/").map(encodeURIComponent).join("/")}`);
        const m = await this.measure(src);
        const sized = m ? startPlacement(m.natural, m.bounds) : { scale: 1, dx: 0, dy: 0 };
        const at = place(i, verdict.accepted.length);
        added.push({ id: `prop-${now}-${i}`, src, x: at.x + sized.dx, y: at.y + sized.dy, scale: sized.scale });
      } catch (e) {
        failure = `Could not add “${file.name}”: ${errorText(e)}`;
      }
    }
    if (added.length) {
      this.deps.updateScene((s) => ({ ...s, props: [...s.props, ...added] }));
      this.deps.setStageMode("move");
    }
    return failure ?? verdict.message;
  }

  /** A prop tile dropped on the stage: stamps that item at the drop point (an unknown id does nothing). */
  async dropProp(id: string, point: { x: number; y: number }): Promise<string | null> {
    const item = this.itemById(id);
    if (item) await this.stamp(item, point);
    return null;
  }
}
