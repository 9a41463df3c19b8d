// The effects engine: animated layers the teacher switches on, drawn over the picture on every
// picture in a fixed order. Particles are made on first use and dropped when the effect leaves.

import { FIREWORKS_PICTURES, FireworksShow } from "./fireworks";
import { between, type Random } from "./random";
import { clamp } from "../plain";

type Ctx = OffscreenCanvasRenderingContext2D;
type Surface = OffscreenCanvas;
const W = 1280;
const H = 720;

const leafPicture = (n: number) => `/effects/leaf-${n}.webp`;
const fishPicture = (n: number) => `/effects/fish-${n}.webp`;
const LEAVES = 5;
const FISH = 6;

/** The pictures each effect draws. */
export function effectPictures(effects: string[]): string[] {
  const out: string[] = [];
  const count = (n: number, picture: (n: number) => string) => Array.from({ length: n }, (_, i) => picture(i + 1));
  if (effects.includes("leaves")) out.push(...count(LEAVES, leafPicture));
  if (effects.includes("underwater")) out.push(...count(FISH, fishPicture));
  if (effects.includes("fireworks")) out.push(...FIREWORKS_PICTURES);
  return out;
}

export const EFFECT_ORDER = ["underwater", "bw", "twister", "rain", "fog", "snow", "leaves", "confetti", "bubbles", "fireworks", "matrix"];
const CONFETTI = ["#f43f5e", "#f59e0b", "#10b981", "#3b82f6", "#a855f7", "#facc15", "#ec4899", "#14b8a6"];
const CODE = "0123456789<>=+*#%$&@ABCDEF";

type P = Record<string, number>;
/** Which effects a call draws: all, those before black and white, or those after it. */
export type EffectPart = "all" | "under" | "over";

/** Lightning of rain and the storm: one flash and bolt every 3-6 s, 260 ms long. */
export class Lightning {
  nextAt: number | null = null;
  boltAt: number | null = null;
  bolt: [number, number][] = [];
  constructor(
    private readonly random: Random,
    private readonly side: "any" | "edge" = "any",
  ) {}
  restart(): void {
    this.nextAt = null;
    this.boltAt = null;
  }
  /** The flash strength 0-1 at `now` (1 at the strike, 0 after 260 ms). */
  step(now: number): number {
    const r = this.random;
    if (this.nextAt === null) this.nextAt = now + between(r, 3000, 6000);
    if (now >= this.nextAt) {
      this.boltAt = now;
      this.nextAt = now + between(r, 3000, 6000);
      const x0 = this.side === "edge" ? (r() < 0.5 ? between(r, 60, 300) : between(r, 980, 1220)) : between(r, 100, 1180);
      const end = between(r, 0.55, 0.85) * H;
      const pts: [number, number][] = [[x0, 0]];
      let x = x0;
      let y = 0;
      while (y < end) {
        y += between(r, 30, 70);
        x += between(r, -55, 55);
        pts.push([x, Math.min(y, end)]);
      }
      this.bolt = pts;
    }
    if (this.boltAt === null) return 0;
    const f = 1 - (now - this.boltAt) / 260;
    return f > 0 ? f : 0;
  }
  draw(c: Ctx, f: number, flash: string): void {
    if (f <= 0) return;
    c.fillStyle = flash.replace("F", String(f * (flash.startsWith("rgba(235") ? 0.35 : 0.3)));
    c.fillRect(0, 0, W, H);
    const path = () => {
      c.beginPath();
      this.bolt.forEach(([x, y], i) => (i ? c.lineTo(x, y) : c.moveTo(x, y)));
      c.stroke();
    };
    c.lineJoin = "round";
    c.strokeStyle = `rgba(170, 190, 255, ${0.35 * f})`;
    c.lineWidth = 10;
    path();
    c.strokeStyle = `rgba(255, 255, 255, ${f})`;
    c.lineWidth = 3;
    path();
  }
}

export class EffectLayer {
  private readonly particles = new Map<string, P[]>();
  private last: string[] = [];
  private lastNow: number | null = null;
  private k = 1;
  readonly rainLightning: Lightning;
  readonly stormLightning: Lightning;
  fireworks: FireworksShow | null = null;
  private code: Surface | null = null;
  private fogBlobs: Surface[] | null = null;
  private bubble: Surface | null = null;
  /** ms spent in the last `draw`, for the bench. */
  lastDrawMs = 0;

  constructor(
    private readonly random: Random = Math.random,
    private readonly make: (w: number, h: number) => Surface = (w, h) => new OffscreenCanvas(w, h),
  ) {
    this.rainLightning = new Lightning(random);
    this.stormLightning = new Lightning(random, "edge");
  }

  private list(id: string, n: number, make: (spread: boolean) => P): P[] {
    let l = this.particles.get(id);
    if (!l) {
      l = Array.from({ length: n }, () => make(true));
      this.particles.set(id, l);
    }
    return l;
  }

  /**
   * Forgets what left the list: particles, the code surface, the show, the lightning timers. Runs
   * on every picture, also when nothing is drawn (an empty list still has to forget).
   */
  keep(list: readonly string[]): void {
    for (const id of this.last) {
      if (list.includes(id)) continue;
      this.particles.delete(id);
      if (id === "underwater") this.particles.delete("fish");
      if (id === "matrix") this.code = null;
      if (id === "fireworks") this.fireworks = null;
      if (id === "rain") this.rainLightning.restart();
      if (id === "twister") this.stormLightning.restart();
    }
    this.last = [...list];
  }

  /**
   * Draws the listed effects. Black and white greys the picture between the effects before it and
   * those after it, so the compositor may draw the two parts separately ("under" first: it steps
   * the time; "over" draws the rest with the same step).
   */
  draw(c: Ctx, list: string[], now: number, imageOf: (src: string) => CanvasImageSource | null = () => null, part: EffectPart = "all"): void {
    const started = performance.now();
    if (part !== "over") {
      const elapsed = this.lastNow === null ? 16.67 : now - this.lastNow;
      this.lastNow = now;
      this.k = clamp(elapsed, 1, 64) / 16.67;
    }
    const k = this.k;
    this.keep(list);
    const grey = EFFECT_ORDER.indexOf("bw");
    for (const [i, id] of EFFECT_ORDER.entries()) {
      if (!list.includes(id)) continue;
      if ((part === "under" && i > grey) || (part === "over" && i < grey)) continue;
      c.save();
      this.one(c, id, now, k, imageOf);
      c.restore();
    }
    this.lastDrawMs = performance.now() - started;
  }

  private one(c: Ctx, id: string, t: number, k: number, imageOf: (src: string) => CanvasImageSource | null): void {
    const r = this.random;
    switch (id) {
      case "snow": {
        const flakes = this.list(id, 170, (spread) => ({ x: r() * W, y: spread ? r() * H : -10, rad: between(r, 1.5, 5), a: between(r, 0.55, 0.95), v: between(r, 0.6, 1.8), d: between(r, -0.3, 0.3), ph: r() * 6.28 }));
        c.fillStyle = "#ffffff";
        for (const f of flakes) {
          f.y += ((f.v * f.rad) / 3) * k;
          f.x += (f.d + 0.6 * Math.sin(t / 900 + f.ph)) * k;
          if (f.y > H + 10) Object.assign(f, { y: -10, x: r() * W });
          c.globalAlpha = f.a;
          c.beginPath();
          c.arc(f.x, f.y, f.rad, 0, Math.PI * 2);
          c.fill();
        }
        return;
      }
      case "rain": {
        c.fillStyle = "rgba(15, 25, 45, 0.16)";
        c.fillRect(0, 0, W, H);
        const wind = 2.2 + 10 * Math.sin(t / 1450) + 3.5 * Math.sin(t / 540 + 1.3);
        const drops = this.list(id, 280, (spread) => ({ x: r() * (W + 200) - 100, y: spread ? r() * H : -40, len: between(r, 18, 34), v: between(r, 14, 22), a: between(r, 0.4, 0.8), vx: 0 }));
        // Each streak is a 1.8 pixel rectangle sheared along its slant, drawn in four alpha steps:
        // stroked lines cost the software canvas three times as much.
        c.fillStyle = "rgb(215, 230, 255)";
        for (const d of drops) {
          d.vx += (wind * (1.25 - d.v / 40) - d.vx) * 0.1 * k;
          d.y += d.v * k;
          d.x += d.vx * k;
          if (d.y > H + 40) Object.assign(d, { y: -40, x: r() * (W + 200) - 100 });
        }
        for (let step = 0; step < 4; step++) {
          c.globalAlpha = 0.45 + step * 0.1;
          for (const d of drops) {
            if (Math.min(3, Math.floor(((d.a - 0.4) / 0.4) * 4)) !== step) continue;
            const slant = d.vx / d.v;
            c.setTransform(1, 0, slant, 1, 0, 0);
            c.fillRect(d.x - slant * d.y - 0.9, d.y - d.len, 1.8, d.len);
          }
        }
        c.setTransform(1, 0, 0, 1, 0, 0);
        c.globalAlpha = 1;
        this.rainLightning.draw(c, this.rainLightning.step(t), "rgba(235, 240, 255, F)");
        return;
      }
      case "fog": {
        const s = t / 1000;
        const d = clamp(0.55 + 0.32 * Math.sin(0.21 * s) + 0.18 * Math.sin(0.53 * s + 1.3), 0.15, 1);
        c.fillStyle = `rgba(232, 238, 243, ${0.05 + 0.3 * d})`;
        c.fillRect(0, 0, W, H);
        this.fogBlobs ??= [0, 1, 2].map(() => this.fogBlob());
        const blobs = this.list(id, 14, (spread) => ({ w: between(r, 520, 1220), x: spread ? between(r, -600, W) : -1300, y: between(r, 0, H), v: between(r, 0.35, 1.45), ph: r() * 6.28, b: Math.floor(r() * 3) }));
        for (const b of blobs) {
          b.x += b.v * (0.7 + 0.3 * d) * k;
          if (b.x > W + 50) Object.assign(b, { x: -b.w - 50, y: between(r, 0, H) });
          c.globalAlpha = 0.35 + 0.5 * d;
          c.drawImage(this.fogBlobs[b.b], b.x, b.y - b.w / 4 + 24 * Math.sin(t / 2000 + b.ph), b.w, b.w / 2);
        }
        return;
      }
      case "leaves": {
        const gust = 1 + 0.6 * Math.sin(0.0009 * t);
        const leaves = this.list(id, 22, (spread) => ({ x: spread ? r() * W : -80, y: r() * H, size: between(r, 34, 78), v: between(r, 3, 7), ph: r() * 6.28, n: 1 + Math.floor(r() * LEAVES), turn: r() * 6.28 }));
        for (const l of leaves) {
          l.x += l.v * gust * k;
          l.y += 1.4 * Math.sin(t / 300 + l.ph) * k;
          l.turn += 0.04 * k;
          if (l.x > W + 80) Object.assign(l, { x: -80, y: r() * H });
          const pic = imageOf(leafPicture(l.n));
          if (!pic) continue;
          c.save();
          c.translate(l.x, l.y);
          c.rotate(l.turn);
          c.scale(1, 0.55 + 0.45 * Math.cos(t / 400 + l.ph));
          c.drawImage(pic, -l.size / 2, -l.size / 2, l.size, l.size);
          c.restore();
        }
        return;
      }
      case "confetti": {
        const pieces = this.list(id, 150, (spread) => ({ x: r() * W, y: spread ? r() * H : -20, s: between(r, 7, 13), c: Math.floor(r() * CONFETTI.length), v: between(r, 1.6, 3.4), ph: r() * 6.28, spin: r() * 6.28 }));
        for (const p of pieces) {
          p.y += p.v * k;
          p.x += Math.sin(t / 500 + p.ph) * 0.8 * k;
          p.spin += 0.08 * k;
          if (p.y > H + 20) Object.assign(p, { y: -20, x: r() * W });
          c.save();
          c.translate(p.x, p.y);
          c.rotate(p.spin);
          c.fillStyle = CONFETTI[p.c];
          c.fillRect(-p.s / 2, -p.s / 4, p.s, p.s / 2);
          c.restore();
        }
        return;
      }
      case "bubbles":
        this.bubbles(c, id, 30, 26, 90, 0.8, 2, t, k);
        return;
      case "underwater": {
        const g = c.createLinearGradient(0, 0, 0, H);
        g.addColorStop(0, "rgba(60, 220, 200, 0.24)");
        g.addColorStop(1, "rgba(0, 120, 150, 0.34)");
        c.fillStyle = g;
        c.fillRect(0, 0, W, H);
        c.globalCompositeOperation = "lighter";
        for (let i = 0; i < 5; i++) {
          const x = ((i + 0.5) * W) / 5 + 60 * Math.sin(t / 3000 + i);
          const ray = c.createLinearGradient(0, 0, 0, H);
          ray.addColorStop(0, "rgba(200, 255, 255, 0.12)");
          ray.addColorStop(1, "rgba(200, 255, 255, 0)");
          c.fillStyle = ray;
          c.beginPath();
          c.moveTo(x - 30, 0);
          c.lineTo(x + 30, 0);
          c.lineTo(x + 140, H);
          c.lineTo(x - 40, H);
          c.fill();
        }
        c.globalCompositeOperation = "source-over";
        this.bubbles(c, id, 24, 6, 18, 1, 2.2, t, k);
        const fish = this.list("fish", 4, () => {
          const right = r() < 0.5;
          return { n: 1 + Math.floor(r() * FISH), w: between(r, 70, 130), v: between(r, 1.1, 2.4) * (right ? 1 : -1), x: right ? -130 : W + 130, y: between(r, 80, H - 80) };
        });
        for (const f of fish) {
          f.x += f.v * k;
          if (f.x < -160 || f.x > W + 160) {
            const right = r() < 0.5;
            Object.assign(f, { n: 1 + Math.floor(r() * FISH), v: Math.abs(f.v) * (right ? 1 : -1), x: right ? -130 : W + 130, y: between(r, 80, H - 80) });
          }
          const pic = imageOf(fishPicture(f.n));
          if (!pic) continue;
          c.save();
          c.translate(f.x, f.y);
          // The pictures face left: a fish swimming right is turned round.
          if (f.v > 0) c.scale(-1, 1);
          c.drawImage(pic, -f.w / 2, -f.w / 2, f.w, f.w);
          c.restore();
        }
        return;
      }
      case "twister":
        this.twister(c, t, k);
        return;
      case "fireworks": {
        // The budget follows the show's own time per picture: the camera's 33 ms between
        // pictures says nothing about how slow the machine is.
        const started = performance.now();
        this.fireworks ??= new FireworksShow(r);
        this.fireworks.step(t, k);
        this.fireworks.draw(c, t, imageOf);
        this.fireworks.measure(performance.now() - started);
        return;
      }
      case "matrix":
        this.matrix(c, k);
        return;
    }
  }

  private bubbles(c: Ctx, id: string, n: number, lo: number, hi: number, vlo: number, vhi: number, t: number, k: number): void {
    const r = this.random;
    this.bubble ??= this.makeBubble();
    const list = this.list(`${id}-bubbles`, n, (spread) => ({ x: r() * W, y: spread ? r() * H : H + hi, s: between(r, lo, hi), v: between(r, vlo, vhi), a: between(r, 0.7, 0.95), ph: r() * 6.28 }));
    for (const b of list) {
      b.y -= b.v * k;
      if (b.y < -b.s) Object.assign(b, { y: H + b.s, x: r() * W });
      c.globalAlpha = b.a;
      c.drawImage(this.bubble, b.x + 24 * Math.sin(t / 1200 + b.ph) - b.s / 2, b.y - b.s / 2, b.s, b.s);
    }
    c.globalAlpha = 1;
  }

  private twister(c: Ctx, t: number, k: number): void {
    const r = this.random;
    c.fillStyle = "rgba(70, 52, 30, 0.13)";
    c.fillRect(0, 0, W, H);
    const clouds = this.list("twister-clouds", 7, (spread) => ({ x: spread ? r() * W : -620, y: between(r, -40, 80), w: between(r, 380, 620), v: between(r, 0.3, 0.8) }));
    c.fillStyle = "rgba(60, 50, 45, 0.45)";
    for (const cl of clouds) {
      cl.x += cl.v * k;
      if (cl.x > W + 50) Object.assign(cl, { x: -cl.w - 50 });
      c.beginPath();
      c.ellipse(cl.x + cl.w / 2, cl.y + 40, cl.w / 2, 60, 0, 0, Math.PI * 2);
      c.fill();
    }
    for (const fx of [0.09 * W, 0.91 * W]) {
      for (let i = 0; i < 80; i++) {
        const y = H - (i / 80) * (H - 60);
        const w = 14 + (i / 80) ** 1.6 * 170;
        const sway = 18 * Math.sin(t / 400 + i * 0.12 + fx);
        c.fillStyle = `rgba(120, 95, 65, ${0.05 + 0.05 * (1 - i / 80)})`;
        c.beginPath();
        c.ellipse(fx + sway, y, w / 2, 6, 0, 0, Math.PI * 2);
        c.fill();
      }
      c.fillStyle = "rgba(50, 42, 38, 0.5)";
      c.beginPath();
      c.ellipse(fx, 60, 210, 50, 0, 0, Math.PI * 2);
      c.fill();
      c.fillStyle = "rgba(140, 110, 75, 0.8)";
      for (let i = 0; i < 14; i++) {
        const a = t / 300 + (i / 14) * Math.PI * 2;
        const y = H - ((i * 37 + t / 10) % (H - 100));
        const w = 14 + ((H - y) / H) ** 1.6 * 170;
        c.fillRect(fx + Math.cos(a) * w * 0.5, y, 3, 3);
      }
    }
    const dust = this.list("twister-dust", 160, (spread) => ({ x: spread ? r() * W : -40, y: r() * H, v: between(r, 5, 11), len: between(r, 10, 30) }));
    c.strokeStyle = "rgba(190, 160, 120, 0.35)";
    c.lineWidth = 1.5;
    c.beginPath();
    for (const d of dust) {
      d.x += d.v * k;
      if (d.x > W + 40) Object.assign(d, { x: -40, y: r() * H });
      c.moveTo(d.x, d.y);
      c.lineTo(d.x - d.len, d.y);
    }
    c.stroke();
    this.stormLightning.draw(c, this.stormLightning.step(t), "rgba(240, 235, 220, F)");
  }

  private matrix(c: Ctx, k: number): void {
    const r = this.random;
    if (!this.code) this.code = this.make(W, H);
    const cc = this.code.getContext("2d") as Ctx;
    const cols = this.list("matrix", 64, () => ({ y: between(r, -200, H), v: between(r, 2.5, 6) }));
    cc.save();
    cc.globalCompositeOperation = "destination-out";
    cc.fillStyle = `rgba(0, 0, 0, ${Math.min(0.5, 0.06 * k)})`;
    cc.fillRect(0, 0, W, H);
    cc.restore();
    cc.font = "bold 18px Consolas, 'DejaVu Sans Mono', monospace";
    cols.forEach((col, i) => {
      col.y += col.v * k;
      const x = i * 20;
      cc.fillStyle = "#d6ffd6";
      cc.fillText(CODE[Math.floor(r() * CODE.length)], x, col.y);
      cc.fillStyle = "#22c55e";
      cc.fillText(CODE[Math.floor(r() * CODE.length)], x, col.y - 20);
      if (col.y > H + r() * 400) Object.assign(col, { y: -r() * 200, v: between(r, 2.5, 6) });
    });
    c.fillStyle = "rgba(0, 30, 10, 0.25)";
    c.fillRect(0, 0, W, H);
    c.globalAlpha = 0.85;
    c.drawImage(this.code, 0, 0);
  }

  private fogBlob(): Surface {
    const r = this.random;
    const s = this.make(256, 256);
    const c = s.getContext("2d") as Ctx;
    for (let i = 0; i < 7; i++) {
      const x = between(r, 70, 186);
      const y = between(r, 70, 186);
      const rad = between(r, 40, 70);
      const g = c.createRadialGradient(x, y, 0, x, y, rad);
      g.addColorStop(0, "rgba(255, 255, 255, 0.5)");
      g.addColorStop(1, "rgba(255, 255, 255, 0)");
      c.fillStyle = g;
      c.fillRect(0, 0, 256, 256);
    }
    return s;
  }

  private makeBubble(): Surface {
    const s = this.make(128, 128);
    const c = s.getContext("2d") as Ctx;
    const g = c.createRadialGradient(64, 64, 40, 64, 64, 62);
    g.addColorStop(0, "rgba(255, 255, 255, 0.05)");
    g.addColorStop(0.85, "rgba(210, 240, 255, 0.35)");
    g.addColorStop(1, "rgba(255, 255, 255, 0.8)");
    c.fillStyle = g;
    c.beginPath();
    c.arc(64, 64, 62, 0, Math.PI * 2);
    c.fill();
    c.fillStyle = "rgba(255, 255, 255, 0.85)";
    c.beginPath();
    c.ellipse(44, 40, 14, 8, -0.6, 0, Math.PI * 2);
    c.fill();
    return s;
  }
}
