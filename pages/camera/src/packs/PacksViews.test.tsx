import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { AddPack, BundleShelf, SHELF_OPEN_KEY } from "./PacksViews";
import { ShelfModel } from "./shelf_model";
import type { PackAdded } from "../library/model";

afterEach(cleanup);
beforeEach(() => localStorage.setItem(SHELF_OPEN_KEY, "1"));

const bundle = (id: string, version = "1.0") => ({
  id,
  version,
  title: id,
  description: "",
  pictures: 10,
  size: 2_000_000,
  sha256: "",
  preview: "",
});

const added = (dir: string, count: number) => ({ dir, name: dir, type: "props", count, replaced: false });

function shelfHost(installed: Record<string, string>) {
  return new FakeHost().on("bundle_shelf", () => ({
    bundles: [bundle("spring"), bundle("spring-backgrounds")],
    installed: { ...installed },
    service: "http://service.localhost",
  }));
}

describe("adding a bundle group", () => {
  it("adds the main bundle and its backgrounds, totals their pictures and lists the shelf again", async () => {
    const installed: Record<string, string> = {};
    const host = shelfHost(installed).on("bundle_add", (a?: Record<string, unknown>) => {
      const id = String(a?.id);
      installed[id] = "1.0";
      return added(id, id === "spring" ? 1 : 2);
    });
    let refreshed = 0;
    render(<BundleShelf host={host} library={{ refresh: async () => void refreshed++ }} />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add to my Cam/ })));
    expect(host.argsOf("bundle_add")).toEqual([{ id: "spring" }, { id: "spring-backgrounds" }]);
    expect(refreshed).toBe(1);
    expect(screen.getByTestId("bundle-message").textContent).toBe("Added: 3 pictures. Props are in Props, backgrounds in Background → Behind you.");
    expect(screen.getByTestId("bundle-spring").textContent).toContain("On this computer");
  });

  it("after a member failed, shows the failure but still shows what the earlier member added", async () => {
    const installed: Record<string, string> = {};
    const host = shelfHost(installed).on("bundle_add", (a?: Record<string, unknown>) => {
      if (a?.id === "spring-backgrounds") throw "The download broke off. Try again.";
      installed.spring = "1.0";
      return added("spring", 4);
    });
    let refreshed = 0;
    render(<BundleShelf host={host} library={{ refresh: async () => void refreshed++ }} />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add to my Cam/ })));
    const message = screen.getByTestId("bundle-message");
    expect(message.textContent).toBe("The download broke off. Try again.");
    expect(message.className).toBe("error");
    // The main bundle is on this computer now: the library shows its pictures, the card offers the rest.
    expect(refreshed).toBe(1);
    expect(host.argsOf("bundle_shelf")).toHaveLength(2);
    expect(screen.getByRole("button", { name: /Update/ })).toBeTruthy();
  });

  // A member that moved a folder of hers out of its way says so, whether or not the rest was added.
  it.each([
    ["added", null, 'Added: 5 pictures. Props are in Props, backgrounds in Background → Behind you. Your own folder "spring" in Packs was moved to the Recycle Bin to make room for this pack.'],
    ["failed", "The download broke off. Try again.", 'The download broke off. Try again. Your own folder "spring" in Packs was moved to the Recycle Bin to make room for this pack.'],
  ])("words on her own folder moved by a member reach the message when the rest %s", async (_how, failure, text) => {
    const note = 'Your own folder "spring" in Packs was moved to the Recycle Bin to make room for this pack.';
    const host = shelfHost({}).on("bundle_add", (a?: Record<string, unknown>) => {
      if (a?.id === "spring") return { ...added("spring", 1), note };
      if (failure) throw failure;
      return added(String(a?.id), 4);
    });
    render(<BundleShelf host={host} library={{ refresh: async () => {} }} />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add to my Cam/ })));
    expect(screen.getByTestId("bundle-message").textContent).toBe(text);
  });

  it("a failure before anything was added leaves the library and the shelf as they were", async () => {
    const host = shelfHost({}).on("bundle_add", () => {
      throw "The bundle is no longer offered.";
    });
    let refreshed = 0;
    render(<BundleShelf host={host} library={{ refresh: async () => void refreshed++ }} />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add to my Cam/ })));
    expect(screen.getByTestId("bundle-message").textContent).toBe("The bundle is no longer offered.");
    expect(host.argsOf("bundle_add")).toHaveLength(1);
    expect(refreshed).toBe(0);
    expect(host.argsOf("bundle_shelf")).toHaveLength(1);
  });

  // The reload after an add shows its own failure in the shelf's error line; the card keeps the add's message.
  it.each([
    ["after a failed add, the shelf's list", "spring-backgrounds", "shelf", "The download broke off. Try again.", "error"],
    ["after a failed add, the library", "spring-backgrounds", "library", "The download broke off. Try again.", "error"],
    ["after a failed add, the library and the shelf's list", "spring-backgrounds", "both", "The download broke off. Try again.", "error"],
    ["after an add that worked, the library", null, "library", "Added: 4 pictures. Props are in Props, backgrounds in Background → Behind you.", "note"],
  ] as const)("%s failing to reload shows in the shelf's error line beside the add's message", async (_n, failing, reloadFails, first, kind) => {
    let lists = 0;
    const host = new FakeHost()
      .on("bundle_shelf", () => {
        if (lists++ > 0 && reloadFails !== "library") throw "The bundle list could not be reached. Check the internet connection.";
        return { bundles: [bundle("spring"), bundle("spring-backgrounds")], installed: {}, service: "http://service.localhost" };
      })
      .on("bundle_add", (a?: Record<string, unknown>) => {
        if (a?.id === failing) throw "The download broke off. Try again.";
        return added(String(a?.id), a?.id === "spring" ? 4 : 0);
      });
    const refresh = async () => {
      if (reloadFails !== "shelf") throw new Error("the pictures folder could not be read");
    };
    render(<BundleShelf host={host} library={{ refresh }} />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /Add to my Cam/ })));
    const message = screen.getByTestId("bundle-message");
    expect([message.textContent, message.className]).toEqual([first, kind]);
    const shown = {
      shelf: "The bundle list could not be reached. Check the internet connection. Try again",
      library: "the pictures folder could not be read Try again",
      both: "The bundle list could not be reached. Check the internet connection. the pictures folder could not be read Try again",
    }[reloadFails];
    expect(document.querySelector(".shelf-body > p.error")?.textContent).toBe(shown);
    expect(host.argsOf("bundle_shelf")).toHaveLength(2);
    // The card is still there to add again.
    expect((screen.getByRole("button", { name: /Add to my Cam/ }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe("an add while the teacher switches tools", () => {
  /** A shelf whose adds wait until the test lets the answer through. */
  function heldAdds() {
    const installed: Record<string, string> = {};
    const answers: (() => void)[] = [];
    const host = new FakeHost()
      .on("bundle_shelf", () => ({ bundles: [bundle("spring"), bundle("autumn")], installed: { ...installed }, service: "http://service.localhost" }))
      .on(
        "bundle_add",
        (a?: Record<string, unknown>) =>
          new Promise((resolve) =>
            answers.push(() => {
              installed[String(a?.id)] = "1.0";
              resolve(added(String(a?.id), 5));
            }),
          ),
      );
    return { host, answers };
  }

  const library = { refresh: async () => {} };
  /** The props panel with its shelf, or another tool. */
  const Tools = ({ host, tool }: { host: FakeHost; tool: "props" | "text" }) => (tool === "props" ? <BundleShelf host={host} library={library} /> : <p>Text tool</p>);
  const cardButtons = () => screen.getAllByRole("button").filter((b) => b.closest(".bundle-card")) as HTMLButtonElement[];

  it.each(["while another tool shows", "after coming back"])("the add goes on, keeps every card disabled, and its message shows when it ends %s", async (ends) => {
    const { host, answers } = heldAdds();
    const view = render(<Tools host={host} tool="props" />);
    await act(async () => {});
    await act(async () => fireEvent.click(screen.getAllByRole("button", { name: /Add to my Cam/ })[0]));
    view.rerender(<Tools host={host} tool="text" />);
    act(() => host.fire("bundle-progress", { done: 2, total: 5 }));
    if (ends === "while another tool shows") await act(async () => answers[0]());
    view.rerender(<Tools host={host} tool="props" />);
    await act(async () => {});
    if (ends === "after coming back") {
      expect(cardButtons().map((b) => [b.textContent, b.disabled])).toEqual([
        ["Adding… 40%", true],
        ["⬇ Add to my Cam", true],
      ]);
      // A second click on the card starts no second add of the bundle.
      await act(async () => fireEvent.click(cardButtons()[0]));
      await act(async () => answers[0]());
    }
    expect(host.argsOf("bundle_add")).toEqual([{ id: "spring" }]);
    expect(screen.getByTestId("bundle-message").textContent).toBe("Added: 5 pictures. Props are in Props, backgrounds in Background → Behind you.");
    expect(screen.getByTestId("bundle-spring").textContent).toContain("On this computer");
    expect(cardButtons().map((b) => b.disabled)).toEqual([false]);
  });

  it("the other panel's shelf has every card disabled while a group is added", async () => {
    const { host, answers } = heldAdds();
    render(
      <>
        <div data-testid="props-panel">
          <BundleShelf host={host} library={library} />
        </div>
        <div data-testid="background-panel">
          <BundleShelf host={host} library={library} />
        </div>
      </>,
    );
    await act(async () => {});
    const inPanel = (panel: string) => [...screen.getByTestId(panel).querySelectorAll(".bundle-card button")] as HTMLButtonElement[];
    await act(async () => fireEvent.click(inPanel("props-panel")[1]));
    expect(inPanel("background-panel").map((b) => [b.textContent, b.disabled])).toEqual([
      ["⬇ Add to my Cam", true],
      ["Adding… 0%", true],
    ]);
    await act(async () => fireEvent.click(inPanel("background-panel")[0]));
    await act(async () => answers[0]());
    expect(host.argsOf("bundle_add")).toEqual([{ id: "autumn" }]);
  });
});

describe("adding a pack while the teacher switches tools", () => {
  /** A library whose pack imports wait until the test answers them. */
  function heldImports() {
    const answers: ((a: PackAdded | Error) => void)[] = [];
    const library = {
      addPack: (_: Blob) => new Promise<PackAdded>((resolve, reject) => answers.push((a) => (a instanceof Error ? reject(a) : resolve(a)))),
    };
    return { library, answers };
  }
  const Tools = ({ host, library, tool }: { host: FakeHost; library: { addPack(f: Blob): Promise<PackAdded> }; tool: "props" | "banner" | "text" }) =>
    tool === "text" ? (
      <p>Text tool</p>
    ) : (
      <div data-testid={tool}>
        <AddPack host={host} library={library} />
      </div>
    );
  const packButton = (panel: string) => screen.getByTestId(panel).querySelector("button") as HTMLButtonElement;
  const choose = (panel: string) => {
    const input = screen.getByTestId(panel).querySelector("input[type=file]") as HTMLInputElement;
    fireEvent.change(input, { target: { files: [new File(["pack"], "sea.qvpack")] } });
  };

  it.each([
    ["an import that works", { dir: "Sea", name: "Sea", type: "props", count: 3, replaced: false }, 'Added "Sea": 3 props. Find them under Props.', "note"],
    ["an import that fails", new Error("This file is not a pack."), "This file is not a pack.", "error"],
  ] as const)("%s goes on while another tool shows: the other panel's button stays disabled and the message waits there", async (_n, answer, text, kind) => {
    const host = new FakeHost();
    const { library, answers } = heldImports();
    const view = render(<Tools host={host} library={library} tool="props" />);
    await act(async () => choose("props"));
    expect([packButton("props").textContent, packButton("props").disabled]).toEqual(["📦 Adding the pack…", true]);
    view.rerender(<Tools host={host} library={library} tool="text" />);
    view.rerender(<Tools host={host} library={library} tool="banner" />);
    expect([packButton("banner").textContent, packButton("banner").disabled]).toEqual(["📦 Adding the pack…", true]);
    // A pack chosen there meanwhile starts no second import.
    await act(async () => choose("banner"));
    expect(answers).toHaveLength(1);
    await act(async () => answers[0](answer as PackAdded | Error));
    expect([packButton("banner").textContent, packButton("banner").disabled]).toEqual(["📦 Add a pack", false]);
    const message = screen.getByTestId("pack-message");
    expect([message.textContent, message.className]).toEqual([text, kind]);
  });
});

describe("the shelf's list", () => {
  /** A host whose shelf answers wait until the test answers them, each with its own bundles. */
  function heldLists() {
    const answers: ((ids: string[]) => void)[] = [];
    const host = new FakeHost().on(
      "bundle_shelf",
      () => new Promise((resolve) => answers.push((ids) => resolve({ bundles: ids.map((id) => bundle(id)), installed: {}, service: "http://service.localhost" }))),
    );
    return { host, answers };
  }

  it("is loaded once: shown again by another tool it keeps the answer it has", async () => {
    const { host, answers } = heldLists();
    const library = { refresh: async () => {} };
    const view = render(<BundleShelf host={host} library={library} />);
    await act(async () => answers[0](["spring"]));
    view.rerender(<p>Text tool</p>);
    view.rerender(<BundleShelf host={host} library={library} />);
    await act(async () => {});
    expect(host.argsOf("bundle_shelf")).toHaveLength(1);
    expect(screen.getByTestId("bundle-spring")).toBeTruthy();
  });

  it("keeps the newest load's answer when an older one comes late", async () => {
    const { host, answers } = heldLists();
    const model = new ShelfModel(host);
    const older = model.load();
    const newer = model.load();
    answers[1](["spring", "autumn"]);
    await newer;
    answers[0](["spring"]);
    await older;
    expect(model.get().shelf?.bundles.map((b) => b.id)).toEqual(["spring", "autumn"]);
  });
});
