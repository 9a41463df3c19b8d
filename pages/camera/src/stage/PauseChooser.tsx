import { useRef, useState, useEffect } from "react";
import type { FrameController, FrameState } from "../frame/controller";
import type { Backdrop } from "../scene/record";
import type { PauseChoice } from "../scene/stage_math";

// What students see while the teacher is paused: the card, a saved look, or a backdrop.

export function PauseChooser({ frame, state }: { frame: FrameController; state: FrameState }) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const click = (e: MouseEvent) => box.current && !box.current.contains(e.target as Node) && setOpen(false);
    const key = (e: KeyboardEvent) => e.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", click);
    document.addEventListener("keydown", key);
    return () => {
      document.removeEventListener("mousedown", click);
      document.removeEventListener("keydown", key);
    };
  }, [open]);
  const choice = state.pauseChoice;
  const choose = (c: Omit<PauseChoice, "caption">) => frame.setPauseChoice({ ...c, caption: choice.caption });
  const backdrops: { label: string; backdrop: Backdrop }[] = [{ label: "Whiteboard", backdrop: { kind: "scene", id: "whiteboard" } }];
  const current = state.scene.backdrop;
  if (current.kind === "picture" && !current.src.startsWith("data:")) backdrops.push({ label: "My background", backdrop: current });
  const same = (a?: Backdrop, b?: Backdrop) => JSON.stringify(a) === JSON.stringify(b);
  return (
    <div className="pause-chooser" ref={box}>
      <button type="button" title="Choose what students see while you are paused" onClick={() => setOpen(!open)} data-testid="pause-chooser">
        ▾
      </button>
      {open && (
        <div className="menu">
          <p>While paused, students see</p>
          <button type="button" aria-pressed={choice.kind === "card"} onClick={() => choose({ kind: "card" })}>
            "Be right back" card
          </button>
          {state.looks.length > 0 && (
            <div className="looks">
              <p>My Looks</p>
              {state.looks.map((l) => (
                <button
                  key={l.id}
                  type="button"
                  aria-pressed={choice.kind === "look" && choice.id === l.id}
                  title={l.name ?? l.id}
                  onClick={() => choose({ kind: "look", id: l.id })}
                >
                  {l.thumb ? <img src={l.thumb} alt={l.name ?? ""} width={96} height={54} /> : (l.name ?? l.id)}
                </button>
              ))}
            </div>
          )}
          {backdrops.map((b) => (
            <button
              key={b.label}
              type="button"
              aria-pressed={choice.kind === "backdrop" && same(choice.backdrop, b.backdrop)}
              onClick={() => choose({ kind: "backdrop", backdrop: b.backdrop })}
            >
              {b.label}
            </button>
          ))}
          <label title="A calm bar so students know you are coming back">
            <input
              type="checkbox"
              checked={choice.caption}
              onChange={(e) => frame.setPauseChoice({ ...choice, caption: e.target.checked })}
            />{" "}
            Add "Be right back"
          </label>
        </div>
      )}
    </div>
  );
}
