// What a maker says when a picture it was given cannot be used. A refusal for size or web content
// carries its own sentence with what to do instead; putting a maker's words before it only says
// the same thing twice. A picture the browser cannot read has each maker's own words.

import { PictureFailure } from "../../../shared/picture";

/** The words of the studio's picture loading for a picture the browser cannot read. */
export const COULD_NOT_READ = "Could not read that picture";

const text = (e: unknown) => (e instanceof Error ? e.message : String(e));

/**
 * The refusal's sentence alone when the picture is too big or holds web content; `unreadable`
 * when it cannot be read; any other failure as `other` says it (by default as unreadable).
 */
export function pictureFailure(e: unknown, unreadable: string, other: (message: string) => string = () => unreadable): string {
  if (e instanceof PictureFailure) return e.fault === "unreadable" ? unreadable : e.message;
  return other(text(e));
}
