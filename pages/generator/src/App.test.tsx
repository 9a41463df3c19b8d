import { act, cleanup, fireEvent, render } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { App } from "./App";
import { MINE_KEY } from "./mine";

afterEach(cleanup);

function page(stored?: string) {
  localStorage.clear();
  if (stored !== undefined) localStorage.setItem(MINE_KEY, stored);
  let seed = 3;
  const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const view = render(<App random={random} storage={localStorage} />);
  const el = <T extends HTMLElement>(id: string) => view.container.querySelector<T>(`#${id}`)!;
  const status = () => [el("status").textContent, el("status").className];
  const pick = (cat: string) => el<HTMLSelectElement>(`pick-${cat}`);
  const name = (text: string) => {
    fireEvent.change(el("name"), { target: { value: text } });
    fireEvent.blur(el("name"));
  };
  return { view, el, status, pick, name };
}

describe("the generator page", () => {
  it("asks for a name first, with the focus in the name box", () => {
    const p = page();
    fireEvent.click(p.el("generate"));
    expect(p.status()).toEqual(["Type the student's name first.", "status err"]);
    expect(document.activeElement).toBe(p.el("name"));
    expect(p.el<HTMLTextAreaElement>("outEn").value).toBe("");
  });

  it("dims a skipped row, and refuses a report with every row skipped", () => {
    const p = page();
    p.name("Ava");
    for (const row of p.view.container.querySelectorAll<HTMLSelectElement>("select[id^=lvl-]")) {
      fireEvent.change(row, { target: { value: "skip" } });
    }
    expect(p.el("row-reading").className).toContain("skip");
    expect(p.pick("reading").disabled).toBe(true);
    expect([...p.pick("reading").options].map((o) => o.text)).toEqual(["(skipped)"]);
    fireEvent.click(p.el("generate"));
    expect(p.status()).toEqual(["Every category is skipped. Choose at least one level.", "status err"]);
  });

  it("fills the sentence choices with the committed name and pins a chosen sentence", () => {
    const p = page();
    expect(p.pick("effort").options[0].text).toBe("🎲 Random (50 to choose from)");
    expect(p.pick("effort").options[1].text).toContain("[Name]");
    p.name("Ava");
    expect(p.pick("effort").options[1].text).toContain("Ava");
    fireEvent.change(p.pick("effort"), { target: { value: "4" } });
    fireEvent.click(p.el("generate"));
    const chosen = p.pick("effort").options[5].text;
    expect(p.el<HTMLTextAreaElement>("outEn").value).toContain(chosen);
    // Another style forgets the pin.
    fireEvent.change(p.el("style"), { target: { value: "__mix" } });
    expect(p.pick("effort").value).toBe("");
    expect(p.pick("effort").options[0].text).toBe("🎲 Random (250 to choose from)");
  });

  it("keeps the sentences when the pronouns change, and sets every level from the bar", () => {
    const p = page();
    p.name("Ava");
    fireEvent.click(p.el("generate"));
    const he = p.el<HTMLTextAreaElement>("outEn").value;
    fireEvent.change(p.el("pron"), { target: { value: "she" } });
    const she = p.el<HTMLTextAreaElement>("outEn").value;
    expect(she.replace(/\b(her|herself)\b/g, "x")).toBe(he.replace(/\b(his|him|himself)\b/g, "x"));
    fireEvent.click(p.view.container.querySelector("[data-all=working]")!);
    expect(p.status()).toEqual(["All categories set to Working Hard.", "status"]);
    expect(p.el<HTMLSelectElement>("lvl-speaking").value).toBe("working");
    expect(p.el<HTMLTextAreaElement>("outEn").value).not.toBe(she);
    fireEvent.click(p.el("clear"));
    expect([p.el<HTMLTextAreaElement>("outEn").value, p.status()[0]]).toEqual(["", "Cleared."]);
    fireEvent.click(p.view.container.querySelector("[data-copy=outEn]")!);
    expect(p.status()).toEqual(["Generate a report first.", "status err"]);
  });

  it("saves own sentences to local storage and lists them as text", () => {
    const p = page("{broken");
    expect(p.el("mList").textContent).toBe("No sentences of your own yet.");
    fireEvent.change(p.el("mEn"), { target: { value: "Reads <i>a lot</i>." } });
    fireEvent.click(p.el("mAdd"));
    expect(p.status()).toEqual(["Include [Name] so the student's name goes in.", "status err"]);
    fireEvent.change(p.el("mCat"), { target: { value: "reading" } });
    fireEvent.change(p.el("mEn"), { target: { value: "[Name] reads <i>a lot</i>." } });
    fireEvent.click(p.el("mAdd"));
    expect(p.status()[0]).toBe("Saved. It is now in the pool for that category and level.");
    expect(p.el("mList").querySelector("i")).toBeNull();
    expect(p.el("mList").textContent).toContain("reading · fantastic[Name] reads <i>a lot</i>.");
    expect(JSON.parse(localStorage.getItem(MINE_KEY)!)).toEqual([
      { cat: "reading", lvl: "fantastic", en: "[Name] reads <i>a lot</i>.", cn: "" },
    ]);
    expect(p.el<HTMLInputElement>("mEn").value).toBe("");
  });

  it("imports nothing from a file that is not a sentence list", async () => {
    const p = page(JSON.stringify([{ cat: "reading", lvl: "great", en: "[Name] reads.", cn: "" }]));
    const input = p.el<HTMLInputElement>("mImport");
    const file = new File(["{}"], "notes.json", { type: "application/json" });
    await act(async () => {
      fireEvent.change(input, { target: { files: [file] } });
      await new Promise((r) => setTimeout(r, 0));
    });
    expect(p.status()).toEqual(["That file isn't a sentence list from this generator.", "status err"]);
    expect(p.view.container.querySelectorAll("#mList .mine")).toHaveLength(1);
  });
});

describe("own sentences and pinned choices", () => {
  const own = (en: string) => ({ cat: "effort", lvl: "great", en, cn: "" });

  it("keeps a pinned own sentence when an earlier one is deleted, and forgets the pin of a deleted one", () => {
    const p = page(JSON.stringify([own("[Name] tidies up."), own("[Name] helps a friend."), own("[Name] sings.")]));
    p.name("Ava");
    // Pools list the style's 50 sentences, then the own ones: index 51 is "helps a friend".
    fireEvent.change(p.pick("effort"), { target: { value: "51" } });
    fireEvent.click(p.el("generate"));
    expect(p.el<HTMLTextAreaElement>("outEn").value).toContain("Ava helps a friend.");
    const deletes = () => [...p.view.container.querySelectorAll<HTMLButtonElement>("#mList button")];
    fireEvent.click(deletes()[0]); // "tidies up"
    expect(p.pick("effort").value).toBe("50");
    expect(p.pick("effort").selectedOptions[0].text).toBe("Ava helps a friend.");
    fireEvent.click(p.el("generate"));
    expect(p.el<HTMLTextAreaElement>("outEn").value).toContain("Ava helps a friend.");
    fireEvent.click(deletes()[0]); // "helps a friend", the pinned one
    expect(p.pick("effort").value).toBe("");
    fireEvent.click(p.el("generate"));
    expect(p.el<HTMLTextAreaElement>("outEn").value).not.toContain("helps a friend");
  });

  it.each([
    ["a file", ["Files"], true],
    ["dragged text", ["text/plain"], false],
  ])("a drag of %s over the window is swallowed only when it carries a file", (_, types, swallowed) => {
    page();
    for (const type of ["dragover", "drop"]) {
      const e = new Event(type, { bubbles: true, cancelable: true });
      Object.defineProperty(e, "dataTransfer", { value: { types } });
      document.body.dispatchEvent(e);
      expect(e.defaultPrevented).toBe(swallowed);
    }
  });
});
