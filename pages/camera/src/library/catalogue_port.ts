// What the library model needs of the built-in picture catalogue. The catalogue module hands in
// its own functions; the plain port below keeps the catalogue's folder names, order and animation
// registry without any built-in pictures.

import { compare_names, folder_label, folder_rename, register_animation_in, sort_folders, type Animation } from "../catalogue/catalogue";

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

/** The port without built-in pictures: one empty fallback folder, names, order and animations. */
export function plainCatalogue(): CataloguePort & { animations: Map<string, Animation> } {
  const animations = new Map<string, Animation>();
  return {
    animations,
    catalogue_folders: () => [{ id: "Other", name: "Other", emoji: "📁", props: [] }],
    default_folder_id: () => "Other",
    folder_label,
    folder_rename,
    is_hidden: () => false,
    compare_names,
    sort_folders,
    promote_in_season: (folders) => folders,
    register_animation: (frames, fps) => register_animation_in(animations, frames, fps),
    clear_animations: () => animations.clear(),
  };
}
