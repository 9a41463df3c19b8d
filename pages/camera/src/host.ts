// The page's narrow view of the program: commands, events and scheme addresses. Everything in
// the camera page reaches the native side through this interface only.

import type { Answer, DescribedCommand } from "../../shared/answers";
import type { WorkInFlight } from "./work";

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
 * The host whose every command counts as work in flight until it answers: a reload of the page
 * would cut a save or an import on its way to the program, and its answer with it.
 */
export function workingHost(host: Host, work: WorkInFlight): Host {
  const invokeRaw = host.invokeRaw;
  return {
    invoke: ((command: string, args?: Record<string, unknown>) => work.run(command, () => host.invoke(command, args))) as Host["invoke"],
    listen: (event, handler) => host.listen(event, handler),
    emit: (event, payload, target) => host.emit(event, payload, target),
    schemeUrl: (scheme, path) => host.schemeUrl(scheme, path),
    invokeRaw: invokeRaw
      ? <T>(command: string, bytes: Blob | BufferSource, headers?: Record<string, string>) =>
          work.run(command, () => invokeRaw.call(host, command, bytes, headers) as Promise<T>)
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
