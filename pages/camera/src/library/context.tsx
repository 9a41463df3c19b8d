// The one library model of the main window, handed to the panels that draw from it.

import { createContext, useContext, useSyncExternalStore } from "react";
import type { FrameController } from "../frame/controller";
import { plainCatalogue, type CataloguePort } from "./catalogue_port";
import { LibraryModel, readOldPictureDatabase, type LibrarySnapshot } from "./model";

export const LibraryContext = createContext<LibraryModel | null>(null);

export function makeLibrary(frame: FrameController, catalogue: CataloguePort = plainCatalogue()): LibraryModel {
  return new LibraryModel({
    host: frame.host,
    settings: { get: (k) => frame.setting(k), set: (k, v) => frame.setSetting(k, v) },
    catalogue,
    rules: frame.propRules,
    oldRecords: readOldPictureDatabase,
    log: frame.log,
  });
}

/** Starts the model: the one-time move, the first listing, and a listing on every window focus. */
export function startLibrary(model: LibraryModel, test: boolean): () => void {
  void model.start();
  const focus = () => void model.refresh();
  window.addEventListener("focus", focus);
  if (test) {
    const w = window as unknown as Record<string, unknown>;
    w.__qvcamOpenAllFolders = () => model.openAllFolders();
    w.__qvcamCloseAllFolders = () => model.closeAllFolders();
  }
  return () => window.removeEventListener("focus", focus);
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
