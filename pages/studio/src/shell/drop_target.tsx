// A stage that takes dropped pictures: while picture files (or, where the stage takes them, a
// library thumbnail) are dragged over it, a dashed panel says what to do and the stage is
// outlined in gold.

import { useEffect, useRef, useState, type DragEvent, type ReactNode } from "react";
import { PROP_DRAG } from "./drop_rules";

export interface DropTarget {
  /** Whether the panel shows; the stage adds the class "dragover" for its gold outline. */
  over: boolean;
  /** Spread on the stage element. */
  handlers: {
    onDragEnter(e: DragEvent): void;
    onDragOver(e: DragEvent): void;
    onDragLeave(): void;
    onDrop(e: DragEvent): void;
  };
  panel: ReactNode;
}

/**
 * `onFiles` gets every dropped file (the maker sorts them by the drop rules); a drop without
 * files goes to `onLibrary` when the stage takes thumbnails, else to `onFiles` with none.
 */
export function useDropTarget(o: { onFiles(files: File[]): void; onLibrary?: (e: DragEvent) => void; text?: string; sub?: string }): DropTarget {
  const [over, setOver] = useState(false);
  // Entering a child element leaves the parent first: the panel stays until the count is back at 0.
  const depth = useRef(0);
  const opts = useRef(o);
  opts.current = o;

  const wanted = (e: DragEvent) => e.dataTransfer.types.includes("Files") || (!!opts.current.onLibrary && e.dataTransfer.types.includes(PROP_DRAG));
  const hide = () => {
    depth.current = 0;
    setOver(false);
  };

  // A drag that ends elsewhere or leaves the window hides the panel.
  useEffect(() => {
    if (!over) return;
    const leave = (e: globalThis.DragEvent) => {
      const outside = e.clientX <= 0 || e.clientY <= 0 || e.clientX >= window.innerWidth || e.clientY >= window.innerHeight;
      if (e.type !== "dragleave" || outside) hide();
    };
    for (const name of ["dragend", "drop", "dragleave"]) window.addEventListener(name, leave as EventListener);
    return () => {
      for (const name of ["dragend", "drop", "dragleave"]) window.removeEventListener(name, leave as EventListener);
    };
  }, [over]);

  return {
    over,
    handlers: {
      onDragEnter(e) {
        if (!wanted(e)) return;
        e.preventDefault();
        depth.current += 1;
        setOver(true);
      },
      onDragOver(e) {
        if (!wanted(e)) return;
        e.preventDefault();
        e.dataTransfer.dropEffect = "copy";
      },
      onDragLeave() {
        depth.current = Math.max(0, depth.current - 1);
        if (depth.current === 0) setOver(false);
      },
      onDrop(e) {
        e.preventDefault();
        // Handled here: the window's own drop routing must not take the same files again.
        e.stopPropagation();
        hide();
        const files = [...e.dataTransfer.files];
        if (files.length === 0 && opts.current.onLibrary) opts.current.onLibrary(e);
        else opts.current.onFiles(files);
      },
    },
    panel: over ? (
      <div className="droppanel">
        <b>{o.text ?? "Drop your picture here"}</b>
        <span>{o.sub ?? "PNG, JPG or WebP"}</span>
      </div>
    ) : null,
  };
}
