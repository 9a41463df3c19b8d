// Asks whose answers come later (a switch waiting for its pictures, a file dialog): a later ask
// replaces an earlier one, so an answer applies only while its ask is still the newest of its kind.

/** True while no later ask of the same kind was made. */
export type StillNewest = () => boolean;

export class LatestAsks<K = string> {
  private readonly newest = new Map<K, number>();
  private count = 0;

  /** A new ask of this kind; every earlier ask of it stops being the newest. */
  ask(kind: K): StillNewest {
    const mine = ++this.count;
    this.newest.set(kind, mine);
    return () => this.newest.get(kind) === mine;
  }
}
