import { describe, expect, it } from "vitest";
import { HOSTILE_NAMES } from "./fixtures/hostile_names";
import { has_entry, own_entry, put_entry } from "./own";

describe("own entries", () => {
  const table: Record<string, number> = { png: 1, zero: 0 };

  it.each(HOSTILE_NAMES)("%s is no entry of a plain table", (name) => {
    expect(has_entry(table, name)).toBe(false);
    expect(own_entry(table, name)).toBeUndefined();
  });

  it("finds the table's own entries, falsy ones too, and nothing in no table", () => {
    expect(own_entry(table, "png")).toBe(1);
    expect(has_entry(table, "zero")).toBe(true);
    expect(own_entry(table, "zero")).toBe(0);
    expect(own_entry(undefined, "png")).toBeUndefined();
    expect(has_entry(null, "png")).toBe(false);
  });

  it("reads an entry a file really holds under such a name", () => {
    const read: Record<string, string> = JSON.parse('{"__proto__":"a","constructor":"b"}');
    expect(own_entry(read, "__proto__")).toBe("a");
    expect(own_entry(read, "constructor")).toBe("b");
  });

  it.each(HOSTILE_NAMES)("keeps %s as an entry, leaving the prototype alone", (name) => {
    const out: Record<string, { n: number }> = {};
    put_entry(out, name, { n: 1 });
    expect(Object.getPrototypeOf(out)).toBe(Object.prototype);
    expect(own_entry(out, name)).toEqual({ n: 1 });
    expect(JSON.stringify(out)).toBe(`{"${name}":{"n":1}}`);
  });
});
