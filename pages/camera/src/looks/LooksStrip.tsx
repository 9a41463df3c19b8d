import { useState, useSyncExternalStore } from "react";
import type { FrameController, FrameState } from "../frame/controller";
import type { Look } from "../settings";
import { chooseLookPicture, clickLook, deleteLook, reportProblem, saveLook, switchToLook, warmLook } from "./actions";
import { own_entry } from "../plain";
import "./looks.css";

function LookName({ look, onRename }: { look: Look; onRename: (text: string) => void }) {
  const [editing, setEditing] = useState(false);
  if (!editing)
    return (
      <span className="look-name" title="Double-click to rename" onDoubleClick={() => setEditing(true)}>
        {look.name}
      </span>
    );
  return (
    <input
      className="look-name-field"
      aria-label="Look name"
      defaultValue={look.name ?? ""}
      autoFocus
      onBlur={(e) => {
        // Escape closes the field without renaming.
        if (e.currentTarget.dataset.cancel !== "1") onRename(e.currentTarget.value);
        setEditing(false);
      }}
      onKeyDown={(e) => {
        if (e.key === "Enter") e.currentTarget.blur();
        if (e.key === "Escape") {
          e.currentTarget.dataset.cancel = "1";
          e.currentTarget.blur();
        }
      }}
    />
  );
}

function LookTile({
  frame,
  look,
  frozen,
  active,
  unsaved,
  missing,
}: {
  frame: FrameController;
  look: Look;
  frozen: boolean;
  active: boolean;
  unsaved: string | undefined;
  missing: string[] | undefined;
}) {
  const [asking, setAsking] = useState(false);
  const name = look.name ?? "";
  const cls = ["look-tile", frozen ? "frozen" : "", active && !frozen ? "active" : "", unsaved !== undefined ? "unsaved" : ""]
    .filter(Boolean)
    .join(" ");
  if (asking)
    return (
      <div className={cls} data-testid="look-tile">
        <span className="look-ask">Delete this look?</span>
        <button
          type="button"
          onClick={() => {
            setAsking(false);
            deleteLook(frame, look.id);
          }}
        >
          Delete
        </button>
        <button type="button" onClick={() => setAsking(false)}>
          Keep
        </button>
      </div>
    );
  return (
    <div className={cls} data-testid="look-tile" onMouseEnter={() => warmLook(frame, look.id)}>
      <button
        type="button"
        className="look-thumb"
        aria-label={`Look: ${name}`}
        aria-pressed={frozen}
        title={
          frozen
            ? "Frozen on this picture. Click to go live (your microphone comes back on)."
            : "Click to freeze on this picture (your microphone is muted) · Right-click to change it"
        }
        onClick={() => void clickLook(frame, look.id)}
        onContextMenu={(e) => {
          e.preventDefault();
          void chooseLookPicture(frame, look.id);
        }}
      >
        {look.thumb ? <img src={look.thumb} alt="" /> : <span className="look-empty" />}
        {frozen && <span className="look-frozen">Frozen</span>}
      </button>
      <button
        type="button"
        className="look-use"
        title="Use this look's background, props and banner (live)"
        onClick={() => void switchToLook(frame, look.id)}
      >
        {" Use this setup"}
      </button>
      <button type="button" className="look-delete" title="Delete this look" aria-label={`Delete ${name}`} onClick={() => setAsking(true)}>
        ×
      </button>
      {unsaved !== undefined && (
        <span className="look-unsaved" data-testid="look-unsaved" title={`This look is not saved yet: ${unsaved}. It is saved again at its next change.`}>
          Not saved
        </span>
      )}
      {missing !== undefined && (
        <span className="look-missing" data-testid="look-missing" title="These pictures of the look are not in your library any more, so the class sees the look without them.">
          {`Missing: ${missing.join(", ")}`}
        </span>
      )}
      <LookName look={look} onRename={(text) => frame.lookModel.rename(look.id, text)} />
    </div>
  );
}

export function LooksStrip({ frame, state }: { frame: FrameController; state: FrameState }) {
  const view = useSyncExternalStore(
    (fn) => frame.lookModel.subscribe(fn),
    () => frame.lookModel.view,
  );
  return (
    <footer className="looks-strip" data-testid="looks-strip">
      <span className="looks-label">My Looks</span>
      <div className="looks-tiles">
        {view.looks.map((look) => (
          <LookTile
            key={look.id}
            frame={frame}
            look={look}
            frozen={state.frozen?.id === look.id}
            active={view.activeId === look.id}
            unsaved={own_entry(view.unsaved, look.id)}
            missing={own_entry(view.missing, look.id)}
          />
        ))}
      </div>
      <button type="button" title="Save what students see now as a look" onClick={() => void saveLook(frame)}>
        {" Save this look"}
      </button>
      <button type="button" className="looks-report" onClick={() => reportProblem(frame)}>
        {" Report a problem"}
      </button>
    </footer>
  );
}
