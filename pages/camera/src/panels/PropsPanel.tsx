import { memo, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from "react";
import { search_pictures } from "../catalogue/catalogue";
import { FileChooser, type FileChooserHandle } from "../file_choice";
import { builtInItems } from "../catalogue/items";
import { contentPath, pageEnv } from "../env";
import type { FrameController } from "../frame/controller";
import { errorText } from "../host";
import { FolderNote, Thumbnail } from "../content/ContentViews";
import { preview_fallback } from "../content/addresses";
import { content_folder_key, contentStore } from "../content/store";
import { openInBrowser } from "../updates/update";
import { FEEDBACK_FORM } from "./links";
import { useLibrary } from "../library/context";
import { DISTORTIONS_KEY, type Folder, type FolderAt, type FolderClick, type LibraryItem, type LibraryModel } from "../library/model";
import { AddPack, BundleShelf } from "../packs/PacksViews";
import type { PanelProps } from "./SidePanel";
import { PROP_DRAG_TYPE, added_text } from "../catalogue/drops";
import { DISTORTIONS, FAVOURITES_KEY, RECENT_KEY, fillsCell, onPictureCount, readIds, toggleEffect, toggleFavourite } from "./props";
import type { PropItem } from "./stamp";

// Typing in the search costs the picture loop nothing: the search runs once the keys pause, and a
// long list of results puts its tiles in the page a screenful at a time as it is scrolled.
const SEARCH_PAUSE_MS = 150;
const TILES_AT_ONCE = 48;
/** How long the content service's answer to a tile shown only as its preview stays. */
const GETTING_SHOWN_MS = 10_000;

/** The typed query once the typing pauses; an emptied field at once (the folders come back). */
function useSettledQuery(query: string): string {
  const [settled, setSettled] = useState(query);
  const typed = query.trim() !== "";
  useEffect(() => {
    if (!typed) return setSettled(query);
    const timer = setTimeout(() => setSettled(query), SEARCH_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [query, typed]);
  return typed ? settled : query;
}

/** The first tiles of a long list, and more each time its end comes near the visible part. */
function GrowingTiles({ count, children }: { count: number; children: (shown: number) => ReactNode }) {
  const [shown, setShown] = useState(TILES_AT_ONCE);
  const end = useRef<HTMLDivElement>(null);
  const more = shown < count;
  useEffect(() => {
    const el = end.current;
    if (!more || !el) return;
    if (typeof IntersectionObserver === "undefined") return setShown(count);
    const watch = new IntersectionObserver((seen) => seen.some((e) => e.isIntersecting) && setShown((n) => n + TILES_AT_ONCE), { rootMargin: "400px" });
    watch.observe(el);
    return () => watch.disconnect();
  }, [more, shown, count]);
  return (
    <>
      {children(Math.min(shown, count))}
      {more && <div ref={end} className="tiles-more" aria-hidden="true" />}
    </>
  );
}

const Tile = memo(function Tile({
  frame,
  item,
  starred,
  onStar,
  onOnlyPreview,
  children,
}: {
  frame: FrameController;
  item: PropItem;
  starred: boolean;
  onStar: (id: string) => void;
  /** A click on a built-in picture of which only the preview could be shown. */
  onOnlyPreview: (item: PropItem) => void;
  children?: ReactNode;
}) {
  const full = useRef<boolean | null>(null);
  return (
    <div className="tile-cell">
      <button
        type="button"
        className="tile"
        draggable
        onDragStart={(e) => {
          e.dataTransfer.setData(PROP_DRAG_TYPE, item.id);
          e.dataTransfer.effectAllowed = "copy";
          const img = e.currentTarget.querySelector("img");
          if (img) e.dataTransfer.setDragImage(img, img.width / 2, img.height / 2);
        }}
        onClick={() => (full.current === false && preview_fallback(item.path) ? onOnlyPreview(item) : void frame.props.stamp(item, undefined, true))}
      >
        <Thumbnail address={item.path} className={fillsCell(item.id) ? "fill" : undefined} onFull={(loaded) => (full.current = loaded)} />
        <span>{item.name}</span>
      </button>
      <button
        type="button"
        className={`star${starred ? " on" : ""}`}
        title={starred ? "Remove from my class set" : "Add to my class set"}
        aria-label={`${starred ? "Remove from my class set: " : "Add to my class set: "}${item.name}`}
        aria-pressed={starred}
        onClick={() => onStar(item.id)}
      >
        ★
      </button>
      {children}
    </div>
  );
});

/** A folder that is neither built in nor a pack: only such a folder can be removed. */
const ownFolder = (f: Folder) => !f.builtIn && !f.pack;

/** A field that names a folder: Enter or leaving it saves, Escape cancels. */
function NameField({ label, initial, placeholder, onDone }: { label: string; initial: string; placeholder?: string; onDone: (name: string | null) => void }) {
  const [text, setText] = useState(initial);
  const done = useRef(false);
  const finish = (name: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(name);
  };
  return (
    <input
      autoFocus
      aria-label={label}
      placeholder={placeholder}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        if (e.key === "Enter") finish(text.trim() || null);
        if (e.key === "Escape") finish(null);
      }}
      onBlur={() => finish(text.trim() || null)}
    />
  );
}

function FolderRow({ f, model, act }: { f: Folder; model: LibraryModel; act: (work: () => Promise<unknown>) => void }) {
  const [renaming, setRenaming] = useState(false);
  const [asking, setAsking] = useState<"pack" | "folder" | null>(null);
  // Built-in folders are the teacher's too: renamed and following the head like their own.
  const mine = !f.pack;
  return (
    <div className="folder-line">
      {renaming ? (
        <NameField
          label={`New name for ${f.name}`}
          initial={f.fullName}
          onDone={(name) => {
            setRenaming(false);
            if (name) act(() => model.renameFolder(f, name));
          }}
        />
      ) : (
        <button
          type="button"
          className="folder-row"
          aria-expanded={f.open}
          title={f.fullName !== f.name ? `${f.fullName} (the number sets its place)` : undefined}
          onClick={() => model.toggleOpen(f.key)}
          onDoubleClick={() => mine && setRenaming(true)}
        >
          <span aria-hidden="true">{f.emoji}</span> {f.name}
          {f.pack && (
            <small className="pack-tag" title="Added with Add a pack">
              {" "}
              PACK
            </small>
          )}{" "}
          <span className="count">{f.count}</span>
        </button>
      )}
      {f.pack && (
        <button type="button" title="Remove this pack" aria-label={`Remove pack ${f.name}`} onClick={() => setAsking("pack")}>
          <span aria-hidden="true">🗑️</span>
        </button>
      )}
      {mine && (
        <>
          <button
            type="button"
            role="switch"
            aria-checked={f.followHead}
            aria-label={`Follow my head: ${f.name}`}
            title={f.followHead ? "Pictures in this folder follow your head (click to stop)" : "Make pictures in this folder follow your head (hats, glasses)"}
            onClick={() => model.setFollowHead(f, !f.followHead)}
          >
            <span aria-hidden="true">🙂</span>
          </button>
          <button type="button" title="Rename" aria-label={`Rename ${f.name}`} onClick={() => setRenaming(true)}>
            <span aria-hidden="true">✏️</span>
          </button>
        </>
      )}
      {renaming && ownFolder(f) && (
        <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => (setRenaming(false), setAsking("folder"))}>
          <span aria-hidden="true">🗑️</span> Remove this folder
        </button>
      )}
      {asking && (
        <p className="confirm" role="alert">
          {asking === "pack"
            ? `Remove the "${f.fullName}" pack from this PC? You can add it again from its file.`
            : `Move "${f.fullName}" and its ${f.count} ${f.count === 1 ? "picture" : "pictures"} to the Recycle Bin?`}{" "}
          <button
            type="button"
            onClick={() => {
              setAsking(null);
              act(() => (f.pack ? model.removePack(f.dir.slice("Packs/".length)) : model.deleteFolder(f)));
            }}
          >
            Yes
          </button>{" "}
          <button type="button" onClick={() => setAsking(null)}>
            No
          </button>
        </p>
      )}
    </div>
  );
}

function MoveChooser({ item, folders, onMove, onCancel }: { item: LibraryItem; folders: Folder[]; onMove: (f: Folder) => void; onCancel: () => void }) {
  return (
    <div className="move-chooser">
      <label>
        Move "{item.name}" to{" "}
        <select
          aria-label={`Move "${item.name}" to`}
          value=""
          onChange={(e) => {
            const f = folders.find((x) => x.key === e.target.value);
            if (f) onMove(f);
          }}
        >
          <option value="">choose a folder</option>
          {folders.map((f) => (
            <option key={f.key} value={f.key}>
              {f.fullName}
            </option>
          ))}
        </select>
      </label>{" "}
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

/**
 * What an add saved and where those pictures are now (a rename of their folder asked while the
 * add ran is done after it), or null when it saved nothing or their folder was deleted since.
 * `since` is this page's folder changes counted when the pictures were saved.
 */
export function savedNote(model: LibraryModel, saved: string[], since: number, counted = true): string | null {
  if (saved.length === 0) return null;
  const rel = saved[0];
  const asSaved = rel.slice("Props/".length, Math.max("Props/".length, rel.lastIndexOf("/")));
  const dir = asSaved ? model.folderNow(asSaved, since) : asSaved;
  if (dir === null) return null;
  const folder = model.folders.find((f) => !f.pack && f.dir.toLowerCase() === dir.toLowerCase());
  const name = folder?.fullName ?? (dir || "Other");
  const where = `Saved in "${name}". You can move them to any folder later.`;
  return counted ? `${added_text(saved.length, [])} ${where}` : where;
}

export function PropsPanel({ frame, state }: PanelProps) {
  const [query, setQuery] = useState("");
  const searched = useSettledQuery(query);
  const q = searched.trim().toLowerCase();
  const effects = state.scene.effects;
  const [favourites, setFavourites] = useState(() => readIds(frame.setting(FAVOURITES_KEY), 60));
  const recent = readIds(frame.setting(RECENT_KEY), 9);
  const { model, library } = useLibrary(frame);
  const folders = library.folders;
  // A rename or move in the library carries the stored favourites: read again as it lists anew.
  useEffect(() => setFavourites(readIds(frame.setting(FAVOURITES_KEY), 60)), [frame, folders]);
  const [error, setError] = useState<string | null>(null);
  // The page's import: still running, or its note and failure, after a tool switch and back.
  const imports = model.imports.props;
  const { busy: adding, note: saved, failure } = useSyncExternalStore(imports.subscribe, imports.get);
  const [naming, setNaming] = useState(false);
  // The picture's folder at the click on its move button, with the library's mark then: the move
  // follows it through whatever was renamed or deleted while the chooser was open. The folder she
  // picks is taken as shown at the pick.
  const [moving, setMoving] = useState<{ item: LibraryItem; from: FolderClick } | null>(null);
  // The chosen folder follows its renames; deleted, the choice falls back to the landing folder.
  const [into, setInto] = useState<FolderAt | null>(null);
  const [getting, setGetting] = useState<string | null>(null);
  const files = useRef<FileChooserHandle>(null);
  const tileFiles = useRef<FileChooserHandle>(null);
  // The folder as it was when the "+" tile or the add button was clicked, with the library's mark
  // then: pictures picked after a rename or delete of it go where it is now, or nowhere.
  const addingInto = useRef<FolderClick | null>(null);
  const openDistortions = model.isOpen(DISTORTIONS_KEY);
  const byId = useMemo(() => new Map(folders.flatMap((f) => f.sections.flatMap((s) => s.items.map((i) => [i.id, i] as const)))), [folders]);
  const itemOf = (id: string) => frame.props.itemById(id) ?? byId.get(id) ?? null;
  // every picture once, as its folder holds it (the teacher's follow-head choice included), made
  // again only when the folders change; the catalogue stands in while the library is not listed
  const searchable = useMemo(() => {
    const seen = new Set<string>();
    return [...byId.values(), ...builtInItems()].filter((i) => !seen.has(i.id) && seen.add(i.id));
  }, [byId]);
  const found = useMemo(() => (q ? search_pictures(searchable, q) : []), [q, searchable]);
  const own = folders.filter((f) => !f.pack);
  const target = into && model.folderOf(into);
  // When the panel closes, every folder closes again.
  useEffect(() => () => model.closeAllFolders(), [model]);

  // An add that left files out counts what it added in its failure's words.
  const savedText = saved && savedNote(model, saved.paths, saved.since, failure === null);
  const act = (work: () => Promise<unknown>) => {
    setError(null);
    imports.clearFailure();
    void work().catch((e) => setError(errorText(e)));
  };
  // Only the preview of a built-in picture is here: ask for its folder and show the answer a while.
  const gettingTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => clearTimeout(gettingTimer.current ?? undefined), []);
  const getPictures = useCallback(async (item: PropItem) => {
    clearTimeout(gettingTimer.current ?? undefined);
    setGetting("Getting these pictures…");
    const answer = await contentStore().get_pictures(content_folder_key(item.path));
    setGetting(answer || null);
    gettingTimer.current = setTimeout(() => setGetting(null), GETTING_SHOWN_MS);
  }, []);
  const addFiles = (chosen: File[], click: FolderClick) => {
    setError(null);
    // Told in the add's folder turn, also when it stopped (the pictures saved before a file was
    // left out or a save failed): the paths are where the folder was then, and only this page's
    // renames done after are followed to name it.
    return imports.run(async (note) => {
      await model.addProps(click, chosen, (paths) => note({ paths, since: model.folderChanges() }));
    });
  };
  const star = useCallback(
    (id: string) => {
      const next = toggleFavourite(readIds(frame.setting(FAVOURITES_KEY), 60), id);
      frame.setSetting(FAVOURITES_KEY, JSON.stringify(next));
      setFavourites(next);
    },
    [frame],
  );
  // In a folder that is not a pack, the teacher's and the catalogue's pictures move to another
  // folder (pack pictures stay in their pack), the teacher's own can be deleted, and the last
  // section ends with a tile that adds pictures to the folder.
  // The search, the class set and the recent list (no folder) show their pictures larger.
  const tiles = (items: PropItem[], folder?: Folder, addTile = false) => (
    <div className={folder ? "tiles" : "tiles wide"}>
      {items.map((i) => {
        const item = i as LibraryItem;
        const movable = folder && !folder.pack && !item.id.startsWith("pack:");
        return (
          <Tile key={i.id} frame={frame} item={i} starred={favourites.includes(i.id)} onStar={star} onOnlyPreview={getPictures}>
            {movable && (
              <button type="button" className="tile-tool" title="Move to another folder" aria-label={`Move ${i.name}`} onClick={() => setMoving({ item, from: model.folderClick(folder) })}>
                <span aria-hidden="true">↪</span>
              </button>
            )}
            {folder && item.rel && (
              <button type="button" className="tile-tool" title="Move this picture to the Recycle Bin" aria-label={`Delete ${i.name}`} onClick={() => act(() => model.deleteFile(item.rel!))}>
                <span aria-hidden="true">🗑️</span>
              </button>
            )}
          </Tile>
        );
      })}
      {addTile && folder && (
        <div className="tile-cell">
          <button
            type="button"
            className="tile add-tile"
            title="Add your own pictures to this folder"
            aria-label="Add my own pictures"
            disabled={adding}
            onClick={() => {
              addingInto.current = model.folderClick(folder);
              tileFiles.current?.open();
            }}
          >
            <span aria-hidden="true">➕</span>
          </button>
        </div>
      )}
    </div>
  );
  return (
    <div className="tool props">
      <p className="note">
        <b>Move props:</b> drag them on the picture. Drag a corner to resize. To remove one, drag it off the edge or Shift + click it.
      </p>
      <div className="row">
        {naming ? (
          <NameField
            label="New folder"
            initial=""
            placeholder="Folder name, then Enter"
            onDone={(name) => {
              setNaming(false);
              if (name) act(() => model.createFolder(name));
            }}
          />
        ) : (
          <button type="button" onClick={() => setNaming(true)}>
            <span aria-hidden="true">📁</span> New folder
          </button>
        )}
        <button type="button" title={library.root ? `${library.root}\\Props` : "Your props folder"} onClick={() => void model.open("Props")}>
          <span aria-hidden="true">📂</span> Open on PC
        </button>
      </div>
      <div className="row">
        <button
          type="button"
          disabled={adding}
          onClick={() => {
            addingInto.current = model.folderClick(target);
            files.current?.open();
          }}
        >
          <span aria-hidden="true">➕</span> Add my own props
        </button>
        <label>
          into{" "}
          <select
            aria-label="Save new props into"
            value={target?.key ?? ""}
            onChange={(e) => {
              const f = folders.find((x) => x.key === e.target.value);
              setInto(f ? model.folderAt(f) : null);
            }}
          >
            <option value="">{folders.find((f) => f.key === library.landingKey)?.fullName ?? "Other"}</option>
            {own
              .filter((f) => f.key !== library.landingKey)
              .map((f) => (
                <option key={f.key} value={f.key}>
                  {f.fullName}
                </option>
              ))}
          </select>
        </label>
        <FileChooser
          ref={files}
          what="picture import"
          accept="image/*"
          multiple
          label="Choose your own props"
          onFiles={(chosen) => addFiles(chosen, addingInto.current ?? model.folderClick(target))}
        />
      </div>
      {into && !target && (
        // Renamed or removed where this page does not see it (another window, Explorer): said, not silent.
        <p className="note" data-testid="props-into-gone">
          The folder you chose is no longer there, so new props go into "{folders.find((f) => f.key === library.landingKey)?.fullName ?? "Other"}".
        </p>
      )}
      {savedText && <p className="note" data-testid="props-saved">{savedText}</p>}
      <BundleShelf library={model} host={frame.host} />
      <AddPack library={model} host={frame.host} />
      {/* Named by its words: a shorter label would hide them from speech input (label in name). */}
      <button
        type="button"
        title="Is there a holiday or theme you would love to see? Tell us. We read every suggestion, and when enough teachers ask, we may add it in a future pack."
        onClick={() => void openInBrowser(FEEDBACK_FORM, frame.host)}
      >
        <span aria-hidden="true">💡</span> Suggest a holiday or theme
      </button>
      <FileChooser
        ref={tileFiles}
        what="picture import"
        accept="image/*"
        multiple
        label="Choose pictures for this folder"
        onFiles={(chosen) => (addingInto.current ? addFiles(chosen, addingInto.current) : undefined)}
      />
      {getting && (
        <p className="note" role="status" data-testid="props-getting">
          {getting}
        </p>
      )}
      <div className="search">
        <input
          type="search"
          placeholder="Search all props…"
          aria-label="Search props"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
          onKeyDown={(e) => e.key === "Escape" && setQuery("")}
        />
        {query && (
          <button type="button" aria-label="Clear search" onClick={() => setQuery("")}>
            ✕
          </button>
        )}
      </div>
      {q ? (
        found.length ? (
          <div data-testid="props-search">
            <h3>{found.length === 1 ? "1 prop" : `${found.length} props`}</h3>
            <GrowingTiles key={q} count={found.length}>
              {(n) => tiles(found.slice(0, n))}
            </GrowingTiles>
          </div>
        ) : (
          <p className="note" data-testid="props-search">
            No props called "{searched.trim()}". Try a shorter word.
          </p>
        )
      ) : (
        <>
          <h3>My class set (click the star on a prop to add or remove it)</h3>
          {tiles(favourites.flatMap((id) => itemOf(id) ?? []))}
          <h3>Recently used</h3>
          {tiles(recent.flatMap((id) => itemOf(id) ?? []))}
        </>
      )}
      {(error ?? failure) && (
        <p className="error" role="alert" data-testid="props-error">
          {error ?? failure}
        </p>
      )}
      <p className="note">Tip: put a number in front of a folder name (1, 2, 3...) to change the folder order.</p>
      {!q && (
        <>
          <button
            type="button"
            className="folder-row"
            aria-expanded={openDistortions}
            title="Distortions: live effects on the picture students see (snow, rain, fog, black and white and more). Click to open."
            onClick={() => model.toggleOpen(DISTORTIONS_KEY)}
          >
            <span aria-hidden="true">✨</span> Distortions{effects.length > 0 && ` ${effects.length} ON`} <span className="count">{DISTORTIONS.length}</span>
          </button>
          {openDistortions && (
            <>
              <small className="note">Click to switch an effect on or off. You can mix them.</small>
              <div className="tiles">
                {DISTORTIONS.map((d) => {
                  const on = effects.includes(d.id);
                  return (
                    <button
                      key={d.id}
                      type="button"
                      className={`tile${on ? " on" : ""}`}
                      aria-pressed={on}
                      title={`${d.name}: ${d.hint}. ${on ? "Click to switch off." : "Click to switch on."}`}
                      onClick={() => frame.updateScene((s) => ({ ...s, effects: toggleEffect(s.effects, d.id) }))}
                    >
                      <img src={contentPath(pageEnv(), d.tile)} alt="" />
                      <span>{d.name}</span>
                      {on && <b>ON</b>}
                    </button>
                  );
                })}
              </div>
            </>
          )}
          {moving && (
            <MoveChooser
              item={moving.item}
              folders={folders.filter((f) => !f.pack && f.key !== model.folderOf(moving.from)?.key)}
              onCancel={() => setMoving(null)}
              onMove={(f) => {
                const { item, from } = moving;
                setMoving(null);
                act(() => model.moveProp(item, f, from));
              }}
            />
          )}
          <div role="group" aria-label="Prop folders" className="folders">
            {folders.map((f) => (
              <div key={f.key}>
                <FolderRow f={f} model={model} act={act} />
                {f.open && (
                  <>
                    <FolderNote addresses={f.sections.flatMap((s) => s.items.map((i) => i.path))} />
                    {f.sections.map((s, i) => (
                      <div key={i}>{tiles(s.items, f, !f.pack && i === f.sections.length - 1)}</div>
                    ))}
                  </>
                )}
              </div>
            ))}
          </div>
        </>
      )}
      {onPictureCount(state.scene) > 0 && (
        <button type="button" onClick={() => frame.props.clearProps()}>
          <span aria-hidden="true">🧹</span> Take all props off the picture
        </button>
      )}
      <p className="note">
        Your folders are on this PC: {library.root ? `${library.root}\\Props` : "Brindlemoss Cam\\Props"}. Pictures you drop in there show up here too.
      </p>
    </div>
  );
}
