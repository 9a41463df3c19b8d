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
