import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { FakeHost } from "../host_fake";
import { FolderNote, GetEverything, RepairCamera, Thumbnail } from "./ContentViews";
import { ContentStore } from "./store";

afterEach(cleanup);

const folders = (here: number) => ({
  folders: [
    { key: "backgrounds/starter-pack", here, total: 3, bytes_here: 0, bytes_total: 0 },
    { key: "props/moving", here: 5, total: 5, bytes_here: 0, bytes_total: 0 },
  ],
});

describe("the folder note", () => {
  it("counts, shows the bar while the pictures come, then goes", async () => {
    let here = 1;
    const host = new FakeHost().on("content_folders", () => folders(here)).on("content_get", () => new Promise(() => {}));
    const store = new ContentStore(() => host, { setInterval: () => 0, now: () => 0 });
    render(<FolderNote store={store} addresses={["/backgrounds/starter-pack/a.jpg", "/props/moving/x-1.webp", "/effects/snow.webp"]} />);
    await act(async () => {});
    expect(screen.getByTestId("folder-get").textContent).toContain("1 of 3 pictures are on this computer. They arrive by themselves, or get them now.");
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get these pictures" })));
    expect(host.argsOf("content_get")).toEqual([{ folder: "backgrounds/starter-pack" }]);
    expect(screen.getByRole("button", { name: "Getting…" })).toHaveProperty("disabled", true);
    act(() => host.fire("content-progress", { done: 1, total: 2, folder: "backgrounds/" }));
    expect(screen.getByTestId("folder-bar").textContent).toBe("Getting pictures: 1 of 2 (50%). You can keep teaching.");
    here = 3;
    await act(async () => host.fire("content-progress", { phase: "done", folder: "backgrounds/", words: "" }));
    expect(screen.queryByTestId("folder-get")).toBeNull();
  });
});

describe("the settings section and the camera repair", () => {
  it("counts per kind and gets everything", async () => {
    const host = new FakeHost().on("content_folders", folders(1)).on("content_get", "");
    const store = new ContentStore(() => host, { setInterval: () => 0, now: () => 0 });
    render(<GetEverything store={store} />);
    await act(async () => {});
    expect(screen.getByTestId("kind-backgrounds").textContent).toBe("Backgrounds: 1 of 3 on this computer Get them now");
    expect(screen.getByTestId("kind-props").textContent).toBe("Props: all here");
    expect(screen.getByText("2 pictures are still on their way. They arrive by themselves when the camera is not in use.")).toBeTruthy();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Get all my pictures now" })));
    expect(host.argsOf("content_get")).toEqual([{ folder: null }]);
  });

  it("on Windows 10 shows only the installer note, whose link opens in the browser", async () => {
    const host = new FakeHost().on("open_link", null);
    render(<RepairCamera host={host} windows10 />);
    expect(screen.getByTestId("repair-camera-win10")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("link", { name: "https://brindlemoss.example/cam/download" })));
    expect(host.argsOf("open_link")).toEqual([{ url: "https://brindlemoss.example/cam/download" }]);
  });

  it("answers the set-up with the state's sentence", async () => {
    const host = new FakeHost().on("set_up", { state: "needs_setup", message: null });
    render(<RepairCamera host={host} windows10={false} />);
    await act(async () => fireEvent.click(screen.getByTestId("repair-camera")));
    expect(screen.getByTestId("repair-camera-answer").textContent).toBe("The camera could not be repaired. Try again, and click Yes when Windows asks.");
  });
});

describe("the thumbnail", () => {
  it("tries the full picture, then the preview, then shows a grey box, telling whether the full one loaded", () => {
    const told: boolean[] = [];
    const { container } = render(<Thumbnail address="/props/official/fruit/pear.png" onFull={(f) => told.push(f)} />);
    const img = () => container.querySelector("img")!;
    expect(img().getAttribute("src")).toBe("/props/official/fruit/pear.webp");
    fireEvent.error(img());
    expect(img().getAttribute("src")).toBe("/previews/props/official/fruit/pear.webp");
    fireEvent.load(img());
    expect(told).toEqual([false, false]);
    fireEvent.error(img());
    expect(container.querySelector("img")).toBeNull();
    expect(container.querySelector(".thumb-empty")).not.toBeNull();
  });

  it("has no preview for the teacher's own pictures: a broken one turns grey at once", () => {
    const { container } = render(<Thumbnail address="http://qvfile.localhost:9/Props/Mine/cat.png" />);
    fireEvent.error(container.querySelector("img")!);
    expect(container.querySelector(".thumb-empty")).not.toBeNull();
  });
});
