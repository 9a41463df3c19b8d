import { useCallback, useEffect, useLayoutEffect, useMemo, useReducer, useRef, useState, useSyncExternalStore } from "react";
import type { ItemKind, Library, LibItem } from "./library";
import { toast } from "../shell/toast";
import { deleteItems } from "./project_actions";

export interface DrawerRequest {
  kind: ItemKind;
  title: string;
  filter?: (item: LibItem) => boolean;
  openLabel?: string;
  onOpen(item: LibItem): void;
}

/** The "My props" drawer of a maker that adds props: `add` tells whether it worked, and only then is it said. */
export function addPropsDrawer(openLabel: string, add: (item: LibItem) => Promise<boolean>): DrawerRequest {
  return {
    kind: "prop",
    title: "My props",
    openLabel,
    onOpen: (item) => void add(item).then((ok) => ok && toast(`Added “${item.name ?? ""}”. Close this window to see it.`, "ok")),
  };
}

/** The saved-items drawer: a full overlay over the makers. */
export function Drawer({ library, request, onClose }: { library: Library; request: DrawerRequest; onClose(): void }) {
  const [, bump] = useReducer((n: number) => n + 1, 0);
  useEffect(() => library.on(bump), [library]);
  const [query, setQuery] = useState("");
  const [folder, setFolder] = useState("");
  const [selected, setSelected] = useState<Set<string>>(new Set());
  // The drawer re-renders on every library change; the teacher's place in the list stays put.
  const box = useRef<HTMLDivElement>(null);
  const scroll = useRef(0);
  useLayoutEffect(() => {
    const el = box.current;
    if (el && el.scrollTop !== scroll.current) el.scrollTop = scroll.current;
  });

  const all = library.list(request.kind).filter((i) => !request.filter || request.filter(i));
  const categories = library.categories(request.kind);
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return all.filter((i) => (!folder || i.category === folder) && (!q || `${i.name ?? ""} ${i.category ?? ""}`.toLowerCase().includes(q)));
  }, [all, query, folder]);
  // Selections of items deleted meanwhile are dropped.
  const live = new Set([...selected].filter((id) => library.find(id)));

  const remove = async (ids: string[]) => {
    const question =
      ids.length === 1
        ? `Delete “${library.find(ids[0])?.name ?? ""}”? This removes its file from your library.`
        : `Delete these ${ids.length} items? This removes their files from your library.`;
    if (!window.confirm(question)) return;
    const done = await deleteItems(library, ids);
    setSelected(new Set([...live].filter((id) => library.find(id))));
    if (done) toast(ids.length === 1 ? "Deleted" : `Deleted ${ids.length} items`, "ok");
  };

  return (
    <div id="drawer" role="dialog" aria-label={request.title} ref={box} onScroll={(e) => (scroll.current = e.currentTarget.scrollTop)}>
      <div className="drawer-head">
        <h2>
          {request.title} ({library.list(request.kind).length})
        </h2>
        <input type="search" aria-label="Search" value={query} onChange={(e) => setQuery(e.target.value)} />
        {categories.length > 0 && (
          <select aria-label="Folder" value={folder} onChange={(e) => setFolder(e.target.value)}>
            <option value="">All folders</option>
            {categories.map((c) => (
              <option key={c} value={c}>
                {c}
              </option>
            ))}
          </select>
        )}
        <button type="button" onClick={() => setSelected(new Set(shown.map((i) => i.id)))}>
          Select all
        </button>
        <button type="button" onClick={() => setSelected(new Set())}>
          Select none
        </button>
        <button type="button" disabled={live.size === 0} onClick={() => void remove([...live])}>
          Delete selected ({live.size})
        </button>
        <button type="button" onClick={onClose}>
          Close
        </button>
      </div>
      <div className="cards">
        {all.length === 0 ? (
          <p className="empty">This folder is empty.</p>
        ) : shown.length === 0 ? (
          <p className="empty">Nothing matches.</p>
        ) : (
          shown.map((item) => (
            <article key={item.id} className="card" aria-label={item.name}>
              <input
                type="checkbox"
                aria-label={`Select ${item.name ?? ""}`}
                checked={live.has(item.id)}
                onChange={(e) => {
                  const next = new Set(live);
                  if (e.target.checked) next.add(item.id);
                  else next.delete(item.id);
                  setSelected(next);
                }}
              />
              <Thumb library={library} item={item} />
              <div className="name">{item.name}</div>
              {item.category && <span className="tag">{item.category}</span>}
              <div className="actions">
                <button type="button" onClick={() => request.onOpen(item)}>
                  {request.openLabel ?? "Open"}
                </button>
                <button type="button" onClick={() => void remove([item.id])}>
                  Delete
                </button>
              </div>
            </article>
          ))
        )}
      </div>
    </div>
  );
}

export function Thumb({ library, item }: { library: Library; item: LibItem }) {
  const [src, setSrc] = useState("");
  // A strip of thumbnails stays shown while the item is saved over in place, paths and all.
  const watch = useCallback((changed: () => void) => library.on(changed), [library]);
  const version = useSyncExternalStore(watch, () => library.version(item.id));
  useEffect(() => {
    let url = "";
    let live = true;
    const path = item.kind === "mask" ? item.preview || "" : item.path || "";
    if (path) {
      library.store
        .read(path)
        .then((blob) => {
          if (!live) return;
          url = URL.createObjectURL(blob);
          setSrc(url);
        })
        .catch(() => {});
    }
    return () => {
      live = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [item, item.path, item.preview, library, version]);
  return <div className={item.kind === "background" ? "pic wide" : "pic checker"}>{src && <img src={src} alt="" />}</div>;
}
