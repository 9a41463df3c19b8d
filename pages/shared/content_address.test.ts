import { describe, expect, it } from "vitest";
import { address_file_name, content_folder_key } from "./content_address";

describe("content addresses as names", () => {
  it.each([
    ["/props/official/animals%20farm/cow%20bell.png", "cow bell.png"],
    ["http://qvcontent.localhost:9/backgrounds/sea%20side.jpg?v=2#x", "sea side.jpg"],
    // Decoded once: a name that holds "%20" itself stays so.
    ["/props/official/a/100%2520off.png", "100%20off.png"],
    ["/props/official/a/bad%zz.png", "bad%zz.png"],
    ["/props/official/a/", ""],
  ])("%s ends in the file %j", (address, name) => expect(address_file_name(address)).toBe(name));

  it("names a catalogue folder with a space as the content service does", () => {
    expect(content_folder_key("/props/official/tools%20school/ruler.png?v=1")).toBe("props/official/tools school");
  });
});
