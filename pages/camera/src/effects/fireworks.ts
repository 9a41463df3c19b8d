// The fireworks show: rockets, bursts of sparks, burst sheets and falling confetti, with a
// particle budget that halves while pictures take long and comes back when they are quick.

import { between, type Random } from "./random";
import { clamp } from "../plain";

const SHEETS = 3;
const sheetPicture = (n: number) => `/effects/fireworks-burst-sheet-${n}.png`;
const CONFETTI_PICTURE = "/effects/fireworks-confetti.png";
/** Every picture the show draws. */
export const FIREWORKS_PICTURES = [...Array.from({ length: SHEETS }, (_, i) => sheetPicture(i + 1)), CONFETTI_PICTURE];

type Ctx = OffscreenCanvasRenderingContext2D;
const W = 1280;
const H = 720;

export const FULL_BUDGET = 600;
export const HALF_BUDGET = 300;
const COLOURS = ["#ffd24a", "#ff4d5e", "#4dff8a", "#4db8ff", "#ff6bd6", "#ffffff", "#b07bff", "#ff9a3c"];
const STYLES = ["peony", "peony", "ring", "willow", "crackle", "heart", "star"] as const;
type Style = (typeof STYLES)[number];
const SPARKS: Record<Style, number> = { peony: 80, ring: 56, willow: 64, crackle: 70, heart: 60, star: 60 };

interface Rocket {
  x: number;
  y: number;
  vx: number;
  vy: number;
  burstY: number;
  finale: boolean;
}
interface Spark {
  x: number;
  y: number;
  vx: number;
  vy: number;
  born: number;
  life: number;
  colour: string;
  drag: number;
  gravity: number;
  crackle: boolean;
}
interface Burst {
  x: number;
  y: number;
  at: number;
  sheet: number;
}
interface Piece {
  x: number;
  y: number;
  vy: number;
  spin: number;
  size: number;
  colour: string;
  frame: number;
}

export class FireworksShow {
  rockets: Rocket[] = [];
  sparks: Spark[] = [];
  bursts: Burst[] = [];
  pieces: Piece[] = [];
  /** Smoothed step time, ms. */
  stepMs = 16.67;
  halved = false;
  /** How often the budget was halved since the show started (the bench reads it). */
  halvings = 0;
  private nextRocket = 0;
  private nextFinale = 0;
  private nextPiece = 0;
  private finaleQueue: number[] = [];
  private colourAt = 0;

  constructor(private readonly random: Random = Math.random) {}

  get budget(): number {
    return this.halved ? HALF_BUDGET : FULL_BUDGET;
  }

  get particles(): number {
    return this.sparks.length + this.pieces.length;
  }

  /** One step: the budget follows the smoothed step time (above 30 ms halves it, below 22 ms restores it). */
  measure(elapsedMs: number): void {
    this.stepMs += 0.08 * (clamp(elapsedMs, 1, 200) - this.stepMs);
    if (!this.halved && this.stepMs > 30) {
      this.halved = true;
      this.halvings += 1;
    } else if (this.halved && this.stepMs < 22) this.halved = false;
  }

  private launch(now: number, finale: boolean): void {
    const r = this.random;
    const x = (finale ? between(r, 0.06, 0.94) : between(r, 0.08, 0.92)) * W;
    const burstY = (finale ? between(r, 0.1, 0.4) : between(r, 0.14, 0.45)) * H;
    this.rockets.push({ x, y: H + 10, vx: between(r, -1, 1), vy: -between(r, 13, 17), burstY, finale });
    void now;
  }

  private burst(rocket: Rocket, now: number): void {
    const r = this.random;
    const style = STYLES[Math.floor(r() * STYLES.length)];
    let n = SPARKS[style];
    if (this.halved) n = Math.floor(n / 2);
    const room = this.budget - this.particles;
    n = Math.min(n, Math.max(0, room + this.pieces.length));
    if (n < 6) return;
    const colours = [0, 1, 2].map((i) => COLOURS[(this.colourAt + i) % COLOURS.length]);
    this.colourAt = (this.colourAt + 3) % COLOURS.length;
    for (let i = 0; i < n; i++) {
      const a = (i / n) * Math.PI * 2;
      let vx = Math.cos(a);
      let vy = Math.sin(a);
      let speed = between(r, 3, 7);
      if (style === "ring") vy *= 0.55;
      if (style === "heart") {
        const t = a;
        vx = (16 * Math.sin(t) ** 3) / 16;
        vy = -(13 * Math.cos(t) - 5 * Math.cos(2 * t) - 2 * Math.cos(3 * t) - Math.cos(4 * t)) / 16;
        speed = 5;
      }
      if (style === "star") speed *= 0.6 + 0.4 * Math.abs(Math.cos((5 * a) / 2));
      const willow = style === "willow";
      this.sparks.push({
        x: rocket.x,
        y: rocket.y,
        vx: vx * speed,
        vy: vy * speed,
        born: now,
        life: willow ? 2600 : between(r, 1100, 1700),
        colour: colours[i % 3],
        drag: willow ? 0.975 : 0.985,
        gravity: willow ? 0.07 : 0.1,
        crackle: style === "crackle",
      });
    }
    this.bursts.push({ x: rocket.x, y: rocket.y, at: now, sheet: 1 + Math.floor(r() * SHEETS) });
    this.trim();
  }

  /** Over budget: falling pieces go first, then the oldest sparks. */
  private trim(): void {
    let over = this.particles - this.budget;
    if (over <= 0) return;
    const pieces = Math.min(over, this.pieces.length);
    this.pieces.splice(0, pieces);
    over -= pieces;
    if (over > 0) this.sparks.splice(0, over);
  }

  step(now: number, k: number): void {
    const r = this.random;
    if (this.nextRocket === 0) {
      this.nextRocket = now;
      this.nextFinale = now + between(r, 8000, 12000);
      this.nextPiece = now;
    }
    if (now >= this.nextRocket && this.rockets.length < 4) {
      this.launch(now, false);
      this.nextRocket = now + between(r, 500, 1100);
    }
    if (now >= this.nextFinale) {
      const count = this.halved ? 5 : 9;
      for (let i = 0; i < count; i++) this.finaleQueue.push(now + i * 160 + r() * 80);
      this.nextFinale = now + between(r, 8000, 12000);
    }
    this.finaleQueue = this.finaleQueue.filter((at) => {
      if (at > now) return true;
      this.launch(now, true);
      return false;
    });
    for (const rocket of this.rockets) {
      rocket.vy += 0.12 * k;
      rocket.x += rocket.vx * k;
      rocket.y += rocket.vy * k;
    }
    this.rockets = this.rockets.filter((rocket) => {
      if (rocket.y > rocket.burstY && rocket.vy < -2) return true;
      this.burst(rocket, now);
      return false;
    });
    for (const s of this.sparks) {
      const drag = s.drag ** k;
      s.vx *= drag;
      s.vy = s.vy * drag + s.gravity * k;
      s.x += s.vx * k;
      s.y += s.vy * k;
    }
    this.sparks = this.sparks.filter((s) => now - s.born < s.life && s.y < H + 20);
    this.bursts = this.bursts.filter((b) => now - b.at < 700);
    const maxPieces = this.halved ? 25 : 55;
    if (now >= this.nextPiece && this.pieces.length < maxPieces && this.particles < this.budget) {
      this.pieces.push({
        x: between(r, 0, W),
        y: -20,
        vy: between(r, 1.2, 2.6),
        spin: r() * Math.PI,
        size: between(r, 10, 22),
        colour: COLOURS[Math.floor(r() * COLOURS.length)],
        frame: Math.floor(r() * 8),
      });
      this.nextPiece = now + between(r, 60, 160);
    }
    for (const p of this.pieces) {
      p.y += p.vy * k;
      p.spin += 0.05 * k;
    }
    this.pieces = this.pieces.filter((p) => p.y < H + 30);
    this.trim();
  }

  draw(c: Ctx, now: number, imageOf: (src: string) => CanvasImageSource | null): void {
    c.save();
    c.globalCompositeOperation = "lighter";
    for (const rocket of this.rockets) {
      c.fillStyle = "#ffe9a8";
      c.beginPath();
      c.arc(rocket.x, rocket.y, 3, 0, Math.PI * 2);
      c.fill();
    }
    for (const b of this.bursts) {
      const age = now - b.at;
      const sheet = imageOf(sheetPicture(b.sheet));
      if (sheet && "height" in sheet) {
        // Eight square frames side by side (the sheet may have been scaled down as it was decoded).
        const side = Number(sheet.height);
        const frame = Math.min(7, Math.floor((age / 700) * 8));
        c.globalAlpha = 1 - age / 700;
        c.drawImage(sheet, frame * side, 0, side, side, b.x - 190, b.y - 190, 380, 380);
      } else if (age < 260) {
        const g = c.createRadialGradient(b.x, b.y, 0, b.x, b.y, 120);
        g.addColorStop(0, `rgba(255, 240, 200, ${0.6 * (1 - age / 260)})`);
        g.addColorStop(1, "rgba(255, 240, 200, 0)");
        c.globalAlpha = 1;
        c.fillStyle = g;
        c.fillRect(b.x - 120, b.y - 120, 240, 240);
      }
    }
    for (const s of this.sparks) {
      const life = 1 - (now - s.born) / s.life;
      c.globalAlpha = clamp(life, 0, 1) * (s.crackle && Math.floor(now / 60 + s.x) % 2 ? 0.3 : 1);
      c.fillStyle = s.crackle && life < 0.5 ? "#ffffff" : s.colour;
      c.fillRect(s.x - 1.5, s.y - 1.5, 3, 3);
    }
    const confetti = imageOf(CONFETTI_PICTURE);
    for (const p of this.pieces) {
      c.globalAlpha = 0.9;
      c.save();
      c.translate(p.x, p.y);
      c.rotate(p.spin);
      if (confetti && "height" in confetti) {
        const side = Number(confetti.height);
        c.drawImage(confetti, p.frame * side, 0, side, side, -p.size / 2, -p.size / 2, p.size, p.size);
      } else {
        c.fillStyle = p.colour;
        c.fillRect(-p.size / 2, -p.size / 4, p.size, p.size / 2);
      }
      c.restore();
    }
    c.restore();
  }
}
