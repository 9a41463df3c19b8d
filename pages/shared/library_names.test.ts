import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { clean_library_name, is_library_name_allowed } from "./library_names";

// The same cases the program's own tests check its rules against: a name cleaned here is one the
// program takes.
const CASES: { cleaned: { typed: string; cleaned: string }[]; allowed: { name: string; allowed: boolean }[] } = JSON.parse(
  readFileSync(resolve(__dirname, "../../library/tests/clean_names.json"), "utf8"),
);

describe("library names as the program cleans them", () => {
  it.each(CASES.cleaned.map((c) => [c.typed, c.cleaned]))("%j is cleaned to %j, which the program takes as it stands", (typed, cleaned) => {
    expect(clean_library_name(typed)).toBe(cleaned);
    expect(is_library_name_allowed(cleaned)).toBe(true);
    expect([...cleaned].length).toBeLessThanOrEqual(80);
    expect(clean_library_name(cleaned)).toBe(cleaned);
  });

  it.each(CASES.allowed.map((c) => [c.name, c.allowed]))("%j is taken as a name as it stands: %s", (name, allowed) => {
    expect(is_library_name_allowed(name)).toBe(allowed);
  });

  it("a name that leaves nothing takes the caller's fallback, or none", () => {
    expect(clean_library_name("   ", "picture")).toBe("picture");
    expect(clean_library_name(" ?* ", "")).toBe("");
    expect(clean_library_name("con", "")).toBe("con_");
  });

  it("a broken character reaches the program as U+FFFD and is kept", () => {
    expect(clean_library_name("a\ud800b")).toBe("a\ufffdb");
  });

  it("a separator keeps a name from being one component", () => {
    expect(is_library_name_allowed("a/b")).toBe(false);
    expect(is_library_name_allowed("a\\b")).toBe(false);
  });
});
