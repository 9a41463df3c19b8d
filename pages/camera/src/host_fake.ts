import { AnswerShapeError, fakeAnswer } from "../../shared/answers";
import type { Host } from "./host";

type Answer = (args: Record<string, unknown> | undefined) => unknown;

/** A host for unit tests: records every call and answers from a table of handlers. */
export class FakeHost implements Host {
  readonly calls: { command: string; args: Record<string, unknown> | undefined }[] = [];
  readonly emitted: { event: string; payload: unknown; target?: string }[] = [];
  private readonly answers = new Map<string, Answer>();
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();

  /**
   * Answers a command with a value, or with a function of its arguments; a thrown error rejects.
   * The answers go through the program's descriptions: a value of the wrong shape throws here, a
   * function's at the call (wrap a deliberately wrong one in offShape).
   */
  on(command: string, answer: Answer | unknown): this {
    if (typeof answer !== "function") fakeAnswer(command, answer);
    this.answers.set(command, typeof answer === "function" ? (answer as Answer) : () => answer);
    return this;
  }

  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) return Promise.resolve(null as T);
    const shaped = (value: unknown): T => {
      try {
        return fakeAnswer(command, value) as T;
      } catch (e) {
        // Loud even where the page swallows the rejection: the test run reports the fault.
        if (e instanceof AnswerShapeError) queueMicrotask(() => {
          throw e;
        });
        throw e;
      }
    };
    try {
      const value = answer(args);
      return value instanceof Promise ? value.then(shaped) : Promise.resolve(shaped(value));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  listen(event: string, handler: (payload: unknown) => void): () => void {
    const set = this.listeners.get(event) ?? new Set();
    set.add(handler);
    this.listeners.set(event, set);
    return () => set.delete(handler);
  }

  emit(event: string, payload: unknown, target?: string): Promise<void> {
    this.emitted.push({ event, payload, target });
    return Promise.resolve();
  }

  schemeUrl(scheme: string, path: string): string {
    return `http://${scheme}.localhost:9${path}`;
  }

  /** Delivers an event to the page's listeners. */
  fire(event: string, payload?: unknown): void {
    for (const h of [...(this.listeners.get(event) ?? [])]) h(payload);
  }

  listening(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The arguments of every call of one command, in order. */
  argsOf(command: string): (Record<string, unknown> | undefined)[] {
    return this.calls.filter((c) => c.command === command).map((c) => c.args);
  }
}
