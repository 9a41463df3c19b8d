// The stretch maker's dialogs: lining a face filter up with three dots, the face photo's three
// points, and taking the face photo with the webcam.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { detectFaceMarks, marksToUnits, SINGULAR, type Marks, type Pt } from "./stretch";
import { toast } from "../shell/toast";
import { canvasPoint } from "../shell/util";
import { openWebcam } from "../face_engine/live_camera";
import { mirrored } from "./face_photo";

const BLUE = "#1e88e5";
const RED = "#e53935";

/** A dialog in the `#fit` box: a title, its body, and a row of buttons ending with Cancel. */
function FitBox({ title, children, actions, onCancel }: { title: string; children: ReactNode; actions: ReactNode; onCancel(): void }) {
  return (
    <div id="fit" role="dialog" aria-label={title}>
      <div className="fit-box">
        <h2>{title}</h2>
        {children}
        <div className="row">
          {actions}
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
        </div>
      </div>
    </div>
  );
}

/** The first two dots as the left and right eye, swapped when the left one is to the right. */
function eyesInOrder(dots: Pt[]): [Pt, Pt] {
  const [a, b] = dots;
  return a[0] > b[0] ? [b, a] : [a, b];
}

/** A picture with draggable dots; a press moves the nearest dot to the pointer, or adds one while `adding`. */
function DotCanvas({
  picture,
  scale,
  dots,
  onDots,
  adding,
  checker,
  id,
}: {
  picture: HTMLCanvasElement;
  scale: number;
  dots: Pt[];
  onDots(dots: Pt[]): void;
  adding: boolean;
  checker: boolean;
  id: string;
}) {
  const ref = useRef<HTMLCanvasElement>(null);
  const drag = useRef<number | null>(null);
  const W = Math.max(1, Math.round(picture.width * scale)),
    H = Math.max(1, Math.round(picture.height * scale));
  useEffect(() => {
    const g = ref.current?.getContext("2d");
    if (!g) return;
    g.clearRect(0, 0, W, H);
    if (checker)
      for (let y = 0; y < H; y += 12)
        for (let x = 0; x < W; x += 12) {
          g.fillStyle = ((x + y) / 12) % 2 ? "#dddddd" : "#ffffff";
          g.fillRect(x, y, 12, 12);
        }
    g.drawImage(picture, 0, 0, W, H);
    const at = dots.map((p) => [p[0] * scale, p[1] * scale] as Pt);
    g.setLineDash([6, 5]);
    g.strokeStyle = "rgba(23,50,77,0.8)";
    g.lineWidth = 2;
    if (at.length > 1) {
      g.beginPath();
      g.moveTo(at[0][0], at[0][1]);
      for (const p of at.slice(1)) g.lineTo(p[0], p[1]);
      if (at.length === 3) g.closePath();
      g.stroke();
    }
    g.setLineDash([]);
    const labels = ["Left eye", "Right eye", "Mouth"];
    at.forEach(([x, y], i) => {
      g.fillStyle = i < 2 ? BLUE : RED;
      g.strokeStyle = "#fff";
      g.beginPath();
      g.arc(x, y, 8, 0, Math.PI * 2);
      g.fill();
      g.stroke();
      g.font = "bold 13px sans-serif";
      g.lineWidth = 3;
      g.strokeText(labels[i], x + 11, y - 9);
      g.fillText(labels[i], x + 11, y - 9);
      g.lineWidth = 2;
    });
  }, [picture, scale, dots, W, H, checker]);
  const point = (e: React.PointerEvent<HTMLCanvasElement>): Pt => {
    const p = canvasPoint(e.currentTarget, e);
    return [p.x / scale, p.y / scale];
  };
  return (
    <canvas
      id={id}
      ref={ref}
      width={W}
      height={H}
      style={{ touchAction: "none", display: "block", margin: "8px auto", cursor: "crosshair" }}
      onPointerDown={(e) => {
        const p = point(e);
        e.currentTarget.setPointerCapture?.(e.pointerId);
        if (adding) {
          drag.current = dots.length;
          return onDots([...dots, p]);
        }
        if (dots.length === 0) return;
        let best = 0;
        dots.forEach((d, i) => {
          if (Math.hypot(d[0] - p[0], d[1] - p[1]) < Math.hypot(dots[best][0] - p[0], dots[best][1] - p[1])) best = i;
        });
        drag.current = best;
        onDots(dots.map((d, i) => (i === best ? p : d)));
      }}
      onPointerMove={(e) => {
        if (drag.current === null) return;
        const p = point(e);
        const k = drag.current;
        onDots(dots.map((d, i) => (i === k ? p : d)));
      }}
      onPointerUp={() => (drag.current = null)}
    />
  );
}

/** Lining a face filter up: blue dots on its eyes, the red one on its mouth. */
export function FitDialog({ picture, marks, first, onDone, onCancel }: { picture: HTMLCanvasElement; marks: Marks; first: boolean; onDone(m: Marks): void; onCancel(): void }) {
  const [dots, setDots] = useState<Pt[]>([marks.eL, marks.eR, marks.M]);
  const [radii, setRadii] = useState<{ rE?: number; rM?: number }>({ rE: marks.rE, rM: marks.rM });
  const scale = Math.min(560 / picture.width, 360 / picture.height, 2);
  const find = () => {
    const g = picture.getContext("2d", { willReadFrequently: true })!;
    const found = detectFaceMarks(g.getImageData(0, 0, picture.width, picture.height).data, picture.width, picture.height);
    if (!found) return toast("No eye or mouth holes found in this picture. Drag the dots onto its eyes and mouth.", "err");
    setDots([found.marks.eL, found.marks.eR, found.marks.M]);
    setRadii({ rE: found.marks.rE, rM: found.marks.rM });
    toast(found.mouthFound ? "Found the eye and mouth holes." : "Found the eyes. Drag the red dot onto the mouth.", "ok");
  };
  const done = () => {
    const [eL, eR] = eyesInOrder(dots);
    const m: Marks = { eL, eR, M: dots[2] };
    if (radii.rE !== undefined) m.rE = radii.rE;
    if (radii.rM !== undefined) m.rM = radii.rM;
    if (!marksToUnits(m)) return toast(SINGULAR, "err");
    onDone(m);
  };
  return (
    <FitBox
      title="Line up your face filter"
      onCancel={onCancel}
      actions={
        <>
          <button type="button" className="primary" onClick={done}>
            Done
          </button>
          <button type="button" onClick={find}>
            Find eyes &amp; mouth for me
          </button>
        </>
      }
    >
      <p>
        {first
          ? "Drag the two blue dots onto your picture’s eyes and the red dot onto its mouth. The Studio then stretches the face filter so they land on the teacher’s own eyes and mouth."
          : "Drag a dot to move it. Blue dots are the eyes, the red dot is the mouth."}
      </p>
      <DotCanvas id="fitCanvas" picture={picture} scale={scale} dots={dots} onDots={setDots} adding={false} checker />
    </FitBox>
  );
}

export interface PhotoPoints {
  marks: { eL: Pt; eR: Pt; M: Pt };
  /** True when the found landmarks still hold (no dot moved more than 4 pixels). */
  dense: boolean;
}

/** The face photo's three points: found ones to check, or three clicks. */
export function PhotoDialog({ picture, found, onDone, onCancel }: { picture: HTMLCanvasElement; found: Pt[] | null; onDone(p: PhotoPoints): void; onCancel(): void }) {
  const [detected, setDetected] = useState<Pt[] | null>(found);
  const [dots, setDots] = useState<Pt[]>(found ?? []);
  const scale = Math.min(560 / picture.width, 340 / picture.height, 1.6);
  const prompt = detected
    ? "We found your face! Check the dots are on your eyes and the middle of your mouth. Drag any that are off, then press Done."
    : ["Click YOUR LEFT eye (the one on the left of the picture, like a mirror).", "Now click your RIGHT eye.", "Now click the CENTER of your mouth.", "Drag any dot to fine-tune, then press Done."][dots.length];
  const done = () => {
    const [eL, eR] = eyesInOrder(dots);
    // Eyes on one spot, or a mouth on their line, give no face frame: the photo would vanish once saved.
    if (!marksToUnits({ eL, eR, M: dots[2] })) return toast(SINGULAR, "err");
    const dense = !!detected && dots.every((d, i) => Math.hypot(d[0] - detected[i][0], d[1] - detected[i][1]) <= 4);
    onDone({ marks: { eL, eR, M: dots[2] }, dense });
  };
  return (
    <FitBox
      title="Your face photo"
      onCancel={onCancel}
      actions={
        <>
          <button type="button" className="primary" disabled={dots.length < 3} onClick={done}>
            Done
          </button>
          <button
            type="button"
            onClick={() => {
              setDetected(null);
              setDots([]);
            }}
          >
            Start over
          </button>
        </>
      }
    >
      <p className="prompt">{prompt}</p>
      <DotCanvas id="photoCanvas" picture={picture} scale={scale} dots={dots} onDots={setDots} adding={dots.length < 3} checker={false} />
    </FitBox>
  );
}

const stopTracks = (s: MediaStream) => {
  for (const t of s.getTracks()) t.stop();
};

/** "Take your face photo": the mirrored camera picture and one press to take it. */
export function CameraDialog({ onPhoto, onCancel }: { onPhoto(c: HTMLCanvasElement): void; onCancel(): void }) {
  const video = useRef<HTMLVideoElement>(null);
  const [ready, setReady] = useState(false);
  useEffect(() => {
    let stream: MediaStream | null = null;
    let opening = false;
    let gone = false;
    const start = async () => {
      if (gone || stream || opening || document.hidden) return;
      opening = true;
      let s: MediaStream;
      try {
        s = await openWebcam();
      } catch {
        if (gone) return;
        toast("Could not open the camera. You can upload a photo instead.", "err");
        return onCancel();
      } finally {
        opening = false;
      }
      // Cancelled, or the page hidden, while the camera was opening: it stops here.
      if (gone || document.hidden) return stopTracks(s);
      stream = s;
      const v = video.current;
      if (!v) return;
      v.srcObject = s;
      try {
        await v.play();
      } catch {
        // Stopped while starting to play (the page was hidden): nothing to say.
        if (gone || stream !== s) return;
        toast("Could not open the camera. You can upload a photo instead.", "err");
        return onCancel();
      }
      if (!gone && stream === s) setReady(true);
    };
    // The camera stops while the page is hidden and opens again when it shows.
    const visibility = () => {
      if (!document.hidden) return void start();
      if (stream) stopTracks(stream);
      stream = null;
      if (video.current) video.current.srcObject = null;
      setReady(false);
    };
    document.addEventListener("visibilitychange", visibility);
    void start();
    return () => {
      gone = true;
      document.removeEventListener("visibilitychange", visibility);
      if (stream) stopTracks(stream);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return (
    <FitBox
      title="Take your face photo"
      onCancel={onCancel}
      actions={
        <button
          type="button"
          className="primary"
          disabled={!ready}
          onClick={() => {
            const v = video.current;
            if (!v || !v.videoWidth) return;
            onPhoto(mirrored(v, v.videoWidth, v.videoHeight));
          }}
        >
          Take photo
        </button>
      }
    >
      <video ref={video} muted playsInline style={{ width: "100%", transform: "scaleX(-1)", background: "#000" }} />
      <p>Sit facing the camera in good light. Relax your face and close your mouth. Then press Take photo.</p>
    </FitBox>
  );
}
