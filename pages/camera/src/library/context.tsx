// The one library model of the main window, handed to the panels that draw from it.

import { createContext, useContext, useSyncExternalStore } from "react";
import type { FrameController } from "../frame/controller";
import * as catalogue from "../catalogue/catalogue";
import type { CataloguePort } from "./catalogue_port";
import type { Host } from "../host";
import { carryMove } from "../frame/carry_move";
import { LibraryModel, markOldPictureMoved, readOldPictureDatabase, type LibrarySnapshot } from "./model";

export const LibraryContext = createContext<LibraryModel | null>(null);

let shownOfficial: Set<string> | null = null;
const isShown = (official: string) =>
  (shownOfficial ??= new Set(catalogue.catalogue_folders().flatMap((f) => catalogue.shown_props(f).flatMap((p) => (p.official ? [p.official] : []))))).has(official);

/** The built-in catalogue as the library model uses it. */
export const builtInCatalogue: CataloguePort = {
  catalogue_folders: () => catalogue.catalogue_folders(),
  default_folder_id: () => catalogue.default_folder_id(),
  folder_label: catalogue.folder_label,
  folder_rename: catalogue.folder_rename,
  is_hidden: (official) => !isShown(official),
  compare_names: catalogue.compare_names,
  sort_folders: catalogue.sort_folders,
  promote_in_season: catalogue.promote_in_season,
  register_animation: catalogue.register_animation,
  clear_animations: catalogue.clear_animations,
};

/** The frame's one library model; the stage's drops and worn offsets go through it too. */
export function makeLibrary(frame: FrameController, port: CataloguePort = builtInCatalogue): LibraryModel {
  const model = new LibraryModel({
    host: frame.host,
    settings: { get: (k) => frame.setting(k), set: (k, v) => frame.setSetting(k, v), saveNow: () => frame.saveSettingsNow() },
    catalogue: port,
    rules: frame.props.propRules,
    oldRecords: () => readOldPictureDatabase(),
    markOldMoved: (record, path) => markOldPictureMoved(record, path),
    log: frame.log,
    // A picture of hers found missing may be back (copied in again under its name).
    listingChanged: () => frame.libraryChanged(),
    moved: (m) => carryMove(m, { updateScene: (change) => frame.updateScene(change), settings: { get: (k) => frame.setting(k), set: (k, v) => frame.setSetting(k, v) }, looks: frame.lookModel }),
  });
  frame.props.library = model;
  return model;
}

/**
 * Starts the model: the one-time move, the first listing, and a listing on every window focus and
 * whenever the Studio saved a face filter.
 */
export function startLibrary(model: LibraryModel, test: boolean, host?: Pick<Host, "listen">): () => void {
  void model.start();
  const focus = () => void model.refresh();
  window.addEventListener("focus", focus);
  const unlisten = host?.listen("studio-mask-changed", focus);
  if (test) {
    const w = window as unknown as Record<string, unknown>;
    w.__qvcamOpenAllFolders = () => model.openAllFolders();
    w.__qvcamCloseAllFolders = () => model.closeAllFolders();
  }
  return () => {
    window.removeEventListener("focus", focus);
    unlisten?.();
  };
}

// A panel shown without the main window (tests, other hosts) gets a model of its own per frame.
const ownModels = new WeakMap<FrameController, LibraryModel>();
function modelOf(frame: FrameController): LibraryModel {
  let model = ownModels.get(frame);
  if (!model) {
    model = makeLibrary(frame);
    ownModels.set(frame, model);
    void model.refresh();
  }
  return model;
}

export function useLibrary(frame: FrameController): { model: LibraryModel; library: LibrarySnapshot } {
  const model = useContext(LibraryContext) ?? modelOf(frame);
  const library = useSyncExternalStore(
    (fn) => model.subscribe(fn),
    () => model.snapshot,
  );
  return { model, library };
}
