// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";
import { KitStore } from "./face_bridge";
import { picturesInTime } from "../shell/picture";

afterEach(() => vi.unstubAllGlobals());

describe("the avatar kits' pictures", () => {
  it("a picture whose request never answers is stopped once a save gives up on it, and the next ask asks again", async () => {
    const signals: AbortSignal[] = [];
    const fetch = vi.fn((_url: string, init?: RequestInit) => {
      const signal = init!.signal!;
      signals.push(signal);
      // The server holds the answer until the page stops asking.
      return new Promise<Response>((_, reject) => signal.addEventListener("abort", () => reject(signal.reason)));
    });
    vi.stubGlobal("fetch", fetch);
    const kits = new KitStore("http://content.localhost/avatar-kit/");
    const hung = kits.picture("dog", "eye-round-closed.webp");
    // The stage asking again meanwhile waits on the same request.
    expect(kits.picture("dog", "eye-round-closed.webp")).toBe(hung);
    expect(fetch).toHaveBeenCalledTimes(1);

    const { missing } = await picturesInTime([["Eye: Round, shut", hung]], 0, (p) => kits.letGo(p));
    expect(missing).toEqual(["Eye: Round, shut"]);
    expect(signals[0].aborted).toBe(true);
    expect(await hung).toBeNull();

    const again = kits.picture("dog", "eye-round-closed.webp");
    expect(again).not.toBe(hung);
    expect(fetch).toHaveBeenCalledTimes(2);
    expect(fetch.mock.calls[1][0]).toBe("http://content.localhost/avatar-kit/dog/eye-round-closed.webp");
    expect(signals[1].aborted).toBe(false);
  });
});
