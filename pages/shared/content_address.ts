// Content addresses are URI-encoded part by part ("/props/official/animals%20farm/cow.png"); the
// content service, the library and the teacher name folders and files plainly ("animals farm").
// Every page turns an address into a folder or file name here, decoding each part exactly once.

/** A percent-encoded part decoded, or the part itself when it is not valid encoding. */
export function decode(part: string): string {
  try {
    return decodeURIComponent(part);
  } catch {
    return part;
  }
}

/** The address's path parts, without a leading "/", query or fragment, each decoded. */
function addressParts(address: string): string[] {
  const path = address.split(/[?#]/)[0];
  return (path.startsWith("/") ? path.slice(1) : path).split("/").map(decode);
}

/**
 * The content folder of a picture address as the content service names it: "props/official/<category>"
 * for a catalogue prop, else the first one or two folders ("props/moving", "backgrounds").
 */
export function content_folder_key(address: string): string {
  const parts = addressParts(address);
  if (parts.length > 3 && parts[0] === "props" && parts[1] === "official") return parts.slice(0, 3).join("/");
  return parts.slice(0, Math.min(2, Math.max(1, parts.length - 1))).join("/");
}

/** The file name an address ends in, decoded ("" for an address ending in "/"). */
export function address_file_name(address: string): string {
  const path = address.split(/[?#]/)[0];
  return decode(path.slice(path.lastIndexOf("/") + 1));
}
