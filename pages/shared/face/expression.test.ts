import { describe, expect, it } from "vitest";
import { expressionScores, type ExpressionScores } from "./expression";
import astronaut from "./fixtures/astronaut.json";

// The astronaut test picture: she smiles with her lips a little apart and her eyes open.
type Pt = { x: number; y: number };
const W = astronaut.width;
const H = astronaut.height;
const recorded = (which: "plain" | "roll" | "mirror"): Pt[] => astronaut[which].face.map(([x, y]) => ({ x: x * W, y: y * H }));
const plain = recorded("plain");

const faceWidth = Math.hypot(plain[234].x - plain[454].x, plain[234].y - plain[454].y);
const moved = (pts: Pt[], edits: Record<number, Pt>): Pt[] => pts.map((p, i) => edits[i] ?? p);
const at = (p: Pt, dx: number, dy: number): Pt => ({ x: p.x + dx, y: p.y + dy });
// The smile filter the camera page runs on these scores reads 0 below 0.25.
const smileFilterReads = (s: ExpressionScores) => (s.mouthSmileLeft + s.mouthSmileRight) / 2 > 0.25;

describe("expression scores of the recorded face", () => {
  it.each(["plain", "roll", "mirror"] as const)("read her smile, open eyes and closed jaw (%s)", (which) => {
    const s = expressionScores(recorded(which));
    expect(smileFilterReads(s)).toBe(true);
    expect(Math.min(s.mouthSmileLeft, s.mouthSmileRight)).toBeGreaterThan(0.2);
    expect(Math.max(s.eyeBlinkLeft, s.eyeBlinkRight)).toBeLessThan(0.3);
    expect(s.jawOpen).toBeLessThan(0.1);
    expect(s.browInnerUp).toBeLessThan(0.45);
  });

  it("do not change with the head's tilt, the picture's shape or its mirroring (sides swap)", () => {
    const base = expressionScores(plain);
    const c = plain[168];
    const turned = plain.map((p) => {
      const [dx, dy] = [p.x - c.x, p.y - c.y];
      return { x: c.x + dx * Math.cos(0.7) - dy * Math.sin(0.7), y: c.y + dx * Math.sin(0.7) + dy * Math.cos(0.7) };
    });
    for (const [k, v] of Object.entries(expressionScores(turned))) expect(v).toBeCloseTo(base[k as keyof ExpressionScores], 9);
    const normalised = plain.map((p) => ({ x: p.x / W, y: p.y / H }));
    for (const [k, v] of Object.entries(expressionScores(normalised, W / H))) expect(v).toBeCloseTo(base[k as keyof ExpressionScores], 9);
    const mirrored = expressionScores(plain.map((p) => ({ x: W - p.x, y: p.y })));
    expect(mirrored.mouthSmileLeft).toBeCloseTo(base.mouthSmileLeft, 9);
    expect(mirrored.eyeBlinkRight).toBeCloseTo(base.eyeBlinkRight, 9);
  });
});

describe("expression scores follow the face's changes", () => {
  it("a shut eye blinks on its own side only", () => {
    const s = expressionScores(moved(plain, { 387: plain[373], 385: plain[380] }));
    expect(s.eyeBlinkLeft).toBeGreaterThan(0.9);
    expect(s.eyeBlinkRight).toBeLessThan(0.3);
  });

  it("a still mouth reads below the smile filter, a wide-open one past the mouth-open filter", () => {
    // Corners on the lip line, at a still face's spread (0.34 of half the face width).
    const lips = { x: (plain[13].x + plain[14].x) / 2, y: (plain[13].y + plain[14].y) / 2 };
    const still = expressionScores(moved(plain, { 61: at(lips, -0.17 * faceWidth, 0), 291: at(lips, 0.17 * faceWidth, 0) }));
    expect(smileFilterReads(still)).toBe(false);
    const height = plain[152].y - plain[10].y;
    const open = expressionScores(moved(plain, { 14: at(plain[14], 0, 0.3 * height), 152: at(plain[152], 0, 0.1 * height) }));
    expect(open.jawOpen).toBeGreaterThanOrEqual(0.4);
  });

  it("raised brows read higher", () => {
    const up = -0.06 * faceWidth;
    const raised = moved(plain, { 107: at(plain[107], 0, up), 55: at(plain[55], 0, up), 336: at(plain[336], 0, up), 285: at(plain[285], 0, up) });
    expect(expressionScores(raised).browInnerUp - expressionScores(plain).browInnerUp).toBeGreaterThan(0.5);
  });

  it.each([
    ["too few points", plain.slice(0, 467)],
    ["every point in one place", plain.map(() => ({ x: 100, y: 100 }))],
    ["not finite", plain.map((p) => ({ x: p.x, y: NaN }))],
  ])("score 0 everywhere with %s", (_name, pts) => {
    for (const v of Object.values(expressionScores(pts))) expect(v).toBe(0);
  });
});
