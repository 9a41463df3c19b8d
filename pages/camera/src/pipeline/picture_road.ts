// The decode road as the pages use it: picture files decoded in a worker of their own.

import { browserDecodeDeps, decodeFile, decodePicture, type DecodedPicture, type Limits } from "./picture_decode";
import pictureWorkerUrl from "./picture_worker?worker&url";

const deps = () => browserDecodeDeps(() => new Worker(pictureWorkerUrl, { type: "module" }));

/** A picture address as a bitmap within the limits, an SVG within `drawing` (see `decodePicture`). */
export function decodeAddress(url: string, anonymous: boolean, limits: Limits, drawing?: Limits): Promise<DecodedPicture> {
  return decodePicture(url, anonymous, limits, deps(), drawing);
}

/** Picture bytes as a bitmap within the limits, an SVG within `drawing` (see `decodeFile`). */
export function decodeBytes(file: Blob, limits: Limits, drawing?: Limits): Promise<DecodedPicture> {
  return decodeFile(file, limits, deps(), drawing);
}
