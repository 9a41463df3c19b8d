/**
 * Keeps a drag let go over the window from opening in the web view in place of the page, which
 * would lose what the page holds. With `filesOnly`, dragged text still drops into text boxes.
 * Answers the function that stops it.
 */
export function swallowDrops(filesOnly = false): () => void {
  const swallow = (e: DragEvent) => {
    if (!filesOnly || e.dataTransfer?.types.includes("Files")) e.preventDefault();
  };
  window.addEventListener("dragover", swallow);
  window.addEventListener("drop", swallow);
  return () => {
    window.removeEventListener("dragover", swallow);
    window.removeEventListener("drop", swallow);
  };
}
