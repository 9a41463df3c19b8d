// The 15 named face points of a face filter, in the order the files and the camera page keep them.
export const POINT_NAMES = [
  "leftEye",
  "rightEye",
  "between",
  "nose",
  "mouth",
  "chin",
  "forehead",
  "leftCheek",
  "rightCheek",
  "leftTemple",
  "rightTemple",
  "leftJaw",
  "rightJaw",
  "mouthLeft",
  "mouthRight",
] as const;

export type PointName = (typeof POINT_NAMES)[number];

export type Xy = [number, number];
export type NamedPoints = Record<PointName, Xy>;

/** Where the 15 points sit on a mask picture (1024 square) that says nothing of its own. */
export const DEFAULT_MASK_POINTS: NamedPoints = {
  leftEye: [384, 452],
  rightEye: [640, 452],
  between: [512, 452],
  nose: [512, 580],
  mouth: [512, 690],
  chin: [512, 830],
  forehead: [512, 250],
  leftCheek: [232, 560],
  rightCheek: [792, 560],
  leftTemple: [332, 318],
  rightTemple: [692, 318],
  leftJaw: [314, 745],
  rightJaw: [710, 745],
  mouthLeft: [440, 690],
  mouthRight: [584, 690],
};

/**
 * The 15 points from a face mesh's 468 landmarks, `at` placing landmark i. The eye with the
 * smaller x is the left one, and the other pairs follow it; `swapped` tells that landmark 33's
 * eye ended on the right.
 */
export function meshPoints(at: (i: number) => Xy): { points: NamedPoints; swapped: boolean } {
  const mid = (i: number, j: number): Xy => {
    const [p, q] = [at(i), at(j)];
    return [(p[0] + q[0]) / 2, (p[1] + q[1]) / 2];
  };
  const a = mid(33, 133);
  const b = mid(362, 263);
  const swapped = b[0] < a[0];
  const pair = (first: number, second: number): [Xy, Xy] => (swapped ? [at(second), at(first)] : [at(first), at(second)]);
  const [leftCheek, rightCheek] = pair(234, 454);
  const [leftTemple, rightTemple] = pair(103, 332);
  const [leftJaw, rightJaw] = pair(172, 397);
  const [mouthLeft, mouthRight] = pair(61, 291);
  const points: NamedPoints = {
    leftEye: swapped ? b : a,
    rightEye: swapped ? a : b,
    between: at(168),
    nose: at(1),
    mouth: mid(13, 14),
    chin: at(152),
    forehead: at(10),
    leftCheek,
    rightCheek,
    leftTemple,
    rightTemple,
    leftJaw,
    rightJaw,
    mouthLeft,
    mouthRight,
  };
  return { points, swapped };
}
