// Small helpers the page's parts share.

/** `v` kept within [lo, hi]. */
export const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));

// A percent-encoded text decoded, or the text itself when it is not valid encoding.
export { decode } from "../../shared/content_address";

// Lookups by names from outside: one rule for every page.
export { has_entry, own_entry, put_entry } from "../../shared/own";
