import { useCallback, useEffect, useMemo, useState } from "react";
import { search_pictures } from "../catalogue/catalogue";
import { builtInItems, pictureAddress, previewAddress } from "../catalogue/items";
import { contentPath, pageEnv } from "../env";
import type { FrameController } from "../frame/controller";
import type { PanelProps } from "./SidePanel";
import { DISTORTIONS, FAVOURITES_KEY, PROP_DRAG_TYPE, RECENT_KEY, onPictureCount, propDisplayName, readIds, toggleEffect, toggleFavourite } from "./props";
import type { PropItem } from "./stamp";

interface OwnFolder {
  dir: string;
  items: PropItem[];
}

/** The teacher's own prop folders from the library listing. */
function useOwnFolders(frame: FrameController): OwnFolder[] {
  const [folders, setFolders] = useState<OwnFolder[]>([]);
  const host = frame.host;
  const list = useCallback(async () => {
    try {
      const listing = await host.invoke<{ props?: { dir?: unknown; files?: { name?: unknown }[] }[] }>("library_list");
      const url = (rel: string) => host.schemeUrl("qvfile", `/${rel.split("/").map(encodeURIComponent).join("/")}`);
      setFolders(
        (listing?.props ?? [])
          .filter((f) => typeof f?.dir === "string")
          .map((f) => ({
            dir: f.dir as string,
            items: (f.files ?? [])
              .map((x) => x?.name)
              .filter((n): n is string => typeof n === "string")
              .map((name) => {
                const rel = `Props/${f.dir as string}/${name}`;
                return { id: rel, name: propDisplayName(name), path: url(rel), category: f.dir as string };
              }),
          })),
      );
    } catch {
      // the folders stay as they were
    }
  }, [host]);
  useEffect(() => void list(), [list]);
  // the stage's drops find the teacher's own props by id
  useEffect(() => {
    frame.ownItems = new Map(folders.flatMap((f) => f.items.map((i) => [i.id, i] as const)));
  }, [frame, folders]);
  return folders;
}

function Tile({ frame, item, starred, onStar }: { frame: FrameController; item: PropItem; starred: boolean; onStar: () => void }) {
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
        onClick={() => void frame.stamp(item, undefined, true)}
      >
        <img
          src={contentPath(pageEnv(), pictureAddress(item.path))}
          alt=""
          loading="lazy"
          draggable={false}
          onError={(e) => {
            // the full picture is not on this computer yet: its preview stands in
            const preview = previewAddress(item.path);
            const img = e.currentTarget;
            if (preview && !img.dataset.preview) {
              img.dataset.preview = "1";
              img.src = contentPath(pageEnv(), preview);
            }
          }}
        />
        <span>{item.name}</span>
      </button>
      <button
        type="button"
        className={`star${starred ? " on" : ""}`}
        title={starred ? "Remove from my class set" : "Add to my class set"}
        aria-label={`${starred ? "Remove from my class set: " : "Add to my class set: "}${item.name}`}
        aria-pressed={starred}
        onClick={onStar}
      >
        ★
      </button>
    </div>
  );
}

export function PropsPanel({ frame, state }: PanelProps) {
  const [query, setQuery] = useState("");
  const [openDistortions, setOpenDistortions] = useState(false);
  const q = query.trim().toLowerCase();
  const effects = state.scene.effects;
  const [favourites, setFavourites] = useState(() => readIds(frame.setting(FAVOURITES_KEY), 60));
  const recent = readIds(frame.setting(RECENT_KEY), 9);
  const folders = useOwnFolders(frame);
  const [openFolders, setOpenFolders] = useState<string[]>([]);
  const byId = new Map(folders.flatMap((f) => f.items.map((i) => [i.id, i] as const)));
  const itemOf = (id: string) => frame.itemById(id) ?? byId.get(id) ?? null;
  // every picture once, made again only when the folders change (the search keeps its name order per list)
  const searchable = useMemo(() => {
    const seen = new Set<string>();
    return [...builtInItems(), ...folders.flatMap((f) => f.items)].filter((i) => !seen.has(i.id) && seen.add(i.id));
  }, [folders]);
  const found = useMemo(() => (q ? search_pictures(searchable, q) : []), [q, searchable]);
  const star = (id: string) => {
    const next = toggleFavourite(readIds(frame.setting(FAVOURITES_KEY), 60), id);
    frame.setSetting(FAVOURITES_KEY, JSON.stringify(next));
    setFavourites(next);
  };
  const tiles = (items: PropItem[]) => (
    <div className="tiles">
      {items.map((i) => (
        <Tile key={i.id} frame={frame} item={i} starred={favourites.includes(i.id)} onStar={() => star(i.id)} />
      ))}
    </div>
  );
  return (
    <div className="tool props">
      <p className="note">
        <b>Move props:</b> drag them on the picture. Drag a corner to resize. To remove one, drag it off the edge or Shift + click it.
      </p>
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
            {tiles(found)}
          </div>
        ) : (
          <p className="note" data-testid="props-search">
            No props called "{query.trim()}". Try a shorter word.
          </p>
        )
      ) : (
        <>
          <h3>My class set (click the star on a prop to add or remove it)</h3>
          {tiles(favourites.flatMap((id) => itemOf(id) ?? []))}
          <h3>Recently used</h3>
          {tiles(recent.flatMap((id) => itemOf(id) ?? []))}
          <p className="note">Tip: put a number in front of a folder name (1, 2, 3...) to change the folder order.</p>
          <button
            type="button"
            className="folder-row"
            aria-expanded={openDistortions}
            title="Distortions: live effects on the picture students see (snow, rain, fog, black and white and more). Click to open."
            onClick={() => setOpenDistortions(!openDistortions)}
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
          <div role="group" aria-label="Prop folders" className="folders">
            {folders.map((f) => {
              const open = openFolders.includes(f.dir);
              return (
                <div key={f.dir}>
                  <button
                    type="button"
                    className="folder-row"
                    aria-expanded={open}
                    onClick={() => setOpenFolders(open ? openFolders.filter((d) => d !== f.dir) : [...openFolders, f.dir])}
                  >
                    <span aria-hidden="true">📁</span> {f.dir} <span className="count">{f.items.length}</span>
                  </button>
                  {open && tiles(f.items)}
                </div>
              );
            })}
          </div>
        </>
      )}
      {onPictureCount(state.scene) > 0 && (
        <button type="button" onClick={() => frame.clearProps()}>
          <span aria-hidden="true">🧹</span> Take all props off the picture
        </button>
      )}
      <p className="note">Your folders are on this PC: Brindlemoss Cam\Props. Pictures you drop in there show up here too.</p>
    </div>
  );
}
