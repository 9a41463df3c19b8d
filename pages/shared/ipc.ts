// The pages' one way to the native side: commands, events and scheme addresses, all over the
// loopback server named by window.__QVCAM_ENV (set by the program before any page script runs).

import { answerFault, type Answer, type DescribedCommand } from "./answers";
import { readEnv, type QvcamEnv } from "./env";

export type { QvcamEnv } from "./env";

/** The program's record merged over the defaults: a missing or mistyped field keeps its default. */
export function env(): QvcamEnv {
  return readEnv(typeof window === "undefined" ? {} : window);
}

/** The origin of a host name of ours: "" for the pages, "ipc" (or "ipc-<n>"), or a scheme ("qvfile", ...). */
export function origin(name: string): string {
  const e = env();
  return `http://${name ? `${name}.` : ""}localhost:${e.port}`;
}

/** Address of `path` on a scheme, e.g. schemeUrl("qvfile", "/Props/cat.png"). */
export function schemeUrl(scheme: string, path: string): string {
  return origin(scheme) + (path.startsWith("/") ? path : `/${path}`);
}

function keyHeaders(): Record<string, string> {
  const e = env();
  return { "Qvcam-Invoke-Key": e.invokeKey, "Qvcam-Window": e.window };
}

/**
 * A call that the command's handler never answered: the program could not be reached
 * ("unreached"), or the server turned the request away or failed on it before or instead of the
 * handler ("transport": a cut body, a wrong key, an unknown command, an internal error). Its
 * message is the text shown or logged; the handler may run fine when called again.
 */
export class IpcFailure extends Error {
  constructor(
    message: string,
    readonly kind: "unreached" | "transport",
    readonly status = 0,
  ) {
    super(message);
    this.name = "IpcFailure";
  }

  // Shown or logged as its text alone, as the plain texts of other failures are.
  override toString(): string {
    return this.message;
  }
}

/**
 * What a rejected call says about the command: "refused" when its handler answered with its own
 * error text (the same call will be refused again), "unanswered" when it never got that far
 * (the program, the connection or the server failed), "other" for anything else (a wrong answer
 * shape, a fault of the page).
 */
export function call_failure(e: unknown): "refused" | "unanswered" | "other" {
  if (typeof e === "string") return "refused";
  if (e instanceof IpcFailure) return "unanswered";
  return "other";
}

/** Statuses of a request the server turned away before any command saw it. */
const NOT_TAKEN = new Set([400, 403, 421]);

async function answer<T>(command: string, response: Response): Promise<T> {
  if (!response.ok) {
    let text: string;
    try {
      text = await response.text();
    } catch (e) {
      throw new IpcFailure(`command ${command} got no whole answer: ${String(e)}`, "unreached", response.status);
    }
    // What the program answered about the command (its handler's text, an unknown command, a body
    // too large for it) reaches the caller as the text itself, as the pages have always shown it.
    // A request the program never took (cut short, a wrong key or host) or failed on is told apart.
    const failed = text || `command ${command} failed: HTTP ${response.status}`;
    if (!NOT_TAKEN.has(response.status) && response.status < 500) throw failed;
    throw new IpcFailure(failed, "transport", response.status);
  }
  const type = response.headers.get("content-type") ?? "";
  if (type.startsWith("application/octet-stream")) return (await response.arrayBuffer()) as T;
  return (await response.json()) as T;
}

const reported = new Set<string>();

/**
 * The answer of a described command checked against its description, for every answer of the
 * program a page reads (a scheme answer's record as well). A wrong shape is logged once per
 * command in the program. Under test it throws; in a page started with the test hook it is also
 * raised as an uncaught error, so a page that swallows the throw still fails its test. In use it
 * is passed on: the pages' readers keep their own defaults, and one odd field should not take a
 * feature away from the teacher in the middle of a lesson.
 */
export function checked<C extends DescribedCommand>(command: C, value: unknown): Answer<C>;
export function checked<T>(command: string, value: unknown): T;
export function checked<T>(command: string, value: unknown): T {
  const fault = answerFault(command, value);
  if (!fault) return value as T;
  const inProgram = env().invokeKey !== "";
  if (inProgram && !reported.has(command)) {
    reported.add(command);
    invoke("log_event", { text: fault.message }).catch(() => {});
  }
  if (env().test) {
    setTimeout(() => {
      throw fault;
    });
    throw fault;
  }
  if (import.meta.env.MODE === "test") throw fault;
  return value as T;
}

/**
 * The commands that may run for long: they wait on the network, on the teacher (a dialog, a
 * permission prompt), on a webcam or the camera's registration, or on long work. The browser
 * opens only six connections to one host name, shared by every window of the program, so each
 * call of these, and each page's event stream, goes to a name of its own ("ipc-<n>"): none of
 * them ever holds a connection that another call waits for.
 */
export const LONG_COMMANDS: ReadonlySet<string> = new Set([
  "turn_on",
  "webcam_ready",
  "set_up",
  "webcam_settings_open",
  "webcam_steady",
  "webcam_refocus",
  "webcam_keep30",
  "cutout_bench",
  "content_get",
  "content_repair",
  "library_finish_recording",
  "pick_look_picture",
  "bundle_shelf",
  "bundle_add",
  "pack_import",
  "update_check",
  "update_download",
  "update_install",
]);

// Starts anywhere, so that two pages rarely share a name either.
let lastName = Math.floor(Math.random() * 1e9);

/** A name of the program's server that nothing else of this page uses: "ipc-<n>". */
function nameOfItsOwn(): string {
  lastName = (lastName + 1) % 1e9;
  return `ipc-${lastName}`;
}

async function post<T>(command: string, body: BodyInit, headers: Record<string, string>): Promise<T> {
  let response: Response;
  const name = LONG_COMMANDS.has(command) ? nameOfItsOwn() : "ipc";
  try {
    response = await fetch(`${origin(name)}/${encodeURIComponent(command)}`, {
      method: "POST",
      headers: { ...keyHeaders(), ...headers },
      body,
    });
  } catch (e) {
    throw new IpcFailure(`command ${command} could not reach the program: ${String(e)}`, "unreached");
  }
  return checked<T>(command, await answer(command, response));
}

/**
 * Calls a command with named arguments. Resolves with its JSON answer (an ArrayBuffer for a
 * bytes answer), typed by its description when it has one; rejects with the command's error
 * text as a string, with an IpcFailure when the handler never answered, or with an
 * AnswerShapeError for an answer of the wrong shape under test (see `call_failure`).
 */
export function invoke<C extends DescribedCommand>(command: C, args?: Record<string, unknown>): Promise<Answer<C>>;
export function invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
export function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>(command, JSON.stringify(args), { "Content-Type": "application/json" });
}

/**
 * Calls a raw-body command: the bytes as the body and its values as request headers, each
 * encoded as a URI component here.
 */
export function invokeRaw<T = unknown>(
  command: string,
  bytes: BufferSource | Blob,
  headers: Record<string, string> = {},
): Promise<T> {
  const encoded: Record<string, string> = {};
  for (const [name, value] of Object.entries(headers)) encoded[name] = encodeURIComponent(value);
  return post<T>(command, bytes, { ...encoded, "Content-Type": "application/octet-stream" });
}

type Handler = (payload: unknown) => void;
const handlers = new Map<string, Set<Handler>>();
let source: EventSource | null = null;

function deliver(name: string, data: string) {
  let payload: unknown = null;
  try {
    payload = JSON.parse(data);
  } catch {
    payload = null;
  }
  for (const h of handlers.get(name) ?? []) h(payload);
}

function stream(): EventSource {
  if (source) return source;
  const e = env();
  const url = `${origin(nameOfItsOwn())}/events?window=${encodeURIComponent(e.window)}&key=${encodeURIComponent(e.invokeKey)}`;
  source = new EventSource(url);
  return source;
}

/**
 * Listens to one event; returns the function that stops listening. Events come over one stream
 * per page, on a name of its own, opened by the first listener.
 */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): () => void {
  let set = handlers.get(event);
  if (!set) {
    set = new Set();
    handlers.set(event, set);
    stream().addEventListener(event, (m) => deliver(event, (m as MessageEvent<string>).data));
  }
  const h = handler as Handler;
  set.add(h);
  return () => set.delete(h);
}

/** Resolves once the event stream is open, so events emitted after it are not missed. */
export function eventsReady(): Promise<void> {
  const s = stream();
  if (s.readyState === EventSource.OPEN) return Promise.resolve();
  return new Promise((resolve) => s.addEventListener("open", () => resolve(), { once: true }));
}

/** Sends an event to every window's pages, or to the window labelled `target`. */
export async function emit(event: string, payload: unknown = null, target?: string): Promise<void> {
  const response = await fetch(`${origin("ipc")}/emit`, {
    method: "POST",
    headers: { ...keyHeaders(), "Content-Type": "application/json" },
    body: JSON.stringify(target === undefined ? { event, payload } : { event, payload, target }),
  });
  if (!response.ok) throw await response.text();
}

// With the test hook on, end-to-end tests drive the wire from inside the page.
if (typeof window !== "undefined" && env().test) {
  (window as unknown as Record<string, unknown>).__qvcamIpc = { invoke, invokeRaw, listen, emit, eventsReady, env, schemeUrl };
}
