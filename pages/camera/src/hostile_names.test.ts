// Names from files, settings, looks, packs and the service that every plain object answers through
// its prototype: each lookup of the page must treat them as names like any other.
import { describe, expect, it } from "vitest";
import { HOSTILE_NAMES } from "../../shared/fixtures/hostile_names";
import { checkedScript } from "../../shared/face/landmarker";
import { display_name, folder_rename, rank_of } from "./catalogue/catalogue";
import { check_dropped_files, picture_type } from "./catalogue/drops";
import { propAnimation } from "./pipeline/compose_math";
import { steadyColors } from "./pipeline/webcam";
import { faceZoomUpdate, measuredPicture, readFaceZoom, startPlacement } from "./scene/stage_math";
import { readMaskDy, rememberMaskDy } from "./panels/props";
import { groupState, needsAdding, readShelf } from "./packs/bundles";
import { packMessage } from "./packs/PacksViews";
import { FakeHost } from "./host_fake";

const NAMES = [...HOSTILE_NAMES];

describe("catalogue names", () => {
  it.each(NAMES)("a picture or folder named %s keeps its name and finds no keywords", (name) => {
    expect(display_name("food", name)).toBe(name);
    expect(folder_rename(name)).toBeUndefined();
    // Found by its own name, never through a keyword entry it does not have.
    expect(rank_of({ name, category: name }, name)).not.toBeNull();
    expect(rank_of({ name: "apple", category: name }, "constructor")).toBeNull();
    expect(rank_of({ name, category: "animals zoo" }, "alligators")).toBeNull();
  });
});

describe("moving pictures", () => {
  it.each(NAMES)("a picture %s-1.webp is a still picture, not a broken animation", (name) => {
    for (const src of [`/props/moving/${name}-1.webp`, `http://qvfile.localhost/Props/Pack/props/moving/${name}-1.webp`]) {
      expect(propAnimation(src, { catalogue: {}, animations: {} })).toBeNull();
      expect(propAnimation(src)).toBeNull();
    }
  });

  it.each(NAMES)("a pack's registered frames are found under their address, even one named %s", (name) => {
    const src = `/props/moving/${name}-1.webp`;
    const frames = [src, `/props/moving/${name}-2.webp`];
    const registered = JSON.parse(JSON.stringify({ [src]: { frames, fps: 6 } }));
    expect(propAnimation(src, { catalogue: {}, animations: registered })).toEqual({ frames, fps: 6 });
    expect(propAnimation(name, { catalogue: {}, animations: {} })).toBeNull();
  });

  it("a built-in moving picture still plays", () => {
    expect(propAnimation("/props/moving/beating%20heart-1.webp")?.frames).toHaveLength(8);
  });
});

describe("drop rules", () => {
  it.each([...NAMES, "x.constructor", "x.__proto__", "picture.toString", "x.valueOf", "x.hasOwnProperty"])(
    "a file %s without a type is no picture",
    (name) => {
      const file = { name: name.includes(".") ? name : `x.${name}`, size: 10 };
      expect(picture_type(file)).toBe("");
      expect(check_dropped_files([file]).rejected).toEqual([{ name: file.name, why: "type" }]);
    },
  );

  it("an extension of the table still names a picture", () => {
    expect(picture_type({ name: "constructor-1.WEBP" })).toBe("image/webp");
  });
});

describe("remembered sizes and offsets of pictures", () => {
  const worn = (src: string) => ({ id: "p", src, x: 0, y: 0, scale: 2, fit: 1, faceTrack: true });

  it.each(NAMES)("a picture addressed %s gets no size or offset it never had", (name) => {
    expect(Object.entries(faceZoomUpdate({}, [worn(name)])!)).toEqual([[name, 2]]);
    expect(Object.entries(rememberMaskDy({}, name, 0.5)!)).toEqual([[name, 0.5]]);
    expect(rememberMaskDy({}, name, 0)).toBeNull();
  });

  it.each(NAMES)("a stored size or offset under %s is read back as it was kept", (name) => {
    const zoom = readFaceZoom(`{"${name}":1.5}`);
    expect(Object.entries(zoom)).toEqual([[name, 1.5]]);
    expect(faceZoomUpdate(zoom, [{ ...worn(name), scale: 1.5 }])).toBeNull();
    expect(Object.entries(readMaskDy(`{"${name}":-0.25}`))).toEqual([[name, -0.25]]);
  });

  it.each(NAMES)("a new picture named %s is placed as a plain picture", (name) => {
    expect(measuredPicture("/props/moving/x-1.webp", name)).toBe("/props/moving/x-1.webp");
    expect(startPlacement([100, 100], null, name)).toEqual(startPlacement([100, 100], null, "apple"));
  });
});

describe("packs and bundles", () => {
  const bundle = (id: string) => ({ id, version: "1.0", title: id, pictures: 1, size: 10, preview: "" });

  it.each(NAMES)("a bundle %s is new until the shelf says it is installed", (id) => {
    const shelf = readShelf({ bundles: [bundle(id)], installed: {} });
    expect(needsAdding(shelf.bundles[0], shelf.installed)).toBe(true);
    expect(groupState({ main: shelf.bundles[0] }, shelf.installed)).toBe("add");
  });

  it.each(NAMES)("an installed bundle %s is added or out of date by its version", (id) => {
    const shelf = readShelf(JSON.parse(`{"bundles":[{"id":"${id}","version":"1.2","size":10}],"installed":{"${id}":"1.0"}}`));
    expect(Object.keys(shelf.installed)).toEqual([id]);
    expect(groupState({ main: shelf.bundles[0] }, shelf.installed)).toBe("update");
    expect(groupState({ main: shelf.bundles[0] }, { [id]: "1.2" })).toBe("added");
  });

  it.each(NAMES)("a pack of the type %s is told in its own words", (type) => {
    expect(packMessage({ dir: "d", name: "Zoo", type, count: 2, replaced: false })).toBe(`Added "Zoo": 2 ${type}. Find them under ${type}.`);
  });
});

describe("webcam holds by name", () => {
  it.each(NAMES)("a webcam named %s holds and applies its own colours", async (label) => {
    const values = new Map<string, string>();
    const settings = { get: (k: string) => values.get(k), set: (k: string, v: string) => void values.set(k, v) };
    const host = new FakeHost().on("webcam_steady", (a: Record<string, unknown>) => ({ line: "held", wb: a.wb ?? 4000, exposure: a.exposure ?? -5 }));
    await steadyColors(label, "apply", host, settings, () => {});
    // Nothing held yet: the program is not handed an inherited member as a held value.
    expect(host.calls[0].args).toMatchObject({ wb: null, exposure: null });
    await steadyColors(label, "lock", host, settings, () => {});
    expect(values.get("qvcam.steadyValues")).toBe(`{"${label}":{"wb":4000,"exposure":-5}}`);
    await steadyColors(label, "apply", host, settings, () => {});
    expect(host.calls[2].args).toMatchObject({ wb: 4000, exposure: -5 });
  });
});

describe("pinned script hashes", () => {
  it.each(NAMES)("a hash named %s is refused before anything is fetched", async (name) => {
    await expect(checkedScript("http://localhost:9/none.js", `${name}-abc`)).rejects.toThrow(/is not sha256, sha384 or sha512/);
  });
});
