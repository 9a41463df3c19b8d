import { useMemo, useRef, useState, useSyncExternalStore } from "react";
import { errorText } from "../host";
import { FileChooser, type FileChooserHandle } from "../file_choice";
import { contentPath, pageEnv } from "../env";
import type { Remove, Scene } from "../scene/record";
import {
  EDGE_START,
  backdropOptions,
  chooseBackdrop,
  currentOption,
  edgeText,
  edgesAtStart,
  groupsOf,
  type BackdropOption,
} from "./background";
import { ChoiceRow, Slider } from "./controls";
import { FolderNote } from "../content/ContentViews";
import { picture_address, preview_fallback } from "../content/addresses";
import { useLibrary } from "../library/context";
import type { LibraryClick } from "../library/model";
import { AddPack, BundleShelf } from "../packs/PacksViews";
import type { PanelProps } from "./SidePanel";


function Thumb({ option, dim }: { option: BackdropOption; dim?: boolean }) {
  const t = option.thumb;
  if ("swatch" in t) return <span className={`thumb${dim ? " dim" : ""}`} style={{ background: t.swatch }} />;
  return (
    <img
      className={`thumb${dim ? " dim" : ""}`}
      src={picture_address(t.src)}
      alt=""
      loading="lazy"
      onError={(e) => {
        // Once: the small preview of a built-in picture that has not been downloaded yet.
        const preview = preview_fallback(option.backdrop.kind === "picture" ? option.backdrop.src : "", pageEnv());
        if (preview && !e.currentTarget.dataset.preview) {
          e.currentTarget.dataset.preview = "1";
          e.currentTarget.src = preview;
        }
      }}
    />
  );
}

export function BackgroundPanel({ frame, state }: PanelProps) {
  const s = state.scene;
  const set = (change: Partial<Scene>) => frame.updateScene((sc) => ({ ...sc, ...change }));
  const [open, setOpen] = useState(false);
  const { model, library } = useLibrary(frame);
  const [problem, setProblem] = useState<string | null>(null);
  // The page's import: still running, or its failure, after a tool switch and back.
  const imports = model.imports.background;
  const { busy: adding, failure } = useSyncExternalStore(imports.subscribe, imports.get);
  // The library's mark at the click on "Add picture", sent with the save of the picture picked.
  const clicked = useRef<LibraryClick | null>(null);
  const [removingPack, setRemovingPack] = useState<string | null>(null);
  const file = useRef<FileChooserHandle>(null);
  const host = frame.host;
  const root = library.root || null;
  const own = useMemo(() => library.backgrounds.map((b) => ({ name: b.name, src: b.path, rel: b.rel })), [library.backgrounds]);
  const packs = useMemo(
    () => library.packBackgrounds.map((g) => ({ dir: g.dir, name: g.name, items: g.items.map((i) => ({ name: String(i.name), src: String(i.path) })) })),
    [library.packBackgrounds],
  );
  const options = useMemo(() => backdropOptions((p) => contentPath(pageEnv(), p), packs, own), [packs, own]);
  const { option: current, extra } = currentOption(options, s.backdrop);
  const all = extra ? [...options, current] : options;
  const removing = s.remove !== "off";

  // Another library action clears the sentence of the last one, the import's failure too.
  const act = (work: () => Promise<unknown>) => {
    setProblem(null);
    imports.clearFailure();
    void work().catch((e) => setProblem(errorText(e)));
  };

  const addPicture = (f: File, click: LibraryClick) => {
    setProblem(null);
    return imports.run(async (note) => {
      const address = await model.addBackground(f, click);
      note(address);
      frame.updateScene((sc) => chooseBackdrop(sc, { kind: "picture", src: address }));
    });
  };

  return (
    <div className="tool background">
      <h3>Remove my room</h3>
      <ChoiceRow<Remove>
        label="Remove my room"
        value={s.remove}
        options={[
          { value: "off", label: "Off" },
          { value: "auto", label: "Automatic" },
          { value: "green", label: "Green screen" },
        ]}
        onChange={(remove) => set({ remove })}
      />
      {s.remove === "auto" && <small className="note">No green screen needed. Done on this computer.</small>}
      {s.remove === "green" && (
        <button type="button" className="link" onClick={() => frame.openTool("greenscreen")}>
          Fine-tune it under Green Screen
        </button>
      )}
      {s.remove === "off" && <small className="note">Students see your real room.</small>}

      <h3>Behind you</h3>
      <button type="button" className="behind" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="behind-you">
        <Thumb option={current} dim={!removing} />
        <span>{removing ? current.name : "Your real room"}</span>
      </button>
      {open && (
        <div className="backdrop-list" role="group" aria-label="Backgrounds" style={{ maxHeight: "min(360px, 45vh)" }}>
          <FolderNote addresses={all.flatMap((o) => (o.backdrop.kind === "picture" ? [o.backdrop.src] : []))} />
          {groupsOf(all).map((g) => (
            <div key={g.name} className="backdrop-group">
              <PackHeader
                name={g.name}
                pack={g.options.find((o) => o.pack)?.pack}
                asking={removingPack}
                ask={setRemovingPack}
                remove={(dir) => act(() => model.removePack(dir))}
              />
              {g.options.map((o) => (
                <div key={o.key} className="option-row">
                <button
                  type="button"
                  className="backdrop-option"
                  aria-pressed={removing && o.key === current.key}
                  onClick={() => frame.updateScene((sc) => chooseBackdrop(sc, o.backdrop))}
                >
                  <Thumb option={o} />
                  <span>{o.name}</span>
                  {removing && o.key === current.key && <span aria-hidden="true">✓</span>}
                </button>
                {o.mine && (
                  <button
                    type="button"
                    title="Move this picture to the Recycle Bin"
                    aria-label={`Delete ${o.name}`}
                    onClick={() => act(() => model.deleteFile(o.mine!))}
                  >
                    <span aria-hidden="true">🗑️</span>
                  </button>
                )}
                </div>
              ))}
              {g.name === "Your pictures" && (
                <div className="row">
                  <button
                    type="button"
                    title="Add your own picture"
                    disabled={adding}
                    onClick={() => {
                      clicked.current = model.libraryClick();
                      file.current?.open();
                    }}
                  >
                    <span aria-hidden="true">➕</span> Add picture
                  </button>
                  <button type="button" title={root ? `${root}\\Backgrounds` : "Your backgrounds folder"} onClick={() => void model.open("Backgrounds")}>
                    <span aria-hidden="true">📂</span> Open on PC
                  </button>
                  <FileChooser ref={file} what="background import" accept="image/*" label="Add your own picture" onFiles={(files) => addPicture(files[0], clicked.current ?? model.libraryClick())} />
                </div>
              )}
              {g.name === "Your pictures" && (
                <>
                  <BundleShelf library={model} host={host} />
                  <AddPack library={model} host={host} />
                </>
              )}
            </div>
          ))}
          {(problem ?? failure) && <p className="error">{problem ?? failure}</p>}
        </div>
      )}

      {removing && s.backdrop.kind === "blur" && (
        <Slider label="Blur strength" min={10} max={100} value={s.blurStrength} display={`${s.blurStrength}%`} onChange={(v) => set({ blurStrength: v })} note="Higher hides more of your room. Lower keeps a hint of it." />
      )}

      {s.remove === "auto" && (
        <>
          <Slider
            label="Edge fit"
            min={-10}
            max={10}
            value={s.autoEdge}
            display={edgeText(s.autoEdge)}
            onChange={(v) => set({ autoEdge: v })}
            note={
              <>
                Tighter: less room around you
                <br />
                Looser: keeps ears, shoulders
              </>
            }
          />
          <Slider label="Hair detail" min={0} max={100} value={s.autoHair} onChange={(v) => set({ autoHair: v })} note="Keeps more of fine or curly hair. Too high shows a little of your room." />
          <Slider label="Edge smooth" min={0} max={100} value={s.autoSmooth} onChange={(v) => set({ autoSmooth: v })} note="Softer edges around you. Raise it if your hair looks jagged." />
          <div className="row">
            <small>Saved with your look in My Looks.</small>
            <button type="button" disabled={edgesAtStart(s)} onClick={() => set({ ...EDGE_START })}>
              Reset edges
            </button>
          </div>
        </>
      )}

      <Position frame={frame} state={state} />
    </div>
  );
}

/** A group's header; a pack's carries its badge and a remove button that asks first. */
function PackHeader({ name, pack, asking, ask, remove }: { name: string; pack?: string; asking: string | null; ask: (pack: string | null) => void; remove: (pack: string) => void }) {
  if (!pack) return <h4>{name}</h4>;
  return (
    <>
      <h4>
        {name} <span className="badge">PACK</span>
        <button type="button" title="Remove this pack" aria-label={`Remove pack ${name}`} onClick={() => ask(pack)}>
          <span aria-hidden="true">🗑️</span>
        </button>
      </h4>
      {asking === pack && (
        <div className="confirm" role="group" aria-label={`Remove pack ${name}`}>
          <span>Remove this pack?</span>
          <button
            type="button"
            onClick={() => {
              ask(null);
              remove(pack);
            }}
          >
            Yes
          </button>
          <button type="button" onClick={() => ask(null)}>
            No
          </button>
        </div>
      )}
    </>
  );
}

function Position({ frame, state }: PanelProps) {
  const s = state.scene;
  const enabled = s.remove !== "off" && s.backdrop.kind !== "blur";
  const set = (change: Partial<Scene>) => frame.updateScene((sc) => ({ ...sc, ...change }));
  return (
    <details className="position" open={enabled ? undefined : false}>
      <summary aria-disabled={!enabled} onClick={(e) => !enabled && e.preventDefault()}>
        <span aria-hidden="true">↔️</span> Adjust the picture's position
      </summary>
      {enabled && (
        <>
          <Slider label="Zoom" min={1} max={3} step={0.05} value={s.bgZoom} display={`${s.bgZoom.toFixed(1)}x`} onChange={(v) => set({ bgZoom: v })} />
          <Slider label="Left / right" min={-1} max={1} step={0.05} value={s.bgX} display={s.bgX.toFixed(1)} onChange={(v) => set({ bgX: v })} />
          <Slider label="Up / down" min={-1} max={1} step={0.05} value={s.bgY} display={s.bgY.toFixed(1)} onChange={(v) => set({ bgY: v })} />
          <button type="button" onClick={() => set({ bgZoom: 1, bgX: 0, bgY: 0 })}>
            Reset position
          </button>
        </>
      )}
    </details>
  );
}
