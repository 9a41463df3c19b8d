// The decode road as the pages use it: picture files decoded in a worker of their own.

import { browserDecodeDeps, decodeFile, decodePicture, type DecodedPicture, type Limits } from "./picture_decode";
import pictureWorkerUrl from "./picture_worker?worker&url";

const deps = () => browserDecodeDeps(() => new Worker(pictureWorkerUrl, { type: "module" }));

/** A picture address as a bitmap within the limits (see `decodePicture`). */
export function decodeAddress(url: string, anonymous: boolean, limits: Limits): Promise<DecodedPicture> {
  return decodePicture(url, anonymous, limits, deps());
}

/** Picture bytes as a bitmap within the limits (see `decodeFile`). */
export function decodeBytes(file: Blob, limits: Limits): Promise<DecodedPicture> {
  return decodeFile(file, limits, deps());
}
