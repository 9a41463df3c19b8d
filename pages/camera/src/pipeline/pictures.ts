// The pictures the compositor draws (backdrops, props, stills): loaded once from safe addresses
// only, with a preview standing in for a props or backgrounds picture that failed to load.

import type { PageEnv } from "../env";
import { picture_address } from "../content/addresses";
import { H, W, scenePlacement, type Placement } from "./compose_math";
import type { Drawable } from "./layers";

type Ctx = OffscreenCanvasRenderingContext2D;
type Surface = OffscreenCanvas;

const RETRY_MS = 5000;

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
  make: (w: number, h: number) => Surface;
}

export class Pictures {
  private readonly pictures = new Map<string, HTMLImageElement>();
  private readonly failed = new Set<string>();
  private readonly standIns = new Map<string, number>();
  private readonly scenes = new Map<string, Surface>();

  constructor(private readonly options: PicturesOptions) {}

  private now(): number {
    return this.options.now();
  }

  /** The loaded picture, or null (the first ask starts loading it). */
  image(address: string): HTMLImageElement | null {
    if (!address || this.failed.has(address)) return null;
    const img = this.pictures.get(address);
    if (!img) {
      this.load(address);
      return null;
    }
    if (img.complete && img.naturalWidth > 0) {
      this.standIns.delete(address);
      return img;
    }
    const since = this.standIns.get(address);
    if (since === undefined) return null;
    // A props or backgrounds picture that failed: its preview stands in, the full one is tried again.
    if (this.now() - since >= RETRY_MS) {
      this.standIns.set(address, this.now());
      this.load(address);
    }
    const preview = this.options.previewOf?.(address);
    return preview && preview !== address ? this.image(preview) : null;
  }

  private load(address: string): void {
    const key = address;
    const safe = safeAddress(picture_address(address, this.options.env, this.options.origin), this.options.origin);
    if (!safe || typeof Image === "undefined") {
      this.failed.add(key);
      return;
    }
    const img = new Image();
    if (safe.anonymous) img.crossOrigin = "anonymous";
    img.decoding = "async";
    img.onerror = () => {
      if (this.pictures.get(key) !== img) return;
      if (/^\/(props|backgrounds)\//.test(address)) {
        if (!this.standIns.has(key)) this.standIns.set(key, this.now());
      } else {
        this.failed.add(key);
      }
    };
    img.src = safe.url;
    this.pictures.set(key, img);
  }

  /** Starts loading pictures ahead of their use. */
  preload(srcs: string[]): void {
    for (const s of srcs) this.image(s);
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
