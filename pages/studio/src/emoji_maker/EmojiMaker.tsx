import { useEffect, useMemo, useReducer, useRef, useState } from "react";
import type { Content } from "../shell/content";
import { ArtCache, FACE_LATE, drawEmoji, drawThumb, finishedFace, refuseMissing } from "./emoji_draw";
import {
  DEFAULT_EMOJI,
  EMOJI_FOLDER,
  emojiFolderShown,
  FEELINGS,
  NAME_LIMIT,
  PICTURE_SIDE,
  SKINS,
  artOptions,
  emojiName,
  feelingOf,
  listedPictures,
  optionLabel,
  styleColour,
  surprise,
  type EmojiState,
} from "./emoji_model";
import type { Library } from "../library/library";
import { toBlob } from "../prop_maker/prop_work";
import { toast } from "../shell/toast";
import { toastSaved } from "../library/saved_toast";
import { useSecondClick } from "../shell/second_click";
import { download, slug } from "../shell/util";

const THUMB = 168;
const RESET_WINDOW_MS = 4000;

export interface EmojiMakerProps {
  library: Library;
  content: Content;
  /** The tab shows: the maker redraws. */
  shown: boolean;
}

export function EmojiMaker({ library, content, shown }: EmojiMakerProps) {
  const [state, setState] = useState<EmojiState>(DEFAULT_EMOJI);
  const [name, setName] = useState("");
  const [listed, setListed] = useState<Set<string>>(new Set());
  const [arrived, bump] = useReducer((n: number) => n + 1, 0);
  const resetClick = useSecondClick(RESET_WINDOW_MS);
  const stage = useRef<HTMLCanvasElement>(null);
  const thumbs = useRef(new Map<string, HTMLCanvasElement>());
  const art = useMemo(() => new ArtCache((n) => content.studio(`emoji-art/${n}.webp`), bump), [content]);
  const options = useMemo(() => artOptions(listed), [listed]);

  // The art list once per page; until it comes (or without it) only cartoon faces are drawn.
  useEffect(() => {
    fetch(content.studio("emoji-art/manifest.json"))
      .then((r) => (r.ok ? r.json() : null))
      .then((m) => setListed(listedPictures(m)))
      .catch(() => setListed(new Set()));
  }, [content]);

  // Each choice of hers asks again for the pictures that failed, as the kits' pictures are.
  useEffect(() => art.retry(), [state, art]);

  useEffect(() => {
    if (!shown || !stage.current) return;
    drawEmoji(stage.current.getContext("2d")!, state, listed, art);
    for (const f of FEELINGS) {
      const button = thumbs.current.get(f.key);
      if (!button) continue;
      const one = { ...state, emotion: f.key };
      drawThumb(button.getContext("2d")!, finishedFace(f, state.color, listed, art) !== null, (ctx) => drawEmoji(ctx, one, listed, art));
    }
  }, [shown, state, listed, art, arrived]);

  const set = (patch: Partial<EmojiState>) => setState((s) => ({ ...s, ...patch }));
  const feeling = feelingOf(state.emotion);

  const reset = () => {
    if (!resetClick.second(true)) return;
    setState(DEFAULT_EMOJI);
    setName("");
    toast("Cleared. You are back at the start.", "ok");
  };

  /**
   * The picture as chosen, drawn on a canvas of its own once every picture it needs has arrived;
   * throws the words for one that did not, as nothing is saved without it.
   */
  const drawnPicture = async (): Promise<Blob> => {
    const canvas = document.createElement("canvas");
    canvas.width = canvas.height = PICTURE_SIDE;
    const ctx = canvas.getContext("2d")!;
    const chosen = state;
    // Its extras are waited for, not its face: without the face the picture is empty, and she is
    // told at once instead.
    const face = () => finishedFace(feelingOf(chosen.emotion), chosen.color, listed, art);
    const asked = face();
    if (asked && !art.get(asked)) throw new Error(FACE_LATE);
    refuseMissing(await art.drawSettled(() => drawEmoji(ctx, chosen, listed, art)), face());
    return toBlob(canvas);
  };

  // A second click while a save runs is ignored: two saves at once would write one path twice.
  const busy = useRef(false);
  const [saving, setSaving] = useState(false);
  const save = async () => {
    if (busy.current) return;
    busy.current = true;
    setSaving(true);
    const title = emojiName(name, feeling);
    // Read at the click: "Emoji masks" deleted in the big window while the pictures come is not
    // made again, and one renamed meanwhile is followed.
    const since = library.camMark().catch(() => null);
    try {
      const blob = await drawnPicture();
      const item = await library.saveProp({ name: title, category: EMOJI_FOLDER, blob, publish: false, since: await since });
      toastSaved(library, item, `Saved “${title}”. Find it in Props, ${emojiFolderShown(item.camPath)}.`);
    } catch (e) {
      toast(`Could not save the emoji: ${e instanceof Error ? e.message : String(e)}`, "err");
    } finally {
      busy.current = false;
      setSaving(false);
    }
  };

  const downloadPng = async () => {
    const title = emojiName(name, feeling);
    try {
      download(await drawnPicture(), `${slug(title)}.png`);
    } catch (e) {
      toast(`Could not save the emoji: ${e instanceof Error ? e.message : String(e)}`, "err");
    }
  };

  const pictureList = (label: string, none: string, field: keyof EmojiState, names: string[]) =>
    names.length === 0 ? null : (
      <label className="range">
        {label}
        <select value={String(state[field])} onChange={(e) => set({ [field]: e.target.value } as Partial<EmojiState>)}>
          <option value="none">{none}</option>
          {names.map((n) => (
            <option key={n} value={n}>
              {optionLabel(n)}
            </option>
          ))}
        </select>
      </label>
    );
  const styleList = (
    label: string,
    none: string,
    styles: Map<string, string[]>,
    styleField: "artHair" | "artBeard",
    colourField: "artHairColor" | "artBeardColor",
    colourLabel: string,
  ) =>
    styles.size === 0 ? null : (
      <>
        <label className="range">
          {label}
          <select
            value={state[styleField]}
            onChange={(e) => {
              const style = e.target.value;
              set(style === "none" ? { [styleField]: style } : { [styleField]: style, [colourField]: styleColour(styles, style, state[colourField]) });
            }}
          >
            <option value="none">{none}</option>
            {[...styles.keys()].map((s) => (
              <option key={s} value={s}>
                {optionLabel(`x__${s}`)}
              </option>
            ))}
          </select>
        </label>
        {state[styleField] !== "none" && (
          <label className="range">
            {colourLabel}
            <select value={state[colourField]} onChange={(e) => set({ [colourField]: e.target.value })}>
              {(styles.get(state[styleField]) ?? []).map((c) => (
                <option key={c} value={c}>
                  {optionLabel(`x__${c}`)}
                </option>
              ))}
            </select>
          </label>
        )}
      </>
    );

  return (
    <div className="maker emoji-maker">
      <aside className="panel emoji-panel">
        <button type="button" data-testid="emoji-reset" title="Clear everything and start again" onClick={reset}>
          {resetClick.armed ? "Click again to clear everything" : "↺ Reset: start again"}
        </button>
        <p className="notice">
          <b>Emoji Maker (Early access). </b>
          Pick a feeling, make it yours, and it sits on your face and moves with your head. Tell us which feelings are hard to guess: more are
          on the way.
        </p>
        <h3>1 · How do you feel?</h3>
        <div className="emoji-feelings">
          {FEELINGS.map((f) => (
            <button
              key={f.key}
              type="button"
              data-testid={`emoji-feeling-${f.file}`}
              className={f.key === state.emotion ? "current" : ""}
              aria-pressed={f.key === state.emotion}
              onClick={() => set({ emotion: f.key })}
            >
              <canvas
                width={THUMB}
                height={THUMB}
                ref={(c) => {
                  if (c) thumbs.current.set(f.key, c);
                  else thumbs.current.delete(f.key);
                }}
              />
              <span>{f.label}</span>
            </button>
          ))}
        </div>
        <h3>2 · Skin color</h3>
        <div className="row">
          {SKINS.map((s) => (
            <button
              key={s.key}
              type="button"
              className={`chip${s.colour === state.color ? " current" : ""}`}
              title={s.label}
              aria-label={s.label}
              style={{ background: s.colour }}
              onClick={() => set({ color: s.colour })}
            />
          ))}
        </div>
        {options.hair.size > 0 && (
          <>
            <h3>3 · Make it you</h3>
            <p className="hint">Real hair, beards, earrings and glasses for the photo-style faces.</p>
            {styleList("Hair", "Bald", options.hair, "artHair", "artHairColor", "Hair color")}
            {styleList("Beard", "No beard", options.beard, "artBeard", "artBeardColor", "Beard color")}
            {pictureList("Earrings", "No earrings", "artEar", options.ear)}
            {pictureList("Glasses", "No glasses", "artGlasses", options.glasses)}
            {pictureList("Hat", "No hat", "artHat", options.hat)}
            {pictureList("Eye mask", "No eye mask", "artMask", options.mask)}
            {pictureList("Mustache", "No mustache", "artMustache", options.mustache)}
          </>
        )}
        <button type="button" onClick={() => setState((s) => surprise(s, options, listed.size > 0))}>
          Surprise me
        </button>
        <h3>4 · Save</h3>
        <label className="range">
          Name
          <input value={name} maxLength={NAME_LIMIT} placeholder="e.g. Hungry me" onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="button" className="primary" data-testid="emoji-save" disabled={saving} onClick={() => void save()}>
          Save to my library
        </button>
        <button type="button" onClick={() => void downloadPng()}>
          Download PNG only
        </button>
        <p className="hint">
          Saved in your Props. In the big window open Props, then Emoji faces, and click your emoji: it sits on your face and moves and resizes
          with your head. Use the size handle to fine-tune it.
        </p>
      </aside>
      <div className="stage emoji-stage">
        <canvas ref={stage} width={PICTURE_SIDE} height={PICTURE_SIDE} data-testid="emoji-stage" />
      </div>
    </div>
  );
}
