import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { useSyncExternalStore } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { FakeHost } from "../host_fake";
import { connectHost } from "../host";
import { LibraryContext, builtInCatalogue } from "../library/context";
import { LibraryModel } from "../library/model";
import type { Imaging } from "../library/pictures";
import { PictureFailure, tooBigPicture } from "../../../shared/picture";
import { FrameController, type PipelineLike, type WebcamView } from "../frame/controller";
import { SidePanel, ToolRail } from "./SidePanel";
import { VC_RUNTIME_DOWNLOAD } from "./links";
import { SettingsStore } from "../settings";

function makeFrame(values: Record<string, string> = {}, pipeline: Partial<PipelineLike> = {}, backups: { makeBackup?: () => Promise<unknown>; loadBackup?: (backup: unknown) => Promise<void> } = {}) {
  const host = new FakeHost().usual().on("settings_restore", () => {
    throw "This is not a Brindlemoss Cam settings file.";
  });
  const store = new Map(Object.entries(values));
  const lines: string[] = [];
  const frame = new FrameController({
    host,
    log: (t) => lines.push(t),
    settings: {
      get: (k) => store.get(k),
      set: (k, v) => void store.set(k, v),
      flush: async () => {},
      looksFetch: async () => [],
      makeBackup: async () => "Backups/x.json",
      loadBackup: (b) => host.invoke("settings_restore", { backup: b }).then(() => {}),
      ...backups,
    },
    env: { background: false, windows10: false },
    webcam: {
      state: { stream: null, error: null, chosen: { deviceId: "d", label: "Desk cam", rule: "real" } } as WebcamView,
      start: async () => {},
      stop: () => {},
      subscribe: () => () => {},
      dispose: () => {},
    },
    makePipeline: () => ({ setStream() {}, refresh() {}, dispose() {}, ...pipeline }),
    graphicsName: () => null,
    timers: globalThis,
    now: () => 0,
  });
  return { frame, host, lines, store };
}

function Harness({ frame }: { frame: FrameController }) {
  const state = useSyncExternalStore(
    (fn) => frame.subscribe(fn),
    () => frame.state,
  );
  return (
    <>
      <SidePanel frame={frame} state={state} />
      <ToolRail frame={frame} state={state} />
    </>
  );
}

function show(values?: Record<string, string>) {
  const made = makeFrame(values);
  render(<Harness frame={made.frame} />);
  return made;
}

/** The panels over a library model of the test's own, whose pictures all decode as 10 x 10. */
const smallPictures: Imaging = { decode: async () => ({ width: 10, height: 10, source: {} as CanvasImageSource }), encode: async () => new Blob(["png"], { type: "image/png" }) };

function showWithLibrary(frame: FrameController, host: FakeHost, imaging: Imaging = smallPictures): LibraryModel {
  const library = new LibraryModel({
    host,
    settings: { get: (k) => frame.setting(k), set: (k, v) => frame.setSetting(k, v) },
    catalogue: builtInCatalogue,
    rules: frame.props.propRules,
    imaging,
  });
  render(
    <LibraryContext.Provider value={library}>
      <Harness frame={frame} />
    </LibraryContext.Provider>,
  );
  return library;
}

const open = (title: string) => fireEvent.click(screen.getByRole("button", { name: title }));
const slider = (name: string) => screen.getByRole("slider", { name }) as HTMLInputElement;

afterEach(cleanup);

describe("the rail and the panel frame", () => {
  it("names every tool and marks the current one; Draw turns the pen on, another tool off", () => {
    const { frame } = show();
    const rail = screen.getByRole("navigation", { name: "Tools" });
    expect([...rail.querySelectorAll("button")].map((b) => b.getAttribute("aria-label"))).toEqual([
      "Props",
      "Draw",
      "Banner",
      "Camera",
      "Background",
      "Green Screen",
      "Settings",
    ]);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Props");
    open("Draw");
    expect(frame.state.stageMode).toBe("draw");
    expect(screen.getByRole("button", { name: "Draw" }).getAttribute("aria-current")).toBe("true");
    open("Camera");
    expect(frame.state.stageMode).toBe("move");
  });

  it("Clear Props counts props and effects, and is disabled with none", () => {
    const { frame } = show();
    const clear = () => screen.getByRole("button", { name: "Clear Props" }) as HTMLButtonElement;
    expect(clear().disabled).toBe(true);
    expect(clear().title).toBe("No props on the picture");
    act(() =>
      frame.updateScene((s) => ({
        ...s,
        props: [1, 2].map((i) => ({ id: `p${i}`, src: "/a.png", x: 0, y: 0, scale: 1 })),
        effects: ["snow"],
      })),
    );
    expect(clear().textContent).toContain("Clear Props (3)");
    fireEvent.click(clear());
    expect(frame.state.scene.props).toEqual([]);
    expect(frame.state.scene.effects).toEqual([]);
  });
});

describe("the props tool", () => {
  it("opens an own folder, stamps a tile (a button) and stars it into the class set", async () => {
    const { frame, host, store } = makeFrame();
    host.on("library_list", { root: "R", props: [{ dir: "Animals", files: [{ name: "happy_cat.png", added: 1 }] }], backgrounds: [], packs: [] });
    frame.props.measure = async () => null;
    render(<Harness frame={frame} />);
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: /^Animals \d/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "happy_cat" })));
    expect(frame.state.scene.props).toMatchObject([{ src: "http://qvfile.localhost/Props/Animals/happy_cat.png", scale: 1 }]);
    expect(JSON.parse(store.get("qvcam.recentProps")!)).toEqual(["file:Props/Animals/happy_cat.png"]);
    fireEvent.click(screen.getAllByRole("button", { name: "Add to my class set: happy_cat" })[0]);
    expect(JSON.parse(store.get("qvcam.favoriteProps")!)).toEqual(["file:Props/Animals/happy_cat.png"]);
    // the class set, the recent list and the open folder each show the tile
    expect(screen.getAllByRole("button", { name: "happy_cat" })).toHaveLength(3);
  });

  it("a built-in tile shown only as its preview asks for its folder instead of stamping", async () => {
    const { frame, host } = makeFrame();
    host.on("library_list", { root: "R", props: [], backgrounds: [], packs: [] });
    host.on("content_get", (a: Record<string, unknown> | undefined) => `asked for ${a?.folder}`);
    host.on("content_folders", { folders: [{ key: "props/official/animals zoo", total: 12, here: 0, bytes_total: 480_000, bytes_here: 0 }] });
    connectHost(host);
    frame.props.measure = async () => null;
    render(<Harness frame={frame} />);
    await act(async () => {});
    fireEvent.change(screen.getByRole("searchbox", { name: "Search props" }), { target: { value: "alligator" } });
    const tile = await within(await screen.findByTestId("props-search")).findByRole("button", { name: "Alligator" });
    const img = tile.querySelector("img")!;
    expect(decodeURI(img.getAttribute("src")!)).toBe("/props/official/animals zoo/alligator.webp");
    fireEvent.error(img); // the full picture is not here: the preview stands in
    const preview = tile.querySelector("img")!;
    expect(decodeURI(preview.getAttribute("src")!)).toBe("/previews/props/official/animals zoo/alligator.webp");
    fireEvent.load(preview);
    await act(async () => fireEvent.click(tile));
    expect(frame.state.scene.props).toEqual([]);
    expect(host.argsOf("content_get")).toEqual([{ folder: "props/official/animals zoo" }]);
    expect(screen.getByTestId("props-getting").textContent).toBe("asked for props/official/animals zoo");
  });

  it("offers the theme suggestion, keeps the distortions' open state in the library and adds through a folder's add tile", async () => {
    const { frame, host, store } = makeFrame();
    let files = [{ name: "cat.png", added: 1 }];
    host.on("library_list", () => ({ root: "R", props: [{ dir: "Animals", files }], backgrounds: [], packs: [] }));
    Object.assign(host, {
      invokeRaw: async (c: string, _b: unknown, h?: Record<string, string>) => {
        files = [...files, { name: h!["x-name"], added: 2 }];
        return host.shaped(c, `${h!["x-folder"]}/${h!["x-name"]}`);
      },
    });
    const library = showWithLibrary(frame, host);
    await act(() => library.refresh());
    await act(async () => {});

    host.on("open_link", null);
    const suggest = screen.getByRole("button", { name: "Suggest a holiday or theme" });
    await act(async () => fireEvent.click(suggest));
    expect(host.argsOf("open_link")).toEqual([{ url: "https://brindlemoss.example/cam/feedback" }]);

    fireEvent.click(screen.getByRole("button", { name: /^Distortions/ }));
    expect(JSON.parse(store.get("qvcam.library.v1")!).open).toEqual(["x:distortions"]);
    expect(screen.getByText("Click to switch an effect on or off. You can mix them.")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: /^Animals \d/ }));
    expect(screen.queryByText("Click to switch an effect on or off. You can mix them.")).toBeNull();
    const add = screen.getByRole("button", { name: "Add my own pictures" });
    expect(add.title).toBe("Add your own pictures to this folder");
    await act(async () => {
      fireEvent.click(add);
      fireEvent.change(screen.getByLabelText("Choose pictures for this folder"), { target: { files: [new File(["x"], "dog.jfif")] } });
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByTestId("props-saved").textContent).toBe('Picture added. Saved in "Animals". You can move them to any folder later.');
    expect(screen.getByRole("button", { name: "dog" })).toBeTruthy();
    // only the last tile of the folder adds
    expect(screen.getAllByRole("button", { name: "Add my own pictures" })).toHaveLength(1);
  });

  it("an import goes on across a tool switch: its buttons stay disabled, and its note or failure shows on the way back", async () => {
    const { frame, host } = makeFrame();
    let files: { name: string; added: number }[] = [];
    let answer: () => void = () => {};
    let failure: string | null = null;
    host.on("library_list", () => ({ root: "R", props: [{ dir: "Animals", files }], backgrounds: [], packs: [] }));
    Object.assign(host, {
      invokeRaw: async (c: string, _b: unknown, h?: Record<string, string>) => {
        await new Promise<void>((r) => (answer = r));
        if (failure) throw failure;
        files = [...files, { name: h!["x-name"], added: 2 }];
        return host.shaped(c, `${h!["x-folder"]}/${h!["x-name"]}`);
      },
    });
    const library = showWithLibrary(frame, host);
    await act(() => library.refresh());
    const rail = (name: string) => act(async () => fireEvent.click(within(screen.getByRole("navigation", { name: "Tools" })).getByRole("button", { name })));
    const addButton = () => screen.getByRole("button", { name: "Add my own props" }) as HTMLButtonElement;
    const pick = (name: string) =>
      act(async () => {
        fireEvent.click(addButton());
        fireEvent.change(screen.getByLabelText("Choose your own props"), { target: { files: [new File(["x"], name, { type: "image/png" })] } });
      });
    await act(async () => fireEvent.change(screen.getByLabelText("Save new props into"), { target: { value: "u:Animals" } }));

    await pick("dog.png");
    await vi.waitFor(() => expect(addButton().disabled).toBe(true));
    await rail("Background");
    await rail("Props");
    expect(addButton().disabled).toBe(true);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /^Animals \d/ })));
    expect((screen.getByRole("button", { name: "Add my own pictures" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer());
    await vi.waitFor(() => expect(addButton().disabled).toBe(false));
    await rail("Background");
    await rail("Props");
    expect(screen.getByTestId("props-saved").textContent).toBe('Picture added. Saved in "Animals". You can move them to any folder later.');

    failure = "Your Brindlemoss Cam folder cannot be written to. Check the drive is connected, or free some space.";
    await pick("cat.png");
    await rail("Background");
    await act(async () => answer());
    await vi.waitFor(() => expect(library.imports.props.get().busy).toBe(false));
    await rail("Props");
    expect(screen.getByTestId("props-error").textContent).toBe(`Could not add “cat.png”: ${failure}`);
    expect(screen.queryByTestId("props-saved")).toBeNull();
  });

  it("an add that leaves pictures out says where the added one went, and counts it with each reason", async () => {
    const { frame, host } = makeFrame();
    let files: { name: string; added: number }[] = [];
    host.on("library_list", () => ({ root: "R", props: [{ dir: "Animals", files }], backgrounds: [], packs: [] }));
    Object.assign(host, {
      invokeRaw: async (c: string, _b: unknown, h?: Record<string, string>) => {
        files = [...files, { name: h!["x-name"], added: 2 }];
        return host.shaped(c, `${h!["x-folder"]}/${h!["x-name"]}`);
      },
    });
    const tooLong = tooBigPicture(20000, 4);
    const library = showWithLibrary(frame, host, {
      decode: async (f, longest) => {
        if ((f as File).name.startsWith("strip")) throw new PictureFailure("too big", tooLong);
        return smallPictures.decode(f, longest);
      },
      encode: smallPictures.encode,
    });
    await act(() => library.refresh());
    await act(async () => fireEvent.change(screen.getByLabelText("Save new props into"), { target: { value: "u:Animals" } }));
    const chosen = ["dog.png", "strip a.png", "strip b.png"].map((n) => new File(["x"], n, { type: "image/png" }));
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Add my own props" }));
      fireEvent.change(screen.getByLabelText("Choose your own props"), { target: { files: chosen } });
    });
    await vi.waitFor(() => expect(screen.getByTestId("props-error").textContent).toBe(`1 picture added. 2 left out. “strip a.png”: ${tooLong} “strip b.png”: ${tooLong}`));
    expect(screen.getByTestId("props-saved").textContent).toBe('Saved in "Animals". You can move them to any folder later.');
  });

  it("the folder chosen to save new props into follows its rename, and falls back to the landing folder once deleted", async () => {
    const { frame, host } = makeFrame();
    let dir = "Animals";
    host.on("library_list", () => ({ root: "R", props: dir ? [{ dir, files: [] }] : [], backgrounds: [], packs: [] }));
    host.on("library_rename", (a: { name: string }) => ((dir = a.name), `Props/${a.name}`));
    host.on("library_delete", () => ((dir = ""), null));
    render(<Harness frame={frame} />);
    await act(async () => {});
    const into = () => screen.getByLabelText("Save new props into") as HTMLSelectElement;
    await act(async () => fireEvent.change(into(), { target: { value: "u:Animals" } }));
    fireEvent.click(screen.getByRole("button", { name: "Rename Animals" }));
    const field = screen.getByRole("textbox", { name: "New name for Animals" });
    await act(async () => fireEvent.change(field, { target: { value: "Pets" } }));
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    await vi.waitFor(() => expect(into().value).toBe("u:Pets"));
    fireEvent.click(screen.getByRole("button", { name: "Rename Pets" }));
    fireEvent.click(screen.getByRole("button", { name: /Remove this folder/ }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Yes" })));
    await vi.waitFor(() => expect(into().value).toBe(""));
  });

  it("renames a built-in folder and switches its follow-head; moves a catalogue picture; a pack folder has neither", async () => {
    const { frame, host, store } = makeFrame();
    host.on("library_list", {
      root: "R",
      props: [{ dir: "Mine", files: [] }],
      backgrounds: [],
      packs: [{ dir: "hats-1", manifest: { name: "Party Hats", type: "props", items: [{ file: "cone.png" }] } }],
    });
    render(<Harness frame={frame} />);
    await act(async () => {});
    const view = () => JSON.parse(store.get("qvcam.library.v1") ?? "{}");

    expect(screen.queryByRole("button", { name: "Rename Party Hats" })).toBeNull();
    expect(screen.queryByRole("switch", { name: "Follow my head: Party Hats" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: /^Party Hats\s*PACK/ }));
    expect(screen.queryByRole("button", { name: "Move cone" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Add my own pictures" })).toBeNull();

    fireEvent.click(screen.getByRole("switch", { name: "Follow my head: Alphabet" }));
    expect(view().followHead).toEqual({ Alphabet: true });
    fireEvent.click(screen.getByRole("button", { name: "Rename Alphabet" }));
    const field = screen.getByRole("textbox", { name: "New name for Alphabet" });
    expect(screen.queryByRole("button", { name: /Remove this folder/ })).toBeNull(); // built in: never removed
    await act(async () => fireEvent.change(field, { target: { value: "1 Letters" } }));
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(view().names).toEqual({ Alphabet: "1 Letters" });

    fireEvent.click(screen.getByRole("button", { name: /^Letters \d/ }));
    const first = screen.getAllByRole("button", { name: /^Move / })[0];
    const name = first.getAttribute("aria-label")!.slice("Move ".length);
    fireEvent.click(first);
    const choice = screen.getByRole("combobox", { name: `Move "${name}" to` }) as HTMLSelectElement;
    expect([...choice.options].map((o) => o.textContent)).not.toContain("1 Letters");
    expect([...choice.options].map((o) => o.textContent)).not.toContain("Party Hats");
    await act(async () => fireEvent.change(choice, { target: { value: "u:Mine" } }));
    expect(Object.values(view().placed)).toEqual(["u:Mine"]);
  });

  it("folders named like an object's own members show, refresh, close with the tool and can be made", async () => {
    const { frame, host, lines } = makeFrame();
    const names = ["toString", "constructor", "valueOf", "hasOwnProperty", "__proto__"];
    const dirs = names.slice(1);
    host.on("library_list", () => ({ root: "R", props: dirs.map((dir) => ({ dir, files: [{ name: "a.png", added: 1 }] })), backgrounds: [], packs: [] }));
    host.on("library_mkdir", (a: Record<string, unknown> | undefined) => {
      dirs.push(String(a?.folder).slice("Props/".length));
      return a?.folder;
    });
    render(<Harness frame={frame} />);
    await act(async () => {});
    const shown = () => names.map((d) => screen.queryAllByRole("button", { name: new RegExp(`^${d} \\d`) }).length);
    expect(shown()).toEqual([0, 1, 1, 1, 1]);
    open("Draw"); // the props tool closes every folder as it goes
    open("Props");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: /New folder/ })));
    const field = screen.getByRole("textbox", { name: "New folder" });
    fireEvent.change(field, { target: { value: "toString" } });
    await act(async () => fireEvent.keyDown(field, { key: "Enter" }));
    expect(host.argsOf("library_mkdir")).toEqual([{ folder: "Props/toString" }]);
    expect(screen.queryByTestId("props-error")).toBeNull();
    expect(shown()).toEqual([1, 1, 1, 1, 1]);
    expect(lines.filter((l) => l.startsWith("library:"))).toEqual([]);
  });

  it("the chomping dentures and the walking mummy fill their tiles; other pictures fit inside theirs", async () => {
    const { frame, host } = makeFrame();
    host.on("library_list", { root: "R", props: [], backgrounds: [], packs: [] });
    render(<Harness frame={frame} />);
    await act(async () => {});
    const picture = async (query: string, name: string) => {
      fireEvent.change(screen.getByRole("searchbox", { name: "Search props" }), { target: { value: query } });
      const found = await screen.findByTestId("props-search");
      return (await within(found).findByRole("button", { name })).querySelector("img")!;
    };
    expect((await picture("chomping", "Chomping dentures")).classList.contains("fill")).toBe(true);
    expect((await picture("walking mummy", "Walking mummy")).classList.contains("fill")).toBe(true);
    expect((await picture("bouncing ball", "Bouncing ball")).classList.contains("fill")).toBe(false);
  });

  it("searches once the typing pauses, counts every hit, puts the tiles in a screenful at a time and empties at once", async () => {
    // the end of a long list comes into view when the test says so
    const watched: ((seen: { isIntersecting: boolean }[]) => void)[] = [];
    const real = globalThis.IntersectionObserver;
    globalThis.IntersectionObserver = class {
      constructor(seen: (e: { isIntersecting: boolean }[]) => void) {
        watched.push(seen);
      }
      observe() {}
      disconnect() {}
    } as unknown as typeof IntersectionObserver;
    try {
      const { frame, host } = makeFrame();
      host.on("library_list", { root: "R", props: [], backgrounds: [], packs: [] });
      render(<Harness frame={frame} />);
      await act(async () => {});
      const field = screen.getByRole("searchbox", { name: "Search props" });
      const tiles = () => screen.getByTestId("props-search").querySelectorAll(".tile-cell").length;
      fireEvent.change(field, { target: { value: "g" } });
      fireEvent.change(field, { target: { value: "ga" } });
      fireEvent.change(field, { target: { value: "gator" } });
      // the keys came faster than the pause: the folders still show, no search ran yet
      expect(screen.queryByTestId("props-search")).toBeNull();
      const found = await screen.findByTestId("props-search");
      expect(within(found).getByRole("button", { name: "Alligator" })).toBeTruthy();

      fireEvent.change(field, { target: { value: "a" } });
      await screen.findByText(/^\d+ props$/);
      const total = Number(/^(\d+)/.exec(within(screen.getByTestId("props-search")).getByRole("heading").textContent!)![1]);
      expect(total).toBeGreaterThan(100);
      expect(tiles()).toBe(48);
      act(() => watched.at(-1)!([{ isIntersecting: true }]));
      expect(tiles()).toBe(96);

      fireEvent.keyDown(field, { key: "Escape" });
      expect(screen.queryByTestId("props-search")).toBeNull();
      expect(screen.getByRole("group", { name: "Prop folders" })).toBeTruthy();
    } finally {
      globalThis.IntersectionObserver = real;
    }
  });
});

describe("the green screen tool", () => {
  it("is dimmed and disabled while off; min never passes max", () => {
    const { frame } = show();
    open("Green Screen");
    act(() => frame.updateScene((s) => ({ ...s, remove: "off" })));
    expect(slider("Edge smooth").disabled).toBe(true);
    fireEvent.click(screen.getByRole("switch", { name: "Use my green screen" }));
    expect(frame.state.scene.remove).toBe("green");
    fireEvent.click(screen.getByRole("button", { name: "HSL" }));
    expect(screen.getByRole("button", { name: "HSL" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.change(slider("Saturation max"), { target: { value: "60" } });
    fireEvent.change(slider("Saturation min"), { target: { value: "90" } });
    expect(frame.state.scene).toMatchObject({ hslSatMin: 60, hslSatMax: 60 });
  });
});

describe("the background tool", () => {
  it("shows the real room while removal is off and keeps the position section shut with blur", () => {
    const { frame } = show();
    open("Background");
    fireEvent.click(screen.getByRole("button", { name: "Off" }));
    expect(screen.getByTestId("behind-you").textContent).toContain("Your real room");
    fireEvent.click(screen.getByTestId("behind-you"));
    const list = screen.getByRole("group", { name: "Backgrounds" });
    expect([...list.querySelectorAll("[aria-pressed=true]")]).toHaveLength(0);
    const summary = screen.getByText("Adjust the picture's position").closest("summary")!;
    fireEvent.click(summary);
    expect(screen.queryByRole("slider", { name: "Zoom" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Classroom" }));
    expect(frame.state.scene.remove).toBe("auto");
    expect(frame.state.scene.backdrop).toEqual({ kind: "picture", src: "/backgrounds/starter-pack/classroom-2.jpg" });
  });

  it("lists the teacher's own backgrounds last and moves one to the Recycle Bin", async () => {
    const { host, frame } = makeFrame();
    const names = ["My garden.jpg", "50%zz.png"];
    host.on("library_list", () => ({ root: "C:\\Users\\t\\Documents\\Brindlemoss Cam", props: [], backgrounds: names.map((name) => ({ name, added: 1 })), packs: [] }));
    host.on("library_delete", (a: Record<string, unknown> | undefined) => (names.splice(names.indexOf(String(a!.path).slice(12)), 1), null));
    render(<Harness frame={frame} />);
    open("Background");
    fireEvent.click(screen.getByTestId("behind-you"));
    await act(async () => {});
    const groups = [...screen.getByRole("group", { name: "Backgrounds" }).querySelectorAll("h4")].map((h) => h.textContent);
    expect(groups.at(-1)).toBe("Your pictures");
    fireEvent.click(screen.getByRole("button", { name: "My garden" }));
    expect(frame.state.scene.backdrop).toEqual({ kind: "picture", src: "http://qvfile.localhost/Backgrounds/My%20garden.jpg" });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Delete My garden" })));
    expect(host.argsOf("library_delete")).toEqual([{ path: "Backgrounds/My garden.jpg" }]);
    expect(screen.queryByRole("button", { name: "Delete My garden" })).toBeNull();
    expect(screen.getByRole("button", { name: "Delete 50%zz" })).toBeTruthy();
  });

  it("Open on PC opens the backgrounds folder through the library, which logs a failure", async () => {
    const { host, frame } = makeFrame();
    host.on("library_list", { root: "C:\\Lib", props: [], backgrounds: [], packs: [] });
    host.on("library_open", () => {
      throw "no explorer";
    });
    render(<Harness frame={frame} />);
    open("Background");
    fireEvent.click(screen.getByTestId("behind-you"));
    await act(async () => {});
    const button = screen.getByRole("button", { name: "Open on PC" });
    expect(button.getAttribute("title")).toBe("C:\\Lib\\Backgrounds");
    await act(async () => fireEvent.click(button));
    expect(host.argsOf("library_open")).toEqual([{ path: "Backgrounds" }]);
    expect(host.argsOf("log_event")).toContainEqual({ text: "could not open the Brindlemoss Cam folder: no explorer" });
  });

  it("a pack's group carries the PACK badge and a remove button that asks first", async () => {
    const { host, frame } = makeFrame();
    let packs = [{ dir: "space-1", manifest: { name: "Space", type: "backgrounds", items: [{ file: "moon.jpg", name: "Moon" }] } }];
    host.on("library_list", () => ({ root: "R", props: [], backgrounds: [], packs }));
    host.on("library_delete", () => ((packs = []), null));
    render(<Harness frame={frame} />);
    open("Background");
    fireEvent.click(screen.getByTestId("behind-you"));
    await act(async () => {});
    const header = screen.getByText("PACK").closest("h4")!;
    expect(header.textContent).toContain("Space");
    expect(screen.getAllByText("PACK")).toHaveLength(1); // the starter pictures are no pack
    const remove = screen.getByRole("button", { name: "Remove pack Space" });
    expect(remove.title).toBe("Remove this pack");
    fireEvent.click(remove);
    fireEvent.click(screen.getByRole("button", { name: "No" }));
    expect(screen.queryByText("Remove this pack?")).toBeNull();
    fireEvent.click(remove);
    expect(screen.getByText("Remove this pack?")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Yes" })));
    expect(host.argsOf("library_delete")).toEqual([{ path: "Packs/space-1" }]);
    expect(screen.queryByText("PACK")).toBeNull();
  });

  it("Edge fit names both of its ends, whichever way it is set", () => {
    show();
    open("Background");
    for (const value of ["-4", "0", "6"]) {
      fireEvent.change(slider("Edge fit"), { target: { value } });
      const note = slider("Edge fit").parentElement!.querySelector(".note")!;
      for (const text of ["Tighter: less room around you", "Looser: keeps ears, shoulders"]) expect(note.textContent, `at ${value}`).toContain(text);
    }
  });

  it("Reset edges is disabled right after a reset and enabled after an edge slider moves", () => {
    show();
    open("Background");
    const reset = () => screen.getByRole("button", { name: "Reset edges" }) as HTMLButtonElement;
    expect(reset().disabled).toBe(true);
    fireEvent.change(slider("Hair detail"), { target: { value: "20" } });
    expect(reset().disabled).toBe(false);
    fireEvent.click(reset());
    expect(reset().disabled).toBe(true);
  });
});

describe("the draw tool", () => {
  it("Undo is disabled with nothing to take back; Clear all then Undo brings the drawing back", () => {
    const { frame } = show();
    open("Draw");
    const undo = () => screen.getByRole("button", { name: "Undo" }) as HTMLButtonElement;
    expect(undo().disabled).toBe(true);
    act(() => frame.updateScene((s) => ({ ...s, paths: [{ points: [{ x: 0, y: 0 }, { x: 9, y: 9 }], color: "#ef4444", width: 6 }] })));
    expect(undo().disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Clear all" }));
    expect(frame.state.scene.paths).toEqual([]);
    fireEvent.click(undo());
    expect(frame.state.scene.paths).toHaveLength(1);
    fireEvent.click(screen.getByRole("button", { name: "Stamps" }));
    expect(slider("Stamp size")).toBeTruthy();
  });
});

describe("the banner tool", () => {
  it("a third banner line is dropped; typed countdown fields are held within their ranges", () => {
    const { frame } = show();
    open("Banner");
    fireEvent.change(screen.getByRole("textbox", { name: "Banner text" }), { target: { value: "a\nb\nc" } });
    expect(frame.state.scene.banner.text).toBe("a\nb");
    fireEvent.click(screen.getByRole("button", { name: "Countdown" }));
    fireEvent.change(screen.getByRole("spinbutton", { name: "Countdown minutes" }), { target: { value: "900" } });
    fireEvent.change(screen.getByRole("spinbutton", { name: "Countdown seconds" }), { target: { value: "-4" } });
    expect(frame.state.scene.clock.countdownSec).toBe(599 * 60);
    fireEvent.change(screen.getByRole("spinbutton", { name: "Countdown seconds" }), { target: { value: "75" } });
    expect(frame.state.scene.clock.countdownSec).toBe(599 * 60 + 59);
    expect(screen.getByRole("button", { name: "Put on the picture" }).hasAttribute("disabled")).toBe(true);
  });

  it("a countdown that reached 0:00.00 shows Start with its fields unlocked, and one press starts it again", () => {
    vi.useFakeTimers({ toFake: ["Date", "setInterval", "clearInterval", "setTimeout", "clearTimeout"] });
    try {
      const { frame } = show();
      open("Banner");
      fireEvent.click(screen.getByRole("button", { name: "Countdown" }));
      fireEvent.change(screen.getByRole("spinbutton", { name: "Countdown minutes" }), { target: { value: "0" } });
      fireEvent.change(screen.getByRole("spinbutton", { name: "Countdown seconds" }), { target: { value: "2" } });
      const clock = () => within(screen.getByRole("region", { name: "Clock and timers" }));
      const seconds = () => clock().getByRole("spinbutton", { name: "Countdown seconds" }) as HTMLInputElement;
      fireEvent.click(clock().getByRole("button", { name: "Start" }));
      expect(seconds().disabled).toBe(true);
      act(() => void vi.advanceTimersByTime(1000));
      expect(clock().getByRole("button", { name: "Pause" })).toBeTruthy();
      act(() => void vi.advanceTimersByTime(1500));
      expect(screen.getByTestId("clock-reading").textContent).toBe("0:00.00");
      expect(seconds().disabled).toBe(false);
      fireEvent.click(clock().getByRole("button", { name: "Start" }));
      expect(clock().getByRole("button", { name: "Pause" })).toBeTruthy();
      expect(frame.state.scene.clock).toMatchObject({ elapsedMs: 0, runningSince: Date.now() });
      act(() => void vi.advanceTimersByTime(500));
      expect(screen.getByTestId("clock-reading").textContent).toBe("0:01.50");
    } finally {
      vi.useRealTimers();
    }
  });

  it("a pack banner switches the banner on with its style, held to the banner's own limits", async () => {
    const { host, frame } = makeFrame();
    const items = [
      { text: "Well done!", name: "Praise", textColor: "#111111", bgColor: "#fde047", fontSize: 40, position: "top", mode: "scroll" },
      // a broken pack: a size that would cover the class picture, a colour that is no text, a mode that does not exist
      { text: "Huge", fontSize: 4000, bgColor: 7, mode: "spin" },
      { text: "Tiny", fontSize: -3, textColor: "", position: "middle" },
    ];
    host.on("library_list", () => ({ root: "R", props: [], backgrounds: [], packs: [{ dir: "words-1", manifest: { name: "Class words", type: "banners", items } }] }));
    render(<Harness frame={frame} />);
    open("Banner");
    await act(async () => {});
    fireEvent.click(screen.getByRole("button", { name: "Praise" }));
    expect(frame.state.scene.banner).toMatchObject({ enabled: true, text: "Well done!", textColor: "#111111", bgColor: "#fde047", fontSize: 40, position: "top", mode: "scroll" });
    fireEvent.click(screen.getByRole("button", { name: "Huge" }));
    expect(frame.state.scene.banner).toMatchObject({ text: "Huge", fontSize: 120, bgColor: "#fde047", mode: "scroll" });
    fireEvent.click(screen.getByRole("button", { name: "Tiny" }));
    expect(frame.state.scene.banner).toMatchObject({ text: "Tiny", fontSize: 8, textColor: "#111111", position: "top" });
  });
});

describe("the camera tool", () => {
  it("keeps zoom off while a crop box is set, even after cropping ends", () => {
    const { frame } = show();
    open("Camera");
    expect(slider("Zoom").disabled).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "Crop: draw a box" }));
    expect(frame.state.stageMode).toBe("crop");
    fireEvent.click(screen.getByRole("button", { name: "Done" }));
    expect(frame.state.stageMode).toBe("move");
    expect(frame.state.scene.cropBox).not.toBeNull();
    expect(slider("Zoom").disabled).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Reset crop" }));
    expect(frame.state.scene.cropBox).toBeNull();
    expect(slider("Zoom").disabled).toBe(false);
  });
});

describe("the settings tool", () => {
  it("Keep 30 off stores, logs and asks the webcam", async () => {
    const { host, lines, store } = show();
    host.on("webcam_keep30", "Desk cam: Low Light Compensation turned off (it was on)");
    open("Settings");
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Keep 30 pictures a second" })));
    expect(store.get("qvcam.keep30")).toBe("false");
    expect(lines).toContain('the teacher turned "Keep 30 pictures a second" off');
    expect(host.argsOf("webcam_keep30")).toEqual([{ label: "Desk cam", keep: false }]);
    expect(lines).toContain("webcam: Desk cam: Low Light Compensation turned off (it was on)");
  });

  it("stores and logs each picture quality and cut-out engine chosen", () => {
    const { lines, store } = show();
    open("Settings");
    const choose = (group: string, option: string) =>
      fireEvent.click(within(screen.getByRole("group", { name: group })).getByRole("button", { name: option }));
    choose("Picture quality", "Best");
    choose("Cut-out engine", "Processor");
    choose("Cut-out engine", "OpenVINO graphics");
    expect(store.get("qvcam.quality")).toBe("best");
    expect(store.get("qvcam.cutEngine")).toBe("ovgpu");
    expect(lines.filter((l) => / set to /.test(l))).toEqual([
      "picture quality set to best",
      "cut-out engine set to cpu",
      "cut-out engine set to ovgpu",
    ]);
  });

  it("a webcam that cannot hold its colours turns Steady colors back off with its note", async () => {
    const { host, store } = show();
    host.on("webcam_steady", { line: "no such controls", wb: null, exposure: null });
    open("Settings");
    await act(async () => fireEvent.click(screen.getByRole("switch", { name: "Steady colors" })));
    expect(screen.getByRole("switch", { name: "Steady colors" }).getAttribute("aria-checked")).toBe("false");
    expect(store.get("qvcam.steady")).toBe("false");
    expect(screen.getByText("This webcam does not let programs hold its colors, so Steady colors stays off.")).toBeTruthy();
  });

  it("shows the program's text for a JSON file that is no backup, and the fixed text for one that is not JSON", async () => {
    const { host } = show();
    open("Settings");
    const input = screen.getByTestId("load-settings") as HTMLInputElement;
    const choose = async (text: string) => {
      const file = new File([text], "x.json", { type: "application/json" });
      await act(async () => {
        fireEvent.change(input, { target: { files: [file] } });
        await new Promise((r) => setTimeout(r, 20));
      });
      return screen.getByTestId("backup-line").textContent;
    };
    expect(await choose("not json at all")).toBe("That file is not a Brindlemoss Cam settings file.");
    expect(host.argsOf("settings_restore")).toEqual([]);
    expect(await choose('{"hello": 1}')).toBe("This is not a Brindlemoss Cam settings file.");
  });

  it.each([
    ["saved settings and a backup", null, null, "Saved. The file is in the Backups folder inside your Brindlemoss Cam folder (it is open now). Keep a copy with your backup."],
    // The backup would lack the teacher's latest changes: it is not made, and the failure says so.
    ["settings that could not be saved first", "The settings folder is read-only.", null, "Sorry, the file could not be saved. Please tell us (Report a problem)."],
    ["a backup that could not be written", null, "Access is denied.", "Sorry, the file could not be saved. Please tell us (Report a problem)."],
  ])("Save my settings with %s shows its line", async (_, saveFails, backupFails, line) => {
    const host = new FakeHost()
      .on("settings_load", { values: {}, moved: true })
      .on("settings_save", () => {
        if (saveFails) throw saveFails;
        return null;
      })
      .on("settings_backup", () => {
        if (backupFails) throw backupFails;
        return "C:\\Users\\teacher\\Documents\\Brindlemoss Cam\\Backups\\settings.json";
      });
    const settings = new SettingsStore(host, { values: () => ({}), looks: async () => [] }, { setTimeout: () => 0, clearTimeout: () => {} }, () => {});
    await settings.start();
    settings.set("qvcam.quality", "best");
    const { frame } = makeFrame({}, {}, { makeBackup: () => settings.makeBackup() });
    render(<Harness frame={frame} />);
    open("Settings");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Save my settings" })));
    expect(screen.getByTestId("backup-line").textContent).toBe(line);
    expect(host.argsOf("settings_backup").length).toBe(saveFails ? 0 : 1);
    expect((screen.getByRole("button", { name: "Save my settings" }) as HTMLButtonElement).disabled).toBe(false);
  });

  // The backup is in the file, but no new copy started: the page says so and saves on from it.
  it("a loaded backup whose restart fails shows why and saves later changes over the loaded settings", async () => {
    let file: Record<string, string> = { "qvcam.quality": "fast" };
    const failed = "Brindlemoss Cam could not start again, so it keeps running: No such file or directory.";
    const host = new FakeHost()
      .on("settings_load", () => ({ values: file, moved: true }))
      .on("settings_restore", () => {
        file = { "qvcam.quality": "best" };
        return "C:\\Users\\teacher\\Documents\\Brindlemoss Cam\\Backups\\Before loading (kept automatically).json";
      })
      .on("restart_app", () => {
        throw failed;
      })
      .usual("settings_save");
    const settings = new SettingsStore(host, { values: () => ({}), looks: async () => [] }, { setTimeout: (f) => (f(), 0), clearTimeout: () => {} }, () => {});
    await settings.start();
    const { frame } = makeFrame({}, {}, { loadBackup: (b) => settings.loadBackup(b) });
    render(<Harness frame={frame} />);
    open("Settings");
    await act(async () => {
      fireEvent.change(screen.getByTestId("load-settings"), {
        target: { files: [new File(['{"qvcamBackup":1}'], "b.json", { type: "application/json" })] },
      });
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByTestId("backup-line").textContent).toBe(
      `${failed} The backup is loaded: quit Brindlemoss Cam and start it again to use it.`,
    );
    await act(async () => settings.set("qvcam.keep30", "false"));
    expect(host.argsOf("settings_save").map((a) => a!.values)).toEqual([{ "qvcam.quality": "best", "qvcam.keep30": "false" }]);
  });

  it("Restart now that starts nothing shows why", async () => {
    const { frame, host } = show();
    host.on("restart_app", () => {
      throw "Brindlemoss Cam could not start again, so it keeps running: Permission denied.";
    });
    open("Settings");
    act(() =>
      (frame as unknown as { update(c: object): void }).update({
        stats: { fps: 30, sentFps: 30, drawMs: 1, cutOutMs: 1, convertMs: 1, sendMs: 1, cutQuality: null, cutEngine: "Processor", cutEngineNote: null, cutEngineRestart: "switching needs a restart" },
      }),
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Restart now" })));
    expect(screen.getByTestId("restart-line").textContent).toBe("Brindlemoss Cam could not start again, so it keeps running: Permission denied.");
  });

  it("a chosen file that cannot be read shows why and frees the backup buttons", async () => {
    const { host } = show();
    open("Settings");
    const file = new File(["{}"], "x.json", { type: "application/json" });
    file.text = () => Promise.reject(new DOMException("The requested file could not be read.", "NotReadableError"));
    await act(async () => {
      fireEvent.change(screen.getByTestId("load-settings"), { target: { files: [file] } });
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(screen.getByTestId("backup-line").textContent).toBe("The requested file could not be read.");
    expect((screen.getByRole("button", { name: "Load my settings" }) as HTMLButtonElement).disabled).toBe(false);
    expect(host.argsOf("settings_restore")).toEqual([]);
  });

  it("an engine that names Visual C++ brings the runtime note, whose link opens the runtime download the program allows", async () => {
    const { frame, host } = show();
    open("Settings");
    const stats = (cutEngine: string) =>
      act(() =>
        (frame as unknown as { update(c: object): void }).update({
          stats: { fps: 30, sentFps: 30, drawMs: 1, cutOutMs: 1, convertMs: 1, sendMs: 1, cutQuality: null, cutEngine, cutEngineNote: null, cutEngineRestart: null },
        }),
      );
    stats("Processor");
    expect(screen.queryByTestId("vc-runtime")).toBeNull();
    stats("Built-in (the faster engine needs the Visual C++ runtime)");
    expect(screen.getByTestId("vc-runtime").textContent).toMatch(/still works.*Visual C\+\+ x64 runtime.*get it from Microsoft.*restart/);
    host.on("open_link", null);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "get it from Microsoft" })));
    expect(host.argsOf("open_link")).toEqual([{ url: VC_RUNTIME_DOWNLOAD }]);
  });

  it("switching finger fix on warms the hand worker again", async () => {
    let warms = 0;
    const { frame, store } = makeFrame({ "qvcam.fingerFix": "0" }, { warmHands: async () => (warms += 1) });
    await act(() => frame.start());
    render(<Harness frame={frame} />);
    open("Settings");
    const fix = () => screen.getByRole("switch", { name: "Finger fix (experimental)" });
    await act(async () => fireEvent.click(fix()));
    expect(store.get("qvcam.fingerFix")).toBe("1");
    expect(warms).toBe(1);
    await act(async () => fireEvent.click(fix()));
    await act(async () => fireEvent.click(fix()));
    expect(warms).toBe(2);
    frame.dispose();
  });

  it("a microphone chosen for recordings is shown at once and stored", () => {
    const { store } = show({ "qvcam.recMic": "mic-9" });
    open("Settings");
    const choice = () => screen.getByRole("combobox", { name: "Microphone for recordings" }) as HTMLSelectElement;
    expect(choice().value).toBe("mic-9");
    expect(screen.getByRole("option", { name: "The microphone you chose (not found)" })).toBeTruthy();
    fireEvent.change(choice(), { target: { value: "" } });
    expect(choice().value).toBe("");
    expect(store.get("qvcam.recMic")).toBe("");
  });

  it("with recording of the voice off, the microphone choice is disabled and asks to turn it on first", () => {
    show({ "qvcam.recordVoice": "false" });
    open("Settings");
    expect((screen.getByRole("combobox", { name: "Microphone for recordings" }) as HTMLSelectElement).disabled).toBe(true);
    expect(screen.getByText(/Turn on "Record my voice too" first\./)).toBeTruthy();
  });
});
