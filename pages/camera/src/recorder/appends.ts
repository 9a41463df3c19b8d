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
    this.closed = true;
  }

  private async send(piece: Uint8Array | Blob): Promise<void> {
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
