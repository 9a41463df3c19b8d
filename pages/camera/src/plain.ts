// Small helpers the page's parts share.

/** `v` kept within [lo, hi]. */
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

/** A percent-encoded text decoded, or the text itself when it is not valid encoding. */
export function decode(text: string): string {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

/**
 * The record's own entry under `key`, never a member every object inherits: a teacher's folder
 * named "constructor" or "toString" must read as absent, not as a function.
 */
export function own_entry<T>(record: Readonly<Record<string, T>> | undefined, key: string): T | undefined {
  return record !== undefined && Object.hasOwn(record, key) ? record[key] : undefined;
}
