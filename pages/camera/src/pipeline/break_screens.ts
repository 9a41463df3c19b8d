// The break screens: a still (a look or a chosen picture, with or without the caption) or the
// pause card.

import { EMPTY, H, W } from "./compose_math";
import type { Drawable, Still } from "./layers";
import { scenePlacementOf, sizeOf } from "./pictures";

type Ctx = OffscreenCanvasRenderingContext2D;

const SEGOE = '"Segoe UI", Andika, "DejaVu Sans", sans-serif';

/**
 * One break picture: the still when its picture is there (true), else the pause card. `natural`
 * is the picture's own size, its proportions (its bitmap's sides are rounded to a box).
 */
export function paintBreak(c: Ctx, still: Still | null, picture: CanvasImageSource | null, now: number, natural?: [number, number]): boolean {
  c.setTransform(1, 0, 0, 1, 0, 0);
  c.globalAlpha = 1;
  c.globalCompositeOperation = "source-over";
  c.filter = "none";
  const s = now / 1000;
  if (still && picture) {
    c.fillStyle = EMPTY;
    c.fillRect(0, 0, W, H);
    const [nw, nh] = natural ?? sizeOf(picture as Drawable);
    const p = scenePlacementOf(nw, nh, 1, 0, 0);
    c.drawImage(picture, p.dx, p.dy, p.dw, p.dh);
    if (still.caption) {
      c.fillStyle = "rgba(15, 23, 42, 0.62)";
      c.fillRect(0, 608, W, 112);
      c.fillStyle = "#ffffff";
      c.font = `bold 52px ${SEGOE}`;
      c.textAlign = "center";
      c.textBaseline = "middle";
      const text = "Be right back!";
      const tw = c.measureText(text).width;
      c.fillText(text, W / 2 - 40, 664);
      for (let i = 0; i < 3; i++) {
        c.globalAlpha = 0.35 + 0.65 * Math.max(0, Math.sin(3 * s - 0.7 * i));
        c.beginPath();
        c.arc(W / 2 - 40 + tw / 2 + 24 + 26 * i, 668, 7, 0, Math.PI * 2);
        c.fill();
      }
      c.globalAlpha = 1;
    }
    return true;
  }
  pauseCard(c, s);
  return false;
}

function pauseCard(c: Ctx, s: number): void {
  const g = c.createLinearGradient(0, 0, W, H);
  g.addColorStop(0, "#0d9488");
  g.addColorStop(1, "#2563eb");
  c.fillStyle = g;
  c.fillRect(0, 0, W, H);
  c.fillStyle = "#ffffff";
  c.beginPath();
  c.roundRect(560, 210, 160, 120, [8, 8, 50, 50]);
  c.fill();
  c.strokeStyle = "#ffffff";
  c.lineWidth = 16;
  c.beginPath();
  c.arc(728, 260, 30, -Math.PI / 2, Math.PI / 2);
  c.stroke();
  c.fillStyle = "rgba(255, 255, 255, 0.35)";
  c.beginPath();
  c.ellipse(640, 342, 65, 9, 0, 0, Math.PI * 2);
  c.fill();
  c.strokeStyle = "rgba(255, 255, 255, 0.8)";
  c.lineWidth = 8;
  c.lineCap = "round";
  for (let i = 0; i < 3; i++) {
    const x = 600 + 40 * i;
    const rise = (s * 20 + i * 13) % 20;
    c.beginPath();
    c.moveTo(x, 190 - rise);
    c.bezierCurveTo(x - 14, 170 - rise, x + 14, 150 - rise, x, 130 - rise);
    c.stroke();
  }
  c.fillStyle = "#ffffff";
  c.textAlign = "center";
  c.textBaseline = "middle";
  c.font = `bold 96px ${SEGOE}`;
  c.fillText("Be right back!", 640, 470);
  c.fillStyle = "rgba(255, 255, 255, 0.9)";
  c.font = `40px ${SEGOE}`;
  c.fillText("Your teacher will be back in a moment.", 640, 545);
  c.fillStyle = "#ffffff";
  for (let i = 0; i < 3; i++) {
    c.globalAlpha = 0.35 + 0.65 * Math.max(0, Math.sin(3 * s - 0.7 * i));
    c.beginPath();
    c.arc(600 + 40 * i, 615, 10, 0, Math.PI * 2);
    c.fill();
  }
  c.globalAlpha = 1;
}

