// What the file scheme answers for one of her files: the file, "not there" (404), or "there but
// cannot be read" (403, its reason as text: held open by another program, an access rule, not a
// plain file). Only "not there" may be taken as no file: a face filter whose record was there but
// unread, taken as having none, was opened and saved again without its blinks.

/** Whether the answer says there is no file at the address. */
export function not_there(response: Response): boolean {
  return response.status === 404 || response.status === 410;
}

/**
 * Whether the fault the answer reports passes by itself (another program holds the file for a
 * moment): only then does trying again help. A pipe, an access rule or a drive that cannot read
 * the file stay as they are.
 */
export function passes(response: Response): boolean {
  return response.headers.has("Retry-After");
}

/**
 * Why an answer that is neither the file nor "not there" holds no file, in words: the scheme's
 * own reason when it gave one, else `otherwise` (by default "the library answered <status>").
 */
export async function unread_reason(response: Response, otherwise = `the library answered ${response.status}`): Promise<string> {
  if (response.status !== 403 || !/^text\/plain\b/i.test(response.headers.get("Content-Type") ?? "")) return otherwise;
  try {
    const text = (await response.text()).replace(/\s+/g, " ").trim();
    return text && text.length <= 200 ? text : otherwise;
  } catch {
    return otherwise;
  }
}
