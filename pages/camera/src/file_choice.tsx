// Every file chooser of the page: her own props, a background, a pack, her settings, a look's
// picture. While a chooser is open the page must not reload (the chooser would close, or answer a
// page that is gone, and her choice would be lost); the program's end does not wait for it, since
// nothing of hers is lost by closing it. What is done with the files chosen is work of its own.

import { forwardRef, useEffect, useImperativeHandle, useRef } from "react";
import { pageWork, type WorkInFlight } from "./work";

/**
 * Opens a chooser with `choose` and hands what she chose to `use`, which runs as the work `what`.
 * The chooser holds the reload until it answers; `use` begins in the same turn, so no moment lies
 * between them in which the page could reload.
 */
export async function chooseThen<T, R>(what: string, choose: () => Promise<T>, use: (chosen: T) => Promise<R> | R, work: WorkInFlight = pageWork): Promise<R> {
  const choosing = work.begin("file choice", "when she acts");
  let chosen: T;
  try {
    chosen = await choose();
  } catch (e) {
    choosing();
    throw e;
  }
  return work.run(what, async () => {
    choosing();
    return use(chosen);
  });
}

// A chooser closed with files sends its change right after the window has its focus back; one
// closed with Cancel sends nothing in an engine without the input's cancel event.
const AFTER_FOCUS_MS = 1000;
// Input that stands for a closed chooser: a chooser is modal, so the page gets none while it is
// open. Key repeats of the key that opened it are not her next act.
const INPUT_EVENTS = ["pointerdown", "keydown"] as const;

/**
 * Where the browser says that a chooser opened by `input.click()` has closed: its files, or null
 * when she cancelled. Where the engine has no cancel event (the program's own window) Cancel is
 * told by the window's focus coming back, or else by her next click or key on the page.
 */
export function chooserAnswer(input: HTMLInputElement, win: Window = window): { answer: Promise<File[] | null>; chosen(files: File[]): void; close(): void } {
  let resolve!: (files: File[] | null) => void;
  const answer = new Promise<File[] | null>((r) => (resolve = r));
  let timer: ReturnType<typeof setTimeout> | undefined;
  let closed = false;
  const close = (files: File[] | null = null) => {
    closed = true;
    input.removeEventListener("cancel", onCancel);
    win.removeEventListener("focus", onFocus);
    for (const type of INPUT_EVENTS) win.removeEventListener(type, onInput, true);
    clearTimeout(timer);
    clearTimeout(arming);
    resolve(files);
  };
  const onCancel = () => close();
  const onFocus = () => {
    clearTimeout(timer);
    timer = setTimeout(() => close(), AFTER_FOCUS_MS);
  };
  const onInput = (e: Event) => {
    if (!(e as KeyboardEvent).repeat) close();
  };
  input.addEventListener("cancel", onCancel);
  win.addEventListener("focus", onFocus);
  // Armed in a later task, so the click or key that opened the chooser is not taken for its close.
  const arming = setTimeout(() => {
    if (!closed) for (const type of INPUT_EVENTS) win.addEventListener(type, onInput, true);
  }, 0);
  return { answer, chosen: (files) => close(files), close: () => close() };
}

export interface FileChooserHandle {
  /** Opens the chooser; what she chooses goes to `onFiles`. */
  open(): void;
}

export interface FileChooserProps {
  /** The work the files chosen are, while `onFiles` runs. */
  what: string;
  accept: string;
  multiple?: boolean;
  label: string;
  testId?: string;
  onFiles(files: File[]): Promise<unknown> | unknown;
  work?: WorkInFlight;
}

/** A hidden file input opened by `open()`; the page's one road to a file chooser of the browser. */
export const FileChooser = forwardRef<FileChooserHandle, FileChooserProps>(function FileChooser({ what, accept, multiple, label, testId, onFiles, work = pageWork }, ref) {
  const input = useRef<HTMLInputElement>(null);
  const open = useRef<ReturnType<typeof chooserAnswer> | null>(null);
  const handle = useRef(onFiles);
  handle.current = onFiles;
  useEffect(() => () => open.current?.close(), []);
  useImperativeHandle(
    ref,
    () => ({
      open() {
        const el = input.current;
        if (!el) return;
        open.current?.close();
        const asked = chooserAnswer(el);
        open.current = asked;
        void chooseThen(what, () => asked.answer, (files) => (files?.length ? handle.current(files) : undefined), work).finally(() => {
          if (open.current === asked) open.current = null;
        });
        el.click();
      },
    }),
    [what, work],
  );
  return (
    <input
      ref={input}
      type="file"
      accept={accept}
      multiple={multiple}
      hidden
      aria-label={label}
      data-testid={testId}
      onChange={(e) => {
        const files = [...(e.target.files ?? [])];
        e.target.value = "";
        const asked = open.current;
        open.current = null;
        if (asked) asked.chosen(files);
        // Files given without the chooser (dropped on it by a test, or a second change).
        else if (files.length) void work.run(what, async () => handle.current(files));
      }}
    />
  );
});
