// The page's in-memory store of panel layouts (the editor/results split); written back with every session save.

export class PanelLayoutStore {
  private entries = new Map<string, string>();
  private carried: boolean | null = null;
  private onWrite: (() => void) | null = null;

  seed(layout: Record<string, string> | null | undefined, sidebarOpen: boolean | null): void {
    this.entries = new Map(Object.entries(layout ?? {}));
    this.carried = sidebarOpen;
  }

  getItem(key: string): string | null {
    return this.entries.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    this.entries.set(key, value);
    this.onWrite?.();
  }

  snapshot(): Record<string, string> {
    return Object.fromEntries(this.entries);
  }

  get sidebarOpen(): boolean | null {
    return this.carried;
  }

  setOnWrite(callback: (() => void) | null): void {
    this.onWrite = callback;
  }
}

export const panelLayoutStore = new PanelLayoutStore();
