// An import of the page (pictures into a prop folder, a background): whether it runs, what it
// saved and why it failed. Kept beside the library model, not in a panel: a panel shown again
// after a tool switch finds the import still running (its buttons disabled), or its note or
// failure.

import { errorText } from "../host";

export interface ImportState<N> {
  busy: boolean;
  /** What the last import saved, to be told; null when nothing is. */
  note: N | null;
  /** The last import's failure sentence, or null. */
  failure: string | null;
}

export class PageImport<N> {
  private state: ImportState<N> = { busy: false, note: null, failure: null };
  private readonly watchers = new Set<() => void>();

  get = (): ImportState<N> => this.state;

  subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  private set(change: Partial<ImportState<N>>) {
    this.state = { ...this.state, ...change };
    for (const w of [...this.watchers]) w();
  }

  /**
   * Runs an import: busy from its start to its end, with the last one's note and failure cleared
   * at its start. `note` tells what it saved (also when it then fails); a throw is its failure.
   * Asked while one runs (a second click before the button turned disabled), nothing starts.
   */
  async run(work: (note: (n: N | null) => void) => Promise<void>): Promise<void> {
    if (this.state.busy) return;
    this.set({ busy: true, note: null, failure: null });
    try {
      await work((note) => this.set({ note }));
    } catch (e) {
      this.set({ failure: errorText(e) });
    } finally {
      this.set({ busy: false });
    }
  }

  /** Clears the failure shown (another library action started). */
  clearFailure(): void {
    if (this.state.failure !== null) this.set({ failure: null });
  }
}
