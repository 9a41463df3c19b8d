// The designer packs' pictures, drawn in the 1280×720 space. Scattered things come from a seeded
// generator so each design looks the same every time, and keep the calm middle mostly free.

import { H, keepsCalm, parkMiller, W } from "./bg_model";
import { own_entry } from "../../../shared/own";

type G = CanvasRenderingContext2D;
type Rand = () => number;

function sky(g: G, stops: string[]) {
  const grad = g.createLinearGradient(0, 0, 0, H);
  stops.forEach((c, i) => grad.addColorStop(i / Math.max(1, stops.length - 1), c));
  g.fillStyle = grad;
  g.fillRect(0, 0, W, H);
}

function circle(g: G, x: number, y: number, r: number, fill: string) {
  g.beginPath();
  g.arc(x, y, r, 0, Math.PI * 2);
  g.fillStyle = fill;
  g.fill();
}

function sun(g: G, x: number, y: number, r: number, colour = "#ffd24a") {
  const glow = g.createRadialGradient(x, y, r * 0.5, x, y, r * 2.2);
  glow.addColorStop(0, "rgba(255,230,140,0.7)");
  glow.addColorStop(1, "rgba(255,230,140,0)");
  g.fillStyle = glow;
  g.fillRect(x - r * 2.2, y - r * 2.2, r * 4.4, r * 4.4);
  circle(g, x, y, r, colour);
}

function moon(g: G, x: number, y: number, r: number, colour = "#fff3c4") {
  circle(g, x, y, r, colour);
}

function cloud(g: G, x: number, y: number, s: number, colour = "rgba(255,255,255,0.92)") {
  for (const [dx, dy, r] of [[-40, 8, 34], [0, -10, 44], [42, 6, 36], [80, 14, 26], [-76, 16, 24]]) circle(g, x + dx * s, y + dy * s, r * s, colour);
}

function hills(g: G, y: number, colour: string, amp: number, phase: number) {
  g.beginPath();
  g.moveTo(0, H);
  for (let x = 0; x <= W; x += 20) g.lineTo(x, y + Math.sin(x / 180 + phase) * amp + Math.sin(x / 67 + phase * 2) * amp * 0.25);
  g.lineTo(W, H);
  g.closePath();
  g.fillStyle = colour;
  g.fill();
}

function tree(g: G, x: number, y: number, s: number, leaves: string, trunk = "#6b4226") {
  g.fillStyle = trunk;
  g.fillRect(x - 8 * s, y - 60 * s, 16 * s, 60 * s);
  circle(g, x, y - 90 * s, 50 * s, leaves);
  circle(g, x - 32 * s, y - 70 * s, 34 * s, leaves);
  circle(g, x + 32 * s, y - 70 * s, 34 * s, leaves);
}

function pine(g: G, x: number, y: number, s: number, colour = "#1f6b45", snow = false) {
  g.fillStyle = "#5a3a22";
  g.fillRect(x - 7 * s, y - 22 * s, 14 * s, 22 * s);
  for (let i = 0; i < 3; i++) {
    const top = y - (70 + i * 40) * s;
    const half = (60 - i * 14) * s;
    g.beginPath();
    g.moveTo(x, top - 40 * s);
    g.lineTo(x - half, top + 40 * s);
    g.lineTo(x + half, top + 40 * s);
    g.closePath();
    g.fillStyle = colour;
    g.fill();
    if (snow) {
      g.beginPath();
      g.moveTo(x, top - 40 * s);
      g.lineTo(x - half * 0.35, top - 12 * s);
      g.lineTo(x + half * 0.35, top - 12 * s);
      g.closePath();
      g.fillStyle = "#ffffff";
      g.fill();
    }
  }
}

function flower(g: G, x: number, y: number, s: number, petal: string) {
  g.strokeStyle = "#2f7d32";
  g.lineWidth = 4 * s;
  g.beginPath();
  g.moveTo(x, y);
  g.lineTo(x, y + 40 * s);
  g.stroke();
  for (let i = 0; i < 6; i++) {
    const a = (i / 6) * Math.PI * 2;
    circle(g, x + Math.cos(a) * 12 * s, y + Math.sin(a) * 12 * s, 9 * s, petal);
  }
  circle(g, x, y, 8 * s, "#ffd24a");
}

function blossom(g: G, x: number, y: number, s: number, colour = "#f7a8c4") {
  for (let i = 0; i < 5; i++) {
    const a = (i / 5) * Math.PI * 2 - Math.PI / 2;
    circle(g, x + Math.cos(a) * 8 * s, y + Math.sin(a) * 8 * s, 7 * s, colour);
  }
  circle(g, x, y, 4 * s, "#fff1a8");
}

function leaf(g: G, x: number, y: number, s: number, angle: number, colour: string) {
  g.save();
  g.translate(x, y);
  g.rotate(angle);
  g.beginPath();
  g.ellipse(0, 0, 22 * s, 11 * s, 0, 0, Math.PI * 2);
  g.fillStyle = colour;
  g.fill();
  g.strokeStyle = "rgba(90,40,10,0.5)";
  g.lineWidth = 2 * s;
  g.beginPath();
  g.moveTo(-20 * s, 0);
  g.lineTo(20 * s, 0);
  g.stroke();
  g.restore();
}

function snowflake(g: G, x: number, y: number, r: number) {
  g.strokeStyle = "rgba(255,255,255,0.9)";
  g.lineWidth = Math.max(1.5, r / 5);
  g.beginPath();
  for (let i = 0; i < 3; i++) {
    const a = (i / 3) * Math.PI;
    g.moveTo(x - Math.cos(a) * r, y - Math.sin(a) * r);
    g.lineTo(x + Math.cos(a) * r, y + Math.sin(a) * r);
  }
  g.stroke();
}

function house(g: G, x: number, y: number, s: number, wall: string, roof: string, lit = true) {
  g.fillStyle = wall;
  g.fillRect(x - 50 * s, y - 70 * s, 100 * s, 70 * s);
  g.beginPath();
  g.moveTo(x - 62 * s, y - 70 * s);
  g.lineTo(x, y - 120 * s);
  g.lineTo(x + 62 * s, y - 70 * s);
  g.closePath();
  g.fillStyle = roof;
  g.fill();
  g.fillStyle = lit ? "#ffd76a" : "#9cc3e6";
  g.fillRect(x - 34 * s, y - 52 * s, 22 * s, 22 * s);
  g.fillRect(x + 12 * s, y - 52 * s, 22 * s, 22 * s);
  g.fillStyle = "#5a3a22";
  g.fillRect(x - 10 * s, y - 34 * s, 20 * s, 34 * s);
}

function palm(g: G, x: number, y: number, s: number) {
  g.strokeStyle = "#7a5230";
  g.lineWidth = 14 * s;
  g.beginPath();
  g.moveTo(x, y);
  g.quadraticCurveTo(x + 30 * s, y - 120 * s, x + 10 * s, y - 220 * s);
  g.stroke();
  for (let i = 0; i < 6; i++) {
    const a = -Math.PI / 2 + (i - 2.5) * 0.55;
    g.save();
    g.translate(x + 10 * s, y - 220 * s);
    g.rotate(a);
    g.beginPath();
    g.ellipse(60 * s, 0, 64 * s, 14 * s, 0.25, 0, Math.PI * 2);
    g.fillStyle = "#2f9e44";
    g.fill();
    g.restore();
  }
}

function pumpkin(g: G, x: number, y: number, s: number) {
  for (const dx of [-22, 22, 0]) {
    g.beginPath();
    g.ellipse(x + dx * s, y, 30 * s, 34 * s, 0, 0, Math.PI * 2);
    g.fillStyle = dx === 0 ? "#ff8a1a" : "#f07810";
    g.fill();
  }
  g.fillStyle = "#3f6b22";
  g.fillRect(x - 4 * s, y - 46 * s, 8 * s, 14 * s);
}

function bat(g: G, x: number, y: number, s: number) {
  g.fillStyle = "#1a0b2e";
  g.beginPath();
  g.moveTo(x, y);
  g.quadraticCurveTo(x - 20 * s, y - 20 * s, x - 44 * s, y - 6 * s);
  g.quadraticCurveTo(x - 30 * s, y + 2 * s, x - 28 * s, y + 12 * s);
  g.quadraticCurveTo(x - 14 * s, y + 2 * s, x, y + 10 * s);
  g.quadraticCurveTo(x + 14 * s, y + 2 * s, x + 28 * s, y + 12 * s);
  g.quadraticCurveTo(x + 30 * s, y + 2 * s, x + 44 * s, y - 6 * s);
  g.quadraticCurveTo(x + 20 * s, y - 20 * s, x, y);
  g.fill();
}

function lantern(g: G, x: number, y: number, s: number, colour = "#d7261e") {
  g.strokeStyle = "#8a6d1a";
  g.lineWidth = 2 * s;
  g.beginPath();
  g.moveTo(x, 0);
  g.lineTo(x, y - 40 * s);
  g.stroke();
  g.beginPath();
  g.ellipse(x, y, 34 * s, 40 * s, 0, 0, Math.PI * 2);
  g.fillStyle = colour;
  g.fill();
  g.fillStyle = "#f4c542";
  g.fillRect(x - 18 * s, y - 44 * s, 36 * s, 8 * s);
  g.fillRect(x - 18 * s, y + 36 * s, 36 * s, 8 * s);
  g.strokeStyle = "#f4c542";
  g.beginPath();
  g.moveTo(x, y + 44 * s);
  g.lineTo(x, y + 70 * s);
  g.stroke();
}

function balloon(g: G, x: number, y: number, s: number, colour: string) {
  g.strokeStyle = "rgba(60,60,60,0.6)";
  g.lineWidth = 2;
  g.beginPath();
  g.moveTo(x, y + 44 * s);
  g.quadraticCurveTo(x - 10 * s, y + 100 * s, x + 4 * s, y + 160 * s);
  g.stroke();
  g.beginPath();
  g.ellipse(x, y, 34 * s, 44 * s, 0, 0, Math.PI * 2);
  g.fillStyle = colour;
  g.fill();
  circle(g, x - 12 * s, y - 16 * s, 7 * s, "rgba(255,255,255,0.55)");
}

function bunting(g: G, y: number, colours: string[]) {
  g.strokeStyle = "#8a6d1a";
  g.lineWidth = 3;
  g.beginPath();
  g.moveTo(0, y);
  g.quadraticCurveTo(W / 2, y + 60, W, y);
  g.stroke();
  for (let i = 0; i < 16; i++) {
    const x = 40 + i * 80;
    const t = x / W;
    const yy = y + 4 * 60 * t * (1 - t) * 0.5 * 2;
    g.beginPath();
    g.moveTo(x - 24, yy);
    g.lineTo(x + 24, yy);
    g.lineTo(x, yy + 44);
    g.closePath();
    g.fillStyle = colours[i % colours.length];
    g.fill();
  }
}

function confetti(g: G, rand: Rand, n: number, colours: string[]) {
  for (let i = 0; i < n; i++) {
    const x = rand() * W;
    const y = rand() * H;
    const keep = keepsCalm(x, y, rand, true);
    const c = colours[Math.floor(rand() * colours.length)];
    const a = rand() * Math.PI;
    if (!keep) continue;
    g.save();
    g.translate(x, y);
    g.rotate(a);
    g.fillStyle = c;
    g.fillRect(-6, -3, 12, 6);
    g.restore();
  }
}

function star(g: G, x: number, y: number, r: number, colour: string) {
  g.beginPath();
  for (let i = 0; i < 10; i++) {
    const a = -Math.PI / 2 + (i * Math.PI) / 5;
    const rr = i % 2 === 0 ? r : r * 0.45;
    g.lineTo(x + Math.cos(a) * rr, y + Math.sin(a) * rr);
  }
  g.closePath();
  g.fillStyle = colour;
  g.fill();
}

function scatter(rand: Rand, n: number, draw: (x: number, y: number, r: Rand) => void, yMin = 0, yMax = H) {
  for (let i = 0; i < n; i++) {
    const x = rand() * W;
    const y = yMin + rand() * (yMax - yMin);
    if (keepsCalm(x, y, rand)) draw(x, y, rand);
  }
}

function cake(g: G, x: number, y: number, s: number) {
  g.fillStyle = "#f7c6d9";
  g.fillRect(x - 120 * s, y - 80 * s, 240 * s, 80 * s);
  g.fillStyle = "#fff4f8";
  g.fillRect(x - 90 * s, y - 150 * s, 180 * s, 70 * s);
  g.fillStyle = "#c2306b";
  for (let i = 0; i < 8; i++) circle(g, x - 105 * s + i * 30 * s, y - 80 * s, 10 * s, "#c2306b");
  for (let i = 0; i < 5; i++) {
    const cx = x - 60 * s + i * 30 * s;
    g.fillStyle = ["#3a6fd8", "#f4b942", "#2f9e44", "#e0457b", "#7a3fc4"][i];
    g.fillRect(cx - 4 * s, y - 190 * s, 8 * s, 40 * s);
    g.beginPath();
    g.ellipse(cx, y - 198 * s, 5 * s, 10 * s, 0, 0, Math.PI * 2);
    g.fillStyle = "#ffb02e";
    g.fill();
  }
}

function partyHat(g: G, x: number, y: number, s: number, colour: string, angle: number) {
  g.save();
  g.translate(x, y);
  g.rotate(angle);
  g.beginPath();
  g.moveTo(0, -70 * s);
  g.lineTo(-40 * s, 30 * s);
  g.lineTo(40 * s, 30 * s);
  g.closePath();
  g.fillStyle = colour;
  g.fill();
  g.strokeStyle = "#ffffff";
  g.lineWidth = 5 * s;
  for (const t of [-0.3, 0.2]) {
    g.beginPath();
    g.moveTo(-40 * s * (1 - t) * 0.6, 30 * s * t - 10 * s);
    g.lineTo(40 * s * (1 - t) * 0.6, 30 * s * t - 10 * s);
    g.stroke();
  }
  circle(g, 0, -70 * s, 10 * s, "#ffd24a");
  g.restore();
}

function gift(g: G, x: number, y: number, s: number, box: string, ribbon: string) {
  g.fillStyle = box;
  g.fillRect(x - 50 * s, y - 80 * s, 100 * s, 80 * s);
  g.fillStyle = ribbon;
  g.fillRect(x - 8 * s, y - 80 * s, 16 * s, 80 * s);
  g.fillRect(x - 50 * s, y - 48 * s, 100 * s, 14 * s);
  g.beginPath();
  g.ellipse(x - 18 * s, y - 92 * s, 18 * s, 10 * s, -0.5, 0, Math.PI * 2);
  g.ellipse(x + 18 * s, y - 92 * s, 18 * s, 10 * s, 0.5, 0, Math.PI * 2);
  g.fill();
}

const PARTY = ["#e0457b", "#3a6fd8", "#f4b942", "#2f9e44", "#7a3fc4", "#ff7a1a"];

const DRAW: Record<string, (g: G, r: Rand) => void> = {
  "spring-blossoms": (g, r) => {
    sky(g, ["#bfe6ff", "#fde8f1"]);
    hills(g, 600, "#9bd38a", 18, 0.4);
    for (const x of [140, 1140]) {
      g.strokeStyle = "#6b4226";
      g.lineWidth = 22;
      g.beginPath();
      g.moveTo(x, H);
      g.quadraticCurveTo(x + (x < 640 ? 40 : -40), 420, x + (x < 640 ? 120 : -120), 260);
      g.stroke();
    }
    scatter(r, 160, (x, y) => blossom(g, x, y, 1 + r() * 0.6), 0, 560);
  },
  "spring-meadow": (g, r) => {
    sky(g, ["#8fd3ff", "#e6f7ff"]);
    sun(g, 1120, 110, 60);
    cloud(g, 260, 120, 1);
    hills(g, 520, "#7cc46a", 30, 1.2);
    hills(g, 600, "#5aa84a", 22, 2.4);
    scatter(r, 70, (x, y) => flower(g, x, y, 0.9, PARTY[Math.floor(r() * PARTY.length)]), 560, 690);
  },
  "summer-beach": (g, r) => {
    sky(g, ["#4fb6ff", "#bfe9ff"]);
    sun(g, 1100, 120, 70);
    g.fillStyle = "#1d8fd6";
    g.fillRect(0, 430, W, 120);
    g.fillStyle = "#f5d99a";
    g.fillRect(0, 540, W, 180);
    palm(g, 150, 600, 1.1);
    palm(g, 1180, 620, 0.9);
    scatter(r, 12, (x) => cloud(g, x, 60 + r() * 120, 0.5), 0, 200);
  },
  "summer-sunset": (g, r) => {
    sky(g, ["#3b1a5a", "#d14e6b", "#ffb15a"]);
    sun(g, 640, 520, 110, "#ffdd80");
    g.fillStyle = "#4a1f4f";
    g.fillRect(0, 540, W, 180);
    palm(g, 180, 640, 1.2);
    palm(g, 1100, 650, 1);
    scatter(r, 40, (x, y) => star(g, x, y, 2 + r() * 3, "rgba(255,240,200,0.8)"), 0, 260);
  },
  "autumn-leaves": (g, r) => {
    sky(g, ["#ffcf8a", "#f08a4b"]);
    hills(g, 580, "#b5651d", 16, 0.8);
    scatter(r, 120, (x, y) => leaf(g, x, y, 1 + r() * 0.8, r() * Math.PI * 2, ["#d9480f", "#f08c00", "#c92a2a", "#e8590c", "#a0522d"][Math.floor(r() * 5)]));
  },
  "autumn-harvest": (g, r) => {
    sky(g, ["#f7c873", "#e0894a"]);
    hills(g, 520, "#c98a3a", 24, 1.6);
    hills(g, 600, "#9c6a2a", 16, 0.3);
    for (const [x, s] of [[160, 1.4], [300, 1], [1000, 1.2], [1140, 1.5]] as const) pumpkin(g, x, 640, s);
    tree(g, 1200, 560, 1.3, "#d9480f");
    scatter(r, 40, (x, y) => leaf(g, x, y, 0.8, r() * 6, "#e8590c"), 0, 500);
  },
  "winter-snowfall": (g, r) => {
    sky(g, ["#1f4e79", "#9cc3e6"]);
    hills(g, 560, "#eef6ff", 20, 0.5);
    for (const x of [120, 240, 1060, 1190]) pine(g, x, 640, 1, "#1f6b45", true);
    scatter(r, 180, (x, y) => snowflake(g, x, y, 3 + r() * 7));
  },
  "winter-village": (g, r) => {
    sky(g, ["#0b1e3f", "#2d4f7c"]);
    moon(g, 1120, 110, 50);
    hills(g, 560, "#e9f1fb", 12, 1);
    for (const [x, wall, roof] of [[160, "#c0392b", "#5a1a1a"], [330, "#e0b050", "#6b3a1a"], [960, "#2e86ab", "#173f5f"], [1130, "#8e5fb0", "#3e1f55"]] as const) house(g, x, 620, 1.1, wall, roof);
    scatter(r, 120, (x, y) => snowflake(g, x, y, 2 + r() * 5));
  },
  halloween: (g, r) => {
    sky(g, ["#1a0b2e", "#4b1d6b", "#f07c1a"]);
    moon(g, 1080, 150, 80, "#ffe9a8");
    hills(g, 600, "#140820", 20, 1.1);
    for (const [x, s] of [[160, 1.5], [300, 1.1], [1000, 1.2], [1140, 1.6]] as const) pumpkin(g, x, 650, s);
    scatter(r, 14, (x, y) => bat(g, x, y, 0.9 + r() * 0.8), 40, 420);
  },
  thanksgiving: (g, r) => {
    sky(g, ["#f4c27a", "#d9803a"]);
    hills(g, 560, "#a0622a", 18, 0.2);
    for (const [x, s] of [[170, 1.3], [1110, 1.4]] as const) pumpkin(g, x, 650, s);
    scatter(r, 70, (x, y) => leaf(g, x, y, 1, r() * 6, ["#b5651d", "#d9480f", "#f08c00"][Math.floor(r() * 3)]));
  },
  christmas: (g, r) => {
    sky(g, ["#7a0f1d", "#b3263a"]);
    pine(g, 180, 680, 1.8, "#1f6b45");
    pine(g, 1100, 680, 1.8, "#1f6b45");
    for (const x of [180, 1100]) star(g, x, 340, 26, "#ffd24a");
    scatter(r, 60, (x, y) => circle(g, x, y, 6 + r() * 6, ["#ffd24a", "#ffffff", "#2f9e44"][Math.floor(r() * 3)]));
  },
  "new-year": (g, r) => {
    sky(g, ["#050b24", "#1b2a6b"]);
    for (let i = 0; i < 6; i++) {
      const x = 120 + r() * 1040;
      const y = 230 + r() * 300;
      const c = PARTY[Math.floor(r() * PARTY.length)];
      if (!keepsCalm(x, y, r)) continue;
      g.strokeStyle = c;
      g.lineWidth = 3;
      for (let k = 0; k < 16; k++) {
        const a = (k / 16) * Math.PI * 2;
        g.beginPath();
        g.moveTo(x + Math.cos(a) * 14, y + Math.sin(a) * 14);
        g.lineTo(x + Math.cos(a) * 70, y + Math.sin(a) * 70);
        g.stroke();
      }
    }
    scatter(r, 120, (x, y) => star(g, x, y, 1.5 + r() * 2.5, "#ffffff"));
  },
  "lunar-new-year": (g, r) => {
    sky(g, ["#6b0a0d", "#b3151b"]);
    for (const [x, y] of [[140, 260], [300, 200], [980, 200], [1140, 260]] as const) lantern(g, x, y, 1.3);
    scatter(r, 40, (x, y) => circle(g, x, y, 3 + r() * 4, "#ffd24a"), 300, H);
  },
  easter: (g, r) => {
    sky(g, ["#d8f1ff", "#fff4fb"]);
    hills(g, 560, "#9be08a", 20, 0.9);
    for (let i = 0; i < 8; i++) {
      const x = 100 + i * 155;
      g.beginPath();
      g.ellipse(x, 640, 28, 38, 0, 0, Math.PI * 2);
      g.fillStyle = ["#ff9ec4", "#9ed8ff", "#ffe38a", "#c6a8ff"][i % 4];
      g.fill();
    }
    scatter(r, 40, (x, y) => flower(g, x, y, 0.7, "#ff6fa0"), 560, 680);
  },
  "mid-autumn": (g, r) => {
    sky(g, ["#07122e", "#1d3263"]);
    moon(g, 640, 430, 130, "#ffe9a8");
    for (const [x, y] of [[150, 250], [1130, 250]] as const) lantern(g, x, y, 1.2, "#e8590c");
    cloud(g, 400, 470, 0.8, "rgba(200,210,240,0.5)");
    scatter(r, 80, (x, y) => star(g, x, y, 1.5 + r() * 2, "#fff3c4"), 0, 360);
  },
  "balloons-blue": (g, r) => {
    sky(g, ["#cfe8ff", "#eef7ff"]);
    for (const [x, y, c] of [[120, 300, "#1f5fa8"], [240, 380, "#4dabf7"], [1040, 380, "#1f5fa8"], [1160, 300, "#74c0fc"], [180, 520, "#339af0"], [1100, 520, "#4dabf7"]] as const) balloon(g, x, y, 1.3, c);
    confetti(g, r, 80, ["#1f5fa8", "#74c0fc", "#e07a00"]);
  },
  "balloons-pink": (g, r) => {
    sky(g, ["#ffb3d1", "#ffe3ef"]);
    for (const [x, y, c] of [[120, 300, "#e0457b"], [240, 380, "#ff8fb8"], [1040, 380, "#e0457b"], [1160, 300, "#ffa8c8"], [180, 520, "#d6336c"], [1100, 520, "#ff8fb8"]] as const) balloon(g, x, y, 1.3, c);
    confetti(g, r, 80, ["#a01c66", "#ffffff", "#fff4c2"]);
  },
  "confetti-party": (g, r) => {
    sky(g, ["#5a3aa6", "#9b6ff0"]);
    confetti(g, r, 400, PARTY);
  },
  "birthday-cake": (g, r) => {
    sky(g, ["#fff4e0", "#ffe0ec"]);
    cake(g, 640, 660, 1.3);
    bunting(g, 20, PARTY);
    confetti(g, r, 60, PARTY);
  },
  "starry-night": (g, r) => {
    sky(g, ["#0b1440", "#27306b"]);
    scatter(r, 160, (x, y) => star(g, x, y, 2 + r() * 6, r() < 0.3 ? "#ffd76a" : "#ffffff"));
    moon(g, 1120, 120, 44);
  },
  "rainbow-party": (g, r) => {
    sky(g, ["#8fd3ff", "#e6f7ff"]);
    const bands = ["#e03131", "#f08c00", "#fcc419", "#37b24d", "#1c7ed6", "#7048e8"];
    bands.forEach((c, i) => {
      g.beginPath();
      g.arc(640, 760, 620 - i * 40, Math.PI, 0);
      g.lineWidth = 40;
      g.strokeStyle = c;
      g.stroke();
    });
    cloud(g, 110, 640, 1.2);
    cloud(g, 1170, 640, 1.2);
    confetti(g, r, 60, bands);
  },
  "party-hats": (g, r) => {
    sky(g, ["#fff1d6", "#ffd8a8"]);
    for (const [x, y, c, a] of [[140, 420, "#e0457b", -0.3], [300, 560, "#3a6fd8", 0.2], [1000, 560, "#2f9e44", -0.2], [1140, 420, "#7a3fc4", 0.3]] as const) partyHat(g, x, y, 1.5, c, a);
    confetti(g, r, 90, PARTY);
  },
  "gift-boxes": (g, r) => {
    sky(g, ["#f3e8ff", "#e5d4ff"]);
    for (const [x, s, box, ribbon] of [[150, 1.4, "#7a3fc4", "#ffd24a"], [300, 1, "#e0457b", "#ffffff"], [980, 1.1, "#2f9e44", "#ffd24a"], [1130, 1.5, "#3a6fd8", "#ff7a1a"]] as const) gift(g, x, 680, s, box, ribbon);
    confetti(g, r, 60, PARTY);
  },
};

/** Draws a design in the 1280×720 space (the caller scales the context for other sizes). */
export function drawDesign(g: G, id: string): void {
  const draw = own_entry(DRAW, id);
  if (!draw) return;
  // The seed comes from the id, so a design never changes between draws.
  let seed = 0;
  for (const ch of id) seed = (seed * 31 + ch.charCodeAt(0)) >>> 0;
  g.save();
  draw(g, parkMiller(seed));
  g.restore();
}

export const DESIGN_IDS = Object.keys(DRAW);
