// What passes between the main window and the mini bar: the state the bar shows and the
// buttons it sends back. Payloads from another window are checked before use.

export interface BarLook {
  id: string;
  name: string;
  thumb: string;
}

export interface BarState {
  frozen: string | null;
  muted: boolean;
  paused: boolean;
  watching: boolean;
  props: number;
  recording: boolean;
  looks: BarLook[];
}

export type BarActionKind = "look" | "live" | "mute" | "pause" | "clear-props" | "snapshot" | "record";
export interface BarAction {
  kind: BarActionKind;
  id?: string;
}

const KINDS: BarActionKind[] = ["look", "live", "mute", "pause", "clear-props", "snapshot", "record"];

/** Equal keys mean nothing the bar shows has changed (a new thumb of the same length does not count). */
export function barKey(s: BarState): string {
  const looks = s.looks.map((l) => [l.id, l.name, l.thumb.length].join(":")).join(",");
  return [s.frozen ?? "", s.muted, s.paused, s.watching, s.props, s.recording].join("|") + "|" + looks;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);

/** A "bar-state" payload, or null when any member is missing or of the wrong kind. */
export function parseBarState(v: unknown): BarState | null {
  if (!isObject(v)) return null;
  const { frozen, muted, paused, watching, props, recording, looks } = v;
  if (!(frozen === null || typeof frozen === "string")) return null;
  if (typeof muted !== "boolean" || typeof paused !== "boolean" || typeof watching !== "boolean") return null;
  if (typeof recording !== "boolean" || typeof props !== "number" || !Number.isFinite(props)) return null;
  if (!Array.isArray(looks)) return null;
  const list: BarLook[] = [];
  for (const l of looks) {
    if (!isObject(l) || typeof l.id !== "string") return null;
    list.push({ id: l.id, name: typeof l.name === "string" ? l.name : "", thumb: typeof l.thumb === "string" ? l.thumb : "" });
  }
  return { frozen, muted, paused, watching, props, recording, looks: list.slice(0, 3) };
}

/** A "bar-action" payload, or null for an unknown kind or a look without its id. */
export function parseBarAction(v: unknown): BarAction | null {
  if (!isObject(v) || !KINDS.includes(v.kind as BarActionKind)) return null;
  const kind = v.kind as BarActionKind;
  if (kind === "look") return typeof v.id === "string" ? { kind, id: v.id } : null;
  return { kind };
}

/** The height the bar asks for: whole physical pixels, or null when nothing is to be sent. */
export function fitHeight(cssHeight: number, ratio: number, last: number | null): number | null {
  const h = Math.ceil(cssHeight * (ratio > 0 ? ratio : 1));
  return h > 0 && h !== last ? h : null;
}
