// Rewards: short celebrations drawn over the picture while they run. Every picture restarts the
// reward's seeded generator, so a picture depends only on the reward and its elapsed time.

import { REWARD_MS, type Scene } from "../scene/record";
import type { FaceRecord } from "../face/records";
import { EmojiCache, STICKERS } from "./emoji";
import { between, seeded, type Random } from "./random";
import { clamp } from "../plain";

type Ctx = OffscreenCanvasRenderingContext2D;
const W = 1280;
const H = 720;

export const GREAT_FONT = (size: number) => `900 ${size}px system-ui, "Segoe UI", "DejaVu Sans", sans-serif`;

/** The overshoot ease of the trophy and the banner. */
export const overshoot = (x: number) => 1 + 2.9 * (x - 1) ** 3 + 1.9 * (x - 1) ** 2;
const easeOut = (x: number) => 1 - (1 - x) ** 3;

export interface Placement {
  x: number;
  y: number;
  size: number;
}

/** The banner box of the "great" text at a size: text width + 0.9 size by 1.5 size, times 1.22. */
function boxOf(textWidth: (size: number) => number, size: number): [number, number] {
  return [(textWidth(size) + 0.9 * size) * 1.22, 1.5 * size * 1.22];
}

function largestFitting(textWidth: (size: number) => number, w: number, h: number): number {
  for (let s = 120; s >= 36; s -= 2) {
    const [bw, bh] = boxOf(textWidth, s);
    if (bw <= w && bh <= h) return s;
  }
  return 0;
}

/** Where the "great" banner goes: below the middle without a face, else beside the face where the text is largest. */
export function greatPlacement(face: FaceRecord | null, textWidth: (size: number) => number): Placement {
  let place: Placement;
  if (!face) {
    const size = Math.max(36, largestFitting(textWidth, 0.94 * W, 0.3 * H));
    place = { x: 640, y: 605, size };
  } else {
    const m = Math.max(24, 0.12 * face.h);
    const left = face.x - face.w / 2 - m;
    const right = face.x + face.w / 2 + m;
    const top = face.headTopY - m;
    const bottom = face.headTopY + 1.2 * face.h + m;
    const areas = [
      { x0: 0, y0: 0, x1: W, y1: top },
      { x0: 0, y0: bottom, x1: W, y1: H },
      { x0: right, y0: 0, x1: W, y1: H },
      { x0: 0, y0: 0, x1: left, y1: H },
    ].map((a) => ({ ...a, w: Math.max(0, a.x1 - a.x0), h: Math.max(0, a.y1 - a.y0) }));
    let best: { a: (typeof areas)[number]; size: number } | null = null;
    for (const a of areas) {
      const size = largestFitting(textWidth, a.w, a.h);
      if (!best || size > best.size || (size === best.size && a.w * a.h > 1.5 * best.a.w * best.a.h)) best = { a, size };
    }
    const a = best!.a;
    place = { x: (a.x0 + a.x1) / 2, y: (a.y0 + a.y1) / 2, size: Math.max(36, best!.size) };
  }
  // Never wider than 86 % of the picture.
  while (place.size > 20 && boxOf(textWidth, place.size)[0] > 0.86 * W) place.size -= 2;
  place.size = Math.max(20, place.size);
  return place;
}

function stars(c: Ctx, emoji: EmojiCache, r: Random, p: number, count: number, scale: number): void {
  for (let i = 0; i < count; i++) {
    const e = r() < 0.75 ? "⭐" : "✨";
    const angle = r() * Math.PI * 2;
    const radius = between(r, 260, 590);
    const size = between(r, 44, 92) * scale;
    const d = easeOut(clamp(p, 0, 1)) * radius;
    const x = 640 + Math.cos(angle) * d;
    const y = 396 + Math.sin(angle) * d + 40 * p * p;
    c.globalAlpha = p > 0.7 ? clamp((1 - p) / 0.3, 0, 1) : 1;
    emoji.draw(c, e, x, y, size);
  }
  c.globalAlpha = 1;
}

/** A sticker's x pushed sideways out of the face zone, eased in over 70 pixels above and below it. */
export function stickerX(x: number, y: number, size: number, face: FaceRecord | null): number {
  if (!face) return x;
  const top = face.headTopY + 0.36 * face.h - size / 2;
  const bottom = face.headTopY + 1.02 * face.h + size / 2;
  const reach = 0.3 * face.w + size / 2 + 8;
  if (Math.abs(x - face.x) >= reach) return x;
  const ease = y < top ? clamp(1 - (top - y) / 70, 0, 1) : y > bottom ? clamp(1 - (y - bottom) / 70, 0, 1) : 1;
  const out = x < face.x ? face.x - reach : face.x + reach;
  return x + (out - x) * ease;
}

// The banner drawn once per text and size: large text drawn anew on every picture does not come
// out the same each time on every canvas, and the class would see it shimmer.
const banners = new Map<string, OffscreenCanvas>();

function bannerBitmap(text: string, size: number): OffscreenCanvas | null {
  const key = `${size} ${text}`;
  const kept = banners.get(key);
  if (kept) return kept;
  const probe = new OffscreenCanvas(1, 1).getContext("2d");
  if (!probe) return null;
  probe.font = GREAT_FONT(size);
  const bw = probe.measureText(text).width + 0.9 * size;
  const bh = 1.5 * size;
  const s = new OffscreenCanvas(Math.ceil(bw + 8), Math.ceil(bh + 18));
  const c = s.getContext("2d");
  if (!c) return null;
  c.translate(s.width / 2, s.height / 2 - 5);
  const round = (y: number, fill: string) => {
    c.fillStyle = fill;
    c.beginPath();
    c.roundRect(-bw / 2, -bh / 2 + y, bw, bh, bh * 0.3);
    c.fill();
  };
  round(10, "#b45309");
  round(0, "#f59e0b");
  c.font = GREAT_FONT(size);
  c.textAlign = "center";
  c.textBaseline = "middle";
  c.shadowColor = "rgba(0, 0, 0, 0.35)";
  c.shadowBlur = 8;
  c.shadowOffsetY = 3;
  c.fillStyle = "#ffffff";
  c.fillText(text, 0, 0);
  if (banners.size >= 8) banners.clear();
  banners.set(key, s);
  return s;
}

const CONFETTI = ["#ef4444", "#f59e0b", "#22c55e", "#3b82f6", "#a855f7", "#ec4899", "#14b8a6"];

/** Draws the running reward at `elapsed` ms; nothing outside its run. */
export function drawReward(c: Ctx, reward: Scene["reward"], elapsed: number, face: FaceRecord | null, emoji: EmojiCache): void {
  if (reward.kind === "none") return;
  const duration = REWARD_MS[reward.kind];
  if (elapsed < 0 || elapsed >= duration) return;
  const r = seeded(reward.seed);
  const p = elapsed / duration;
  c.save();
  switch (reward.kind) {
    case "stars":
      stars(c, emoji, r, p, 24, 1);
      break;
    case "stickers":
      for (let i = 0; i < 26; i++) {
        const e = STICKERS[Math.floor(r() * STICKERS.length)];
        const size = between(r, 54, 94);
        const fall = between(r, 2200, 2800);
        const delay = between(r, 0, 1100);
        const x0 = between(r, 40, W - 40);
        const sway = between(r, 20, 60);
        const phase = r() * Math.PI * 2;
        const q = (elapsed - delay) / fall;
        if (q < 0 || q >= 1) continue;
        const y = -size + q * (H + 2 * size);
        const x = stickerX(x0 + sway * Math.sin(phase + q * 6), y, size, face);
        c.globalAlpha = q > 0.9 ? (1 - q) / 0.1 : 1;
        emoji.draw(c, e, x, y, size);
      }
      break;
    case "confetti":
      for (let i = 0; i < 110; i++) {
        const w = between(r, 10, 22);
        const h = between(r, 16, 30);
        const colour = CONFETTI[Math.floor(r() * CONFETTI.length)];
        const fall = between(r, 2000, 2700);
        const delay = between(r, 0, 1000);
        const x0 = between(r, 0, W);
        const spin = between(r, -0.02, 0.02);
        const q = (elapsed - delay) / fall;
        if (q < 0 || q >= 1) continue;
        c.save();
        c.translate(x0 + 30 * Math.sin(q * 8 + i), -30 + q * (H + 60));
        c.rotate(spin * (elapsed - delay));
        c.scale(1, Math.cos(q * 20 + i));
        c.fillStyle = colour;
        c.fillRect(-w / 2, -h / 2, w, h);
        c.restore();
      }
      break;
    case "trophy": {
      const grow = elapsed < 450 ? overshoot(elapsed / 450) : 1;
      const bounce = elapsed < 450 ? 0 : 40 * Math.abs(Math.sin((elapsed - 450) / 260)) * (1 - (elapsed - 450) / (duration - 450));
      c.globalAlpha = p > 0.85 ? (1 - p) / 0.15 : 1;
      stars(c, emoji, r, p, 10, 0.7);
      c.globalAlpha = p > 0.85 ? (1 - p) / 0.15 : 1;
      emoji.draw(c, "🏆", 640, 360 - bounce, 340 * Math.max(0, grow));
      break;
    }
    case "great": {
      stars(c, emoji, r, p, 12, 1);
      const text = reward.text || "Great job!";
      const place = greatPlacement(face, (size) => {
        c.font = GREAT_FONT(size);
        return c.measureText(text).width;
      });
      const pop = elapsed < 380 ? overshoot(elapsed / 380) : 1;
      c.globalAlpha = p > 0.85 ? (1 - p) / 0.15 : 1;
      c.translate(place.x, place.y);
      c.rotate(-0.05);
      c.scale(pop, pop);
      const banner = bannerBitmap(text, place.size);
      if (banner) c.drawImage(banner, -banner.width / 2, -banner.height / 2);
      break;
    }
  }
  c.restore();
}
