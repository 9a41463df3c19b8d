// Library addresses: how a library picture is named wherever it is kept (scene, looks, remembered
// sizes and offsets, backups) and where it is loaded from in this run.
//
// The file scheme is served beside the pages on the port of this run, and that port changes (a
// backup restored on another computer, a remembered port that was taken). So a kept address
// carries no port, and a picture is loaded from the scheme at the port of the page that shows it.
// Addresses kept by earlier versions carry the port of their run; they read the same way.

const FILE_ORIGIN = "http://qvfile.localhost";
// The file scheme's origin, with or without a port, up to the path.
const FILE_ADDRESS = /^http:\/\/qvfile\.localhost(?::\d*)?(?=[/?#]|$)/i;

/** The kept address of a library path: the file scheme without a port, every part URI-encoded. */
export function library_address(path: string): string {
  return `${FILE_ORIGIN}/${path.split("/").map(encodeURIComponent).join("/")}`;
}

/** Whether the address names a library file, on any run's port or on none. */
export function is_library_address(address: string): boolean {
  return FILE_ADDRESS.test(address);
}

/** The part after the file scheme's origin ("/Backgrounds/a.jpg?v=1"), or null for another address. */
function afterOrigin(address: string): string | null {
  const m = FILE_ADDRESS.exec(address);
  if (!m) return null;
  const rest = address.slice(m[0].length);
  return rest.startsWith("/") ? rest : `/${rest}`;
}

/** The library path back from an address, or null for any other address or a broken escape. */
export function library_path_of(address: string): string | null {
  const rest = afterOrigin(address);
  if (rest === null) return null;
  try {
    return rest.slice(1).split(/[?#]/)[0].split("/").map(decodeURIComponent).join("/");
  } catch {
    return null;
  }
}

/** The address as it is kept: a library address loses its run's port; any other stays as it is. */
export function kept_address(address: string): string {
  const rest = afterOrigin(address);
  return rest === null ? address : FILE_ORIGIN + rest;
}

/**
 * The address a picture loads from on the page of `pageOrigin`: a library address goes to the
 * file scheme on that page's port (the one server of this run serves both); any other address
 * stays as it is.
 */
export function served_address(address: string, pageOrigin: string): string {
  const rest = afterOrigin(address);
  if (rest === null) return address;
  let port = "";
  try {
    port = new URL(pageOrigin).port;
  } catch {
    port = "";
  }
  return `${FILE_ORIGIN}${port ? `:${port}` : ""}${rest}`;
}
