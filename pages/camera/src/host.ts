// The page's narrow view of the program: commands, events and scheme addresses. Everything in
// the camera page reaches the native side through this interface only.

import type { Answer, DescribedCommand } from "../../shared/answers";
import type { Ends, WorkInFlight } from "./work";

export type Unlisten = () => void;

export interface Host {
  /**
   * Runs a command; resolves with its JSON answer (typed by its description, which the edge
   * checks it against), rejects with the handler's error text.
   */
  invoke<C extends DescribedCommand>(command: C, args?: Record<string, unknown>): Promise<Answer<C>>;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  /** Listens to an event from the program or another page. */
  listen(event: string, handler: (payload: unknown) => void): Unlisten;
  /** Sends an event to the pages (to one window when a label is given). */
  emit(event: string, payload: unknown, target?: string): Promise<void>;
  /** The address of a path on one of the program's custom schemes (for example "qvframe"). */
  schemeUrl(scheme: string, path: string): string;
  /** Runs a raw-body command: the bytes as the body, the values as (URI-encoded) request headers. */
  invokeRaw?<T = unknown>(command: string, bytes: Blob | BufferSource, headers?: Record<string, string>): Promise<T>;
}

/** An error value of any kind as the one line the page shows or logs. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === "string") return e;
  // An error from another realm (a DOMException where it is no Error) still has its message.
  const message = e && typeof e === "object" ? (e as { message?: unknown }).message : undefined;
  if (typeof message === "string" && message) return message;
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

/**
 * The commands that write the teacher's work, by the name the page gives them when it waits for
 * them, and how each ends when it is not "by itself" (the program's end waits for those only).
 * A reload of the page would cut such a call on its way to the program, and its answer with it;
 * every other command (pictures handed over, cut-outs, status, stats, log lines) is the page's
 * own traffic, which runs all the time and must never hold the reload back.
 */
export const WORK_COMMANDS: Readonly<Record<string, { what: string; ends?: Ends }>> = {
  library_save: { what: "library save" },
  library_new_file: { what: "recording" },
  library_append: { what: "recording" },
  library_finish_recording: { what: "recording" },
  library_mkdir: { what: "new folder" },
  library_rename: { what: "rename" },
  library_move: { what: "move" },
  library_delete: { what: "delete" },
  looks_put: { what: "look save" },
  looks_delete: { what: "look delete" },
  settings_save: { what: "settings save" },
  settings_move_in: { what: "settings move" },
  settings_backup: { what: "settings backup" },
  settings_restore: { what: "settings restore" },
  set_start_with_windows: { what: "start with Windows" },
  pack_import: { what: "pack import" },
  // Windows asks her to allow the camera's set-up.
  set_up: { what: "camera set-up", ends: "when she acts" },
  turn_on: { what: "camera set-up", ends: "when she acts" },
  bundle_add: { what: "bundle download", ends: "after minutes" },
  update_download: { what: "update download", ends: "after minutes" },
  update_install: { what: "update install", ends: "after minutes" },
};

/** The host whose commands that write the teacher's work count as work in flight until they answer. */
export function workingHost(host: Host, work: WorkInFlight): Host {
  const invokeRaw = host.invokeRaw;
  const held = <T>(command: string, call: () => Promise<T>): Promise<T> => {
    const kind = Object.hasOwn(WORK_COMMANDS, command) ? WORK_COMMANDS[command] : undefined;
    return kind ? work.run(kind.what, call, kind.ends) : call();
  };
  return {
    invoke: ((command: string, args?: Record<string, unknown>) => held(command, () => host.invoke(command, args))) as Host["invoke"],
    listen: (event, handler) => host.listen(event, handler),
    emit: (event, payload, target) => host.emit(event, payload, target),
    schemeUrl: (scheme, path) => host.schemeUrl(scheme, path),
    invokeRaw: invokeRaw
      ? <T>(command: string, bytes: Blob | BufferSource, headers?: Record<string, string>) =>
          held(command, () => invokeRaw.call(host, command, bytes, headers) as Promise<T>)
      : undefined,
  };
}

let connected: Host | null = null;

/** Connects the page to the program; done once by the page start. */
export function connectHost(host: Host): void {
  connected = host;
}

const notConnected = "the page is not connected to Brindlemoss Cam";

/** The connected host, or one whose every command fails (a page opened outside the program). */
export function pageHost(): Host {
  return (
    connected ?? {
      invoke: () => Promise.reject(new Error(notConnected)),
      listen: () => () => {},
      emit: () => Promise.reject(new Error(notConnected)),
      schemeUrl: (scheme, path) => `http://${scheme}.localhost${path}`,
    }
  );
}
