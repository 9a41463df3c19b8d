import { useEffect, useState } from "react";
import { contentPath, pageEnv } from "../env";
import type { PanelProps } from "./SidePanel";
import { DISTORTIONS, FAVOURITES_KEY, RECENT_KEY, onPictureCount, readIds, toggleEffect } from "./props";

export function PropsPanel({ frame, state }: PanelProps) {
  const [query, setQuery] = useState("");
  const [openDistortions, setOpenDistortions] = useState(false);
  const q = query.trim().toLowerCase();
  const effects = state.scene.effects;
  const favourites = readIds(frame.setting(FAVOURITES_KEY), 60);
  const recent = readIds(frame.setting(RECENT_KEY), 9);
  useEffect(() => () => setOpenDistortions(false), []);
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
        <p className="note" data-testid="props-search">
          No props called "{query.trim()}". Try a shorter word.
        </p>
      ) : (
        <>
          <h3>My class set (click the star on a prop to add or remove it)</h3>
          {favourites.length === 0 && <small className="note">—</small>}
          <h3>Recently used</h3>
          {recent.length === 0 && <small className="note">—</small>}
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
