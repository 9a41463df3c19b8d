// Drawn hair and blank faces. Hair is drawn once per style and colour pair into a picture of
// 5.2 × 6.6 units (130 pixels a unit) with the face cut out of it; blank faces are drawn in
// place, the face ellipse with each style's own ears, muzzle, mane or features.

const PX = 130;
const W = 5.2,
  H = 6.6;
/** Where the reference point (the piece's centre) sits in the hair picture, in units. */
const OX = 2.6,
  OY = 3.2;
const KEEP = 40;
const cache = new Map<string, HTMLCanvasElement>();

type G = CanvasRenderingContext2D;

function ell(g: G, x: number, y: number, rx: number, ry: number, rot = 0): void {
  g.moveTo(x + rx * Math.cos(rot), y + rx * Math.sin(rot));
  g.ellipse(x, y, rx, ry, rot, 0, Math.PI * 2);
}

/** Hair shapes in units around the reference point, before the face is cut out. */
function shape(g: G, style: string, c1: string, c2: string): void {
  const fill = (c: string, draw: () => void) => {
    g.fillStyle = c;
    g.beginPath();
    draw();
    g.fill();
  };
  const cap = (ry = 1.5, y = -0.3) => fill(c1, () => ell(g, 0, y, 1.45, ry));
  const sides = (bottom: number) =>
    fill(c1, () => {
      g.moveTo(-1.45, -0.3);
      g.lineTo(-1.5, bottom - 0.3);
      g.quadraticCurveTo(-1.5, bottom, -1.1, bottom);
      g.lineTo(1.1, bottom);
      g.quadraticCurveTo(1.5, bottom, 1.5, bottom - 0.3);
      g.lineTo(1.45, -0.3);
      g.closePath();
    });
  const tie = (x: number, y: number) => fill(c2, () => ell(g, x, y, 0.18, 0.12));
  switch (style) {
    case "long":
      cap();
      sides(2.7);
      break;
    case "bob":
      cap();
      sides(1.35);
      break;
    case "bun":
      cap(1.4);
      fill(c1, () => ell(g, 0, -1.95, 0.55, 0.5));
      tie(0, -1.5);
      break;
    case "curly":
      cap(1.45);
      fill(c1, () => {
        for (let i = 0; i <= 12; i++) {
          const a = Math.PI * (1.0 + i / 12);
          ell(g, 1.45 * Math.cos(a), -0.3 + 1.5 * Math.sin(a), 0.38, 0.38);
        }
        for (const s of [-1, 1]) for (let k = 0; k < 3; k++) ell(g, s * 1.45, 0.1 + k * 0.45, 0.34, 0.34);
      });
      break;
    case "afro":
      fill(c1, () => {
        ell(g, 0, -0.55, 2.15, 2.0);
        for (let i = 0; i < 16; i++) {
          const a = (i / 16) * Math.PI * 2;
          ell(g, 2.05 * Math.cos(a), -0.55 + 1.9 * Math.sin(a), 0.32, 0.32);
        }
      });
      break;
    case "mohawk":
      // Shaved sides: stubble under the crest.
      g.globalAlpha = 0.3;
      fill(c1, () => ell(g, 0, -0.6, 1.36, 1.2));
      g.globalAlpha = 1;
      fill(c1, () => {
        g.moveTo(-0.3, -0.9);
        for (let i = 0; i <= 6; i++) g.lineTo(-0.28 + (i * 0.56) / 6, -2.3 - (i % 2 ? 0.35 : 0) + Math.abs(i - 3) * 0.18);
        g.lineTo(0.3, -0.9);
        g.closePath();
      });
      fill(c2, () => ell(g, 0, -1.7, 0.12, 0.55));
      break;
    case "pigtails":
      cap(1.45);
      for (const s of [-1, 1]) {
        fill(c1, () => ell(g, s * 1.75, 0.6, 0.42, 0.95, s * 0.25));
        tie(s * 1.55, -0.15);
      }
      break;
    case "braid":
    case "braids":
      cap(1.45);
      for (const s of style === "braid" ? [1] : [-1, 1]) {
        fill(c1, () => {
          for (let k = 0; k < 6; k++) ell(g, s * (1.45 - k * 0.04), 0.2 + k * 0.42, 0.3, 0.26);
        });
        tie(s * 1.25, 2.55);
      }
      break;
    case "ponytail":
      cap(1.45);
      fill(c1, () => ell(g, 1.75, -0.35, 0.45, 1.15, -0.5));
      tie(1.25, -1.0);
      break;
    case "wavy":
      cap();
      sides(2.5);
      fill(c1, () => {
        for (const s of [-1, 1]) for (let k = 0; k < 6; k++) ell(g, s * (1.5 + (k % 2 ? 0.12 : -0.02)), 0 + k * 0.45, 0.28, 0.3);
      });
      break;
    case "buzz":
      fill(c1, () => ell(g, 0, -0.35, 1.36, 1.4));
      break;
    case "spacebuns":
      cap(1.45);
      for (const s of [-1, 1]) {
        fill(c1, () => ell(g, s * 1.0, -1.75, 0.55, 0.55));
        tie(s * 0.78, -1.3);
      }
      break;
    case "fringe":
      cap();
      sides(2.6);
      break;
    case "clown":
      for (const s of [-1, 1]) fill(c1, () => ell(g, s * 1.55, -0.35, 0.85, 0.95));
      fill(c2, () => ell(g, 0, -1.45, 0.9, 0.25));
      break;
    default: // short
      cap(1.35, -0.35);
      break;
  }
}

/** The hair picture of a style and colour pair (kept; the store empties past 40). */
export function hairPicture(style: string, c1: string, c2: string): HTMLCanvasElement {
  const key = `${style}|${c1}|${c2}`;
  const have = cache.get(key);
  if (have) return have;
  if (cache.size >= KEEP) cache.clear();
  const c = document.createElement("canvas");
  c.width = Math.round(W * PX);
  c.height = Math.round(H * PX);
  const g = c.getContext("2d")!;
  g.scale(PX, PX);
  g.translate(OX, OY);
  shape(g, style, c1, c2);
  // The face is cut out and outlined.
  g.globalCompositeOperation = "destination-out";
  g.beginPath();
  ell(g, 0, 0.35, 1.08, 1.3);
  g.fill();
  g.globalCompositeOperation = "source-atop";
  g.strokeStyle = "rgba(0,0,0,0.35)";
  g.lineWidth = 0.05;
  g.beginPath();
  ell(g, 0, 0.35, 1.08, 1.3);
  g.stroke();
  g.globalCompositeOperation = "source-over";
  if (style === "fringe") {
    // Bangs over the forehead, on top of the cut.
    g.fillStyle = c1;
    g.beginPath();
    g.moveTo(-1.05, -0.75);
    g.quadraticCurveTo(0, -1.45, 1.05, -0.75);
    for (let i = 0; i <= 6; i++) g.lineTo(1.0 - (i * 2) / 6, -0.75 + (i % 2 ? 0.04 : 0.14));
    g.closePath();
    g.fill();
  }
  cache.set(key, c);
  return c;
}

/** Draws hair in a w × h box (pixels) centred on the origin. */
export function drawHair(g: G, style: string, c1: string, c2: string, w: number, h: number): void {
  const pic = hairPicture(style, c1, c2);
  const kx = w / 3.4,
    ky = h / 3.8;
  g.drawImage(pic, -OX * kx, -OY * ky, W * kx, H * ky);
}

/** Draws a blank face in a w × h box (pixels) centred on the origin. */
export function drawBase(g: G, style: string, c1: string, c2: string, w: number, h: number): void {
  g.save();
  g.scale(w / 3.4, h / 3.8);
  g.lineWidth = 0.04;
  g.strokeStyle = "rgba(0,0,0,0.35)";
  const fill = (c: string, draw: () => void, stroke = true) => {
    g.fillStyle = c;
    g.beginPath();
    draw();
    g.fill();
    if (stroke) g.stroke();
  };
  const tri = (x: number, y: number, s: number, tilt: number) => {
    g.moveTo(x - 0.45 * s, y + 0.35);
    g.lineTo(x + tilt, y - 0.75);
    g.lineTo(x + 0.45 * s, y + 0.35);
    g.closePath();
  };
  // Behind the face.
  switch (style) {
    case "cat":
      for (const s of [-1, 1]) {
        fill(c1, () => tri(s * 0.9, -1.15, 1, s * 0.15));
        fill(c2, () => tri(s * 0.9, -0.95, 0.55, s * 0.1), false);
      }
      break;
    case "dog":
      for (const s of [-1, 1]) fill(c2, () => ell(g, s * 1.35, 0.1, 0.4, 0.95, s * -0.3));
      break;
    case "bear":
    case "panda":
    case "monkey":
      for (const s of [-1, 1]) fill(style === "panda" ? c2 : c1, () => ell(g, s * (style === "monkey" ? 1.4 : 1.0), style === "monkey" ? 0 : -1.25, 0.42, 0.42));
      break;
    case "rabbit":
      for (const s of [-1, 1]) {
        fill(c1, () => ell(g, s * 0.55, -2.0, 0.3, 0.9, s * 0.12));
        fill(c2, () => ell(g, s * 0.55, -1.95, 0.15, 0.65, s * 0.12), false);
      }
      break;
    case "pig":
      for (const s of [-1, 1]) fill(c1, () => tri(s * 0.9, -1.1, 0.8, s * 0.3));
      break;
    case "lion":
      fill(c2, () => {
        for (let i = 0; i < 14; i++) {
          const a = (i / 14) * Math.PI * 2;
          ell(g, 1.55 * Math.cos(a), 1.8 * Math.sin(a), 0.5, 0.5);
        }
        ell(g, 0, 0, 1.6, 1.9);
      });
      break;
    case "person":
      for (const s of [-1, 1]) fill(c1, () => ell(g, s * 1.35, 0.2, 0.22, 0.36));
      break;
    case "alien":
      for (const s of [-1, 1]) {
        g.beginPath();
        g.moveTo(s * 0.4, -1.4);
        g.lineTo(s * 0.8, -2.2);
        g.stroke();
        fill(c2, () => ell(g, s * 0.8, -2.2, 0.16, 0.16));
      }
      break;
    case "robot":
      g.beginPath();
      g.moveTo(0, -1.6);
      g.lineTo(0, -2.1);
      g.stroke();
      fill(c2, () => ell(g, 0, -2.15, 0.14, 0.14));
      break;
    case "flower":
      fill(c2, () => {
        for (let i = 0; i < 12; i++) {
          const a = (i / 12) * Math.PI * 2;
          ell(g, 1.75 * Math.cos(a), 1.95 * Math.sin(a), 0.4, 0.55, a + Math.PI / 2);
        }
      });
      break;
  }
  // The face.
  if (style === "robot") {
    fill(c1, () => {
      g.roundRect(-1.3, -1.55, 2.6, 3.2, 0.35);
    });
  } else fill(c1, () => ell(g, 0, 0, 1.35, 1.65));
  // In front of the face.
  switch (style) {
    case "dog":
    case "bear":
    case "lion":
      fill(style === "lion" ? "#fff3d6" : c2 === c1 ? "#ffffff" : style === "dog" ? "#f3e2cc" : c2, () => ell(g, 0, 0.85, 0.62, 0.48), false);
      break;
    case "pig":
      fill(c2, () => ell(g, 0, 0.75, 0.42, 0.3));
      break;
    case "panda":
      for (const s of [-1, 1]) fill(c2, () => ell(g, s * 0.5, 0.3, 0.3, 0.38, s * 0.5), false);
      break;
    case "monkey":
      fill(c2, () => {
        ell(g, -0.45, 0.2, 0.55, 0.6);
        ell(g, 0.45, 0.2, 0.55, 0.6);
        ell(g, 0, 0.9, 0.8, 0.55);
      }, false);
      break;
    case "person":
      g.globalAlpha = 0.45;
      for (const s of [-1, 1]) fill(c2, () => ell(g, s * 0.85, 0.85, 0.25, 0.16), false);
      g.globalAlpha = 1;
      break;
    case "pumpkin":
      g.strokeStyle = "rgba(0,0,0,0.25)";
      for (const x of [-0.7, 0, 0.7]) {
        g.beginPath();
        g.ellipse(x * 0.7, 0, Math.abs(x) * 0.9 + 0.25, 1.6, 0, 0, Math.PI * 2);
        g.stroke();
      }
      fill(c2, () => g.rect(-0.12, -2.0, 0.24, 0.45));
      break;
    case "rabbit":
    case "cat":
      fill(c2, () => ell(g, 0, 0.72, 0.12, 0.08), false);
      break;
  }
  g.restore();
}
