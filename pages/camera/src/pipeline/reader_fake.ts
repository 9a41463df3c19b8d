import type { FrameReader, PictureFrame } from "./picture_loop";

/** A webcam track read picture by picture, for unit tests: the test decides when each picture arrives. */
export class FakeReader implements FrameReader {
  private waiting: ((r: { done: boolean; value?: PictureFrame }) => void) | null = null;
  cancelled = false;
  deliver(frame: PictureFrame) {
    const w = this.waiting;
    this.waiting = null;
    w?.({ done: false, value: frame });
  }
  read() {
    return new Promise<{ done: boolean; value?: PictureFrame }>((r) => (this.waiting = r));
  }
  async cancel() {
    this.cancelled = true;
    this.waiting?.({ done: true });
  }
}
