// The pictures the compositor draws (backdrops, props, stills, masks, effects): decoded once from
// safe addresses only, with a preview standing in for a props or backgrounds picture that failed.

import type { PageEnv } from "../env";
import { picture_address } from "../content/addresses";
import { H, W, scenePlacement, type Placement } from "./compose_math";
import type { Drawable } from "./layers";
import { LARGE_PIXELS, messageOf, MissingPicture, PictureFailure, type DecodedPicture } from "./picture_decode";
import { address_file_name } from "../../../shared/content_address";
import { is_library_address } from "../../../shared/library_address";
import { LatestAsks } from "../latest";
import { UseClock, type Use } from "./use_clock";

type Ctx = OffscreenCanvasRenderingContext2D;
type Surface = OffscreenCanvas;

/** A stood-in picture that failed is tried again after this long of drawing, live or still. */
const RETRY_MS = 5000;
/**
 * A bitmap not asked for in this long is closed (it decodes again on the next ask), unless a
 * current scene refers to it: a live picture's time is the live scene's drawing, a still's any
 * drawing. Looked for this often.
 */
export const UNUSED_MS = 60_000;
const SWEEP_MS = 10_000;
/** A drawing asked for with no box is first drawn for this one, before the stage has shown it. */
export const FIRST_BOX: [number, number] = [512, 512];
/** A picture shown larger is decoded again at least this much larger: not again on every frame of a resize. */
const REDRAW_GROWTH = 1.25;
/** Shown this little larger than its box, a picture is not decoded again: rounding of its proportions. */
const REDRAW_SLACK = 1.02;
/**
 * A picture above a large decode's pixels grows straight to twice what is shown: each decode reads
 * the whole file again (a gigabyte and seconds), too much for every quarter of a resize.
 */
const LARGE_GROWTH = 2;
/**
 * A drawing the computer's drawing page stopped on is not drawn yet: it is asked again after this
 * long of drawing, twice as long each time it is lost again up to `NOT_DRAWN_MAX_MS` (a drawing
 * that kills the page takes one page in minutes), and at once when she asks for it anew.
 */
export const NOT_DRAWN_MS = 30_000;
export const NOT_DRAWN_MAX_MS = 300_000;
/** A larger decode that failed is asked again after this long of drawing: the smaller one is shown meanwhile. */
const REDRAW_RETRY_MS = 60_000;

/** Whether a picture decoded for `box` is sharp shown at `want` (its rounding let through). */
export function covers(box: readonly [number, number], want: readonly [number, number]): boolean {
  return want[0] <= box[0] * REDRAW_SLACK + 1 && want[1] <= box[1] * REDRAW_SLACK + 1;
}

/** The box holding both, or the one given. */
function largerBox(a: [number, number] | null | undefined, b: [number, number] | null | undefined): [number, number] | null {
  if (!a || !b) return a ?? b ?? null;
  return [Math.max(a[0], b[0]), Math.max(a[1], b[1])];
}

/**
 * The box a picture decoded for `box` is decoded again for, shown at `want`: a quarter larger at
 * least, a picture above a large decode's pixels twice what is shown (the limits hold either).
 */
export function nextBox(box: readonly [number, number], want: readonly [number, number], natural: readonly [number, number] | null): [number, number] {
  const large = natural !== null && natural[0] * natural[1] > LARGE_PIXELS;
  const at = want.map((side) => Math.ceil(side - 1e-6));
  if (large) return [Math.max(at[0] * LARGE_GROWTH, Math.ceil(box[0] * REDRAW_GROWTH)), Math.max(at[1] * LARGE_GROWTH, Math.ceil(box[1] * REDRAW_GROWTH))];
  return [Math.max(at[0], Math.ceil(box[0] * REDRAW_GROWTH)), Math.max(at[1], Math.ceil(box[1] * REDRAW_GROWTH))];
}

/** The address a picture loads from, or null when it may not be drawn on the picture. */
export function safeAddress(address: string, origin: string): { url: string; anonymous: boolean } | null {
  if (address.startsWith("data:image/")) return { url: address, anonymous: false };
  if (address.startsWith("blob:")) return address.startsWith(`blob:${origin}/`) ? { url: address, anonymous: false } : null;
  let url: URL;
  let own: URL;
  try {
    own = new URL(origin);
    url = new URL(address, own);
  } catch {
    return null;
  }
  if (url.origin === own.origin) return { url: url.href, anonymous: false };
  // The library and content schemes are served beside the pages, on the same port.
  const scheme = url.hostname.endsWith(".localhost") ? url.hostname.slice(0, -".localhost".length) : "";
  if ((scheme === "qvfile" || scheme === "qvcontent") && url.protocol === own.protocol && url.port === own.port) {
    return { url: url.href, anonymous: true };
  }
  return null;
}

export function sizeOf(d: Drawable): [number, number] {
  const any = d as { displayWidth?: number; displayHeight?: number; naturalWidth?: number; naturalHeight?: number; width?: number; height?: number };
  return [
    any.displayWidth ?? any.naturalWidth ?? any.width ?? 0,
    any.displayHeight ?? any.naturalHeight ?? any.height ?? 0,
  ];
}

export function scenePlacementOf(width: number, height: number, zoom: number, x: number, y: number): Placement {
  return scenePlacement({ zoom, panX: x, panY: y, cropBox: null }, width, height);
}

export interface PicturesOptions {
  env: Pick<PageEnv, "contentBase">;
  origin: string;
  previewOf?: (address: string) => string | null;
  now: () => number;
  /** The time of each kind of drawing (made on `now` unless given). */
  clock?: UseClock;
  make: (w: number, h: number) => Surface;
  /**
   * Turns an address into a drawable bitmap, or rejects saying why it cannot be one: to be shown
   * in a box of `box` picture pixels, or with no box known (null) as the stage draws it unboxed.
   */
  decode: (url: string, anonymous: boolean, box: [number, number] | null) => Promise<DecodedPicture>;
  /** Where a picture that cannot be drawn is told, once. */
  log?: (text: string) => void;
}

type Entry = ImageBitmap | "loading";

/**
 * A picture as drawing sees it: there, not there yet (or not asked for), or left out (for good, or
 * with its preview standing in until it is tried again).
 */
export type PictureState = "there" | "loading" | "left out";

/** When a picture was last asked for: for which kind of drawing, at that kind's time. */
type Asked = { use: Use; at: number };

/** The pictures the current scenes refer to: the live scene's, and the pause picture and freeze still. */
export interface Referred {
  live: Iterable<string>;
  stills: Iterable<string>;
  /** The box a live picture is expected to be shown in, where the scene tells it. */
  boxes?: ReadonlyMap<string, [number, number]>;
}

/** A picture's name for the log: its file name, or what kind of address it is. */
export function pictureName(address: string): string {
  if (address.startsWith("data:")) return "a picture kept in the page";
  if (address.startsWith("blob:")) return "a picture made in the page";
  return address_file_name(address) || address;
}

/**
 * Every picture the stage draws, each decoded once into a bitmap no larger than the box it is
 * shown in, within the stage's limits (see picture_decode.ts), and again larger only when shown
 * larger. One that cannot become one is left out, told once; a props or backgrounds picture then
 * has its preview stand in while it is tried again now and then. One its address does not have (a
 * picture not downloaded yet, a mask's variant no build makes) is left out quietly, its preview
 * standing in likewise, and asked for again only once new content arrived; one of her library's
 * own pictures gone from it is told once.
 */
export class Pictures {
  private readonly pictures = new Map<string, Entry>();
  private readonly failed = new Set<string>();
  /** Stood-in pictures: when they were last tried, in all drawing time. */
  private readonly standIns = new Map<string, number>();
  private readonly told = new Set<string>();
  /** Pictures their address does not have: asked for again when new content arrives. */
  private readonly missing = new Set<string>();
  private readonly scenes = new Map<string, Surface>();
  private readonly asked = new Map<string, Asked>();
  private referred = new Set<string>();
  /** Released bitmaps no drawing asked for since: they go at the next sweep, referred or not. */
  private readonly released = new Set<string>();
  readonly clock: UseClock;
  /** The loads in flight: only the newest of an address is kept, none after a release. */
  private readonly loads = new LatestAsks();
  private sweptAt: number | null = null;
  private due = false;
  /**
   * The largest box each picture was decoded for: it is decoded for it again after a sweep. One
   * decoded smaller than it can be (a drawing, a large picture) grows past it when shown larger.
   */
  private readonly drawnFor = new Map<string, [number, number]>();
  /** Pictures decoded at their own size (or the limits): no larger box makes them sharper. */
  private readonly whole = new Set<string>();
  /** Pictures that are drawings (SVG): drawn again at any size, never read again whole. */
  private readonly drawings = new Set<string>();
  /** Each picture's own size: its proportions, which a box-sized bitmap's rounded sides skew. */
  private readonly naturals = new Map<string, [number, number]>();
  private readonly redrawing = new Set<string>();
  /** Pictures whose last larger decode failed: when, in all drawing time. */
  private readonly redrawFailed = new Map<string, number>();
  /** Bitmaps a larger drawing replaced: closed at the next sweep, when no frame holds them. */
  private readonly replaced: ImageBitmap[] = [];
  /** Drawings not drawn yet (see `NOT_DRAWN_MS`): when the last try was lost, in all drawing time, and the wait after it. */
  private readonly notDrawn = new Map<string, { at: number; wait: number }>();
  private readonly toldNotDrawn = new Set<string>();

  constructor(private readonly options: PicturesOptions) {
    this.clock = options.clock ?? new UseClock(options.now);
  }

  private now(): number {
    return this.options.now();
  }

  /**
   * A kind's time: the live scene's pictures count the live drawing only (a break of any length
   * is none for them), a still's every drawing (an old pause picture goes while she is live).
   */
  private timeOf(use: Use): number {
    return use === "live" ? this.clock.time("live") : this.clock.total();
  }

  /** How long ago this was, on its own kind's clock. */
  private since(a: Asked): number {
    return this.timeOf(a.use) - a.at;
  }

  /** A drawing of `use` starts: pictures are asked for by it until the next one. */
  drawing(use: Use): void {
    this.clock.drawing(use);
  }

  /**
   * The decoded picture, or null (the first ask starts decoding it). Asked for the kind of
   * drawing under way, or `use` (a look's pictures, loaded during a break, are the live scene's);
   * it is decoded for `box`, the box the asker expects to show it in: one there already decoded
   * for a smaller box is decoded again larger, the smaller one given until the larger is in.
   */
  image(address: string, use: Use = this.clock.use, box?: [number, number]): ImageBitmap | null {
    if (!address || this.failed.has(address)) return null;
    this.asked.set(address, { use, at: this.timeOf(use) });
    this.released.delete(address);
    const got = this.pictures.get(address);
    if (got !== undefined && got !== "loading") {
      this.standIns.delete(address);
      if (box) this.grow(address, box);
      return got;
    }
    if (got === undefined) this.load(address, box);
    const lost = this.notDrawn.get(address);
    if (lost && !this.loads.waiting(address) && this.clock.total() - lost.at >= lost.wait) this.load(address, box);
    const since = this.standIns.get(address);
    if (since === undefined) return lost ? this.previewFor(address, use) : null;
    // A props or backgrounds picture that failed: its preview stands in, the full one is tried
    // again once the last try has answered, after 5 s of drawing of either kind. One that is not
    // there waits for new content instead.
    if (!this.missing.has(address) && !this.loads.waiting(address) && this.clock.total() - since >= RETRY_MS) {
      this.standIns.set(address, this.clock.total());
      this.load(address, box);
    }
    return this.previewFor(address, use);
  }

  private previewFor(address: string, use: Use): ImageBitmap | null {
    const preview = this.options.previewOf?.(address);
    return preview && preview !== address ? this.image(preview, use) : null;
  }

  /**
   * She asked for these pictures anew (a look put on, a prop added): one not drawn yet is asked
   * again at its next ask, whatever its wait.
   */
  askAnew(match: (address: string) => boolean): void {
    for (const [address, lost] of this.notDrawn) if (match(address)) lost.at = -Infinity;
  }

  /**
   * Where a picture stands; asking starts no load and counts as no use. With a box, one decoded
   * smaller than it is still "loading" until its larger decode is in (or it is whole).
   */
  state(address: string, box?: [number, number]): PictureState {
    if (!address || this.failed.has(address) || this.standIns.has(address)) return "left out";
    const got = this.pictures.get(address);
    if (got === undefined || got === "loading") return "loading";
    if (!box || this.whole.has(address)) return "there";
    const drawn = this.drawnFor.get(address);
    return !this.redrawing.has(address) && (!drawn || covers(drawn, box)) ? "there" : "loading";
  }

  /** A picture's own size (its proportions), once it was decoded. */
  natural(address: string): [number, number] | null {
    return this.naturals.get(address) ?? null;
  }

  /**
   * The pictures the current scenes refer to: none of them is let go, whatever time passes
   * unasked (a break of any length for the live scene, her live time for the pause picture).
   * Those of the live scene not there yet start loading now, as live pictures, so the first
   * live picture after a break already has what she put on during it. The ones there are
   * not asked for: that would keep a released bitmap from going.
   */
  refer(referred: Referred): void {
    const live = [...referred.live];
    const before = this.referred;
    this.referred = new Set([...live, ...referred.stills]);
    this.askAnew((address) => this.referred.has(address) && !before.has(address));
    for (const address of live) {
      const got = this.pictures.get(address);
      if (got === undefined || got === "loading") this.image(address, "live", referred.boxes?.get(address));
    }
  }

  private load(address: string, box?: [number, number]): void {
    const safe = safeAddress(picture_address(address, this.options.env, this.options.origin), this.options.origin);
    if (!safe) {
      this.fail(address, "its address is not one of this program's");
      return;
    }
    this.pictures.set(address, "loading");
    const newest = this.loads.ask(address);
    // Decoded again (after a sweep, a changed file), a picture is decoded for the largest box it
    // was shown in, or the asker's if larger.
    const drawFor = largerBox(this.drawnFor.get(address), box);
    this.options.decode(safe.url, safe.anonymous, drawFor).then(
      (got) => {
        if (!newest()) return got.bitmap.close();
        this.loads.end(address);
        if (this.pictures.get(address) === "loading" && !this.failed.has(address)) {
          this.pictures.set(address, got.bitmap);
          this.decoded(address, got, drawFor);
        } else got.bitmap.close();
      },
      (e: unknown) => {
        if (!newest()) return;
        this.loads.end(address);
        if (this.pictures.get(address) !== "loading") return;
        if (e instanceof PictureFailure && e.fault === "lost") this.lostDrawing(address);
        else if (e instanceof MissingPicture) {
          this.missing.add(address);
          const stood = this.leaveOut(address);
          // One of her own pictures gone from her library (deleted while shown) is told; content
          // not downloaded yet, or a variant no build makes, is not.
          if (is_library_address(address)) this.tell(address, messageOf(e), stood);
        } else this.fail(address, messageOf(e));
      },
    );
  }

  /**
   * The computer's drawing page stopped on this drawing: nothing says her file is at fault. It is
   * not drawn yet (loading, its preview standing in where it has one) and asked again later; told
   * once.
   */
  private lostDrawing(address: string): void {
    const was = this.notDrawn.get(address);
    this.notDrawn.set(address, { at: this.clock.total(), wait: was ? Math.min(was.wait * 2, NOT_DRAWN_MAX_MS) : NOT_DRAWN_MS });
    if (this.toldNotDrawn.has(address)) return;
    this.toldNotDrawn.add(address);
    this.options.log?.(`picture not drawn yet: "${pictureName(address)}": this computer's drawing page stopped while drawing it; it is drawn again later`);
  }

  /** What a decode tells of a picture: its own size, whether a larger box makes it sharper, the box kept. */
  private decoded(address: string, got: DecodedPicture, box: [number, number] | null): void {
    this.notDrawn.delete(address);
    this.naturals.set(address, got.natural);
    this.redrawFailed.delete(address);
    if (got.vector) this.drawings.add(address);
    else this.drawings.delete(address);
    // One drawn smaller than it can be (a drawing, a large picture) grows when shown larger; one
    // the limits held at its largest (a drawing too) is whole, however large the box asked.
    if (got.sharper) {
      this.whole.delete(address);
      this.drawnFor.set(address, largerBox(this.drawnFor.get(address), box ?? FIRST_BOX)!);
      return;
    }
    this.whole.add(address);
    // The largest box shown stays: a file changed to a larger one is decoded for it.
    if (box) this.drawnFor.set(address, largerBox(this.drawnFor.get(address), box)!);
  }

  /** The picture is shown in a box of w x h picture pixels (see `grow`). */
  shown(address: string, w: number, h: number): void {
    this.grow(address, [w, h]);
  }

  /**
   * One decoded smaller than it can be (a drawing, a large picture of pixels) for a smaller box
   * than `want` is decoded again for a larger one (see `nextBox`); the smaller one is shown until
   * the larger one is there. None is decoded again smaller.
   */
  private grow(address: string, want: [number, number]): void {
    const box = this.drawnFor.get(address);
    const got = this.pictures.get(address);
    if (!box || this.whole.has(address) || got === undefined || got === "loading" || this.redrawing.has(address)) return;
    if (covers(box, want)) return;
    // One that failed (its drawing page lost, its file slow to come) is asked again, not on every frame.
    const failed = this.redrawFailed.get(address);
    if (failed !== undefined && this.clock.total() - failed < REDRAW_RETRY_MS) return;
    const safe = safeAddress(picture_address(address, this.options.env, this.options.origin), this.options.origin);
    if (!safe) return;
    // A drawing is drawn again, not read again: its declared size asks for no larger step.
    const next = nextBox(box, want, this.drawings.has(address) ? null : this.natural(address));
    // The box is kept once the larger one is in (see `decoded`): one the limits hold smaller is
    // whole then, and asked for no more.
    this.redrawing.add(address);
    this.options.decode(safe.url, safe.anonymous, next).then(
      (larger) => {
        this.redrawing.delete(address);
        // Let go, failed or changed meanwhile: the larger one is not this picture's any more.
        if (this.pictures.get(address) !== got) return larger.bitmap.close();
        this.decoded(address, larger, next);
        this.pictures.set(address, larger.bitmap);
        this.replaced.push(got);
        this.due = true;
      },
      () => {
        this.redrawing.delete(address);
        this.redrawFailed.set(address, this.clock.total());
      },
    );
  }

  /**
   * A picture that cannot be drawn: left out from now on (a props or backgrounds picture has its
   * preview stand in and is tried again), told once in the log.
   */
  fail(address: string, reason: string): void {
    this.tell(address, reason, this.leaveOut(address));
  }

  /** Tells once in the log that a picture is left out, and why. */
  private tell(address: string, reason: string, stood: boolean): void {
    if (this.told.has(address)) return;
    this.told.add(address);
    this.options.log?.(`picture cannot be drawn: "${pictureName(address)}": ${reason}; ${stood ? "its preview stands in" : "it is left out"}`);
  }

  /** Leaves a picture out: a props or backgrounds picture has its preview stand in (true). */
  private leaveOut(address: string): boolean {
    const stood = /^\/(props|backgrounds)\//.test(address);
    const kept = this.pictures.get(address);
    if (kept && kept !== "loading") kept.close();
    if (stood) {
      this.pictures.set(address, "loading");
      if (!this.standIns.has(address)) this.standIns.set(address, this.clock.total());
    } else {
      this.pictures.delete(address);
      this.failed.add(address);
    }
    return stood;
  }

  /**
   * New content arrived: the pictures that were not there are asked for again at their next ask
   * (a stood-in one keeps its preview until its answer).
   */
  contentArrived(): void {
    this.askAgain(() => true);
    this.askAnew(() => true);
  }

  /**
   * Her library changed: its pictures that were not there are asked for again at their next ask
   * (one copied back under the same name shows).
   */
  libraryChanged(): void {
    this.askAgain(is_library_address);
    this.askAnew(is_library_address);
  }

  private askAgain(match: (address: string) => boolean): void {
    for (const address of this.missing) {
      if (!match(address)) continue;
      this.missing.delete(address);
      this.failed.delete(address);
      if (this.pictures.get(address) === "loading" && !this.loads.waiting(address)) this.pictures.delete(address);
    }
  }

  /**
   * Closes the bitmaps no current scene refers to and none asked for in a minute of their kind's
   * time, at most every 10 s (or now, after `release`), `forget` letting each one's texture go.
   * The live scene's pictures stay through a pause or freeze of any length, the pause picture and
   * freeze still while she is live; a released bitmap goes whoever refers to it. Called between
   * frames only: no draw still holds one then.
   */
  sweep(forget: (bitmap: ImageBitmap) => void): void {
    for (const bitmap of this.replaced.splice(0)) {
      forget(bitmap);
      bitmap.close();
    }
    const now = this.now();
    if (!this.due && this.sweptAt !== null && now - this.sweptAt < SWEEP_MS) return;
    this.sweptAt = now;
    this.due = false;
    for (const [address, got] of this.pictures) {
      if (got === "loading") continue;
      const asked = this.asked.get(address);
      const used = this.referred.has(address) || (asked !== undefined && this.since(asked) < UNUSED_MS);
      if (used && !this.released.has(address)) continue;
      this.pictures.delete(address);
      this.asked.delete(address);
      forget(got);
      got.close();
    }
    this.released.clear();
  }

  /**
   * The bitmaps of these addresses go at the next sweep (their files changed), unless asked for
   * again first. One still loading may have read the old file: its answer is dropped and the
   * next ask loads it again.
   */
  release(match: (address: string) => boolean): void {
    for (const address of [...this.pictures.keys()]) {
      if (!match(address)) continue;
      if (this.loads.waiting(address)) {
        this.loads.end(address);
        this.pictures.delete(address);
      }
      this.asked.delete(address);
      this.released.add(address);
      this.due = true;
    }
  }

  /** Starts loading pictures ahead of their use on the live scene (a look to be put on). */
  preload(srcs: string[]): void {
    const asked = new Set(srcs);
    this.askAnew((address) => asked.has(address));
    for (const s of srcs) this.image(s, "live");
  }

  /** The drawn picture of a "scene" backdrop, made once. */
  scene(id: string): Surface | null {
    if (id !== "whiteboard") return null;
    let s = this.scenes.get(id);
    if (s) return s;
    s = this.options.make(W, H);
    const c = s.getContext("2d") as Ctx;
    c.fillStyle = "#f7f8f5";
    c.fillRect(0, 0, W, H);
    c.strokeStyle = "rgba(80, 120, 160, 0.10)";
    c.lineWidth = 1;
    c.beginPath();
    for (let x = 40; x < W; x += 40) {
      c.moveTo(x + 0.5, 0);
      c.lineTo(x + 0.5, H);
    }
    for (let y = 40; y < H; y += 40) {
      c.moveTo(0, y + 0.5);
      c.lineTo(W, y + 0.5);
    }
    c.stroke();
    c.fillStyle = "#b8bec6";
    c.fillRect(0, 686, 1280, 34);
    ["#e53935", "#1e88e5", "#43a047", "#222"].forEach((color, i) => {
      c.fillStyle = color;
      c.beginPath();
      c.roundRect(90 + 70 * i, 692, 54, 12, 4);
      c.fill();
    });
    this.scenes.set(id, s);
    return s;
  }
}
