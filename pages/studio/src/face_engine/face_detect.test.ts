import { describe, expect, it } from "vitest";
import { trackerChoice } from "./face_detect";

const PAGE = "https://studio.example";
const abs = (p: string) => `http://qvcontent.localhost${p}`;
const PIN = "sha384-oqVuAfXRKap7fdgcCY5uykM6+R9GqQ8K/uxy9rx7HNQlGYl1kPzQho1wx4JwY8wC";

describe("where the face tracker comes from", () => {
  it.each([
    ["the program's own content", true, { base: "https://cdn.example/mp", integrity: PIN }, { base: "http://qvcontent.localhost/mediapipe", integrity: null }],
    ["no setting", false, undefined, { base: "/mediapipe", integrity: null }],
    ["a folder of the page's own origin", false, { base: "/tracker/" }, { base: `${PAGE}/tracker`, integrity: null }],
    ["another origin with its pinned hash", false, { base: "https://cdn.example/mp/", integrity: PIN }, { base: "https://cdn.example/mp", integrity: PIN }],
    ["another origin without a hash", false, { base: "https://cdn.example/mp" }, { base: "/mediapipe", integrity: null }],
    ["another origin with a broken hash", false, { base: "https://cdn.example/mp", integrity: "sha384-not base64!" }, { base: "/mediapipe", integrity: null }],
    ["an unreadable address", false, { base: "http://[nope" }, { base: "/mediapipe", integrity: null }],
  ])("%s", (_, program, config, want) => expect(trackerChoice(abs, program, config, PAGE)).toEqual(want));
});
