import { describe, expect, it } from "vitest";
import { readProject } from "./mask_project";

const png = "data:image/png;base64,iVBORw0KGgo=";

describe("mask project files from outside", () => {
  it("takes pictures only as PNG, JPEG or WebP data addresses, naming the file it refuses", () => {
    const file = (image: unknown) => ({ type: "mask", mode: "stretch", pieces: [{ kind: "image", image }] });
    expect(readProject(file(png), "fox.mask.json").ok).toBe(true);
    for (const bad of ["data:image/svg+xml;base64,PHN2Zz4=", "https://example.com/x.png", "javascript:alert(1)", 5]) {
      expect(readProject(file(bad), "fox.mask.json")).toMatchObject({ ok: false, message: "Could not add “fox.mask.json”: a picture in it is not a PNG, JPEG or WebP picture" });
    }
    const swap = { type: "mask", pieces: [{ kind: "eye", behaviors: [{ trigger: "smile", effect: "swap", alt: { name: "x", image: "file:///etc/passwd" } }] }] };
    expect(readProject(swap, "a.json").ok).toBe(false);
    expect(readProject({ type: "other", pieces: [] }, "b.json")).toMatchObject({ ok: false, message: "Could not add “b.json”: this is not a face filter file" });
  });

  it("fills missing fields and keeps names as plain text", () => {
    const r = readProject({ type: "mask", name: "<img src=x onerror=alert(1)>", pieces: [{ kind: "eye", anchor: "nowhere", marks: { eL: [1, 2] } }, { kind: "image", image: png, warp: true }] }, "c.json");
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.project.name).toBe("<img src=x onerror=alert(1)>");
    expect(r.project.mode).toBe("stretch");
    expect(r.project.pieces[0]).toMatchObject({ anchor: "face", seed: 1, soft: 35, match: true, image: null });
  });

  it("takes only sizes above 0, within the size sliders, and a part's settings as texts, ticks and numbers within their slider", () => {
    const r = readProject(
      {
        type: "mask",
        pieces: [
          { kind: "eye", w: -0.5, h: -0.4, params: { style: "round", pupil: -3, iris: { x: 1 }, odd: [1] } },
          { kind: "mouth", w: 0, h: 0, params: { style: "smile", teeth: false } },
          { kind: "nose", w: 1e6, h: 0.3, params: { pupil: 9, size: 2 } },
        ],
      },
      "d.json",
    );
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.project.pieces.map((p) => [p.w, p.h, p.params])).toEqual([
      [1, 0, { style: "round", pupil: 0.15 }],
      [1, 0, { style: "smile", teeth: false }],
      [8, 0.3, { pupil: 0.95, size: 2 }],
    ]);
  });

  it("keeps soft edges, offsets and turns within their controls", () => {
    const marks = { eL: [100, 140], eR: [200, 140], M: [150, 250] };
    const piece = (over: Record<string, unknown>) => ({ kind: "image", image: png, warp: true, marks, ...over });
    const r = readProject(
      {
        type: "mask",
        pieces: [
          piece({ soft: 1e9, dx: 1e300, dy: -9, rot: 540 }),
          piece({ soft: -5, dx: -4.2, dy: 3, rot: -190 }),
          piece({ soft: 60, rot: 180, w: 1e-9, h: 1e9 }),
        ],
      },
      "e.json",
    );
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.project.pieces.map((p) => [p.soft, p.dx, p.dy, p.rot])).toEqual([
      [100, 6, -6, -180],
      [0, -4.2, 3, 170],
      [60, 0, 0, -180],
    ]);
    expect([r.project.pieces[2].w, r.project.pieces[2].h]).toEqual([0.05, 8]);
  });
});
