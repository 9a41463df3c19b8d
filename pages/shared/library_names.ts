// The library's name rules as the program applies them, for names the pages make up themselves
// (a folder's dir, a picture's name): the program cleans some names it is sent but takes a folder
// path as it stands, refusing a component Windows would store under another text. The cases in
// library/tests/clean_names.json are checked against both this file and the program's rules.

const NAME_LENGTH = 80;
// Linux file systems take at most 255 bytes in a name; 80 characters can be 320 bytes of UTF-8.
const NAME_BYTES = 255;
const KNOWN_EXTENSIONS = new Set(["png", "jpg", "jpeg", "gif", "webp", "bmp", "svg", "avif", "mp4", "webm", "json"]);
// The characters Windows refuses in a name, and the control characters.
const REFUSED = /[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g;
const WHITE_SPACE = /\p{White_Space}+/u;
// A device word: the text before the first dot without its trailing spaces.
const DEVICE_WORD = /^(?:con|prn|aux|nul|(?:com|lpt)[1-9\u00b9\u00b2\u00b3])$/i;

// Lone surrogates reach the program as U+FFFD.
const LONE_SURROGATE = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/g;

const trimDotsSpaces = (s: string) => s.replace(/^[. ]+|[. ]+$/g, "");

/** The extension rule: the text after the last dot, lower-cased; none when the only dot leads. */
export function extension_of(name: string): string | null {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : null;
}

/** Length of the leading device word ("con" of "con.png"), else 0. */
function deviceWordLength(name: string): number {
  const dot = name.indexOf(".");
  const word = (dot < 0 ? name : name.slice(0, dot)).replace(/ +$/, "");
  return DEVICE_WORD.test(word) ? word.length : 0;
}

const utf8Bytes = (chars: string[]) => chars.reduce((n, c) => n + (c.codePointAt(0)! < 0x80 ? 1 : c.codePointAt(0)! < 0x800 ? 2 : c.codePointAt(0)! < 0x10000 ? 3 : 4), 0);

/**
 * `name` at most `limit` characters and `bytes` bytes of UTF-8, cut at a whole character; a long
 * picture, recording or face filter name keeps its extension.
 */
function cutName(name: string, limit: number, bytes: number): string {
  const chars = [...name];
  if (chars.length <= limit && utf8Bytes(chars) <= bytes) return name;
  const ext = extension_of(name);
  const ending = ext !== null && KNOWN_EXTENSIONS.has(ext) ? [...name.slice(name.lastIndexOf("."))] : [];
  const cut = chars.slice(0, limit - ending.length);
  const room = bytes - utf8Bytes(ending);
  while (utf8Bytes(cut) > room) cut.pop();
  // A cut that ends in a dot or space would name a file Windows stores under another name.
  return trimDotsSpaces(cut.join("")) + ending.join("");
}

/**
 * A typed name made into one the library takes, exactly as the program cleans it: refused and
 * control characters become spaces, white space runs one space, no dots or spaces at the ends,
 * `fallback` when nothing is left, at most 80 characters and 255 bytes (a longer picture, recording or face
 * filter name keeps its extension), and "_" after a device word ("CON.png" gives "CON_.png").
 * A `fallback` of "" answers "" for a name that leaves nothing.
 */
export function clean_library_name(name: string, fallback = "Untitled"): string {
  const joined = name.replace(LONE_SURROGATE, "\ufffd").replace(REFUSED, " ").split(WHITE_SPACE).filter(Boolean).join(" ");
  let out = trimDotsSpaces(joined);
  if (!out) {
    if (!fallback) return "";
    out = fallback;
  }
  // The "_" after a device word counts towards the length, so such a name is cut one shorter.
  out = cutName(out, NAME_LENGTH, NAME_BYTES);
  if (deviceWordLength(out) && ([...out].length === NAME_LENGTH || utf8Bytes([...out]) === NAME_BYTES)) out = cutName(out, NAME_LENGTH - 1, NAME_BYTES - 1);
  const word = deviceWordLength(out);
  return word ? `${out.slice(0, word)}_${out.slice(word)}` : out;
}

/**
 * True when the program takes the text as one component of a library path as it stands: no
 * separator, colon or double dot, not only white space, and nothing Windows would store under
 * another text (a trailing dot or space, a control character, a device name).
 */
export function is_library_name_allowed(name: string): boolean {
  if (name === ".." || /[:/\\]/.test(name) || /^\p{White_Space}*$/u.test(name)) return false;
  if (/[. ]$/.test(name) || /[\u0000-\u001f]/.test(name)) return false;
  return deviceWordLength(name) === 0;
}
