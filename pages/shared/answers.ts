// One description of the answer of every native command a page sends: those whose answer it
// reads, and those that answer with nothing (null), so that a fake's null is held to the program too.
// The ipc edge checks each answer against it, and the pages' test fakes answer through it, so a
// page, a fake and the program cannot drift apart unnoticed. Records the program builds key by key are
// strict (an unknown key is a fault); data the program only carries through (looks, pack
// manifests and their items) is checked for the keys the program itself relies on.

import { z } from "zod";
import { has_entry } from "./own";

const text = z.string();
const flag = z.boolean();
/** A whole number of 0 or more (counts, sizes, milliseconds since 1970). */
const count = z.number().int().nonnegative();
/** A 32-bit signed webcam control value. */
const control = z.number().int();

/** The answer of a command that answers with nothing. */
const nothing = z.null();

const device = z.enum(["gpu", "cpu", "ovcpu", "ovgpu"]);
const model = z.enum(["balanced", "best", "modnet"]);

const status = z.strictObject({
  // The program answers the first four; "needs_windows_11" is the pages' own state of the record.
  state: z.enum(["on", "needs_setup", "needs_x64", "error", "needs_windows_11"]),
  message: text.nullable(),
});

const look = z.looseObject({ id: text });

const mic = z.strictObject({ id: text, name: text });
const micState = z.strictObject({
  muted: flag,
  mics: z.array(mic),
  available: count,
  others: z.array(mic),
});

const libraryItem = z.strictObject({ name: text, added: count });

const packManifest = z.looseObject({
  name: text,
  type: text,
  items: z.array(z.unknown()),
  format: z.number().optional(),
  id: text.optional(),
  version: text.optional(),
  author: text.optional(),
  files: z.record(text, text).optional(),
  bundle: z.unknown().optional(),
});

/** `note`: words for the teacher when something of her own stood at the pack's folder name. */
const packAdded = z.strictObject({ dir: text, name: text, type: text, count, replaced: flag, note: text.optional() });

const bundle = z.strictObject({
  id: text,
  version: text,
  title: text,
  description: text,
  pictures: count,
  size: count,
  sha256: text,
  preview: text,
});

const contentFolder = z.strictObject({ key: text, total: count, here: count, bytes_total: count, bytes_here: count });

/** Raw bytes (an ArrayBuffer, or a view of one). */
const bytes = z.custom<ArrayBuffer | ArrayBufferView>((v) => v instanceof ArrayBuffer || ArrayBuffer.isView(v), "expected raw bytes");

export const answers = {
  // camera state
  get_status: status,
  turn_on: status,
  set_up: status,
  camera_demand: z.strictObject({ watching: flag }),
  webcam_ready: nothing,

  // frame path: the shared buffers themselves arrive as a web-view event, not as the answer
  request_frame_buffer: nothing,
  frame_ready: nothing,
  push_frame_ipc: nothing,

  // shell and settings
  log_event: nothing,
  report_page_stats: nothing,
  tray_state: nothing,
  set_keep_on_top: nothing,
  open_log_folder: nothing,
  open_link: nothing,
  get_start_with_windows: flag,
  set_start_with_windows: flag,
  power_throttle: text,
  settings_load: z.strictObject({ moved: flag, values: z.record(text, z.unknown()) }),
  settings_save: nothing,
  pages_handed_over: nothing,
  settings_move_in: z.strictObject({ moved: flag, values: z.record(text, z.unknown()) }),
  /** The path of the backup file written. */
  settings_backup: text,
  /** The path of the backup of the settings it replaced. */
  settings_restore: text,
  looks_list: z.array(look),
  looks_put: nothing,
  looks_delete: nothing,
  // Members are answered as the file holds them: a hand-edited value need not be a string.
  studio_prefs_load: z.record(text, z.unknown()),
  studio_pref_set: nothing,

  // windows, quit and restart: the window work is done after the answer
  bar_toggle: nothing,
  bar_fit: nothing,
  studio_open: nothing,
  generator_open: nothing,
  show_main_window: nothing,
  quit_app: nothing,
  restart_app: nothing,
  /** The spike page's report line; the program ends after it. */
  spike_report: nothing,

  // webcam
  webcam_steady: z.strictObject({ line: text, wb: control.nullable(), exposure: control.nullable() }),
  webcam_refocus: text,
  webcam_keep30: text,
  /** The webcam's name, once the teacher has closed its settings dialog. */
  webcam_settings_open: text,

  // background-cut engine
  cutout_buffer: nothing,
  cutout_run: z.strictObject({
    device,
    model,
    mask_w: count,
    mask_h: count,
    prep_ms: z.number(),
    model_ms: z.number(),
  }),
  cutout_bench: z.strictObject({
    runs: z.array(z.tuple([device, model, z.number().nullable()])),
    problems: z.array(text),
    vc_runtime: flag,
    family: z.enum(["microsoft", "intel"]).nullable(),
    openvino_problem: text.nullable(),
    intel_integrated: flag,
  }),

  // content service
  content_folders: z.strictObject({ folders: z.array(contentFolder) }),
  content_get: text,
  content_repair: text,

  // picture library: the texts are library paths ("Props/Cats/cat.png")
  library_list: z.strictObject({
    root: text,
    props: z.array(z.strictObject({ dir: text, files: z.array(libraryItem) })),
    backgrounds: z.array(libraryItem),
    packs: z.array(z.strictObject({ dir: text, manifest: packManifest })),
  }),
  library_save: text,
  library_overwrite: text,
  library_save_filter: text,
  library_new_file: text,
  library_mkdir: text,
  library_rename: text,
  library_move: text,
  library_append: nothing,
  library_delete: nothing,
  library_open: nothing,
  library_finish_recording: nothing,
  /** The mark of the library's renames, moves and deletes so far, sent back as "x-since" by saves of work begun then. */
  library_mark: z.number().int().positive(),
  /** The picked file's bytes; empty when the teacher cancelled. */
  pick_look_picture: bytes,

  // packs and bundles
  bundle_shelf: z.strictObject({ bundles: z.array(bundle), installed: z.record(text, text), service: text }),
  bundle_add: packAdded,
  pack_import: packAdded,

  // microphones
  mic_state: micState,
  mic_set: micState,
  mic_unmute_others: micState,

  // updates: null when there is no newer version
  update_check: z.strictObject({ version: text, notes: text, ready: flag }).nullable(),
  update_download: nothing,
  update_install: nothing,
} as const satisfies Record<string, z.ZodType>;

export type DescribedCommand = keyof typeof answers;
/** The answer of a described command, as the program sends it. */
export type Answer<C extends DescribedCommand> = z.infer<(typeof answers)[C]>;

export type Status = Answer<"get_status">;
export type MicState = Answer<"mic_state">;
export type SettingsLoaded = Answer<"settings_load">;
export type SteadyResult = Answer<"webcam_steady">;
export type CutoutResult = Answer<"cutout_run">;
export type BenchResult = Answer<"cutout_bench">;
export type ContentFolder = z.infer<typeof contentFolder>;
export type LibraryListing = Answer<"library_list">;
export type LibraryItem = z.infer<typeof libraryItem>;
export type PackManifest = z.infer<typeof packManifest>;
export type PackAdded = Answer<"pack_import">;
export type Bundle = z.infer<typeof bundle>;
export type BundleShelf = Answer<"bundle_shelf">;
export type UpdateInfo = NonNullable<Answer<"update_check">>;

export function isDescribed(command: string): command is DescribedCommand {
  return has_entry(answers, command);
}

/** An answer that does not have its command's described shape. */
export class AnswerShapeError extends Error {
  constructor(
    readonly command: string,
    readonly where: string,
    readonly fault: string,
  ) {
    super(`the answer of ${command} has the wrong shape at ${where}: ${fault}`);
    this.name = "AnswerShapeError";
  }
}

function place(path: readonly PropertyKey[]): string {
  let out = "answer";
  for (const p of path) out += typeof p === "number" ? `[${p}]` : `.${String(p)}`;
  return out;
}

/** The fault of an answer as an error naming the command and the path, or null when it fits. */
export function answerFault(command: string, value: unknown): AnswerShapeError | null {
  if (!isDescribed(command)) return null;
  const checked = answers[command].safeParse(value);
  if (checked.success) return null;
  const [first, ...more] = checked.error.issues;
  const others = more.length ? ` (and ${more.length} more)` : "";
  return new AnswerShapeError(command, place(first.path), first.message + others);
}

/**
 * Checks an answer against its command's description and gives it back unchanged (a command
 * without a description passes as it is); throws an AnswerShapeError when it does not fit.
 */
export function checkAnswer<C extends DescribedCommand>(command: C, value: unknown): Answer<C>;
export function checkAnswer(command: string, value: unknown): unknown;
export function checkAnswer(command: string, value: unknown): unknown {
  const fault = answerFault(command, value);
  if (fault) throw fault;
  return value;
}

/**
 * A deliberately wrong answer, for a test of how a page copes with one in use (where a wrong
 * shape is logged and passed on). A test fake passes it on unchecked.
 */
export class OffShape {
  constructor(readonly value: unknown) {}
}

export const offShape = (value: unknown): OffShape => new OffShape(value);

/** A test fake's answer: checked against its command's description unless marked offShape. */
export function fakeAnswer(command: string, value: unknown): unknown {
  return value instanceof OffShape ? value.value : checkAnswer(command, value);
}
