import { describe, expect, it } from "vitest";
import { data_address_blob, kept_picture_ending } from "./pictures";

const bytesOf = async (b: Blob) => [...new Uint8Array(await b.arrayBuffer())];
// The eight bytes every PNG file begins with.
const PNG_START = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];

describe("reading a data address without a request", () => {
  it.each<[string, string, string, number[]]>([
    ["base64, as a canvas writes it", "data:image/png;base64,iVBORw0KGgo=", "image/png", PNG_START],
    ["base64 with line breaks and escapes", "data:image/png;base64,iVBO%0ARw0K%0D%0AGgo%3D", "image/png", PNG_START],
    ["a parameter before base64", "data:image/jpeg;name=cat.jpg;BASE64,/9j/", "image/jpeg;name=cat.jpg", [0xff, 0xd8, 0xff]],
    ["percent-encoded bytes", "data:image/svg+xml,%3Csvg%3E%89", "image/svg+xml", [0x3c, 0x73, 0x76, 0x67, 0x3e, 0x89]],
    ["plain text in UTF-8, with no type", "data:,é", "text/plain;charset=us-ascii", [0xc3, 0xa9]],
  ])("%s", async (_name, address, type, bytes) => {
    const blob = data_address_blob(address)!;
    expect(blob.type).toBe(type);
    expect(await bytesOf(blob)).toEqual(bytes);
  });

  it.each([
    ["no data address", "https://example.com/cat.png"],
    ["no comma", "data:image/png;base64"],
    ["a damaged base64 body", "data:image/png;base64,iVBO*Rw0K"],
  ])("answers nothing for %s", (_name, address) => {
    expect(data_address_blob(address)).toBeNull();
  });
});

describe("the ending of a picture kept as it came", () => {
  it.each([
    ["image/png", "", ".png"],
    ["IMAGE/SVG+XML; charset=utf-8", "", ".svg"],
    ["", '<svg xmlns="http://www.w3.org/2000/svg"/>', ".svg"],
    // a type named like a member every object has is no type of picture
    ["constructor", "", null],
    ["__proto__", '<svg xmlns="http://www.w3.org/2000/svg"/>', ".svg"],
  ])("type %j with %j ends %j", async (type, text, ending) => {
    expect(await kept_picture_ending(new Blob([text], { type }))).toBe(ending);
  });
});

describe("a picture too big to decode or that cannot be drawn", () => {
  it("is refused with its reason, never encoded", async () => {
    const { NotAPicture, shrink_picture } = await import("./pictures");
    const { PictureFailure, tooBigPicture } = await import("../../../shared/picture");
    let encoded = 0;
    const imaging = {
      decode: async () => {
        throw new PictureFailure("too big", tooBigPicture(16000, 16000));
      },
      encode: async () => {
        encoded += 1;
        return null;
      },
    };
    const refused = await shrink_picture(new File(["x"], "poster.png", { type: "image/png" }), 1024, "image/png", imaging).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(NotAPicture);
    expect((refused as Error).message).toBe("“poster.png”: This picture is too big (16000 × 16000 pixels). Please use a picture under 50 megapixels.");
    expect(encoded).toBe(0);
  });
});

describe("a picture shrunk before it is stored", () => {
  // Stands in for the browser: every picture opens at `size` as bytes of `type`; encodes are listed.
  const imaging = (size: [number, number], type: string) => {
    const encoded: [number, number, string][] = [];
    return {
      encoded,
      imaging: {
        decode: async () => ({ width: size[0], height: size[1], source: {} as CanvasImageSource, type }),
        encode: async (_s: CanvasImageSource, w: number, h: number, as: string) => {
          encoded.push([w, h, as]);
          return new Blob(["drawn"], { type: as });
        },
      },
    };
  };
  it.each<[string, File, [number, number], string, [number, number, string][]]>([
    ["a small PNG is kept as it came", new File(["p"], "cat.png", { type: "image/png" }), [300, 300], "image/png", []],
    ["an SVG is stored as the PNG of its drawing, at its size", new File(["<svg/>"], "star sticker.svg", { type: "image/svg+xml" }), [227, 227], "image/svg+xml", [[227, 227, "image/png"]]],
    ["an SVG named as a PNG is drawn, not kept", new File(["<svg/>"], "star.png", { type: "image/png" }), [227, 227], "image/svg+xml", [[227, 227, "image/png"]]],
    ["a large picture is scaled down", new File(["p"], "wall.png", { type: "image/png" }), [4000, 3000], "image/png", [[1024, 768, "image/png"]]],
  ])("%s", async (_what, file, size, type, want) => {
    const { shrink_picture } = await import("./pictures");
    const { imaging: fake, encoded } = imaging(size, type);
    const got = await shrink_picture(file, 1024, "image/png", fake);
    expect(encoded).toEqual(want);
    expect(got === file).toBe(want.length === 0);
  });
});
