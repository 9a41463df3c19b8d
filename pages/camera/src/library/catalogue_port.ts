// What the library model needs of the built-in picture catalogue. The catalogue module hands in
// its own functions; until then the plain port below keeps folder names, order and the
// animation registry working without any built-in pictures.

export interface CatalogueProp {
  id: string;
  name: string;
  path: string;
  category: string;
  official?: string;
  faceTrack?: boolean;
}

export interface CatalogueFolder {
  id: string;
  name: string;
  emoji: string;
  props: CatalogueProp[];
}

export interface FolderLabel {
  num: number | null;
  label: string;
}

export interface CataloguePort {
  catalogue_folders(): CatalogueFolder[];
  default_folder_id(): string;
  folder_label(name: string): FolderLabel;
  /** The shown name of a folder the catalogue renames ("masks fun faces" → "Fun Face Filters"). */
  folder_rename(name: string): string | undefined;
  is_hidden(official: string): boolean;
  compare_names(a: string, b: string): number;
  sort_folders<T>(folders: T[], nameOf: (f: T) => string): T[];
  promote_in_season<T>(folders: T[], nameOf: (f: T) => string, today: Date): T[];
  register_animation(frames: string[], fps: number): void;
  clear_animations(): void;
}

const collator = new Intl.Collator(undefined, { numeric: true, sensitivity: "base" });

export function folder_label(name: string): FolderLabel {
  const m = /^\s*(\d{1,6})(?:\s*[.)\-_:]\s*|\s+)(\S.*)$/.exec(name);
  if (m) return { num: Number(m[1]), label: m[2].trim() };
  return { num: null, label: name.trim() };
}

export function compare_names(a: string, b: string): number {
  return collator.compare(a, b);
}

export function sort_folders<T>(folders: T[], nameOf: (f: T) => string): T[] {
  const keyed = folders.map((f) => ({ f, l: folder_label(nameOf(f)) }));
  keyed.sort((x, y) => {
    if (x.l.num !== null && y.l.num !== null) return x.l.num - y.l.num || compare_names(x.l.label, y.l.label);
    if (x.l.num !== null) return -1;
    if (y.l.num !== null) return 1;
    return compare_names(x.l.label, y.l.label);
  });
  return keyed.map((k) => k.f);
}

const FOLDER_RENAMES: Record<string, string> = {
  "masks fun faces": "Fun Face Filters",
  "hats masks glasses": "Hats and Glasses",
  "Emoji masks": "Emoji faces",
  "My masks": "My older face filters",
};

/** The port without built-in pictures: one empty fallback folder, names, order and animations. */
export function plainCatalogue(): CataloguePort & { animations: Map<string, { frames: string[]; fps: number }> } {
  const animations = new Map<string, { frames: string[]; fps: number }>();
  return {
    animations,
    catalogue_folders: () => [{ id: "Other", name: "Other", emoji: "📁", props: [] }],
    default_folder_id: () => "Other",
    folder_label,
    folder_rename: (name) => FOLDER_RENAMES[name],
    is_hidden: () => false,
    compare_names,
    sort_folders,
    promote_in_season: (folders) => folders,
    register_animation(frames, fps) {
      if (frames.length < 2 || frames.length > 16) return;
      const entry = { frames, fps: Math.min(30, Math.max(1, fps || 8)) };
      animations.set(frames[0], entry);
      try {
        animations.set(decodeURIComponent(frames[0]), entry);
      } catch {
        // kept under its address only
      }
    },
    clear_animations: () => animations.clear(),
  };
}
