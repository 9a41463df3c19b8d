import { describe, expect, it } from "vitest";
import { is_library_address, kept_address, library_address, library_path_of, served_address } from "./library_address";

describe("library addresses", () => {
  it("keeps a library path without the run's port, every part encoded", () => {
    expect(library_address("Props/My face filters/Tiger & Co.png")).toBe("http://qvfile.localhost/Props/My%20face%20filters/Tiger%20%26%20Co.png");
  });

  // Addresses as they reach the readers: kept now, kept by earlier versions with their run's
  // port, and addresses that are not the library's.
  it.each<[string, string, string, string | null, boolean]>([
    // name, address, kept, library path, a library address
    ["kept without a port", "http://qvfile.localhost/Backgrounds/sky.jpg", "http://qvfile.localhost/Backgrounds/sky.jpg", "Backgrounds/sky.jpg", true],
    ["kept by an earlier run", "http://qvfile.localhost:41873/Backgrounds/sky.jpg", "http://qvfile.localhost/Backgrounds/sky.jpg", "Backgrounds/sky.jpg", true],
    ["with a query", "http://qvfile.localhost:9/Props/My%20face%20filters/fox.png?v=2", "http://qvfile.localhost/Props/My%20face%20filters/fox.png?v=2", "Props/My face filters/fox.png", true],
    ["a content picture", "/backgrounds/starter-pack/den-1.jpg", "/backgrounds/starter-pack/den-1.jpg", null, false],
    ["the content scheme", "http://qvcontent.localhost:41873/props/a.webp", "http://qvcontent.localhost:41873/props/a.webp", null, false],
    ["a name that only begins like the scheme", "http://qvfile.localhost.example.com/a.png", "http://qvfile.localhost.example.com/a.png", null, false],
    ["a data picture", "data:image/png;base64,AAAA", "data:image/png;base64,AAAA", null, false],
    ["a broken escape", "http://qvfile.localhost:9/Props/%E0%A4%A.png", "http://qvfile.localhost/Props/%E0%A4%A.png", null, true],
  ])("%s", (_name, address, kept, path, library) => {
    expect(kept_address(address)).toBe(kept);
    expect(library_path_of(address)).toBe(path);
    expect(is_library_address(address)).toBe(library);
  });

  it("loads a library picture from the file scheme beside the page, whatever port it was kept with", () => {
    const page = "http://localhost:52001";
    for (const address of ["http://qvfile.localhost/Backgrounds/sky.jpg", "http://qvfile.localhost:41873/Backgrounds/sky.jpg", "http://qvfile.localhost:52001/Backgrounds/sky.jpg"]) {
      expect(served_address(address, page)).toBe("http://qvfile.localhost:52001/Backgrounds/sky.jpg");
    }
    expect(served_address("http://qvcontent.localhost:41873/props/a.webp", page)).toBe("http://qvcontent.localhost:41873/props/a.webp");
    expect(served_address("/props/a.webp", page)).toBe("/props/a.webp");
  });
});
