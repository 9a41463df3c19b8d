// One toast at the bottom centre; a new one replaces the old.

let element: HTMLDivElement | null = null;
let timer: number | undefined;

export function toast(message: string, kind?: "ok" | "err"): void {
  if (!element) {
    element = document.createElement("div");
    element.className = "toast";
    element.setAttribute("role", "status");
    document.body.appendChild(element);
  }
  element.textContent = message; // always text: names and file names never become markup
  element.className = `toast show${kind ? ` ${kind}` : ""}`;
  window.clearTimeout(timer);
  timer = window.setTimeout(() => element?.classList.remove("show"), kind === "err" ? 6500 : 3400);
}

/** A maker's words once it has taken dropped pictures; the words about files left out win. */
export function toastTaken(words: string, kind: "ok" | undefined, refusal: string | null | undefined): void {
  if (refusal) toast(refusal, "err");
  else toast(words, kind);
}
