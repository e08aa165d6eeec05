// Keeps the session and each tab's text buffer on disk: a debounced timer, and saves chained one after another.
import { isEssential, type Session, type TabList } from "./tabModel";
import { piecesOf, versionOf } from "./tabText";

export const AUTOSAVE_DELAY_MS = 800;

export interface AutosaveBackend {
  /** Writes the buffer: the tab's text, given as pieces that put together make it. */
  saveTabBuffer(id: string, pieces: readonly string[], essential: boolean): Promise<unknown>;
  deleteTabBuffer(id: string): Promise<unknown>;
  saveSession(session: Session): Promise<unknown>;
}

export interface AutosaveSource {
  /** The tab list and active tab as they are now. */
  current(): TabList;
  /** The session record for a tab list, with the view states as they are now. */
  session(list: TabList): Session;
}

export class SessionAutosave {
  // What each buffer on disk holds, as `versionOf` stands for it.
  private readonly written = new Map<string, unknown>();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private chain: Promise<void> = Promise.resolve();

  constructor(
    private readonly source: AutosaveSource,
    private readonly backend: AutosaveBackend,
  ) {}

  /** Restarts the timer: a save follows the last call by the autosave delay. */
  schedule(): void {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.flush();
    }, AUTOSAVE_DELAY_MS);
  }

  /** Saves now, after any save still running; resolves when this save has ended, whether or not it failed. */
  flush(): Promise<void> {
    if (this.timer !== null) {
      clearTimeout(this.timer);
      this.timer = null;
    }
    this.chain = this.chain.then(() =>
      this.saveOnce().catch((e: unknown) => console.warn("Couldn't save the session:", e)),
    );
    return this.chain;
  }

  private async saveOnce(): Promise<void> {
    const list = this.source.current();
    for (const tab of list.tabs) {
      // The editor's text goes as the pieces it holds it in, never put together into one string here.
      const version = versionOf(tab.sql);
      if (this.written.get(tab.id) === version) continue;
      await this.backend.saveTabBuffer(tab.id, piecesOf(tab.sql), isEssential(tab));
      this.written.set(tab.id, version);
    }
    const open = new Set(list.tabs.map((t) => t.id));
    for (const id of [...this.written.keys()]) {
      if (open.has(id)) continue;
      this.written.delete(id);
      await this.backend.deleteTabBuffer(id);
    }
    await this.backend.saveSession(this.source.session(list));
  }
}
