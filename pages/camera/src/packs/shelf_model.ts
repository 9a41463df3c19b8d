// The bundle shelf's state for the whole page: the bundles offered, the group being added, its
// percentage and the last result, and the same of "Add a pack". It lives beside the page, not in
// a shelf: the props, background and banner panels each show one, and switching tools unmounts
// it while the download or import goes on. A shelf shown again finds the add still running
// (every card or button disabled) or its message.

import { errorText, type Host } from "../host";
import type { LibraryModel, PackAdded } from "../library/model";
import { own_entry } from "../plain";
import { LatestAsks } from "../latest";
import { pageWork } from "../work";
import { members, needsAdding, percentOf, readShelf, type BundleGroup, type Shelf } from "./bundles";

const WHERE = "Props are in Props, backgrounds in Background → Behind you.";

const KIND: Record<string, [string, string]> = {
  props: ["props", "Props"],
  backgrounds: ["backgrounds", "Background → Behind you"],
  banners: ["banners", "Banner"],
};

export function packMessage(a: PackAdded): string {
  const [word, place] = own_entry(KIND, a.type) ?? [a.type, a.type];
  return withNotes(`${a.replaced ? "Updated" : "Added"} "${a.name}": ${a.count} ${word}. Find them under ${place}.`, [a]);
}

/** The message followed by the program's words on anything of hers that stood where a pack went. */
function withNotes(message: string, added: (PackAdded | null)[]): string {
  const notes = added.map((a) => a?.note).filter((n): n is string => typeof n === "string" && n !== "");
  return [message, ...notes].join(" ");
}

export interface ShelfState {
  /** The last answer of `bundle_shelf`, or null before the first. */
  shelf: Shelf | null;
  /** The shelf's error line, or "". */
  error: string;
  /** The main id of the group being added, or null when none is. */
  adding: string | null;
  /** The download percentage while adding. */
  percent: number | null;
  message: { id: string; text: string; bad: boolean } | null;
  /** Whether a pack file is being imported. */
  packAdding: boolean;
  /** The last pack import's result, or null. */
  packMessage: { text: string; bad: boolean } | null;
}

export class ShelfModel {
  private state: ShelfState = { shelf: null, error: "", adding: null, percent: null, message: null, packAdding: false, packMessage: null };
  /** Loads of the shelf asked: an answer applies only while its load is the newest asked. */
  private readonly loads = new LatestAsks<"shelf">();
  private readonly watchers = new Set<() => void>();

  constructor(private readonly host: Host) {
    host.listen("bundle-progress", (p) => {
      const next = percentOf(p);
      if (next !== null && this.state.adding !== null) this.set({ percent: next });
    });
  }

  get = (): ShelfState => this.state;

  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  private set(change: Partial<ShelfState>) {
    this.state = { ...this.state, ...change };
    for (const w of [...this.watchers]) w();
  }

  async load(): Promise<void> {
    const newest = this.loads.ask("shelf");
    let change: Partial<ShelfState>;
    try {
      change = { shelf: readShelf(await this.host.invoke("bundle_shelf")), error: "" };
    } catch (e) {
      change = { error: errorText(e) };
    }
    // A load asked later (after an add, a "Try again") answers for the shelf as it is now.
    if (!newest()) return;
    this.loads.end("shelf");
    this.set(change);
  }

  /** A shelf shown open: loads unless an answer is held or a load is under way. */
  show(): void {
    if (this.state.shelf === null && !this.loads.waiting("shelf")) void this.load();
  }

  /** Imports a pack file; asked while one is being imported, nothing starts. */
  async addPack(file: Blob, library: Pick<LibraryModel, "addPack">): Promise<void> {
    if (this.state.packAdding) return;
    this.set({ packAdding: true, packMessage: null });
    try {
      this.set({ packMessage: { text: packMessage(await library.addPack(file)), bad: false } });
    } catch (e) {
      this.set({ packMessage: { text: errorText(e), bad: true } });
    } finally {
      this.set({ packAdding: false });
    }
  }

  /**
   * Adds the group's members that are missing or older, one after the other. Asked while a group
   * is being added (a card of the other panel's shelf, a click before the cards turned disabled),
   * nothing starts.
   */
  add(g: BundleGroup, installed: Record<string, string>, library: Pick<LibraryModel, "refresh">): Promise<void> {
    if (this.state.adding !== null) return Promise.resolve();
    this.set({ adding: g.main.id, message: null });
    // The members come one after the other: the whole group is work in flight, not just each call.
    return pageWork.run("bundle download", () => this.addGroup(g, installed, library), "after minutes");
  }

  private async addGroup(g: BundleGroup, installed: Record<string, string>, library: Pick<LibraryModel, "refresh">) {
    const id = g.main.id;
    let total = 0;
    const answers: (PackAdded | null)[] = [];
    try {
      for (const b of members(g)) {
        if (!needsAdding(b, installed)) continue;
        this.set({ percent: 0 });
        const added = (await this.host.invoke("bundle_add", { id: b.id })) as PackAdded | null;
        answers.push(added);
        total += typeof added?.count === "number" ? added.count : 0;
      }
      const text = total > 0 ? `Added: ${total} ${total === 1 ? "picture" : "pictures"}. ${WHERE}` : `You already have these pictures. ${WHERE}`;
      this.set({ message: { id, text: withNotes(text, answers), bad: false } });
      await this.reload(library);
    } catch (e) {
      // Words on her own things that a member added before the failure moved still count.
      this.set({ message: { id, text: withNotes(errorText(e), answers), bad: true } });
      // A member added before the failure is on this computer: its pictures and its card show it.
      if (answers.length > 0) await this.reload(library);
    } finally {
      this.set({ adding: null, percent: null });
    }
  }

  // The library and the shelf again after an add. A failure of either shows in the shelf's error
  // line, beside the card's own message, rather than ending the add as an uncaught rejection.
  private async reload(library: Pick<LibraryModel, "refresh">) {
    let refreshFault: string | null = null;
    try {
      await library.refresh();
    } catch (e) {
      refreshFault = errorText(e);
    }
    await this.load();
    if (refreshFault !== null) this.set({ error: this.state.error ? `${this.state.error} ${refreshFault}` : refreshFault });
  }
}

const byHost = new WeakMap<Host, ShelfModel>();

/** The page's shelf: one for each host, so the page's shelves share it. */
export function shelfModel(host: Host): ShelfModel {
  let model = byHost.get(host);
  if (!model) {
    model = new ShelfModel(host);
    byHost.set(host, model);
  }
  return model;
}
