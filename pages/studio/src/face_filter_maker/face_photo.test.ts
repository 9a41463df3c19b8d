import { describe, expect, it } from "vitest";
import type { FileStore } from "../library/library";
import { marksFromLandmarks, photoLandmarks, PHOTO_JSON, PHOTO_PATH, removePhoto } from "./face_photo";

describe("the face photo's landmarks", () => {
  const mesh = (leftEyeX: number) =>
    Array.from({ length: 478 }, (_, i) => ({ x: [263, 362].includes(i) ? leftEyeX : [33, 133].includes(i) ? 1 - leftEyeX : 0.5, y: [13, 14].includes(i) ? 0.7 : 0.4, z: 0.01 }));

  it("mirrors a normal photo so that the teacher's left eye is on the left", () => {
    const normal = photoLandmarks(mesh(0.6), 200, 100)!;
    expect(normal.mirrored).toBe(true);
    expect(marksFromLandmarks(normal.lm)).toEqual({ eL: [80, 40], eR: [120, 40], M: [100, 70] });
    const selfie = photoLandmarks(mesh(0.4), 200, 100)!;
    expect(selfie.mirrored).toBe(false);
    expect(marksFromLandmarks(selfie.lm).eL).toEqual([80, 40]);
    expect(selfie.lmz[0]).toBeCloseTo(2);
  });

  it("finds no face with fewer than 400 landmarks", () => {
    expect(photoLandmarks(mesh(0.6).slice(0, 399), 10, 10)).toBeNull();
    expect(photoLandmarks(null, 10, 10)).toBeNull();
  });
});

describe("deleting the face photo", () => {
  /** Files in memory; removing the paths in `stuck` does nothing, as a store's best-effort removal that failed. */
  const memory = (stuck: string[]) => {
    const files = new Map<string, Blob>([
      [PHOTO_PATH, new Blob(["jpeg"])],
      [PHOTO_JSON, new Blob(["{}"])],
    ]);
    const store = {
      remove: async (path: string) => void (stuck.includes(path) || files.delete(path)),
      exists: async (path: string) => files.has(path),
    } as unknown as FileStore;
    return { store, files };
  };

  it.each([
    ["both files go", [], true],
    ["the photo stays", [PHOTO_PATH], false],
    ["the description stays", [PHOTO_JSON], false],
  ])("%s", async (_, stuck, ok) => {
    const { store, files } = memory(stuck);
    const done = removePhoto(store);
    if (ok) await expect(done).resolves.toBeUndefined();
    else await expect(done).rejects.toThrow("it is still in the library");
    expect([...files.keys()]).toEqual(stuck);
  });
});
