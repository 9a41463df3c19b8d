import { AnswerShapeError, fakeAnswer } from "../../shared/answers";
import type { Host } from "./host";

type Answer = (args: Record<string, unknown> | undefined) => unknown;

/**
 * Answers as the program gives them to the commands a page sends of its own accord (its start,
 * its polls, its logging and window state), for tests about something else. The commands
 * answered with null are those the program answers with nothing.
 */
export const usualAnswers = {
  get_status: { state: "on", message: null },
  get_start_with_windows: false,
  set_keep_on_top: null,
  camera_demand: { watching: false },
  mic_state: { muted: false, mics: [], available: 0, others: [] },
  power_throttle: "power throttling: unknown",
  tray_state: null,
  report_page_stats: null,
  log_event: null,
  library_list: { root: "C:\\Users\\teacher\\Documents\\Brindlemoss Cam", props: [], backgrounds: [], packs: [] },
  library_mark: 1,
  looks_list: [],
  webcam_ready: null,
  settings_save: null,
  pages_handed_over: null,
  library_finish_recording: null,
} as const;

export type UsualCommand = keyof typeof usualAnswers;

/** A fault of the test's set-up, raised as well so that a page swallowing the rejection still fails its test. */
function loud<E>(e: E): E {
  queueMicrotask(() => {
    throw e;
  });
  return e;
}

/**
 * A host for unit tests: records every call and answers from a table of handlers. A command the
 * test did not set up is refused loudly, never answered with a shape the program does not give.
 */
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

  /** Sets up the usual answers of the commands named, or of all of them. */
  usual(...commands: UsualCommand[]): this {
    for (const c of commands.length ? commands : (Object.keys(usualAnswers) as UsualCommand[])) this.on(c, usualAnswers[c]);
    return this;
  }

  invoke<T>(command: string, args?: Record<string, unknown>): Promise<T> {
    this.calls.push({ command, args });
    const answer = this.answers.get(command);
    if (!answer) return Promise.reject(loud(new Error(`the test host has no answer for ${command}`)));
    try {
      const value = answer(args);
      return value instanceof Promise ? value.then((v) => this.shaped<T>(command, v)) : Promise.resolve(this.shaped<T>(command, value));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /**
   * An answer checked against its command's description, as every answer of this host is; for
   * the raw-body commands a test's own invokeRaw answers.
   */
  shaped<T>(command: string, value: unknown): T {
    try {
      return fakeAnswer(command, value) as T;
    } catch (e) {
      throw e instanceof AnswerShapeError ? loud(e) : e;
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
