// The recording file grows by appends that reach the program one at a time and in order.

import { errorText, type Host } from "../host";
import type { Log } from "../page_log";

export class AppendChain {
  /** Bytes handed to the chain. */
  bytes = 0;
  /** Bytes the program answered as appended: what the file is known to hold. */
  appended = 0;
  /**
   * Bytes that may be in the file though no answer said so: a piece still on its way, or one
   * whose call failed without the program's own refusal (its answer lost).
   */
  unsure = 0;
  /** Why the last append failed, if one did. */
  lastError: string | null = null;
  /** Pieces answered so far, refused ones too: while this grows, the file is still taking pieces. */
  answers = 0;
  /**
   * Pieces left out of the file: not yet answered when the file was about to be finished. The
   * recording's end is missing by that much.
   */
  leftOut = 0;
  private waiting = 0;
  private chain: Promise<void> = Promise.resolve();
  private closed = false;
  private dropped = 0;

  constructor(
    private readonly host: Host,
    private readonly rel: string,
    private readonly onProblem: (text: string) => void,
    private readonly log: Log,
  ) {}

  /** Appends after every earlier piece; a failure is reported and the next piece still goes. */
  add(piece: Uint8Array | Blob): void {
    this.bytes += piece instanceof Blob ? piece.size : piece.byteLength;
    if (this.closed) this.leftOut += 1;
    else this.waiting += 1;
    this.chain = this.chain.then(() => this.send(piece));
  }

  /** Resolves when every piece handed so far has been sent (or given up). */
  settled(): Promise<void> {
    return this.chain;
  }

  /**
   * The file is about to be finished: pieces not yet sent are left out, because landing after the
   * finisher rewrote the file would spoil it.
   */
  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.leftOut += this.waiting;
    this.waiting = 0;
  }

  private async send(piece: Uint8Array | Blob): Promise<void> {
    const wasClosed = this.closed;
    try {
      await this.sendOnce(piece);
    } finally {
      if (!wasClosed) {
        this.answers += 1;
        // Answered after all, before the file was finished: it is in the file, or told as a problem.
        if (this.closed) this.leftOut = Math.max(0, this.leftOut - 1);
        else this.waiting -= 1;
      }
    }
  }

  private async sendOnce(piece: Uint8Array | Blob): Promise<void> {
    if (this.closed) {
      this.dropped += 1;
      const size = piece instanceof Blob ? piece.size : piece.byteLength;
      this.log(`recording stop: a piece of ${size} bytes still waiting when the file was finished, left out (${this.dropped} so far)`);
      return;
    }
    // Each piece is appended once: a failed call may still have written it (its answer lost), and
    // sending it again would put it into the file twice.
    const size = piece instanceof Blob ? piece.size : piece.byteLength;
    if (!this.host.invokeRaw) {
      this.lastError = "recordings cannot be saved here";
      this.onProblem(`Couldn't save part of the recording: ${this.lastError}`);
      return;
    }
    this.unsure += size;
    try {
      await this.host.invokeRaw("library_append", piece as Blob | BufferSource, { "x-path": this.rel });
      this.unsure -= size;
      this.appended += size;
    } catch (e) {
      // The program's own refusal comes as its text: that piece is surely not in the file.
      if (typeof e === "string") this.unsure -= size;
      this.lastError = errorText(e);
      this.onProblem(`Couldn't save part of the recording: ${this.lastError}`);
    }
  }
}

/**
 * Waits for the promise as long as something still moves: `moved` counts the progress (pieces answered, pictures encoded), and the wait gives up
 * only once it stood still for `ms`. Answers whether the promise settled. A slow folder that
 * takes each piece in turn is waited for; one that stopped answering is not waited for ever.
 */
export async function whileMoving(p: Promise<unknown>, moved: () => number, ms: number): Promise<boolean> {
  for (;;) {
    const before = moved();
    if (await within(p, ms)) return true;
    if (moved() === before) return false;
  }
}

/** Waits for a promise at most `ms`; answers whether it settled in time. */
export async function within(p: Promise<unknown>, ms: number): Promise<boolean> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const late = new Promise<boolean>((r) => (timer = setTimeout(() => r(false), ms)));
  const settled = p.then(
    () => true,
    () => true,
  );
  try {
    return await Promise.race([settled, late]);
  } finally {
    clearTimeout(timer);
  }
}
