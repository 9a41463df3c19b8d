// Getting more pictures: the fold-out shelf of bundles the service offers, and "Add a pack" for a
// .qvpack file from disk. Both refresh the library so the pictures show in their folders at once.

import { useCallback, useEffect, useRef, useState } from "react";
import { errorText, pageHost, type Host } from "../host";
import type { LibraryModel, PackAdded } from "../library/model";
import { openInBrowser } from "../updates/update";
import { BUNDLES_PAGE } from "../panels/links";
import { groupBundles, groupState, members, needsAdding, percentOf, previewAddress, readShelf, sizeText, type BundleGroup, type Shelf } from "./bundles";
import { own_entry } from "../plain";
import { pageWork } from "../work";

export const SHELF_OPEN_KEY = "qvcam.bundleShelfOpen";
const WHERE = "Props are in Props, backgrounds in Background → Behind you.";

function readOpen(): boolean {
  try {
    return localStorage.getItem(SHELF_OPEN_KEY) === "1";
  } catch {
    return false;
  }
}

export function BundleShelf({ library, host = pageHost() }: { library: Pick<LibraryModel, "refresh">; host?: Host }) {
  const [open, setOpen] = useState(readOpen);
  const [shelf, setShelf] = useState<Shelf | null>(null);
  const [error, setError] = useState("");
  const [adding, setAdding] = useState<string | null>(null);
  const [percent, setPercent] = useState<number | null>(null);
  const [message, setMessage] = useState<{ id: string; text: string; bad: boolean } | null>(null);

  const load = useCallback(async () => {
    try {
      setShelf(readShelf(await host.invoke("bundle_shelf")));
      setError("");
    } catch (e) {
      setError(errorText(e));
    }
  }, [host]);

  useEffect(() => {
    if (open && !shelf) void load();
  }, [open, shelf, load]);

  useEffect(
    () =>
      host.listen("bundle-progress", (p) => {
        const next = percentOf(p);
        if (next !== null) setPercent(next);
      }),
    [host],
  );

  const toggle = () => {
    const next = !open;
    setOpen(next);
    try {
      localStorage.setItem(SHELF_OPEN_KEY, next ? "1" : "0");
    } catch {
      // the choice is only for this session then
    }
  };

  // The library and the shelf again after an add. A failure of either shows in the shelf's error
  // line, beside the card's own message, rather than ending the add as an uncaught rejection.
  const reload = async () => {
    let refreshFault: string | null = null;
    try {
      await library.refresh();
    } catch (e) {
      refreshFault = errorText(e);
    }
    await load();
    if (refreshFault !== null) {
      const text = refreshFault;
      setError((shown) => (shown ? `${shown} ${text}` : text));
    }
  };

  // The members come one after the other: the whole group is work in flight, not just each call.
  const add = (g: BundleGroup, installed: Record<string, string>) => pageWork.run("bundle download", () => addGroup(g, installed));

  const addGroup = async (g: BundleGroup, installed: Record<string, string>) => {
    setAdding(g.main.id);
    setMessage(null);
    let total = 0;
    let addedSome = false;
    try {
      for (const b of members(g)) {
        if (!needsAdding(b, installed)) continue;
        setPercent(0);
        const added = (await host.invoke("bundle_add", { id: b.id })) as PackAdded | null;
        addedSome = true;
        total += typeof added?.count === "number" ? added.count : 0;
      }
      setMessage({
        id: g.main.id,
        text: total > 0 ? `Added: ${total} ${total === 1 ? "picture" : "pictures"}. ${WHERE}` : `You already have these pictures. ${WHERE}`,
        bad: false,
      });
      await reload();
    } catch (e) {
      setMessage({ id: g.main.id, text: errorText(e), bad: true });
      // A member added before the failure is on this computer: its pictures and its card show it.
      if (addedSome) await reload();
    } finally {
      setAdding(null);
      setPercent(null);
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
              <button type="button" onClick={() => void load()}>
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
                    <button type="button" disabled={adding !== null} onClick={() => void add(g, shelf.installed)}>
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

const KIND: Record<string, [string, string]> = {
  props: ["props", "Props"],
  backgrounds: ["backgrounds", "Background → Behind you"],
  banners: ["banners", "Banner"],
};

export function packMessage(a: PackAdded): string {
  const [word, place] = own_entry(KIND, a.type) ?? [a.type, a.type];
  return `${a.replaced ? "Updated" : "Added"} "${a.name}": ${a.count} ${word}. Find them under ${place}.`;
}

/** Opens the in-page help at a topic; the help box listens for this event. */
export function openHelpTopic(topic: string): void {
  window.dispatchEvent(new CustomEvent("qvcam-help", { detail: topic }));
}

export function AddPack({ library, className, host = pageHost() }: { library: Pick<LibraryModel, "addPack">; className?: string; host?: Host }) {
  const input = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState<{ text: string; bad: boolean } | null>(null);
  const choose = async (file: File) => {
    setMessage(null);
    setBusy(true);
    try {
      setMessage({ text: packMessage(await library.addPack(file)), bad: false });
    } catch (e) {
      setMessage({ text: errorText(e), bad: true });
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className={className ?? "add-pack"}>
      <div className="row">
        <button type="button" title="Add a pack you bought (a .qvpack file)" disabled={busy} onClick={() => input.current?.click()}>
          <span aria-hidden="true">📦</span> {busy ? "Adding the pack…" : "Add a pack"}
        </button>
        <button type="button" data-testid="get-more-pictures" title="Open the Bundles page in your browser" onClick={() => void openInBrowser(BUNDLES_PAGE, host)}>
          <span aria-hidden="true">🖼</span> Get more pictures
        </button>
        <input
          ref={input}
          type="file"
          accept=".qvpack"
          hidden
          aria-label="Choose a pack file"
          onChange={(e) => {
            const f = e.target.files?.[0];
            e.target.value = "";
            if (f) void choose(f);
          }}
        />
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
