// @vitest-environment jsdom
import { describe, expect, it } from "vitest";
import { previewOnce } from "./picture";

describe("a thumbnail whose picture fails", () => {
  it("tries its preview once, and stays empty when that fails too", () => {
    const img = document.createElement("img");
    img.src = "http://content.localhost/props/a.png";
    const failed = previewOnce("http://content.localhost/previews/a.webp");
    failed({ currentTarget: img });
    expect(img.src).toBe("http://content.localhost/previews/a.webp");
    img.src = "http://content.localhost/other.png"; // whatever it holds now is left alone
    failed({ currentTarget: img });
    expect(img.src).toBe("http://content.localhost/other.png");
  });
});
