// The teacher's drawings: strokes, shapes and stamps, and the part of the picture they touch.

import type { Stroke } from "../scene/record";
import { stampSize } from "../scene/record";
import { H, W } from "./compose_math";

type Ctx = OffscreenCanvasRenderingContext2D;

function star(c: Ctx, x: number, y: number, r: number): void {
  c.beginPath();
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 === 0 ? r : r * 0.45;
    c.lineTo(x + rr * Math.cos(a), y + rr * Math.sin(a));
  }
  c.closePath();
  c.fill();
}

function drawStamp(c: Ctx, s: Stroke): void {
  const p = s.points[0];
  const size = stampSize(s.width);
  const half = size / 2;
  c.lineWidth = Math.max(3, size / 14);
  switch (s.stamp) {
    case "star":
      star(c, p.x, p.y, half);
      break;
    case "check":
      c.lineWidth = size / 7;
      c.beginPath();
      c.moveTo(p.x - half * 0.8, p.y);
      c.lineTo(p.x - half * 0.2, p.y + half * 0.6);
      c.lineTo(p.x + half * 0.8, p.y - half * 0.6);
      c.stroke();
      break;
    case "smiley":
      c.beginPath();
      c.arc(p.x, p.y, half * 0.9, 0, Math.PI * 2);
      c.stroke();
      c.beginPath();
      c.arc(p.x - half * 0.3, p.y - half * 0.2, size / 16, 0, Math.PI * 2);
      c.arc(p.x + half * 0.3, p.y - half * 0.2, size / 16, 0, Math.PI * 2);
      c.fill();
      c.beginPath();
      c.arc(p.x, p.y + half * 0.05, half * 0.5, 0.15 * Math.PI, 0.85 * Math.PI);
      c.stroke();
      break;
    case "heart":
      c.beginPath();
      c.moveTo(p.x, p.y + half * 0.8);
      c.bezierCurveTo(p.x - half * 1.2, p.y, p.x - half * 0.6, p.y - half * 0.9, p.x, p.y - half * 0.35);
      c.bezierCurveTo(p.x + half * 0.6, p.y - half * 0.9, p.x + half * 1.2, p.y, p.x, p.y + half * 0.8);
      c.fill();
      break;
    case "thumb":
      c.beginPath();
      c.roundRect(p.x - half * 0.7, p.y - half * 0.1, half * 0.45, half * 0.9, half * 0.1);
      c.roundRect(p.x - half * 0.2, p.y - half * 0.2, half * 0.9, half, half * 0.2);
      c.roundRect(p.x - half * 0.1, p.y - half * 0.9, half * 0.35, half * 0.8, half * 0.15);
      c.fill();
      break;
    case "hundred":
      c.font = `900 ${0.8 * size}px system-ui, sans-serif`;
      c.textAlign = "center";
      c.textBaseline = "middle";
      c.fillText("100", p.x, p.y);
      c.beginPath();
      c.moveTo(p.x - half, p.y + half * 0.7);
      c.lineTo(p.x + half, p.y + half * 0.7);
      c.stroke();
      break;
  }
}

/** The part of the picture the strokes can touch, or null when none is on it. */
export function strokeBounds(strokes: Stroke[]): { x: number; y: number; w: number; h: number } | null {
  let x0 = Infinity;
  let y0 = Infinity;
  let x1 = -Infinity;
  let y1 = -Infinity;
  for (const s of strokes) {
    // Round caps, arrow heads and stamps reach beyond the points.
    const reach = Math.max(2 * s.width, Math.max(16, 4 * s.width), s.kind === "stamp" ? stampSize(s.width) : 0) + 4;
    for (const p of s.points) {
      x0 = Math.min(x0, p.x - reach);
      y0 = Math.min(y0, p.y - reach);
      x1 = Math.max(x1, p.x + reach);
      y1 = Math.max(y1, p.y + reach);
    }
  }
  x0 = Math.max(0, Math.floor(x0));
  y0 = Math.max(0, Math.floor(y0));
  x1 = Math.min(W, Math.ceil(x1));
  y1 = Math.min(H, Math.ceil(y1));
  return x1 > x0 && y1 > y0 ? { x: x0, y: y0, w: x1 - x0, h: y1 - y0 } : null;
}

export function drawStroke(c: Ctx, s: Stroke): void {
  const pts = s.points;
  if (pts.length === 0) return;
  c.save();
  c.strokeStyle = s.color;
  c.fillStyle = s.color;
  c.lineWidth = s.width;
  c.lineCap = "round";
  c.lineJoin = "round";
  const a = pts[0];
  const b = pts[pts.length - 1];
  switch (s.kind) {
    case "stamp":
      drawStamp(c, s);
      break;
    case undefined:
      c.beginPath();
      c.moveTo(a.x, a.y);
      if (pts.length === 1) c.lineTo(a.x + 0.01, a.y);
      for (const p of pts.slice(1)) c.lineTo(p.x, p.y);
      c.stroke();
      break;
    case "line":
    case "arrow": {
      c.beginPath();
      c.moveTo(a.x, a.y);
      c.lineTo(b.x, b.y);
      if (s.kind === "arrow") {
        const head = Math.max(16, 4 * s.width);
        const angle = Math.atan2(b.y - a.y, b.x - a.x);
        for (const side of [-0.5, 0.5]) {
          c.moveTo(b.x, b.y);
          c.lineTo(b.x - head * Math.cos(angle + side), b.y - head * Math.sin(angle + side));
        }
      }
      c.stroke();
      break;
    }
    case "rect":
      c.strokeRect(Math.min(a.x, b.x), Math.min(a.y, b.y), Math.abs(b.x - a.x), Math.abs(b.y - a.y));
      break;
    case "circle":
      c.beginPath();
      c.ellipse((a.x + b.x) / 2, (a.y + b.y) / 2, Math.max(1, Math.abs(b.x - a.x) / 2), Math.max(1, Math.abs(b.y - a.y) / 2), 0, 0, Math.PI * 2);
      c.stroke();
      break;
  }
  c.restore();
}
