// What the page's stores share: subscribers told of every change, and a snapshot replaced whole on each one, which
// components read with useSyncExternalStore.

export class Observable {
  private listeners = new Set<() => void>();

  subscribe = (f: () => void) => {
    this.listeners.add(f);
    return () => void this.listeners.delete(f);
  };

  protected notify() {
    for (const f of [...this.listeners]) f();
  }
}

export class Store<T> extends Observable {
  constructor(protected snap: T) {
    super();
  }

  snapshot = () => this.snap;

  /** Replaces the snapshot and tells every subscriber. */
  protected publish(next: T) {
    this.snap = next;
    this.notify();
  }
}
