// Masks as the compositor draws them: which description a worn prop has (built in, or a face
// filter's record fetched once per address), its variant pictures, and the layer that paints the
// mesh and the dragon's smoke over the face.

import type { Prop } from "../scene/record";
import type { Drawable, MaskLayer } from "../pipeline/layers";
import { builtInMask, builtInMaskName, builtInVariants, drawMeshTriangles, faceFilterParts, placedSide, placeMesh, placeNostrils, readFaceFilter, type FilterInfo, type MaskInfo, type MaskPictures } from "./mask";
import type { FacePoints, Xy } from "./records";
import { Smoke, SMOKE_PICTURES } from "./smoke";
import { decode } from "../plain";
import { LatestAsks } from "../latest";

type Picture = Drawable & { naturalWidth?: number; width?: number };

export interface MaskDeps {
  /** The compositor's picture cache: the loaded picture or null (the first ask starts loading). */
  image(src: string): Picture | null;
  /** Lets the cached pictures of these addresses go (their files changed). */
  release?(match: (src: string) => boolean): void;
  /** A face filter's JSON record; rejects when it is missing or unreadable. */
  fetchJson(url: string): Promise<unknown>;
  random?: () => number;
}

/** The face as masks need it. */
export interface MaskFace {
  pts?: FacePoints;
  h: number;
  roll: number;
  shut?: [boolean, boolean];
  smile?: number;
  mouthOpen?: number;
}

/** A mask's pictures besides the prop's own: the open one a face filter saved, and its variants. */
type Addresses = { open: string | null; closed: string | null; smiling: string | null; mouthOpen: string | null };

type Found = { info: MaskInfo; addresses: Addresses; face: boolean } | "loading" | null;

export class Masks {
  private readonly filters = new Map<string, FilterInfo | "loading" | "none">();
  /** The record reads in flight: a read started before a save never wins over one started after. */
  private readonly reads = new LatestAsks();
  private readonly smoke = new Map<string, Smoke>();

  constructor(private readonly deps: MaskDeps) {}

  /** The prop's mask description: built in, a face filter (null while its record loads), or none. */
  find(prop: Prop): Found {
    const name = builtInMaskName(prop.src);
    if (name !== null) {
      const info = builtInMask(name);
      const variants = builtInVariants(name);
      return { info, face: false, addresses: { open: null, closed: variants.closed, smiling: variants.smiling, mouthOpen: null } };
    }
    const parts = faceFilterParts(prop.src);
    if (!parts) return null;
    const key = prop.src.split(/[?#]/)[0];
    const got = this.filters.get(key);
    if (got === undefined) {
      this.filters.set(key, "loading");
      const newest = this.reads.ask(key);
      const answer = (got: FilterInfo | "none") => {
        if (!newest()) return;
        this.reads.end(key);
        this.filters.set(key, got);
      };
      this.deps.fetchJson(parts.json).then(
        (json) => answer(readFaceFilter(json) ?? "none"),
        () => answer("none"),
      );
      return "loading";
    }
    if (got === "loading") return "loading";
    if (got === "none") return null;
    const f = got;
    return {
      info: f,
      face: true,
      addresses: {
        open: f.saved ? `${key}?v=${encodeURIComponent(f.saved)}` : null,
        closed: f.closed ? parts.variant("closed", f.saved) : null,
        smiling: f.smiling ? parts.variant("smiling", f.saved) : null,
        mouthOpen: f.mouthOpen ? parts.variant("mouth open", f.saved) : null,
      },
    };
  }

  /** The mask's pictures, the prop's own standing in for an open one not there yet. */
  private picturesOf(a: Addresses, open: Picture): MaskPictures {
    const image = (src: string | null) => (src ? this.deps.image(src) : null);
    return { open: image(a.open) ?? open, closed: image(a.closed), smiling: image(a.smiling), mouthOpen: image(a.mouthOpen) };
  }

  /**
   * Every picture a prop's mask draws besides the prop's own: its variants and, for a mask that
   * breathes smoke, the smoke's. None while a face filter's record loads (asking starts it).
   */
  pictures(prop: Prop): string[] {
    const found = this.find(prop);
    if (!found || found === "loading") return [];
    const { open, closed, smiling, mouthOpen } = found.addresses;
    const own = [open, closed, smiling, mouthOpen].filter((a): a is string => a !== null);
    return found.info.nostrils ? [...own, ...SMOKE_PICTURES] : own;
  }

  /** Drops a face filter's record and pictures (the Studio saved it again), given its library path. */
  forget(rel: string): void {
    const tail = `/${rel.replace(/^\/+/, "")}`;
    const stale = new Set<string>();
    for (const key of [...this.filters.keys()]) {
      const decoded = decode(key);
      if (!decoded.endsWith(tail) && !key.endsWith(tail)) continue;
      this.filters.delete(key);
      this.reads.end(key);
      // Its pictures of every save (each `?v=` address) are decoded again from the new files.
      const parts = faceFilterParts(key);
      stale.add(key);
      if (parts) for (const kind of ["closed", "smiling", "mouth open"] as const) stale.add(parts.variant(kind, ""));
    }
    if (stale.size > 0) this.deps.release?.((src) => stale.has(src.split(/[?#]/)[0]));
  }

  /** The compositor's mask layer for a worn prop, or none to draw it as an ordinary worn prop. */
  layer(prop: Prop, picture: Picture, face: MaskFace, now: number): MaskLayer | null {
    if (!face.pts) return null;
    const found = this.find(prop);
    if (found === null) return null;
    // While a face filter's record loads, nothing is drawn.
    if (found === "loading") return { x: 0, y: 0, w: 1, h: 1, paint: () => {} };
    const { info } = found;
    const pictures = this.picturesOf(found.addresses, picture);
    const smile = face.smile ?? 0;
    const teacherScale = prop.fit ? prop.scale / prop.fit : 1;
    const target = placeMesh(info, { pts: face.pts, h: face.h, roll: face.roll }, smile, !!pictures.smiling, teacherScale, prop.maskDy ?? 0);
    if (!target) return null;
    const puffs = this.puffs(prop, info, face as Required<Pick<MaskFace, "pts">> & MaskFace, now);
    let [x0, y0, x1, y1] = [Infinity, Infinity, -Infinity, -Infinity];
    const take = (x: number, y: number, r = 0) => {
      x0 = Math.min(x0, x - r);
      y0 = Math.min(y0, y - r);
      x1 = Math.max(x1, x + r);
      y1 = Math.max(y1, y + r);
    };
    for (const [x, y] of target) take(x, y, 1);
    for (const p of puffs) take(p.x, p.y, p.size / 2);
    x0 = Math.max(0, Math.floor(x0));
    y0 = Math.max(0, Math.floor(y0));
    x1 = Math.min(1280, Math.ceil(x1));
    y1 = Math.min(720, Math.ceil(y1));
    if (!(x1 > x0 && y1 > y0)) return null;
    return {
      x: x0,
      y: y0,
      w: x1 - x0,
      h: y1 - y0,
      side: placedSide(target),
      paint: (c) => {
        drawMeshTriangles(c, info, target, pictures, face.shut ?? [false, false], smile, found.face ? (face.mouthOpen ?? 0) : 0);
        for (const p of puffs) {
          const smoke = this.deps.image(SMOKE_PICTURES[p.picture]);
          if (!smoke || p.alpha <= 0) continue;
          c.globalAlpha = p.alpha;
          c.drawImage(smoke, p.x - p.size / 2, p.y - p.size / 2, p.size, p.size);
        }
        c.globalAlpha = 1;
      },
    };
  }

  private puffs(prop: Prop, info: MaskInfo, face: MaskFace & { pts: FacePoints }, now: number) {
    if (!info.nostrils) return [];
    let smoke = this.smoke.get(prop.id);
    if (!smoke) {
      smoke = new Smoke(this.deps.random);
      this.smoke.set(prop.id, smoke);
    }
    const eyes = (a: Xy, b: Xy) => Math.hypot(b[0] - a[0], b[1] - a[1]);
    const u = (info.size * eyes(face.pts.leftEye, face.pts.rightEye)) / eyes(info.points.leftEye, info.points.rightEye);
    return smoke.update(now, placeNostrils(info, face), u);
  }
}
