// Getting more pictures: the fold-out shelf of bundles the service offers, and "Add a pack" for a
// .qvpack file from disk. Both refresh the library so the pictures show in their folders at once.

import { useEffect, useRef, useState, useSyncExternalStore } from "react";
import { pageHost, type Host } from "../host";
import { FileChooser, type FileChooserHandle } from "../file_choice";
import type { LibraryModel } from "../library/model";
import { shelfModel } from "./shelf_model";
import { openInBrowser } from "../updates/update";
import { BUNDLES_PAGE } from "../panels/links";
import { groupBundles, groupState, members, previewAddress, sizeText } from "./bundles";

export { packMessage } from "./shelf_model";

export const SHELF_OPEN_KEY = "qvcam.bundleShelfOpen";

function readOpen(): boolean {
  try {
    return localStorage.getItem(SHELF_OPEN_KEY) === "1";
  } catch {
    return false;
  }
}

export function BundleShelf({ library, host = pageHost() }: { library: Pick<LibraryModel, "refresh">; host?: Host }) {
  const [open, setOpen] = useState(readOpen);
  const model = shelfModel(host);
  const { shelf, error, adding, percent, message } = useSyncExternalStore(model.subscribe, model.get);
  // Opened, or shown again by another tool or panel, the shelf keeps the page's answer; it lists
  // the bundles again only after an add or a "Try again".
  useEffect(() => {
    if (open) model.show();
  }, [open, model]);

  const toggle = () => {
    const next = !open;
    setOpen(next);
    try {
      localStorage.setItem(SHELF_OPEN_KEY, next ? "1" : "0");
    } catch {
      // the choice is only for this session then
    }
  };

  const groups = shelf ? groupBundles(shelf.bundles) : [];
  return (
    <section className="bundle-shelf">
      <button type="button" className="folder-row" aria-expanded={open} onClick={toggle}>
        <span aria-hidden="true">{open ? "▾" : "▸"}</span> Bundles for your class
      </button>
      {open && (
        <div className="shelf-body">
          {error && (
            <p className="error">
              {error}{" "}
              <button type="button" onClick={() => void model.load()}>
                Try again
              </button>
            </p>
          )}
          {!shelf && !error && <p className="note">Loading the bundles…</p>}
          {shelf &&
            groups.map((g) => {
              const state = groupState(g, shelf.installed);
              const preview = previewAddress(shelf.service, g.main.preview);
              const mine = adding === g.main.id;
              return (
                <div key={g.main.id} className="bundle-card" data-testid={`bundle-${g.main.id}`}>
                  {preview && <img src={preview} alt="" loading="lazy" style={{ aspectRatio: "1200 / 630", width: "100%" }} />}
                  <b>{g.main.title}</b>
                  <small>
                    {g.extra ? `${g.main.pictures} props + ${g.extra.pictures} backgrounds` : `${g.main.pictures} pictures`} ·{" "}
                    {sizeText(members(g).reduce((a, b) => a + b.size, 0))}
                  </small>
                  {state === "added" ? (
                    <span className="note">
                      <span aria-hidden="true">✓</span> On this computer
                    </span>
                  ) : (
                    <button type="button" disabled={adding !== null} onClick={() => void model.add(g, shelf.installed, library)}>
                      {mine ? (
                        `Adding… ${percent ?? 0}%`
                      ) : state === "update" ? (
                        <>
                          <span aria-hidden="true">⟳</span> Update
                        </>
                      ) : (
                        <>
                          <span aria-hidden="true">⬇</span> Add to my Cam
                        </>
                      )}
                    </button>
                  )}
                  {message?.id === g.main.id && (
                    <p className={message.bad ? "error" : "note"} data-testid="bundle-message">
                      {message.text}
                    </p>
                  )}
                </div>
              );
            })}
          {shelf && groups.length === 0 && <p className="note">New bundles arrive each month.</p>}
        </div>
      )}
    </section>
  );
}

/** Opens the in-page help at a topic; the help box listens for this event. */
export function openHelpTopic(topic: string): void {
  window.dispatchEvent(new CustomEvent("qvcam-help", { detail: topic }));
}

export function AddPack({ library, className, host = pageHost() }: { library: Pick<LibraryModel, "addPack">; className?: string; host?: Host }) {
  const input = useRef<FileChooserHandle>(null);
  // The page's: an import goes on, and its message stays, while another tool shows.
  const model = shelfModel(host);
  const { packAdding: busy, packMessage: message } = useSyncExternalStore(model.subscribe, model.get);
  return (
    <div className={className ?? "add-pack"}>
      <div className="row">
        <button type="button" title="Add a pack you bought (a .qvpack file)" disabled={busy} onClick={() => input.current?.open()}>
          <span aria-hidden="true">📦</span> {busy ? "Adding the pack…" : "Add a pack"}
        </button>
        <button type="button" data-testid="get-more-pictures" title="Open the Bundles page in your browser" onClick={() => void openInBrowser(BUNDLES_PAGE, host)}>
          <span aria-hidden="true">🖼</span> Get more pictures
        </button>
        <FileChooser ref={input} what="pack import" accept=".qvpack" label="Choose a pack file" onFiles={(files) => model.addPack(files[0], library)} />
      </div>
      {message && (
        <p className={message.bad ? "error" : "note"} data-testid="pack-message">
          {message.text}
        </p>
      )}
      <p className="note">
        Packs are saved on this computer only. Keep your .qvpack files and receipts: we may not be able to replace a lost pack.{" "}
        <button type="button" className="link" onClick={() => openHelpTopic("backup-my-things")}>
          How to keep them safe
        </button>
      </p>
    </div>
  );
}
