// Drawing a background: the base once per change into its own picture, the layers over it.

import { drawDesign } from "./bg_designs";
import { fontOf, H, textLines, W, type Base, type Layer } from "./bg_model";

export function canvasOf(w: number, h: number): HTMLCanvasElement {
  const c = document.createElement("canvas");
  c.width = w;
  c.height = h;
  return c;
}

/** The base at w×h (designs and pictures scaled from the 1280×720 space). */
export function renderBase(base: Base, w = W, h = H): HTMLCanvasElement {
  const c = canvasOf(w, h);
  const g = c.getContext("2d")!;
  const k = w / W;
  if (base.type === "color") {
    g.fillStyle = base.color;
    g.fillRect(0, 0, w, h);
  } else if (base.type === "gradient") {
    const grad = g.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, base.c1);
    grad.addColorStop(1, base.c2);
    g.fillStyle = grad;
    g.fillRect(0, 0, w, h);
  } else if (base.type === "template") {
    g.scale(k, k);
    drawDesign(g, base.id);
  } else {
    g.fillStyle = "#000000";
    g.fillRect(0, 0, w, h);
    const p = base.picture;
    if (p && p.width > 0 && p.height > 0) {
      const f = (base.fit === "cover" ? Math.max : Math.min)(W / p.width, H / p.height) * k;
      g.drawImage(p, (w - p.width * f) / 2, (h - p.height * f) / 2, p.width * f, p.height * f);
    }
  }
  return c;
}

/** One layer at output scale k (output width / 1280). */
export function drawLayer(g: CanvasRenderingContext2D, layer: Layer, k: number): void {
  g.save();
  g.translate(layer.x * k, layer.y * k);
  g.rotate((layer.rot * Math.PI) / 180);
  g.globalAlpha = layer.alpha;
  if (layer.type === "prop") {
    const p = layer.picture;
    if (p && p.width > 0) {
      const w = layer.baseW * layer.scale * k;
      const h = (w * p.height) / p.width;
      if (layer.flip) g.scale(-1, 1);
      g.drawImage(p, -w / 2, -h / 2, w, h);
    }
  } else {
    g.font = fontOf(layer, k);
    g.textBaseline = "middle";
    g.textAlign = layer.align;
    const box = textLines(layer, (line) => g.measureText(line).width, k);
    if (layer.shadow) {
      g.shadowColor = "rgba(0,0,0,.45)";
      g.shadowBlur = 10 * k * layer.scale;
      g.shadowOffsetY = 5 * k * layer.scale;
    }
    g.lineJoin = "round";
    g.lineWidth = layer.outW * layer.scale * k;
    g.strokeStyle = layer.outline;
    g.fillStyle = layer.color;
    for (const line of box.lines) {
      if (layer.outW > 0) g.strokeText(line.text, line.x, line.y);
      g.fillText(line.text, line.x, line.y);
    }
  }
  g.restore();
}

/** The layer's box (before turning) in the 1280×720 space, for hits and handles. */
export function layerBox(g: CanvasRenderingContext2D, layer: Layer): { w: number; h: number } {
  if (layer.type === "prop") {
    const p = layer.picture;
    const w = layer.baseW * layer.scale;
    return { w, h: p && p.width > 0 ? (w * p.height) / p.width : w };
  }
  g.save();
  g.font = fontOf(layer, 1);
  const box = textLines(layer, (line) => g.measureText(line).width, 1);
  g.restore();
  return { w: box.width, h: box.height };
}

export function renderPicture(base: Base, layers: Layer[], w: number, h: number): HTMLCanvasElement {
  const c = renderBase(base, w, h);
  const g = c.getContext("2d")!;
  for (const l of layers) drawLayer(g, l, w / W);
  return c;
}
