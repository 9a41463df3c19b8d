import { useCallback, useEffect, useRef, useState } from "react";
import type { Content } from "../shell/content";
import { newCM, square, type CM, type FaceBridge, type KitStore } from "../face_engine/face_bridge";
import { CATEGORIES, avName, missingPicturesText, partFile, partPictureName, shelfLabel, stylesOf, type Category, type Kit } from "./kits";
import { PICTURE_WAIT_MS, picturesInTime } from "../shell/picture";
import { avAdd, avPoints, itemName, moveSide, placeItem, resizeItem, sorted, type AvItem, type Frac } from "./avatar_parts";
import { RULE_TEXT } from "../face_engine/mask_rule";
import { keptAfter, saveWords } from "../face_engine/face_filters";
import { toast } from "../shell/toast";
import { useSecondClick } from "../shell/second_click";
import { useSameWork, type Held } from "../shell/same_work";
import { canvasPoint, cutText } from "../shell/util";
import { own_entry } from "../../../shared/own";

type Eyes = "open" | "closed";
type Mouth = "closed" | "smiling" | "open";

export interface PartsAvatarMakerProps {
  bridge: FaceBridge;
  content: Content;
  kits: KitStore;
  showing: boolean;
  onOlder(): void;
}

interface Alpha {
  data: Uint8ClampedArray;
}

/** One picture's copies: a small alpha copy for hits and its tinted versions per colour. */
function alphaCopy(img: HTMLCanvasElement, size: number): Uint8ClampedArray {
  const c = document.createElement("canvas");
  c.width = c.height = size;
  const g = c.getContext("2d", { willReadFrequently: true })!;
  g.drawImage(img, 0, 0, size, size);
  return g.getImageData(0, 0, size, size).data;
}

function headBoxOf(img: HTMLCanvasElement): Frac | null {
  const d = alphaCopy(img, 256);
  let x0 = 256,
    y0 = 256,
    x1 = -1,
    y1 = -1;
  for (let y = 0; y < 256; y++)
    for (let x = 0; x < 256; x++)
      if (d[(y * 256 + x) * 4 + 3] > 40) {
        x0 = Math.min(x0, x);
        x1 = Math.max(x1, x);
        y0 = Math.min(y0, y);
        y1 = Math.max(y1, y);
      }
  return x1 < 0 ? null : { x0: x0 / 256, y0: y0 / 256, x1: (x1 + 1) / 256, y1: (y1 + 1) / 256 };
}

export function PartsAvatarMaker({ bridge, content, kits, showing, onOlder }: PartsAvatarMakerProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [kitList, setKitList] = useState<{ kit: string; name: string }[]>([]);
  const [kitKey, setKitKey] = useState("dog");
  const [kit, setKit] = useState<Kit | null>(null);
  const [items, setItems] = useState<AvItem[]>([]);
  const [sel, setSel] = useState<{ i: number; side: number } | null>(null);
  const [eyes, setEyes] = useState<Eyes>("open");
  const [mouth, setMouth] = useState<Mouth>("closed");
  const [colour, setColour] = useState(0);
  const [shelf, setShelf] = useState<Category>("head");
  const [name, setName] = useState("");
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const startOver = useSecondClick(3000);
  const [, bump] = useState(0);
  const pics = useRef(new Map<string, HTMLCanvasElement>());
  const alphas = useRef(new Map<string, Alpha>());
  const tints = useRef(new Map<string, HTMLCanvasElement>());
  const saved = useRef<{ rel: string; name: string }>({ rel: "", name: "" });
  const work = useSameWork();
  const drag = useRef<{ i: number; side: number; dx: number; dy: number } | null>(null);

  const pic = useCallback(
    (file: string): HTMLCanvasElement | null => {
      const key = `${kitKey}/${file}`;
      const have = pics.current.get(key);
      if (have) return have;
      void kits.picture(kitKey, file).then((img) => {
        if (img && !pics.current.has(key)) {
          pics.current.set(key, img);
          bump((n) => n + 1);
        }
      });
      return null;
    },
    [kits, kitKey],
  );

  // An emptied avatar is a new one: it forgets where the last was saved, so that saving it never
  // writes over that one's files (a taken name gets a free number instead), even when that save
  // is still running; and the status, which spoke of the last one, is cleared.
  const emptyAvatar = useCallback(() => {
    work.renew();
    setItems([]);
    setSel(null);
    setColour(0);
    setShelf("head");
    setStatus("");
    saved.current = { rel: "", name: "" };
  }, [work]);

  /** The kit last clicked: a slower answer for a kit clicked before it is dropped. */
  const askedKit = useRef("");
  const loadKit = useCallback(
    async (key: string) => {
      askedKit.current = key;
      // The kit in use keeps its avatar.
      if (key === kitKey && kit) return;
      const k = await kits.kit(key);
      if (askedKit.current !== key) return;
      if (!k) return toast("Could not open that character kit.", "err");
      setKitKey(key);
      setKit(k);
      emptyAvatar();
    },
    [kits, kit, kitKey, emptyAvatar],
  );

  useEffect(() => {
    if (!showing) return;
    let live = true;
    void (async () => {
      let list = await kits.list();
      if (await content.ensureKit()) {
        kits.retry();
        list = await kits.list();
      }
      if (!live) return;
      setKitList(list);
      if (!kit && items.length === 0 && list.some((k) => k.kit === "dog")) await loadKit("dog");
    })();
    return () => {
      live = false;
    };
    // The kits are read when the tab shows; a loaded kit stays.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [showing]);

  const fileOf = (it: AvItem, e: Eyes = eyes, m: Mouth = mouth): string => {
    if (it.cat === "head") return own_entry(kit!.heads, it.style)?.file ?? "";
    if (it.cat === "eyes") return partFile("eyes", it.style, e);
    if (it.cat === "mouth") return partFile("mouth", it.style, m);
    return partFile(it.cat, it.style);
  };

  const tinted = (file: string, img: HTMLCanvasElement): CanvasImageSource => {
    if (!kit || !kit.masks.includes(file)) return img;
    const hex = kit.colors[colour]?.[1] ?? kit.colors[0][1];
    const key = `${kitKey}/${file}/${hex}`;
    const have = tints.current.get(key);
    if (have) return have;
    const mask = pic(file.replace(/\.webp$/, "-mask.webp"));
    if (!mask) return img;
    const c = square();
    const g = c.getContext("2d")!;
    const m = square();
    const mg = m.getContext("2d")!;
    mg.drawImage(mask, 0, 0, 1024, 1024);
    mg.globalCompositeOperation = "source-in";
    mg.fillStyle = hex;
    mg.fillRect(0, 0, 1024, 1024);
    g.drawImage(img, 0, 0, 1024, 1024);
    g.globalCompositeOperation = "color";
    g.drawImage(m, 0, 0);
    g.globalCompositeOperation = "destination-in";
    g.drawImage(img, 0, 0, 1024, 1024);
    tints.current.set(key, c);
    return c;
  };

  const paint = (g: CanvasRenderingContext2D, e: Eyes, m: Mouth, selection: boolean) => {
    g.clearRect(0, 0, 1024, 1024);
    if (!kit) return;
    for (const it of sorted(kit, items)) {
      const file = fileOf(it, e, m);
      const hinge = it.cat === "mouth" ? own_entry(kit.parts, partFile("mouth", it.style, "closed"))?.hinge : undefined;
      for (const s of it.sides) {
        g.save();
        g.translate(s.cx, s.cy);
        if (s.flip) g.scale(-1, 1);
        if (hinge) {
          const up = pic(hinge.upper);
          const low = pic(hinge.lower);
          const angle = m === "open" ? hinge.open : m === "smiling" ? hinge.open / 4 : 0;
          if (up) g.drawImage(up, -s.w / 2, -s.w / 2, s.w, s.w);
          if (low) {
            const px = (hinge.pivot[0] - 0.5) * s.w,
              py = (hinge.pivot[1] - 0.5) * s.w;
            g.translate(px, py);
            g.rotate((angle * Math.PI) / 180);
            g.translate(-px, -py);
            g.drawImage(low, -s.w / 2, -s.w / 2, s.w, s.w);
          }
        } else {
          const img = pic(file);
          if (img) g.drawImage(tinted(file, img), -s.w / 2, -s.w / 2, s.w, s.w);
        }
        g.restore();
      }
    }
    if (selection && sel && items[sel.i]) {
      g.save();
      g.strokeStyle = "#e0457b";
      g.lineWidth = 4;
      g.setLineDash([14, 10]);
      for (const s of items[sel.i].sides) {
        const a = 0.88 * s.w;
        g.strokeRect(s.cx - a / 2, s.cy - a / 2, a, a);
      }
      g.restore();
    }
  };

  useEffect(() => {
    const g = canvas.current?.getContext("2d");
    if (g) paint(g, eyes, mouth, true);
  });

  const hit = (x: number, y: number): { i: number; side: number } | null => {
    if (!kit) return null;
    const order = sorted(kit, items);
    for (let k = order.length - 1; k >= 0; k--) {
      const it = order[k];
      const i = items.indexOf(it);
      const file = fileOf(it);
      const img = pic(file);
      if (!img) continue; // not loaded: skipped
      let a = alphas.current.get(`${kitKey}/${file}`);
      if (!a) {
        a = { data: alphaCopy(img, 128) };
        alphas.current.set(`${kitKey}/${file}`, a);
      }
      for (let side = it.sides.length - 1; side >= 0; side--) {
        const s = it.sides[side];
        let u = (x - s.cx) / s.w + 0.5;
        const v = (y - s.cy) / s.w + 0.5;
        if (s.flip) u = 1 - u;
        if (u < 0 || u >= 1 || v < 0 || v >= 1) continue;
        if (a.data[(Math.floor(v * 128) * 128 + Math.floor(u * 128)) * 4 + 3] > 60) return { i, side };
      }
    }
    return null;
  };

  const add = (cat: Category, style: string) => {
    if (!kit) return;
    const r = avAdd(kit, items, cat, style);
    if (r.error) {
      setStatus(r.error);
      return toast(r.error, "err");
    }
    setItems(r.items);
    setSel(r.selected >= 0 ? { i: r.selected, side: 0 } : null);
    if (r.status) setStatus(r.status);
  };

  const save = async () => {
    if (busy || !kit) return;
    setBusy(true);
    try {
      await saveNow(kit, work.hold(), saved.current);
    } finally {
      setBusy(false);
    }
  };

  /** Saves the avatar as it is at the click; `last` is where the same avatar was saved before. */
  const saveNow = async (kit: Kit, held: Held, last: { rel: string; name: string }) => {
    const nm = cutText(name.trim(), 60) || `My ${kit.name.toLowerCase()}`;
    const asked = newCM();
    // The saver reuses the path when the cleaned names match, so saving again overwrites.
    Object.assign(asked, { name: nm, rel: last.rel, relName: last.name });
    /** Why the avatar could not be drawn, said once the save has ended. */
    let unmade: string | null = null;
    // Drawn in the save's turn, taken at the click: a delete clicked while the pictures load comes after it.
    const prepare = async (state: CM): Promise<CM | null> => {
      // Every picture the four states are drawn from, by what the teacher calls it: each is in
      // hand before anything is drawn, or nothing is saved (a blink without eyes, a body without
      // its colour).
      const need = new Map<string, string>();
      const want = (file: string, words: string) => {
        if (file && !need.has(file)) need.set(file, words);
      };
      for (const it of items) {
        const hinge = it.cat === "mouth" ? own_entry(kit.parts, partFile("mouth", it.style, "closed"))?.hinge : undefined;
        if (hinge) {
          want(hinge.upper, partPictureName(kit, "mouth", it.style));
          want(hinge.lower, partPictureName(kit, "mouth", it.style));
          continue;
        }
        const states: (string | undefined)[] = it.cat === "eyes" ? ["open", "closed"] : it.cat === "mouth" ? ["closed", "smiling", "open"] : [undefined];
        for (const st of states) {
          const file = it.cat === "eyes" ? fileOf(it, st as Eyes) : it.cat === "mouth" ? fileOf(it, "open", st as Mouth) : fileOf(it);
          want(file, partPictureName(kit, it.cat, it.style, st));
          if (kit.masks.includes(file)) want(file.replace(/\.webp$/, "-mask.webp"), partPictureName(kit, it.cat, it.style, "mask"));
        }
      }
      // One that has not come is let go: the next save asks for it again.
      const loaded = await picturesInTime(
        [...need.keys()].map((f) => [f, kits.picture(kitKey, f)]),
        PICTURE_WAIT_MS,
        (p) => kits.letGo(p),
      );
      for (const [f, img] of loaded.got) pics.current.set(`${kitKey}/${f}`, img);
      if (loaded.missing.length > 0) {
        unmade = `Could not save the avatar: ${missingPicturesText(loaded.missing.map((f) => need.get(f)!))}`;
        return null;
      }
      const head = items.find((i) => i.cat === "head");
      const headImg = head ? pic(own_entry(kit.heads, head.style)?.file ?? "") : null;
      const { points, missing } = avPoints(kit, items, headImg ? headBoxOf(headImg) : null);
      if (!points) {
        const text =
          "An avatar needs a head, eyes and a mouth first" + (missing.length ? ` (still missing: ${missing.join(", ")})` : "") + ". Pick them from the shelf, then Save.";
        unmade = text;
        return null;
      }
      const draw = (e: Eyes, m: Mouth) => {
        const c = square();
        paint(c.getContext("2d")!, e, m, false);
        return c;
      };
      return {
        ...state,
        open: draw("open", "closed"),
        closed: draw("closed", "closed"),
        smiling: draw("open", "smiling"),
        mouthOpen: draw("open", "open"),
        pts: points,
        size: kit.fit ?? 1.2,
      };
    };
    const r = await bridge.save(asked, prepare);
    // Emptied meanwhile: the avatar now on the stage is another one, neither saved nor failed.
    const same = held.same();
    if (unmade) {
      if (same) setStatus(unmade);
      return toast(unmade, "err");
    }
    if (same) saved.current = keptAfter(r, saved.current);
    const words = saveWords(r, {
      wear: "always",
      failed: (m) => `Could not save the avatar: ${m.replace(/^Could not save the face filter: /, "")}`,
    });
    if (words) {
      if (same) setStatus(words.status);
      toast(words.toast, words.kind);
    }
  };

  const selected = sel && items[sel.i] ? items[sel.i] : null;
  const head = items.find((i) => i.cat === "head")?.style ?? null;
  const shelves = kit ? CATEGORIES.filter((c) => stylesOf(kit, c, head).length > 0) : [];
  const openShelf = shelves.includes(shelf) ? shelf : "head";
  const characters = kitList.filter((k) => k.kit !== "shared");
  const word = kit ? kit.bodyWord ?? "color" : "fur";

  return (
    <div className="maker avatarparts">
      <aside className="panel">
        <p className="notice">
          <b>For classroom teaching only. </b>
          {RULE_TEXT[1]}
        </p>
        <button type="button" title="The avatar maker with drawn faces" onClick={onOlder}>
          Older avatar maker
        </button>
        <h2>Make an avatar</h2>
        <p className="hint">
          Pick a head, then add eyes, a mouth, a nose, ears and extras. Drag each part where you want it and make it bigger or smaller. Nothing shows on your class picture until you save it and click it in Props.
        </p>
        {characters.length >= 2 && (
          <div className="row" role="group" aria-label="Pick a character">
            {characters.map((k) => (
              <button key={k.kit} type="button" aria-pressed={kitKey === k.kit} onClick={() => void loadKit(k.kit)}>
                <img src={`${kits.folder}${encodeURIComponent(k.kit)}/thumb.webp`} alt="" width={40} height={40} />
                {k.name}
              </button>
            ))}
          </div>
        )}
        {kit && (
          <>
            <div className="row" role="tablist" aria-label="Shelves">
              {shelves.map((c) => (
                <button key={c} type="button" role="tab" aria-selected={openShelf === c} onClick={() => setShelf(c)}>
                  {shelfLabel(kit, c)[0]}
                </button>
              ))}
            </div>
            <div className="strip" role="group" aria-label="Parts">
              {stylesOf(kit, openShelf, head).map((style) => {
                const file = openShelf === "head" ? kit.heads[style].file : partFile(openShelf, style, openShelf === "mouth" ? "smiling" : undefined);
                const on = items.some((i) => i.cat === openShelf && i.style === style);
                return (
                  <button key={style} type="button" className={`tile${on ? " on" : ""}`} aria-pressed={on} onClick={() => add(openShelf, style)}>
                    <img src={`${kits.folder}${encodeURIComponent(kitKey)}/${encodeURIComponent(file)}`} alt="" width={64} height={64} />
                    <span>{avName(kit, openShelf, style)}</span>
                  </button>
                );
              })}
            </div>
          </>
        )}
      </aside>
      <div className="stage">
        <div className="square-stage">
          <canvas
            id="apCanvas"
            ref={canvas}
            width={1024}
            height={1024}
            onPointerDown={(e) => {
              const p = canvasPoint(e.currentTarget, e);
              const h = hit(p.x, p.y);
              setSel(h);
              if (h) {
                const s = items[h.i].sides[h.side];
                drag.current = { ...h, dx: p.x - s.cx, dy: p.y - s.cy };
                e.currentTarget.setPointerCapture(e.pointerId);
              }
            }}
            onPointerMove={(e) => {
              const d = drag.current;
              if (!d) return;
              const p = canvasPoint(e.currentTarget, e);
              setItems((its) => moveSide(its, d.i, d.side, p.x - d.dx, p.y - d.dy));
            }}
            onPointerUp={() => (drag.current = null)}
            onWheel={(e) => {
              const p = canvasPoint(e.currentTarget, e);
              const h = hit(p.x, p.y) ?? sel;
              if (!h || !items[h.i]) return;
              const w = items[h.i].sides[h.side].w;
              setItems((its) => resizeItem(its, h.i, h.side, e.deltaY < 0 ? w * 1.06 : w / 1.06));
            }}
          />
        </div>
        {items.length === 0 && <div className="hint">Pick a head on the left to begin.</div>}
      </div>
      <aside className="panel">
        {selected && kit && sel && (
          <section aria-label="Selected part">
            <label className="range">
              <span>
                Size <output>{Math.round(selected.sides[sel.side].w / 7.2)}%</output>
              </span>
              <input type="range" min={120} max={1000} value={selected.sides[sel.side].w} onChange={(e) => setItems(resizeItem(items, sel.i, sel.side, Number(e.target.value)))} />
            </label>
            {selected.sides.length === 2 && (
              <label>
                <input type="checkbox" checked={selected.linked} onChange={(e) => setItems(items.map((it, i) => (i === sel.i ? { ...it, linked: e.target.checked } : it)))} /> Move and size the pair
                together
              </label>
            )}
            <button type="button" onClick={() => setItems(items.map((it, i) => (i === sel.i ? placeItem(kit, it.cat, it.style, head) : it)))}>
              Usual place
            </button>
            <button
              type="button"
              onClick={() => {
                if (selected.cat === "head") return emptyAvatar();
                setItems(items.filter((_, i) => i !== sel.i));
                setSel(null);
              }}
            >
              {selected.cat === "head" ? "Remove the whole avatar" : "Remove this part"}
            </button>
          </section>
        )}
        <h3>Try it</h3>
        <p className="hint">See how it looks when you blink, smile or open your mouth. On your class picture this happens by itself.</p>
        <div className="row">
          <button type="button" aria-pressed={eyes === "open"} onClick={() => setEyes("open")}>
            Eyes open
          </button>
          <button type="button" aria-pressed={eyes === "closed"} onClick={() => setEyes("closed")}>
            Eyes shut
          </button>
          <button type="button" aria-pressed={mouth === "closed"} onClick={() => setMouth("closed")}>
            Mouth closed
          </button>
          <button type="button" aria-pressed={mouth === "smiling"} onClick={() => setMouth("smiling")}>
            Smile
          </button>
          <button type="button" aria-pressed={mouth === "open"} onClick={() => setMouth("open")}>
            Mouth open
          </button>
        </div>
        {kit && (
          <div className="row" role="group" aria-label={`${word[0].toUpperCase()}${word.slice(1)} color`}>
            {kit.colors.map(([n, hex], i) => (
              <button
                key={n}
                type="button"
                className="swatch"
                title={`${word[0].toUpperCase()}${word.slice(1)} color`}
                aria-label={n}
                aria-pressed={colour === i}
                style={{ background: hex }}
                onClick={() => setColour(i)}
              />
            ))}
          </div>
        )}
        <h3>Your avatar</h3>
        {items.length === 0 || !kit ? (
          <p className="hint">Nothing yet. Start with a head.</p>
        ) : (
          <ul className="avatar-list">
            {sorted(kit, items).map((it) => (
              <li key={`${it.cat}-${it.style}`}>{itemName(kit, it)}</li>
            ))}
          </ul>
        )}
        <label className="range">
          <span>Name</span>
          <input type="text" maxLength={60} placeholder={kit ? `My ${kit.name.toLowerCase()}` : ""} value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <button type="button" className="save" disabled={busy || items.length === 0} onClick={() => void save()}>
          {busy ? "Saving…" : "Save my avatar"}
        </button>
        <button
          type="button"
          onClick={() => {
            if (!startOver.second(true)) return;
            emptyAvatar();
            setName("");
          }}
        >
          {startOver.armed ? "Click again to clear everything" : "Start over"}
        </button>
        {status && <p className="status">{status}</p>}
      </aside>
    </div>
  );
}
