// The picture decode worker: picture files become bitmaps within the limits asked for (the box
// each is shown in) here, so a large file never holds the picture loop. The largest decodes take their turn one at a time.

import { declaredSize, decodeRaster, LARGE_PIXELS, PictureFailure, type Limits } from "./picture_decode";

let queue: Promise<unknown> = Promise.resolve();

async function large(file: Blob): Promise<boolean> {
  const size = await declaredSize(file);
  return !size || size[0] * size[1] > LARGE_PIXELS;
}

self.onmessage = async (e: MessageEvent<{ id: number; file: Blob; limits: Limits }>) => {
  const { id, file, limits } = e.data;
  try {
    const run = () => decodeRaster(file, limits);
    let got: Awaited<ReturnType<typeof decodeRaster>>;
    if (await large(file)) {
      const turn = queue.then(run, run);
      queue = turn.catch(() => {});
      got = await turn;
    } else {
      got = await run();
    }
    (self as unknown as Worker).postMessage({ id, bitmap: got.bitmap, natural: got.natural }, [got.bitmap]);
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    (self as unknown as Worker).postMessage(err instanceof PictureFailure ? { id, failure: text, fault: err.fault } : { id, error: text });
  }
};
