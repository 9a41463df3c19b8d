// Expression scores from the face mesh alone. The face landmarker here has no blend-shape model,
// so smile, mouth-open, blink and brow scores are measured from the 468 mesh points and scaled to
// read like the landmarker's blend shapes of the same names: about 0-0.15 on a still face, 0.5 and
// more on a clear expression. Filters written for blend shapes (smile from 0.25, full at 0.6;
// mouth open from 0.1, full at 0.4; a blink at 0.5) keep their meaning.
//
// Measures, all in the face's own frame (turned so the eye line is level, so a tilted head reads
// the same), lengths over the face width (cheek 234 to cheek 454) unless named:
// - mouthSmile*: the mouth corner's distance from the lip middle (13/14) along the eye line, over
//   half the face width (still about 0.34, a broad smile 0.45-0.5), and the corner's lift above
//   the lip middle (still about 0, a smile 0.04-0.08): 0.05 + 2.5 x widening past 0.34 + 5 x lift.
// - jawOpen: the lip gap 13-14 over the face height (forehead 10 to chin 152): closed lips about 0,
//   a smile showing teeth 0.04-0.08, a wide-open mouth 0.3: 1.5 x (gap - 0.03).
// - eyeBlink*: the eye's lid gap over its width, (|160-144| + |158-153|) / 2|33-133| and the same
//   for 387/373, 385/380, 263/362; open about 0.28-0.37, shut below 0.1: (0.32 - ratio) / 0.25.
// - browInnerUp: the inner brow (middle of 107 and 55, of 336 and 285) above the eye corners'
//   line, both sides averaged; still about 0.12-0.15, raised 0.18 and more: (height - 0.11) / 0.1.
// "Left" and "Right" are the face's own sides, as the mesh names them: the left eye is 263/362
// and the left mouth corner 291 (on the right of an unmirrored picture).

export interface ExpressionScores {
  mouthSmileLeft: number;
  mouthSmileRight: number;
  jawOpen: number;
  eyeBlinkLeft: number;
  eyeBlinkRight: number;
  browInnerUp: number;
}

type Landmark = { x: number; y: number; z?: number };

const NONE: ExpressionScores = { mouthSmileLeft: 0, mouthSmileRight: 0, jawOpen: 0, eyeBlinkLeft: 0, eyeBlinkRight: 0, browInnerUp: 0 };

const clamp01 = (v: number) => (Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0);

/**
 * Scores from one face's landmarks (at least 468 of them). `aspect` is the picture's width over
 * its height when the landmarks are normalised to a picture that is not square; leave it 1 for
 * landmarks in pixels. A face without width or height scores 0 everywhere.
 */
export function expressionScores(landmarks: ReadonlyArray<Landmark>, aspect = 1): ExpressionScores {
  if (landmarks.length < 468) return { ...NONE };
  const px = (i: number): [number, number] => [landmarks[i].x * aspect, landmarks[i].y];
  const mid = (a: number, b: number): [number, number] => {
    const p = px(a);
    const q = px(b);
    return [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
  };
  const dist = (p: [number, number], q: [number, number]) => Math.hypot(p[0] - q[0], p[1] - q[1]);

  // The face frame: u along the eye line from the right eye to the left, v towards the chin.
  const rightEye = mid(33, 133);
  const leftEye = mid(263, 362);
  const eyeLine = dist(rightEye, leftEye);
  if (!(eyeLine > 0)) return { ...NONE };
  const u: [number, number] = [(leftEye[0] - rightEye[0]) / eyeLine, (leftEye[1] - rightEye[1]) / eyeLine];
  let v: [number, number] = [-u[1], u[0]];
  const forehead = px(10);
  const chin = px(152);
  if ((chin[0] - forehead[0]) * v[0] + (chin[1] - forehead[1]) * v[1] < 0) v = [-v[0], -v[1]];
  const along = (p: [number, number], q: [number, number]) => (q[0] - p[0]) * u[0] + (q[1] - p[1]) * u[1];
  const down = (p: [number, number], q: [number, number]) => (q[0] - p[0]) * v[0] + (q[1] - p[1]) * v[1];

  const width = dist(px(234), px(454));
  const height = dist(forehead, chin);
  if (!(width > 1e-9) || !(height > 1e-9) || !Number.isFinite(width + height)) return { ...NONE };

  const lips = mid(13, 14);
  const smile = (corner: number) => {
    const c = px(corner);
    const spread = Math.abs(along(lips, c)) / (width / 2);
    const lift = -down(lips, c) / width;
    return clamp01(0.05 + 2.5 * Math.max(0, spread - 0.34) + 5 * lift);
  };

  const gap = Math.max(0, down(px(13), px(14))) / height;

  const lidRatio = (p0: number, p1: number, p2: number, p3: number, p4: number, p5: number) => {
    const w = dist(px(p0), px(p3));
    if (!(w > 0)) return 0.3;
    return (dist(px(p1), px(p5)) + dist(px(p2), px(p4))) / (2 * w);
  };
  const blink = (ratio: number) => clamp01((0.32 - ratio) / 0.25);

  const brow = (upper: number, lower: number, eye: [number, number]) => -down(eye, mid(upper, lower)) / width;
  const browHeight = (brow(107, 55, rightEye) + brow(336, 285, leftEye)) / 2;

  return {
    mouthSmileLeft: smile(291),
    mouthSmileRight: smile(61),
    jawOpen: clamp01(1.5 * (gap - 0.03)),
    eyeBlinkLeft: blink(lidRatio(263, 387, 385, 362, 380, 373)),
    eyeBlinkRight: blink(lidRatio(33, 160, 158, 133, 153, 144)),
    browInnerUp: clamp01((browHeight - 0.11) / 0.1),
  };
}
