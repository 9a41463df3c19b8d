import { useEffect, useRef, useState } from "react";
import type { Library } from "./library";
import { activations, REST_FRAME, type Trigger } from "./face_engine";
import { renderScene } from "./scene";
import { detectFaceMarks, marksToUnits, SINGULAR, type Marks } from "./stretch";
import { drawStretched } from "./stretch_draw";
import { loadImage, pngBlob } from "./face_bridge";
import { sortDroppedFiles } from "./drop_rules";
import { toast } from "./toast";
import type { FaceFinder } from "./face_detect";
import { marksFromLandmarks, photoLandmarks, savePhoto, type PhotoMarks, type Pt } from "./face_photo";

interface FacePicture {
  img: HTMLCanvasElement;
  name: string;
  dataURL: string;
  marks: Marks;
  mouthFill: string | null;
}

/** Where a new face picture's marks come from: the test dummy, its holes, or the default dots. */
export function autoMarks(data: Uint8ClampedArray, w: number, h: number): { marks: Marks; mouthFill: string | null; message: string; dialog: boolean } {
  if (w > 100 && h > 100 && Math.abs(w / h - 0.8) <= 0.012) {
    const k = w / 1024;
    return {
      marks: { eL: [(512 - 150) * k, 470 * k], eR: [(512 + 150) * k, 470 * k], M: [512 * k, 800 * k] },
      mouthFill: "#6b1f3a",
      message: "This picture was made on the test dummy, so it lined itself up. Fine-tune it below.",
      dialog: false,
    };
  }
  const found = detectFaceMarks(data, w, h);
  if (found) {
    return {
      marks: found.marks,
      mouthFill: found.mouthFound ? null : "#6b1f3a",
      message: found.mouthFound
        ? "Found your face filter’s eye and mouth holes and lined them up with the teacher’s eyes and mouth."
        : "Found the eye holes and lined them up. Press “Adjust eyes & mouth” to place the mouth.",
      dialog: false,
    };
  }
  return { marks: { eL: [0.34 * w, 0.38 * h], eR: [0.66 * w, 0.38 * h], M: [0.5 * w, 0.68 * h] }, mouthFill: "#6b1f3a", message: "", dialog: true };
}

/** The stretch mode of the mask maker (website mode, tab 3): one face picture stretched over the face. */
export function StretchMaker({ library, finder }: { library: Library; finder: FaceFinder }) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [face, setFace] = useState<FacePicture | null>(null);
  const [soft, setSoft] = useState(35);
  const [status, setStatus] = useState("");
  const fired = useRef(new Map<Trigger, number>());
  const [photo, setPhoto] = useState<{ canvas: HTMLCanvasElement; marks: PhotoMarks | null; lm: Pt[] | null; lmz: number[] | null } | null>(null);
  const [photoStatus, setPhotoStatus] = useState("No photo yet. Face filters use an average face until you add one.");

  const takePhoto = async (file: File) => {
    const url = URL.createObjectURL(file);
    let img: HTMLImageElement;
    try {
      img = await loadImage(url);
    } catch {
      return toast("Could not read that photo.", "err");
    } finally {
      setTimeout(() => URL.revokeObjectURL(url), 3000);
    }
    toast("Looking for your face…");
    let c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    c.getContext("2d")!.drawImage(img, 0, 0);
    const found = photoLandmarks((await finder.detect(c))?.landmarks, c.width, c.height);
    if (found?.mirrored) {
      const m = document.createElement("canvas");
      m.width = c.width;
      m.height = c.height;
      const g = m.getContext("2d")!;
      g.translate(c.width, 0);
      g.scale(-1, 1);
      g.drawImage(c, 0, 0);
      c = m;
    }
    setPhoto({ canvas: c, marks: found ? marksFromLandmarks(found.lm) : null, lm: found?.lm ?? null, lmz: found?.lmz ?? null });
  };

  const photoDone = async () => {
    if (!photo?.marks) return;
    try {
      await savePhoto(library.store, photo.canvas, photo.marks, photo.lm, photo.lmz);
    } catch (e) {
      return toast(`Could not save the photo: ${e instanceof Error ? e.message : String(e)}`, "err");
    }
    setPhotoStatus(photo.lm ? "Photo saved. Your whole face shape is measured, so face filters fit closely." : "Photo saved from your three points.");
    toast(photo.lm ? "Your face photo is saved. Every face filter will be fitted to it." : "Your face photo is saved (from your three points). Every face filter will be fitted to it.", "ok");
    setPhoto(null);
  };

  useEffect(() => {
    let frame = 0;
    const draw = () => {
      const c = canvas.current;
      const g = c?.offsetParent ? c.getContext("2d", { willReadFrequently: true }) : null;
      if (g) {
        g.fillStyle = "#eef1f4";
        g.fillRect(0, 0, 720, 720);
        renderScene(g, { ...REST_FRAME, pieces: [], act: activations(fired.current, {}, performance.now() / 1000), anchors: null, skin: "#e9b98f", dummy: true, blank: !!face });
        if (face) drawStretched(g, face.img, face.marks, REST_FRAME, { n: 30, soft, mouth: [0, 1.1], s: 1 });
      }
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => cancelAnimationFrame(frame);
  }, [face, soft]);

  const take = async (file: File) => {
    const url = URL.createObjectURL(file);
    let img: HTMLImageElement;
    try {
      img = await loadImage(url);
    } catch {
      return toast(`Could not add that picture: Could not read that picture`, "err");
    } finally {
      setTimeout(() => URL.revokeObjectURL(url), 3000);
    }
    const c = document.createElement("canvas");
    c.width = img.naturalWidth;
    c.height = img.naturalHeight;
    const g = c.getContext("2d", { willReadFrequently: true })!;
    g.drawImage(img, 0, 0);
    const auto = autoMarks(g.getImageData(0, 0, c.width, c.height).data, c.width, c.height);
    if (!marksToUnits(auto.marks)) return toast(SINGULAR, "err");
    setFace({ img: c, name: file.name.replace(/\.[^.]+$/, "") || "My picture", dataURL: c.toDataURL("image/png"), marks: auto.marks, mouthFill: auto.mouthFill });
    if (auto.dialog) setStatus("Drag the two blue dots onto your picture’s eyes and the red dot onto its mouth.");
    else {
      setStatus(auto.message);
      toast(auto.message, "ok");
    }
  };

  const save = async () => {
    if (!face) return toast("Add at least one piece first.", "err");
    const json = {
      app: "Brindlemoss Studio",
      type: "mask",
      version: 5,
      mode: "stretch",
      name: face.name,
      skin: "#e9b98f",
      snap: false,
      pieces: [{ kind: "image", role: "face", name: face.name, image: face.dataURL, warp: true, marks: face.marks, soft, match: false, mouthFill: face.mouthFill, anchor: "face", w: 3.4, h: 3.8, dx: 0, dy: -0.3, rot: 0, flip: false, z: 0, behaviors: [] }],
    };
    const preview = document.createElement("canvas");
    preview.width = preview.height = 256;
    const pg = preview.getContext("2d", { willReadFrequently: true })!;
    pg.fillStyle = "#eef1f4";
    pg.fillRect(0, 0, 256, 256);
    drawStretched(pg, face.img, face.marks, { cx: 128, cy: 0.43 * 256, unit: 0.22 * 256, roll: 0 }, { n: 18, soft: 0, mouth: [0, 1.1], s: 1 });
    try {
      const item = await library.saveMask({ name: face.name, previewBlob: await pngBlob(preview), json, mode: "stretch" });
      toast(`Saved face filter “${item.name}”`, "ok");
    } catch (e) {
      toast(`Could not save: ${e instanceof Error ? e.message : String(e)}`, "err");
    }
  };

  return (
    <div className="maker three">
      <aside className="panel">
        <label className="filebtn">
          Upload a face picture…
          <input
            id="smFile"
            type="file"
            accept="image/png,image/jpeg,image/webp"
            onChange={(e) => {
              const sorted = sortDroppedFiles([...(e.target.files ?? [])]);
              if (sorted.accepted.length === 0) return toast(sorted.message, "err");
              void take(sorted.accepted[0]);
            }}
          />
        </label>
        {status && <p className="status">{status}</p>}
        <h3>1 · Your face photo</h3>
        <p className="hint">{photoStatus}</p>
        <label className="filebtn">
          Upload a photo…
          <input id="smPhoto" type="file" accept="image/png,image/jpeg,image/webp" onChange={(e) => e.target.files?.[0] && void takePhoto(e.target.files[0])} />
        </label>
      </aside>
      <div className="stage">
        <div className="square-stage">
          <canvas id="smCanvas" ref={canvas} width={720} height={720} />
        </div>
        <div className="zoombar" role="group" aria-label="Test the reactions">
          {(
            [
              ["blink", "Blink"],
              ["smile", "Smile"],
              ["mouthOpen", "Open mouth"],
            ] as const
          ).map(([t, label]) => (
            <button key={t} type="button" onClick={() => fired.current.set(t, performance.now() / 1000)}>
              {label}
            </button>
          ))}
        </div>
      </div>
      <aside className="panel">
        {face && (
          <label className="range">
            <span>
              Soft edges <output>{soft}%</output>
            </span>
            <input type="range" min={0} max={100} value={soft} onChange={(e) => setSoft(Number(e.target.value))} />
          </label>
        )}
        <button type="button" className="save" onClick={() => void save()}>
          Save to my library
        </button>
      </aside>
      {photo && (
        <div id="fit" role="dialog" aria-label="Your face photo">
          <div className="fit-box">
            <h2>Your face photo</h2>
            <p>
              {photo.marks
                ? "We found your face! Check the dots are on your eyes and the middle of your mouth. Drag any that are off, then press Done."
                : "Click YOUR LEFT eye (the one on the left of the picture, like a mirror)."}
            </p>
            <div className="row">
              <button type="button" className="primary" disabled={!photo.marks} onClick={() => void photoDone()}>
                Done
              </button>
              <button type="button" onClick={() => setPhoto(null)}>
                Cancel
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
